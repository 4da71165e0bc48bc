// The kernel calls: each fills an argument block (or takes one direct
// value) and makes one call on the control device through the transport.
#include "qx/tasking/linux/kxcalls.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <type_traits>

#include "qx/cxi/ctlFrame.h"
#include "qx/cxi/ssBlock.h"
#include "qx/classes/basic/ErrnoHost.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/linux/kxPrivateSynch.h"
#include "qx/tasking/synch.h"
#include "qx/tasking/linux/kxTransport.h"

uint32_t SharedSegmentKernelBase = 0;
uint32_t SharedSegmentKernelMax = 0;
uint32_t SharedSegmentOffset = 0;
uint32_t SharedSegmentSwizzledSize = 0;
uint32_t SharedSegmentSwizzledBase = 0;
uint32_t SharedSegmentSwizzledMax = 0;

namespace {

// The descriptor is set while the process is still single-threaded and
// only read afterwards; atomics keep the reads well-defined.
std::atomic<int> fd{-1};
std::atomic<int> keepOpen{0};
std::atomic<int> cnt{0};  // ktrace calls, numbers the debug lines

// Errno 109: function not implemented (the host's ENOSYS).
constexpr Errno kNotImplemented = 109;

enum : unsigned
{
  kCmdTrace = 22,
  kCmdMapPrivate = 29,
  kCmdAllocSharedMemory = 83,
  kCmdAttachSharedMemory = 106,
  kCmdDetachSharedMemory = 107,
};

// Argument words: addresses as they are, signed values sign-extended (the
// module reads the low 32 bits of a word that stands for an int).
inline ssWord_t W(const void *p)
{
  return reinterpret_cast<uintptr_t>(p);
}
template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
inline ssWord_t W(T v)
{
  return static_cast<ssWord_t>(v);
}

// A call to the device: a signal that parks the thread waits until it
// is over (see kxSynchDeferSignal).
struct DeviceCallSection
{
  DeviceCallSection() { kxDeviceCallBegin(); }
  ~DeviceCallSection() { kxDeviceCallEnd(); }
  DeviceCallSection(const DeviceCallSection &) = delete;
  DeviceCallSection &operator=(const DeviceCallSection &) = delete;
};

int direct(unsigned cmd, ssWord_t arg)
{
  int d = fd.load(std::memory_order_relaxed);
  if (d < 0)
    return 0;
  DeviceCallSection call;
  return ctlIoctl(d, cmd, arg, false);
}

struct Block
{
  ssWord_t w[SS_BLOCK_WORDS] = {};
  Block(std::initializer_list<ssWord_t> ws) { std::copy_n(ws.begin(), std::min<size_t>(ws.size(), SS_BLOCK_WORDS), w); }
  unsigned long addr() { return reinterpret_cast<unsigned long>(w); }
};

int block(unsigned cmd, std::initializer_list<ssWord_t> ws)
{
  int d = fd.load(std::memory_order_relaxed);
  if (d < 0)
    return 0;
  Block b(ws);
  DeviceCallSection call;
  return ctlIoctlOwnBlock(d, cmd, b.w);
}

// Calls that also serve processes that never opened the device: without
// the library's own descriptor they use a connection of their own for
// this one call.
int onDemand(unsigned cmd, std::initializer_list<ssWord_t> ws)
{
  Block b(ws);
  DeviceCallSection call;
  int d = fd.load(std::memory_order_relaxed);
  if (d >= 0 && keepOpen.load(std::memory_order_relaxed))
    return ctlIoctlOwnBlock(d, cmd, b.w);
  int pd = ctlOpenPrivate(CTL_DEVICE_PATH);
  if (pd < 0)
  {
    cxiSetErrno(kNotImplemented);
    return -1;
  }
  int rc = ctlIoctlPrivate(pd, cmd, b.addr(), true);
  int e = errno;
  ctlClosePrivate(pd);
  errno = e;
  return rc;
}

// A descriptor the last reply on this thread carried, which the caller
// owns; closed here when the call has no use for it.
void dropReplyFd()
{
  int r = ctlTakeReplyFd();
  if (r >= 0)
    close(r);
}

// Calls fn(address, length, offset) for each piece of the window on the
// kernel's shared memory: pieces of at most 64 MB from 0x90000000; the
// offset is the piece's place in the segment descriptor.  Stops at the
// first piece fn refuses.
template <class F>
bool forEachWindowPiece(F fn)
{
  uint64_t totalBytes = SharedSegmentSwizzledSize;
  uint64_t curBytes = 0;
  uintptr_t curAddr = kxWindowBase;
  while (curBytes < totalBytes)
  {
    size_t piece = std::min<uint64_t>(totalBytes - curBytes, kxWindowPiece);
    if (!fn(curAddr, piece, SharedSegmentKernelBase - kxSegmentKernelOrigin + curBytes))
      return false;
    curBytes += piece;
    curAddr += piece;
  }
  LOGASSERT(curBytes == totalBytes);
  return true;
}

// Maps the window from the segment descriptor the host handed back.
// Returns false at the first piece that did not land at its address, with
// the pieces mapped before it unmapped again (whatever occupies the place
// of the missing piece is not ours and stays); with `fatal` a misplaced
// piece is an assertion failure.
bool mapWindow(int segFd, bool fatal)
{
  uintptr_t mappedEnd = kxWindowBase;
  bool whole = forEachWindowPiece([&](uintptr_t curAddr, size_t piece, uint64_t offset) {
    // Never over an existing mapping: a misplaced window is reported, not
    // silently laid over other memory.
    void *got = mmap(reinterpret_cast<void *>(curAddr), piece, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED_NOREPLACE, segFd, static_cast<off_t>(offset));
    uintptr_t gotAddr = got == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(got);
    if (gotAddr == curAddr)
    {
      mappedEnd = curAddr + piece;
      return true;
    }
    if (got != MAP_FAILED)
      munmap(got, piece);
    if (fatal)
      LOGASSERT(gotAddr == curAddr);
    return false;
  });
  if (!whole && mappedEnd > kxWindowBase)
    munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(kxWindowBase)), mappedEnd - kxWindowBase);
  return whole;
}

