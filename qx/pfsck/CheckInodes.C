// The inode range check and the metadata checks of one inode (Fsck.h):
// every inode of a range in every inode file of the check, its replica
// counts, indirection level, block tree, size and checksum.  Scans only
// record (Check); the prompting pass repeats the checks with Prompt.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/UnusedInodeFields.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int TermPollInodes = 50;

}  // namespace

const char *Fsck::inodeName(int which, int iNum, int snapId)
{
  char *bufP = nameBuf[which & 1];
  if (snapId != 0)
    snprintf(bufP, sizeof nameBuf[0], "%d in snapshot id %d", iNum, snapId);
  else
    snprintf(bufP, sizeof nameBuf[0], "%d", iNum);
  return bufP;
}

bool Fsck::problemFound(InodeProblem *pP, FsckErrorType t, CheckFixAction action, int msgNo, const char *format,
                        int qNo, const char *question, ...)
{
  if (action == Check)
  {
    pP->errors.set(t);
    pP->flags |= ProblemNew;
    return false;
  }
  if (action == Prompt)
  {
    va_list ap;
    va_start(ap, question);
    (void)rprintf_v(RemoteStderr, FsckMsgSet, msgNo, format, ap);
    va_end(ap);
    if (getAnswer(FsckMsgSet, qNo, "%s", question) == 0)
    {
      setFsckStatus(FsckDamageLeft);
      return false;
    }
  }
  pP->fixed.set(t);
  noteRepair();
  return true;
}

// The inode's exposed and ill-replicated flags against what its block walk
// found, unless the file system's indicator says every such file is so.
void Fsck::checkRepStatus(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                          const CheckInodeStatus &st, InodeProblem *pP)
{
  const bool meta = isMetadataFile(sgP, iNum, snapId, inodeP);
  const int exposedAll = meta ? descP->metaFilesExposed : descP->userFilesExposed;
  const int illAll = meta ? descP->metaFilesIllReplicated : descP->userFilesIllReplicated;
  const bool exposedMissing = st.exposed != 0 && IB_exposed.get(inodeP->flagBits) == 0 && exposedAll != 2;
  const bool illMissing = st.illReplicated != 0 && IB_illReplicated.get(inodeP->flagBits) == 0 && illAll != 2;
  if (!exposedMissing && !illMissing)
    return;
  if (!problemFound(pP, RepStatusBad, action, 64, "Inode %s has an incorrect replication status.\n", 65,
                    "Correct status? ", inodeName(0, iNum, snapId)))
    return;
  IB_exposed.set(inodeP->flagBits, st.exposed != 0 ? 1 : 0);
  IB_illReplicated.set(inodeP->flagBits, st.illReplicated != 0 ? 1 : 0);
  resealInode(inodeP, cacheP);
}

void Fsck::resealInode(Inode *inodeP, FsckCache *cacheP)
{
  Inode::seal(reinterpret_cast<char *>(inodeP), inodeSize);
  cacheP->inodeCacheP->markDirty();
}

namespace {

// Tests hold the allocation pass's scan here to end the check mid-scan.
TriggerPoint holdFsckInodeScan("holdFsckInodeScan", "The inode scan waits while armed, until the check is ended");

}  // namespace

// The scan held while the trigger point is armed, until the check is told
// to end: its answer, or 0.
Errno Fsck::holdScanWhileArmed(CheckPhase phase)
{
  if (phase != PhaseAllocScan || !holdFsckInodeScan.goesOffStanding())
    return E_OK;
  Errno err = E_OK;
  while (holdFsckInodeScan.isEnabled() && (err = checkTerminated()) == E_OK)
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdFsckInodeScan trigger");
  return err;
}

Errno Fsck::checkInodeRange(int first, int last, CheckPhase phase)
{
  const int perBlock = descP->inodesPerBlock > 0 ? descP->inodesPerBlock : 1;
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  Errno result = E_OK;
  for (int64_t blockStart = first; blockStart <= last && result == E_OK;)
  {
    const int64_t blockEnd = std::min<int64_t>(blockStart - blockStart % perBlock + perBlock - 1, last);
    for (int f = 0; f < inode0.count() && result == E_OK; f++)
    {
      const int snapId = inode0.snapIdAt(f);
      for (int64_t i = blockStart; i <= blockEnd; i++)
      {
        if (i % TermPollInodes == 0 &&
            ((result = checkTerminated()) != E_OK || (result = holdScanWhileArmed(phase)) != E_OK))
          break;
        checkOneInode(static_cast<int>(i), snapId, phase, cacheP);
      }
    }
    blockStart = blockEnd + 1;
  }
  threadInfoP->putFreeCache(cacheP);
  return result;
}

