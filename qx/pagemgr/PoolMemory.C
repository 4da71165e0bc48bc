// Pool memory: chunks the layer maps at the same address in the daemon and
// the host (a memory file each), locked here and cut into descriptors.
#include <stdio.h>
#include <sys/mman.h>

#include <algorithm>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/pagemgr/poolDebug.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {
const int64_t MAX_MAP_CHUNK = 67108864;  // 64 MB
}

[[noreturn]] void pinFailed(int64_t bytes)
{
  char msg[200];
  snprintf(msg, sizeof(msg),
           CatGets(55, 1,
                   "Cannot pin a page pool of size %lld bytes.\nReduce page pool memory size with "
                   "the bxchconfig command.\n"),
           static_cast<long long>(bytes));
  consprintf(stderr, "%s", msg);
  LOGSPECIFIC(1, 0xE699CB8Au, 0, " Reason code %d Failure Reason = %200s", 12, msg);
  logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, 12, 0, 0);
}

int PageAllocator::allocatePoolMemory(int wantKB, int descBytes, int sizeIndex)
{
  int64_t needBytes = std::min<int64_t>(static_cast<int64_t>(wantKB) * 1024,
                                        static_cast<int64_t>(upperMapBoundary) - currentMapBoundary);
  POOL_ASSERT(needBytes <= static_cast<int64_t>(wantKB) * 1024,
              "needBytes <= ((long long)needKBytes * 1024)");
  cxiMemoryMapping_t *mapP = nullptr;
  int64_t total = 0;
  int64_t offset = 0;
  bool stopped = false;
  while (needBytes >= descBytes)
  {
    if (mapP == nullptr)
    {
      if (AllocSharedMemoryStruct(&mapP) != E_OK)
      {
        stopped = true;
        break;
      }
      mapP->vaddr = currentMapBoundary;
    }
    int64_t gotBytes = std::min(needBytes, MAX_MAP_CHUNK);
    POOL_ASSERT(gotBytes % 1024 == 0, "gotBytes % 1024 == 0");
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(currentMapBoundary));
    uint32_t got = 0;
    int rc = kxMapPrivate(want, static_cast<unsigned long>(gotBytes), 3, &got);
    if (rc != 0 || got != currentMapBoundary)
    {
      consprintf(stderr, "%s",
                 CatGets(56, 1, "Not enough memory to allocate internal data structure.\n"));
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, rc != 0 ? rc : E_NOMEM, 0, 0);
    }
    if (mlock(want, static_cast<size_t>(gotBytes)) != 0)
      pinFailed(gotBytes);
    nBytesPinned += gotBytes;
    currentMapBoundary += static_cast<uint32_t>(gotBytes);
    mapP->kBytes += static_cast<uint32_t>(gotBytes / 1024);
    int64_t described = gotBytes;
    if (assignDescMemory(descBytes, sizeIndex, mapP->vindex, offset, &described) != E_OK)
    {
      total += described;
      stopped = true;
      break;
    }
    total += described;
    needBytes -= described;
    offset += described;
    // A tail below descBytes stays mapped and locked but undescribed.
    if (described < gotBytes)
      break;
  }
  if (!stopped)
    POOL_ASSERT(currentMapBoundary <= upperMapBoundary, "currentMapBoundary <= upperMapBoundary");
  POOL_ASSERT(total % 1024 == 0, "total % 1024 == 0");
  return static_cast<int>(total / 1024);
}
