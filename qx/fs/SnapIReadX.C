// The incremental read between two snapshots (see SnapIReadX.h).
#include "qx/fs/SnapIReadX.h"

#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/PVXOpen.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const Errno E_IS_DIRECTORY = 21;
const int64_t kFileEnd = INT64_MAX;

// One version of the file, locked ro through a context of its own, its
// inode read, and a range of its bytes locked ro while it is scanned.
class Version
{
 public:
  Version() = default;
  Version(const Version &) = delete;
  Version &operator=(const Version &) = delete;
  ~Version() { release(); }

  Errno lock(StripeGroup *sgP, const FileUID &id)
  {
    Errno err = op.createLockedFile(sgP, id, 0, lm_ro, &ofP, nullptr, 0);
    if (err == E_OK)
      err = ofP->metadata.getInode(GenNum(id.gen.get()), 0x06, nullptr);
    if (err != E_OK)
    {
      release();
      return err;
    }
    present = true;
    const FileMetadata &m = ofP->metadata;
    status = m.getInodeStatus();
    gen = m.getGeneration().get();
    m.getFileSizeAndLDB(&size, &lastBlock);
    return E_OK;
  }
  // Bytes [from, to) of the file locked ro.
  Errno lockRange(int64_t from, int64_t to)
  {
    range = ByteRange{static_cast<uint64_t>(from), static_cast<uint64_t>(to - 1)};
    Errno err = ofP->brl.brLock(range, br_ro, &rangeP, 0, 0, nullptr);
    if (err != E_OK)
      rangeP = nullptr;
    return err;
  }
  // The block's address with its ditto addresses resolved up to snapshot
  // limit (0: through to the active file system).
  Errno blockAddr(int64_t blockNum, int32_t limit, fsDiskAddr *daP)
  {
    uint32_t resolve = 1;
    int32_t limitWord = limit;
    return ofP->metadata.retrieveDataBlockDiskAddr(blockNum, &resolve, daP, &limitWord, 0);
  }
  void release()
  {
    if (rangeP != nullptr)
      ofP->brl.brUnlock(range, br_ro, rangeP);
    rangeP = nullptr;
    op.relAllLocks();
    ofP = nullptr;
    present = false;
  }

  FSOperation op;
  OpenFile *ofP = nullptr;
  bool present = false;
  int status = INODE_DELETED;
  uint32_t gen = AnyGeneration;
  int64_t size = 0;
  int64_t lastBlock = -1;

 private:
  ByteRange range{};
  BRLock *rangeP = nullptr;
};

// The records of one answer, built block by block.
class DeltaList
{
 public:
  DeltaList(kova_idelta_t *recsArgP, int32_t bufSize, int64_t blockBytes)
    : recsP(recsArgP), room(bufSize / static_cast<int32_t>(sizeof(kova_idelta_t))), bs(blockBytes)
  {
  }
  // A changed block of kind hole (1) or data (0): the open record of that
  // kind grows, one of the other kind is closed and a new one started.
  // False when a new record would not fit: the scan stops there.
  bool changed(int64_t block, uint32_t hole)
  {
    if (open && recsP[n - 1].hole == hole)
      return true;
    closeAt(block);
    if (n >= room)
      return false;
    recsP[n] = kova_idelta_t{hole, block * bs, 0};
    n++;
    open = true;
    return true;
  }
  void closeAt(int64_t block)
  {
    if (open)
      recsP[n - 1].endOffset = block * bs;
    open = false;
  }
  // The last record ends at the request's end at most.
  void clampTo(int64_t end)
  {
    if (n > 0 && recsP[n - 1].endOffset > end)
      recsP[n - 1].endOffset = end;
  }
  // The rules every answer keeps.
  void check(int64_t start, int64_t end) const
  {
    for (int32_t i = 0; i < n; i++)
    {
      const kova_idelta_t &d = recsP[i];
      LOGASSERT_TEXT(d.startOffset >= start && d.endOffset <= end, "deltaP->startOffset >= startOffset");
      LOGASSERT_TEXT(d.startOffset < d.endOffset && d.hole <= 1, "deltaP->startOffset < deltaP->endOffset");
      if (i + 1 < n)
        LOGASSERT_TEXT(d.endOffset < recsP[i + 1].startOffset || d.hole != recsP[i + 1].hole,
                       "(deltaP->endOffset < nextDeltaP->startOffset) || (deltaP->hole != nextDeltaP->hole)");
    }
  }
  int32_t count() const { return n; }

