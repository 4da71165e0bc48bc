// What a file system repair tells the command tool: the report of a run
// (ErrorDetails::print) and the gate that lets one run at a time on a
// node (RepairInfo).  Catalogue set 8.
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/RepairResult.h"

namespace {

const int ReportMsgSet = 8;

// One category of the report: its count and its line.
struct ReportLine
{
  int32_t ErrorDetails::*count;
  int number;
  const char *text;
};
const ReportLine reportLines[] = {
  {&ErrorDetails::repg, 143,
   "The desired replication factor exceeds the number of available failure groups.\n"},
  {&ErrorDetails::reps, 144, "Not enough space for the desired number of replicas.\n"},
  {&ErrorDetails::bal, 145, "Not enough space or available disks to properly balance the file.\n"},
  {&ErrorDetails::avail, 146, "Some data are unavailable.\n"},
  {&ErrorDetails::brok, 170, "Some data has been lost.\n"},
  {&ErrorDetails::other, 147, "Some data could not be read or written.\n"},
};

}  // namespace

Errno PrintFileCount(int sock, int count)
{
  if (count == 1)
    return eprintf(sock, ReportMsgSet, 108, "%5d file:  ", count);
  return eprintf(sock, ReportMsgSet, 109, "%5d files: ", count);
}

Errno ErrorDetails::print(int sock, StripeGroup *sgP, bool attention) const
{
  const int failed = total - ok;
  if (failed == 0)
    return cprintf(sock, ReportMsgSet, 140, "Scan completed successfully.\n");
  Errno err2 = E_OK;
  if (attention && avail == 0 && other == 0)
    err2 = total == 1
             ? eprintf(sock, ReportMsgSet, 165, "Attention: %d user or system files are not properly replicated:\n",
                       failed)
             : eprintf(sock, ReportMsgSet, 166,
                       "Attention: %d out of %d user or system files are not properly replicated:\n", failed, total);
  else
    err2 = total == 1 ? eprintf(sock, ReportMsgSet, 141, "Scan failed on %d user or system files:\n", failed)
                      : eprintf(sock, ReportMsgSet, 142, "Scan failed on %d out of %d user or system files:\n",
                                failed, total);
  for (const ReportLine &l : reportLines)
  {
    const int n = this->*l.count;
    if (err2 != E_OK || n <= 0)
      continue;
    if (n < failed)
      err2 = PrintFileCount(sock, n);
    if (err2 == E_OK)
      err2 = eprintf(sock, ReportMsgSet, l.number, "%s", l.text);
    if (err2 == E_OK && l.count == &ErrorDetails::other)
      err2 = printErrnoMsg(sock, err, sgP);
  }
  return err2;
}

void RepairInfo::beginRepair(int sock)
{
  repairMutex.acquire();
  while (nPendingRepairs > 0)
  {
    if (nPendingRepairs == 1)
      (void)cprintf(sock, ReportMsgSet, 155, "Waiting for pending file system scan to finish ...\n");
    else
      (void)cprintf(sock, ReportMsgSet, 156, "Waiting for %d pending file system scans to finish ...\n",
                    nPendingRepairs);
    (void)repairCond.wait(0, "waiting for pending repair");
  }
  nPendingRepairs++;
  repairMutex.release();
}

void RepairInfo::endRepair()
{
  repairMutex.acquire();
  nPendingRepairs--;
  repairCond.broadcast(E_OK);
  repairMutex.release();
}
