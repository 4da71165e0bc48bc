// The daemon's half of qxchfs (code 5): the change of a file system's
// attributes (striping, replication defaults and maxima, prefetch
// buffers, the long I/O time, token prefetching, I/O parallelism, the
// inode limit, DMAPI, locking and ACL semantics, the device name) and the
// format upgrade of -V.  Only values that differ from the descriptor's
// are applied, all at once; a command that changes nothing writes nothing.
#include "qx/fs/ChangeFSCmd.h"

#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSReportCmds.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetUpgrade.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/SGChfsChange.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {

const int ChfsMsgSet = ListFSMsgSet;  // qxchfs shares the attribute list's set
const int32_t ChfsIntMax = 2147483647;
const Errno E_NOT_ENABLED = 109;  // an option the file system's format lacks

const char *chfsProgBase(const char *path)
{
  const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
  return slash != nullptr ? slash + 1 : path != nullptr ? path : "qxchfs";
}

void usageQXCHFS(int fd, const char *progPath)
{
  (void)eprintf(fd, ChfsMsgSet, 63,
                "Usage: %s Device\n                     [-D {posix | nfs4}] \n"
                "                     [-k {posix | nfs4 | all}]\n"
                "                     [-m DefaultMetadataReplicas] [-M MaxMetadataReplicas]\n"
                "                     [-r DefaultDataReplicas] [-R MaxDataReplicas]\n"
                "                     [-p PrefetchBuffers]\n                     [-w MaxExpectedIOTime]\n"
                "                     [-x tokenPrefetchLevel]\n                     [-F MaxNumInodes]\n"
                "                     [-Q {yes | no}]\n                     [-V]\n",
                chfsProgBase(progPath));
  (void)eprintf(fd, ChfsMsgSet, 64, "                     [-s {random | balancedRandom | roundRobin");
  (void)eprintf(fd, ChfsMsgSet, 65, " | balancedRoundRobin");
  (void)eprintf(fd, ChfsMsgSet, 67, "}]\n");
  (void)eprintf(fd, ChfsMsgSet, 68, "[-z {yes | no}]\n");
}

// The most inodes the system pool's disks in use could hold, one subblock
// of data beside each inode.
int64_t inodeUpperLimit(const StripeGroupDesc &d)
{
  const int64_t sps = d.sectorsPerSubblock;
  int64_t subblocks = 0;
  for (int i = 1; i <= d.nDiskDataItems; i++)
  {
    const SGDiskData *dP = d.getDiskData(i);
    if (dP == nullptr || (dP->status != InUse && dP->status != Replacement) ||
        (d.curFmtVersion > 900 && dP->storagePoolId != 0) || sps < 1)
      continue;
    const int64_t sectors = dP->nSectors - static_cast<int64_t>(dP->alignSectors);
    if (sectors > 0)
      subblocks += sectors / sps;
  }
  const int64_t per = static_cast<int64_t>(d.subblockSize) + d.inodeSize;
  if (per <= 0)
    return 0;
  const int64_t limit = subblocks * d.subblockSize / per;
  return limit > ChfsIntMax ? ChfsIntMax : limit;
}

// The -F value checked against the file system: *maxP the new maximum.
Errno parseMaxInodes(int fd, StripeGroup *sgP, const char *value, int32_t *maxP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion <= 6)
  {
    (void)eprintf(fd, ChfsMsgSet, 80,
                  "The option '-F' is not enabled. Use option '-V' to enable most recent features.\n");
    return E_NOT_ENABLED;
  }
  if (sgP->fsP.get() == nullptr)
  {
    Errno err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
    if (err != E_OK)
      return err;
  }
  const int upper = static_cast<int>(inodeUpperLimit(d));
  int v = 0;
  Errno err = validate_and_cvt_int(fd, "-F", value, &v, 1, 1, d.nInodes, upper, 1);
  if (err != E_OK)
    return err;
  const int ipb = d.inodesPerBlock > 0 ? d.inodesPerBlock : 1;
  v = v / ipb * ipb;
  *maxP = v == 0 ? -1 : v;
  return E_OK;
}


TriggerPoint afterFilesetUpgrade("afterFilesetUpgrade", "Fail qxchfs -V after upgrading to filesets");
TriggerPoint crashFilesetUpgrade("crashFilesetUpgrade", "Crash qxchfs -V after upgrading to filesets");

