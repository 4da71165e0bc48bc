// The prompting pass over the recorded inode problems, the deletion of
// fatal inodes and the replication indicators (Fsck.h).
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t DeletedUid = 123456789;
const uint32_t DeletedGid = 987654321;

}  // namespace

// The line naming the inode's kind and its problems.
void Fsck::reportProblem(const InodeProblem *pP)
{
  char types[64];
  pP->errors.errorToString(types, sizeof types);
  const int iNum = static_cast<int>(pP->iNum);
  const int snapId = pP->snapId;
  const bool active = snapId == 0;
  const char *plain = inodeName(0, iNum, 0);
  const char *named = inodeName(1, iNum, snapId);
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if (active && pP->status == INODE_LOGFILE)
    (void)rprintf(RemoteStderr, FsckMsgSet, 33, "Error in log file inode %s: %s\n", plain, types);
  else if (active && iNum == descP->xAttrFileInode)
    (void)rprintf(RemoteStderr, FsckMsgSet, 34, "Error in extended attribute file inode %s: %s\n", plain, types);
  else if (active && iNum == 4)
    (void)rprintf(RemoteStderr, FsckMsgSet, 35, "Error in access control list file inode %s: %s\n", plain, types);
  else if (iNum == 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 89, "Error in inodes file inode %s: %s\n", named, types);
  else if (active && (iNum == INODENUM_BLOCKALLOC_FILE || descP->isAllocMapInode(iNum)))
    (void)rprintf(RemoteStderr, FsckMsgSet, 90, "Error in block allocation map file inode %s: %s\n", plain, types);
  else if (active && iNum == 2)
    (void)rprintf(RemoteStderr, FsckMsgSet, 91, "Error in inode allocation map file inode %s: %s\n", plain, types);
  else if (active && iNum == descP->userQFInode)
    (void)rprintf(RemoteStderr, FsckMsgSet, 36, "Error in user quota file inode %s: %s\n", plain, types);
  else if (active && iNum == descP->groupQFInode)
    (void)rprintf(RemoteStderr, FsckMsgSet, 37, "Error in group quota file inode %s: %s\n", plain, types);
  else if (active && iNum == descP->filesetQFInode)
    (void)rprintf(RemoteStderr, FsckMsgSet, 38, "Error in fileset quota file inode %s: %s\n", plain, types);
  else if (active && iNum == descP->policyInode)
    (void)rprintf(RemoteStderr, FsckMsgSet, 217, "Error in policy file inode %s: %s\n", plain, types);
  else if ((pP->flags & ProblemIsDir) != 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 40, "Error in directory inode %s: %s\n", named, types);
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 39, "Error in inode %s: %s\n", named, types);
}

