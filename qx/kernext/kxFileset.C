// The module's fileset lookup (see kxFileset.h).
#include "qx/kernext/kxFileset.h"

#include "qx/cxi/cxi.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetKernelLookup.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno kNameShort = 7;

// What the daemon left in a fileset object is checked before it is
// trusted: a full object of the class, of the key asked for, loaded as
// the kind asked for.
bool soundFilesetObject(const FilesetMDObj *oP, const ObjKey &key, int32_t fetchArg)
{
  return oP->getObjClass() == objClassFileset && oP->key == key && oP->dataValid() &&
         oP->type == (fetchArg != 0 ? recTypeFileset : recTypeSnapItem);
}

}  // namespace

Errno getFilesetMDObj(KernelOperation *opP, int recNum, int snapId, FilesetMDObj **objPP, int32_t fetchArg,
                      bool noFetch)
{
  if (objPP == nullptr)
    return E_INVAL;
  *objPP = nullptr;
  StripeGroup *sgP = opP != nullptr ? opP->getSGP() : nullptr;
  if (sgP == nullptr)
    return E_INVAL;
  // Record numbers double as fileset ids and stay below 1000: anything
  // else names no record, whoever passed it.
  if (!filesetIdValid(recNum))
    return E_VALIDATE;
  if (!sgP->isSnapshotValid(snapId))
    return E_NOENT;
  SharedHashTab *htP = kSharedHashTable(objClassFileset);
  if (htP == nullptr)
    return E_INVAL;
  const ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(recNum),
                    static_cast<uint32_t>(snapId)}};
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, sgP, LO_CREAT);
  if (err != E_OK)
    return err;
  LkObj *loP = cP->getObjClass() == objClassFileset ? kLkObjOf(cP, objTypeFileset) : nullptr;
  if (loP == nullptr)
  {
    cP->cacheObjReleM();
    return E_INVAL;
  }
  auto *oP = static_cast<FilesetMDObj *>(cP);
  err = loP->lock_vfs_m(cP, lm_ro, 0);
  if (err == E_TOKEN_NEEDED && !noFetch)
  {
    // The daemon brings the token and the record and hands this thread
    // the lock.
    cP->mutex.release();
    err = kShHashFetch(opP, cP, objTypeFileset, lm_ro, 0, &fetchArg, sizeof fetchArg, 0);
    if (err == E_DAEMON_DEATH)
      return err;
    Errno merr = cP->mutex.kAcquire();
    if (merr != E_OK)
      return merr;
  }
  if (err == E_OK && !soundFilesetObject(oP, key, fetchArg))
  {
    loP->unlock_vfs_m(cP, lm_ro);
    err = E_VALIDATE;
  }
  // The lock keeps its own hold: the look-up's goes.
  cP->cacheObjReleM();
  if (err == E_OK)
    *objPP = oP;
  return err;
}

Errno findFilesetById(KernelOperation *opP, int filesetId, int snapId, FilesetMDObj **objPP, bool noFetch)
{
  return getFilesetMDObj(opP, filesetId, snapId, objPP, 1, noFetch);
}

Errno checkFilesetAvailability(KernelOperation *opP, int filesetId, int snapId)
{
  if (filesetId == 0 || filesetId == -1)
    return E_OK;
  if (filesetId >= FILESET_MAX_RECORDS)
    return E_VALIDATE;
  FilesetMDObj *fsP = nullptr;
  Errno err = findFilesetById(opP, filesetId, snapId == -2 ? 0 : snapId, &fsP, false);
  if (err != E_OK)
    return err;
  err = fsP->status == fsStatusInUse ? E_OK : E_STALE;
  kReleaseFileset(fsP);
  return err;
}

namespace {

// The message type of the request to find a fileset.
constexpr uint32_t MBFindFileset = 109;

// What the daemon answered request 109 with, checked before it is
// trusted: a full fileset object of this file system and snapshot,
// loaded as the kind asked for.
bool soundFoundObject(const BaseCacheObj *bP, const StripeGroup *sgP, int snapId, bool wantFileset)
{
  if (bP == nullptr || bP->isCompact() || bP->getObjClass() != objClassFileset)
    return false;
  const auto *oP = static_cast<const FilesetMDObj *>(static_cast<const CacheObj *>(bP));
  return oP->key.w[0] == sgP->sgUid.word[0] && oP->key.w[1] == sgP->sgUid.word[1] &&
         oP->key.w[3] == static_cast<uint32_t>(snapId) && filesetIdValid(static_cast<int>(oP->key.w[2])) &&
         oP->dataValid() && oP->type == (wantFileset ? recTypeFileset : recTypeSnapItem);
}

}  // namespace

