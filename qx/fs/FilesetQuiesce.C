// The fileset quiesce over the mounting nodes (see FilesetQuiesce.h).
#include "qx/fs/FilesetQuiesce.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <new>

#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/ModuleGate.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

namespace {

const unsigned HOOK_FSET_QUIESCE = 0x4F500101;
const int MaxFsetDests = 4096;
const int FsetSgmService = 2;
const int FsetSgmVersion = 1;
const int FsetSendFailureUnit = 0x10000;
const uint32_t FsetQuiesceFlags = FsetOpQuiesce | FsetOpScan | FsetOpRemove;
const Errno E_FSET_PANICKED = 666;
// A forced close closes as for reading and writing: a writer's close
// gives back what the file holds allocated beyond its end.
const int ForcedCloseFlags = 0x1 | CLOSE_MODIFIED;

bool listed(const std::vector<FsetMsgRpc> &list, uint32_t id)
{
  return std::any_of(list.begin(), list.end(), [&](const FsetMsgRpc &e) { return e.filesetId == id; });
}

// The message to every other mounting node, the replies' Booleans into
// *inUseP; *hereP whether this node mounts the file system.  46 when a
// node failed.
Errno tellOtherNodes(StripeGroup *sgP, uint32_t flags, const std::vector<FsetMsgRpc> &list, bool *hereP,
                     int *inUseP, int *failedP)
{
  *hereP = false;
  *failedP = 0;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxFsetDests]);
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[MaxFsetDests]);
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  int n = 0;
  Errno err = getAllMountDests(sgP, dests.get(), MaxFsetDests, &n);
  if (err != E_OK)
    return err == E_NOMEM ? err : E_NOTREADY;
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
  const uint32_t hdr[2] = {flags, static_cast<uint32_t>(list.size())};
  const int result = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(FsetSgmService, FsetSgmVersion), SgmMsgFsetOps,
                               others, dests.get(), replies.get(), nullptr, static_cast<int>(sizeof sgP->sgUid),
                               &sgP->sgUid, static_cast<int>(sizeof hdr), hdr,
                               static_cast<int>(list.size() * sizeof(FsetMsgRpc)), list.data(), QXC_PL_END);
  for (int i = 0; i < others; i++)
  {
    const QxcReply &r = replies[i];
    // A Boolean is non-zero in either byte order.
    if (r.status == QxcReply::success && r.reply_len >= 4 && r.reply_data != nullptr)
    {
      int32_t b = 0;
      memcpy(&b, r.reply_data, sizeof b);
      if (b != 0)
        *inUseP = 1;
    }
    else if (r.status != QxcReply::success)
      (*failedP)++;
  }
  qxcFreeReplyData(others, replies.get());
  TRACE_X(TRACE_fs, 1, HOOK_FSET_QUIESCE, "fileset ops 0x%x of %s: %d other nodes, send result 0x%x\n", flags,
          sgP->getName(), others, result);
  return result >= FsetSendFailureUnit || *failedP > 0 ? E_NOTREADY : E_OK;
}

// The forced close of every open instance of the file, each deleted
// after its close (the module's records of them were disconnected first,
// so no close of the module's ever names them again).  The first close
// error; an instance that stays on the file sets *inUseP.  The caller
// holds the file.
Errno closeInstances(OpenFile *ofP, int *inUseP)
{
  Errno err = E_OK;
  ofP->mutex.acquire();
  while (OpenInstance *oiP = ofP->firstoiP.get())
  {
    ofP->mutex.release();
    err = oiP->closeInst(ForcedCloseFlags, 0);
    (void)oiP->deleteOpenInstance();
    ofP->mutex.acquire();
    if (err != E_OK)
      break;
    if (ofP->firstoiP.get() == oiP)
    {
      *inUseP = 1;
      break;
    }
  }
  ofP->mutex.release();
  return err;
}

// `scanActiveFiles`.
Errno scanActiveFiles(StripeGroup *sgP, uint32_t flags, const std::vector<FsetMsgRpc> &list, int *inUseP)
{
  if (sgP->isPanicked())
    return E_FSET_PANICKED;
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return E_OK;
  const bool force = (flags & FsetOpForce) != 0, remove = (flags & FsetOpRemove) != 0;
  // Instances are closed only once the module no longer names them.
  const bool closing = force && StripeGroupCfg::kernel.cleanupVinfo != nullptr;
  if (closing)
    for (const FsetMsgRpc &e : list)
      (void)StripeGroupCfg::kernel.cleanupVinfo(sgP, -1, static_cast<int>(e.filesetId));
  Errno err = E_OK;
  FileListIterator it(fsP);
  while (OpenFile *ofP = it.getNextAndHold())
  {
    const int32_t fset = ofP->getFilesetId();
    if (fset >= 0 && listed(list, static_cast<uint32_t>(fset)) && !ofP->destroyOnLastClose)
    {
      if (closing)
        err = closeInstances(ofP, inUseP);
      if (err == E_OK && remove)
      {
        Errno rerr = RemoveOpenFile(ofP, 0);
        if (rerr == E_BUSY || rerr == E_WOULDBLOCK)
          *inUseP = 1;
        else if (rerr != E_OK && rerr != E_BEING_REMOVED && err == E_OK)
          err = rerr;
      }
      else if (err == E_OK && __atomic_load_n(&ofP->openInstCount, __ATOMIC_RELAXED) > 0)
        *inUseP = 1;
    }
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
    if (err != E_OK || (*inUseP && !force && !remove))
      break;
  }
  return err;
}