void unmapWindow()
{
  forEachWindowPiece([](uintptr_t curAddr, size_t piece, uint64_t) {
    munmap(reinterpret_cast<void *>(curAddr), piece);
    return true;
  });
}

// The piece the module returned must lie inside the window.
void checkPieceInWindow(const cxiMemoryMapping_t *mapP)
{
  uint64_t first = mapP->kvaddr;
  uint64_t last = first + static_cast<uint64_t>(mapP->kBytes) * 1024 - 1;
  LOGASSERT(first >= SharedSegmentKernelBase && last <= SharedSegmentKernelMax);
}

// Allocating or attaching shared memory.  When the caller addresses the
// memory, the piece must lie in the window, which is mapped when asked;
// `vaddr` then gets the daemon address.
int sharedMemoryCall(unsigned cmd, cxiMemoryMapping_t *mapP, std::initializer_list<ssWord_t> ws,
                     bool addressed, bool mapIt, bool misplacedFatal)
{
  int d = fd.load(std::memory_order_relaxed);
  if (d < 0)
    return 0;
  Block b(ws);
  DeviceCallSection call;
  int rc = ctlIoctlOwnBlock(d, cmd, b.w);
  int segFd = ctlTakeReplyFd();
  if (rc == 0 && addressed)
  {
    checkPieceInWindow(mapP);
    if (mapIt && !mapWindow(segFd, misplacedFatal))
      rc = -1;
    else
      mapP->vaddr = mapP->kvaddr + SharedSegmentOffset;
  }
  if (segFd >= 0)
    close(segFd);
  return rc;
}

}  // namespace

