// The analysis of one replica of a block in a defragmentation pass
// (DefragRun.h): whether its fragment moves and where to, over the
// per-disk plates, holes and done blocks, the destination reserved in a
// hole through the allocation map under the log.
#include <new>

#include "qx/defrag/DefragPerDisk.h"
#include "qx/defrag/DefragRun.h"
#include "qx/defrag/DefragTrace.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// Attempts per hole size before the next size is tried.
const int MaxHoleAttempts = 4;

int popcount32(uint32_t v)
{
  return __builtin_popcount(v);
}

blockObj blockRecord(uint32_t blockNum, uint32_t status)
{
  blockObj b;
  b.blockNum = blockNum;
  b.status = status;
  b.used = static_cast<uint8_t>(32 - popcount32(status));
  return b;
}

}  // namespace

int check_analysis_return(int outcome)
{
  switch (outcome)
  {
    case FRAGM_ALLOCATED_NEW:
    case FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT: return DEFRAG_MOVE;
    case FRAGM_IN_FULL_BLK_OUTCOME:
    case FRAGM_IN_CURRENT_PLATES:
    case FRAGM_IN_DONE_LIST:
    case FRAGM_IN_ALMOST_FULL_BLK:
    case FRAGM_MOVED_TO_DONELIST:
    case FRAGM_BECOME_PLATE:
    case FRAGM_ALLOC_ERROR: return DEFRAG_KEEP;
    default: return DEFRAG_KEEP_ERROR;
  }
}

const char *analysisOutcomeName(int outcome)
{
  switch (outcome)
  {
    case FRAGM_ALLOCATED_NEW: return "FRAGM_ALLOCATED_NEW";
    case FRAGM_IN_FULL_BLK_OUTCOME: return "FRAGM_IN_FULL_BLK";
    case FRAGM_IN_CURRENT_PLATES: return "FRAGM_IN_CURRENT_PLATES";
    case FRAGM_IN_DONE_LIST: return "FRAGM_IN_DONE_LIST";
    case FRAGM_IN_ALMOST_FULL_BLK: return "FRAGM_IN_ALMOST_FULL_BLK";
    case FRAGM_MOVED_TO_DONELIST: return "FRAGM_MOVED_TO_DONELIST";
    case FRAGM_BECOME_PLATE: return "FRAGM_BECOME_PLATE";
    case FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT: return "FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT";
    case QUEUE_INTERNAL_ERROR: return "QUEUE_INTERNAL_ERROR";
    case BLKMAP_ERROR: return "BLKMAP_ERROR";
    case FRAGM_ALLOC_ERROR: return "FRAGM_ALLOC_ERROR";
    default: return "??";
  }
}

Errno DefragRun::da2blkMap(const DiskAddr96 &a, uint32_t *statusP)
{
  *statusP = 0;
  const int disk = a.getDiskNum();
  if (sgP->sgDesc.getDiskData(disk) == nullptr || nSubblkBlk <= 0 || sgP->allocSetP.get() == nullptr)
    return E_INVAL;
  // The map in memory, not its segments on disk: those lag the log by
  // whatever was allocated and freed since they were last written.
  return sgP->allocSetP->getBlockStatus(disk - 1, static_cast<int64_t>(a.getSector()), statusP);
}

Errno DefragRun::reserveInMap(int diskIdx, int n, DiskAddr96 *destP, int64_t *lsnP, defragAllocResults *rP)
{
  if (sgP->allocSetP.get() == nullptr)
    return E_INVAL;
  return sgP->allocSetP->allocFromHole(diskIdx, n, destP, lsnP, rP);
}

int32_t DefragRun::alignSectorsOf(int diskIdx) const
{
  return diskInfoP != nullptr ? diskInfoP->getAlignSectors(diskIdx + 1) : 0;
}

