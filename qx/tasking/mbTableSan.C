// The SAN file-sharing service's mailbox registrations
// (RegisterXVFSSanMailboxes): class 4, always replied to, and the frame
// every one of its handlers runs (sanFrame.h).
#include "qx/tasking/sanFrame.h"

#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/mbServed.h"
#include "qx/tasking/xvfsFrame.h"

SanRequestOp sanRequestOps[MB_SAN_NTYPES] = {};

namespace {

const unsigned HOOK_SAN_FRAME_REFUSED = 0x4B2F0001;

bool daemonServing()
{
  SharedSeg *segP = shSeg();
  return segP != nullptr && __atomic_load_n(&segP->daemonServing, __ATOMIC_ACQUIRE) == 1;
}

// A kernel-form word naming `len` bytes of the segment: 0 stays null;
// anything outside the segment's window is refused.
bool segmentRange(uint32_t kaddr, uint64_t len, void **outP)
{
  *outP = nullptr;
  if (kaddr == 0)
    return true;
  if (kaddr < KERNEL_BASE_ADDR)
    return false;
  const uint64_t daemonAddr = static_cast<uint32_t>(kaddr + SharedSegmentOffset);
  if (daemonAddr < SharedSegmentSwizzledBase || daemonAddr > SharedSegmentSwizzledMax ||
      len > static_cast<uint64_t>(SharedSegmentSwizzledMax) - daemonAddr + 1)
    return false;
  *outP = fromKernelForm(kaddr);
  return true;
}

KPtr<ext_cred_t> *credWord(MailboxHeader *mbP)
{
  switch (mbP->msgType)
  {
    case MB_SAN_GETLOCKEDMAP:
      return &reinterpret_cast<MBSanGetLockedMapParm *>(mbP)->credP;
    case MB_SAN_SETFILESIZES:
      return &reinterpret_cast<MBSanSetFileSizesParm *>(mbP)->credP;
    case MB_SAN_UNLOCKMAP:
      return &reinterpret_cast<MBSanUnlockMapParm *>(mbP)->credP;
    default:
      return nullptr;
  }
}

// Steps 2 and 3 of the frame: the credentials and the result buffer in the
// daemon's mapping.  A word the module should never have written is
// refused (22) rather than followed.
Errno resolveAddresses(MailboxHeader *mbP, SanFrameArgs *argsP)
{
  if (KPtr<ext_cred_t> *credP = credWord(mbP))
  {
    const uint32_t word = credP->kernelForm();
    void *p = nullptr;
    if (word == 0 || !segmentRange(word, sizeof(ext_cred_t) - sizeof(uint32_t) * EXT_CRED_MAX_GROUPS, &p))
      return E_INVAL;
    auto *credRecP = static_cast<ext_cred_t *>(p);
    if (!segmentRange(word, static_cast<uint64_t>(extCredBytes(credRecP)), &p))
      return E_INVAL;
    argsP->credP = credRecP;
  }
  uint32_t bufWord = 0;
  int32_t bufLen = 0;
  if (mbP->msgType == MB_SAN_GETLOCKEDMAP)
  {
    bufWord = reinterpret_cast<MBSanGetLockedMapParm *>(mbP)->bufP;
    bufLen = reinterpret_cast<MBSanGetLockedMapParm *>(mbP)->bufLen;
  }
  else if (mbP->msgType == MB_SAN_GETVOLBYCOOKIE)
  {
    bufWord = reinterpret_cast<MBSanGetVolByCookieParm *>(mbP)->bufP;
    bufLen = reinterpret_cast<MBSanGetVolByCookieParm *>(mbP)->bufLen;
  }
  void *bufP = nullptr;
  if (!segmentRange(bufWord, bufLen > 0 ? static_cast<uint64_t>(bufLen) : 0, &bufP))
    return E_INVAL;
  argsP->bufP = static_cast<char *>(bufP);
  return E_OK;
}

void sanRequest(MailboxHeader *mbP)
{
  int32_t *resultP = sanResultField(mbP);
  if (resultP == nullptr)
    return;
  if (!daemonServing())
  {
    *resultP = E_STALE;
    return;
  }
  SanFrameArgs args;
  Errno err = resolveAddresses(mbP, &args);
  if (err != E_OK)
  {
    TRACE_X(TRACE_mb, 1, HOOK_SAN_FRAME_REFUSED, "SAN request %d: an address outside the segment", mbP->msgType);
    *resultP = err;
    return;
  }
  SanRequestOp op = sanRequestOps[mbP->msgType - MB_SAN_GETCOOKIES];
  if (op == nullptr)
  {
    mbNotSupported(mbP);
    return;
  }
  if (args.credP == nullptr)
  {
    *resultP = op(mbP, args);
    return;
  }
  // The quota checks of the allocations the operation makes read these.
  const uint32_t saved = currentQuotaFlags();
  setQuotaFlags(quotaFlagsOfCred(args.credP));
  *resultP = op(mbP, args);
  setQuotaFlags(saved);
}

#define SAN_HANDLER(name) \
  void name(MailboxHeader *mbP) { sanRequest(mbP); }

SAN_HANDLER(HandleMBSanGetCookies)
SAN_HANDLER(HandleMBSanGetLockedMap)
SAN_HANDLER(HandleMBSanGetMaxLeases)
SAN_HANDLER(HandleMBSanGetVersion)
SAN_HANDLER(HandleMBSanGetVolByCookie)
SAN_HANDLER(HandleMBSanGetVolCookie)
SAN_HANDLER(HandleMBSanInit)
SAN_HANDLER(HandleMBSanSetFileSizes)
SAN_HANDLER(HandleMBSanUnlockMap)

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
static_assert(sizeof(MBSanGetCookiesParm) == 76 && sizeof(MBSanGetLockedMapParm) == 256 &&
              sizeof(MBSanGetMaxLeasesParm) == 56 && sizeof(MBSanGetVersionParm) == 52 &&
              sizeof(MBSanGetVolByCookieParm) == 88 && sizeof(MBSanGetVolCookieParm) == 60 &&
              sizeof(MBSanInitParm) == 52 && sizeof(MBSanSetFileSizesParm) == 252 &&
              sizeof(MBSanUnlockMapParm) == 224);

}  // namespace

