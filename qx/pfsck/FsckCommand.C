// The check command, code 11 (`runFsck`): the words read, the permission
// to run and the file system manager's check state taken, the file system
// made ready for an offline check, the check object built and run, and
// everything undone.  The result is the tool's exit status.
#include "qx/pfsck/FsckCommand.h"

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckOptions.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Exit statuses of a check that never ran, and of one whose logs or file
// system could not be made ready.
const int FsckNotRun = 2;
const int FsckNotReady = 8;

// The descriptor bit that keeps a file system from mounting until it was
// checked.
const int32_t NeedsRepair = 0x1;

// Whether the manager's mount list holds nothing but this node, without
// a mount: the entry an earlier command's recovery made, which its close
// removes.
bool onlyOwnCloseListed(StripeGroup *sgP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  bool own = false;
  if (mgrP == nullptr)
    return false;
  // The mutex is held whatever the answer: a panicked or resigned manager
  // still releases it.
  if (mgrP->acquireMgrMutex() == E_OK)
  {
    const NodeEntry *eP = mgrP->mounts.entries.get();
    own = mgrP->mounts.count == 1 && eP != nullptr && eP[0].addr == sgP->myAddr && (eP[0].value & 0x7) == 0 &&
          !sgP->mountedHere;
  }
  mgrP->releaseMgrMutex();
  return own;
}

// This node's own entry taken off when it is all the list holds and
// nothing of the file system is open here; whether it was.
bool dropOwnStaleEntry(StripeGroup *sgP)
{
  if (sgP->fsP.get() != nullptr || !onlyOwnCloseListed(sgP))
    return false;
  NodeIncarnation self;
  self.init(sgP->homeClusterP.get(), sgP->myAddr);
  (void)sgP->sgMgrDataP->sg_unmount(self, 1, 0);
  return true;
}

// What the start of the check answered, told to the tool.
void tellBeginRefusal(int sock, StripeGroup *sgP, const char *dev, Errno err)
{
  if (err == E_BUSY)
  {
    SGMgrData *mgrP = sgP->sgMgrDataP;
    int mounted = 0;
    int inUse = 0;
    if (mgrP != nullptr)
    {
      if (mgrP->acquireMgrMutex() == E_OK)
      {
        inUse = mgrP->mounts.count;
        for (int i = 0; i < mgrP->mounts.count && mgrP->mounts.entries.get() != nullptr; i++)
          if ((mgrP->mounts.entries.get()[i].value & 0x7) != 0)
            mounted++;
      }
      mgrP->releaseMgrMutex();
    }
    (void)eprintf(sock, FsckMsgSet, 3, "Cannot check. \"%s\" is mounted on %d node(s) and in use on %d node(s).\n",
                  dev, mounted, inUse);
  }
  else if (err == 56)
    (void)eprintf(sock, FsckMsgSet, 4, "File system check is already in progress for \"%s\"\n", dev);
  else if (err == 217)
    (void)eprintf(sock, FsckMsgSet, 5,
                  "Some disks are unavailable for \"%s\".\nBring disks online or restart file system check in read "
                  "only mode (-n option).\n",
                  dev);
  else
    (void)printErrnoMsg(sock, err, sgP);
}

// A check that ran to its end with nothing left wrong, and wrote: the
// descriptor no longer asks for a check and an old format is raised.
void markRepaired(StripeGroup *sgP)
{
  sgP->descMutex.acquire();
  StripeGroupDesc &d = sgP->sgDesc;
  bool changed = false;
  if (d.curFmtVersion == 500)
  {
    d.curFmtVersion = 903;
    changed = true;
  }
  if ((d.sgState & NeedsRepair) != 0)
  {
    d.sgState &= ~NeedsRepair;
    changed = true;
  }
  sgP->descMutex.release();
  if (changed)
    (void)writeSGDescAndBcast(sgP, 0);
}

// Log recovery failed before an offline check: the file system is marked
// for repair, opened without its logs, and the check recreates them.
Errno prepareWithoutLogs(int sock, StripeGroup *sgP, const FsckOptions &o)
{
  sgP->descMutex.acquire();
  sgP->sgDesc.sgState |= NeedsRepair;
  sgP->descMutex.release();
  if (sgP->fsP.get() == nullptr)
    (void)PVXOpenFS(sgP, OpenNoLogForOffLineFSCK, o.flags & FsckNoChanges, sock);
  if (sgP->fsP.get() == nullptr)
  {
    FileSystem *fsP = FileSystem::newFileSystem(sgP);
    if (fsP == nullptr)
    {
      (void)eprintf(sock, FsckMsgSet, 92, "File system could not be opened for maintenance.\n");
      return E_NOMEM;
    }
    sgP->fsP = fsP;
  }
  return E_OK;
}

struct FsckRun
{
  int sock;
  StripeGroup *sgP;
  const char *dev;
  FsckOptions o;
  int reqId = RunReqQxfsck;
  bool permitted = false;
  bool begun = false;
  bool recoveryFailed = false;
  bool ran = false;
  int status = FsckNotRun;
  NodeAddr *nodes = nullptr;  // PitMaxNodes
  int nNodes = 0;

  int start();
  int runCheck(unsigned needNewLogs);
  void end();
};