const int32_t UpgradeVersion = 903;
// PVXCreateXAttrFile, set at the daemon's start-up; without it an upgrade
// that needs the file answers "not supported".
Errno (*createXAttrFileP)(StripeGroup *sgP, int32_t *inodeP) = nullptr;

// The options in the order the changes are marked; -V and -W come last.
enum ChfsOpt
{
  OptS, OptM, OptBigM, OptP, OptR, OptBigR, OptW, OptX, OptC, OptF, OptZ, OptD, OptK, OptV, OptBigW, NChfsOpts
};
const char *const chfsOptNames[NChfsOpts] = {"-s", "-m", "-M", "-p", "-r", "-R", "-w", "-x",
                                             "-c", "-F", "-z", "-D", "-k", "-V", "-W"};

struct ChfsArgs
{
  const char *prog = nullptr;
  bool given[NChfsOpts] = {};
  bool changed[NChfsOpts] = {};
  unsigned seen[NChfsOpts] = {};
  int value[NChfsOpts] = {};  // -w in milliseconds
  const char *newName = nullptr;
};

int replicaLimit(const StripeGroupDesc &d)
{
  return d.maxAllowedReplicas != 0 ? d.maxAllowedReplicas : d.inode0Addr.nValidDiskAddrs;
}

// -z: the format, and a change refused while the file system is in use.
Errno checkDmapiOption(int fd, StripeGroup *sgP, const char *value, int *outP)
{
  Errno err = validate_and_cvt_no_yes(fd, "-z", value, outP);
  if (err != E_OK || *outP == sgP->sgDesc.EnableDmapi)
    return err;
  sgP->mountMutex.acquire();
  if (sgP->mountedHere || sgP->useCount > 1)
  {
    (void)eprintf(fd, ChfsMsgSet, 83, "The option '-z' could not be changed. %s is still in use.\n",
                  sgP->getFullName());
    err = E_BUSY;
  }
  sgP->mountMutex.release();
  return err;
}

// The value of option k (not -V, -W, -z) checked and converted.
Errno parseOptionValue(int fd, StripeGroup *sgP, int k, const char *value, int *outP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int limit = replicaLimit(d);
  int choice = -1;
  Errno err = E_OK;
  switch (k)
  {
    case OptS:
      err = validate_and_cvt_str_choice(fd, "-s", value, &choice, "balancedRandom", "random", "roundRobin",
                                        "balancedRoundRobin", nullptr);
      *outP = choice + 1;
      return err;
    case OptP: return validate_and_cvt_int(fd, "-b", value, outP, 0, 1, 0, 256, 1);
    case OptM:
    case OptBigM:
    case OptR:
    case OptBigR: return validate_and_cvt_int(fd, chfsOptNames[k], value, outP, 0, 1, 1, limit, 1);
    case OptW: return validate_and_cvt_int(fd, "-w", value, outP, 0, 1, 0, ChfsIntMax, 1);
    case OptX: return validate_and_cvt_int(fd, "-x", value, outP, 0, 1, 0, 4, 1);
    case OptC:
      err = validate_and_cvt_int(fd, "-c", value, outP, 0, 1, 0, 2, 1);
      if (err == E_OK && *outP == 0)
        *outP = -1;
      return err;
    case OptF: return parseMaxInodes(fd, sgP, value, outP);
    case OptD:
      err = validate_and_cvt_str_choice(fd, "-D", value, &choice, "posix", "nfs4", nullptr);
      *outP = choice;
      return err;
    case OptK:
    {
      static const int acl[3] = {1, 2, ChfsIntMax};
      err = validate_and_cvt_str_choice(fd, "-k", value, &choice, "posix", "nfs4", "all", nullptr);
      if (err == E_OK)
        *outP = d.curFmtVersion < 800 ? 0 : acl[choice];
      return err;
    }
    default: return E_INVAL;
  }
}

