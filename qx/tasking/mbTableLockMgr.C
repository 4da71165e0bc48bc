// The lock manager's mailbox registrations (SharedHashTab::
// registerMBHandlers), in their order.  The handlers answer "not supported"
// until the lock manager exists.
#include "qx/tasking/mbTables.h"

namespace {

MB_NOT_SUPPORTED_HANDLER(HandleMBHashLookup)
MB_NOT_SUPPORTED_HANDLER(HandleMBHashRelease)
MB_NOT_SUPPORTED_HANDLER(HandleMBHashFetch)
MB_NOT_SUPPORTED_HANDLER(HandleMBHashAcquireToken)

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
