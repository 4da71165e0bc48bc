// Data shipping's mailbox registrations (DataShipBuffer::
// registerMBHandlers), in their order.  The handlers answer "not supported"
// until data shipping exists.
#include "qx/tasking/mbTables.h"

namespace {

MB_NOT_SUPPORTED_HANDLER(HandleMBDataShipStartHint)
MB_NOT_SUPPORTED_HANDLER(HandleMBDataShipAbort)
MB_NOT_SUPPORTED_HANDLER(HandleMBDataShipXfer)
MB_NOT_SUPPORTED_HANDLER(HandleMBDataShipStopHint)
MB_NOT_SUPPORTED_HANDLER(HandleMBDataShipPrefetch)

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
