// The daemon's half of qxchfs (code 5): the change of a file system's
// attributes.  So far it changes the maximum number of inodes (-F), the
// limit the inode file grows to; every other option of its usage is
// refused by name, never taken and left unapplied.
#include "qx/fs/ChangeFSCmd.h"

#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/RunPermission.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSReportCmds.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sgServicesStandIn.h"

namespace {

const int ChfsMsgSet = ListFSMsgSet;  // qxchfs shares the attribute list's set
const int32_t ChfsIntMax = 2147483647;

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

// The options of the usage that this daemon cannot change yet.
bool notBuiltYet(const char *a)
{
  static const char *const others[] = {"-s", "-p", "-m", "-M", "-r", "-R", "-w", "-x",
                                       "-c", "-V", "-z", "-D", "-k", "-W"};
  for (const char *o : others)
    if (strcmp(a, o) == 0)
      return true;
  return false;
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
    return 109;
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

// The new maximum into the descriptor, written and sent to the mounting
// nodes under the descriptor mutex.
Errno changeMaxInodes(StripeGroup *sgP, int32_t maxInodes)
{
  sgP->descMutex.acquire();
  StripeGroupDesc &d = sgP->sgDesc;
  const int32_t old = d.maxInodes;
  d.maxInodes = maxInodes;
  d.AllocBlockTime = 0;
  d.qxchfsVersion++;
  Errno err = sgServices.writeSGDescAndBcast(sgP, 0);
  if (err != E_OK)
  {
    d.maxInodes = old;
    d.qxchfsVersion--;
  }
  sgP->descMutex.release();
  return err;
}

}  // namespace

Errno runQXChangeFS(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  // Both refusals are 22 here.
  if (deviceArgsCheck(fd, sgP, argc, 3, usageQXCHFS, prog) != E_OK)
    return E_INVAL;
  unsigned seen = 0;
  const char *maxValue = nullptr;
  for (int i = 2; i < argc; i++)
  {
    const char *a = argv[i];
    if (strcmp(a, "-F") == 0)
    {
      Errno err = dup_opt_chk(fd, &seen, a, usageQXCHFS, prog, argc - i);
      if (err != E_OK)
        return err;
      maxValue = argv[++i];
    }
    else if (notBuiltYet(a))
    {
      (void)eprintf(fd, -1, -1, "The option '%s' cannot be changed by this version of qxchfs.\n", a);
      return KovaNotSupported();
    }
    else
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, a);
      usageQXCHFS(fd, prog);
      return E_INVAL;
    }
  }
  Errno err = getPermissionToRun(sgP, fd, RunReqQxchfs);
  if (err != E_OK)
    return err;
  int32_t maxInodes = 0;
  err = parseMaxInodes(fd, sgP, maxValue, &maxInodes);
  if (err == E_OK && maxInodes != sgP->sgDesc.maxInodes)
  {
    err = changeMaxInodes(sgP, maxInodes);
    if (err != E_OK)
      (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
    else if (sgP->fsP.get() != nullptr && sgP->fsP->inodeMapP != nullptr)
      sgP->fsP->inodeMapP->clearInodeLimitWarning();
  }
  relPermissionToRun(sgP, fd, RunReqQxchfs);
  return err;
}

void registerChangeFSCommand()
{
  setCmdHandler(CMD_CHANGE_FS, sgCmdHandler<runQXChangeFS>);
}