Errno kPVXFindFileset(KernelOperation *opP, int what, int snapId, bool wantFileset, int lockMode, uint64_t value,
                      FilesetMDObj **objPP)
{
  if (objPP == nullptr)
    return E_INVAL;
  *objPP = nullptr;
  StripeGroup *sgP = opP != nullptr ? opP->getSGP() : nullptr;
  // Only a shared lock can be handed to a thread of the module and given
  // back by it; an object without a lock would not stay.
  if (sgP == nullptr || lockMode != lm_ro)
    return E_INVAL;
  KernelRequest req(opP, MBFindFileset);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBFindFilesetParms>();
  p->sgP = kAddr(sgP);
  p->what = what;
  p->snapId = snapId;
  p->wantFileset = wantFileset ? 1 : 0;
  p->lockMode = lockMode;
  // The lookup value as the daemon reads it: low word first.
  __builtin_memcpy(p->value, &value, sizeof p->value);
  p->kernelThread = static_cast<int32_t>(cxiGetThreadId());
  p->replyObjP = 0;
  err = req.sendWithReply(p->replyErr);
  if (err != E_OK)
    return err;
  BaseCacheObj *bP = p->replyObjP != 0 ? kCheckedObject(p->replyObjP) : nullptr;
  if (!soundFoundObject(bP, sgP, snapId, wantFileset))
  {
    // A fileset object the daemon locked for this thread is given back
    // even when it is not the one asked for.
    if (bP != nullptr && !bP->isCompact() && bP->getObjClass() == objClassFileset)
      kReleaseFileset(static_cast<FilesetMDObj *>(static_cast<CacheObj *>(bP)));
    return E_VALIDATE;
  }
  *objPP = static_cast<FilesetMDObj *>(static_cast<CacheObj *>(bP));
  return E_OK;
}

Errno kFindFilesetIdByRootInodeNum(KernelOperation *opP, int64_t inodeNum, int snapId, int *idP)
{
  *idP = -1;
  // No directory has such a number; a deleted fileset's record keeps -1.
  if (inodeNum <= 0)
    return E_NOENT;
  FilesetMDObj *oP = nullptr;
  Errno err = kPVXFindFileset(opP, scanFilesetByRootInode, snapId, true, lm_ro, static_cast<uint64_t>(inodeNum), &oP);
  if (err != E_OK)
    return err;
  if (oP->rootInodeNum == inodeNum)
    *idP = oP->filesetId;
  else
    err = E_VALIDATE;
  kReleaseFileset(oP);
  return err;
}

Errno kFindParentFilesetId(KernelOperation *opP, int filesetId, int snapId, int *parentP)
{
  *parentP = -1;
  FilesetMDObj *fsP = nullptr;
  Errno err = findFilesetById(opP, filesetId, snapId, &fsP, false);
  if (err != E_OK)
    return err;
  const int parent = fsP->parentFilesetId;
  // Only the root fileset is in use without a parent.
  if (fsP->status == fsStatusInUse && parent == -1 && filesetId != 0)
    err = E_VALIDATE;
  else if (parent != -1 && !filesetIdValid(parent))
    err = E_VALIDATE;
  else
    *parentP = parent;
  kReleaseFileset(fsP);
  return err;
}

void kReleaseFileset(FilesetMDObj *objP)
{
  if (objP != nullptr)
    objP->lk.unlock_vfs(objP, lm_ro);
}

Errno kFilesetName(const FilesetMDObj *objP, char *nameP, int nameSize)
{
  if (objP == nullptr || nameP == nullptr || nameSize <= 0)
    return E_INVAL;
  const uint32_t a = objP->nameP.stored();
  if (a == 0)
  {
    nameP[0] = '\0';
    return E_OK;
  }
  const int n = kSegmentStrlen(a, FILESET_NAME_SIZE);
  if (n < 0)
    return E_VALIDATE;
  if (n >= nameSize)
    return kNameShort;
  // Under the ro lock the name does not change.
  __builtin_memcpy(nameP, kPtr<const char>(a), static_cast<size_t>(n) + 1);
  return E_OK;
}
