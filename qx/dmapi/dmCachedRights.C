// Copies of tokens' access rights at other nodes (dmCachedRights.h).
#include "qx/dmapi/dmCachedRights.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/dmAccessRights.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/dmRightCalls.h"
#include "qx/dmapi/dmService.h"
#include "qx/fs/GlobalFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

// The token holds less than asked, or no right.
const Errno kRightNotHeld = 13;
// checkAccessRight: registered here, but no copy of the token yet.
const Errno kNoCopy = 2;

// One token's copy: its rights as the session's node last sent them.
struct dmCachedAccessRight
{
  uint64_t sid = 0;
  dmToken token = {};
  int32_t numAR = 0;
  int32_t version = 0;
  int32_t room = 0;
  dmFileHandleAndAR *tokenARP = nullptr;  // malloc, owned
  dmCachedAccessRight *next = nullptr;
  dmCachedAccessRight *prev = nullptr;
};

// Every copy of this node, under the DMAPI session mutex.
dmCachedAccessRight *copyHead = nullptr;
uint32_t fetchesSent = 0;
// Updates that found no copy to change.  A fetch's reply may be overtaken
// by an update of the same token that arrives before its copy is stored:
// the session's node then no longer lists this node, so a copy stored
// after such a miss could go stale for good and is not kept.
uint32_t missedUpdates = 0;

struct GetARRequest
{
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
};
static_assert(sizeof(GetARRequest) == 48);

struct GetARReplyHead
{
  int32_t count;
  uint32_t right;
  int32_t version;
  int32_t versionAgain;
};
static_assert(sizeof(GetARReplyHead) == 16);

struct DropFsHead
{
  DiskUID fsId;
  int32_t count;
};
static_assert(sizeof(DropFsHead) == 12);

bool swapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

dmCachedSessionTokens *recordOf(GlobalFS *gP, uint64_t sid, uint32_t *nodeP)
{
  dmCachedSessionTokensList *lP = gP->dmCachedTokensList.get();
  const dmSessionLocatorAndInfo *sessP = gP->dmSessList.get();
  if (lP == nullptr || sessP == nullptr)
    return nullptr;
  int32_t left = lP->numRecords;
  for (dmCachedSessionTokens *rP = lP->recordHead.get(); rP != nullptr && left-- > 0; rP = rP->next.get())
  {
    if (rP->sessIndex < 0 || rP->sessIndex >= gP->dmNumSess || sessP[rP->sessIndex].sid.get() != sid)
      continue;
    if (nodeP != nullptr)
      *nodeP = sessP[rP->sessIndex].node;
    return rP;
  }
  return nullptr;
}

dmCachedAccessRight *copyOf(uint64_t sid, const dmToken &token)
{
  for (dmCachedAccessRight *cP = copyHead; cP != nullptr; cP = cP->next)
    if (cP->sid == sid && cP->token == token)
      return cP;
  return nullptr;
}

void dropCopy(GlobalFS *gP, dmCachedAccessRight *cP)
{
  if (cP->prev != nullptr)
    cP->prev->next = cP->next;
  else
    copyHead = cP->next;
  if (cP->next != nullptr)
    cP->next->prev = cP->prev;
  if (dmCachedSessionTokens *rP = recordOf(gP, cP->sid, nullptr))
    if (rP->numTokens > 0)
      rP->numTokens--;
  free(cP->tokenARP);
  delete cP;
}

// The first entry of the handle decides.
Errno checkCopy(const dmCachedAccessRight &c, const dmHandleRec &h, uint32_t right)
{
  for (int32_t i = 0; i < c.numAR; i++)
    if (dmSameHandle(c.tokenARP[i].handle, h))
      return c.tokenARP[i].right >= right ? E_OK : kRightNotHeld;
  return kRightNotHeld;
}

// 22 not registered here; 0 or 13 from the copy; kNoCopy with the
// session's node in *nodeP.  A copy whose session's registration went is
// dropped on the way.
Errno checkAccessRight(GlobalFS *gP, uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t right,
                       uint32_t *nodeP)
{
  dmCachedAccessRight *cP = copyOf(sid, token);
  if (recordOf(gP, sid, nodeP) == nullptr)
  {
    if (cP != nullptr)
      dropCopy(gP, cP);
    return E_INVAL;
  }
  return cP != nullptr ? checkCopy(*cP, h, right) : kNoCopy;
}

