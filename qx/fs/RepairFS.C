// The repair of a whole file system (see RepairFS.h).  Output goes to the
// command tool in catalogue set 8; the tool is checked between the steps
// and a tool that has gone ends the run (50).
#include "qx/fs/RepairFS.h"

#include <stdint.h>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/InodeRecordRebuild.h"
#include "qx/fs/RepairLogSteps.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

int repairFSAnswer = -1;
int repairFSLastFlags = -1;
Errno (*repairFSRunP)(StripeGroup *sgP, int repairFlags) = nullptr;
int repairFSFlagsOverride = -1;
int repairFSFormatOverride = -1;

namespace {

// The format version the run's own steps go by.
int formatVersionOf(const StripeGroup *sgP)
{
  if (const int v = __atomic_load_n(&repairFSFormatOverride, __ATOMIC_SEQ_CST); v >= 0)
    return v;
  return sgP->sgDesc.curFmtVersion;
}

// Once armed, a run is held once it has registered, so that a test can
// start another meanwhile.
TriggerPoint holdRepairFS("holdRepairFS", "Hold a file system repair once it registered until disarmed");

}  // namespace

void holdWhileArmed()
{
  if (!holdRepairFS.goesOffStanding())
    return;
  while (holdRepairFS.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdRepairFS trigger");
}

namespace {

const int RepairMsgSet = 8;
// Past this severity a metadata phase ends the run.
const int SeverityEndsPhase = 6;

// One run: what its steps share.
class FSRepairRun
{
 public:
  FSRepairRun(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, int flags, int fd)
    : sgP(sgP), pools(pools), pools2(pools2), fd(fd),
      userFlags(flags & ~(REPAIR_REPORT_ATTENTION | REPAIR_META_EXPOSED)),
      metaFlags(userFlags | ((flags & REPAIR_META_EXPOSED) ? REPAIR_EXPOSED | REPAIR_REPLICATION : 0)),
      allFlags(flags), attention((flags & REPAIR_REPORT_ATTENTION) != 0)
  {
  }
  // The steps after the gate; metadataLost tells the caller what to add.
  Errno run(const NodeAddr *nodes, int nNodes);
  unsigned metadataLost = 0;

 private:
  Errno printPools();
  Errno descAndLogs();
  Errno metadataPhases();
  Errno inodeFiles(int *lastPctP);
  Errno inodeMapPhase();
  Errno filesetPhase();
  Errno userFiles(const NodeAddr *nodes, int nNodes);
  Errno lowerStates(bool user);
  void noteCounters();
  // The phase's result counted; true when it ends the run (printed).
  bool phaseEnds(int32_t inode, int32_t snapId, Errno err, int msg, const char *text);
  void sayMapUnreadable(Errno err);
  Errno phaseLine(int phase);

  StripeGroup *sgP;
  const SGPoolIdList *pools, *pools2;
  int fd;
  int userFlags, metaFlags, allFlags;
  bool attention;
  ErrorDetails details;
  unsigned inodeFlagsCurrent = 1;
  int32_t statusChanges = 0, suspensions = 0;
};

void FSRepairRun::noteCounters()
{
  statusChanges = __atomic_load_n(&sgP->nDiskStatusChanges, __ATOMIC_ACQUIRE);
  suspensions = __atomic_load_n(&sgP->nDiskSuspensions, __ATOMIC_ACQUIRE);
}

Errno FSRepairRun::printPools()
{
  if (formatVersionOf(sgP) <= 900 || RepairPoolListed(*pools, AllPoolsId) || pools->poolIdsP == nullptr)
    return E_OK;
  auto name = [&](int i) {
    const char *n = sgP->getStoragePoolName(pools->poolIdsP[i] & 0xFFFF);
    return n != nullptr ? n : "?";
  };
  if (pools->nPools == 1)
    return cprintf(fd, RepairMsgSet, 111, "Scanning %s storage pool\n", name(0));
  Errno err = cprintf(fd, RepairMsgSet, 112, "Scanning storage pools:");
  for (int i = 0; err == E_OK && i < pools->nPools && i < SGPoolIdList::MaxPools; i++)
    err = cprintf(fd, 0, 0, " %s", name(i));
  return err == E_OK ? cprintf(fd, 0, 0, "\n") : err;
}

// The descriptor on recovering disks, then the recovery logs.
Errno FSRepairRun::descAndLogs()
{
  if (allFlags & REPAIR_MISSED_UPDATES)
  {
    Errno err = sgP->sgDesc.repairSGDesc(sgP);
    if (err != E_OK)
    {
      (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
      return err;
    }
    err = chk_for_client_term(fd);
    if (err != E_OK)
      return err;
  }
  return repairLogs(sgP, allFlags, fd);
}

bool FSRepairRun::phaseEnds(int32_t inode, int32_t snapId, Errno err, int msg, const char *text)
{
  (void)details.update(inode, snapId, err);
  if (ErrorSeverity(metaFlags, err) <= SeverityEndsPhase)
    return false;
  (void)eprintf(fd, RepairMsgSet, msg, "%s", text);
  (void)printErrnoMsg(fd, err, sgP);
  sayMapUnreadable(err);
  return true;
}

// A metadata phase out of space while parts of the system pool's
// allocation map cannot be read: the space they hold is not free to use,
// which the bare "no space" would hide.
void FSRepairRun::sayMapUnreadable(Errno err)
{
  int32_t total = 0;
  const int32_t broken = err == E_NOSPC ? AllocMgrBrokenRegions(sgP, 0, &total) : 0;
  if (broken <= 0)
    return;
  const char *name = sgP->getStoragePoolName(0);
  (void)eprintf(fd, -1, -1,
                "%d of the %d regions of the allocation map of storage pool '%s' cannot be read (their blocks "
                "are lost or out of reach): the free space they hold cannot be used.\n",
                broken, total, name != nullptr ? name : "system");
}

Errno FSRepairRun::phaseLine(int phase)
{
  Errno err = chk_for_client_term(fd);
  if (err == E_OK)
    err = cprintf(fd, RepairMsgSet, 140, "Scan completed successfully.\n");
  if (err == E_OK && phase > 0)
    err = cprintf(fd, RepairMsgSet, 177, "Scanning file system metadata, phase %d ... \n", phase);
  return err;
}

// Phase 1: the inode file of the active file system and of each snapshot.
Errno FSRepairRun::inodeFiles(int *lastPctP)
{
  const int nSlots = sgP->sgDesc.nSGSnapItems > 0 ? sgP->sgDesc.nSGSnapItems : 0;
  const int inodeSize = sgP->sgDesc.inodeSize;
  for (int slot = 0; slot <= nSlots; slot++)
  {
    SGSnapId snapId = 0;
    LLOpenFile *fileP = nullptr;
    Errno err = E_OK;
    Errno openErr = E_OK;
    if (!RepairInodeFileOfSlot(sgP, slot, &snapId, &fileP, &openErr))
      continue;
    if (fileP == nullptr || fileP->inodeP == nullptr || inodeSize <= 0)
      err = E_VITAL_LOST;
    else
    {
      const int64_t records = static_cast<int64_t>(fileP->inodeP->fileSize.get()) / inodeSize;
      LLOpenFile::LLRepairHelpers helpers{records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records),
                                          Inode::validateInode,
                                          reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize))};
      // A block of the active inode file on disks deleted as lost alone
      // is made again from the inodes this node caches.
      if (fileP->snapId == SNAPID_ROOT)
      {
        helpers.rebuildFn = RebuildInodeRecords;
        helpers.rebuildArg = sgP;
      }
      err = fileP->repairFile(metaFlags, &helpers, &inodeFlagsCurrent, &metadataLost, slot, nSlots + 1, lastPctP,
                              fd);
    }
    if (err == E_VITAL_LOST)
    {
      metadataLost = 0;
      SayInodeFileUnreachable(fd, sgP, snapId, fileP == nullptr ? openErr : E_OK);
      return err;
    }
    if (phaseEnds(0, snapId, err, 150, "Error processing inodes.\n"))
      return err;
  }
  return E_OK;
}

