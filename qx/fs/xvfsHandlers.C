// The module's whole-file-system requests and close (see the header).
#include "qx/fs/xvfsHandlers.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/Create.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/FilesetFileCalls.h"
#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MetaInodeMove.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/SnapDirOldest.h"
#include "qx/fs/SnapIReadX.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/UidRemapRequests.h"
#include "qx/fs/PVXMount.h"
#include "qx/fs/xvfsCalls.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/xvfsFrame.h"

TriggerPoint MBMountFail("MBMountFail", "Fail MBMount mailbox request with E_CHILD error");

void (*xvfsMountDelayP)(HiResTime duration, int reason, const char *text) = Thread::delayFor;

namespace {

const unsigned HOOK_MOUNT = 0x32110701;
const unsigned HOOK_MOUNT_SOCK = 0x32110702;
const unsigned HOOK_UNMOUNT = 0x32110703;
const unsigned HOOK_CLOSE = 0x32110704;

// The mount helper's pending command is looked for this often.
const int MOUNT_SOCK_RETRIES = 30;
const int MOUNT_SOCK_SHORT_RETRIES = 9;

// Where a mount without a helper prints its messages: the daemon's own
// standard error.  The same connection goes to the admission of programs.
const int MOUNT_MSG_CONNECTION = 2;

// A file system found by its mount id, flags 2 (wait while it is cleaned
// up); the answer of the lookup.
Errno useByMountId(StripeGroup **sgPP, uint32_t mountId)
{
  *sgPP = nullptr;
  return StripeGroupCfg::useStripeGroup(sgPP, nullptr, nullptr, static_cast<int>(mountId), SG_USE_WAIT_CLEANUP, -1);
}

const char *sgFullName(StripeGroup *sgP, const char *fallback)
{
  if (sgP != nullptr && sgP->fullNameP.get() != nullptr)
    return sgP->fullNameP.get();
  return fallback;
}

Errno mountWithHelper(StripeGroup *sgP, MBMountParms *p, int *runVarP)
{
  int sock = xvfsCalls.pendingMountGetMsgSock(sgP, p->mountHelperPid);
  for (int retry = 0; sock == -1; retry++)
  {
    TRACE_X(TRACE_kxvfs, 1, HOOK_MOUNT_SOCK, "HandleMBMount: no message socket for pid %d, retry %d",
            p->mountHelperPid, retry);
    if (retry == MOUNT_SOCK_RETRIES)
      return E_CHILD;
    HiResTime pause = retry < MOUNT_SOCK_SHORT_RETRIES ? HiResTime(0, 100000000) : HiResTime(1, 0);
    xvfsMountDelayP(pause, WaitMBMountMsgSock, "HandleMBMount: waiting for msg sock");
    sock = xvfsCalls.pendingMountGetMsgSock(sgP, p->mountHelperPid);
  }
  *runVarP = sock;
  return E_OK;
}

}  // namespace