// A fetched copy kept; the array taken over on success.  A newer copy
// stored meanwhile by a concurrent fetch stays.
Errno addAccessRights(GlobalFS *gP, uint64_t sid, const dmToken &token, int32_t count, int32_t room,
                      int32_t version, dmFileHandleAndAR *arrayP)
{
  dmCachedSessionTokens *rP = recordOf(gP, sid, nullptr);
  if (rP == nullptr)
    return E_INVAL;
  dmCachedAccessRight *cP = copyOf(sid, token);
  if (cP != nullptr)
  {
    if (cP->version >= version)
    {
      free(arrayP);
      return E_OK;
    }
    free(cP->tokenARP);
  }
  else
  {
    cP = new (std::nothrow) dmCachedAccessRight;
    if (cP == nullptr)
      return E_NOMEM;
    cP->sid = sid;
    cP->token = token;
    cP->next = copyHead;
    if (copyHead != nullptr)
      copyHead->prev = cP;
    copyHead = cP;
    rP->numTokens++;
  }
  cP->tokenARP = arrayP;
  cP->numAR = count;
  cP->room = room;
  cP->version = version;
  return E_OK;
}

// The fetch of a token's rights from the session's node `node`; its
// result as dmCheckCachedAccessRight's.
Errno fetchAccessRights(GlobalFS *gP, uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t right,
                        uint32_t node)
{
  StripeGroup *sgP = nullptr;
  DiskUID fsId = h.fsId;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &fsId, 0, 0, -1) != E_OK || sgP == nullptr)
    return E_BADF;
  GetARRequest req = {};
  req.sid.set(sid);
  req.token = token;
  req.handle = h;
  NodeAddr dest(static_cast<int32_t>(node));
  QxcReply r;
  r.clear();
  gP->dmSessionMutex.acquire();
  const uint32_t missedBefore = missedUpdates;
  gP->dmSessionMutex.release();
  __atomic_fetch_add(&fetchesSent, 1, __ATOMIC_RELAXED);
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(DmService, DmVersion), dmMsgGetAccessRights, 1, &dest, &r,
                  nullptr, 8, &req.sid, 16, &req.token, 24, &req.handle, QXC_PL_END);
  Errno err = r.status == QxcReply::node_failed ? E_INVAL
              : r.status != QxcReply::success   ? (r.err != E_OK ? r.err : E_INVAL)
                                                : E_OK;
  GetARReplyHead head = {};
  // A peer's count is checked against what it sent before it sizes anything.
  if (err == E_OK && (r.reply_data == nullptr || r.reply_len < static_cast<int32_t>(sizeof head)))
    err = E_INVAL;
  if (err == E_OK)
  {
    memcpy(&head, r.reply_data, sizeof head);
    if (swapped(r.peer))
    {
      dmConvert32(head.count);
      dmConvert32(head.right);
      dmConvert32(head.version);
    }
    const int64_t bytes = static_cast<int64_t>(head.count) * static_cast<int64_t>(sizeof(dmFileHandleAndAR));
    if (head.count < 0 || bytes > r.reply_len - static_cast<int64_t>(sizeof head))
      err = E_INVAL;
    else if (head.count == 0)
      err = kRightNotHeld;
  }
  dmFileHandleAndAR *arrayP = nullptr;
  const int32_t room = err == E_OK ? head.count / 3 * 3 + 3 : 0;
  if (err == E_OK &&
      (arrayP = static_cast<dmFileHandleAndAR *>(calloc(static_cast<size_t>(room), sizeof *arrayP))) == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
  {
    memcpy(arrayP, r.reply_data + sizeof head, static_cast<size_t>(head.count) * sizeof *arrayP);
    for (int32_t i = 0; i < head.count && swapped(r.peer); i++)
      dmConvert(arrayP[i]);
    gP->dmSessionMutex.acquire();
    const bool overtaken = missedUpdates != missedBefore;
    err = overtaken ? E_OK : addAccessRights(gP, sid, token, head.count, room, head.version, arrayP);
    gP->dmSessionMutex.release();
    if (err != E_OK || overtaken)
      free(arrayP);
  }
  qxcFreeReplyData(1, &r);
  sgP->EndUse();
  TRACE_X(TRACE_dmapi, 3, 0x1E0E0F01, "fetchAccessRights: sid 0x%llX from node %u: count %d version %d: %d",
          static_cast<unsigned long long>(sid), node, head.count, head.version, err);
  if (err != E_OK)
    return err;
  return head.right >= right && head.right != DM_RIGHT_NULL ? E_OK : kRightNotHeld;
}