Errno Fsck::promptInodeProblems(CheckPhase phase, unsigned fatalOnly, unsigned reservedOnly)
{
  if (problemListP->getCount() == 0)
    return E_OK;
  if ((fsckFlags & FsckVerbose) != 0)
    problemListP->dump(sock, 1);
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  Errno result = E_OK;
  bool reported = false;
  for (int n = 0; InodeProblem *pP = problemListP->getByIndex(n); n++)
  {
    const int iNum = static_cast<int>(pP->iNum);
    if ((reservedOnly && iNum > 5) || (pP->flags & ProblemNew) == 0)
      continue;
    if (fatalOnly && (!pP->errors.isFatal() || (pP->flags & (ProblemDelete | ProblemKeep)) != 0))
      continue;
    reportProblem(pP);
    reported = true;
    if (pP->errors.isFatal() && pP->snapId == 0 &&
        (iNum <= 2 || iNum == INODENUM_BLOCKALLOC_FILE || descP->isAllocMapInode(iNum)))
    {
      setFsckStatus(FsckUncorrectable);
      (void)rprintf(RemoteStderr, FsckMsgSet, 10, "Unable to continue.\n");
      result = E_INVAL;
      break;
    }
    pP->flags &= ~ProblemNew;
    Errno err = E_OK;
    Inode *inodeP = cacheP->inodeCacheP->getInode(iNum, pP->snapId, 0, &err);
    if (err == E_HOLE && pP->snapId != 0 && (phase == PhaseDirScan1 || phase == PhaseDirScan2))
    {
      // A snapshot's directory stored only in a newer one: the directory
      // passes read it there, and so its report does.
      inodeP = cacheP->inodeCacheP->getInode(iNum, pP->snapId, InodeCacheFollowDitto, &err);
    }
    if (err == E_HOLE && pP->snapId != 0)
      continue;
    if (inodeP != nullptr && err == E_VALIDATE)
    {
      // The image fails its checksum: it cannot be kept as it is.
      (void)rprintf(RemoteStderr, FsckMsgSet, 73, "Inode %s has an incorrect checksum.\n",
                    inodeName(0, iNum, pP->snapId));
      pP->fixed.set(CksumBad);
      markInodeFatal(pP, Prompt);
      continue;
    }
    if (inodeP == nullptr || (err != E_OK && err != E_BAD_REPLICA_SKIPPED))
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 16, "Error accessing inode %s.\n", inodeName(0, iNum, pP->snapId));
      (void)printErrnoMsg(sock, err, sgP);
      markInodeFatal(pP, Prompt);
      continue;
    }
    if (phase == PhaseDirScan1)
      checkOrFixInodeDir(iNum, pP->snapId, inodeP, 1, Prompt, cacheP, pP);
    else if (phase == PhaseDirScan2)
      checkOrFixDirEntries(iNum, pP->snapId, inodeP, Prompt, cacheP, pP);
    else
    {
      LOGASSERT_TEXT(phase == PhaseAllocScan, "phase == 2");
      checkOrFixInodeMeta(iNum, pP->snapId, inodeP, Prompt, PhaseNone, cacheP, pP);
    }
    (void)cacheP->indCacheP[0]->flushCache(inodeP);
    (void)cacheP->indCacheP[1]->flushCache(inodeP);
    (void)cacheP->inodeCacheP->flushCache();
  }
  (void)cacheP->inodeCacheP->flushCache();
  if (reported)
    (void)rprintf(RemoteStderr, 0, 0, "\n");
  cacheP->reinit();
  threadInfoP->putFreeCache(cacheP);
  return result;
}

void Fsck::fixFatalInodes()
{
  for (int n = 0; InodeProblem *pP = problemListP->getByIndex(n); n++)
  {
    if (!pP->errors.isFatal() || (pP->flags & ProblemDelete) == 0)
      continue;
    if (pP->iNum == 4 && pP->snapId == 0)
    {
      // The ACL file is made again, never freed.
      (void)recreateAclFile();
      continue;
    }
    (void)deallocInode(nullptr, static_cast<int>(pP->iNum), pP->snapId, (pP->flags & ProblemNoScan) != 0);
  }
}

Errno Fsck::deallocInode(FsckCache *cacheArgP, int iNum, int snapId, unsigned noScan)
{
  LOGASSERT_TEXT(sgP->fsP.get() != nullptr, "fsP != __null");
  // What the file system's maps allocated (lost+found, its blocks, new
  // logs) is written before the check changes the map files directly.
  flushMapsOfFileSystem();
  LOGASSERT_TEXT(!inodeSegCacheP->isDirty(), "iSegmentCacheP->isModified() == 0");
  LOGASSERT_TEXT(!blockSegCacheP->isDirty(), "bSegmentCacheP->isModified() == 0");
  inodeSegCacheP->reinit();
  blockSegCacheP->reinit();
  FsckCache *cacheP = cacheArgP != nullptr ? cacheArgP : threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  Errno err = E_OK;
  Inode *inodeP = cacheP->inodeCacheP->getInode(iNum, snapId, 0, &err);
  if (inodeP == nullptr || (err != E_OK && err != E_VALIDATE))
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 132, "Unable to delete inode %s.\n", inodeName(0, iNum, snapId));
    (void)printErrnoMsg(sock, err != E_OK ? err : E_INVAL, sgP);
    setFsckStatus(FsckDamageLeft);
    if (cacheArgP == nullptr)
      threadInfoP->putFreeCache(cacheP);
    return err != E_OK ? err : E_INVAL;
  }
  InodeProblem local{};
  local.init(iNum, snapId, static_cast<short>(IB_status.get(inodeP->statusLevel)));
  local.errors.set(InodeUnavail);
  local.flags |= ProblemNew;
  if (!noScan)
  {
    CheckInodeStatus st{};
    checkOrFixBlocks(iNum, snapId, inodeP, Fix, PhaseNone, cacheP, &st, &local);
    inodeP = cacheP->inodeCacheP->getInode(iNum, snapId, 0, &err);
  }
  if (inodeP != nullptr)
    writeDeletedImage(inodeP);
  cacheP->inodeCacheP->markDirty();
  err = cacheP->inodeCacheP->flushCache();
  if (err == E_OK && snapId == 0)
    err = freeInodeInMap(iNum);
  noteRepair();
  stats.add(FsckStats::InodesDeallocated, 1);
  stats.add(FsckStats::InodesAllocated, -1);
  cacheP->reinit();
  if (cacheArgP == nullptr)
    threadInfoP->putFreeCache(cacheP);
  return err;
}