void HandleMBMount(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBMountParms>(mbP);
  const char *nameP = mbRequired(p->nameP);
  int hasHelper = kxHasMountHelper();
  int runVar = -1;
  bool permissionHeld = false;
  StripeGroup *sgP = nullptr;
  Errno answer = E_OK;
  char localDev[257] = {};
  bool haveLocalDev = false;

  if (!xvfsDaemonActive())
  {
    answer = E_XVFS_STALE;
    goto done;
  }
  {
    const char *optionsP = p->optionsP.get();
    if (optionsP != nullptr && parseOptions(optionsP, "ldev", localDev, sizeof(localDev)) != nullptr)
      haveLocalDev = true;
  }
  LOGASSERT_TEXT(mbP->msgType == 14, "unexpected msgType in HandleMBMount");
  if (MBMountFail.goesOff())
  {
    answer = E_CHILD;
    goto done;
  }
  if (StripeGroupCfg::useStripeGroupByName(&sgP, nameP, SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC,
                                           nullptr, -1) != E_OK ||
      sgP == nullptr)
  {
    sgP = nullptr;
    answer = E_CHILD;
    goto done;
  }
  if (haveLocalDev && (answer = sgP->setLocalName(localDev)) != E_OK)
    goto done;

  if (!hasHelper)
  {
    LOGASSERT_TEXT(p->mountHelperPid == -1, "mbP->mountHelperPid == -1");
    consprintf(stdout, "Command: mount %s\n", sgFullName(sgP, nameP));
    runVar = MOUNT_MSG_CONNECTION;
    if (sgP->mountedHere)
    {
      answer = E_BUSY;
      goto done;
    }
    if ((answer = xvfsCalls.getPermissionToRun(sgP, MOUNT_MSG_CONNECTION, RunReqMount)) != E_OK)
      goto done;
    permissionHeld = true;
  }
  else if (p->mountHelperPid != -1 && (answer = mountWithHelper(sgP, p, &runVar)) != E_OK)
    goto done;

  answer = sgServices.PVXMountFS(sgP, static_cast<int>(p->mountId), static_cast<int>(p->mountFlags), -1,
                                 p->optionsP.get(), p->mountHelperPid, runVar);
  if (hasHelper && p->mountHelperPid != -1)
    xvfsCalls.pendingMountDone(sgP, p->mountHelperPid, answer);

done:
  TRACE_X(TRACE_kxvfs, 1, HOOK_MOUNT, "HandleMBMount %s: %d", nameP, answer);
  if (!hasHelper)
  {
    if (permissionHeld)
      xvfsCalls.relPermissionToRun(sgP, runVar, RunReqMount);
    consprintf(stdout, "Command: err %d: mount %s\n", answer, sgFullName(sgP, nameP));
    if (answer != E_OK)
      (void)printErrnoMsg(1, answer, sgP);
  }
  if (sgP != nullptr)
    sgP->EndUse();
  p->result = answer;
}

void HandleMBUnmount(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBUnmountParms>(mbP);
  if (p->mountId == 0)
  {
    p->result = E_INVAL;
    return;
  }
  StripeGroup *sgP = nullptr;
  Errno err = useByMountId(&sgP, p->mountId);
  if (err == E_OK && sgP != nullptr)
  {
    err = PVXUnmountFS(sgP, p->unmountFlags);
    sgP->EndUse();
  }
  else if (err == E_OK || err == E_NOENT || err == KovaErrno(ENODEV))
    err = E_OK;
  TRACE_X(TRACE_kxvfs, 1, HOOK_UNMOUNT, "HandleMBUnmount id %u: %d", p->mountId, err);
  p->result = err;
}

void HandleMBSync(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBSyncParms>(mbP);
  if (!xvfsDaemonActive())
    return;
  setQuotaFlags(3);
  if (p->mountId == -1)
  {
    (void)PVXSyncFS(p->processRequest);
    return;
  }
  StripeGroup *sgP = nullptr;
  if (useByMountId(&sgP, static_cast<uint32_t>(p->mountId)) != E_OK || sgP == nullptr)
    return;
  if (sgP->mountedHere)
    (void)syncFSWait(sgP, p->processRequest != 0 ? 0 : 0x60004);
  sgP->EndUse();
}

void HandleMBSyncOne(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBSyncOneParms>(mbP);
  StripeGroup *sgP = mbRequired(p->sgP);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  setQuotaFlags(3);
  // One copy of the module's record: what is checked is what is sent.
  kova_rcontrol rc;
  static_assert(sizeof rc == sizeof p->rcontrol);
  memcpy(&rc, p->rcontrol, sizeof rc);
  if (rc.flags != 0)
  {
    Errno err = restoreFS(sgP, &rc);
    // The end of a restore syncs what it wrote.
    if ((rc.flags & RC_END) == 0 || err != E_OK)
    {
      p->result = err;
      return;
    }
  }
  p->result = syncFSWait(sgP, 0);
}

