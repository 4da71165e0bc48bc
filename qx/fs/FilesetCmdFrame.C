// The entry check, usage texts and frame of the fileset commands (see
// FilesetCmdFrame.h).
#include "qx/fs/FilesetCmdFrame.h"

#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetQuiesce.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

const char *filesetProg(const char *progPath, const char *fallback)
{
  return diskCmdProgName(progPath != nullptr ? progPath : fallback);
}

}  // namespace

void usageQXCrFileset(int fd, const char *progPath)
{
  (void)eprintf(fd, FilesetMsgSet, 21, "Usage: %s Device FilesetName [-t Comment]\n", filesetProg(progPath, "qxcrfileset"));
}

void usageQXDelFileset(int fd, const char *progPath)
{
  (void)eprintf(fd, FilesetMsgSet, 22, "Usage: %s Device FilesetName [-f]\n", filesetProg(progPath, "qxdelfileset"));
}

void usageQXLinkFileset(int fd, const char *progPath)
{
  (void)eprintf(fd, FilesetMsgSet, 23, "Usage: %s Device FilesetName [-J JunctionPathName]\n",
                filesetProg(progPath, "qxlinkfileset"));
}

void usageQXlsFileset(int fd, const char *progPath)
{
  (void)eprintf(fd, FilesetMsgSet, 24,
                "Usage: %s Device [[FilesetName[,FilesetName...]]\n"
                "                      [-J JunctionPath[,JunctionPath...]] | -F FileName]\n"
                "                      [-L] [-d] [-i]\n",
                filesetProg(progPath, "qxlsfileset"));
}

void usageQXUnlinkFileset(int fd, const char *progPath)
{
  (void)eprintf(fd, FilesetMsgSet, 25, "Usage: %s Device {FilesetName | -J JunctionPathName} [-f]\n",
                filesetProg(progPath, "qxunlinkfileset"));
}

void usageQXChFileset(int fd, const char *progPath)
{
  (void)eprintf(fd, FilesetMsgSet, 20,
                "Usage: %s Device {FilesetName | -J JunctionPathName}\n"
                "                  {[-j NewFilesetName] [-t NewComment]}\n",
                filesetProg(progPath, "qxchfileset"));
}

Errno filesetCmdChecks(int fd, StripeGroup *sgP, int argc, const char *progPath, CmdUsageRoutine usage)
{
  if (sgP == nullptr)
  {
    if (argc <= 1)
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    usage(fd, progPath);
    return 216;
  }
  if (sgP->isPanicked())
  {
    (void)printErrnoMsg(fd, E_PANIC, sgP);
    return E_PANIC;
  }
  if (sgP->sgDesc.curFmtVersion <= FilesetLastFormatWithout)
  {
    (void)eprintf(fd, FilesetMsgSet, 235, "Filesets have not been enabled for file system '%s'.\n",
                  sgP->getFullName());
    return 236;
  }
  if (usage == usageQXlsFileset || sgP->managedHere())
    return E_OK;
  (void)printErrnoMsg(fd, E_NOT_MANAGER, sgP);
  return E_NOT_MANAGER;
}

bool goodFilesetName(const char *name)
{
  return name != nullptr && name[0] != '\0' && strnlen(name, FilesetNameMax + 1) <= FilesetNameMax &&
         strchr(name, '/') == nullptr;
}

Errno FilesetCmdFrame::begin()
{
  Errno err = getPermissionToRun(sgP, fd, RunReqFileset);
  if (err != E_OK)
    return err;
  granted = true;
  err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err == E_OK)
    err = SGMgrData::waitRecovered(sgP);
  // The list runs on any node: there the manager's recovery is not ours
  // to wait for.
  if (err == E_NOT_MANAGER)
    err = E_OK;
  if (err == E_OK && sgP->fsP.get() == nullptr)
    err = E_NOTREADY;
  if (err != E_OK)
    end();
  return err;
}

void FilesetCmdFrame::end()
{
  if (granted)
    relPermissionToRun(sgP, fd, RunReqFileset);
  granted = false;
}

void releaseFilesetObj(FilesetMDObj *objP, int mode)
{
  if (objP != nullptr)
    objP->release(mode);
}

Errno relockFilesetObj(FilesetMDObj *objP, int *heldP, int want)
{
  if (*heldP == want)
    return E_OK;
  int got = lm_nl;
  Errno err = objP->lk.change_lock_pelix(objP, *heldP, want, &got, 0, 0);
  if (err == E_OK)
    *heldP = want;
  return err;
}

void registerFilesetCommands()
{
  setCmdHandler(52, daemonJobCmd<sgCmdHandler<runQXCrFileset>>);
  setCmdHandler(53, daemonJobCmd<sgCmdHandler<runQXDelFileset>>);
  setCmdHandler(54, daemonJobCmd<sgCmdHandler<runQXLinkFileset>>);
  setCmdHandler(55, daemonJobCmd<sgCmdHandler<runQXUnlinkFileset>>);
  setCmdHandler(56, daemonJobCmd<sgCmdHandlerToolPid<runQXLsFileset>>);
  setCmdHandler(57, daemonJobCmd<sgCmdHandler<runQXChFileset>>);
  installFilesetQuiesce();
}