void Fsck::checkOneInode(int i, int snapId, CheckPhase phase, FsckCache *cacheP)
{
  Errno err = E_OK;
  Inode *inodeP = cacheP->inodeCacheP->getInode(i, snapId, InodeCacheReportReread, &err);
  if (err == E_HOLE && snapId != 0)
    return;
  if (err != E_OK && err != E_BAD_REPLICA_SKIPPED)
  {
    // An inode that cannot be read is a problem, not an error of the scan.
    problemListP->getMutex().acquire();
    InodeProblem *pP = problemListP->findProblem(i, snapId, 0);
    if (pP == nullptr)
      pP = problemListP->newProblem(i, snapId, 0);
    if (pP != nullptr)
    {
      pP->errors.set(InodeUnavail);
      pP->flags |= ProblemNew | ProblemNoScan;
      if (err == E_VALIDATE)
        pP->errors.set(CksumBad);
    }
    problemListP->getMutex().release();
    return;
  }
  if (inodeP == nullptr || IB_status.get(inodeP->statusLevel) == INODE_DELETED)
    return;
  if (err == E_BAD_REPLICA_SKIPPED)
  {
    problemListP->getMutex().acquire();
    InodeProblem *pP = problemListP->findProblem(i, snapId, 0);
    if (pP == nullptr)
      pP = problemListP->newProblem(i, snapId, 0);
    if (pP != nullptr)
    {
      pP->errors.set(RepCorrupt);
      pP->flags |= ProblemNew;
    }
    problemListP->getMutex().release();
  }
  const bool offline = (fsckFlags & FsckOnline) == 0;
  if (phase == PhaseAllocScan && offline && snapId == 0 && inodeMapP->inRange(i) && inodeMapP->setInode(i) == 0 &&
      subblockMapP->getStartRegion() == 0)
    stats.add(FsckStats::InodesAllocated, 1);
  LOGASSERT_TEXT(phase >= PhaseReserved && phase <= PhaseFirstRef, "phase out of range");
  InodeProblem local{};
  InodeProblem *listedP = problemListP->findProblem(i, snapId, 1);
  InodeProblem *pP = listedP;
  if (pP == nullptr)
  {
    local.init(i, snapId, static_cast<short>(IB_status.get(inodeP->statusLevel)));
    if ((inodeP->mode.get() & 0xF000u) == 0x4000u)
      local.flags |= ProblemIsDir;
    pP = &local;
  }
  checkOrFixInodeMeta(i, snapId, inodeP, Check, phase, cacheP, pP);
  if (listedP == nullptr && local.errors.isError())
  {
    problemListP->getMutex().acquire();
    InodeProblem *newP = problemListP->findProblem(i, snapId, 0);
    if (newP == nullptr)
      newP = problemListP->newProblem(i, snapId, 0);
    if (newP != nullptr)
      newP->init(&local);
    problemListP->getMutex().release();
  }
}

