// Platform control commands: the shared segment's pieces and header, and
// the kernel services around them (pinned I/O buffers, page-out threads,
// the kernel boundary, blocking-mutex statistics).
#include "qx/kernext/linux/kx-plat.h"

#include <errno.h>

#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/mbKernel.h"
#include "qx/kernext/linux/swapd.h"

cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
int32_t kxMappingCount = 0;
uint32_t SharedSegmentBase = 0;
uint32_t SharedSegmentKernelBase = 0;
uint32_t SharedSegmentKernelMax = 0;
uint32_t SharedSegmentSwizzledBase = 0x90000000u;
uint32_t SharedSegmentSwizzledMax = 0;
uint32_t SharedSegmentSwizzledSize = 0;
uint32_t SharedSegmentOffset = 0;

namespace {

constexpr uint32_t kMaxWindow = 0x10000000u;  // 256 MB

template <class T>
T *userPtr(kxWord w)
{
  return reinterpret_cast<T *>(w);
}

// Slot checks that the daemon's own use never breaks; a root caller that
// breaks them gets an error instead of halting the node.
int checkSlot(int kindex, int isSharedSegment)
{
  if (kindex < 0 || kindex >= MAX_MEMORY_MAPPINGS)
    return 22;
  if (IsMemoryMappingFree(&kxMapping[kindex]))
    return 22;
  if (kindex == 0 && !isSharedSegment)
    return 22;
  return 0;
}

}  // namespace

// The segment's header lies wholly inside the first piece (slot 0): the
// module reads and writes the root record's words there.
static bool headerFitsFirstPiece(kxWord base)
{
  BlockingLock g(&SharedMemoryLock);
  const cxiMemoryMapping_t &first = kxMapping[0];
  if (IsMemoryMappingFree(&first))
    return false;
  uint64_t start = first.kvaddr, len = static_cast<uint64_t>(first.kBytes) * 1024;
  return base >= start && base - start <= len && len - (base - start) >= sizeof(SharedSeg);
}

int kxDefineShSeg(kxWord base, kxWord resultP)
{
  if (!cxiIsSuperUser())
    return 1;
  // A base the module could not read its header at is refused, and nothing
  // changes unless the caller got its answer.
  if (!headerFitsFirstPiece(base))
    return 22;
  uint32_t v = static_cast<uint32_t>(base);
  if (cxiCopyOut(&v, userPtr<void>(resultP), sizeof(v)) != 0)
    return 14;
  SharedSegmentBase = v;
  return 0;
}

int kxRegisterBRIXSeg(kxWord arg)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  int rc = 0;
  cxiBlockingMutexAcquire(&SegmentLock);
  if (arg != 0)
  {
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    SegmentHoldCount = 0;
    uintptr_t hdr = SharedSegmentBase;
    if (hdr < SharedSegmentKernelBase || hdr == 0 || hdr + 8 > uint64_t(SharedSegmentKernelMax) + 1)
    {
      cxiSetErrno(ENOMEM);
      rc = -1;
    }
    else
    {
      const SharedSeg *segP = kSharedSeg();
      if (segP->magic != SHSEG_MAGIC || segP->version != SHSEG_VERSION)
      {
        cxiSetErrno(EINVAL);
        rc = -1;
      }
    }
    if (rc != 0)
      CanMapSharedSeg = 0;
  }
  else if (CanMapSharedSeg)
  {
    // New holds are refused from now on; with none outstanding the
    // segment is detached at once.
    NeedToUnmapSharedSeg = 1;
    if (SegmentHoldCount == 0)
    {
      NeedToUnmapSharedSeg = 0;
      CanMapSharedSeg = 0;
    }
  }
  cxiBlockingMutexRelease(&SegmentLock);
  if (rc == 0)
    cxiSetErrno(0);
  return rc;
}

