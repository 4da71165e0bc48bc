// Binding an entry of the open-file cache to a file, finding and locking a
// file, and dropping the module's inode of it (OpenFile.h).
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/TokenClass.h"

namespace {

// Bits of the token options the lock manager reads.
const int tokOptFromCaller = 0x8000;
const int tokOptTreeState3 = 0x10000000;
const int tokOptNoDmapi = 0x20000000;
const int dmLockExtraFlags = 0x10;

// One of the stripe group's quota files, which is bound even when the
// cache is full and then not counted.
bool isQuotaFile(StripeGroup *sgP, const FileUID &id)
{
  if (id.snapId != 0)
    return sgP->isSnapQuotaFile(id.inodeNum, id.snapId);
  return sgP->isActiveQuotaFile(id.inodeNum);
}

}  // namespace

int openFileCharge(StripeGroup *sgP)
{
  return gblFS()->openFileMemSize + sgP->sgDesc.inodeSize;
}

uint32_t sgKernelForm(StripeGroup *sgP)
{
  auto a = reinterpret_cast<uintptr_t>(sgP);
  if (a < SharedSegmentSwizzledBase || a > SharedSegmentSwizzledMax)
    return 0;
  return toKernelForm(sgP);
}

int getEffFileCacheLimit()
{
  GlobalFS *g = gblFS();
  // Files pinned by lock tables may be held beyond the limit as well.
  return std::max(g->fileCacheLimit, g->nOpenFiles[1] + __atomic_load_n(&g->nPinnedOpenFiles, __ATOMIC_SEQ_CST) + 10);
}

int64_t getEffFileCacheMemLimit()
{
  GlobalFS *g = gblFS();
  return std::max<int64_t>(g->fileCacheMem, int64_t{10} * (g->openFileMemSize + 4096) + g->openFileMemUsed);
}