// Every fileset record but one: the fileset the command holds already is
// not locked a second time, which a revoke of its token waiting for the
// first hold would hold up for ever.
class AllButOne : public FilesetPredicate
{
 public:
  explicit AllButOne(int32_t idArg) : id(idArg) {}
  int select(const uint8_t *rec) override
  {
    FilesetRec r;
    return decodeFilesetRecord(rec, &r) != E_OK || r.filesetId != id;
  }

 private:
  int32_t id;
};

}  // namespace

Errno bldChildFsetTab(StripeGroup *sgP, Fileset *fsP, std::vector<FsetMsgRpc> *listP)
{
  listP->clear();
  FilesetList all;
  AllButOne others(fsP->filesetId);
  Errno err = getAllFilesets(sgP, lm_ro, &all, 1, &others);
  if (err != E_OK)
    return err;
  struct Candidate
  {
    FsetMsgRpc e;
    int32_t parent;
    bool done;
  };
  std::vector<Candidate> cands;
  for (FilesetList::entry *e = all.head; e != nullptr; e = e->next)
  {
    const auto *f = static_cast<const Fileset *>(e->fsetMDObjP);
    if (f != nullptr && f->status != fsStatusUnlinked && f->filesetId != 0 && f->filesetId != fsP->filesetId)
      cands.push_back({{f->rootInodeNum, static_cast<uint32_t>(f->filesetId), 0}, f->parentFilesetId, false});
    e->releaseObject();
  }
  listP->push_back({fsP->rootInodeNum, static_cast<uint32_t>(fsP->filesetId), 0});
  // Passes until one adds nothing: a child whose parent is in the set.
  for (bool added = true; added;)
  {
    added = false;
    for (Candidate &c : cands)
      if (!c.done && c.parent >= 0 && listed(*listP, static_cast<uint32_t>(c.parent)))
      {
        listP->push_back(c.e);
        c.done = added = true;
      }
  }
  return E_OK;
}

Errno handleFsetOps(StripeGroup *sgP, uint32_t flags, uint32_t count, const FsetMsgRpc *entriesP, int *inUseP)
{
  *inUseP = 0;
  Errno err = E_OK;
  // The module's gate as the snapshot commands use it: a mount on its way
  // into the module enters it quiesced, and a file system the module does
  // not know has nothing there to stop or let go.
  if (flags & FsetOpQuiesce)
    err = closeModuleGate(sgP);
  else if (flags & FsetOpResume)
    err = openModuleGate(sgP);
  if (err == E_OK && (flags & FsetOpScan))
  {
    std::vector<FsetMsgRpc> list(entriesP, entriesP + count);
    err = scanActiveFiles(sgP, flags, list, inUseP);
  }
  if (err != E_OK && (flags & FsetOpResume))
    sgP->SGPanic(__FILE__, __LINE__, err, static_cast<int>(flags), 0);
  return err;
}

Errno quiesceFilesetEverywhere(StripeGroup *sgP, bool force, const std::vector<FsetMsgRpc> &list, int *inUseP)
{
  *inUseP = 0;
  const uint32_t flags = FsetQuiesceFlags | (force ? FsetOpForce : 0);
  bool here = false;
  int failed = 0;
  Errno err = tellOtherNodes(sgP, flags, list, &here, inUseP, &failed);
  if (err == E_OK && here)
  {
    int mine = 0;
    if (handleFsetOps(sgP, flags, static_cast<uint32_t>(list.size()), list.data(), &mine) != E_OK)
      err = E_NOTREADY;
    if (mine)
      *inUseP = 1;
  }
  if (err == E_NOTREADY)
    (void)resumeFilesetEverywhere(sgP, list);
  return err;
}

Errno resumeFilesetEverywhere(StripeGroup *sgP, const std::vector<FsetMsgRpc> &list)
{
  bool here = false;
  int failed = 0, unused = 0;
  Errno err = tellOtherNodes(sgP, FsetOpResume, list, &here, &unused, &failed);
  // This node goes on whatever the others did.
  if (here || err != E_OK)
  {
    if (handleFsetOps(sgP, FsetOpResume, 0, nullptr, &unused) != E_OK)
    {
      failed++;
      err = E_NOTREADY;
    }
  }
  if (failed > 0)
    fprintf(stderr, "Resume filesets failed at %d nodes for file system '%s'\n", failed, sgP->getName());
  return err;
}

namespace {

// The service-2 handler of type 32 (FsetOpsMsg.h).
Errno handleFsetOpsMsg(RpcContext *rctxP, char *dataP)
{
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  FsetOpsHeader hdr;
  std::unique_ptr<FsetMsgRpc[]> entries(new (std::nothrow) FsetMsgRpc[FsetOpsMaxEntries]);
  if (entries == nullptr)
    return E_NOMEM;
  Errno err = decodeFsetOps(dataP, rctxP->msgP->msg_len, swap, &hdr, entries.get());
  if (err != E_OK)
    return err;
  int32_t inUse = 0;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &hdr.fsId, 0, 0, -1) == E_OK)
  {
    // Only the manager holds off and scans the file system's users.
    if (sgServices.getMgrAddr(sgP) != rctxP->sender.addr)
      err = E_NOT_MANAGER;
    else
    {
      int found = 0;
      err = handleFsetOps(sgP, hdr.flags, hdr.count, entries.get(), &found);
      inUse = found != 0 ? 1 : 0;
    }
    sgP->EndUse();
  }
  if (err != E_OK)
  {
    qxcErrorReply(rctxP, err, 0);
    return E_REPLY_LATER;
  }
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof inUse), &inUse, QXC_PL_END);
  return E_OK;
}

}  // namespace

void installFilesetQuiesce()
{
  fsetOpsHandlerP = handleFsetOpsMsg;
}