int32_t *sanResultField(MailboxHeader *mbP)
{
  switch (mbP->msgType)
  {
    case MB_SAN_GETCOOKIES:
      return &reinterpret_cast<MBSanGetCookiesParm *>(mbP)->result;
    case MB_SAN_GETLOCKEDMAP:
      return &reinterpret_cast<MBSanGetLockedMapParm *>(mbP)->result;
    case MB_SAN_GETMAXLEASES:
      return &reinterpret_cast<MBSanGetMaxLeasesParm *>(mbP)->result;
    case MB_SAN_GETVERSION:
      return &reinterpret_cast<MBSanGetVersionParm *>(mbP)->result;
    case MB_SAN_GETVOLBYCOOKIE:
      return &reinterpret_cast<MBSanGetVolByCookieParm *>(mbP)->result;
    case MB_SAN_GETVOLCOOKIE:
      return &reinterpret_cast<MBSanGetVolCookieParm *>(mbP)->result;
    case MB_SAN_INIT:
      return &reinterpret_cast<MBSanInitParm *>(mbP)->result;
    case MB_SAN_SETFILESIZES:
      return &reinterpret_cast<MBSanSetFileSizesParm *>(mbP)->result;
    case MB_SAN_UNLOCKMAP:
      return &reinterpret_cast<MBSanUnlockMapParm *>(mbP)->result;
    default:
      return nullptr;
  }
}

void RegisterXVFSSanMailboxes()
{
  registerMailboxTable(SanMailboxes);
}

int sanTableServes(uint32_t msgType)
{
  for (const MailboxRegistration &r : SanMailboxes)
    if (r.msgType == msgType)
      return sanRequestOps[msgType - MB_SAN_GETCOOKIES] != nullptr ? 1 : 0;
  return -1;
}
