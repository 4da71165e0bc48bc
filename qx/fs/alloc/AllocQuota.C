// Taking and giving back inodes and disk blocks with their quota.  Charges
// are reserved on the user's, the group's and the fileset's account in that
// order, and committed in the same order once the inode or block is sure;
// a failure cancels what was reserved, user first.  Without a quota client
// (quotas off) no quota call is made.  Block quota counts subblocks times
// replicas.  While an online quota check runs, every committed change is
// also recorded in its shadow tables, under the client's online-check
// mutex and after the commits.
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// No inode allocation map or block allocation map to work on: the file
// system is not set up for it on this node.
const Errno E_NO_MAP = 109;

const uint32_t QuotaTypes = 3;

// Cancels (commit 0) or commits (commit 1) the reservations of the first n
// accounts, user first.
void fixReservations(QuotaClient *qcP, const uint32_t ids[3], uint32_t n, int64_t nBlocks, int32_t nInodes,
                     uint32_t commit)
{
  for (uint32_t t = 0; t < n; t++)
    (void)qcP->FixLocalQuota(ids[t], static_cast<int>(t), nBlocks, nInodes, commit);
}

// Reserves on the three accounts in order: 0 with all three reserved, 206
// with none (the user's answer: not counted), else the error with the ones
// reserved before it cancelled.
Errno reserve(QuotaClient *qcP, const uint32_t ids[3], int64_t nBlocks, int32_t nInodes, int32_t inodeNum,
              int32_t snapId)
{
  for (uint32_t t = 0; t < QuotaTypes; t++)
  {
    Errno err = qcP->GetLocalQuota(ids[t], static_cast<int>(t), nBlocks, nInodes, inodeNum, snapId);
    if (err == E_QUOTA_NOT_COUNTED && t == UserQuota)
      return err;
    if (err != E_OK)
    {
      fixReservations(qcP, ids, t, nBlocks, nInodes, 0);
      return err;
    }
  }
  return E_OK;
}

// A reserved file: its inode's status says so.
bool isReservedFile(OpenFile *ofP)
{
  return ofP->metadata.inode.getStatus() == INODE_RESERVED;
}

// The inode's place in the inode allocation map: 22 when the layout cannot
// place it or its segment lies beyond the map.
Errno locateInode(const StripeGroupDesc &d, int32_t inodeNum, int32_t *regionP, int32_t *segmentP, int32_t *bitP)
{
  Errno err = SGInodeMap::inode2IAllocSeg(inodeNum, d.imapLayout, regionP, segmentP, bitP);
  if (err == E_OK && *segmentP >= d.nSegmentsPerIRegion)
    err = E_INVAL;
  return err;
}

}  // namespace

Errno StripeGroup::allocInodeQuota(int32_t inodeNum, int32_t snapId, uint32_t uid, uint32_t gid, uint32_t filesetId)
{
  QuotaClient *qcP = quClientP.get();
  if (qcP == nullptr)
    return E_OK;
  const uint32_t ids[3] = {uid, gid, filesetId};
  Errno err = reserve(qcP, ids, 0, 1, inodeNum, snapId);
  if (err == E_QUOTA_NOT_COUNTED)
    return E_OK;
  if (err != E_OK)
    return err;
  // An inode the map cannot hold is refused before anything is committed.
  int32_t region = 0, segment = 0, bit = 0;
  if (locateInode(sgDesc, inodeNum, &region, &segment, &bit) != E_OK)
  {
    fixReservations(qcP, ids, QuotaTypes, 0, 1, 0);
    return E_INVAL;
  }
  fixReservations(qcP, ids, QuotaTypes, 0, 1, 1);
  qcP->onlineCheckMutex.acquire();
  if (qcP->onlineQuotacheckRunning)
    qcP->FixShadowTable(uid, gid, filesetId, 0, 1, region, segment, bit);
  qcP->onlineCheckMutex.release();
  return E_OK;
}

Errno StripeGroup::deallocInode(int32_t inodeNum, int32_t snapId, int flags, FileSystem *fsP, uint32_t uid,
                                uint32_t gid, uint32_t filesetId)
{
  SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
  if (mapP == nullptr)
    return E_NO_MAP;
  int wasFree = 0;
  Errno err = mapP->deallocInode(inodeNum, (flags & 4) != 0, &wasFree);
  if (err != E_OK)
    return err;
  if (wasFree)
    return E_OK;
  QuotaClient *qcP = quClientP.get();
  if (qcP == nullptr || (flags & 8) != 0)
    return E_OK;

  err = qcP->FreeLocalQuota(uid, UserQuota, 0, 1, inodeNum, snapId);
  if (err == E_QUOTA_NOT_COUNTED)
    return E_OK;
  (void)qcP->FreeLocalQuota(gid, GroupQuota, 0, 1, inodeNum, snapId);
  (void)qcP->FreeLocalQuota(filesetId, FilesetQuota, 0, 1, inodeNum, snapId);

  qcP->onlineCheckMutex.acquire();
  if (qcP->onlineQuotacheckRunning)
  {
    int32_t region = 0, segment = 0, bit = 0;
    err = locateInode(sgDesc, inodeNum, &region, &segment, &bit);
    if (err == E_OK)
      qcP->FixShadowTable(uid, gid, filesetId, 0, -1, region, segment, bit);
  }
  qcP->onlineCheckMutex.release();
  return err;
}