int FsckRun::start()
{
  const bool online = (o.flags & FsckOnline) != 0;
  // The other nodes the scans are spread over (this node never among
  // them); a node the list names that cannot be found ends the command.
  // An online check scans on this node alone.
  static const int which[] = {PitClusterNodes, PitMountedNodes, PitListedNodes};
  if (PIT_getNodes(sgP, which[o.nodes], &nNodes, nodes, o.nodeList, sock) != E_OK)
    return FsckNotRun;
  if (online)
  {
    nNodes = 0;
    reqId = RunReqQxfsckOnline;
  }
  if (o.singleINum != -1 && o.singleINum >= sgP->sgDesc.nInodes)
  {
    (void)printCLEM(sock, CLEM_BAD_VALUE, "-xi", "-xi");
    return FsckNotRun;
  }
  if (o.scratchDir == nullptr)
    o.scratchDir = "/tmp";
  if (getPermissionToRun(sgP, sock, reqId) != E_OK)
    return FsckNotRun;
  permitted = true;
  Errno recoveryErr = E_OK;
  SGMgrData *mgrP = sgP->sgMgrDataP;
  Errno err = mgrP != nullptr ? mgrP->pfsckBegin(sock, o.flags & FsckNoChanges, online ? 1 : 0, &recoveryErr)
                               : E_INVAL;
  // The only entry being this node's own, without a mount and with
  // nothing open here, is what an earlier use left: the permission held
  // keeps mounts away, so it is taken off as a close takes it off, and
  // the check starts.
  if (err == E_BUSY && !online && dropOwnStaleEntry(sgP))
    err = mgrP->pfsckBegin(sock, o.flags & FsckNoChanges, 0, &recoveryErr);
  if (err != E_OK)
  {
    tellBeginRefusal(sock, sgP, dev, err);
    return FsckNotRun;
  }
  begun = true;
  // An online check whose log recovery failed ends here, saying nothing
  // more; an offline one goes on without the logs.
  recoveryFailed = recoveryErr != E_OK;
  if (online && recoveryFailed)
    return FsckNotReady;
  if (online)
    return runCheck(0);
  unsigned needNewLogs = 0;
  if (recoveryErr != E_OK)
  {
    if (prepareWithoutLogs(sock, sgP, o) != E_OK)
      return FsckNotReady;
    needNewLogs = 1;
    o.flags |= FsckCompareReplicas;
  }
  else if (sgP->fsP.get() == nullptr && (o.flags & FsckNoChanges) != 0)
  {
    // A read-only check left the logs unrecovered: the file system is
    // opened without them, as a recovery would have opened it, so that
    // its files are set up once, for the check to use.
    (void)PVXOpenFS(sgP, OpenNoLogForOffLineFSCK, 1, sock);
  }
  if ((err = PVXCloseFSForFsck(sgP)) != E_OK)
  {
    (void)printErrnoMsg(sock, err, sgP);
    return FsckNotReady;
  }
  return runCheck(needNewLogs);
}

int FsckRun::runCheck(unsigned needNewLogs)
{
  Errno makeErr = E_OK;
  Fsck *fsckP = new (std::nothrow) Fsck(sock, sgP, static_cast<int>(o.flags), o.scratchDir, 0, needNewLogs,
                                        o.nThreads, sgP->myAddr, &makeErr, o.regionsPerPass, o.singleINum,
                                        o.windowBytes);
  int result = needNewLogs != 0 ? FsckNotReady : FsckNotRun;
  if (fsckP == nullptr || makeErr != E_OK)
  {
    // The object could not be built: the check never ran.
    (void)eprintf(sock, FsckMsgSet, 1, "Error creating internal storage.\n");
    delete fsckP;
    return result | FsckNotRun;
  }
  result = fsckP->begin(dev, nodes, nNodes, o.startPhase);
  ran = true;
  delete fsckP;
  return result;
}

void FsckRun::end()
{
  // Only a check that ran over every part, wrote, and left nothing wrong
  // clears the mark: a failed or read-only check must not let a damaged
  // file system mount as repaired.
  const bool online = (o.flags & FsckOnline) != 0;
  if (ran && !online && (o.flags & FsckNoChanges) == 0 &&
      (status & (FsckEndedEarly | FsckDamageLeft | FsckUncorrectable)) == 0)
    markRepaired(sgP);
  if (begun && online && !recoveryFailed)
  {
    // The file system stays mounted: the manager goes on as it was, and
    // this node's mount stays listed.
    sgP->sgMgrDataP->pfsckEnd(1);
  }
  else if (begun)
  {
    // A failed recovery, online too (nothing could be mounted then), is
    // run again by the next user of the manager.
    sgP->sgMgrDataP->pfsckEnd(0);
    // The recovery before the check listed this node in the mount list;
    // with the file system closed again, the check leaves it as the close
    // of a mount leaves it, so that the next command does not find it in
    // use.
    (void)dropOwnStaleEntry(sgP);
  }
  if (permitted)
    relPermissionToRun(sgP, sock, reqId);
}

}  // namespace

Errno runFsck(int sock, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "qxfsck";
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(sock, CLEM_NO_DEVICE);
    else
      (void)printErrnoMsg(sock, 19, nullptr);
    fsckUsage(sock, prog);
    return FsckNotRun;
  }
  FsckRun run{sock, sgP, argv[1] != nullptr ? argv[1] : sgP->getFullName(), FsckOptions()};
  run.nodes = new (std::nothrow) NodeAddr[PitMaxNodes];
  if (run.nodes == nullptr)
  {
    (void)printErrnoMsg(sock, E_NOMEM, sgP);
    return FsckNotRun;
  }
  if (run.o.parse(sock, argc, argv) == E_OK)
  {
    run.status = run.start();
    run.end();
  }
  delete[] run.nodes;
  return run.status;
}

void registerFsckCommand()
{
  setCmdHandler(CMD_FSCK, daemonJobCmd<sgCmdHandler<runFsck>>);
}
