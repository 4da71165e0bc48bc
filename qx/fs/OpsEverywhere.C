#include "qx/fs/OpsEverywhere.h"

#include <memory>
#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/ModuleGate.h"
#include "qx/fs/SnapshotDiscard.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const unsigned HOOK_OPS_EVERYWHERE = 0x4F500001;
const int MaxMountDests = 4096;
const int SyncFirstPassFlags = 0x60000;
const int SyncSecondPassFlags = 0x100000;

TriggerPoint failResumeHere("failResumeHere", "Fail this node's part of a resume with 5 once it is done");

enum class Kind
{
  quiesce,
  resume,
  sync
};

const char *kindName(Kind k)
{
  return k == Kind::quiesce ? "quiesce" : k == Kind::resume ? "resume" : "sync";
}

// The manager's service and its messages to the mounting nodes.
const int SgmService = 2;
const int SgmVersion = 1;
const int MsgQuiesceOps = 21;
const int MsgResumeOps = 22;
const int MsgSyncFS = 23;
// A send's result counts its failed destinations from this bit up.
const int SendFailureUnit = 0x10000;

int msgType(Kind k)
{
  return k == Kind::quiesce ? MsgQuiesceOps : k == Kind::resume ? MsgResumeOps : MsgSyncFS;
}

// The message of kind k (the record after the file system's id: recLen
// bytes at recP) to every other mounting node at once, waiting for all of
// them; *hereP says whether this node mounts the file system too.  46
// ("Device not ready") when a node failed or refused it.
Errno tellOthers(StripeGroup *sgP, Kind k, const void *recP, int recLen, bool *hereP)
{
  *hereP = false;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxMountDests]);
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[MaxMountDests]);
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  int n = 0;
  Errno err = getAllMountDests(sgP, dests.get(), MaxMountDests, &n);
  if (err != E_OK)
    return err == E_NOMEM ? err : 46;
  int others = 0;
  for (int i = 0; i < n; i++)
  {
    if (dests[i] == sgP->myAddr)
      *hereP = true;
    else
      dests[others++] = dests[i];
  }
  if (others == 0)
    return E_OK;
  for (int i = 0; i < others; i++)
    replies[i].clear();
  const int result = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(SgmService, SgmVersion), msgType(k), others,
                               dests.get(), replies.get(), nullptr, static_cast<int>(sizeof sgP->sgUid),
                               &sgP->sgUid, recLen, recP, QXC_PL_END);
  qxcFreeReplyData(others, replies.get());
  TRACE_X(TRACE_fs, 1, HOOK_OPS_EVERYWHERE, "%s of %s: %d other nodes, send result 0x%x\n", kindName(k),
          sgP->getName(), others, result);
  return result >= SendFailureUnit ? 46 : E_OK;
}

}  // namespace

Errno quiesceOperationsHere(StripeGroup *sgP, int32_t snapId, int flags)
{
  if ((flags & ~QuiesceKnownFlags) != 0)
    return E_INVAL;
  int rc = closeModuleGate(sgP);
  if (rc != 0)
    return rc;
  if (flags & QuiesceInvalSnapMount)
  {
    sgP->invalidateSnapMount(snapId);
    // The snapshot's files cached here point into its inode file, which
    // goes when the record does: they leave the cache now, while nothing
    // can open them again.
    Errno err = dropSnapshotOpenFiles(sgP, snapId);
    if (err != E_OK)
    {
      TRACE_X(TRACE_fs, 1, HOOK_OPS_EVERYWHERE + 1, "quiesce of %s: snapshot %d files stay, err %d\n",
              sgP->getName(), snapId, err);
      return err;
    }
  }
  if (flags & QuiesceInvalSnapLatest)
  {
    sgP->descMutex.acquire();
    sgP->invalidateSnapDirLatest();
    sgP->descMutex.release();
  }
  if (flags & QuiesceMarkSuspended)
    __atomic_store_n(&sgP->quiesceExternal, 1, __ATOMIC_RELEASE);
  // Flags without an I/O kind leave the disks alone.
  if ((flags & QuiesceSuspendIOKinds) == 0)
    return E_OK;
  return sgP->suspendIO(static_cast<uint32_t>(flags));
}

Errno resumeOperationsHere(StripeGroup *sgP, int32_t, int flags)
{
  // Every resume ends a suspend, whatever its flags.
  __atomic_store_n(&sgP->quiesceExternal, 0, __ATOMIC_RELEASE);
  if (flags & QuiesceSuspendIOKinds)
    sgP->resumeIO(static_cast<uint32_t>(flags));
  int rc = openModuleGate(sgP);
  if (rc == 0 && failResumeHere.goesOff())
    rc = E_IO;
  return rc;
}

Errno syncFsHere(StripeGroup *sgP, int firstPass)
{
  return syncFSWait(sgP, firstPass != 0 ? SyncFirstPassFlags : SyncSecondPassFlags);
}

Errno quiesceOperationsEverywhere(StripeGroup *sgP, int32_t snapId, int flags)
{
  if ((flags & ~QuiesceKnownFlags) != 0)
    return E_INVAL;
  const int32_t rec[2] = {snapId, flags};
  bool here = false;
  Errno err = tellOthers(sgP, Kind::quiesce, rec, sizeof rec, &here);
  if (err == E_OK && here && quiesceOperationsHere(sgP, snapId, flags) != E_OK)
    err = 46;
  return err;
}

Errno resumeOperationsEverywhere(StripeGroup *sgP, int32_t snapId, int flags)
{
  const int32_t rec[2] = {snapId, flags};
  bool here = false;
  Errno err = tellOthers(sgP, Kind::resume, rec, sizeof rec, &here);
  // Whatever the others, this node goes on.
  if (here || err != E_OK)
  {
    Errno rerr = resumeOperationsHere(sgP, snapId, flags);
    if (err == E_OK && rerr != E_OK && here)
      err = 46;
  }
  if (err == 46)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return err;
}

Errno syncFsEverywhere(StripeGroup *sgP, int firstPass)
{
  const int32_t word = firstPass;
  bool here = false;
  Errno err = tellOthers(sgP, Kind::sync, &word, sizeof word, &here);
  if (err == E_OK && here)
    err = syncFsHere(sgP, firstPass);
  return err;
}

void installOpsEverywhere()
{
  sgServices.quiesceOperationsEverywhere = quiesceOperationsEverywhere;
  sgServices.resumeOperationsEverywhere = resumeOperationsEverywhere;
  sgServices.syncFsEverywhere = syncFsEverywhere;
  // The manager's messages do the same on each mounting node.
  sgUpdateCalls.quiesceHere = quiesceOperationsHere;
  sgUpdateCalls.resumeHere = resumeOperationsHere;
  sgUpdateCalls.syncHere = syncFsHere;
}

Errno printedErr(int fd, Errno err, StripeGroup *sgP)
{
  if (err != E_OK && fd >= 0)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}
