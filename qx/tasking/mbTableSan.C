// The SAN file-sharing service's mailbox registrations
// (RegisterXVFSSanMailboxes): class 4, always replied to.  The handlers
// answer "not supported" until the service exists.
#include "qx/tasking/mbTables.h"

namespace {

MB_NOT_SUPPORTED_HANDLER(HandleMBSanGetCookies)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanGetLockedMap)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanGetMaxLeases)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanGetVersion)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanGetVolByCookie)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanGetVolCookie)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanInit)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanSetFileSizes)
MB_NOT_SUPPORTED_HANDLER(HandleMBSanUnlockMap)

const MailboxRegistration SanMailboxes[] = {
  {111, MBKernelWorker, HandleMBSanGetCookies, 76, TN("Fluxar GetCookies Thread"), sendReply},
  {112, MBKernelWorker, HandleMBSanGetLockedMap, 256, TN("Fluxar GetLockedMap Thread"), sendReply},
  {113, MBKernelWorker, HandleMBSanGetMaxLeases, 56, TN("Fluxar GetMaxLeases Thread"), sendReply},
  {114, MBKernelWorker, HandleMBSanGetVersion, 52, TN("Fluxar GetVersion Thread"), sendReply},
  {115, MBKernelWorker, HandleMBSanGetVolByCookie, 88, TN("Fluxar GetVolByCookie Thread"), sendReply},
  {116, MBKernelWorker, HandleMBSanGetVolCookie, 60, TN("Fluxar GetVolCookie Thread"), sendReply},
  {117, MBKernelWorker, HandleMBSanInit, 52, TN("Fluxar Init Thread"), sendReply},
  {118, MBKernelWorker, HandleMBSanSetFileSizes, 252, TN("Fluxar SetFileSize Thread"), sendReply},
  {119, MBKernelWorker, HandleMBSanUnlockMap, 224, TN("Fluxar UnlockMap Thread"), sendReply},
};
static_assert(TN("Fluxar GetCookies Thread") == 219 && TN("Fluxar UnlockMap Thread") == 227);

}  // namespace

void RegisterXVFSSanMailboxes()
{
  registerMailboxTable(SanMailboxes);
}
