// Two disk transfers of a file's repair at once (see RepairCopyOverlap.h).
#include "qx/fs/RepairCopyOverlap.h"

#include "qx/fs/BufferRepair.h"

void RepairCopyOverlap::read(StripeGroup *sgP, RepairBlockCopy *cP)
{
  cP->result = readReplicasForCopy(sgP, cP->from, cP->to, cP->scratchPP, &cP->readErr, cP->inodeNum, cP->blockNum);
}

void RepairCopyOverlap::write(StripeGroup *sgP, RepairBlockCopy *cP)
{
  cP->result = writeCopiedReplicas(sgP, cP->to, *cP->scratchPP, cP->inodeNum, cP->blockNum);
}

void RepairCopyOverlap::runInTurn(StripeGroup *sgP, RepairBlockCopy *writeP, RepairBlockCopy *readP)
{
  if (writeP != nullptr && writeP->result == E_OK)
    write(sgP, writeP);
  if (readP != nullptr)
    read(sgP, readP);
}

void RepairCopyOverlap::run(RepairBlockCopy *writeP, RepairBlockCopy *readP)
{
  if (writeP == nullptr || writeP->result != E_OK || readP == nullptr)
  {
    // One transfer: no worker to wait for.
    runInTurn(sgP, writeP, readP);
    return;
  }
  stepWriteP = writeP;
  stepReadP = readP;
  init(0, 2, 0);
  // The steps record their own results; should no worker start, this
  // thread makes both transfers, one after the other.
  (void)doit(2, ParallelRestripeWorkerThread);
  stepWriteP = stepReadP = nullptr;
}

Errno RepairCopyOverlap::doOneStep(int step)
{
  if (step == 0)
    write(sgP, stepWriteP);
  else
    read(sgP, stepReadP);
  return E_OK;
}
