// The control-device dispatcher: slot 0 of the command table.  Commands of
// its own switch get the argument block copied in and their words passed;
// every other number goes to its direct slot with the raw argument.
#include "qx/kernext/linux/ssioctl.h"

#include "qx/cxi/cxi.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/base/kTrace.h"

namespace {

// Direct slots, filled at load.
struct DirectSlot
{
  unsigned int cmd;
  ssDirectEntry_t fn;
};

int kxNoOpDirect(unsigned long)
{
  return kxNoOp(0, 0);
}

const DirectSlot directSlots[] = {
  {1, kxRegisterBRIXDaemon},     {2, kxWaitCondvar},
  {3, kxThreadInitOrTerm},       {7, kxInitKernelMailboxes},
  {8, kxEnableIO},               {9, kxTerminateMailboxes},
  {13, kxRegisterBRIXSessionId}, {14, kxRecLockReset},
  {15, kxSetCommState},          {17, kxReleaseMutex},
  {18, kxRegisterNodeAddr},      {19, kxInitializeRevokeTab},
  {31, kxFreeMailboxStorage},    {32, kxRegisterBRIXSeg},
  {34, kxGetStructSize},         {35, kxGetMapCount},
  {42, kxSetNPagesAvailable},    {45, kxUnpinKernelIOBuffer},
  {48, kxUnpinAllKernelIOBuffers}, {51, kxSetPageoutThread},
  {52, kxClearPageoutThread},    {60, kxAtomvarInit},
  {64, kxCatalogGetMounts},      {70, kxHasMountHelper},
  {72, kxAllocVinfo},            {87, kxInitializeNodeHashTab},
  {91, kxNoOpDirect},            {93, kxCleanupStaleNFS},
  {94, kxGetKernelBoundary},     {119, kxGetThreadID},
};
static_assert(sizeof(directSlots) / sizeof(directSlots[0]) == 30);

// Commands whose argument block the dispatcher copies in itself.
bool isBlockCommand(unsigned int cmd)
{
  switch (cmd)
  {
    case 4: case 5: case 6: case 10: case 11: case 12: case 16: case 20:
    case 21: case 23: case 24: case 25: case 26: case 27: case 28: case 30:
    case 33: case 36: case 38: case 39: case 40: case 41: case 44: case 46:
    case 47: case 49: case 50: case 53: case 54: case 55: case 56: case 57:
    case 58: case 59: case 61: case 62: case 63: case 65: case 66: case 68:
    case 69: case 73: case 74: case 75: case 76: case 81: case 82: case 83:
    case 84: case 91: case 92: case 95: case 96: case 97: case 100:
    case 101: case 102: case 103: case 104: case 105: case 106: case 107:
    case 108: case 109: case 110: case 111: case 112: case 113: case 115:
    case 116: case 117: case 118: case 122: case 123:
      return true;
    default:
      return false;
  }
}

int callBlockHandler(unsigned int cmd, const ssWord_t *w)
{
  switch (cmd)
  {
    case 4: return kxSignalOrBroadcastCondvar(w[0], w[1], w[2]);
    case 5: return kxGetCondWaiters(w[0], w[1]);
    case 6: return kxAllocEventWords(w[0], w[1]);
    case 10: return kxStackAddrToThreadID(w[0], w[1]);
    case 11: return kxTrace(w[0]);
    case 12: return kxGetDiskInfo(w[0], w[1]);
    case 16: return kxAcquireMutex(w[0], w[1]);
    case 20: return kxRegisterObjType(w[0], w[1], w[2], w[3]);
    case 21: return kxSetTraceLevel(w[0], w[1]);
    case 23: return kxPoll(w[0], w[1], w[2]);
    case 24:
    {
      // The cluster id travels by address: a second copy.
      uint32_t cid[2];
      int rc = cxiCopyIn(reinterpret_cast<const void *>(w[1]), cid, sizeof(cid));
      if (rc != 0)
        return rc;
      return kxGetLocalSGIdCounter(w[0], cid[0], cid[1]);
    }
    case 25: return kxQueueCompletedIO(w[0], w[1]);
    case 26: return kxAwaitIOCompletion(w[0], w[1]);
    case 27:
      return kxStartIO(w[0], (static_cast<unsigned long long>(w[2] & 0xFFFFFFFFu) << 32) |
                                 (w[1] & 0xFFFFFFFFu));
    case 28: return kxGetSimpleLock(w[0], w[1]);
    case 30: return kxSetMountInfoByID(w[0], w[1], w[2], w[3], w[4]);
    case 33: return kxBreakOplockM(w[0], w[1], w[2], w[3]);
    case 36: return kxDefineShSeg(w[0], w[1]);
    case 38: return kxSendFlock(w[0], w[1], w[2], w[3]);
    case 39: return kxWaitForFlock(w[0], w[1], w[2], w[3], w[4]);
    case 40: return kxCommonReclock(w[0], w[1], w[2], w[3], w[4]);
    case 41: return kxDoTraceDump(w[0]);
    case 44: return kxPinKernelIOBuffer(w[0], w[1], w[2]);
    case 46: return kxClearMountInfo(w[0], w[1]);
    case 47: return kxRetryRecover(w[0]);
    case 49: return kxRLlockRevoke(w[0]);
    case 50: return kxRLunLockRevoke(w[0]);
    case 53: return qxfattr(w[0], w[1], w[2], w[3]);
    case 54: return qxfsattr(w[0], w[1]);
    case 55: return qxattr(w[0], w[1], w[2], w[3]);
    case 56: return kxGetACL(w[0], w[1], w[2]);
    case 57: return kxPutACL(w[0], w[1], w[2]);
    case 58: return qxfstat(w[0], w[1]);
    case 59: return qxstat(w[0], w[1]);
    case 61: return kxVFSStatCtl(w[0], w[1], w[2]);
    case 62: return kxMmapControl(w[0], w[1], w[2]);
    case 63: return kxMmapInfo(w[0], w[1], w[2], w[3]);
    case 65: return kxGetMountInfoByID(w[0], w[1]);
    case 66: return kxUnmount(w[0], w[1], w[2]);
    case 68: return kxMmapFlush(w[0]);
    case 69: return kxInvalidateOSNode(w[0], w[1], w[2]);
    case 73: return kxCleanupVinfo(w[0], w[1], w[2]);
    case 74: return kxMadvise(w[0], w[1], w[2]);
    case 75: return kxUpdateOSNode(w[0], w[1]);
    case 76: return kxQuotactl(w[0], w[1], w[2], w[3]);
    case 81: return kxInitPtrSwizzling(w[0], w[1], w[2]);
    case 82: return kxCalcMaxSharedSegment(w[0], w[1]);
    case 83: return kxAllocSharedMemory(w[0], w[1], w[2]);
    case 84: return kxFreeSharedMemory(w[0], w[1]);
    case 91: return kxNoOp(w[0], w[1]);
    case 92: return kxInvalidateSnapshot(w[0], w[1]);
    case 95: return kxSetMultiNode(w[0], w[1]);
    case 96: return kxBlockingMutexStatsCtl(w[0], w[1], w[2]);
    case 97: return kxFindCloseNFS(w[0]);
    case 100: return kxInvalidateVolatileOSNodes(w[0], w[1]);
    case 101: return kxThreadPtrToThreadID(w[0], w[1]);
    case 102: return kxDmApiCall(w[0], w[1]);
    case 103: return kxDmRemoveSession(w[0]);
    case 104: return kxDmGetSessions(w[0], w[1], w[2]);
    case 105: return kxDmUpdateSessions(w[0], w[1], w[2]);
    case 106: return kxAttachSharedMemory(w[0], w[1]);
    case 107: return kxDetachSharedMemory(w[0], w[1]);
    case 108: return kxXmemXfer(w[0], w[1], w[2], w[3], w[4]);
    case 109: return w[1] != 0 ? kxStartDMS(w[0], w[1]) : kxStopDMS(w[0]);
    case 110: return kxQuiesceOperations(w[0]);
    case 111: return kxResumeOperations(w[0]);
    case 112: return kxGetShare(w[0], w[1], w[2]);
    case 113: return kxGetDelegation(w[0], w[1], w[2], w[3]);
    case 115: return kxOplockInit();
    case 116: return kxOplockTerm();
    case 117: return kxOplockNotify(w[0]);
    case 118: return kxFluxarApiCall(w[0], w[1]);
    case 122: return kxCheckBuildTime(w[0], w[1]);
    case 123: return kxUMount(w[0], w[1], w[2], w[3]);
  }
  return -1;
}

}  // namespace

