// The resolution of a snapshot file's ditto block addresses (see
// SnapDitto.h).
#include "qx/fs/SnapDitto.h"

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapPush.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapCopyCalls.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_SNAP_COPIES_DISAGREE = 319;

bool isQuotaFileOf(StripeGroup *sgP, int32_t inodeNum, int32_t snapId)
{
  return snapId == 0 ? sgP->isActiveQuotaFile(inodeNum) : sgP->isSnapQuotaFile(inodeNum, snapId);
}

SnapCopyKey keyOf(StripeGroup *sgP, const OpenFile *ofP)
{
  const FileMetadata &m = ofP->metadata;
  return SnapCopyKey{m.getGeneration().get(), m.getInodeStatus(),
                     isQuotaFileOf(sgP, static_cast<int32_t>(ofP->getInodeNum()), ofP->getSnapId())};
}

// The newer copies disagree with this one: logged once, the address
// broken.
Errno refuseInconsistentCopy(StripeGroup *sgP, const OpenFile *olderP, const OpenFile *newerP, int64_t blockNum,
                             uint32_t *resolveP, fsDiskAddr *daP, int32_t *limitP)
{
  const FileMetadata &o = olderP->metadata, &n = newerP->metadata;
  TRACE_X(TRACE_fs, 0, 0x7B140001,
          "getSnapDataBlockDiskAddr: inconsistent copies inode %u gen 0x%x snap %d status %d, inode %u gen 0x%x "
          "snap %d status %d, block %lld fs %s\n",
          olderP->getInodeNum(), o.getGeneration().get(), olderP->getSnapId(), o.getInodeStatus(),
          newerP->getInodeNum(), n.getGeneration().get(), newerP->getSnapId(), n.getInodeStatus(),
          static_cast<long long>(blockNum), sgP->getFullName());
  LogFSError(FSErrSnapDataAddr, sgP->getFullName(), "4444 4444 8", static_cast<int>(olderP->getInodeNum()),
             static_cast<int>(o.getGeneration().get()), olderP->getSnapId(), o.getInodeStatus(),
             static_cast<int>(newerP->getInodeNum()), static_cast<int>(n.getGeneration().get()),
             newerP->getSnapId(), n.getInodeStatus(), static_cast<long long>(blockNum));
  if (resolveP != nullptr)
    *resolveP = 1;
  if (limitP != nullptr)
    *limitP = newerP->getSnapId();
  daP->setBroken();
  daP->nSubblocks = 0;
  return E_SNAP_COPIES_DISAGREE;
}

// The block's address as the newer copy holds it, read under a ro lock of
// the block's bytes; its own ditto addresses resolve the same way.
Errno addrInNewerCopy(OpenFile *newerP, int64_t blockNum, uint32_t *resolveP, fsDiskAddr *daP, int32_t *limitP)
{
  FileMetadata &n = newerP->metadata;
  const int64_t bs = n.getDataBytesPerFileBlock();
  if (bs <= 0)
    return E_VALIDATE;
  const ByteRange r{static_cast<uint64_t>(blockNum * bs), static_cast<uint64_t>(blockNum * bs + bs - 1)};
  BRLock *handleP = nullptr;
  Errno err = newerP->brl.brLock(r, br_ro, &handleP, 0, 0, nullptr);
  if (err != E_OK)
    return err;
  err = n.retrieveDataBlockDiskAddr(blockNum, resolveP, daP, limitP, 0);
  newerP->brl.brUnlock(r, br_ro, handleP);
  return err;
}

// Whether snapshot snapId (being emptied) has no inode-file block of its
// own holding inode inodeNum: its copy of the file is then the next newer
// one's image, read through that one (its block handed to the older
// snapshot, or never copied), and the search goes on past it.
bool emptiedHoldsNoRecord(StripeGroup *sgP, int32_t snapId, int32_t inodeNum)
{
  Errno err = E_OK;
  LLOpenFile *fileP = sgP->getSnapshotFileP(snapId, 1, &err);
  if (fileP == nullptr || fileP->recordsPerBlock <= 0 || inodeNum < 0)
    return false;
  const int64_t b = inodeNum / fileP->recordsPerBlock;
  if (b >= fileP->nBlocks())
    return false;
  RepDiskAddr da;
  err = fileP->getBlockAddr(b, &da, LLOpenFile::gbaMayRead);
  return err == E_HOLE || (err == E_OK && (da.isNULL() || da.isDITTO()));
}