void Fsck::writeDeletedImage(Inode *inodeP)
{
  IB_indirectionLevel.set(inodeP->statusLevel, INDIRECTION_DIRECT);
  IB_status.set(inodeP->statusLevel, INODE_DELETED);
  inodeP->fileSize.set(0);
  inodeP->nFullBlocks.set(0);
  inodeP->lastBlockSubblocks = 0;
  inodeP->nlink.set(0);
  inodeP->uid.set(DeletedUid);
  inodeP->gid.set(DeletedGid);
  DiskAddrContainer dac;
  dac.init(inodeP, descP);
  for (int i = 0; i <= dac.maxIndex; i++)
    dac.setDA(i, realInvDiskAddr96);
  Inode::seal(reinterpret_cast<char *>(inodeP), inodeSize);
}

// The inode's state in the inode allocation map made free.
Errno Fsck::freeInodeInMap(int iNum)
{
  return setInodeMapState(iNum, 3);
}

// The inode's 2-bit state in the inode allocation map set (0 in use, 3
// free), written at once.
Errno Fsck::setInodeMapState(int iNum, uint32_t state)
{
  int32_t region = 0, row = 0, bit = 0;
  Errno err = SGInodeMap::inode2IAllocSeg(iNum, descP->imapLayout, &region, &row, &bit);
  if (err != E_OK)
    return err;
  const int k = row * descP->imapLayout.nRegions + region;
  char *segP = inodeSegCacheP->getSegment(k, &err);
  if (segP == nullptr || (err != E_OK && err != E_VALIDATE))
    return err != E_OK ? err : E_INVAL;
  if (IAllocHeaderLen + 4 * (bit / 16 + 1) > bytesPerISegment)
    return E_INVAL;
  char *wordP = segP + IAllocHeaderLen + 4 * (bit / 16);
  const int shift = 30 - 2 * (bit % 16);
  StoreBe32(wordP, (LoadBe32(wordP) & ~(3u << shift)) | (state & 3u) << shift);
  inodeSegCacheP->markDirty();
  return inodeSegCacheP->flushCache();
}

Errno Fsck::checkAndFixSGRepFlags()
{
  int32_t *flags[4] = {&descP->userFilesExposed, &descP->metaFilesExposed, &descP->userFilesIllReplicated,
                       &descP->metaFilesIllReplicated};
  bool any = false;
  for (int i = 0; i < 4; i++)
  {
    pendingRepFlags[i] = *flags[i] == 0 ? 1 : 0;
    any = any || pendingRepFlags[i] != 0;
  }
  if (!any)
    return E_OK;
  (void)rprintf(RemoteStderr, FsckMsgSet, 128, "File system replication status indicators need to be modified.\n");
  if (getAnswer(FsckMsgSet, 129, "Change replication status indicators? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  return fixSGRepFlags();
}

Errno Fsck::fixSGRepFlags()
{
  int32_t *flags[4] = {&descP->userFilesExposed, &descP->metaFilesExposed, &descP->userFilesIllReplicated,
                       &descP->metaFilesIllReplicated};
  sgP->descMutex.acquire();
  for (int i = 0; i < 4; i++)
    if (pendingRepFlags[i] != 0)
      *flags[i] = 1;
  sgP->descMutex.release();
  Errno err = writeSGDescAndBcast(sgP, 0);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 130, "Unable to modify file system replication status indicators.\n");
    setFsckStatus(FsckDamageLeft);
  }
  else
    noteRepair();
  return err;
}
