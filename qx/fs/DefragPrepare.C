// The new replica list of one block of a defragmentation run.
#include <errno.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DefragPrepare.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

DefragAnalysis::~DefragAnalysis() = default;

namespace {

void startEmpty(fsDiskAddr *daP, int nSubblocks)
{
  daP->setNULL();
  daP->nSubblocks = static_cast<uint8_t>(nSubblocks);
}

void markPrealloc(fsDiskAddr *daP)
{
  for (int r = 0; r < daP->nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
    if (!daP->da[r].isMarker() && !daP->da[r].isPhantom())
      daP->da[r].diskNum.set(daP->da[r].diskNum.get() | DA_FLAG_PREALLOC);
}

}  // namespace

Errno PrepareDefrag(const fsDiskAddr &src, DefragTargets *tP, int64_t *lsnP, defragData *ddP)
{
  startEmpty(&tP->newDA, src.nSubblocks);
  startEmpty(&tP->movedDA, src.nSubblocks);
  startEmpty(&tP->reservedDA, src.nSubblocks);
  startEmpty(&tP->oldDA, src.nSubblocks);
  for (int r = 0; src.isOK() && r < src.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
  {
    const DiskAddr96 &rep = src.da[r];
    const int diskIdx = rep.isMarker() ? -1 : rep.getDiskNum() - 1;
    int action = DEFRAG_KEEP;
    DiskAddr96 dest = *DiskAddr96::invalidDiskAddrP;
    if (ddP->diskInPass(diskIdx) && ddP->analysisP != nullptr)
    {
      int64_t lsn = 0;
      action = ddP->analysisP->defragAnalysis(diskIdx, src.nSubblocks, rep, &dest, &lsn);
      if (action == DEFRAG_MOVE && lsn > *lsnP)
        *lsnP = lsn;
    }
    if (action == DEFRAG_STOP)
      return E_PANIC;
    if (action != DEFRAG_MOVE)
    {
      tP->newDA.append(rep);
      continue;
    }
    // A fragment only ever moves within its own disk.
    LOGASSERT_TEXT(!dest.isMarker() && dest.getDiskNum() == rep.getDiskNum(),
                   "destination on the replica's disk");
    tP->newDA.append(dest);
    tP->movedDA.append(dest);
    tP->reservedDA.append(dest);
    tP->oldDA.append(rep);
  }
  Errno err = E_OK;
  if (tP->newDA.nValidDiskAddrs == 0)
  {
    tP->newDA.setBroken();
    err = E_DATA_LOST;
  }
  if (src.isOK() && src.da[0].isPhantom())
  {
    markPrealloc(&tP->newDA);
    markPrealloc(&tP->movedDA);
    markPrealloc(&tP->reservedDA);
    markPrealloc(&tP->oldDA);
  }
  TRACE_X(TRACE_defrag, 1, 0x44465031, "PrepareDefrag: %d replicas, %d move\n", src.nValidDiskAddrs,
          tP->movedDA.nValidDiskAddrs);
  return err;
}

void releaseDefragReservation(StripeGroup *sgP, fsDiskAddr *daP)
{
  if (daP->isOK() && !daP->isDITTO())
    if (BaseAllocMap *mapP = getAllocP(sgP); mapP != nullptr)
      (void)mapP->dealloc(*daP, 0, 0);
  daP->setNULL();
}
