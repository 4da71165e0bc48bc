#include "qx/tasking/mbTables.h"

#include "qx/tasking/dmEventBoxStatus.h"

#include "qx/tasking/Logger.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned kHookNotSupported = 0x30805101;

uint32_t notSupported[N_MAILBOX_MSG_TYPES];

}  // namespace

void mbNotSupported(MailboxHeader *mbP)
{
  uint32_t t = mbP->msgType;
  TRACE_S(TRACE_mb, 1, kHookNotSupported, 2, 250, t, mbP->allocType);
  if (t < N_MAILBOX_MSG_TYPES)
    __atomic_add_fetch(&notSupported[t], 1, __ATOMIC_RELAXED);
}

uint32_t mbNotSupportedCount(uint32_t msgType)
{
  return msgType < N_MAILBOX_MSG_TYPES ? __atomic_load_n(&notSupported[msgType], __ATOMIC_RELAXED) : 0;
}

void dmEventBox::conditionalReply()
{
  if (dmEbConditionalReplyNeeded(dmEbStatusWord(static_cast<MailboxHeader *>(this))))
    reply();
}

void registerStartupMailboxHandlers()
{
  RegisterXVFSMailboxes();
  RegisterXVFSdmMailboxes();
  RegisterXVFSSanMailboxes();
  RegisterDiskIOMailboxes();
  RegisterLockMgrMailboxes();
  registerELogMBHandlers();
  DataShipBuffer::registerMBHandlers();
}
