// On the metanode, the handlers of the file's flush, the sync relay, the
// forced inode flags and the stat attributes another node asks for
// (types 4, 19, 6 and 7; MNodeMgr.h; the senders are MNodeClientSend.C's).
#include <memory>
#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FileMsgService.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/TokenClass.h"

Errno (*MNodeMgr::tokenDestsP)(OpenFile *, NodeAddr *, int, int *) = nullptr;

namespace {

ClusterConfiguration *homeOf(OpenFile *ofP)
{
  return ofP->sgP.get()->homeClusterP.get();
}

}  // namespace

Errno MNodeMgr::mhFileSync(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgFileSync msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  MnFileSyncReply f;
  memset(static_cast<void *>(&f), 0, sizeof f);
  err = ofP->metadata.mhFileSync(rctxP->sender, &f.flushVersion, &f.synchedFileSize, &f.syncedFileModifiedSnapId);
  LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == LkObj::valid");
  LOGASSERT_TEXT(mnodeStatusIs(ofP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, 8, &f.flushVersion, 8, &f.synchedFileSize, 4, &f.syncedFileModifiedSnapId,
                   QXC_PL_END);
  unlockMnode(ofP, lm);
  return err;
}

namespace {

const int kMaxRelayDests = 4096;

// The nodes that may hold tokens on the file's inode.
Errno relayDests(OpenFile *ofP, NodeAddr *destsP, int *countP)
{
  if (MNodeMgr::tokenDestsP != nullptr)
    return MNodeMgr::tokenDestsP(ofP, destsP, kMaxRelayDests, countP);
  *countP = 0;
  TokenClass *tcP = ofP->sgP.get()->tokenDomainP.get();
  if (tcP == nullptr)
    return E_OK;
  return GetTokenDests(tcP, ofP->key, objTypeInode, destsP, kMaxRelayDests, countP, 0);
}

// The open-file service's sync request to every token holder but the
// requester (this node too when it is listed): the first failed
// destination's error, in list order.
Errno relayToHolders(OpenFile *ofP, NodeAddr requester, const FileKey &key, int32_t flushFlags)
{
  std::unique_ptr<NodeAddr[]> destsP(new (std::nothrow) NodeAddr[kMaxRelayDests]);
  std::unique_ptr<QxcReply[]> repliesP(new (std::nothrow) QxcReply[kMaxRelayDests]);
  if (!destsP || !repliesP)
    return E_NOMEM;
  for (int i = 0; i < kMaxRelayDests; i++)
    destsP[i] = NodeAddr(-1);
  int n = 0;
  Errno err = relayDests(ofP, destsP.get(), &n);
  if (err != E_OK)
    return err;
  if (n < 0 || n > kMaxRelayDests)
    return E_INVAL;
  // The requester's entries out; the others keep their order.
  int remaining = 0;
  for (int i = 0; i < n; i++)
    if (destsP[i] != requester && destsP[i] != NodeAddr(-1))
      destsP[remaining++] = destsP[i];
  if (remaining == 0)
    return E_OK;
  n = remaining;
  for (int i = 0; i < n; i++)
    repliesP[i].clear();
  (void)qxcSendVa(homeOf(ofP), QXC_SVC(FileMsgService, 1), fileMsgSyncFile, n, destsP.get(), repliesP.get(),
                  nullptr, static_cast<int>(sizeof key), &key, static_cast<int>(sizeof flushFlags), &flushFlags,
                  QXC_PL_END);
  for (int i = 0; i < n && err == E_OK; i++)
    if (repliesP[i].status != QxcReply::success)
      err = repliesP[i].err != E_OK ? repliesP[i].err : E_NODE_FAILED;
  qxcFreeReplyData(n, repliesP.get());
  return err;
}

}  // namespace

Errno MNodeMgr::mhRelaySyncMsg(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgKeyAndWord msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  err = relayToHolders(ofP, rctxP->sender.addr, msg.key(), msg.word());
  unlockMnode(ofP, lm);
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return err;
}

Errno MNodeMgr::mhForceInodeFlags(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgForceInodeFlags msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  const MnForceInodeFlagsMsg r = msg.record();
  err = ofP->metadata.mhForceInodeFlags(rctxP->sender, r.flags, r.skipBeginRecord);
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  unlockMnode(ofP, lm);
  return err;
}

Errno MNodeMgr::mhGetMtime(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgKey msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  MtimeAttrs a;
  ofP->metadata.readMtimeAttrs(&a);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof a), &a, QXC_PL_END);
  LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == LkObj::valid");
  unlockMnode(ofP, lm);
  return E_OK;
}