int DefragRun::reserveInHole(defragDataPerDisk *pdP, int diskIdx, fragmHole *h, int b, bool exact,
                             DiskAddr96 *destP, int64_t *lsnP, bool *reservedP)
{
  blockObj *plate = h->plate;
  if (plate == nullptr || plate->searchHole(h) != 0)
    return QUEUE_INTERNAL_ERROR;
  const int32_t align = alignSectorsOf(diskIdx);
  const int64_t sector =
    static_cast<int64_t>(nSecSubblk) * (static_cast<int64_t>(plate->blockNum) * nSubblkBlk + h->start) - align;
  *destP = DiskAddr96(static_cast<uint32_t>(diskIdx + 1), static_cast<uint64_t>(sector));
  defragAllocResults r{};
  // Taken in memory only: the commit of the file's block map change logs
  // it, and a death before that leaves nothing taken.
  *lsnP = AllocUncommittedLsn;
  const Errno err = reserveInMap(diskIdx, b, destP, lsnP, &r);
  if (*lsnP == AllocUncommittedLsn)
    *lsnP = 0;
  if (err == E_PANIC)
    return -DEFRAG_STOP;
  if (err == 28 && r.resultCode == 2)
  {
    // The plate changed under the run (another node, or a file's own
    // allocation): a fresh record from the status the map holds.
    if (pdP->updatePlate(plate, blockRecord(plate->blockNum, r.chunkStatus)) != 0)
      return QUEUE_INTERNAL_ERROR;
    return -1;
  }
  if (err != E_OK)
    return FRAGM_ALLOC_ERROR;
  *reservedP = true;
  if (r.resultCode == 3)
  {
    const int oldKey = 32 - plate->used;
    plate->status = r.chunkStatus;
    plate->used = static_cast<uint8_t>(32 - popcount32(r.chunkStatus));
    if (exact)
      (void)plate->removeHole(&pdP->holes, &pdP->holePool, h);
    else
    {
      const int oldSize = h->size;
      h->start += b;
      h->size -= b;
      if (pdP->updateHoleList(oldSize, h) != 0)
        return QUEUE_INTERNAL_ERROR;
    }
    return pdP->updateFullList(oldKey, plate) != 0 ? QUEUE_INTERNAL_ERROR : FRAGM_ALLOCATED_NEW;
  }
  const uint32_t blockNum = plate->blockNum;
  if (pdP->updatePlate(plate, blockRecord(blockNum, r.chunkStatus)) != 0)
    return FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT;
  return pdP->findPlate(blockNum) != nullptr ? FRAGM_ALLOCATED_NEW : FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT;
}

// Up to four holes of one size: an outcome, or 0 when none gave a
// destination (*refreshedOutP: the last attempt ended in a refresh).
int DefragRun::tryHoles(defragDataPerDisk *pdP, int diskIdx, int size, int b, bool exact, DiskAddr96 *destP,
                        int64_t *lsnP, bool *reservedP, bool *refreshedOutP)
{
  *refreshedOutP = false;
  for (int attempt = 0; attempt < MaxHoleAttempts; attempt++)
  {
    auto *h = static_cast<fragmHole *>(pdP->holes.get_next_item(size));
    if (h == nullptr)
      return 0;
    const int rc = reserveInHole(pdP, diskIdx, h, b, exact, destP, lsnP, reservedP);
    if (rc != -1)
      return rc;
    *refreshedOutP = true;
  }
  return 0;
}