int kxOpenKova()
{
  int d = ctlOpen(CTL_DEVICE_PATH);  // a close-on-exec socket
  if (d < 0)
    return -1;
  fd.store(d);
  keepOpen.store(1);
  return d;
}

void kxCloseKova()
{
  keepOpen.store(0);
  int d = fd.exchange(-1);
  if (d >= 0)
    ctlClose(d);
}

// Registration and daemon state.
int kxRegisterBRIXDaemon(int pid) { return direct(1, W(pid)); }
int kxRegisterBRIXSessionId(int sessionId) { return direct(13, W(sessionId)); }
int kxSetCommState(int state) { return direct(15, W(state)); }
int kxRegisterNodeAddr(const NodeAddr *addrP) { return direct(18, W(addrP)); }
void kxInitializeRevokeTab(kxKernAddr_t mutexK) { direct(19, W(mutexK)); }
int kxRegisterObjType(int objClass, int objType, unsigned long w2, unsigned long w3)
{
  // Both are 16-bit values, zero-extended.
  return block(20, {W(objClass & 0xFFFF), W(objType & 0xFFFF), W(w2), W(w3)});
}
int kxRegisterBRIXSeg(int reg) { return direct(32, W(reg)); }
int kxGetMapCount() { return direct(35, 0); }
int kxDefineShSeg(kxKernAddr_t firstPieceK, uint32_t *moduleCopyP)
{
  return block(36, {W(firstPieceK), W(moduleCopyP)});
}
int kxAtomvarInit(kxKernAddr_t areaK) { return direct(60, W(areaK)); }
int kxHasMountHelper() { return direct(70, 0); }
int kxGetKernelBoundary(uint32_t *boundaryP) { return direct(94, W(boundaryP)); }
int kxSetMultiNode(int multiNode, int clusterType)
{
  return block(95, {W(multiNode), W(clusterType)});
}
int kxCheckBuildTime(const char *date, const char *time)
{
  return onDemand(122, {W(date), W(time)});
}

// Threads, mutexes and condition variables.  Objects below the kernel
// form's origin lie in daemon memory and are served here.
namespace {
bool daemonPrivate(kxKernAddr_t objA)
{
  return objA < kxSegmentKernelOrigin;
}
}  // namespace

// Segment objects: the daemon's threads sleep and wake on the wait area's
// words themselves once it is mapped; the host serves what they cannot.
int kxWaitCondvar(kxKernAddr_t condK)
{
  if (daemonPrivate(condK))
    return kxPrivateWaitCondvar(condK);
  int rc = kxSharedWaitCondvar(condK);
  if (rc != kSynchNeedHost)
    return rc;
  synchWakePending();
  return direct(2, W(condK));
}
int kxThreadInitOrTerm(int how)
{
  int rc = direct(3, W(how));
  // Starting to serve: the host hands over its wait area.
  int waitFd = ctlTakeReplyFd();
  if (waitFd >= 0)
  {
    if (rc == 0 && how == 0)
      kxMapWaitArea(waitFd);
    close(waitFd);
  }
  return rc;
}
int kxSignalOrBroadcastCondvar(kxKernAddr_t condK, int all, Errno err)
{
  if (daemonPrivate(condK))
    return kxPrivateSignalOrBroadcastCondvar(condK, all, err);
  int rc = kxSharedSignalOrBroadcastCondvar(condK, all, err);
  return rc != kSynchNeedHost ? rc : block(4, {W(condK), W(all), W(err)});
}
int kxGetCondWaiters(int blockNo, uint32_t *bufP) { return block(5, {W(blockNo), W(bufP)}); }
int kxAllocEventWords(int count, uint32_t *arrayKP) { return block(6, {W(count), W(arrayKP)}); }
int kxStackAddrToThreadID(unsigned long stackAddr, uint32_t *tidP)
{
  return block(10, {W(stackAddr), W(tidP)});
}
int kxAcquireMutex(kxKernAddr_t mutexK, unsigned long owner)
{
  if (daemonPrivate(mutexK))
    return kxPrivateAcquireMutex(mutexK, owner);
  int rc = kxSharedAcquireMutex(mutexK, owner);
  return rc != kSynchNeedHost ? rc : block(16, {W(mutexK), W(owner)});
}
int kxReleaseMutex(kxKernAddr_t mutexK)
{
  if (daemonPrivate(mutexK))
    return kxPrivateReleaseMutex(mutexK);
  int rc = kxSharedReleaseMutex(mutexK);
  return rc != kSynchNeedHost ? rc : direct(17, W(mutexK));
}
int kxSetPageoutThread() { return direct(51, 0); }
int kxClearPageoutThread() { return direct(52, 0); }
int kxBlockingMutexStatsCtl(int op, void *buf, int len)
{
  return block(96, {W(op), W(buf), W(len)});
}
int kxThreadPtrToThreadID(unsigned long w0, unsigned long w1) { return block(101, {W(w0), W(w1)}); }
int kxGetThreadID() { return direct(119, 0); }

