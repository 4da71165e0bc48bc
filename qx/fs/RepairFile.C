// The user files of a file system repair: one block of inodes
// (RepairInodeRange) and one file (PVXRepairFile).
#include <errno.h>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/pit/BrokenAddrMsg.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_FS_NOT_OPEN = 208;
// Rounds of a repair whose metanode keeps moving before it ends with 235.
const int kMaxRepairRounds = 10000;
// The flags that select every file.
const int RepairEveryFile = REPAIR_FIND_FILE_ID | REPAIR_POOL_PLACEMENT | REPAIR_DELETE_POOLS |
                            REPAIR_DELETE_POOLS_FORCED | REPAIR_DELETED_DISKS | REPAIR_REPLACE_DISKS;
// The flags of a run that only restores placement: the file's pool must
// be one of those scanned.
const int RepairPlacementOnly = REPAIR_META_EXPOSED | REPAIR_EXPOSED | REPAIR_REPLICATION | REPAIR_REBALANCE |
                                REPAIR_UNDER_TRAVERSAL | REPAIR_POOL_PLACEMENT;

// Reserved files the metadata phases repair, and log files, which the
// walk of user files leaves.
bool repairedAsMetadata(const StripeGroupDesc &d, int32_t ino)
{
  if (ino == INODENUM_INODE_FILE || ino == INODENUM_BLOCKALLOC_FILE || ino == INODENUM_IALLOC_FILE)
    return true;
  if (d.isAllocMapInode(ino))
    return true;
  return d.curFmtVersion > 901 && ino == d.filesetMetadataFileInode;
}

bool selected(const StripeGroupDesc &d, const Inode &ip, int flags)
{
  const uint8_t b = ip.flagBits;
  if ((flags & REPAIR_REBALANCE) && (IB_unbalanced.get(b) || d.userFilesUnbalanced == RepairStateAll))
    return true;
  if ((flags & REPAIR_REPLICATION) && (IB_illReplicated.get(b) || d.userFilesIllReplicated == RepairStateAll))
    return true;
  if ((flags & REPAIR_EXPOSED) && (IB_exposed.get(b) || d.userFilesExposed == RepairStateAll))
    return true;
  if ((flags & REPAIR_MISSED_UPDATES) && (IB_metaUpdateMiss.get(b) || IB_dataUpdateMiss.get(b)))
    return true;
  return (flags & RepairEveryFile) != 0;
}

// The inode file of the snapshot (0: the active file system's).
LLOpenFile *inodeFileOf(StripeGroup *sgP, int32_t snapId)
{
  if (snapId != 0)
  {
    Errno err = E_OK;
    return sgP->getSnapshotFileP(snapId, 1, &err);
  }
  FileSystem *fsP = sgP->fsP.get();
  return fsP != nullptr ? fsP->inodeFileP : nullptr;
}

}  // namespace

Errno forceOwnLog(StripeGroup *sgP)
{
  LogFile *lfP = sgP->logFileP.get();
  if (lfP == nullptr)
    return E_OK;
  const int64_t last = lfP->getLastLsn();
  return last != 0 ? lfP->force(last) : E_OK;
}