Errno parseChfsArgs(int fd, StripeGroup *sgP, int argc, char **argv, ChfsArgs *a)
{
  for (int i = 2; i < argc; i++)
  {
    const char *w = argv[i];
    int k = 0;
    while (k < NChfsOpts && strcmp(w, chfsOptNames[k]) != 0)
      k++;
    if (k == NChfsOpts)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, w);
      usageQXCHFS(fd, a->prog);
      return E_INVAL;
    }
    if (k == OptV)
    {
      a->given[k] = true;
      continue;
    }
    if (k == OptBigW)
    {
      // The name is taken as it is; a -W that ends the line has none.
      if (i + 1 >= argc)
      {
        (void)printCLEM(fd, CLEM_VALUE_MISSING, w);
        usageQXCHFS(fd, a->prog);
        return E_INVAL;
      }
      a->given[k] = true;
      a->newName = argv[++i];
      continue;
    }
    if (k == OptZ && sgP->sgDesc.curFmtVersion <= 8)
    {
      (void)eprintf(fd, ChfsMsgSet, 82,
                    "The option '-z' is not enabled. Use option '-V' to enable most recent features.\n");
      return E_NOT_ENABLED;
    }
    if (dup_opt_chk(fd, &a->seen[k], w, usageQXCHFS, a->prog, argc - i) != E_OK)
      return E_INVAL;
    const char *value = argv[++i];
    Errno err = k == OptZ ? checkDmapiOption(fd, sgP, value, &a->value[k])
                          : parseOptionValue(fd, sgP, k, value, &a->value[k]);
    if (err != E_OK)
      return err;
    a->given[k] = true;
  }
  return E_OK;
}

// The descriptor's current value of option k (-w in milliseconds).
bool differs(const StripeGroupDesc &d, int k, int v)
{
  switch (k)
  {
    case OptS: return v != d.stripeMethod;
    case OptM: return v != d.defaultMetadataReplicas;
    case OptBigM: return v != d.defaultMaxMetadataReplicas;
    case OptP: return v != d.prefetchBuffers;
    case OptR: return v != d.defaultDataReplicas;
    case OptBigR: return v != d.defaultMaxDataReplicas;
    case OptW: return HiResTime(v / 1000.0) != d.longIOWarnLen;
    case OptX: return v != d.tokenPrefetchLevel;
    case OptC: return v != d.ioParallelism;
    case OptF: return v != d.maxInodes;
    case OptZ: return v != d.EnableDmapi;
    case OptD: return v != d.SMBCIFSSemantic;
    case OptK: return v != d.AclSupport;
    default: return false;
  }
}

void markChanges(StripeGroup *sgP, ChfsArgs *a)
{
  sgP->descMutex.acquire();
  const StripeGroupDesc &d = sgP->sgDesc;
  a->changed[OptBigW] = a->given[OptBigW] && strcmp(a->newName, sgP->getName()) != 0;
  for (int k = 0; k < OptV; k++)
    a->changed[k] = a->given[k] && differs(d, k, a->value[k]);
  sgP->descMutex.release();
}

// The new default against the new (or current) maximum, and against the
// failure groups that can hold its replicas.
Errno checkReplicas(int fd, StripeGroup *sgP, const ChfsArgs &a, bool data)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int def = data ? OptR : OptM, max = data ? OptBigR : OptBigM;
  if (!a.changed[def] && !a.changed[max])
    return E_OK;
  const int newDef = a.changed[def] ? a.value[def] : data ? d.defaultDataReplicas : d.defaultMetadataReplicas;
  const int newMax = a.changed[max] ? a.value[max] : data ? d.defaultMaxDataReplicas : d.defaultMaxMetadataReplicas;
  if (newDef > newMax)
  {
    char text[16];
    if (a.changed[def])
    {
      (void)snprintf(text, sizeof text, "%d", newDef);
      (void)printCLEM(fd, CLEM_RANGE, text, chfsOptNames[def], 1, newMax);
    }
    else
    {
      (void)snprintf(text, sizeof text, "%d", newMax);
      (void)printCLEM(fd, CLEM_RANGE, text, chfsOptNames[max], newDef, replicaLimit(d));
    }
    return E_INVAL;
  }
  if (!a.changed[def])
    return E_OK;
  if (!data)
  {
    if (d.nMetadataFailureGroups >= newDef)
      return E_OK;
    (void)eprintf(fd, ChfsMsgSet, 49, "Value for option '-m' cannot exceed the number of metadata failure groups.\n");
    return E_INVAL;
  }
  bool enough = true;
  if (d.curFmtVersion < 901 || d.poolDataP == nullptr)
    enough = d.nDataFailureGroups >= newDef;
  else
    for (int i = 0; i < d.maxSGPoolItems; i++)
      if (d.poolDataP[i].poolStatus != PoolNotInUse && d.poolDataP[i].nDataDisks != 0 &&
          d.poolDataP[i].nDataFGs < newDef)
        enough = false;
  if (enough)
    return E_OK;
  (void)eprintf(fd, ChfsMsgSet, 50, "Value for option '-r' cannot exceed the number of data failure groups.\n");
  return E_INVAL;
}