// Kernel mailboxes.
int kxInitKernelMailboxes() { return direct(7, 0); }
int kxTerminateMailboxes() { return direct(9, 0); }
int kxFreeMailboxStorage() { return direct(31, 0); }

// Disk I/O.
int kxEnableIO(int enable) { return direct(8, W(enable)); }
int kxGetDiskInfo(const uint64_t *devP, void *replyP) { return block(12, {W(devP), W(replyP)}); }
int kxQueueCompletedIO(kxKernAddr_t ioK, kxKernAddr_t queueK)
{
  return block(25, {W(ioK), W(queueK)});
}
int kxAwaitIOCompletion(kxKernAddr_t queueK, uint32_t *ioKP)
{
  return block(26, {W(queueK), W(ioKP)});
}
int kxStartIO(kxKernAddr_t ioK, uint32_t sectorLow, uint32_t sectorHigh)
{
  // The module joins w1 (low) and w2 (high) into the 64-bit start sector.
  return block(27, {W(ioK), W(sectorLow), W(sectorHigh)});
}
int kxPinKernelIOBuffer(void *data, unsigned long len, uint32_t *descP)
{
  return block(44, {W(data), W(len), W(descP)});
}
int kxUnpinKernelIOBuffer(uint32_t desc) { return direct(45, W(desc)); }
int kxUnpinAllKernelIOBuffers() { return direct(48, 0); }
int kxXmemXfer(void *buf, unsigned long len, unsigned long offset, void *xmemP, int toMemory)
{
  return block(108, {W(buf), W(len), W(offset), W(xmemP), W(toMemory)});
}

// Shared memory and address space.
int kxMapPrivate(void *addr, unsigned long len, int mode, uint32_t *gotP)
{
  int d = fd.load(std::memory_order_relaxed);
  if (d < 0)
    return 0;
  Block b({W(addr), W(len), W(mode), W(gotP)});
  DeviceCallSection call;
  int rc = ctlIoctlOwnBlock(d, kCmdMapPrivate, b.w);
  int memFd = ctlTakeReplyFd();
  if (rc != 0 || memFd < 0)
  {
    if (memFd >= 0)
      close(memFd);
    return rc;
  }
  // The chunk is a memory file of the host's, mapped at the same address
  // in both processes.
  void *got = mmap(addr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, memFd, 0);
  int e = errno;
  close(memFd);
  if (got != addr)
  {
    if (got != MAP_FAILED)
      munmap(got, len);
    errno = got == MAP_FAILED ? e : EEXIST;
    return -1;
  }
  *gotP = addr32(got);
  return 0;
}
int kxSetNPagesAvailable(int pages) { return direct(42, W(pages)); }
int kxMadvise(void *addr, unsigned long len, int advice)
{
  return block(74, {W(addr), W(len), W(advice)});
}
[[nodiscard]] Errno cxiLockMemory(void *addr, size_t len)
{
  return mlock(addr, len) == 0 ? E_OK : cxiErrno();
}
void cxiUnlockMemory(void *addr, size_t len)
{
  munlock(addr, len);
}
int kxInitPtrSwizzling(int setKernel, uint32_t *startP, uint32_t *endP)
{
  return block(81, {W(setKernel), W(startP), W(endP)});
}
int kxCalcMaxSharedSegment(unsigned long limit, uint32_t *maxP)
{
  return block(82, {W(limit), W(maxP)});
}