extern "C" int ss_ioctl(unsigned int cmd, unsigned long arg)
{
  if (cmd == 85)
  {
    // Frees every piece and answers -1, which the daemon ignores.
    kxFreeAllSharedMemory();
    return -1;
  }
  if (isBlockCommand(cmd))
  {
    if (cmd == 38 && !cxiIsSuperUser())
      return -1;
    ssWord_t block[SS_BLOCK_WORDS];
    int rc = cxiCopyIn(reinterpret_cast<const void *>(arg), block, sizeof(block));
    if (rc != 0)
      return rc;
    return callBlockHandler(cmd, block);
  }
  if (cmd < SS_IOCTL_SLOTS && cmd != 0 && ss_ioctl_op[cmd] != nullptr)
    return reinterpret_cast<ssDirectEntry_t>(ss_ioctl_op[cmd])(arg);
  uint32_t w = cmd;
  kTraceWords(kTrcKxvfs, 1, 1, 1, &w);
  return -1;
}

void ss_reset_ioctl()
{
  for (auto &slot : ss_ioctl_op)
    slot = nullptr;
}

void ss_set_ioctl()
{
  ss_reset_ioctl();
  ss_ioctl_op[0] = reinterpret_cast<cxiFunc_t>(&ss_ioctl);
  for (const auto &d : directSlots)
    ss_ioctl_op[d.cmd] = reinterpret_cast<cxiFunc_t>(d.fn);
}
