// The ACL data file's message service (AclMsgs.h): the registration, the
// two handlers, and the senders of a store's and of cleared marks' news.
//
// The handlers of types 0 to 4 never fail their sender: a failure would
// panic the sender's file system.  A change that cannot be applied here
// panics the file system on this node instead, and the sender sees
// success.  Only what cannot be read as a message at all, or what comes
// from a node that is not the file system manager, gets an error reply,
// with nothing applied.
#include <errno.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/fs/aclrpc/AclMsgs.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_ACL_MSG = 0x41434C10;
const Errno E_NO_SUCH_FS = 19;
const int MaxAclDests = 4096;

Errno mhAclUpdate(RpcContext *rctxP, char *dataP);
Errno mhAclBcast(RpcContext *rctxP, char *dataP);

const QxcMsgDesc aclMsgHandlers[aclMsgNTypes] = {
  {mhAclUpdate, "aclMsgStore", 0},         {mhAclUpdate, "aclMsgReferenced", 0},
  {mhAclUpdate, "aclMsgAllUnref", 0},      {mhAclUpdate, "aclMsgDelete", 0},
  {mhAclUpdate, "aclMsgFailureUpdate", 0}, {mhAclBcast, "aclMsgBcast", 0},
};

bool otherOrder(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

AclDataFile *aclFileOf(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  return fsP != nullptr ? static_cast<AclDataFile *>(fsP->aclDataFileP) : nullptr;
}

// One message of the service applied to this node's ACL data file
// (none: only parsed, converted in place).  Once converted, a message is
// applied with swap false.
Errno applyUpdate(AclDataFile *aclP, int type, char *recP, uint32_t recLen, bool swap, bool *parsedP)
{
  *parsedP = false;
  switch (type)
  {
    case aclMsgStore:
    {
      AclStoreInfo *infoP = nullptr;
      const char *imageP = nullptr;
      uint32_t len = 0;
      if (aclParseStore(recP, recLen, swap, &infoP, &imageP, &len) != E_OK)
        return E_INVAL;
      *parsedP = true;
      return aclP != nullptr ? aclP->mhAclStore(*infoP, len, imageP) : E_OK;
    }
    case aclMsgReferenced:
    {
      uint32_t n = 0, *indexesP = nullptr;
      if (aclParseReferenced(recP, recLen, swap, &n, &indexesP) != E_OK)
        return E_INVAL;
      *parsedP = true;
      return aclP != nullptr ? aclP->mhAclReferenced(n, indexesP) : E_OK;
    }
    case aclMsgDelete:
    {
      AclDeleteInfo *infoP = nullptr;
      uint32_t k = 0;
      AclRefHash *pairsP = nullptr;
      if (aclParseDelete(recP, recLen, swap, &infoP, &k, &pairsP) != E_OK)
        return E_INVAL;
      *parsedP = true;
      return aclP != nullptr ? aclP->mhAclDelete(*infoP, k, pairsP) : E_OK;
    }
    case aclMsgAllUnref:
    case aclMsgFailureUpdate:
      if (recLen != 0)
        return E_INVAL;
      *parsedP = true;
      if (aclP == nullptr)
        return E_OK;
      return type == aclMsgAllUnref ? aclP->mhAclAllUnref() : aclP->mhAclFailureUpdate();
    default:
      return E_INVAL;
  }
}

Errno mhAclUpdate(RpcContext *rctxP, char *dataP)
{
  const int type = rctxP->msgP->msg_type;
  const uint32_t len = rctxP->msgP->msg_len;
  if (dataP == nullptr || len < aclMsgIdLen)
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclUpdate: type %d of %u bytes refused\n", type, len);
    return E_INVAL;
  }
  // What cannot be read is refused before anything else.
  bool parsed = false;
  (void)applyUpdate(nullptr, type, dataP + aclMsgIdLen, len - aclMsgIdLen, otherOrder(rctxP), &parsed);
  if (!parsed)
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclUpdate: type %d of %u bytes does not parse\n", type, len);
    return E_INVAL;
  }
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK || sgP == nullptr)
  {
    // Not known here: nothing of it is cached.
    if (err != E_NO_SUCH_FS && err != E_OK)
      TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclUpdate: type %d, file system lookup err %d\n", type, err);
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }
  // Changes come from the manager only.  A failure update only drops
  // what is cached here: it is taken from a new manager this node may
  // not know as such yet.
  if (type != aclMsgFailureUpdate && sgServices.getMgrAddr(sgP) != rctxP->sender.addr)
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclUpdate: type %d from node %d, not the manager, refused\n", type,
            static_cast<int>(rctxP->sender.addr.value()));
    sgP->EndUse();
    return E_NOT_MANAGER;
  }
  err = applyUpdate(aclFileOf(sgP), type, dataP + aclMsgIdLen, len - aclMsgIdLen, false, &parsed);
  if (err != E_OK)
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclUpdate: type %d failed, err %d: file system panicked\n", type, err);
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  }
  sgP->EndUse();
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

