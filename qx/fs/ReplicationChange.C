// A change of a file's replication factors and data pool.  The request is
// checked against the file system's and the pool's limits first; a
// refusal fills the reason record and changes nothing.  A file with data
// keeps its blocks where they are and is marked for the restripe that
// brings them in line; an empty file takes new maxima, which fix the
// layout of its block map, and its per-file address counts follow them.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Refusal reasons of a replication change.
enum : int32_t
{
  RC_META_REPLICAS = 1,
  RC_MAX_META_REPLICAS = 2,
  RC_DATA_REPLICAS = 3,
  RC_MAX_DATA_REPLICAS = 4,
  RC_MAX_WITH_DATA = 5,
  RC_FAILURE_GROUPS = 6,
};

Errno refuse(qxfattrReasonCodeInfo *rcP, int32_t reason, int32_t value, int32_t limit)
{
  rcP->reason = reason;
  rcP->value = value;
  rcP->limit = limit;
  return E_INVAL;
}

// The pool record of a pool id when it is valid for the failure-group
// checks; null otherwise (and on a file system without pools).
const SGPoolData *validPool(const StripeGroupDesc &d, int poolId)
{
  if (d.curFmtVersion <= 900 || poolId < 0 || d.poolDataP == nullptr)
    return nullptr;
  const int idx = poolId & 0xFFFF;
  if (idx >= d.maxSGPoolItems)
    return nullptr;
  const SGPoolData &p = d.poolDataP[idx];
  return p.poolId == poolId && p.poolStatus != PoolNotInUse ? &p : nullptr;
}

}  // namespace

int FileMetadata::currentPoolId() const
{
  const StripeGroupDesc &d = *ofP.get()->sgP.get()->getSGDescP();
  const int idx = inode.dataPoolIndex;
  if (d.curFmtVersion <= 900)
    return idx == 0 ? 0 : -1;
  if (d.poolDataP == nullptr || idx >= d.maxSGPoolItems)
    return -1;
  return d.poolDataP[idx].poolId;
}