int CheckLimitsAndIncrementCacheUse(int charge)
{
  GlobalFS *g = gblFS();
  int e = getEffFileCacheLimit();
  int64_t m = getEffFileCacheMemLimit();
  if (__atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) >= e ||
      __atomic_load_n(&g->fileCacheMemUsed, __ATOMIC_SEQ_CST) > m)
    return 0;
  if (__atomic_fetch_add(&g->nCachedFiles, 1, __ATOMIC_SEQ_CST) >= e)
  {
    __atomic_sub_fetch(&g->nCachedFiles, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  if (__atomic_fetch_add(&g->fileCacheMemUsed, charge, __ATOMIC_SEQ_CST) < m)
    return 1;
  __atomic_sub_fetch(&g->fileCacheMemUsed, charge, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&g->nCachedFiles, 1, __ATOMIC_SEQ_CST);
  return 0;
}

void IncrementCacheUse(int charge)
{
  GlobalFS *g = gblFS();
  __atomic_add_fetch(&g->nCachedFiles, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&g->fileCacheMemUsed, charge, __ATOMIC_SEQ_CST);
}

void DecrementCacheUse(OpenFile *ofP)
{
  if (ofP->notCounted)
  {
    ofP->notCounted = 0;
    return;
  }
  GlobalFS *g = gblFS();
  __atomic_sub_fetch(&g->nCachedFiles, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&g->fileCacheMemUsed, openFileCharge(ofP->sgP.get()), __ATOMIC_SEQ_CST);
}

Errno OpenFile::InitOpenFile(const FileUID &fileId, StripeGroup *sgArgP)
{
  LOGASSERT_TEXT(!cached, "!cached");
  LOGASSERT_TEXT(sgArgP == sgP.get(), "sgP == this->sgP");
  FileSystem *fileSysP = sgArgP->fsP.get();
  LOGASSERT_TEXT(fileSysP != nullptr, "fsP != __null");
  fsP = fileSysP;
  LOGASSERT_TEXT(fileSysP->sgP.get() == sgArgP, "sgP == fsP->sgP");
  LOGASSERT_TEXT(static_cast<uint32_t>(fileId.inodeNum) == getInodeNum(), "fileId.inodeNum == getInodeNum()");
  LOGASSERT_TEXT(fileId.snapId == getSnapId(), "fileId.snapId == getSnapId()");

  // A header restored from the stat cache stays, unless it is the header
  // alone: that reads as a valid inode, but the file's geometry went with
  // its full form, so the inode is read again.
  if (metadata.inode.hdrComplete == civHeader)
    metadata.inode.hdrComplete = civNone;
  metadata.init(metadata.inode.hdrComplete != 0, static_cast<uint16_t>(sgArgP->localSGId));
  filesetId = fileId.filesetId;
  dioFlushNeeded = 0;
  mappedRW = 0;
  firstBufferP = nullptr;
  bufferListChangeCount = 0;
  inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  recLockObj = 0;
  fcntlAcquirer = 0;
  fsNextP = nullptr;
  fsPrevP = nullptr;
  notCounted = 0;
  nBreaksInProgress = 0;
  // The clean-up of the file's last binding freed its data-shipping
  // state's memory.
  dsOFState.init();
  dsMNStateP = nullptr;
  sanOFState.init();
  brl.InitBRL(this, sgArgP->tokenDomainP.get());

  int charge = openFileCharge(sgArgP);
  if (!CheckLimitsAndIncrementCacheUse(charge))
  {
    if (isQuotaFile(sgArgP, fileId))
      notCounted = 1;
    else
    {
      Errno err = StealOpenFile(stealForNewFile, charge);
      if (err == E_NO_FILE_STOLEN)
        IncrementCacheUse(charge);
      else if (err != E_OK)
        return err;
      else
        sgArgP->nStealCreates++;
    }
  }

  Errno err = fileSysP->fsMutex.kAcquire();
  if (err != E_OK)
  {
    if (!notCounted)
      DecrementCacheUse(this);
    notCounted = 0;
    return err;
  }
  mutex.acquire();
  cacheObjHoldM();
  fileSysP->appendOpenFile(this);
  cacheObjFlags &= ~CO_COMPACT_ON_RELEASE;
  cached = 1;
  mutex.release();
  fileSysP->fsMutex.release();
  vfsAccess = 0;
  TRACE_X(TRACE_fs, 3, 0x4f464201, "InitOpenFile: inode %d snap %d fileset %d%s", fileId.inodeNum,
          fileId.snapId, fileId.filesetId, notCounted ? " not counted" : "");
  return E_OK;
}

Errno LockFile(OpenFile **ofPP, StripeGroup *sgP, const FileUID &fileId, int opLockMode, int mode, int *grantedP,
               int *dmGrantedP, int flags)
{
  *ofPP = nullptr;
  *grantedP = lm_nl;
  if (dmGrantedP != nullptr)
    *dmGrantedP = lm_nl;
  SharedHashTab *htP = gblFS()->OpenFileHTP.get();
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(fileId.inodeNum),
              static_cast<uint32_t>(fileId.snapId)}};
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, sgP, flags);
  if (err != E_OK)
    return err;
  auto *ofP = static_cast<OpenFile *>(cP);

  int tokOpts = 0;
  if (flags & 0xFF000000)
  {
    tokOpts = (flags & 0xFF000000) | tokOptFromCaller;
    if (ofP->brLk.crtGetTreeState() == 3)
      tokOpts |= tokOptTreeState3;
  }
  int dmMode = lm_nl;
  int dmGot = lm_nl;
  if (sgP->dmapiIsEnabled() && opLockMode != 0)
  {
    int context = threadOpContext();
    LOGASSERT_TEXT(context != unknownOp, "context != unknownOp");
    dmMode = reqDmLockMode(context, opLockMode);
  }
  else
    tokOpts |= tokOptNoDmapi;
  if (dmMode != lm_nl)
  {
    err = ofP->dmLk.lock_pelix_m(ofP, dmMode, &dmGot, flags | dmLockExtraFlags, tokOpts);
    if (err == 307)
      ofP->mutex.acquire();
    if (err == E_OK)
    {
      if (TokenClass *tcP = sgP->tokenDomainP.get())
        ofP->dmLk.token.ctIncUseStats(tcP, dmGot);
      ofP->dmLk.obj_status = LkObj::valid;
    }
    else
      dmGot = lm_nl;
  }
  int got = lm_nl;
  if (err == E_OK)
  {
    err = ofP->inodeLk.lock_pelix_m(ofP, mode, &got, flags, tokOpts);
    if (err == 307)
      ofP->mutex.acquire();
    if (err != E_OK)
      got = lm_nl;
  }
  if (err == E_OK && !ofP->cached && !(flags & LO_CREAT))
    err = KovaErrno(ENOENT);
  if (err == E_OK)
  {
    *grantedP = got;
    if (dmGrantedP != nullptr)
      *dmGrantedP = dmGot;
    *ofPP = ofP;
  }
  else
  {
    if (got != lm_nl)
      ofP->inodeLk.unlock_pelix_m(ofP, got);
    if (dmGot != lm_nl)
      ofP->dmLk.unlock_pelix_m(ofP, dmGot);
  }
  ofP->cacheObjReleM();
  return err;
}

Errno OpenFile::invalidateVFSReference(int flags)
{
  LOGASSERT_TEXT(getObjClass() == objClassFile, "getObjClass() == 2");
  LOGASSERT_TEXT(!isCompact(), "!(cacheObjFlags & CO_IS_COMPACTED)");
  if (__atomic_load_n(&vfsReference, __ATOMIC_SEQ_CST) != VFS_REF_INODE)
    return E_OK;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(getInodeNum());
  id.gen = metadata.inode.generation.gen;
  id.snapId = getSnapId();
  id.filesetId = filesetId;
  int rc = kxInvalidateOSNode(sgKernelForm(sgP.get()), &id, flags | 0x30003);
  if (rc == EBUSY)
    return KovaErrno(EBUSY);
  // The module may have sent the inode's delete meanwhile, with a use of
  // the file: that mark stays for the request.
  uint8_t held = VFS_REF_INODE;
  (void)__atomic_compare_exchange_n(&vfsReference, &held, VFS_REF_NONE, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return E_OK;
}