int kxCalcMaxSharedSegment(kxWord limit, kxWord resultP)
{
  if (!cxiIsSuperUser())
    return 1;
  uint32_t size = 0;
  int rc = cxiCalcMaxSharedSegment(static_cast<uint32_t>(limit), &size);
  if (rc != 0)
    return rc;
  return cxiCopyOut(&size, userPtr<void>(resultP), sizeof(size)) != 0 ? 14 : 0;
}

int kxInitPtrSwizzling(kxWord setKernel, kxWord startP, kxWord endP)
{
  if (!cxiIsSuperUser())
    return 1;
  uint32_t start = 0, end = 0;
  int rc = cxiInitPtrSwizzling(&start, &end);
  if (rc != 0)
    return KovaErrno(rc);
  if (setKernel != 0)
  {
    uint32_t size = end - start;
    if (size > kMaxWindow)
      size = kMaxWindow;
    SharedSegmentKernelBase = start;
    SharedSegmentSwizzledSize = size;
    SharedSegmentSwizzledBase = 0x90000000u;
    SharedSegmentKernelMax = start + size - 1;
    SharedSegmentSwizzledMax = 0x90000000u + size - 1;
    SharedSegmentOffset = 0x90000000u - start;
  }
  if (cxiCopyOut(&start, userPtr<void>(startP), sizeof(start)) != 0 ||
      cxiCopyOut(&end, userPtr<void>(endP), sizeof(end)) != 0)
    return 14;
  return 0;
}

// Records a piece in the segment's own table of pieces; 28 when it is full.
static int recordInSegment(cxiMemoryMapping_t *recP)
{
  BlockingLock g(&SharedMemoryLock);
  SharedSeg *segP = kSharedSeg();
  int32_t cnt = segP != nullptr ? segP->segMemMapCnt : -1;
  if (cnt < 0 || cnt >= SHSEG_SEG_MEM_MAPPINGS || !IsMemoryMappingFree(&segP->segMemMapping[cnt]))
    return 28;
  recP->vindex = static_cast<int16_t>(cnt);
  segP->segMemMapping[cnt] = *recP;
  segP->segMemMapCnt = cnt + 1;
  return 0;
}

int kxAllocSharedMemory(kxWord recordP, kxWord isSharedSegment, kxWord recordInKernel)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  cxiMemoryMapping_t rec;
  int rc = cxiCopyIn(userPtr<void>(recordP), &rec, sizeof(rec));
  if (rc != 0)
    return rc;
  if (rec.kBytes == 0)
    return 22;
  // The kernel's table stays locked from choosing the slot to filling it.
  BlockingLock g(recordInKernel ? &SharedMemoryLock : nullptr);
  int slot = -1;
  if (recordInKernel)
  {
    if (isSharedSegment)
      slot = 0;
    else
      for (int i = 1; i < MAX_MEMORY_MAPPINGS && slot < 0; i++)
        if (IsMemoryMappingFree(&kxMapping[i]))
          slot = i;
    if (slot < 0 || !IsMemoryMappingFree(&kxMapping[slot]))
      return 28;
    rec.vindex = static_cast<int16_t>(slot);
  }
  rc = cxiAllocSharedMemory(&rec, static_cast<int>(isSharedSegment));
  if (rc != 0)
    return KovaErrno(rc);
  if (isSharedSegment)
  {
    rec.vaddr = SharedSegmentOffset + rec.kvaddr;
    cxiRecordSharedMemory(&rec);
    if (!recordInKernel && (rc = recordInSegment(&rec)) != 0)
    {
      cxiFreeSharedMemory(&rec, 1);
      return rc;
    }
  }
  rc = cxiCopyOut(&rec, userPtr<void>(recordP), sizeof(rec));
  if (rc != 0)
  {
    cxiFreeSharedMemory(&rec, static_cast<int>(isSharedSegment));
    return rc;
  }
  if (recordInKernel)
  {
    kxMapping[slot] = rec;
    if (kxMappingCount < slot + 1)
      kxMappingCount = slot + 1;
  }
  return 0;
}