Errno PVXClose(OpenInstance *oiP, int closeFlags)
{
  LOGASSERT_TEXT(oiP != nullptr, "oiP != __null");
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr, "ofP != __null");
  StripeGroup *sgP = ofP->sgP.get();
  LOGASSERT_TEXT(sgP != nullptr, "sgP != __null");
  TRACE_X(TRACE_kxvfs, 2, HOOK_CLOSE, "PVXClose: instance 0x%X flags 0x%X", addrLowWord(oiP), closeFlags);
  sgP->BeginUse();
  Errno err;
  if (sgP->isPanicked())
    err = E_PANIC;
  else
  {
    err = xvfsCalls.closeInst(oiP, closeFlags, 0);
    oiP->deleteOpenInstance();
  }
  sgP->EndUse();
  TRACE_X(TRACE_kxvfs, 2, HOOK_CLOSE, "PVXClose: instance 0x%X: %d", addrLowWord(oiP), err);
  return err;
}

void HandleMBCloseFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBCloseFileParms>(mbP);
  // The module's word must name a live instance of a cached file before
  // anything of it is touched.
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  p->result = oiP == nullptr || oiP->ofP.get()->sgP.get() == nullptr ? E_INVAL : PVXClose(oiP, p->closeFlags);
}

void HandleMBupdateMtime(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBUpdateMtimeParms>(mbP);
  OpenFile *ofP = mbRequired(p->ofP);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  p->result = ofP->metadata.mnGetAttrSub();
}

// No daemon-active check: a scan running while the daemon stops serving
// still gets its blocks and gives its buffers back.
void HandleMBGetInodeBlock(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBGetInodeBlockParms>(mbP);
  p->bufP = nullptr;
  p->count = 0;
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  if (sgP == nullptr)
  {
    p->result = E_INVAL;
    return;
  }
  sgP->BeginUse();
  InodeScanInstance *isiP = nullptr;
  Errno err = InodeScanInstance::getInstance(sgP, p->snapId, p->scanId, &isiP);
  if (err == E_OK)
  {
    uint32_t w = 0;
    int len = 0;
    err = isiP->getNextBlock(p->position, &w, &len);
    isiP->releaseInstance(0);
    p->bufP.setKernelForm(w);
    p->count = len;
  }
  sgP->EndUse();
  p->result = err;
}

// Only a buffer handed out with request 8 and not given back yet is
// freed; any other word is refused.
void HandleMBFreeInodeBlock(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBFreeInodeBlockParms>(mbP);
  uint32_t w = p->bufP.kernelForm();
  Buffer *bufP = nullptr;
  if (w == 0)
    p->result = E_OK;
  else if (!InodeScanInstance::takeHandedOut(w, &bufP))
    p->result = E_INVAL;
  else
  {
    delete bufP;
    p->result = E_OK;
  }
}

void registerXVFSHandlers()
{
  setXVFSHandler(8, HandleMBGetInodeBlock);
  setXVFSHandler(9, HandleMBFreeInodeBlock);
  setXVFSHandler(2, HandleMBCloseFile);
  setXVFSHandler(14, HandleMBMount);
  setXVFSHandler(22, HandleMBUnmount);
  setXVFSHandler(23, HandleMBSync);
  setXVFSHandler(102, HandleMBSyncOne);
  setXVFSHandler(42, HandleMBupdateMtime);
  registerUidRemapRequests();
  registerOpenHandlers();
  registerNamespaceHandlers();
  registerFileHandlers();
  registerSnapDirOldestHandler();
  registerSnapIReadXHandler();
  SGMgrData::moveMetaInodeP = PVXMoveMetaInode;
  SGMgrData::allocStatsP = getAllocManagerStatCounters;
  // Another node's repair of a file this node is the metanode of.
  MNodeMgr::repairHandlerP = MNodeMgr::mhRepairFile;
  installFilesetFileCalls();
  LogFile::registerCalls();
}