namespace {

// The file's data pool id: 0 on a file system without pools, -1 when the
// inode names no pool in use.
int32_t filePoolId(const StripeGroupDesc &d, int poolIndex)
{
  if (d.curFmtVersion <= 900)
    return poolIndex == 0 ? 0 : -1;
  if (d.poolDataP == nullptr || poolIndex < 0 || poolIndex >= d.maxSGPoolItems)
    return -1;
  const SGPoolData &p = d.poolDataP[poolIndex];
  return p.poolStatus != PoolNotInUse && (p.poolId & 0xFFFF) == poolIndex ? p.poolId : -1;
}

// What decides whether the opened file is repaired at all: 0, or 2 when
// it no longer qualifies (11 when it is handed back).
Errno qualifies(StripeGroup *sgP, OpenFile *ofP, const SGPoolIdList *pools, const FileUID &fileId, int *flagsP,
                int64_t *splitStartP, int64_t *splitBlocksP)
{
  FileMetadata &m = ofP->metadata;
  const int status = m.inode.getStatus();
  if (status == INODE_DELETED)
    return E_NOT_QUALIFIED;
  if (!RepairSameGeneration(fileId.gen.get(), m.inode.generation.get()) && !(*flagsP & REPAIR_ANY_GENERATION))
    return E_NOT_QUALIFIED;
  *flagsP &= ~REPAIR_ANY_GENERATION;
  if (!(*flagsP & REPAIR_FIND_FILE_ID) && status != INODE_USERFILE && status != INODE_RESERVED)
    return E_NOT_QUALIFIED;
  if ((*flagsP & ~RepairPlacementOnly) == 0 &&
      !RepairPoolListed(*pools, filePoolId(sgP->sgDesc, m.getDataPoolIndex())))
    return E_NOT_QUALIFIED;
  if (*flagsP & REPAIR_SPLIT_LARGE_FILES)
  {
    *flagsP &= ~REPAIR_SPLIT_LARGE_FILES;
    LOGASSERT_TEXT(m.dataBlocksPerIndirectBlock != -1, "metadata.getDataBlocksPerIndirectBlock() != -1");
    if (splitStartP != nullptr && *splitStartP == -1 && m.inode.nFullBlocks > m.dataBlocksPerIndirectBlock)
    {
      *splitStartP = 0;
      *splitBlocksP = m.inode.nFullBlocks;
      return E_SPLIT_FILE;
    }
  }
  return E_OK;
}

// The metanode a file's repair belongs to when it is not this node: its
// address as this node recorded it, the file's key and generation.
struct RepairElsewhere
{
  NodeAddr mnode = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  FileKey key{};
  uint32_t genNum = 0;
};

// One open of the file and its repair here.  *sharedP: the file is held
// elsewhere (the repair belongs to its metanode, which 235 names in
// *elsewhereP).
Errno repairOpened(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                   const FileUID &fileId, int flags, int64_t *splitStartP, int64_t *splitBlocksP,
                   unsigned *inodeFlagsCurrentP, BrokenAddrMsg *msgP, bool *sharedP,
                   RepairElsewhere *elsewhereP)
{
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  const FileUID anyGen = FileUID::anyGeneration(fileId.inodeNum, fileId.snapId, -1);
  OpenInstance *oiP = nullptr;
  uint32_t isNew = 0;
  // The repair moves the lock from xw to rf and ro: xw it must be, not
  // the lx that may stand in for it.
  err = op.createOpenInstance(&oiP, sgP, anyGen, 2, lm_xw, 0, oiAffectedFile, &isNew, LK_NO_LX, 0, 0);
  if (err == E_DATA_SHIPPING || err == E_FLUXAR_LOCK)
  {
    *sharedP = true;
    err = op.createOpenInstance(&oiP, sgP, anyGen, 2, lm_rf, 0, oiAffectedFile, &isNew, 0, 0, 0);
  }
  if (err != E_OK)
    return err;
  OpenFile *ofP = oiP->ofP.get();
  err = qualifies(sgP, ofP, pools, fileId, &flags, splitStartP, splitBlocksP);
  // Held in rf, the file is repaired by its metanode elsewhere.
  if (err == E_OK && *sharedP)
    err = E_NO_MNODE;
  if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
    (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
    err = E_NO_MNODE;
  if (err == E_OK && (flags & REPAIR_FIND_FILE_ID))
    err = ofP->metadata.traverseIndBlock(flags, &op, inodeFlagsCurrentP, msgP);
  else if (err == E_OK)
    err = ofP->metadata.repairFile(*pools, *pools2, flags, &op, inodeFlagsCurrentP, msgP);
  if (err == E_NO_MNODE)
  {
    elsewhereP->mnode = MNodeMgr::metanodeOf(ofP);
    elsewhereP->key = FileKey(ofP);
    elsewhereP->genNum = ofP->metadata.getGeneration().get();
  }
  closeWalkedFile(&op, oiP, ofP, isNew, true);
  return err;
}

}  // namespace

bool RepairSameGeneration(uint32_t a, uint32_t b)
{
  if ((a >> 16) == 0 || (b >> 16) == 0)
    return (a & 0xFFFF) == (b & 0xFFFF);
  return a == b;
}

Errno PVXRepairFile(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, const FileUID &fileId,
                    int repairFlags, int64_t *splitStartP, int64_t *splitBlocksP, unsigned *inodeFlagsCurrentP,
                    BrokenAddrMsg *msgP)
{
  if (sgP->fsP.isNull())
    return E_FS_NOT_OPEN;
  bool shared = false;
  Errno err = E_OK;
  // A file another node is the metanode of is repaired there, this
  // node's lock and instance given up first; a metanode gone or moved
  // has this node try again (and run for metanode) from the open.
  for (int round = 0; round < kMaxRepairRounds; round++)
  {
    RepairElsewhere there;
    err = repairOpened(sgP, pools, pools2, fileId, repairFlags, splitStartP, splitBlocksP, inodeFlagsCurrentP,
                       msgP, &shared, &there);
    if (err != E_NO_MNODE)
      break;
    unsigned recorded = 1;
    err = MNodeMgr::RepairFile(sgP->homeClusterP.get(), there.mnode, *pools, *pools2, repairFlags, &recorded,
                               there.key, there.genNum);
    if (err == E_OK && recorded == 0 && inodeFlagsCurrentP != nullptr)
      *inodeFlagsCurrentP = 0;
    if (err != E_MNODE_REDIRECT)
      break;
  }
  TRACE_X(TRACE_fs, 3, 0x52504649, "PVXRepairFile: inode %d snap %d flags 0x%x shared %d err %d\n",
          fileId.inodeNum, fileId.snapId, repairFlags, shared ? 1 : 0, err);
  return err;
}

namespace {

// One inode of a block: recorded in *detailsP unless it is skipped or no
// longer qualifies; 11 when it is handed back.
Errno repairOneInode(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, const Inode &ip,
                     int32_t ino, int32_t snapId, bool validate, int64_t *splitStartP, int64_t *splitBlocksP,
                     int flags, ErrorDetails *detailsP, BrokenAddrMsg *msgP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (validate)
  {
    const Errno verr = Inode::validateInode(reinterpret_cast<const char *>(&ip),
                                            reinterpret_cast<void *>(static_cast<intptr_t>(d.inodeSize)));
    if (verr != E_OK)
    {
      (void)detailsP->update(ino, snapId, verr);
      return E_OK;
    }
  }
  const int status = IB_status.get(ip.statusLevel);
  if (status == INODE_DELETED || repairedAsMetadata(d, ino))
    return E_OK;
  if (status == INODE_LOGFILE && !(flags & REPAIR_FIND_FILE_ID))
  {
    (void)detailsP->update(ino, snapId, E_OK);
    return E_OK;
  }
  Errno err = E_OK;
  if (selected(d, ip, flags))
  {
    FileUID id;
    id.inodeNum = ino;
    id.gen = ip.generation.gen;
    id.snapId = snapId;
    id.filesetId = static_cast<int32_t>(ip.filesetId.get());
    unsigned current = 1;
    err = PVXRepairFile(sgP, pools, pools2, id, flags, splitStartP, splitBlocksP, &current, msgP);
    if (err == E_SPLIT_FILE || err == E_NOT_QUALIFIED)
      return err;
  }
  (void)detailsP->update(ino, snapId, err);
  return E_OK;
}

}  // namespace

Errno RepairInodeRange(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, int32_t *startInodeP,
                       int32_t snapId, int count, int64_t *splitStartP, int64_t *splitBlocksP, Buffer *bufP,
                       int repairFlags, ErrorDetails *detailsP, BrokenAddrMsg *msgP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int inodeSize = d.inodeSize;
  LOGASSERT_TEXT(d.inodesPerBlock > 0 && count <= d.inodesPerBlock, "count <= inodesPerBlock");
  LOGASSERT_TEXT(d.inodesPerBlock * inodeSize <= bufP->getDataLen(),
                 "inodesPerBlock*sgP->getInodeSize() <= bufP->getDataLen()");
  const int64_t block = *startInodeP / d.inodesPerBlock;
  LLOpenFile *fileP = inodeFileOf(sgP, snapId);
  if (fileP == nullptr)
  {
    (void)detailsP->update(-2, snapId, E_VITAL_LOST);
    return E_VITAL_LOST;
  }
  const Errno err = fileP->readBlock(block, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  // A snapshot's inode file has holes where its inodes did not change:
  // nothing of that block to repair.
  if (err == E_HOLE && snapId != 0)
  {
    (void)detailsP->update(-2, snapId, E_OK);
    return E_OK;
  }
  if (err != E_OK && err != E_VALIDATE)
  {
    (void)detailsP->update(-2, snapId, err);
    return err;
  }
  const bool validate = err == E_VALIDATE;
  Errno result = E_OK;
  const char *dataP = dataOf(bufP);
  for (int i = 0; i < count; i++)
  {
    const Errno cont = sgP->pitContinue();
    if (cont != E_OK)
      return cont;
    const int32_t ino = *startInodeP + i;
    const auto &ip = *reinterpret_cast<const Inode *>(dataP + static_cast<size_t>(i) * inodeSize);
    const Errno ierr = repairOneInode(sgP, pools, pools2, ip, ino, snapId, validate, splitStartP, splitBlocksP,
                                      repairFlags, detailsP, msgP);
    if (ierr == E_SPLIT_FILE)
    {
      *startInodeP = ino;
      result = E_SPLIT_FILE;
      break;
    }
  }
  const Errno ferr = forceOwnLog(sgP);
  if (ferr != E_OK)
  {
    (void)detailsP->update(-3, -3, ferr);
    if (result == E_OK)
      result = ferr;
  }
  return result;
}