int kxAllocSharedMemory(cxiMemoryMapping_t *mapP, int daemonAddressed, int firstPiece)
{
  return sharedMemoryCall(kCmdAllocSharedMemory, mapP, {W(mapP), W(daemonAddressed), W(firstPiece)},
                          daemonAddressed != 0, firstPiece != 0, true);
}

int kxFreeSharedMemory(cxiMemoryMapping_t *mapP, int flag) { return block(84, {W(mapP), W(flag)}); }
void kxFreeAllSharedMemory() { direct(85, 0); }

int kxAttachSharedMemory(cxiMemoryMapping_t *mapP, int map)
{
  // A window that cannot be placed whole fails the call with nothing of it
  // left mapped.
  return sharedMemoryCall(kCmdAttachSharedMemory, mapP, {W(mapP), W(map)}, map != 0, map != 0, false);
}

int kxDetachSharedMemory(cxiMemoryMapping_t *mapP, int unmap)
{
  int d = fd.load(std::memory_order_relaxed);
  if (d < 0)
    return 0;
  Block b({W(mapP), W(unmap)});
  DeviceCallSection call;
  int rc = ctlIoctlOwnBlock(d, kCmdDetachSharedMemory, b.w);
  dropReplyFd();
  if (unmap != 0)
    unmapWindow();
  return rc;
}

// Trace and diagnostics.
int kxTrace(int on) { return block(11, {W(on), 0, 0, 0, 0}); }
int kxSetTraceLevel(int traceClass, int level) { return block(21, {W(traceClass), W(level)}); }

int ktrace(const char *fmt, ...)
{
  int count = cnt.fetch_add(1, std::memory_order_relaxed) + 1;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0)
  {
    text[0] = '\0';
    n = 0;
  }
  int len = n >= static_cast<int>(sizeof(text)) ? static_cast<int>(sizeof(text)) : n + 1;
  int rc = 0;
  if (fd.load(std::memory_order_relaxed) >= 0)
  {
    rc = block(kCmdTrace, {W(len), W(text), W(count)});
    if (rc == 0)
      return 0;
  }
  // The module keeps no handler for the text: print it ourselves.
  printf("dp %X:%s", static_cast<unsigned>(getpid()), text);
  fflush(stdout);
  return rc;
}

int kxGetStructSize(int index) { return direct(34, W(index)); }
int kxDoTraceDump(int what) { return block(41, {W(what)}); }
int kxCoreDump(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  return block(43, {W(w0), W(w1), W(w2), W(w3)});
}
int kxVFSStatCtl(int flags, void *buf, int len) { return onDemand(61, {W(flags), W(buf), W(len)}); }
int kxMmapInfo(int w0, int w1, int len, void *buf) { return block(63, {W(w0), W(w1), W(len), W(buf)}); }
int kxSaveThreadInfo(int tid, void *regBuf) { return block(67, {W(tid), W(regBuf)}); }
int kxNoOp(int reset, int cmd) { return block(91, {W(reset), W(cmd)}); }
int cxiGetPrivLevel() { return block(99, {}); }