 private:
  kova_idelta_t *recsP;
  int32_t room;
  int64_t bs;
  int32_t n = 0;
  bool open = false;
};

// Whether the older version can tell what stayed unchanged.
bool olderUsable(const Version &older, const Version &newer, int32_t prevSnapId, int64_t start, int64_t startBlock,
                 int64_t olderEnd)
{
  if (!older.present || static_cast<uint32_t>(prevSnapId) < newer.ofP->metadata.getDataCopiedSnapId())
    return false;
  if (older.status != newer.status || !genSame(older.gen, newer.gen))
    return false;
  return older.size > start && olderEnd > startBlock;
}

// The scan of blocks [startBlock, endBlock) of the newer version, with the
// older one up to olderEnd while it is usable; *stopP gets the block the
// scan stopped at.
Errno scanBlocks(Version &older, Version &newer, bool usable, bool sparse, int32_t newerSnap, int64_t startBlock,
                 int64_t endBlock, int64_t olderEnd, DeltaList *listP, int64_t *stopP)
{
  const int64_t bs = newer.ofP->metadata.getDataBytesPerFileBlock();
  Errno err = newer.lockRange(startBlock * bs, endBlock * bs);
  if (err == E_OK && usable)
    err = older.lockRange(startBlock * bs, olderEnd * bs);
  int64_t b = startBlock;
  for (; err == E_OK && b < endBlock; b++)
  {
    if (usable && b == olderEnd)
    {
      older.release();
      usable = false;
    }
    fsDiskAddr da;
    if (usable)
    {
      err = older.blockAddr(b, newerSnap, &da);
      if (err != E_OK)
        break;
      if (da.isDITTO())
      {
        listP->closeAt(b);
        continue;
      }
      if (!sparse)
      {
        if (!listP->changed(b, 0))
          break;
        continue;
      }
    }
    err = newer.blockAddr(b, 0, &da);
    if (err != E_OK)
      break;
    // The newer copy's addresses resolve to the active file system: a
    // ditto left is damage, never taken for data.
    if (da.isDITTO())
    {
      err = E_VALIDATE;
      break;
    }
    if (!listP->changed(b, da.isNULL() ? 1 : 0))
      break;
  }
  *stopP = b;
  return err;
}

}  // namespace

