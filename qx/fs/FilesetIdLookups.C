// Fileset ids for directory lookups (see FilesetIdLookups.h).
#include "qx/fs/FilesetIdLookups.h"

#include "qx/fs/Direct.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

bool FilesetCmpRootInum(const FilesetMDObj *objP, int64_t inodeNum)
{
  return objP->isFileset() && static_cast<int64_t>(objP->rootInodeNum) == inodeNum;
}

Errno FilesetHashTab::findCachedItem(const DiskUID &sgUid, int snapId, int mode,
                                     bool (*matchP)(const FilesetMDObj *, int64_t), FilesetMDObj **objPP,
                                     int64_t argP)
{
  *objPP = nullptr;
  FilesetMDObj *foundP = nullptr;
  htMutex.acquire();
  for (int b = 0; b < nbuckets && foundP == nullptr; b++)
    for (BaseCacheObj *p = buckets.get()[b].get(); p != nullptr; p = p->hashNextP.get())
    {
      if (p->isCompact() || p->getObjClass() != objClassFileset)
        continue;
      auto *oP = static_cast<FilesetMDObj *>(static_cast<CacheObj *>(p));
      if (oP->key.w[0] != sgUid.word[0] || oP->key.w[1] != sgUid.word[1] ||
          oP->key.w[3] != static_cast<uint32_t>(snapId))
        continue;
      oP->mutex.acquire();
      if (oP->dataValid() && matchP(oP, argP))
      {
        // Held, so that it stays while it is locked outside the table.
        oP->cacheObjHoldM();
        foundP = oP;
        break;
      }
      oP->mutex.release();
    }
  htMutex.release();
  if (foundP == nullptr)
    return E_NOENT;
  // With the object mutex held, as accessData wants; it returns without.
  const int wantFileset = foundP->isFileset() ? FSMD_FILESET : 0;
  Errno err = foundP->accessData(mode, nullptr, wantFileset);
  bool still = err == E_OK && foundP->dataValid() && matchP(foundP, argP);
  if (err == E_OK && !still)
  {
    foundP->release(mode);
    err = E_TOKEN_NEEDED;
  }
  foundP->mutex.acquire();
  foundP->cacheObjReleM();
  if (err == E_OK)
    *objPP = foundP;
  return err;
}

Errno findParentFilesetId(void *, StripeGroup *sgP, int filesetId, int snapId, int *parentP, int flags)
{
  *parentP = -1;
  if (sgP == nullptr)
    return E_INVAL;
  Fileset *fsP = nullptr;
  Errno err = findFilesetById(sgP, filesetId, snapId, lm_ro, &fsP);
  if (err != E_OK)
  {
    TRACE_X(TRACE_fs, 3, 0x32101301, "findParentFilesetId id %d snap %d err %d flags %d\n", filesetId, snapId,
            err, flags);
    return err;
  }
  const int parent = fsP->parentFilesetId;
  // Only the root fileset is in use without a parent; any other such
  // record is damage, which the offline check is there to repair.
  if (fsP->status == fsStatusInUse && parent == -1 && filesetId != 0 && !sgP->isOfflineFsckRunning())
    err = E_VALIDATE;
  else
    *parentP = parent;
  fsP->release(lm_ro);
  TRACE_X(TRACE_fs, 3, 0x32101302, "findParentFilesetId id %d snap %d parent %d err %d\n", filesetId, snapId,
          *parentP, err);
  return err;
}

Errno findFilesetIdByRootInodeNum(void *, StripeGroup *sgP, int64_t inodeNum, int snapId, int *idP, int flags)
{
  *idP = -1;
  if (sgP == nullptr)
    return E_INVAL;
  // Not there before the file system layer starts or after it ends.
  if (FilesetHashTabP == nullptr)
    return E_INVAL;
  // No directory has such a number; a deleted fileset's record keeps -1.
  if (inodeNum <= 0)
    return E_NOENT;
  FilesetMDObj *oP = nullptr;
  Errno err = FilesetHashTabP->findCachedItem(sgP->sgUid, snapId, lm_ro, FilesetCmpRootInum, &oP, inodeNum);
  if (err == E_NOENT || err == E_TOKEN_NEEDED)
    err = filesetScan(sgP, scanFilesetByRootInode, snapId, FSMD_FILESET, lm_ro, &inodeNum, &oP);
  if (err == E_OK && oP != nullptr)
  {
    *idP = oP->filesetId;
    oP->release(lm_ro);
  }
  TRACE_X(TRACE_fs, 3, 0x32101303, "findFilesetIdByRootInodeNum inode %lld snap %d id %d err %d flags %d\n",
          static_cast<long long>(inodeNum), snapId, *idP, err, flags);
  return err;
}

namespace {

bool offlineCheckRunning(const StripeGroup *sgP)
{
  return sgP->isOfflineFsckRunning();
}

bool metadataOpen(StripeGroup *sgP)
{
  return FilesetMetadata::of(sgP) != nullptr;
}

const DirFilesetLookups lookups = {findParentFilesetId, findFilesetIdByRootInodeNum, offlineCheckRunning,
                                   metadataOpen};

}  // namespace

void installDirFilesetLookups()
{
  __atomic_store_n(&dirFilesetLookupsP, &lookups, __ATOMIC_RELEASE);
}