// Rows 1 to 4: the replica counts.  0 when the inode may be walked.
void Fsck::checkReplicaCounts(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                              InodeProblem *pP)
{
  const auto fixCount = [&](uint8_t *countP, uint8_t value) {
    *countP = value;
    IB_illReplicated.set(inodeP->flagBits, 1);
    resealInode(inodeP, cacheP);
  };
  // The recording pass prints nothing: its many threads neither format
  // the name nor share the check's name buffer.
  const char *name = action == Check ? "" : inodeName(0, iNum, snapId);
  if (inodeP->maxMetadataReplicas < 1 || inodeP->maxMetadataReplicas > 2)
    if (problemFound(pP, RepCountBad, action, 80, "Inode %s has an incorrect maximum metadata replica count of %d.\n",
                     83, "Correct replication count? ", name, inodeP->maxMetadataReplicas))
      fixCount(&inodeP->maxMetadataReplicas, 1);
  if (inodeP->currentMetadataReplicas == 0 || inodeP->currentMetadataReplicas > inodeP->maxMetadataReplicas)
    if (problemFound(pP, RepCountBad, action, 79, "Inode %s has an incorrect current metadata replica count of %d.\n",
                     83, "Correct replication count? ", name, inodeP->currentMetadataReplicas))
      fixCount(&inodeP->currentMetadataReplicas,
               inodeP->maxMetadataReplicas == 1 || inodeP->maxMetadataReplicas == 2 ? inodeP->maxMetadataReplicas : 1);
  if (inodeP->maxDataReplicas < 1 || inodeP->maxDataReplicas > 2)
    if (problemFound(pP, RepCountBad, action, 82, "Inode %s has an incorrect maximum user data replica count of %d.\n",
                     83, "Correct replication count? ", name, inodeP->maxDataReplicas))
      fixCount(&inodeP->maxDataReplicas, 1);
  if (inodeP->currentDataReplicas == 0 || inodeP->currentDataReplicas > inodeP->maxDataReplicas)
    if (problemFound(pP, RepCountBad, action, 81, "Inode %s has an incorrect current user data replica count of %d.\n",
                     83, "Correct replication count? ", name, inodeP->currentDataReplicas))
      fixCount(&inodeP->currentDataReplicas,
               inodeP->maxDataReplicas == 1 || inodeP->maxDataReplicas == 2 ? inodeP->maxDataReplicas : 1);
  if (descP->curFmtVersion > 901 && inodeP->filesetId.get() > 999)
    if (problemFound(pP, BadFilesetId, action, 253,
                     "Inode %s has an invalid fileset id of %d.\nPatching will result in resetting the fileset id to "
                     "%d\n",
                     254, "Reset fileset id? ", name, static_cast<int>(inodeP->filesetId.get()), 0))
    {
      inodeP->filesetId.set(0);
      resealInode(inodeP, cacheP);
    }
}

// Row 6: the fields the format leaves unused are zero.
void Fsck::checkUnusedFields(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                             InodeProblem *pP)
{
  if (!scrubUnusedInodeFields(descP, inodeP, false))
    return;
  if (problemFound(pP, ReservedBad, action, 177,
                   "Inode %s has an unused field which is currently nonzero.\nIt is safe to allow correction of this "
                   "field.\n",
                   178, "Zero unused field? ", inodeName(0, iNum, snapId)))
  {
    (void)scrubUnusedInodeFields(descP, inodeP, true);
    resealInode(inodeP, cacheP);
  }
}

// Rows 7 to 9: the indirection level.  False when the walk must not run.
bool Fsck::checkLevel(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                      InodeProblem *pP)
{
  const int level = IB_indirectionLevel.get(inodeP->statusLevel);
  const char *name = action == Check ? "" : inodeName(0, iNum, snapId);
  bool bad = false;
  if (level == INDIRECTION_INODE && !InodeModeIsDevice(inodeP->mode.get()))
  {
    bad = true;
    if (action == Prompt)
      (void)rprintf(RemoteStderr, FsckMsgSet, 85,
                    "Inode %s has an indirection level of %d but is not a block or character device.\n", name, level);
  }
  else if (level >= 3 && descP->curFmtVersion <= 7)
  {
    bad = true;
    if (action == Prompt)
      (void)rprintf(RemoteStderr, FsckMsgSet, 76, "Inode %s has an incorrect indirection level of %d.\n", name, level);
  }
  if (bad)
  {
    pP->errors.set(LevelBad);
    pP->flags |= ProblemNoScan | (action == Check ? ProblemNew : 0);
    if (action != Check)
    {
      pP->fixed.set(LevelBad);
      markInodeFatal(pP, action);
    }
    return false;
  }
  if (level == INDIRECTION_INODE && static_cast<int64_t>(inodeP->fileSize.get()) != 4)
    if (problemFound(pP, SpecialBad, action, 84, "Inode %s device special file has an incorrect size of %lld.\n", 69,
                     "Correct file size? ", name, static_cast<long long>(inodeP->fileSize.get())))
    {
      inodeP->fileSize.set(4);
      resealInode(inodeP, cacheP);
    }
  return true;
}