Errno FSRepairRun::inodeMapPhase()
{
  FileSystem *fsP = sgP->fsP.get();
  const Errno err = fsP != nullptr && fsP->inodeMapP != nullptr
                      ? fsP->inodeMapP->repairFile(metaFlags, &inodeFlagsCurrent, &metadataLost, fd)
                      : E_LLFILE_NOT_OPEN;
  return phaseEnds(INODENUM_IALLOC_FILE, 0, err, 152, "Error processing inode allocation map.\n") ? err : E_OK;
}

Errno FSRepairRun::filesetPhase()
{
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  const Errno err = fmP != nullptr ? fmP->repairFile(metaFlags, &inodeFlagsCurrent, &metadataLost, fd)
                                   : E_LLFILE_NOT_OPEN;
  return phaseEnds(sgP->sgDesc.filesetMetadataFileInode, 0, err, 133, "Error processing fileset metadata file.\n")
           ? err
           : E_OK;
}

Errno FSRepairRun::metadataPhases()
{
  inodeFlagsCurrent = 1;
  int lastPct = 0;
  Errno err = inodeFiles(&lastPct);
  if (err == E_OK)
    err = phaseLine(2);
  if (err != E_OK)
    return err;
  SGAllocSet *setP = sgP->allocSetP.get();
  err = setP != nullptr ? setP->repairFiles(metaFlags, &inodeFlagsCurrent, &metadataLost, &details, fd)
                        : E_LLFILE_NOT_OPEN;
  if (setP == nullptr)
    (void)details.update(INODENUM_BLOCKALLOC_FILE, 0, err);
  if (ErrorSeverity(metaFlags, err) > SeverityEndsPhase)
    return err;
  err = phaseLine(3);
  if (err == E_OK)
    err = inodeMapPhase();
  if (err == E_OK)
    err = phaseLine(0);
  if (err == E_OK && formatVersionOf(sgP) > 901)
  {
    err = cprintf(fd, RepairMsgSet, 177, "Scanning file system metadata, phase %d ... \n", 4);
    if (err == E_OK)
      err = filesetPhase();
    if (err == E_OK)
      err = phaseLine(0);
  }
  if (err == E_OK && inodeFlagsCurrent == 1)
    err = lowerStates(false);
  return err;
}

