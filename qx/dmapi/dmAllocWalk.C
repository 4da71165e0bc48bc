// The walk of a file's block map for dm_get_allocinfo (dmAllocWalk.h).
#include "qx/dmapi/dmAllocWalk.h"

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

// The lookup's option: the descriptor's contents made valid.
const int kContentsValid = 0x01;

// The current run and the extents made of the runs before it.
class Runs
{
 public:
  Runs(dmExtent *extentsP, uint32_t nelem, int64_t start)
    : runStart(start), extentsP(extentsP), nelem(nelem), runEnd(start)
  {
  }

  // The file up to `to` is of `kind`: the run grows, or the run before
  // it becomes an extent.  True when that extent filled the room.
  bool add(uint32_t kind, int64_t to)
  {
    if (kind != runKind)
    {
      const bool full = runEnd > runStart && emit();
      runStart = runEnd;
      runKind = kind;
      if (full)
        return true;
    }
    runEnd = to;
    return false;
  }
  // The last run, which ends at the file's size.
  void finish()
  {
    if (runEnd > runStart)
      (void)emit();
    runStart = runEnd;
  }

  int64_t runStart;  // where the current run begins
  uint32_t count = 0;
  int64_t lastEnd = 0;  // the end of the last extent made

 private:
  bool emit()
  {
    dmExtent &e = extentsP[count++];
    e.type = runKind;
    e.pad = 0;
    e.offset = runStart;
    e.length = static_cast<uint64_t>(runEnd - runStart);
    lastEnd = runEnd;
    return count >= nelem;
  }

  dmExtent *extentsP;
  uint32_t nelem;
  int64_t runEnd;
  uint32_t runKind = DM_EXTENT_HOLE;
};

// Data blocks b to last of one block of the map: true when the room
// filled up.  The block's lock is the caller's.
Errno walkMapBlock(FileMetadata &m, indBlockDesc *ibdP, int64_t *bP, int64_t last, int64_t lastBlock,
                   int64_t size, int64_t B, Runs &runs, bool *fullP)
{
  for (; *bP <= last; (*bP)++)
  {
    fsDiskAddr da;
    Errno err = m.getDataBlockDiskAddr(ibdP, *bP, nullptr, &da, nullptr);
    if (err != E_OK)
      return err;
    const int64_t end = *bP >= lastBlock ? size : (*bP + 1) * B;
    if (runs.add(da.isNULL() ? DM_EXTENT_HOLE : DM_EXTENT_RES, end))
    {
      *fullP = true;
      return E_OK;
    }
  }
  return E_OK;
}

}  // namespace

Errno dmGetMultindAllocinfo(FileMetadata &m, int64_t *offsetP, dmExtent *extentsP, uint32_t nelem,
                            uint32_t *countP)
{
  *countP = 0;
  const int64_t size = m.getFileSize();
  const int64_t B = m.getDataBytesPerFileBlock();
  const int64_t P = m.indFanout(1);
  if (*offsetP >= size)
  {
    *offsetP = 0;
    return E_OK;
  }
  // Known for every file whose inode is valid.
  if (B <= 0 || P <= 0 || nelem == 0 || *offsetP < 0)
    return E_IO;
  const int64_t lastBlock = (size - 1) / B;
  Runs runs(extentsP, nelem, *offsetP);
  int64_t b = *offsetP / B;
  bool full = false;
  Errno err = E_OK;
  while (err == E_OK && !full && b <= lastBlock)
  {
    const int64_t k = b / P;
    const int64_t last = k < lastBlock / P ? (k + 1) * P - 1 : lastBlock;
    indBlockDesc *ibdP = nullptr;
    err = m.accessIndirectBlock(b, kContentsValid, &ibdP);
    if (err == E_HOLE)
    {
      // No block maps these data blocks: one hole over all of them.
      err = E_OK;
      full = runs.add(DM_EXTENT_HOLE, last >= lastBlock ? size : (last + 1) * B);
      b = last + 1;
      continue;
    }
    if (err != E_OK)
      break;
    err = walkMapBlock(m, ibdP, &b, last, lastBlock, size, B, runs, &full);
    m.releaseIndirectBlock(ibdP);
  }
  if (err == E_OK && !full)
    runs.finish();
  *countP = runs.count;
  if (err != E_OK)
    *offsetP = runs.runStart;
  else
    *offsetP = full && runs.lastEnd < size ? runs.lastEnd : 0;
  return err;
}