void Fsck::checkOrFixInodeMeta(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                               FsckCache *cacheP, InodeProblem *pP)
{
  LOGASSERT_TEXT(action == Check || ((action == Prompt || action == Fix) && sgP->fsP.get() != nullptr),
                 "action == Check || ((action == Prompt || action == Fix) && sgP->getFsP() != __null)");
  checkReplicaCounts(iNum, snapId, inodeP, action, cacheP, pP);
  checkUnusedFields(iNum, snapId, inodeP, action, cacheP, pP);
  if (!checkLevel(iNum, snapId, inodeP, action, cacheP, pP))
    return;
  CheckInodeStatus st{};
  // Maximum replica counts that cannot be right are walked as the repair
  // leaves them (1), on a copy when they stay, so that the scan marks the
  // blocks the file keeps.
  Inode *walkP = inodeP;
  std::unique_ptr<char[]> copy;
  const auto badMax = [](uint8_t m) { return m < 1 || m > 2; };
  if (badMax(inodeP->maxMetadataReplicas) || badMax(inodeP->maxDataReplicas))
  {
    copy.reset(new char[inodeSize]);
    memcpy(copy.get(), inodeP, static_cast<size_t>(inodeSize));
    walkP = reinterpret_cast<Inode *>(copy.get());
    if (badMax(walkP->maxMetadataReplicas))
      walkP->maxMetadataReplicas = walkP->currentMetadataReplicas = 1;
    if (badMax(walkP->maxDataReplicas))
      walkP->maxDataReplicas = walkP->currentDataReplicas = 1;
  }
  checkOrFixBlocks(iNum, snapId, walkP, action, phase, cacheP, &st, pP);
  if (action == Check && phase == PhaseAllocScan)
  {
    const int f = 1 << IB_fblockSize.get(inodeP->flagBits);
    if (pP->errors.isFatal())
    {
      const int64_t last = st.lastDataBlockCopies;
      const int64_t deletable = (st.dataAddrs - last) * f + last * inodeP->lastBlockSubblocks;
      if (deletable > pP->blocksDeletable)
        pP->blocksDeletable = deletable;
    }
    if (subblockMapP->getStartRegion() == 0)
    {
      stats.add(FsckStats::Addresses, st.dataAddrs);
      stats.add(FsckStats::AddressesSuspended, st.suspendedAddrs);
    }
    stats.add(FsckStats::SubblocksHyperAllocated, st.hyperAllocated);
  }
  if (!pP->errors.isFatal())
    checkRepStatus(iNum, snapId, inodeP, action, cacheP, st, pP);
  const bool offline = (fsckFlags & FsckOnline) == 0;
  if (!pP->errors.isFatal() && (action != Check || offline))
    checkOrFixSize(iNum, snapId, inodeP, action, cacheP, &st, pP);
  const uint32_t stored = inodeP->checksum.get();
  if (pP->errors.word == 0 && stored != NoChecksumWord &&
      stored != CalcChecksum(inodeP, inodeSize, Inode::checksumOffset))
    checksumBad(iNum, snapId, action, pP);
  if (pP->errors.get(RepCorrupt) && action != Check && !pP->fixed.get(RepCorrupt))
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 188, "Inode %s has a corrupt replica.\n", inodeName(0, iNum, snapId));
    if (action == Fix || getAnswer(FsckMsgSet, 189, "Re-write corrupt replica from a valid copy? ") != 0)
    {
      pP->fixed.set(RepCorrupt);
      noteRepair();
      cacheP->inodeCacheP->markDirty();
    }
    else
      setFsckStatus(FsckDamageLeft);
  }
}

void Fsck::checksumBad(int iNum, int snapId, CheckFixAction action, InodeProblem *pP)
{
  if (action == Check)
  {
    pP->errors.set(CksumBad);
    pP->flags |= ProblemNew;
    return;
  }
  (void)rprintf(RemoteStderr, FsckMsgSet, 73, "Inode %s has an incorrect checksum.\n", inodeName(0, iNum, snapId));
  pP->errors.set(CksumBad);
  pP->fixed.set(CksumBad);
  markInodeFatal(pP, action);
}

void Fsck::markInodeFatal(InodeProblem *pP, CheckFixAction action)
{
  if ((pP->flags & (ProblemDelete | ProblemKeep)) != 0 || action == Check)
    return;
  if (action == Fix || getAnswer(FsckMsgSet, 75, "Delete file? ") != 0)
  {
    pP->flags = (pP->flags | ProblemDelete) & ~ProblemKeep;
    return;
  }
  pP->flags = (pP->flags | ProblemKeep) & ~ProblemDelete;
  setFsckStatus(FsckDamageLeft);
}