Errno StripeGroup::allocBlock(OpenFile *ofP, FileAllocator *allocP, int strict, fsDiskAddr *daP, int nSubblocks,
                              bool inMemory)
{
  const CachedInodeHeader &inode = ofP->metadata.inode;
  const int nReplicas = inode.currentDataReplicas;
  QuotaClient *qcP = quClientP.get();
  bool charge = qcP != nullptr && inode.getStatus() != INODE_LOGFILE && !isReservedFile(ofP);
  const int64_t amount = static_cast<int64_t>(nSubblocks) * nReplicas;
  const uint32_t ids[3] = {inode.uid, inode.gid, inode.filesetId};

  if (charge)
  {
    Errno err = reserve(qcP, ids, amount, 0, static_cast<int32_t>(ofP->getInodeNum()), ofP->getSnapId());
    if (err == E_QUOTA_NOT_COUNTED)
      charge = false;
    else if (err != E_OK)
    {
      daP->setNULL();
      daP->nSubblocks = static_cast<uint8_t>(nSubblocks);
      return err;
    }
  }

  // Space taken in memory only waits for its address's commit to be
  // logged (AllocSegment.h).
  int64_t inMemoryHint = AllocUncommittedLsn;
  Errno err = allocP->alloc(nReplicas, nSubblocks, strict, daP, inMemory ? &inMemoryHint : nullptr);

  if (charge)
  {
    if (err != E_OK)
      fixReservations(qcP, ids, QuotaTypes, amount, 0, 0);
    else
    {
      fixReservations(qcP, ids, QuotaTypes, amount, 0, 1);
      qcP->onlineCheckMutex.acquire();
      if (qcP->onlineQuotacheckRunning)
        qcP->FixShadowTableBlockCount(ofP, amount);
      qcP->onlineCheckMutex.release();
    }
  }
  return err;
}

Errno StripeGroup::deallocBlock(const fsDiskAddr &da, OpenFile *ofP, int64_t lsn, int flags)
{
  BaseAllocMap *mapP = getAllocP(this);
  if (mapP == nullptr)
    return E_NO_MAP;
  Errno err = mapP->dealloc(da, lsn, flags);
  if (err != E_OK)
    return err;
  return releaseBlockQuota(da, ofP, flags);
}

Errno StripeGroup::commitNewSpace(const fsDiskAddr &da, bool force)
{
  BaseAllocMap *mapP = getAllocP(this);
  return mapP == nullptr ? E_OK : mapP->commitNewSpace(da, force);
}

bool StripeGroup::holdsNewSpace()
{
  BaseAllocMap *mapP = getAllocP(this);
  return mapP != nullptr && mapP->holdsNewSpace();
}

bool StripeGroup::namesNewSpace(const fsDiskAddr &da)
{
  BaseAllocMap *mapP = getAllocP(this);
  return mapP != nullptr && mapP->namesNewSpace(da);
}

Errno StripeGroup::releaseBlockQuota(const fsDiskAddr &da, OpenFile *ofP, int flags)
{
  Errno err = E_OK;
  QuotaClient *qcP = quClientP.get();
  if ((flags & 1) != 0 || qcP == nullptr || ofP == nullptr || isReservedFile(ofP))
    return E_OK;

  const CachedInodeHeader &inode = ofP->metadata.inode;
  const int64_t amount = static_cast<int64_t>(da.nValidDiskAddrs) * da.nSubblocks;
  const int32_t inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  err = qcP->FreeLocalQuota(inode.uid, UserQuota, amount, 0, inodeNum, ofP->getSnapId());
  if (err == E_QUOTA_NOT_COUNTED)
    return E_OK;
  (void)qcP->FreeLocalQuota(inode.gid, GroupQuota, amount, 0, inodeNum, ofP->getSnapId());
  (void)qcP->FreeLocalQuota(inode.filesetId, FilesetQuota, amount, 0, inodeNum, ofP->getSnapId());
  qcP->onlineCheckMutex.acquire();
  if (qcP->onlineQuotacheckRunning)
    qcP->FixShadowTableBlockCount(ofP, -amount);
  qcP->onlineCheckMutex.release();
  return err;
}