int kxFreeSharedMemory(kxWord recordP, kxWord isSharedSegment)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  cxiMemoryMapping_t rec;
  int rc = cxiCopyIn(userPtr<void>(recordP), &rec, sizeof(rec));
  if (rc != 0)
    return rc;
  if (rec.kBytes == 0)
    return 2;
  int slot = rec.vindex;
  if (slot != -1 && (slot < 0 || slot >= MAX_MEMORY_MAPPINGS))
    return 22;
  BlockingLock g(slot != -1 ? &SharedMemoryLock : nullptr);
  if (slot != -1)
  {
    if (IsMemoryMappingFree(&kxMapping[slot]))
      return 56;
    if (slot == 0 && !isSharedSegment)
      return 22;
  }
  rc = cxiFreeSharedMemory(&rec, static_cast<int>(isSharedSegment));
  if (rc != 0)
    return KovaErrno(rc);
  if (slot != -1)
  {
    kxMapping[slot] = rec;
    if (slot == kxMappingCount - 1)
      kxMappingCount = slot;
  }
  return cxiCopyOut(&rec, userPtr<void>(recordP), sizeof(rec));
}

// The further pieces a segment recorded in its own table (the chunks of
// its pools) are the module's as much as the slots are: left behind, they
// and every page touched in them would outlive each daemon.  The table is
// read from the header in slot 0, whatever state the daemon left it in;
// the layer frees only what it really handed out.
static void freeSegmentRecordedPieces()
{
  const cxiMemoryMapping_t &header = kxMapping[0];
  if (kxMappingCount < 1 || IsMemoryMappingFree(&header) ||
      static_cast<uint64_t>(header.kBytes) * 1024 < sizeof(SharedSeg))
    return;
  SharedSeg *segP = kPtr<SharedSeg>(header.kvaddr);
  int32_t cnt = segP->segMemMapCnt;
  if (cnt < 0 || cnt > SHSEG_SEG_MEM_MAPPINGS)
    cnt = SHSEG_SEG_MEM_MAPPINGS;
  for (int i = 0; i < cnt; i++)
  {
    cxiMemoryMapping_t rec = segP->segMemMapping[i];
    if (!IsMemoryMappingFree(&rec) && rec.kvaddr != header.kvaddr)
      cxiFreeSharedMemory(&rec, 1);
    setMemoryMappingFree(&segP->segMemMapping[i]);
  }
  segP->segMemMapCnt = 0;
}

void kxFreeAllSharedMemory()
{
  if (!kxDaemonOrSuperUser())
    return;
  BlockingLock g(&SharedMemoryLock);
  freeSegmentRecordedPieces();
  for (int slot = kxMappingCount - 1; slot >= 0; slot--)
  {
    if (!IsMemoryMappingFree(&kxMapping[slot]))
      cxiFreeSharedMemory(&kxMapping[slot], slot == 0);
    kxMappingCount--;
    setMemoryMappingFree(&kxMapping[slot]);
  }
}

static int attachOrDetach(kxWord recordP, kxWord isSharedSegment, bool attach)
{
  cxiMemoryMapping_t rec;
  int rc = cxiCopyIn(userPtr<void>(recordP), &rec, sizeof(rec));
  if (rc != 0)
    return rc;
  if (rec.kBytes == 0)
  {
    if (!attach || !isSharedSegment || IsMemoryMappingFree(&kxMapping[0]))
      return 2;
    rec = kxMapping[0];
  }
  else if (rec.vindex != -1)
  {
    rc = checkSlot(rec.vindex, static_cast<int>(isSharedSegment));
    if (rc != 0)
      return rc;
  }
  if (attach)
  {
    rc = cxiAttachSharedMemory(&rec, static_cast<int>(isSharedSegment));
    if (rc != 0)
      return KovaErrno(rc);
    if (isSharedSegment)
      rec.vaddr = SharedSegmentOffset + rec.kvaddr;
    rc = cxiCopyOut(&rec, userPtr<void>(recordP), sizeof(rec));
    if (rc != 0)
      cxiDetachSharedMemory(&rec, static_cast<int>(isSharedSegment));
    return rc;
  }
  rc = cxiDetachSharedMemory(&rec, static_cast<int>(isSharedSegment));
  if (rc != 0)
    return KovaErrno(rc);
  return cxiCopyOut(&rec, userPtr<void>(recordP), sizeof(rec));
}

