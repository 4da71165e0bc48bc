// Data shipping's mailbox registrations (DataShipBuffer::
// registerMBHandlers), in their order.  The start hint, stop hint, abort,
// shipped transfer and the module's prefetch request run once the file
// system layer has set them (setXVFSHandler).
#include "qx/tasking/mbTables.h"
#include "qx/tasking/mbServed.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

void callUpper(uint32_t msgType, MailboxHeader *mbP)
{
  if (MailboxHandler h = xvfsHandler(msgType))
    h(mbP);
  else
    mbNotSupported(mbP);
}

void HandleMBDataShipStartHint(MailboxHeader *mbP)
{
  callUpper(91, mbP);
}
void HandleMBDataShipAbort(MailboxHeader *mbP)
{
  callUpper(93, mbP);
}
void HandleMBDataShipStopHint(MailboxHeader *mbP)
{
  callUpper(92, mbP);
}

void HandleMBDataShipXfer(MailboxHeader *mbP)
{
  callUpper(47, mbP);
}

void HandleMBDataShipPrefetch(MailboxHeader *mbP)
{
  callUpper(46, mbP);
}

const MailboxRegistration DataShipMailboxes[] = {
  {91, MBKernelWorker, HandleMBDataShipStartHint, 80, TN("DS start handler"), sendReply},
  {93, MBKernelWorker, HandleMBDataShipAbort, 60, TN("DS abort handler"), freeMailbox},
  {47, MBKernelWorker, HandleMBDataShipXfer, 84, TN("DS xfer handler"), sendReply},
  {92, MBKernelWorker, HandleMBDataShipStopHint, 64, TN("DS stop handler"), sendReply},
  {46, MBKernelWorker, HandleMBDataShipPrefetch, 108, TN("DS prefetch handler"), sendReply},
};

}  // namespace

void DataShipBuffer::registerMBHandlers()
{
  registerMailboxTable(DataShipMailboxes);
}

int dataShipTableServes(uint32_t msgType)
{
  for (const MailboxRegistration &r : DataShipMailboxes)
    if (r.msgType == msgType)
      return xvfsHandler(msgType) != nullptr ? 1 : 0;
  return -1;
}