// Mount catalogue and file systems.
int kxGetLocalSGIdCounter(const char *devName, uint32_t id0, uint32_t id1)
{
  uint32_t pair[2] = {id0, id1};
  return block(24, {W(devName), W(pair)});
}
int kxSetMountInfoByID(int mountId, const void *uidP, const void *pairP, const void *mountRecP,
                       const void *extraP)
{
  return block(30, {W(mountId), W(uidP), W(pairP), W(mountRecP), W(extraP)});
}
int kxClearMountInfo(const void *uidP, int flag) { return block(46, {W(uidP), W(flag)}); }
int kxCatalogGetMounts(void *replyP) { return direct(64, W(replyP)); }
int kxGetMountInfoByID(int mountId, void *replyP) { return block(65, {W(mountId), W(replyP)}); }
int kxUnmount(int mountId, unsigned long w1, int force)
{
  return block(66, {W(mountId), W(w1), W(force)});
}
int kxInitializeNodeHashTab(int chains) { return direct(87, W(chains)); }
int kxInvalidateSnapshot(kxKernAddr_t fsK, int snapIndex)
{
  return block(92, {W(fsK), W(snapIndex)});
}
int kxInvalidateVolatileOSNodes(kxKernAddr_t fsK, int flags)
{
  return block(100, {W(fsK), W(flags)});
}
int kxQuiesceOperations(kxKernAddr_t fsK) { return block(110, {W(fsK)}); }
int kxResumeOperations(kxKernAddr_t fsK) { return block(111, {W(fsK)}); }
int kxUMount(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  return onDemand(123, {W(w0), W(w1), W(w2), W(w3)});
}

// Cached inodes, open files and memory mapping.
int kxGetSimpleLock(unsigned long openFile, uint32_t *lockWordP)
{
  return block(28, {W(openFile), W(lockWordP)});
}
int kxMmapControl(int op, int value) { return block(62, {W(op), W(value)}); }
int kxMmapFlush(void *flushReqP) { return block(68, {W(flushReqP)}); }
// The file's identity travels in the two spare words of the argument
// block, which the host receives with the call: it reads it there rather
// than from this process's memory (a system call of its own on every
// invalidation, and the file cache makes one at each eviction).
int kxInvalidateOSNode(kxKernAddr_t fsK, const void *fileIdP, int flags)
{
  static_assert(SS_BLOCK_WORDS >= 3 + kxFileIdBytes / sizeof(ssWord_t));
  int d = fd.load(std::memory_order_relaxed);
  if (d < 0)
    return 0;
  Block b({W(fsK), 0, W(flags)});
  memcpy(&b.w[3], fileIdP, kxFileIdBytes);
  b.w[1] = W(&b.w[3]);
  DeviceCallSection call;
  return ctlIoctlOwnBlock(d, 69, b.w);
}
int kxAllocVinfo(unsigned long openInstance) { return direct(72, W(openInstance)); }
int kxCleanupVinfo(kxKernAddr_t fsK, int snapId, int filesetId)
{
  return block(73, {W(fsK), W(snapId), W(filesetId)});
}
int kxUpdateOSNode(kxKernAddr_t openFileK, int what) { return block(75, {W(openFileK), W(what)}); }
int kxCleanupStaleNFS() { return block(93, {}); }
int kxFindCloseNFS(kxKernAddr_t openFileK) { return block(97, {W(openFileK)}); }

// Record locks.
int kxRecLockReset() { return direct(14, 0); }
int kxSendFlock(unsigned long sleeper, unsigned long nodeWord, void *lockP, int *retP)
{
  return block(38, {W(sleeper), W(nodeWord), W(lockP), W(retP), 0});
}
int kxWaitForFlock(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3,
                   unsigned long w4)
{
  return block(39, {W(w0), W(w1), W(w2), W(w3), W(w4)});
}
int kxCommonReclock(unsigned long fileW0, unsigned long fileW1, void *lockP, int cmd, int *retP)
{
  return block(40, {W(fileW0), W(fileW1), W(lockP), W(cmd), W(retP)});
}
int kxRetryRecover(int queue) { return block(47, {W(queue)}); }
int kxRLlockRevoke(unsigned long w0) { return block(49, {W(w0)}); }
int kxRLunLockRevoke(unsigned long w0) { return block(50, {W(w0)}); }

