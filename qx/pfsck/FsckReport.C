// The closing report of a check (Fsck.h): the statistics and the verdict
// with its exit status.
#include "qx/classes/basic/logAssert.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/InodeProblem.h"

void Fsck::printStats()
{
  FsckStats &s = stats;
  (void)rprintf(RemoteStdout, 0, 0, "\n");
  s.add(FsckStats::SubblocksAllocated, diskInfoP->getTotalSubblocks() - s.get(FsckStats::SubblocksFree));
  const bool online = (fsckFlags & FsckOnline) != 0;
  if (!online)
  {
    s.add(FsckStats::InodesRepairable, problemListP->getNumRepairable());
    s.add(FsckStats::InodesDamaged, problemListP->getNumFatal());
    s.add(FsckStats::InodesRepaired, problemListP->getNumNonFatalFixes());
    s.add(FsckStats::SubblocksDeletable, problemListP->getBlocksDeletable());
    (void)rprintf(RemoteStdout, FsckMsgSet, 133, "  %10d inodes\n", nInodes);
    static const struct
    {
      int msgNo;
      FsckStats::InodeCounter c;
      const char *format;
    } rows[] = {{134, FsckStats::InodesAllocated, "  %10d   allocated\n"},
                {135, FsckStats::InodesRepairable, "  %10d   repairable\n"},
                {136, FsckStats::InodesRepaired, "  %10d   repaired\n"},
                {137, FsckStats::InodesDamaged, "  %10d   damaged\n"},
                {138, FsckStats::InodesDeallocated, "  %10d   deallocated\n"},
                {139, FsckStats::InodesOrphaned, "  %10d   orphaned\n"},
                {140, FsckStats::InodesAttached, "  %10d   attached\n"}};
    for (const auto &r : rows)
      (void)rprintf(RemoteStdout, FsckMsgSet, r.msgNo, r.format, s.get(r.c));
    if (fluxarIsEnabled() && s.get(FsckStats::InodesHyperAllocated) > 0)
      (void)rprintf(RemoteStdout, FsckMsgSet, 141, "  %10d   fluxar hyper allocated\n",
                    s.get(FsckStats::InodesHyperAllocated));
    (void)rprintf(RemoteStdout, 0, 0, "\n");
  }
  const auto row = [&](int msgNo, const char *format, int64_t v) {
    (void)rprintf(RemoteStdout, FsckMsgSet, msgNo, format, static_cast<long long>(v));
  };
  row(142, "  %10lld subblocks\n", diskInfoP->getTotalSubblocks());
  row(143, "  %10lld   allocated\n", s.get(FsckStats::SubblocksAllocated));
  row(144, "  %10lld   unreferenced\n", s.get(FsckStats::SubblocksUnreferenced));
  if (!online)
    row(145, "  %10lld   deletable\n", s.get(FsckStats::SubblocksDeletable));
  row(146, "  %10lld   deallocated\n", s.get(FsckStats::SubblocksDeallocated));
  (void)rprintf(RemoteStdout, 0, 0, "\n");
  row(147, "  %10lld addresses\n", s.get(FsckStats::Addresses));
  row(148, "  %10lld   suspended\n", s.get(FsckStats::AddressesSuspended));
  if (fluxarIsEnabled() && s.get(FsckStats::SubblocksHyperAllocated) > 0)
    row(149, "  %10lld   fluxar hyper allocated\n", s.get(FsckStats::SubblocksHyperAllocated));
}

int Fsck::printExit(Errno lastErr, int code)
{
  if (dupFragListP->overflowed())
  {
    (void)rprintf(RemoteStdout, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 150,
                  "Limit of %d multiply referenced fragments exceeded.\nRe-execute command to find additional "
                  "multiply referenced fragments.\n",
                  dupFragListP->getUsed());
    setFsckStatus(FsckDamageLeft);
  }
  if (problemListP->overflowed())
  {
    (void)rprintf(RemoteStdout, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 151,
                  "Limit of %d problems exceeded.\nRe-execute command to find additional problems.\n",
                  problemListP->getCount());
    setFsckStatus(FsckDamageLeft);
  }
  const int status = getFsckStatus();
  const bool online = (fsckFlags & FsckOnline) != 0;
  (void)rprintf(RemoteStdout, 0, 0, "\n");
  if ((status & FsckEndedEarly) != 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 9, "File system check has ended prematurely.\n");
  if ((status & FsckUncorrectable) != 0)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 11, "Errors were encountered which could not be corrected.\n");
    if (online || (fsckFlags & FsckSingleInode) != 0)
      (void)rprintf(RemoteStderr, FsckMsgSet, 201, "Restart file system check in full offline mode.\n");
    else if ((fsckFlags & FsckNoChanges) == 0)
      (void)rprintf(RemoteStderr, FsckMsgSet, 158, "Restart file system check in read only mode (-n option).\n");
  }
  else if ((status & FsckDamageLeft) != 0)
  {
    if (online)
      (void)rprintf(RemoteStderr, FsckMsgSet, 155, "File system contains lost blocks.\n");
    else
      (void)rprintf(RemoteStderr, FsckMsgSet, 156, "File system contains unrepaired damage.\n");
  }
  else if ((status & FsckRepaired) != 0)
  {
    if (online)
      (void)rprintf(RemoteStdout, FsckMsgSet, 153, "File system lost blocks have been reclaimed.\n");
    else
      (void)rprintf(RemoteStdout, FsckMsgSet, 154, "File system has been repaired.\n");
  }
  else if (status == 0)
    (void)rprintf(RemoteStdout, FsckMsgSet, 152, "File system is clean.\n");
  if (code != 0 || lastErr != E_OK || status != 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 179, "Exit status %d:%d:%d.\n", lastErr, code, status);
  return status;
}