// After a complete pass of a class of files, the states its flags and
// unchanged guards cover go from "all" to "some": only files whose own
// flags are still set remain candidates.
Errno FSRepairRun::lowerStates(bool user)
{
  const int flags = user ? userFlags : metaFlags;
  sgP->descMutex.acquire();
  StripeGroupDesc &d = sgP->sgDesc;
  const bool suspended = sgP->nDiskSuspensions != suspensions;
  const bool changed = sgP->nDiskStatusChanges != statusChanges;
  bool any = false;
  auto lower = [&](bool wanted, int32_t &state) {
    if (wanted && state == RepairStateAll)
    {
      state = RepairStateSome;
      any = true;
    }
  };
  lower((flags & REPAIR_EXPOSED) && !suspended, user ? d.userFilesExposed : d.metaFilesExposed);
  lower((flags & REPAIR_REPLICATION) && !suspended, user ? d.userFilesIllReplicated : d.metaFilesIllReplicated);
  lower((flags & REPAIR_REBALANCE) && !changed, user ? d.userFilesUnbalanced : d.metaFilesUnbalanced);
  Errno err = E_OK;
  if (any)
  {
    d.qxchfsVersion++;
    err = writeSGDescAndBcast(sgP, 0);
  }
  sgP->descMutex.release();
  if (err != E_OK)
    (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
  return err;
}

}  // namespace

Errno waitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP)
{
  Errno err = sgP->fsP.isNull() ? E_OK : syncFS(sgP, 0, nullptr, nullptr);
  if (err != E_OK)
    return err;
  // The inodes other nodes made and hold dirty are not in the inode file
  // on disk yet: the manager has every mounting node write them first.
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP != nullptr && mgrP->isSGMgr())
    err = bcastWaitForReplicatedWritesAndFlushNewInodes(sgP);
  return err;
}

namespace {

Errno FSRepairRun::userFiles(const NodeAddr *nodes, int nNodes)
{
  Errno err = chk_for_client_term(fd);
  if (err == E_OK)
    err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err == E_OK)
    err = cprintf(fd, RepairMsgSet, 153, "Scanning user file metadata ...\n");
  if (err != E_OK)
    return err;
  noteCounters();
  inodeFlagsCurrent = 1;
  err = waitForReplicatedWritesAndFlushNewInodes(sgP);
  if (err != E_OK)
    return err;
  err = ParallelInodeTraverse(sgP, *pools, *pools2, PitForRestripe, userFlags, nodes, nNodes, 1, &details, fd, nullptr,
                              PitNoFileset);
  if (err != E_OK)
  {
    (void)eprintf(fd, RepairMsgSet, 154, "Error processing user file metadata.\n");
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  (void)details.print(fd, sgP, attention);
  Errno worst = E_OK;
  err = details.err;
  if (!IsFatalRepairError(userFlags, err, &worst) && inodeFlagsCurrent == 1)
  {
    const Errno werr = lowerStates(true);
    if (werr != E_OK)
      err = werr;
  }
  return err;
}

Errno FSRepairRun::run(const NodeAddr *nodes, int nNodes)
{
  noteCounters();
  Errno err = printPools();
  const bool withMetadata = RepairPoolListed(*pools, 0);
  if (err == E_OK && withMetadata)
    err = cprintf(fd, RepairMsgSet, 177, "Scanning file system metadata, phase %d ... \n", 1);
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err == E_OK)
    err = descAndLogs();
  if (err == E_OK && withMetadata)
    err = metadataPhases();
  if (err != E_OK)
    return err;
  if (userFlags == 0)
  {
    (void)details.print(fd, sgP, attention);
    return details.err;
  }
  return userFiles(nodes, nNodes);
}

}  // namespace

