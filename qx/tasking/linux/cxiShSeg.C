#include "qx/tasking/daemonExitCodes.h"
#include "qx/tasking/linux/cxiShSeg.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/daemonGlobals.h"

// The mapped segment (SharedSegment.h): defined with the mapping, so that
// what only reads the root record does not bring the daemon's start-up.
char *SharedSegmentBase = nullptr;
int SharedSegmentValid = 0;

namespace {

enum : unsigned
{
  HOOK_SWIZZLE = 0x305C1001,
  HOOK_CREATE = 0x305C1002,
  HOOK_MAP = 0x305C1003,
  HOOK_UNMAP = 0x305C1004,
  HOOK_TOKEN_MISPLACED = 0x305C1005,
};

unsigned long ul(const void *p)
{
  return reinterpret_cast<unsigned long>(p);
}

}  // namespace

int initPtrSwizzling(int creating)
{
  uint32_t vmallocStart = 0, vmallocEnd = 0;
  int rc = kxInitPtrSwizzling(creating, &vmallocStart, &vmallocEnd);
  TRACE_X(TRACE_shared, 2, HOOK_SWIZZLE, "initPtrSwizzling(%d): rc %d range 0x%X-0x%X", creating,
          rc, vmallocStart, vmallocEnd);
  if (rc != 0)
    return rc;
  LOGASSERT_TEXT(vmallocStart >= KERNEL_BASE_ADDR, "(UIntPtr)(vmallocStart) >= KERNEL_BASE_ADDR");
  uint32_t size = std::min(vmallocEnd - vmallocStart, MAX_SWIZZLED_SIZE);
  SharedSegmentKernelBase = vmallocStart;
  SharedSegmentSwizzledSize = size;
  SharedSegmentKernelMax = vmallocStart + size - 1;
  SharedSegmentSwizzledBase = kxWindowBase;
  SharedSegmentSwizzledMax = kxWindowBase + size - 1;
  SharedSegmentOffset = kxWindowBase - vmallocStart;
  return 0;
}

int cxiCreateSharedMemory(int *remaining)
{
  int result = 0;
  int step = 0;
  bool allocated = false;
  uint32_t maxTotal = 0;
  cxiMemoryMapping_t ssMapping;

  *remaining = 0;
  setMemoryMappingFree(&ssMapping);
  kxFreeAllSharedMemory();

  step = 1;
  if (kxCalcMaxSharedSegment(static_cast<unsigned long>(SharedMemLimit), &maxTotal) != 0)
    result = EXIT_SEGMENT_SIZE;

  if (result == 0)
  {
    step = 2;
    ssMapping.kBytes = SHSEG_FIRST_PIECE_KB;
    if (initPtrSwizzling(1) != 0)
      result = EXIT_SEGMENT_SIZE;
  }

  if (result == 0)
  {
    step = 3;
    if (kxAllocSharedMemory(&ssMapping, 1, 1) != 0)
    {
      setMemoryMappingFree(&ssMapping);
      result = EXIT_SEGMENT_SIZE;
    }
    else
      allocated = true;
  }

  char *pieceP = reinterpret_cast<char *>(static_cast<uintptr_t>(ssMapping.vaddr));
  if (result == 0)
  {
    step = 4;
    memset(pieceP, 0, static_cast<size_t>(ssMapping.kBytes) * 1024);
    uint32_t defined = 0;
    if (kxDefineShSeg(ssMapping.kvaddr, &defined) != 0)
      result = EXIT_SEGMENT_DEFINE;
  }

  if (result == 0)
  {
    step = 5;
    SharedSegmentBase = pieceP;
    SharedSeg *segP = shSeg();
    segP->ownAddr = segP;
    LOGASSERT_TEXT(ssMapping.vindex == 0, "ssMapping.vindex == 0");
    for (cxiMemoryMapping_t &m : segP->memMapping)
      setMemoryMappingFree(&m);
    segP->memMapping[ssMapping.vindex] = ssMapping;
    for (cxiMemoryMapping_t &m : segP->segMemMapping)
      setMemoryMappingFree(&m);
    segP->segMemMapCnt = 0;
    // A limit below the first piece leaves the pools nothing, not a
    // negative budget.
    *remaining = static_cast<int>(std::max<int64_t>(int64_t(maxTotal) - SHSEG_FIRST_PIECE_BYTES, 0));
  }

  // The step's error is the result; the module drops the piece with the
  // segment in any case (kxFreeAllSharedMemory).
  if (result != 0 && allocated)
    (void)kxFreeSharedMemory(&ssMapping, 1);
  TRACE_X(TRACE_shared, 1, HOOK_CREATE,
          "cxiCreateSharedMemory: base 0x%lX step %d result %d piece %u KB max 0x%X",
          ul(SharedSegmentBase), step, result, ssMapping.kBytes, maxTotal);
  return result;
}