// The reserved files an upgrade made: removed again when the command
// fails after their creation.
struct UpgradeFiles
{
  int32_t xattrInode = -1;
  int filesetInode = -1;
};

void undoUpgrade(StripeGroup *sgP, const UpgradeFiles &u)
{
  if (u.xattrInode >= 0 && sgP->fsP.get() != nullptr && sgP->fsP->inodeMapP != nullptr)
  {
    int wasFree = 0;
    (void)sgP->fsP->inodeMapP->deallocInode(u.xattrInode, 1, &wasFree);
  }
  if (u.filesetInode >= 0)
    (void)PVXUnupgradeToFilesets(sgP, u.filesetInode);
}

// -V below format 903 asks the user; *upgradeP when the answer is yes
// (format 500 is never upgraded).
Errno askUpgrade(int fd, StripeGroup *sgP, const ChfsArgs &a, bool *upgradeP)
{
  *upgradeP = false;
  const StripeGroupDesc &d = sgP->sgDesc;
  if (!a.given[OptV] || d.curFmtVersion == 500 ||
      (d.curFmtVersion >= UpgradeVersion && d.curSGMgrVersion >= UpgradeVersion &&
       d.curHelperVersion >= UpgradeVersion && d.curMNodeVersion >= UpgradeVersion))
    return E_OK;
  int yes = 0;
  Errno err = cgetyesno(&yes, fd, ChfsMsgSet, 76,
                        "You have requested that the file system be upgraded to version %0.2f.\n"
                        "This will enable new functionality but will prevent you from using\n"
                        "the file system with earlier releases of Kova. Do you want to continue?",
                        UpgradeVersion / 100.0);
  *upgradeP = err == E_OK && yes != 0;
  return err;
}

