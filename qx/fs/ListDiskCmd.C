// The list-disk command (qxlsdisk): one line per disk of the manager's
// descriptor with its attributes, status and availability, the quorum
// summary of the long form, and the warnings about the file system's
// state.  The descriptor's values are printed as the tables below name
// them; a value the tables do not know prints "??", never an index past
// them.
#include "qx/fs/DiskReportCmds.h"

#include <langinfo.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/fs/DiskCmds.h"
#include "qx/kernext/records/catalogRecords.h"
#include "qx/stripe/DiskStateText.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"

void (*listDiskObserverP)(StripeGroup *sgP, int argc, char **argv) = nullptr;

namespace {

const int ClusterTypeLC = 3;  // "LC": every disk is reached as a network shared disk

// A recovering disk is "recovering" while a start's repair holds the
// failure version it had when the repair began (fcvP, one word per slot;
// null outside a repair), else "unrecovered".
DiskStateText availabilityText(const SGDiskData &d, const int32_t *fcvP, int slot)
{
  if (d.availability == DiskRecovering && (fcvP == nullptr || fcvP[slot] != d.failureConfigVersion))
    return {93, "unrecovered  "};
  return diskAvailabilityText(d.availability);
}

struct ListDiskOptions
{
  unsigned showId = 0, onlyProblems = 0, longForm = 0, diskOpt = 0;
  bool quiet = false;  // "-x": as "-e", without the closing line
  const char *diskList = nullptr;
};

// 0 or 22 after the message and the usage.
Errno parseOptions(int fd, int argc, char **argv, ListDiskOptions *o)
{
  const char *prog = argv[0];
  for (int i = 2; i < argc; i++)
  {
    const char *a = argv[i];
    Errno err = E_OK;
    if (strcmp(a, "-i") == 0)
      err = dup_opt_chk(fd, &o->showId, a, usageQXListDisk, prog, -1);
    else if (strcmp(a, "-e") == 0)
      err = dup_opt_chk(fd, &o->onlyProblems, a, usageQXListDisk, prog, -1);
    else if (strcmp(a, "-L") == 0)
      err = dup_opt_chk(fd, &o->longForm, a, usageQXListDisk, prog, -1);
    else if (strcmp(a, "-d") == 0)
    {
      err = dup_opt_chk(fd, &o->diskOpt, a, usageQXListDisk, prog, argc - i);
      if (err == E_OK)
        o->diskList = argv[++i];
    }
    else if (strcmp(a, "-x") == 0)
      o->quiet = true;
    else
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, a);
      usageQXListDisk(fd, prog);
      err = E_INVAL;
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno printHeader(int fd, const ListDiskOptions &o, bool pools)
{
  if (o.longForm)
    return pools ? cprintf(fd, DiskReportMsgSet, 110,
                           "disk         driver   sector failure holds    holds                                    "
                           "storage\n"
                           "name         type       size   group metadata data  status        availability disk id "
                           "pool         remarks   \n"
                           "------------ -------- ------ ------- -------- ----- ------------- ------------ ------- "
                           "------------ ---------\n")
                 : cprintf(fd, DiskReportMsgSet, 108,
                           "disk         driver   sector failure holds    holds\n"
                           "name         type       size   group metadata data  status        availability disk id "
                           "remarks  \n"
                           "------------ -------- ------ ------- -------- ----- ------------- ------------ ------- "
                           "---------\n");
  if (o.showId)
    return pools ? cprintf(fd, DiskReportMsgSet, 111,
                           "disk         driver   sector failure holds    holds                                    "
                           "storage\n"
                           "name         type       size   group metadata data  status        availability disk id "
                           "pool\n"
                           "------------ -------- ------ ------- -------- ----- ------------- ------------ ------- "
                           "------------\n")
                 : cprintf(fd, DiskReportMsgSet, 107,
                           "disk         driver   sector failure holds    holds\n"
                           "name         type       size   group metadata data  status        availability disk id\n"
                           "------------ -------- ------ ------- -------- ----- ------------- ------------ -------\n");
  return pools ? cprintf(fd, DiskReportMsgSet, 109,
                         "disk         driver   sector failure holds    holds                            storage\n"
                         "name         type       size   group metadata data  status        availability pool\n"
                         "------------ -------- ------ ------- -------- ----- ------------- ------------ "
                         "------------\n")
               : cprintf(fd, DiskReportMsgSet, 106,
                         "disk         driver   sector failure holds    holds\n"
                         "name         type       size   group metadata data  status        availability\n"
                         "------------ -------- ------ ------- -------- ----- ------------- ------------\n");
}

bool isQuorumDisk(const SGDiskData &d)
{
  return d.quorumWeight[0] + d.quorumWeight[1] > 0;
}

// The yes and no words of the tool.
struct YesNo
{
  char *yes = nullptr, *no = nullptr;
  ~YesNo()
  {
    free(yes);
    free(no);
  }
};

void printRow(int fd, StripeGroup *sgP, const ListDiskOptions &o, const YesNo &words, int slot)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const SGDiskData &d = *g.getDiskData(slot + 1);
  const char *name = d.devNameHintP != nullptr ? d.devNameHintP : "";
  const char *driver = d.driverTypeP != nullptr ? d.driverTypeP : "";
  if (clusterType == ClusterTypeLC && strcmp(driver, "disk") == 0)
    driver = "nsd";
  (void)cprintf(fd, DiskReportMsgSet, 114, "%-12s %-8s %6d %7d %-8s %-5s ", name, driver, d.pSectorSize,
                d.failureGroupId, d.holdsMetadata ? words.yes : words.no, d.holdsData ? words.yes : words.no);
  const DiskStateText s = diskStatusText(d.status);
  // The repair's versions come and go under "Change SG desc".
  sgP->descMutex.acquire();
  const DiskStateText a = availabilityText(d, sgP->fcvP.get(), slot);
  sgP->descMutex.release();
  (void)cprintf(fd, DiskReportMsgSet, s.number, "%s", s.text);
  (void)cprintf(fd, DiskReportMsgSet, a.number, "%s", a.text);
  if (o.showId || o.longForm)
    (void)cprintf(fd, DiskReportMsgSet, 0, "%7d ", slot + 1);
  if (g.curFmtVersion > 900)
  {
    const char *pool = sgP->getStoragePoolName(d.storagePoolId);
    (void)cprintf(fd, DiskReportMsgSet, 116, "%-12s ", pool != nullptr ? pool : "");
  }
  if (o.longForm)
  {
    const bool desc = isQuorumDisk(d);
    const bool excl = sgP->isDiskExcluded(d.devNameHintP);
    (void)cprintf(fd, DiskReportMsgSet, 0, " %s%s%s", desc ? "desc" : "", desc && excl ? ":" : "", excl ? "excl" : "");
  }
  (void)cprintf(fd, DiskReportMsgSet, 0, "\n");
}

// A value of a quorum pair: one number when both agree.
void printPair(int fd, const int16_t v[2])
{
  if (v[0] == v[1])
    (void)cprintf(fd, DiskReportMsgSet, 0, "%d\n", v[0]);
  else
    (void)cprintf(fd, DiskReportMsgSet, 0, "{%d,%d}\n", v[0], v[1]);
}

void printQuorum(int fd, const StripeGroupDesc &g)
{
  int nQuorum = 0;
  bool migrating = false;
  for (int i = 1; i <= g.nDiskDataItems && i <= MAX_DISKS_PER_SG; i++)
    if (const SGDiskData *d = g.getDiskData(i))
    {
      nQuorum += isQuorumDisk(*d) ? 1 : 0;
      migrating = migrating || d->quorumWeight[0] != d->quorumWeight[1];
    }
  (void)cprintf(fd, DiskReportMsgSet, 115, "Number of quorum disks: %d ", nQuorum);
  if (migrating)
    (void)cprintf(fd, DiskReportMsgSet, 105, "(descriptor migration is in progress)\n");
  else
    (void)cprintf(fd, DiskReportMsgSet, 0, "\n");
  (void)cprintf(fd, DiskReportMsgSet, 103, "Read quorum value:      ");
  printPair(fd, g.readQuorum);
  (void)cprintf(fd, DiskReportMsgSet, 104, "Write quorum value:     ");
  printPair(fd, g.writeQuorum);
}

// A panic here leaves the mount without normal access until it is
// mounted again (and unmounted first while the kernel still has it).
void printPanicWarning(int fd, StripeGroup *sgP)
{
  if (!sgP->isPanicked() || sgP->mountId == 0 || StripeGroupCfg::kernel.getMountInfoByID == nullptr)
    return;
  MountInfoRecord info = {};
  const int rc = StripeGroupCfg::kernel.getMountInfoByID(sgP->mountId, &info);
  if (rc == 0)
    (void)eprintf(fd, DiskReportMsgSet, 297,
                  "\nAttention:\nDue to an earlier error normal access to this file system has been disabled.\n"
                  "Check error log for additional information.\n"
                  "After correcting the problem, the file system must be unmounted and then\n"
                  "mounted again to restore normal data access.\n");
  else if (rc == 52)
    (void)eprintf(fd, DiskReportMsgSet, 316,
                  "\nAttention:\nDue to an earlier error normal access to this file system has been disabled.\n"
                  "Check error log for additional information.\n"
                  "After correcting the problem, the file system must be\n"
                  "mounted again to restore normal data access.\n");
}

void printStateWarning(int fd, const StripeGroupDesc &g)
{
  if (g.userFilesExposed == 2 || g.metaFilesExposed == 2)
    (void)eprintf(fd, DiskReportMsgSet, 334,
                  "Attention: Due to an earlier configuration change the file system\n"
                  "may contain data that is at risk of being lost.\n");
  else if (g.userFilesIllReplicated == 2 || g.metaFilesIllReplicated == 2)
    (void)eprintf(fd, DiskReportMsgSet, 333,
                  "Attention: Due to an earlier configuration change the file system\n"
                  "is no longer properly replicated.\n");
  else if (g.userFilesUnbalanced == 2 || g.metaFilesUnbalanced == 2)
    (void)eprintf(fd, DiskReportMsgSet, 332,
                  "Attention: Due to an earlier configuration change the file system\n"
                  "is no longer properly balanced.\n");
}

// The rows of the listed slots; whether any was printed.
bool printRows(int fd, StripeGroup *sgP, const ListDiskOptions &o, const YesNo &words, const int *slots, int n,
               int *countedP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const bool onlyProblems = o.onlyProblems || o.quiet;
  bool printed = false;
  for (int k = 0; k < n; k++)
  {
    const SGDiskData *d = g.getDiskData(slots[k] + 1);
    if (d == nullptr || d->status <= NotInUse)
      continue;
    ++*countedP;
    if (onlyProblems && d->status == InUse && d->availability == DiskAvailable)
      continue;
    if (!printed)
      (void)printHeader(fd, o, g.curFmtVersion > 900);
    printed = true;
    printRow(fd, sgP, o, words, slots[k]);
  }
  return printed;
}

}  // namespace