Errno RepairOpenRecovered(StripeGroup *sgP, OpenFSForWhat what, int fd)
{
  Errno err = PVXOpenFS(sgP, what, 0, fd);
  if (err != E_OK)
    return err;
  err = SGMgrData::waitRecovered(sgP);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}

bool RepairInodeFileOfSlot(StripeGroup *sgP, int slot, SGSnapId *snapIdP, LLOpenFile **filePP, Errno *openErrP)
{
  *snapIdP = 0;
  *filePP = nullptr;
  if (openErrP != nullptr)
    *openErrP = E_OK;
  if (slot == 0)
  {
    *filePP = sgP->fsP.get() != nullptr ? sgP->fsP->inodeFileP : nullptr;
    return true;
  }
  if (sgP->getSnapIdViaIndex(slot - 1, snapIdP, nullptr) != E_OK)
    return false;
  Errno err = E_OK;
  *filePP = sgP->getSnapshotFileP(*snapIdP, 1, &err);
  if (openErrP != nullptr)
    *openErrP = err;
  return true;
}

void SayInodeFileUnreachable(int fd, StripeGroup *sgP, int32_t snapId, Errno openErr)
{
  if (snapId != SNAPID_ROOT && openErr == E_DATA_LOST)
    (void)eprintf(fd, -1, -1,
                  "Snapshot Id %d of %s cannot be scanned: its metadata has been lost.  Delete the snapshot, then "
                  "run the command again.\n",
                  static_cast<int>(snapId), sgP->getFullName());
  else
    (void)eprintf(fd, RepairMsgSet, 169, "Unable to access vital system metadata. File system corrupted.\n");
}

namespace {

// The repair of missed updates alone opens the file system without its
// recovery log.  Such an open joins no one, and the run then waits for
// the stripe group's recovery, which only a join starts: on a node that
// does not hold the file system open with its log (mounted nowhere, say)
// it would wait for ever.  There the run opens it for management.
OpenFSForWhat repairOpenPurpose(StripeGroup *sgP, int repairFlags)
{
  if ((repairFlags & ~(REPAIR_MISSED_UPDATES | REPAIR_REPORT_ATTENTION)) != 0)
    return OpenForMgmnt;
  (void)sgP->openCloseLock.acquireShared();
  const bool logOpen = !sgP->logFileP.isNull();
  sgP->openCloseLock.releaseShared();
  return logOpen ? OpenNoLog : OpenForMgmnt;
}

}  // namespace

Errno PVXRepairFS(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, int repairFlags, int fd,
                  const NodeAddr *nodes, int nNodes)
{
  TRACE_X(TRACE_fs, 1, 0x52465331, "PVXRepairFS: flags 0x%x nodes %d\n", repairFlags, nNodes);
  __atomic_store_n(&repairFSLastFlags, repairFlags, __ATOMIC_SEQ_CST);
  if (repairFSRunP != nullptr)
    return repairFSRunP(sgP, repairFlags);
  const int answer = __atomic_load_n(&repairFSAnswer, __ATOMIC_SEQ_CST);
  if (answer >= 0)
    return answer;
  if (pools == nullptr || pools2 == nullptr)
    return E_INVAL;
  if (const int f = __atomic_load_n(&repairFSFlagsOverride, __ATOMIC_SEQ_CST); f >= 0)
    repairFlags = f;
  Errno err = RepairOpenRecovered(sgP, repairOpenPurpose(sgP, repairFlags), fd);
  if (err != E_OK)
    return err;
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return E_NOTREADY;
  fsP->repairInfo.beginRepair(fd);
  holdWhileArmed();
  FSRepairRun r(sgP, pools, pools2, repairFlags, fd);
  err = r.run(nodes, nNodes);
  fsP->repairInfo.endRepair();
  if (r.metadataLost != 0)
    (void)eprintf(fd, RepairMsgSet, 167,
                  "Some unreplicated file system metadata has been lost. File system\n"
                  "               usable only in restricted mode.\n");
  return err;
}