int DefragRun::defragAnalysis(int diskIdx, int b, const DiskAddr96 &replica, DiskAddr96 *destP, int64_t *lsnP)
{
  *destP = *DiskAddr96::invalidDiskAddrP;
  defragDataPerDisk *pdP = getdPerDiskPP(diskIdx);
  if (pdP == nullptr)
    return E_INVAL;
  bool reserved = false;
  int outcome = 0;
  uint32_t status = 0;
  const int64_t k = (static_cast<int64_t>(replica.getSector()) + alignSectorsOf(diskIdx)) /
                    (nSecSubblk > 0 ? nSecSubblk : 1);
  const uint32_t blockNum = static_cast<uint32_t>(k / (nSubblkBlk > 0 ? nSubblkBlk : 1));
  if (da2blkMap(replica, &status) != E_OK)
    outcome = BLKMAP_ERROR;
  // A status that shows the fragment's own subblocks free is older than
  // the fragment: nothing is decided on it.
  const int off = static_cast<int>(k % (nSubblkBlk > 0 ? nSubblkBlk : 1));
  if (outcome == 0 && (b < 1 || off + b > 32 || (status & ((0xFFFFFFFFu << (32 - b)) >> off)) != 0))
    outcome = BLKMAP_ERROR;
  blockObj B = blockRecord(blockNum, status);
  const int nFree = 32 - B.used;
  const bool alone = outcome == 0 && B.used == b;
  if (alone)
    pdP->nAloneFragms++, pdP->aloneSubblocks += b;
  if (outcome == BLKMAP_ERROR)
  {
  }
  else if (nFree == 0)
    outcome = FRAGM_IN_FULL_BLK_OUTCOME;
  else if (pdP->findPlate(blockNum) != nullptr)
    outcome = FRAGM_IN_CURRENT_PLATES;
  else if (pdP->isDone(blockNum))
    outcome = FRAGM_IN_DONE_LIST;
  else if (B.used == 31)
  {
    (void)pdP->updatedoneList(&B, 0);
    outcome = FRAGM_IN_ALMOST_FULL_BLK;
  }
  else if (pdP->checkConsistency(CHECK_POOLS | CHECK_LISTS) != 0)
    outcome = QUEUE_INTERNAL_ERROR;
  else
  {
    bool refreshed = false;
    outcome = b >= 1 && b < 32 ? tryHoles(pdP, diskIdx, b, b, true, destP, lsnP, &reserved, &refreshed) : 0;
    if (outcome == 0 && !refreshed)
    {
      (void)pdP->removeFullPlates();
      if (pdP->checkConsistency(CHECK_POOLS | CHECK_LISTS) != 0)
        outcome = QUEUE_INTERNAL_ERROR;
      else if (pdP->blockPool.nfree > 0 && !alone && pdP->insertPlate(B) == 0)
        outcome = FRAGM_BECOME_PLATE;
    }
    for (int size = b + 1; outcome == 0 && size < 32; size++)
      outcome = tryHoles(pdP, diskIdx, size, b, false, destP, lsnP, &reserved, &refreshed);
    if (outcome == 0)
    {
      if (pdP->blockPool.nfree > 0 && pdP->insertPlate(B) == 0)
        outcome = FRAGM_BECOME_PLATE;
      else if (nFree > pdP->fulls.fullest_plate() && pdP->replace_fullest_plate(B) == 0)
        outcome = FRAGM_BECOME_PLATE;
      else
      {
        (void)pdP->updatedoneList(&B, 0);
        outcome = FRAGM_MOVED_TO_DONELIST;
      }
    }
  }
  if (outcome == -DEFRAG_STOP)
    return DEFRAG_STOP;
  if (outcome == FRAGM_ALLOCATED_NEW && pdP->checkConsistency(CHECK_POOLS | CHECK_LISTS) != 0)
    outcome = QUEUE_INTERNAL_ERROR;
  (void)pdP->removeFullPlates();
  lastOutcome = outcome;
  int action = check_analysis_return(outcome);
  // A destination reserved is never left behind: with the lists found
  // inconsistent after it, the fragment still moves there rather than the
  // space staying taken by nothing.
  if (reserved && action != DEFRAG_MOVE)
    action = DEFRAG_MOVE;
  char bits[33];
  TRACE_X(TRACE_fs, 4, 0x44464741, "defragAnalysis: disk %d block %u status %s used %d b %d outcome %s action %d\n",
          diskIdx, blockNum, int2bitMap(status, bits, 32), B.used, b, analysisOutcomeName(outcome), action);
  if (action != DEFRAG_MOVE)
    *destP = *DiskAddr96::invalidDiskAddrP;
  else
    movesUnsettled++;
  return action;
}