Errno PVXIReadX(StripeGroup *sgP, const FileUID &fileId, int32_t prevSnapId, int64_t startOffset, int64_t *offsetP,
                kova_idelta_t *recsP, int32_t bufSize, int32_t *countP)
{
  LOGASSERT_TEXT(prevSnapId < fileId.snapId, "prevSnapId < fileId.snapId");
  LOGASSERT_TEXT(bufSize >= static_cast<int32_t>(sizeof(kova_idelta_t)), "deltaSize >= sizeof(kova_idelta_t)");
  *countP = 0;
  Version older, newer;
  Errno err = E_OK;
  if (prevSnapId > 0 && sgP->isSnapshotValid(prevSnapId))
    err = older.lock(sgP, FileUID::anyGeneration(fileId.inodeNum, prevSnapId, fileId.filesetId));
  // An older snapshot whose inode file ends before the inode did not hold
  // the file: it is absent, as a free inode is.
  if (err == E_HOLE || err == E_NOENT)
    err = E_OK;
  if (err == E_OK)
    err = newer.lock(sgP, fileId);
  if (err != E_OK)
    return err;
  FileMetadata &m = newer.ofP->metadata;
  if (S_ISDIR(m.getMode()))
    return E_IS_DIRECTORY;
  const int64_t end = *offsetP < newer.size ? *offsetP : newer.size;
  const int64_t bs = m.getDataBytesPerFileBlock();
  if (newer.status == INODE_DELETED || end <= startOffset)
  {
    *offsetP = kFileEnd;
    return E_OK;
  }
  if (bs <= 0 || startOffset % bs != 0)
    return E_INVAL;
  const int64_t held = m.inode.nFullBlocks + (m.lastBlockIsFragment() ? 1 : 0);
  const bool sparse = held < 0 || held > kFileEnd / bs || newer.size > held * bs;
  const int64_t startBlock = startOffset / bs;
  const int64_t endBlock = end / bs + (end % bs != 0 ? 1 : 0);
  const int64_t olderEnd = older.present && older.size < end ? older.size / bs : endBlock;
  const bool usable = olderUsable(older, newer, prevSnapId, startOffset, startBlock, olderEnd);
  DeltaList list(recsP, bufSize, bs);
  int64_t stop = endBlock;
  if (!usable && !sparse)
  {
    // Nothing to compare with and no hole: every block counts as changed.
    (void)list.changed(startBlock, 0);
  }
  else
  {
    if (!usable)
      older.release();
    err = scanBlocks(older, newer, usable, sparse, fileId.snapId, startBlock, endBlock, olderEnd, &list, &stop);
    if (err != E_OK)
      return err;
  }
  list.closeAt(stop);
  list.clampTo(end);
  list.check(startOffset, end);
  *countP = list.count();
  *offsetP = stop * bs >= newer.size ? kFileEnd : stop * bs;
  TRACE_X(TRACE_fs, 2, 0x7B140044, "PVXIReadX: inode %d snap %d since %d records %d next %lld\n", fileId.inodeNum,
          fileId.snapId, prevSnapId, *countP, static_cast<long long>(*offsetP));
  return E_OK;
}

namespace {

// The records' bytes [w, w + len) in the shared segment, or null when the
// word is 0, misaligned or the span leaves the segment.
kova_idelta_t *deltaBuffer(uint32_t w, uint32_t len)
{
  if (w == 0 || w % alignof(kova_idelta_t) != 0)
    return nullptr;
  if (SharedSegmentSwizzledSize != 0 &&
      (w < SharedSegmentKernelBase || w > SharedSegmentKernelMax || len - 1 > SharedSegmentKernelMax - w))
    return nullptr;
  return static_cast<kova_idelta_t *>(sxPtr(w));
}

void HandleMBIReadX(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBIReadXParms>(mbP);
  p->out = 0;
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  const FileUID id = fileUIDFrom(p->fileUID);
  const int32_t prev = p->arg1;
  const int32_t len = p->bufLen;
  // The module checks the caller's words; the daemon does not take its
  // own on trust either: a file of the file system's own, a snapshot not
  // in the table, a buffer outside the segment or of no whole record.
  kova_idelta_t *recsP = len >= static_cast<int32_t>(sizeof(kova_idelta_t)) &&
                             len <= static_cast<int32_t>(kIReadXMaxBuffer)
                           ? deltaBuffer(p->bufP.kernelForm(), static_cast<uint32_t>(len))
                           : nullptr;
  if (sgP == nullptr || recsP == nullptr || id.inodeNum < 0 || id.snapId <= 0 || prev < 0 || prev >= id.snapId ||
      !sgP->isSnapshotValid(id.snapId) || sgP->isMetadataFileNumber(static_cast<uint32_t>(id.inodeNum), id.snapId) ||
      p->position < 0)
  {
    p->result = E_INVAL;
    return;
  }
  int64_t next = kFileEnd;
  int32_t count = 0;
  p->result = PVXIReadX(sgP, id, prev, p->position, &next, recsP, len, &count);
  if (p->result == E_OK)
  {
    p->position = next;
    p->out = count * static_cast<int32_t>(sizeof(kova_idelta_t));
  }
}

}  // namespace

void registerSnapIReadXHandler()
{
  setXVFSHandler(110, HandleMBIReadX);
}
