// The metanode's handlers of the SAN messages (service 7 types 14 to
// 16): a controller node's grant of a file's block map to its SAN
// clients (the active map), its release (the unlock) and the sizes a
// client set.  Each runs one command on the file's SAN state here
// (FluxarMNodeState.h), whose clean-up always unpins the state, ends the
// command and wakes the commands waiting behind it.
#include <string.h>

#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SanMNodeMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SAN_MN_HANDLER = 0x4B2F0075;

// The controller state every node has once the file system is exported to
// SAN clients; a request for one that has none is refused (46), never
// followed into it.
bool hasController(OpenFile *ofP)
{
  return ofP->sgP.get()->sanMdcConfigP.get() != nullptr;
}

// The file a size or unlock request names (the inode number's low word),
// in use and locked in xw for a write (wa while other nodes' SAN holds
// keep their tokens), its inode valid for the request's generation, this
// node its metanode.  235 when the file system cannot be
// used here or this node is not the file's metanode.
class SanRequestFile
{
 public:
  SanRequestFile() = default;
  SanRequestFile(const SanRequestFile &) = delete;
  SanRequestFile &operator=(const SanRequestFile &) = delete;
  ~SanRequestFile()
  {
    if (ofP != nullptr)
      op.relFileLock();
    if (sgP != nullptr)
      sgP->EndUse();
  }

  [[nodiscard]] Errno open(const sanFileId &f)
  {
    FileKey key;
    memset(static_cast<void *>(&key), 0, sizeof key);
    memcpy(key.sgUid, f.fsUid.word, sizeof key.sgUid);
    if (MNodeMgr::useFileSystemOf(key, &sgP) != E_OK)
    {
      sgP = nullptr;
      return E_MNODE_REDIRECT;
    }
    if (op.CheckSGUse(sgP) != E_OK)
      return E_MNODE_REDIRECT;
    FileUIDRpc wire = f.fileId;
    wire.inodeNum &= 0xFFFFFFFFu;
    FileUID id;
    if (!wire.toFileUID(&id))
      return E_INVAL;
    Errno err = op.createLockedFile(sgP, id, 2, lm_xw, &ofP, nullptr, 0);
    // Other controller nodes keep their tokens while their SAN holds run
    // (318): the change is made under wa, which leaves them theirs.
    if (err == E_FLUXAR_LOCK || err == E_SAN_STATE_MOVING)
    {
      ofP = nullptr;
      err = op.createLockedFile(sgP, id, 2, lm_wa, &ofP, nullptr, 0);
    }
    if (err == E_OK && ofP == nullptr)
      err = E_INVAL;
    if (err != E_OK)
    {
      ofP = nullptr;
      return err;
    }
    err = ofP->metadata.getInode(GenNum(id.gen.get()), 0x20, nullptr);
    if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
      err = E_MNODE_REDIRECT;
    if (err == E_OK && !hasController(ofP))
      err = E_NOTREADY;
    return err;
  }

  FSOperation op;
  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
};

void replyErrno0(RpcContext *rctxP)
{
  sanErrnoReply r{0};
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
}

}  // namespace

void setcisanLockedMapInfo(sanLockedMapInfo *p, const NodeChar *ncP)
{
  p->clientNode = static_cast<uint32_t>(rewriteNodeAddr(NodeAddr(static_cast<int32_t>(p->clientNode)), ncP).value());
}