// An update of types 0 to 3 applied to the copy: 0, or 2 for a stale or
// not applicable one, 12 without memory.
Errno applyChange(dmCachedAccessRight *cP, uint32_t type, const dmUpdateARStruct &u)
{
  const int32_t version = static_cast<int32_t>(u.version);
  const bool newer = version > cP->version;
  if (type == arAddRight)
  {
    if (!newer)
      return E_OK;
    if (cP->numAR == cP->room)
    {
      const int32_t room = cP->numAR + 3;
      auto *newP = static_cast<dmFileHandleAndAR *>(realloc(cP->tokenARP, static_cast<size_t>(room) * sizeof(dmFileHandleAndAR)));
      if (newP == nullptr)
        return E_NOMEM;
      cP->tokenARP = newP;
      cP->room = room;
    }
    cP->tokenARP[cP->numAR++] = u.handleAndAR;
    cP->version = version;
    return E_OK;
  }
  if (!newer)
    return kNoCopy;
  for (int32_t i = 0; i < cP->numAR; i++)
  {
    if (!dmSameHandle(cP->tokenARP[i].handle, u.handleAndAR.handle))
      continue;
    if (type == arReleaseRight)
      cP->tokenARP[i] = cP->tokenARP[--cP->numAR];
    else
      cP->tokenARP[i].right = u.handleAndAR.right;
    cP->version = version;
    return E_OK;
  }
  return kNoCopy;
}

}  // namespace

void dmDropCachedRightsOfFileSystem(GlobalFS *gP, uint32_t node, const DiskUID &fsId, const dmSidTokVer *list,
                                    int32_t count)
{
  for (dmCachedAccessRight *cP = copyHead; cP != nullptr; cP = cP->next)
  {
    uint32_t sessNode = 0;
    if (recordOf(gP, cP->sid, &sessNode) == nullptr || sessNode != node)
      continue;
    for (int32_t j = 0; j < count; j++)
    {
      if (list[j].sid.get() != cP->sid || !(list[j].token == cP->token) ||
          static_cast<int32_t>(list[j].version) <= cP->version)
        continue;
      for (int32_t i = 0; i < cP->numAR;)
        if (memcmp(&cP->tokenARP[i].handle.fsId, &fsId, sizeof fsId) == 0)
          cP->tokenARP[i] = cP->tokenARP[--cP->numAR];
        else
          i++;
      cP->version = static_cast<int32_t>(list[j].version);
    }
  }
}