void usageQXListDisk(int fd, const char *progPath)
{
  (void)eprintf(fd, DiskReportMsgSet, 21, "Usage: %s Device [-d \"DiskName[;DiskName]\" ] [-e] [-i] [-L]\n",
                diskCmdProgName(progPath));
}

Errno runQXListDisk(int fd, StripeGroup *sgP, int argc, char **argv)
{
  if (listDiskObserverP != nullptr)
    listDiskObserverP(sgP, argc, argv);
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, usageQXListDisk, argc > 0 ? argv[0] : "");
  if (err != E_OK)
    return err;
  ListDiskOptions o;
  err = parseOptions(fd, argc, argv, &o);
  int *slots = nullptr, n = 0;
  if (err == E_OK)
    err = ParseDiskList(fd, sgP, o.diskList, &slots, &n);
  YesNo words;
  if (err == E_OK)
    err = get_std_nls_str(fd, YESSTR, &words.yes);
  if (err == E_OK)
    err = get_std_nls_str(fd, NOSTR, &words.no);
  if (err != E_OK)
  {
    delete[] slots;
    return err;
  }
  int counted = 0;
  const bool printed = printRows(fd, sgP, o, words, slots, n, &counted);
  delete[] slots;
  if (o.longForm)
    printQuorum(fd, sgP->sgDesc);
  if (!printed && !o.quiet)
  {
    if (o.onlyProblems && counted > 0)
      (void)cprintf(fd, DiskReportMsgSet, 226, "All disks up and ready\n");
    else
      (void)cprintf(fd, DiskReportMsgSet, 227, "No disks\n");
  }
  printPanicWarning(fd, sgP);
  printStateWarning(fd, sgP->sgDesc);
  return E_OK;
}

void registerDiskReportCommands()
{
  setCmdHandler(CMD_LIST_DISK, sgCmdHandler<runQXListDisk>);
  setCmdHandler(CMD_NSD_ACCESS, sgCmdHandler<runQXNsdAccessInfo>);
  setCmdHandler(CMD_NSD_DISCOVERY, sgCmdHandler<runQXNsdDiscovery>);
}
