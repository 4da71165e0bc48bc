// The directory check of each snapshot (Fsck.h): once the active file
// system's namespace is settled, the two directory passes run again over
// every snapshot's inode file, each with its prompting pass, so that a
// damaged directory of a snapshot is named.  A snapshot is only reported,
// never repaired (the repair rule of the directory checks refuses every
// repair there).
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"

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

int Fsck::snapshotDirectories(Errno *errP)
{
  for (int i = 1; i < inode0.count(); i++)
  {
    const int snapId = inode0.snapIdAt(i);
    if (snapId <= 0)
      continue;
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
    if ((fsckFlags & FsckVeryVerbose) != 0)
      dumpDirCheckArray(sock, snapId);
  }
  return 0;
}
