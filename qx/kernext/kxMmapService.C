#include "qx/kernext/kxMmapService.h"

#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxRequests.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

int32_t mmapSupported;
int32_t mappedFileCount;

const char kMmapServiceSrc[] = "kxMmapService.C";
// The daemon's answer whether another node maps a file.
const uint32_t kMBIsFileMapped = 96;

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

int mmIsFileMapped(KernelOperation *kopP, const FileUID &fileId)
{
  OpenFile *ofP = nullptr;
  WhatLocked wl;
  wl.reset();
  if (lockFile(kopP, opLockInternal, fileId, lm_ro, &ofP, &wl, 0) != E_OK || ofP == nullptr)
    return 1;
  int mapped = 1;
  if (ofP->mmapDataP != 0)
    mapped = 1;
  else if (ofP->inodeLk.eff_token_mode == lm_xw)
    mapped = 0;
  else
  {
    KernelRequest req(kopP, kMBIsFileMapped);
    if (req.err == E_OK)
    {
      auto *p = req.parms<MBIsFileMappedParms>();
      p->ofP = ofP;
      p->mapped = 1;
      if (req.sendWithReply(p->result) == E_OK)
        mapped = p->mapped != 0 ? 1 : 0;
    }
  }
  unlockFile(ofP, wl);
  return mapped;
}