namespace {

Errno handleDropFileSystem(RpcContext *rctxP, GlobalFS *gP, const char *dataP, uint32_t len)
{
  if (len < 4 + sizeof(DropFsHead))
    return E_INVAL;
  DropFsHead head;
  memcpy(&head, dataP + 4, sizeof head);
  if (swapped(rctxP->ncP))
    dmConvert32(head.count);
  if (head.count > 0 &&
      static_cast<uint64_t>(head.count) > (len - 4 - sizeof head) / sizeof(dmSidTokVer))
    return E_INVAL;
  if (head.count > 0)
  {
    auto *listP = static_cast<dmSidTokVer *>(malloc(static_cast<size_t>(head.count) * sizeof(dmSidTokVer)));
    if (listP == nullptr)
      return E_NOMEM;
    memcpy(listP, dataP + 4 + sizeof head, static_cast<size_t>(head.count) * sizeof(dmSidTokVer));
    for (int32_t i = 0; i < head.count && swapped(rctxP->ncP); i++)
      dmConvert(listP[i]);
    gP->dmSessionMutex.acquire();
    dmDropCachedRightsOfFileSystem(gP, rctxP->sender.addr.value(), head.fsId, listP, head.count);
    gP->dmSessionMutex.release();
    free(listP);
  }
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

}  // namespace

Errno dmCheckCachedAccessRight(GlobalFS *gP, uint64_t sid, const dmToken &token, const dmHandleRec &h,
                               uint32_t right)
{
  uint32_t node = 0;
  gP->dmSessionMutex.acquire();
  Errno err = checkAccessRight(gP, sid, token, h, right, &node);
  gP->dmSessionMutex.release();
  return err == kNoCopy ? fetchAccessRights(gP, sid, token, h, right, node) : err;
}

void dmBcastUpdateAR(GlobalFS *gP, AccessRights &ar, bool *markP, uint32_t type, uint64_t sid,
                     const dmToken &token, const dmHandleRec &h, uint32_t right)
{
  const int32_t n = ar.numCachedNodes;
  auto *dests = static_cast<NodeAddr *>(malloc(static_cast<size_t>(n) * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(static_cast<size_t>(n), sizeof(QxcReply)));
  StripeGroup *sgP = nullptr;
  DiskUID fsId = h.fsId;
  if (dests == nullptr || replies == nullptr ||
      StripeGroupCfg::useStripeGroup(&sgP, nullptr, &fsId, 0, 0, -1) != E_OK || sgP == nullptr)
  {
    // Without the message the copies cannot follow: none is kept.
    for (int32_t i = n - 1; i >= 0; i--)
      ar.removeNodeFromCachedARList(ar.cachedNodes[i]);
    free(dests);
    free(replies);
    return;
  }
  for (int32_t i = 0; i < n; i++)
    dests[i] = NodeAddr(static_cast<int32_t>(ar.cachedNodes[i]));
  dmUpdateARStruct u = {};
  u.sid.set(sid);
  u.token = token;
  u.handleAndAR.handle = h;
  u.handleAndAR.right = right;
  u.version = static_cast<uint32_t>(ar.version);
  *markP = true;
  gP->dmSessionMutex.release();
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(DmService, DmVersion), dmMsgUpdateAccessRight, n, dests,
                  replies, nullptr, 4, &type, static_cast<int>(sizeof u), &u, QXC_PL_END);
  gP->dmSessionMutex.acquire();
  // Answering the event waits for the mark, so the element is still here.
  for (int32_t i = 0; i < n; i++)
    if (replies[i].status != QxcReply::success || replies[i].err != E_OK)
      ar.removeNodeFromCachedARList(dests[i].value());
  *markP = false;
  gP->dmSessionCond.broadcast(E_OK);
  qxcFreeReplyData(n, replies);
  sgP->EndUse();
  free(dests);
  free(replies);
}

void dmSendDropToken(const uint32_t *nodes, int32_t n, uint64_t sid, const dmToken &token, int32_t version)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (n <= 0 || ccP == nullptr)
    return;
  auto *dests = static_cast<NodeAddr *>(malloc(static_cast<size_t>(n) * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(static_cast<size_t>(n), sizeof(QxcReply)));
  if (dests != nullptr && replies != nullptr)
  {
    for (int32_t i = 0; i < n; i++)
      dests[i] = NodeAddr(static_cast<int32_t>(nodes[i]));
    dmUpdateARStruct u = {};
    u.sid.set(sid);
    u.token = token;
    u.handleAndAR.handle = dmInvalidFileHandle;
    u.version = static_cast<uint32_t>(version);
    uint32_t type = arDropToken;
    (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgUpdateAccessRight, n, dests, replies, nullptr, 4,
                    &type, static_cast<int>(sizeof u), &u, QXC_PL_END);
    qxcFreeReplyData(n, replies);
  }
  else
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0F02, "dmSendDropToken: no memory, %d nodes keep a stale copy", n);
  free(dests);
  free(replies);
}

void dmSendDropFileSystem(StripeGroup *sgP, const uint32_t *nodes, int32_t nNodes, const dmSidTokVer *list,
                          int32_t count)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (nNodes <= 0 || count <= 0 || ccP == nullptr)
    return;
  auto *dests = static_cast<NodeAddr *>(malloc(static_cast<size_t>(nNodes) * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(static_cast<size_t>(nNodes), sizeof(QxcReply)));
  if (dests != nullptr && replies != nullptr)
  {
    for (int32_t i = 0; i < nNodes; i++)
      dests[i] = NodeAddr(static_cast<int32_t>(nodes[i]));
    uint32_t type = arDropFileSystem;
    DropFsHead head;
    head.fsId = sgP->sgUid;
    head.count = count;
    (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgUpdateAccessRight, nNodes, dests, replies, nullptr,
                    4, &type, static_cast<int>(sizeof head), &head,
                    count * static_cast<int>(sizeof(dmSidTokVer)), list, QXC_PL_END);
    qxcFreeReplyData(nNodes, replies);
  }
  else
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0F04, "dmSendDropFileSystem: no memory, %d nodes keep stale copies", nNodes);
  free(dests);
  free(replies);
}

void dmDropCachedRightsOfNode(GlobalFS *gP, uint32_t node)
{
  for (dmCachedAccessRight *cP = copyHead; cP != nullptr;)
  {
    dmCachedAccessRight *nextP = cP->next;
    uint32_t sessNode = 0;
    if (recordOf(gP, cP->sid, &sessNode) == nullptr || sessNode == node)
      dropCopy(gP, cP);
    cP = nextP;
  }
}