Errno MNodeMgr::mhSanMNActiveMap(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgSanActiveMap msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  sanLockedMapInfo m = msg.record();
  setcisanLockedMapInfo(&m, rctxP->ncP);
  OpenFile *ofP = nullptr;
  int lm = 0;
  err = lockMnodeByKey(&ofP, m.key, &lm);
  if (err != E_OK)
    return err;
  FluxarMNodeState *sP = nullptr;
  bool created = false;
  err = hasController(ofP) ? sanMNBeginCommand(ofP, SAN_FS_GETLOCKEDMAP, &sP, &created) : E_NOTREADY;
  if (err == E_OK)
    err = sanUpdateMnodeState(ofP, m.leaseExpiry, static_cast<int>(m.addHolder));
  // The controller may have made the last fragment whole for its client.
  if (err == E_OK)
    sanMarkSpacePastSize(ofP);
  if (err == E_OK)
    err = ofP->sanFlushFile();
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_HANDLER, "mhSanMNActiveMap: inode %u from 0x%X add %u, err %d",
          ofP->getInodeNum(), m.clientNode, m.addHolder, err);
  if (err == E_OK)
    replyErrno0(rctxP);
  sanMNEndCommand(ofP, sP, err != E_OK && created);
  unlockMnode(ofP, lm);
  return err;
}

Errno MNodeMgr::mhSanMNUnlockMap(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgSanUnlockMap msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const sanUnlockMapInfo u = msg.record();
  SanRequestFile f;
  err = f.open(u.fileId);
  if (err != E_OK)
    return err;
  OpenFile *ofP = f.ofP;
  FluxarMNodeState *sP = nullptr;
  bool created = false;
  int mayClear = 0;
  err = sanMNBeginCommand(ofP, SAN_FS_UNLOCKMAP, &sP, &created);
  if (err == E_OK)
    err = sanUnlockMnodeState(ofP, &mayClear, &f.op, static_cast<int>(u.dropHolder));
  if (err == E_OK)
  {
    uint32_t dropped = 0;
    err = f.op.changeFileLock(lm_ro, &dropped, 0);
    if (err == E_OK && dropped != 0)
      err = E_MNODE_REDIRECT;
  }
  if (err == E_OK)
    err = ofP->sanFlushFile();
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_HANDLER, "mhSanMNUnlockMap: inode %u drop %u released %d, err %d",
          ofP->getInodeNum(), u.dropHolder, mayClear, err);
  if (err == E_OK)
  {
    sanUnlockMapReply r{0, mayClear != 0 ? 1u : 0u};
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
  }
  sanMNEndCommand(ofP, sP, false);
  return err;
}

Errno MNodeMgr::mhSanMNSetFileSizes(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgSanSetFileSizes msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const sanSetSizesInfo s = msg.record();
  SanRequestFile f;
  err = f.open(s.fileId);
  if (err != E_OK)
    return err;
  OpenFile *ofP = f.ofP;
  ofP->mutex.acquire();
  const bool hasState = ofP->sanMNOFStateP.get() != nullptr;
  ofP->mutex.release();
  FluxarMNodeState *sP = nullptr;
  bool created = false;
  if (!hasState)
  {
    // No SAN client holds the map here: a new state with no holder, and
    // nothing set.
    err = sanSetupMnodeState(ofP);
    if (err == E_OK)
      sanUnpinMnodeState(ofP, false);
    return err != E_OK ? err : E_NOENT;
  }
  err = sanMNBeginCommand(ofP, SAN_FS_SETFILESIZES, &sP, &created);
  if (err == E_OK && created)
    err = E_NOENT;
  if (err == E_OK && rctxP->sender.hasFailed(rctxP->ccP))
    err = E_STALE_INCARNATION;
  if (err == E_OK)
    err = sanSetMnodeSizes(&f.op, ofP, s.sanSize1, s.sanSize2, s.sanSize3);
  if (err == E_OK)
    err = sanUpdateMnodeState(ofP, HiResTime::now() + HiResTime(static_cast<uint32_t>(FluxarLeaseLong), 0), 0);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_HANDLER, "mhSanMNSetFileSizes: inode %u sizes %lld %lld %lld, err %d",
          ofP->getInodeNum(), static_cast<long long>(s.sanSize1), static_cast<long long>(s.sanSize2),
          static_cast<long long>(s.sanSize3), err);
  if (err == E_OK)
    replyErrno0(rctxP);
  sanMNEndCommand(ofP, sP, false);
  return err;
}