// The reserved files and tables a format 903 has.
Errno upgradeSteps(int fd, StripeGroup *sgP, SGChfsChange *c, UpgradeFiles *u)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  c->newVersions = true;
  const int32_t cur[4] = {d.curFmtVersion, d.curSGMgrVersion, d.curHelperVersion, d.curMNodeVersion};
  for (int i = 0; i < 4; i++)
    c->versions[i] = cur[i] > UpgradeVersion ? cur[i] : UpgradeVersion;
  c->migrate = d.curFmtVersion < 800;
  Errno err = E_OK;
  if (d.xAttrFileInode == -1)
  {
    err = createXAttrFileP != nullptr ? createXAttrFileP(sgP, &u->xattrInode) : KovaNotSupported();
    if (err != E_OK)
    {
      u->xattrInode = -1;
      (void)eprintf(fd, ChfsMsgSet, 77, "Failed to enable extended attribute support.\n");
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
    c->xAttrFileInode = u->xattrInode;
  }
  if (c->maxSnapItems < 31)
    c->maxSnapItems = 31;
  const int pools = d.curFmtVersion < 901 ? 1 : d.maxSGPoolItems;
  if (pools <= 7)
    c->maxPoolItems = 8;
  if (d.filesetMetadataFileInode == -1)
  {
    if ((err = PVXUpgradeToFilesets(sgP, &u->filesetInode, fd)) != E_OK)
    {
      (void)eprintf(fd, ChfsMsgSet, 100, "Failed to enable fileset support.\n");
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
    c->filesetMetadataFileInode = u->filesetInode;
  }
  return E_OK;
}

// The changed values over the current ones.
void fillChange(StripeGroup *sgP, const ChfsArgs &a, SGChfsChange *c)
{
  sgP->descMutex.acquire();
  c->takeCurrent(sgP->sgDesc);
  sgP->descMutex.release();
  int32_t *fields[NChfsOpts] = {&c->stripeMethod, &c->defaultMetadataReplicas, &c->defaultMaxMetadataReplicas,
                                &c->prefetchBuffers, &c->defaultDataReplicas, &c->defaultMaxDataReplicas,
                                nullptr, &c->tokenPrefetchLevel, &c->ioParallelism, &c->maxInodes,
                                &c->EnableDmapi, &c->SMBCIFSSemantic, &c->AclSupport, nullptr, nullptr};
  for (int k = 0; k < OptV; k++)
    if (a.changed[k] && fields[k] != nullptr)
      *fields[k] = a.value[k];
  if (a.changed[OptW])
    c->longIOWarnLen = HiResTime(a.value[OptW] / 1000.0);
  if (a.changed[OptBigW])
    c->newName = a.newName;
}

// What follows the update: the inode limit's warning may come again, the
// upgrade's reserved files belong to the file system.
void afterUpdate(StripeGroup *sgP, const ChfsArgs &a, const UpgradeFiles &u)
{
  if (crashFilesetUpgrade.goesOff())
    crashFilesetUpgrade.abort(__FILE__, __LINE__);
  SGInodeMap *mapP = sgP->fsP.get() != nullptr ? sgP->fsP->inodeMapP : nullptr;
  if (mapP == nullptr)
    return;
  if (a.changed[OptF])
    mapP->clearInodeLimitWarning();
  for (int32_t inode : {u.xattrInode, static_cast<int32_t>(u.filesetInode)})
    if (inode >= 0)
      (void)mapP->finishAllocation(inode, 0);
}

// From the permission on: the checks, the upgrade and the one update.
Errno changeFS(int fd, StripeGroup *sgP, ChfsArgs *a)
{
  markChanges(sgP, a);
  bool upgrade = false;
  Errno err = askUpgrade(fd, sgP, *a, &upgrade);
  if (err == E_OK)
    err = checkReplicas(fd, sgP, *a, false);
  if (err == E_OK)
    err = checkReplicas(fd, sgP, *a, true);
  if (err != E_OK)
    return err;
  SGChfsChange c;
  fillChange(sgP, *a, &c);
  UpgradeFiles u;
  bool any = upgrade;
  for (int k = 0; k < NChfsOpts; k++)
    any = any || a->changed[k];
  if (upgrade)
    err = upgradeSteps(fd, sgP, &c, &u);
  if (err == E_OK && afterFilesetUpgrade.goesOff())
    err = E_EXIST;
  else if (err == E_OK && crashFilesetUpgrade.goesOff())
    crashFilesetUpgrade.abort(__FILE__, __LINE__);
  if (err == E_OK && a->changed[OptZ] && a->value[OptZ] == 1 && sgP->sgDesc.nSGSnapItems > 0)
  {
    (void)eprintf(fd, ChfsMsgSet, 86, "Cannot enable DMAPI in a file system with existing snapshots.\n");
    err = E_NOT_ENABLED;
  }
  if (err == E_OK && any)
  {
    err = sgP->qxchfsChangeAndBcastSGDesc(c);
    if (err != E_OK)
      (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
  }
  if (err != E_OK)
  {
    undoUpgrade(sgP, u);
    return err;
  }
  if (any)
    afterUpdate(sgP, *a, u);
  return E_OK;
}

}  // namespace

Errno runQXChangeFS(int fd, StripeGroup *sgP, int argc, char **argv)
{
  ChfsArgs a;
  a.prog = argc > 0 ? argv[0] : nullptr;
  // Both refusals are 22 here.
  if (deviceArgsCheck(fd, sgP, argc, 3, usageQXCHFS, a.prog) != E_OK)
    return E_INVAL;
  Errno err = parseChfsArgs(fd, sgP, argc, argv, &a);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqQxchfs)) != E_OK)
    return err;
  err = changeFS(fd, sgP, &a);
  relPermissionToRun(sgP, fd, RunReqQxchfs);
  return err;
}

void registerChangeFSCommand(Errno (*createXAttrFile)(StripeGroup *sgP, int32_t *inodeP))
{
  createXAttrFileP = createXAttrFile;
  setCmdHandler(CMD_CHANGE_FS, daemonJobCmd<sgCmdHandler<runQXChangeFS>>);
}