Errno dmHandleGetAccessRights(RpcContext *rctxP, char *dataP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  GetARRequest req;
  memcpy(&req, dataP, sizeof req);
  if (swapped(rctxP->ncP))
  {
    dmConvert(req.sid);
    dmConvert(req.token);
    dmConvert(req.handle);
  }
  dmFileHandleAndAR *arrayP = nullptr;
  GetARReplyHead head = {};
  Errno err = dmRightsForCopy(gP, req.sid.get(), req.token, req.handle, rctxP->sender.addr.value(), &arrayP,
                              &head.count, &head.right, &head.version);
  if (err != E_OK)
    return err;
  head.versionAgain = head.version;
  qxcSendReplyVa(rctxP, nullptr, 4, &head.count, 4, &head.right, 4, &head.version, 4, &head.versionAgain,
                 head.count * static_cast<int>(sizeof(dmFileHandleAndAR)), arrayP, QXC_PL_END, nullptr);
  free(arrayP);
  return E_OK;
}

Errno dmHandleUpdateAccessRights(RpcContext *rctxP, char *dataP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  const uint32_t len = rctxP->msgP->msg_len;
  uint32_t type;
  memcpy(&type, dataP, sizeof type);
  if (swapped(rctxP->ncP))
    dmConvert32(type);
  if (type == arDropFileSystem)
    return handleDropFileSystem(rctxP, gP, dataP, len);
  if (type > arDropFileSystem || len < 4 + sizeof(dmUpdateARStruct))
    return E_INVAL;
  dmUpdateARStruct u;
  memcpy(&u, dataP + 4, sizeof u);
  if (swapped(rctxP->ncP))
    dmConvert(u);
  TRACE_X(TRACE_dmapi, 4, 0x1E0E0F03, "dmHandleUpdateAccessRights: type %u sid 0x%llX version %u", type,
          static_cast<unsigned long long>(u.sid.get()), u.version);
  gP->dmSessionMutex.acquire();
  dmCachedAccessRight *cP = copyOf(u.sid.get(), u.token);
  uint32_t sessNode = 0;
  Errno err = E_OK;
  // Only the session's own node changes its tokens' copies.
  if (recordOf(gP, u.sid.get(), &sessNode) == nullptr || cP == nullptr || sessNode != rctxP->sender.addr.value())
  {
    if (cP == nullptr)
      missedUpdates++;
    err = E_INVAL;
  }
  else if (type == arDropToken)
  {
    if (static_cast<int32_t>(u.version) > cP->version)
      dropCopy(gP, cP);
  }
  else if ((err = applyChange(cP, type, u)) != E_OK)
    dropCopy(gP, cP);
  gP->dmSessionMutex.release();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

void dmDumpCachedRights(GlobalFS *)
{
  dprintf("    Access-right fetches sent from this node: %u\n", __atomic_load_n(&fetchesSent, __ATOMIC_RELAXED));
}

void dmDumpCachedTokensOf(GlobalFS *gP, uint64_t sid)
{
  // Printed for a session whose record holds a token's copy.
  const dmCachedSessionTokens *rP = recordOf(gP, sid, nullptr);
  bool any = false;
  for (const dmCachedAccessRight *cP = copyHead; cP != nullptr && !any; cP = cP->next)
    any = cP->sid == sid;
  if (rP == nullptr || (!any && rP->numTokens <= 0))
    return;
  dprintf("          Cached tokens list:\n");
  dprintf("            session index %d\n", rP->sessIndex);
  dprintf("            num cached tokens %d\n", rP->numTokens);
  for (const dmCachedAccessRight *cP = copyHead; cP != nullptr; cP = cP->next)
  {
    if (cP->sid != sid)
      continue;
    dprintf("            token: 0x%08X-%08X-%08X-%08X\n", cP->token.word[0], cP->token.word[1], cP->token.word[2],
            cP->token.word[3]);
    dprintf("               num cached access rights: %d\n", cP->numAR);
    dprintf("               cached access rights version %d:\n", cP->version);
    if (cP->numAR == 0)
      dprintf("                 None.\n");
    for (int32_t i = 0; i < cP->numAR; i++)
    {
      const dmFileHandleAndAR &a = cP->tokenARP[i];
      char id[32];
      (void)a.handle.fsId.asString(id, sizeof id);
      const uint32_t r = a.right;
      char other[24];
      snprintf(other, sizeof other, "right %u", r);
      dprintf("                 sgId %s, inode %d, gen 0x%X: %s\n", id, static_cast<int32_t>(a.handle.inode.get()),
              __builtin_bswap32(a.handle.generation), r == 1 ? "SHARED" : r == 2 ? "EXCLUSIVE" : other);
    }
  }
}
