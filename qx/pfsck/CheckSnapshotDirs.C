// The directory check of each snapshot (Fsck.h): once the active file
// system's namespace is settled, the two directory passes run again over
// every snapshot's inode file, each with its prompting pass, then the
// circles of parents and the link counts, so that a damaged directory or
// link count of a snapshot is named.  A snapshot is only reported, never
// repaired (the repair rules of these checks refuse every repair there).
#include <string.h>

#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/tasking/Trace.h"

// The directory check's array as a fresh check has it: the entries of the
// inodes free in the next snapshot must not keep what the last one left.
Errno Fsck::clearDirCheckEntries()
{
  for (int64_t n = 0; n < nInodes; n++)
  {
    Errno err = E_OK;
    DirCheckEntry *eP = getDirCheckEntry(n, &err);
    if (eP == nullptr)
      return err;
    memset(eP, 0, sizeof(*eP));
    putDirCheckEntry(n);
  }
  return E_OK;
}

// The files the descriptor names, one reference each in the snapshot's
// entries, so that none of them is taken for an orphan there: the logs
// (marked as logs), the extended attribute, policy and allocation summary
// files, the quota files and the fileset file.  Read only: the checks of
// these references against the descriptor ran for the active file system.
void Fsck::countSnapshotReferences(int snapId)
{
  sgP->descMutex.acquire();
  std::vector<int> logs;
  for (int i = 0; i < descP->nLogDataItems && descP->logDataP != nullptr; i++)
    logs.push_back(descP->logDataP[i].logInodeNum);
  sgP->descMutex.release();
  for (int ino : logs)
  {
    Errno err = E_OK;
    DirCheckEntry *eP = ino > 5 && ino < nInodes ? getDirCheckEntry(ino, &err) : nullptr;
    if (eP == nullptr)
      continue;
    if ((eP->flags & (DirCheckEntry::InUse | DirCheckEntry::Dir)) == DirCheckEntry::InUse)
    {
      (void)eP->addCalcLink();
      __atomic_or_fetch(&eP->flags, DirCheckEntry::DotDotOk, __ATOMIC_RELAXED);
    }
    putDirCheckEntry(ino);
  }
  (void)checkAndFixXAttrPtr(snapId);
  (void)checkAndFixSumFilePtr(snapId);
  if (descP->curFmtVersion > 900)
    (void)checkAndFixPolicyFilePtr(snapId);
  countDescriptorReferences();
  if (hasFilesets())
  {
    countReference(descP->filesetMetadataFileInode);
    countUnlinkedFilesetRoots();
  }
}

// The root of a fileset other than the root fileset that no directory of
// the snapshot names: the fileset was unlinked when the snapshot was made
// (the active file system's table may no longer hold it).  Counted after
// the circles, as its ".." names itself.
void Fsck::countUnlinkedFilesetRoots()
{
  const uint32_t want = DirCheckEntry::InUse | DirCheckEntry::Dir | DirCheckEntry::FilesetRoot;
  for (int i = 6; i < nInodes; i++)
  {
    DirCheckEntry e;
    if (!readDirCheckEntry(i, &e))
      return;
    if ((e.flags & (want | DirCheckEntry::DotDotOk)) == want && e.filesetId != 0)
      changeDirCheckFlags(i, DirCheckEntry::DotDotOk, 0);
  }
}

int Fsck::snapshotDirectories(Errno *errP)
{
  for (int i = 1; i < inode0.count(); i++)
  {
    const int snapId = inode0.snapIdAt(i);
    if (snapId <= 0)
      continue;
    const Errno ferr = useSnapshotFilesets(snapId);
    if (ferr != E_OK)
      TRACE_X(TRACE_fs, 1, 0x33212001, "snapshot %d: fileset file unread, err %d: root flags not judged\n", snapId,
              ferr);
    const int code = snapshotDirectoriesOf(snapId, errP);
    useActiveFilesets();
    if (code != 0)
      return code;
  }
  return 0;
}

int Fsck::snapshotDirectoriesOf(int snapId, Errno *errP)
{
  if ((*errP = clearDirCheckEntries()) != E_OK || (*errP = dirPass(PhaseDirScan1, snapId)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 181, "Unable to complete directory scan.\n");
    return 15;
  }
  if ((*errP = promptInodeProblems(PhaseDirScan1, 0, 0)) != E_OK)
    return 16;
  if ((*errP = dirPass(PhaseDirScan2, snapId)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 181, "Unable to complete directory scan.\n");
    return 17;
  }
  if ((*errP = promptInodeProblems(PhaseDirScan2, 0, 0)) != E_OK)
    return 18;
  (void)checkAndFixCycles(snapId);
  countSnapshotReferences(snapId);
  (void)checkAndFixLinkAndOrphans(snapId);
  if ((fsckFlags & FsckVeryVerbose) != 0)
    dumpDirCheckArray(sock, snapId);
  return 0;
}
