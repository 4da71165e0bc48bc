// The commit of two blocks of a file that moved together (a directory
// block split in two) from whichever node changed them: the metanode's
// paired record, or the metanode asked for it (FileMetadata.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/DiskFlush.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kMaxPairRounds = 10000;

// Off the metanode: the metanode stores both addresses, so their space
// and every allocation this file logged are on disk first; once it
// answered, this node's copy of the block map shows them too (queued for
// the metanode as any change made here, which it already has).
Errno commitPairAtMetanode(FileMetadata *mP, int64_t blockA, const fsDiskAddr &oldA, const fsDiskAddr &newA,
                           int64_t blockB, const fsDiskAddr &oldB, const fsDiskAddr &newB)
{
  OpenFile *fP = mP->ofP.get();
  StripeGroup *sgP = fP->sgP.get();
  Errno err = sgP->commitNewSpace(newA, true);
  if (err == E_OK)
    err = sgP->commitNewSpace(newB, true);
  const int64_t lsn = __atomic_load_n(&fP->lastAllocLsn, __ATOMIC_ACQUIRE);
  LogFile *logP = sgP->logFileP.get();
  if (err == E_OK && lsn != 0 && logP != nullptr)
    err = logP->force(lsn);
  // The blocks themselves were written fresh, counted on this node's
  // disks for its own flushes: the metanode's writes that name them know
  // nothing of them.  A failed flush is met as a flush point meets it:
  // another file system's is not this commit's, a disk of this one goes
  // down first (what the blocks hold there counts for nothing then).
  if (err == E_OK)
  {
    FailedFlushes failed;
    err = DiskSched::flushWrittenDisks(true, static_cast<int64_t>(fP->getInodeNum()), &failed);
    if (err != E_OK && !failed.list.empty())
      err = DiskSched::settleFlushesOf(sgP, failed, true);
  }
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(fP->inodeLk.obj_status == LkObj::valid, "ofP->inodeLk.isValid()");
  err = MNodeMgr::DoubleUpdateDiskAddr(fP, mP->getFileSize(), blockA, oldA, newA, blockB, oldB, newB);
  if (err == E_OK)
    err = mP->updateDataBlockDiskAddr(blockA, nullptr, newA, 0, nullptr);
  if (err == E_OK)
    err = mP->updateDataBlockDiskAddr(blockB, nullptr, newB, 0, nullptr);
  return err;
}

}  // namespace

Errno FileMetadata::commitAddrPair(int64_t blockA, const fsDiskAddr &oldA, const fsDiskAddr &newA, int64_t blockB,
                                   const fsDiskAddr &oldB, const fsDiskAddr &newB, int64_t *lastLsnP,
                                   NewSpaceTail *allocAP, NewSpaceTail *allocBP, FreesTail *freesP)
{
  OpenFile *fP = ofP.get();
  for (int round = 0; round < kMaxPairRounds; round++)
  {
    if (mnodeStatusIs(fP, MN_ACTIVE))
      return doubleUpdateDiskAddr(fP, blockA, oldA, newA, fP, blockB, oldB, newB, lastLsnP, allocAP, allocBP,
                                  freesP);
    Errno err = commitPairAtMetanode(this, blockA, oldA, newA, blockB, oldB, newB);
    if (err != E_MNODE_REDIRECT)
      return err;
    // The metanode is gone or moved: this node runs for it.
    err = mnTryToBecomeMnode(fP, lm_ww, 0);
    if (err != E_OK)
      return err;
  }
  return E_MNODE_REDIRECT;
}