// SMB share modes and oplocks.
int kxBreakOplockM(kxKernAddr_t oplockK, kxKernAddr_t openInstanceK, int mode, unsigned long w3)
{
  return block(33, {W(oplockK), W(openInstanceK), W(mode), W(w3)});
}
int kxGetShare(unsigned long w0, unsigned long w1, unsigned long w2)
{
  return onDemand(112, {W(w0), W(w1), W(w2)});
}
int kxGetDelegation(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  return onDemand(113, {W(w0), W(w1), W(w2), W(w3)});
}
int kxOplockInit() { return block(115, {0}); }
int kxOplockTerm() { return block(116, {0}); }
int kxOplockNotify(unsigned long openFile) { return block(117, {W(openFile)}); }

// DMAPI sessions and lease timers.
int kxDmRemoveSession(uint64_t sessionId) { return block(103, {W(sessionId)}); }
int kxDmGetSessions(uint32_t *bufKP, int *countP, int *sizeP)
{
  return block(104, {W(bufKP), W(countP), W(sizeP)});
}
int kxDmUpdateSessions(kxKernAddr_t recordsK, int count, int flags)
{
  return block(105, {W(recordsK), W(count), W(flags)});
}
int kxStartDMS(int timer, int delay) { return block(109, {W(timer), W(delay)}); }
int kxStopDMS(int timer) { return block(109, {W(timer), 0}); }

// Operations of the user programming library.
int kxPoll(unsigned long w0, unsigned long w1, unsigned long w2) { return block(23, {W(w0), W(w1), W(w2)}); }
int kxFattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  return onDemand(53, {W(w0), W(w1), W(w2), W(w3)});
}
int kxFsattr(unsigned long w0, unsigned long w1) { return onDemand(54, {W(w0), W(w1)}); }
int kxAttr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  return onDemand(55, {W(w0), W(w1), W(w2), W(w3)});
}
int kxGetACL(unsigned long w0, unsigned long w1, unsigned long w2) { return onDemand(56, {W(w0), W(w1), W(w2)}); }
int kxPutACL(unsigned long w0, unsigned long w1, unsigned long w2) { return onDemand(57, {W(w0), W(w1), W(w2)}); }
int kxFstat(unsigned long w0, unsigned long w1) { return onDemand(58, {W(w0), W(w1)}); }
int kxStat(unsigned long w0, unsigned long w1) { return onDemand(59, {W(w0), W(w1)}); }
int kxQuotactl(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  return onDemand(76, {W(w0), W(w1), W(w2), W(w3)});
}

// Time.  The transport answers the clock itself, so the time is filled
// whether or not the device is open.
int kxGetTimeOfDay(HiResTime *timeP)
{
  return ctlIoctl(fd.load(std::memory_order_relaxed), CTL_CMD_TIME_OF_DAY, W(timeP), false);
}

namespace {

// The daemon's clock is the kernel's time of day: the basic classes read
// the host's until a program links these calls.
void kernelTimeOfDay(HiResTime *timeP)
{
  (void)kxGetTimeOfDay(timeP);
}

const bool kernelClockInstalled = [] {
  HiResTime::clockP = kernelTimeOfDay;
  return true;
}();

}  // namespace

// Calls that send nothing.
int kxSetMaxspin(int) { return fd.load(std::memory_order_relaxed) >= 0 ? -1 : 0; }
int kxSetDumpInfo(void *) { return fd.load(std::memory_order_relaxed) >= 0 ? -1 : 0; }
int kxVfsUseTransition() { return -1; }