// The nodes that mount the file system, from the manager's list; this
// node left out unless withSelf.
Errno mountDests(StripeGroup *sgP, bool withSelf, std::unique_ptr<NodeAddr[]> *destsP, int *nP)
{
  *nP = 0;
  destsP->reset(new (std::nothrow) NodeAddr[MaxAclDests]);
  if (*destsP == nullptr)
    return E_NOMEM;
  int n = 0;
  Errno err = getAllMountDests(sgP, destsP->get(), MaxAclDests, &n);
  if (err != E_OK)
    return err;
  for (int i = 0; i < n; i++)
    if (withSelf || (*destsP)[i] != sgP->myAddr)
      (*destsP)[(*nP)++] = (*destsP)[i];
  return E_OK;
}

}  // namespace

Errno AclDataFile::classInit()
{
  return qxcRegisterService(AclMsgService, AclMsgVersion, aclMsgNTypes, aclMsgHandlers);
}

Errno AclDataFile::sendToMounting(StripeGroup *sgP, int type, bool withSelf, const void *aP, int aLen, const void *bP,
                                  int bLen)
{
  std::unique_ptr<NodeAddr[]> dests;
  int n = 0;
  Errno err = mountDests(sgP, withSelf, &dests, &n);
  if (err != E_OK || n == 0)
    return err;
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[n]);
  if (replies == nullptr)
    return E_NOMEM;
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(AclMsgService, AclMsgVersion), type, n, dests.get(),
                  replies.get(), nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, aLen, aP, bLen, bP,
                  QXC_PL_END);
  for (int i = 0; i < n && err == E_OK; i++)
    if (replies[i].status != QxcReply::success && replies[i].status != QxcReply::node_failed)
    {
      err = replies[i].err != E_OK ? replies[i].err : E_IO;
      TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "sendToMounting: type %d to node %d: status %d err %d\n", type,
              static_cast<int>(dests[i].value()), replies[i].status, replies[i].err);
    }
  qxcFreeReplyData(n, replies.get());
  if (err == E_OK)
    return E_OK;
  // A node that keeps a stale copy of the file's blocks would hand out
  // wrong ACLs: the file system cannot go on here.
  sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return E_PANIC;
}

