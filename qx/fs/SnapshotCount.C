// What a snapshot holds of its own (see SnapshotCount.h).
#include "qx/fs/SnapshotCount.h"

#include <algorithm>

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName ListSnapshotWorker = 261;  // "List snapshot worker"
const int MaxListWorkers = 8;
const int FilesetMetadataFormat = 902;

// A copy with its inode read counts when it is a user file with a block
// map that is not a device.
bool counts(OpenFile *ofP)
{
  const FileMetadata &m = ofP->metadata;
  return ofP->inodeLk.get_obj_status() == LkObj::valid && m.getInodeStatus() == INODE_USERFILE &&
         m.getIndirectionLevel() >= INDIRECTION_DIRECT && !InodeModeIsDevice(m.getMode());
}

}  // namespace

Errno PVXCountSnapshotFile(StripeGroup *sgP, const FileUID &fid, int64_t *dataP, int64_t *indP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion >= FilesetMetadataFormat && static_cast<int32_t>(fid.inodeNum) == d.filesetMetadataFileInode)
    return E_OK;
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, fid, 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(AnyGeneration), 0x06, nullptr);
  if (err == E_OK && counts(ofP))
  {
    const ByteRange whole{0, INT64_MAX};
    BRLock *h = nullptr;
    err = ofP->brl.brLock(whole, br_ro, &h, 0, 0, nullptr);
    if (err == E_OK)
    {
      err = ofP->metadata.CountSnapshotFileBytes(dataP, indP);
      ofP->brl.brUnlock(whole, br_ro, h);
    }
  }
  op.relAllLocks();
  return err;
}

lsSnapshotWork::lsSnapshotWork(StripeGroup *sgArgP, int32_t id, LLOpenFile *fileP)
    : MultiThreadWork(sgArgP, -1), sgP(sgArgP), snapId(id), inodeFileP(fileP)
{
}

Errno lsSnapshotWork::count()
{
  const int64_t blocks = inodeFileP->nBlocks();
  if (blocks <= 0)
    return E_OK;
  if (blocks > INT32_MAX)
    return E_FBIG;
  init(0, static_cast<int>(blocks), 0);
  return doit(static_cast<int>(std::min<int64_t>(blocks, MaxListWorkers)), ListSnapshotWorker);
}

Errno lsSnapshotWork::doOneInode(const FileUID &fid, int64_t *dataP, int64_t *metaP)
{
  return PVXCountSnapshotFile(sgP, fid, dataP, metaP);
}

Errno lsSnapshotWork::doOneStep(int step)
{
  // A block the snapshot has no copy of holds nothing of its own.
  RepDiskAddr da;
  Errno err = inodeFileP->getBlockAddr(step, &da, LLOpenFile::gbaMayRead);
  if (err == E_HOLE || (err == E_OK && (da.isNULL() || da.isDITTO() || da.isBroken())))
    return E_OK;
  if (err != E_OK)
    return err;
  int64_t data = 0;
  int64_t meta = static_cast<int64_t>(da.nValidDiskAddrs) * inodeFileP->dataBytesPerFileBlock;
  const int64_t perBlock = inodeFileP->recordsPerBlock;
  for (int64_t r = 0; err == E_OK && r < perBlock; r++)
  {
    const int64_t n = static_cast<int64_t>(step) * perBlock + r;
    if (n > INT32_MAX)
      break;
    // The reserved files are the file system's, not a snapshot's data.
    if (!sgP->isMetadataFileNumber(static_cast<uint32_t>(n), snapId))
      err = doOneInode(FileUID::anyGeneration(static_cast<int32_t>(n), snapId), &data, &meta);
  }
  TRACE_X(TRACE_fs, 3, 0x7B140051, "lsSnapshotWork: snap %d block %d data %lld meta %lld err %d\n", snapId, step,
          static_cast<long long>(data), static_cast<long long>(meta), err);
  if (err != E_OK)
    return err;
  __atomic_add_fetch(&dataTotal, data, __ATOMIC_RELAXED);
  __atomic_add_fetch(&metadataTotal, meta, __ATOMIC_RELAXED);
  return E_OK;
}
