// The hand-over of a whole inode-file block of a snapshot being emptied
// (see SnapPush.h).
#include <vector>

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapPush.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// Holds a block's hand-over once the block moved, before its files'
// copies are refreshed, until the point is disarmed (count -1), so that a
// test can read a copy of the block while the hand-over is on its way.
TriggerPoint holdSnapBlockRefresh("holdSnapBlockRefresh",
                                  "Hold a snapshot block hand-over before its files are refreshed until disarmed");

void holdWhileArmed()
{
  if (!holdSnapBlockRefresh.goesOffStanding())
    return;
  while (holdSnapBlockRefresh.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdSnapBlockRefresh trigger");
}

// Where inode file fileP holds block b: E_HOLE when it has no block of
// its own there (a hole or a ditto address), a NULL address past its end.
Errno inodeBlockAddr(LLOpenFile *fileP, int64_t b, RepDiskAddr *daP)
{
  *daP = RepDiskAddr();
  if (b >= fileP->nBlocks())
    return E_OK;
  Errno err = fileP->getBlockAddr(b, daP, LLOpenFile::gbaMayRead);
  if (err == E_OK && (daP->isNULL() || daP->isDITTO()))
    err = E_HOLE;
  return err;
}

// The inodes of block b of the snapshot's inode file that are in use
// there (status not free), read from the block itself.  310 when the
// block holds a metadata file of either snapshot: those keep their own
// hand-over, and their files stay open for as long as the file system.
Errno inodesInUse(StripeGroup *sgP, LLOpenFile *snapP, int32_t olderId, int64_t b, std::vector<int32_t> *usedP)
{
  const int64_t per = snapP->recordsPerBlock;
  const int64_t slot = static_cast<int64_t>(snapP->recordSectors) * sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  if (per <= 0 || slot <= 0 || per * slot > snapP->dataBytesPerFileBlock || (b + 1) * per - 1 > INT32_MAX)
    return E_FILE_MUST_BE_COPIED;
  for (int64_t r = 0; r < per; r++)
  {
    const auto n = static_cast<uint32_t>(b * per + r);
    if (sgP->isMetadataFileNumber(n, snapP->snapId) || sgP->isMetadataFileNumber(n, olderId))
      return E_FILE_MUST_BE_COPIED;
  }
  Buffer *bufP = newBuffer(snapP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno err = snapP->readBlock(b, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  for (int64_t r = 0; err == E_OK && r < per; r++)
  {
    const auto *ip = reinterpret_cast<const Inode *>(dataOf(bufP) + r * slot);
    if (IB_status.get(ip->statusLevel) != INODE_DELETED)
      usedP->push_back(static_cast<int32_t>(b * per + r));
  }
  delete bufP;
  return err;
}

// Set while this thread hands a block over and refreshes its files.  A
// file the refresh binds may steal another from the full cache, whose
// release copies its inode first and so pushes its copy out of the
// emptied snapshot: such a push goes file by file instead of handing a
// further block over beneath this one (and binding its files in turn).
thread_local int handingOver = 0;

// The copy of inode inodeNum in snapshot snapId locked xw on its own,
// which takes every other node's image of it away, and this node's image
// dropped with the address of its record, which the block's move changed
// (nothing of a snapshot's copy is dirty: it is only read).  The older
// snapshot's copies (readAgain) are read again at once from the block
// that is theirs now, as a file whose lock stays valid must keep a valid
// inode; the emptied snapshot's are read again by whoever locks them
// next.  A copy with no record to find (238) has no image to drop.
Errno refreshCopy(StripeGroup *sgP, int32_t inodeNum, int32_t snapId, bool readAgain)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(inodeNum, snapId), 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
  {
    FileMetadata &m = ofP->metadata;
    m.discardIndirects(0, INT64_MAX, 0, 0);
    m.invalidateInodeHeader();
    m.inodeDAm.setToNULL();
    if (readAgain && ofP->inodeLk.get_obj_status() == LkObj::valid)
    {
      err = m.getInode(GenNum(AnyGeneration), 0x06, nullptr);
      // Not readable now: the lock goes invalid with the image, and the
      // next user reads the inode afresh.
      if (err != E_OK)
        ofP->inodeLk.obj_status = LkObj::invalid;
    }
  }
  op.relAllLocks();
  TRACE_X(TRACE_fs, 2, 0x7B140044, "PVXDeleteSnapshotBlock: inode %d of snap %d refreshed err %d\n", inodeNum,
          snapId, err);
  return err == E_HOLE ? E_OK : err;
}

// The block moved, then the copies of its files in both snapshots
// refreshed one at a time (the older snapshot's first, each in inode
// order), so that no lock of the block's files is held while another is
// taken and no more than one file is bound at once.  Until a copy is
// refreshed its images stay as good as they were: the older snapshot's
// hold the very bytes it now owns, and the emptied snapshot's are passed
// over by the ditto resolution once it holds no record there.
Errno moveAndRefresh(StripeGroup *sgP, int32_t inodeNum, LLOpenFile *snapP, LLOpenFile *olderP)
{
  const int64_t b = inodeNum / snapP->recordsPerBlock;
  std::vector<int32_t> used;
  Errno err = inodesInUse(sgP, snapP, olderP->snapId, b, &used);
  if (err == E_OK)
    err = snapP->moveBlockToSnapshot(inodeNum, olderP);
  // Even a move that failed half-way may have handed the block over.
  if (err != E_FILE_MUST_BE_COPIED && !used.empty())
  {
    holdWhileArmed();
    handingOver++;
    Errno first = E_OK;
    for (const int32_t snapId : {olderP->snapId, snapP->snapId})
      for (const int32_t n : used)
      {
        Errno e = refreshCopy(sgP, n, snapId, snapId == olderP->snapId);
        if (first == E_OK)
          first = e;
      }
    handingOver--;
    if (err == E_OK)
      err = first;
  }
  TRACE_X(TRACE_fs, 1, 0x7B140043, "PVXDeleteSnapshotBlock: block %lld of snap %d into snap %d, %zu files, err %d\n",
          static_cast<long long>(b), snapP->snapId, olderP->snapId, used.size(), err);
  return err;
}

}  // namespace

Errno PVXDeleteSnapshotBlock(StripeGroup *sgP, int32_t inodeNum, LLOpenFile *snapP, LLOpenFile *olderP)
{
  if (inodeNum < 0 || snapP == nullptr || snapP->recordsPerBlock <= 0)
    return E_INVAL;
  const int64_t b = inodeNum / snapP->recordsPerBlock;
  RepDiskAddr snapDA;
  Errno err = inodeBlockAddr(snapP, b, &snapDA);
  // Nothing of its own there (a broken block is left as it is): nothing
  // to hand over.
  if (err == E_HOLE || (err == E_OK && (snapDA.isNULL() || snapDA.isBroken())))
    return E_OK;
  if (err != E_OK)
    return err;
  if (olderP == nullptr)
    return E_FILE_MUST_BE_COPIED;
  RepDiskAddr olderDA;
  err = inodeBlockAddr(olderP, b, &olderDA);
  if (err == E_OK && !(olderDA == snapDA))
    return E_FILE_MUST_BE_COPIED;
  if (err != E_OK && err != E_HOLE)
    return err;
  // A push that a steal started beneath another block's hand-over.
  if (handingOver > 0)
    return E_FILE_MUST_BE_COPIED;
  // The older snapshot reads this block through the emptied one (or a
  // move cut short gave it the block already): it takes the block whole.
  return moveAndRefresh(sgP, inodeNum, snapP, olderP);
}

bool snapCopyHasOwnRecord(StripeGroup *sgP, int32_t snapId, int32_t inodeNum)
{
  Errno err = E_OK;
  LLOpenFile *fileP = sgP->getSnapshotFileP(snapId, 1, &err);
  if (fileP == nullptr || fileP->recordsPerBlock <= 0 || inodeNum < 0)
    return false;
  RepDiskAddr da;
  err = inodeBlockAddr(fileP, inodeNum / fileP->recordsPerBlock, &da);
  return err == E_OK && !da.isNULL() && !da.isBroken();
}