Errno resolveDitto(FileMetadata *fmP, indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP, fsDiskAddr *daP,
                   int32_t *limitP)
{
  return fmP->getSnapDataBlockDiskAddr(ibdP, blockNum, resolveP, daP, limitP);
}

}  // namespace

Errno FileMetadata::getSnapDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                             fsDiskAddr *daP, int32_t *limitP)
{
  (void)ibdP;
  LOGASSERT_TEXT(daP->isDITTO(), "fsdaP->isDITTO()");
  OpenFile *thisP = ofP.get();
  StripeGroup *sgP = thisP->sgP.get();
  const int32_t inodeNum = static_cast<int32_t>(thisP->getInodeNum());
  TRACE_X(TRACE_fs, 2, 0x7B140002, "getSnapDataBlockDiskAddr: inode %d snap %d block %lld limit %d\n", inodeNum,
          thisP->getSnapId(), static_cast<long long>(blockNum), limitP != nullptr ? *limitP : -1);
  FSOperation op;
  OpenFile *newerP = nullptr;
  int32_t d = thisP->getSnapId();
  for (;;)
  {
    int beingDeleted = 0;
    const int32_t n = sgP->getNextSnapshotId(d, &beingDeleted);
    LOGASSERT_TEXT(n != -1, "nextSnapId != SNAPID_INVALID");
    TRACE_X(TRACE_fs, 5, 0x7B140003, "getSnapDataBlockDiskAddr: next snap %d beingDeleted %d\n", n, beingDeleted);
    if (limitP != nullptr && *limitP != 0 && n >= *limitP)
    {
      // The search stops short of the limit: the address stays ditto.
      *limitP = d;
      return E_OK;
    }
    if (beingDeleted != 0 && emptiedHoldsNoRecord(sgP, n, inodeNum))
    {
      TRACE_X(TRACE_fs, 5, 0x7B140006, "getSnapDataBlockDiskAddr: snap %d being emptied holds no record\n", n);
      d = n;
      continue;
    }
    FileUID id = FileUID::anyGeneration(inodeNum, n, thisP->getFilesetId());
    Errno err = op.createLockedFile(sgP, id, 0, lm_ro, &newerP, nullptr, 0);
    if (err == E_OK)
      err = newerP->metadata.getInode(GenNum(AnyGeneration), 6, nullptr);
    if (err != E_OK)
    {
      op.relAllLocks();
      return err;
    }
    if (newerP->metadata.getInodeStatus() != INODE_DELETED || beingDeleted == 0)
      break;
    // A snapshot being emptied that no longer holds the file.
    TRACE_X(TRACE_fs, 5, 0x7B140004, "getSnapDataBlockDiskAddr: snap %d being emptied passed over\n", n);
    op.relAllLocks();
    d = n;
  }
  LOGASSERT_TEXT(isInodeValid() && newerP->metadata.isInodeValid(), "ofIsInodeValid()");
  Errno err = E_OK;
  if (!snapCopiesConsistent(keyOf(sgP, thisP), keyOf(sgP, newerP)))
    err = refuseInconsistentCopy(sgP, thisP, newerP, blockNum, resolveP, daP, limitP);
  else
    err = addrInNewerCopy(newerP, blockNum, resolveP, daP, limitP);
  TRACE_X(TRACE_fs, 2, 0x7B140005, "getSnapDataBlockDiskAddr: inode %d snap %d next %d limit %d err %d\n",
          inodeNum, thisP->getSnapId(), newerP->getSnapId(), limitP != nullptr ? *limitP : -1, err);
  op.relAllLocks();
  return err;
}

namespace {

Errno pushCopy(StripeGroup *sgP, int32_t inodeNum, int32_t snapId, int32_t olderId)
{
  return PVXPushSnapshotFile(sgP, FileUID::anyGeneration(inodeNum, snapId), olderId);
}

}  // namespace

void SnapCopy_Init()
{
  snapCopyCalls.getSnapDataBlockDiskAddr = resolveDitto;
  snapCopyCalls.pushSnapshotFile = pushCopy;
}