namespace {

// What the manager forwards: the message type and its payload after the
// file system id.
struct AclNews
{
  StripeGroup *sgP;
  int type;
  const void *aP;
  int aLen;
  const void *bP;
  int bLen;
};

Errno forwardNews(const AclNews &news)
{
  return AclDataFile::sendToMounting(news.sgP, news.type, true, news.aP, news.aLen, news.bP, news.bLen);
}

// The news sent to every mounting node, this one included: directly on
// the manager, else through it (aclMsgBcast), found again as it changes.
Errno tellThroughManager(StripeGroup *sgP, AclBcastRPCType bcType, const AclNews &news)
{
  const size_t total = aclBcastFixedLen + static_cast<size_t>(news.aLen) + static_cast<size_t>(news.bLen);
  std::unique_ptr<char[]> msg(new (std::nothrow) char[total]);
  if (msg == nullptr)
    return E_NOMEM;
  const uint32_t word = bcType;
  memcpy(msg.get(), &word, 4);
  memcpy(msg.get() + 4, &sgP->sgUid, aclMsgIdLen);
  if (news.aLen > 0)
    memcpy(msg.get() + aclBcastFixedLen, news.aP, static_cast<size_t>(news.aLen));
  if (news.bLen > 0)
    memcpy(msg.get() + aclBcastFixedLen + news.aLen, news.bP, static_cast<size_t>(news.bLen));
  SgmRequest req;
  req.service = AclMsgService;
  req.msgType = aclMsgBcast;
  req.withUid = false;
  req.recP = msg.get();
  req.recLen = static_cast<int>(total);
  req.ctxP = const_cast<AclNews *>(&news);
  req.localP = [](SGMgrData *, NodeIncarnation, void *ctxP) { return forwardNews(*static_cast<AclNews *>(ctxP)); };
  return sgmRequestLoop(sgP, req, nullptr);
}

Errno mhAclBcast(RpcContext *rctxP, char *dataP)
{
  const uint32_t len = rctxP->msgP->msg_len;
  const bool swap = otherOrder(rctxP);
  AclBcastRPCType t = aclBcastReferenced;
  if (aclParseBcastType(dataP, len, swap, &t) != E_OK)
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclBcast: %u bytes do not parse\n", len);
    return E_INVAL;
  }
  DiskUID uid;
  memcpy(&uid, dataP + 4, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err == E_NOENT || err == E_NO_SUCH_FS || (err == E_OK && sgP == nullptr))
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP != nullptr ? mgrP->sgm_rpc_mh_check(rctxP->sender, 0) : E_NOT_MANAGER;
  // Only a node that mounts the file system has news of its ACL file.
  std::unique_ptr<NodeAddr[]> dests;
  int n = 0;
  if (err == E_OK && (err = mountDests(sgP, true, &dests, &n)) == E_OK)
  {
    bool member = false;
    for (int i = 0; i < n; i++)
      member = member || dests[i] == rctxP->sender.addr;
    if (!member)
    {
      TRACE_X(TRACE_fs, 1, HOOK_ACL_MSG, "mhAclBcast: node %d does not mount %s, refused\n",
              static_cast<int>(rctxP->sender.addr.value()), sgP->getName());
      err = KovaErrno(EPERM);
    }
  }
  char *innerP = dataP + aclBcastFixedLen;
  const uint32_t innerLen = len - aclBcastFixedLen;
  if (err == E_OK && t == aclBcastStore)
  {
    AclStoreInfo *infoP = nullptr;
    const char *imageP = nullptr;
    uint32_t imageLen = 0;
    err = aclParseStore(innerP, innerLen, swap, &infoP, &imageP, &imageLen);
    if (err == E_OK)
      err = forwardNews(AclNews{sgP, aclMsgStore, infoP, static_cast<int>(sizeof *infoP), imageP,
                                static_cast<int>(imageLen)});
  }
  else if (err == E_OK)
  {
    uint32_t count = 0, *indexesP = nullptr;
    err = aclParseReferenced(innerP, innerLen, swap, &count, &indexesP);
    if (err == E_OK)
      err = forwardNews(AclNews{sgP, aclMsgReferenced, innerP, static_cast<int>(innerLen), nullptr, 0});
  }
  sgP->EndUse();
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return err;
}

}  // namespace

Errno AclDataFile::tellStore(const AclStoreInfo &info, const char *imageP, uint32_t len)
{
  AclNews news{sgP_, aclMsgStore, &info, static_cast<int>(sizeof info), imageP, static_cast<int>(len)};
  return tellThroughManager(sgP_, aclBcastStore, news);
}

Errno AclDataFile::tellReferenced(uint32_t n, const uint32_t *indexesP)
{
  AclNews news{sgP_, aclMsgReferenced, &n, 4, indexesP, static_cast<int>(n * 4)};
  return tellThroughManager(sgP_, aclBcastReferenced, news);
}

Errno AclDataFile::UpdateOrInvalidateAclData(StripeGroup *sgP, int)
{
  return AclDataFile::sendToMounting(sgP, aclMsgFailureUpdate, false, nullptr, 0, nullptr, 0);
}