int kxAttachSharedMemory(kxWord recordP, kxWord isSharedSegment)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return attachOrDetach(recordP, isSharedSegment, true);
}

int kxDetachSharedMemory(kxWord recordP, kxWord isSharedSegment)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return attachOrDetach(recordP, isSharedSegment, false);
}

int kxXmemXfer(kxWord w0, kxWord w1, kxWord w2, kxWord valueP, kxWord w4)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  uint32_t value;
  int rc = cxiCopyIn(userPtr<void>(valueP), &value, sizeof(value));
  if (rc != 0)
    return rc;
  return KovaErrno(cxiXmemXfer(w0, w1, w2, &value, w4));
}

int kxPinKernelIOBuffer(kxWord addr, kxWord len, kxWord resultP)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  uint32_t handle = 0;
  int rc = cxiKibdPin(addr, len, &handle);
  if (rc != 0)
    return KovaErrno(rc);
  return cxiCopyOut(&handle, userPtr<void>(resultP), sizeof(handle));
}

int kxUnpinKernelIOBuffer(kxWord handle)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  cxiKibdUnpin(static_cast<uint32_t>(handle));
  return 0;
}

int kxUnpinAllKernelIOBuffers(kxWord)
{
  if (!cxiIsSuperUser())
    return 1;
  cxiKibdUnpinAll();
  return 0;
}

int kxGetKernelBoundary(kxWord resultP)
{
  if (!cxiIsSuperUser())
    return 1;
  uint32_t b = cxiGetKernelBoundary();
  return cxiCopyOut(&b, userPtr<void>(resultP), sizeof(b)) != 0 ? 14 : 0;
}

int kxSetPageoutThread(kxWord)
{
  return cxiIsSuperUser() ? cxiSetPageoutThread() : 0;
}

int kxClearPageoutThread(kxWord)
{
  return cxiIsSuperUser() ? cxiClearPageoutThread() : 0;
}

int kxHasMountHelper(kxWord)
{
  return cxiIsSuperUser() ? cxiHasMountHelper() : 0;
}

int kxBlockingMutexStatsCtl(kxWord cmd, kxWord bufP, kxWord len)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  switch (cmd)
  {
    case 0:
      for (auto &e : BlockingMutexStatsTable)
        e.acquires = e.conflicts = 0;
      return 0;
    case 1:
      if (len < sizeof(BlockingMutexStatsTable))
        return 7;
      return cxiCopyOut(BlockingMutexStatsTable, userPtr<void>(bufP), sizeof(BlockingMutexStatsTable));
    default:
      return 22;
  }
}

int getVCMErrno(int value)
{
  return value;
}

[[nodiscard]] Errno kPVXMalloc(int size, int duration)
{
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, &mbP, MB_MSG_MALLOC);
  if (err == E_OK)
  {
    auto *parmsP = reinterpret_cast<MBMallocParms *>(mbP->parms());
    parmsP->size = size;
    parmsP->duration = duration;
    parmsP->reply = E_NOMEM;  // an unanswered request reads as a failure
    err = mbP->sendToDaemonWithReply();
    if (err == E_OK)
      err = parmsP->reply;
    mbP->kFree();
  }
  uint32_t w[3] = {static_cast<uint32_t>(size), static_cast<uint32_t>(duration),
                   static_cast<uint32_t>(err)};
  kTraceWords(kTrcKxvfs, 2, kTraceMallocRequest, 3, w);
  return err;
}