Errno FileMetadata::changeReplicationFactors(int dataReplicas, int maxDataReplicas, int metaReplicas,
                                             int maxMetaReplicas, int poolId, qxfattrReasonCodeInfo *rcP)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  Errno err = fP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  const StripeGroupDesc &d = *fP->sgP.get()->getSGDescP();
  const int curPool = currentPoolId();
  if (dataReplicas == 0)
    dataReplicas = inode.currentDataReplicas;
  if (maxDataReplicas == 0)
    maxDataReplicas = inode.maxDataReplicas;
  if (metaReplicas == 0)
    metaReplicas = inode.currentMetadataReplicas;
  if (maxMetaReplicas == 0)
    maxMetaReplicas = inode.maxMetadataReplicas;
  if (poolId == -1)
    poolId = curPool;
  const bool maxChanged = maxDataReplicas != inode.maxDataReplicas || maxMetaReplicas != inode.maxMetadataReplicas;
  const bool factorsChanged = maxChanged || dataReplicas != inode.currentDataReplicas ||
                              metaReplicas != inode.currentMetadataReplicas;
  if (!factorsChanged && poolId == curPool)
  {
    fP->ReleaseFlushFlag(0);
    return E_OK;
  }

  const int allowed = d.maxAllowedReplicas != 0 ? d.maxAllowedReplicas : d.inode0Addr.nValidDiskAddrs;
  const int64_t size = getFileSize();
  const SGPoolData *poolP = validPool(d, poolId);
  const int dataFGs = poolP != nullptr ? poolP->nDataFGs : d.nDataFailureGroups;
  // A pool without metadata disks holds none of the file's metadata: its
  // indirect blocks stay on the file system's metadata disks.
  const int metaFGs =
    poolP != nullptr && poolP->nMetadataDisks > 0 ? poolP->nMetadataFGs : d.nMetadataFailureGroups;
  const bool poolChecked = poolP != nullptr || (d.curFmtVersion <= 900 && poolId == 0);
  if (maxDataReplicas < 1 || maxDataReplicas > allowed)
    err = refuse(rcP, RC_MAX_DATA_REPLICAS, 1, allowed);
  else if (maxMetaReplicas < 1 || maxMetaReplicas > allowed)
    err = refuse(rcP, RC_MAX_META_REPLICAS, 1, allowed);
  else if (maxChanged && size != 0)
    err = refuse(rcP, RC_MAX_WITH_DATA, 0, 0);
  else if (dataReplicas < 1 || dataReplicas > maxDataReplicas)
    err = dataReplicas > maxDataReplicas && dataReplicas == inode.currentDataReplicas
            ? refuse(rcP, RC_MAX_DATA_REPLICAS, dataReplicas, allowed)
            : refuse(rcP, RC_DATA_REPLICAS, 1, maxDataReplicas);
  else if (metaReplicas < 1 || metaReplicas > maxMetaReplicas)
    err = metaReplicas > maxMetaReplicas && metaReplicas == inode.currentMetadataReplicas
            ? refuse(rcP, RC_MAX_META_REPLICAS, metaReplicas, allowed)
            : refuse(rcP, RC_META_REPLICAS, 1, maxMetaReplicas);
  else if (poolChecked && (dataReplicas > dataFGs || metaReplicas > metaFGs))
    err = refuse(rcP, RC_FAILURE_GROUPS, poolP != nullptr ? poolP->nMetadataFGs : 0,
                 poolP != nullptr ? poolP->nDataFGs : 0);
  if (err != E_OK)
  {
    fP->ReleaseFlushFlag(0);
    return err;
  }

  if (size != 0)
  {
    fP->mutex.acquire();
    if (factorsChanged)
    {
      IB_unbalanced.set(inode.flagBits, 1);
      IB_illReplicated.set(inode.flagBits, 1);
      assignedInodeFlags |= IF_illReplicated | IF_unbalanced;
      if (dataReplicas < inode.currentDataReplicas || metaReplicas < inode.currentMetadataReplicas)
      {
        IB_exposed.set(inode.flagBits, 1);
        assignedInodeFlags |= IF_exposed;
      }
    }
    if (poolId != curPool)
    {
      IB_illPlaced.set(inode.placeBits, 1);
      assignedInodeFlags |= IF_illPlaced;
    }
    fP->mutex.release();
    setInodeDirtyAndVerify(1);
  }
  else
  {
    err = ridSurplus(FLUSH_HAVE_FLAG);
    if (err != E_OK)
    {
      fP->ReleaseFlushFlag(0);
      return err;
    }
  }

  fP->mutex.acquire();
  if (!maxChanged)
  {
    inode.currentDataReplicas = static_cast<uint8_t>(dataReplicas);
    inode.dataPoolIndex = static_cast<uint8_t>(poolId);
    inode.currentMetadataReplicas = static_cast<uint8_t>(metaReplicas);
    fP->mutex.release();
    newCtime();
  }
  else
  {
    LOGASSERT_TEXT(inode.fileSize == 0, "inode.fileSize == 0");
    inode.currentDataReplicas = static_cast<uint8_t>(dataReplicas);
    inode.maxDataReplicas = static_cast<uint8_t>(maxDataReplicas);
    inode.currentMetadataReplicas = static_cast<uint8_t>(metaReplicas);
    inode.maxMetadataReplicas = static_cast<uint8_t>(maxMetaReplicas);
    inode.dataPoolIndex = static_cast<uint8_t>(poolId);
    fP->mutex.release();
    newCtime();
    dataPtrsPerInode = d.getDiskAddrsPerInode() / maxDataReplicas;
    indPtrsPerInode = d.getDiskAddrsPerInode() / maxMetaReplicas;
    dataBlocksPerIndirectBlock = d.getDiskAddrsPerIndBlock() / maxDataReplicas;
    indPtrsPerIndirectBlock = d.getDiskAddrsPerIndBlock() / maxMetaReplicas;
  }
  if (size != 0)
    err = writeInode(nullptr, 0);
  fP->ReleaseFlushFlag(0);
  return err;
}
