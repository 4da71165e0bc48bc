#include "qx/kernext/kxMmapService.h"

#include "qx/kernext/kLogger.h"

namespace {

int32_t mmapSupported;
int32_t mappedFileCount;

const char kMmapServiceSrc[] = "kxMmapService.C";

}  // namespace

bool mmIsRunning()
{
  return __atomic_load_n(&mmapSupported, __ATOMIC_ACQUIRE) != 0;
}

void mmIncMappers()
{
  __atomic_add_fetch(&mappedFileCount, 1, __ATOMIC_SEQ_CST);
}

void mmDecMappers()
{
  const int32_t old = __atomic_fetch_sub(&mappedFileCount, 1, __ATOMIC_SEQ_CST);
  if (old <= 0)
    kAssertFailed(kMmapServiceSrc, __LINE__, "mappedFileCount > 0");
}

int32_t mmMappedFileCount()
{
  return __atomic_load_n(&mappedFileCount, __ATOMIC_ACQUIRE);
}

void mmSetSupported(bool on)
{
  __atomic_store_n(&mmapSupported, on ? 1 : 0, __ATOMIC_RELEASE);
}