int cxiMapShSeg()
{
  cxiMemoryMapping_t m;
  setMemoryMappingFree(&m);
  int result = -1;
  if (initPtrSwizzling(0) == 0 && kxAttachSharedMemory(&m, 1) == 0)
  {
    SharedSegmentBase = reinterpret_cast<char *>(static_cast<uintptr_t>(m.vaddr));
    LOGASSERT_TEXT(SharedSegmentBase != nullptr, "SharedSegmentBase != __null");
    SharedSeg *segP = shSeg();
    if (segP->version == SHSEG_VERSION && segP->magic == SHSEG_MAGIC &&
        segP->memMapping[0].vaddr == m.vaddr)
    {
      SharedSegmentValid = 1;
      result = 0;
    }
    else
    {
      (void)kxDetachSharedMemory(&m, 1);  // not this daemon's segment: -1 either way
      SharedSegmentBase = nullptr;
    }
  }
  TRACE_X(TRACE_shared, 1, HOOK_MAP, "cxiMapShSeg: result %d base 0x%lX", result,
          ul(SharedSegmentBase));
  return result;
}

// Unmaps whatever segment is mapped, valid or not: a segment that clean-up
// has just deleted is no longer valid but still occupies the window, which
// the next segment needs.
int cxiUnmapShSeg()
{
  if (SharedSegmentBase == nullptr)
    return 0;
  SharedSeg *segP = shSeg();
  // Every chunk lies in the window, which goes as a whole with the first
  // piece; the table is still checked.
  cxiMemoryMapping_t *mapP = segP->segMemMapping;
  int n = std::clamp(segP->segMemMapCnt, 0, SHSEG_SEG_MEM_MAPPINGS);
  for (int i = 0; i < n; i++)
    LOGASSERT_TEXT(!IsMemoryMappingFree(&mapP[i]), "!IsMemoryMappingFree(&mapP[i])");
  cxiMemoryMapping_t first = segP->memMapping[0];
  int rc = kxDetachSharedMemory(&first, 1);
  TRACE_X(TRACE_shared, 1, HOOK_UNMAP, "cxiUnmapShSeg: base 0x%lX chunks %d detach %d",
          ul(SharedSegmentBase), n, rc);
  SharedSegmentBase = nullptr;
  SharedSegmentValid = 0;
  return 0;
}

void cxiDeleteSharedMemory()
{
  if (SharedSegmentBase != nullptr)
    shSeg()->magic = SHSEG_DELETED_MAGIC;
}

void LayoutMemoryPools(char *segment, char **pagePoolStart, char **pagePoolEnd, int remaining,
                       char **discontigStart, int *discontigSize, int tokenMemLimit,
                       char **tokenStart, int *tokenSize)
{
  // Chunks for the discontiguous source come from the kernel module.
  *discontigStart = nullptr;
  *discontigSize = remaining;

  LOGASSERT_TEXT(LinuxPoolUpperBoundary != nullptr, "LinuxPoolUpperBoundary != __null");
  *pagePoolStart = reinterpret_cast<char *>(PAGE_POOL_BASE);
  *pagePoolEnd = LinuxPoolUpperBoundary;

  *tokenStart = reinterpret_cast<char *>(TOKEN_MEM_BASE);
  *tokenSize = tokenMemLimit;
  for (int64_t done = 0; done < tokenMemLimit;)
  {
    size_t piece = static_cast<size_t>(std::min<int64_t>(tokenMemLimit - done, TOKEN_MEM_PIECE));
    void *want = reinterpret_cast<void *>(TOKEN_MEM_BASE + static_cast<uintptr_t>(done));
    // Never over an existing mapping.
    void *got = mmap(want, piece, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want)
    {
      TRACE_X(TRACE_shared, 0, HOOK_TOKEN_MISPLACED,
              "LayoutMemoryPools: token memory wanted 0x%lX got 0x%lX size 0x%zX", ul(want),
              got == MAP_FAILED ? 0ul : ul(got), piece);
      if (got != MAP_FAILED)
        munmap(got, piece);
      consprintf(stderr, "%s",
                 CatGets(51, 1, "Not enough memory to allocate internal data structure.\n"));
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    }
    done += static_cast<int64_t>(piece);
  }

  SharedSeg *segP = reinterpret_cast<SharedSeg *>(segment);
  LOGASSERT_TEXT(IsMemoryMappingFree(&segP->memMapping[1]),
                 "IsMemoryMappingFree(&(*(SharedSeg*)(UIntPtr(SharedSegmentBase))).memMapping[1])");
  segP->memMapping[1].vaddr = static_cast<uint32_t>(TOKEN_MEM_BASE);
}

void PinSharedSeg() {}
void PinMaster() {}
void WriteOldsegbuf() {}
int DetachUnknownSeg()
{
  return 0;
}
