// The lock manager's mailbox registrations (SharedHashTab::
// registerMBHandlers), in their order; the handlers are in
// qx/lockmgr/ShHash/MBHandlers.C.
#include "qx/lockmgr/ShHash/MBHashParms.h"
#include "qx/tasking/mbTables.h"

namespace {

const MailboxRegistration SharedHashTabMailboxes[] = {
  {20, MBKernelWorker, HandleMBHashLookup, 76, TN("SharedHashTab lookup handler"), sendReply},
  {35, MBKernelWorker, HandleMBHashRelease, 48, TN("SharedHashTab release handler"), freeMailbox},
  {18, MBKernelWorker, HandleMBHashFetch, 148, TN("SharedHashTab fetch handler"), sendReply},
  {106, MBKernelWorker, HandleMBHashFetch, 148, TN("SharedHashTab fetch handler"), freeMailbox},
  {21, MBKernelWorker, HandleMBHashAcquireToken, 148, TN("SharedHashTab acq token handler"), sendReply},
  {120, MBKernelWorker, HandleMBHashAcquireToken, 148, TN("SharedHashTab acq token handler"), freeMailbox},
};

}  // namespace

void SharedHashTab::registerMBHandlers()
{
  registerMailboxTable(SharedHashTabMailboxes);
}
