#include "qx/pmon/BxpmonNodeListCmd.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/pmon/exporter/BxpmonNodeList.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/pmon/BxpmonRpcReplies.h"

namespace {

const char kNameSeparators[] = " \t\n";
const long kMaxListed = NODEADDR_MAX_NODES;

// What every answer line of one request shares: the node, the request's
// name and subcommand, and one time of day.
struct Answer
{
  Answer(const char *requestA, const char *subA) : request(requestA), sub(subA) { bxpmon_TOD(&sec, &usec); }
  // The common head, then `tail` (printf rules on one further value set).
  Errno line(EEReply *replyP, int code, const char *tail = "") const
  {
    return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s _rc_ %d _t_ %u _tu_ %u%s\n", request, me.addr,
                       me.name, sub, code, sec, usec, tail);
  }
  BxpmonNodeNugget me;
  const char *request;
  const char *sub;
  uint32_t sec = 0;
  uint32_t usec = 0;
};

// The words of `rest`, "." and "*" expanded, after `headP`; false with 12
// when memory runs out or "*" yields no name.
bool splitNames(ClusterConfiguration *ccP, const char *rest, const char *myName, StrLLItem *headP, int *countP)
{
  char *copyP = strdup(rest != nullptr ? rest : "");
  if (copyP == nullptr)
    return false;
  bool ok = true;
  char *stateP = nullptr;
  for (char *w = strtok_r(copyP, kNameSeparators, &stateP); w != nullptr && ok;
       w = strtok_r(nullptr, kNameSeparators, &stateP))
  {
    Errno err = E_OK;
    if (strcmp(w, "*") == 0)
    {
      int before = *countP;
      ok = expandStarNodes(ccP, headP, countP, &err) && *countP > before;
      continue;
    }
    StrLLItem *itemP = StrLLItem::strdup(strcmp(w, ".") == 0 ? myName : w);
    ok = itemP != nullptr;
    if (ok)
    {
      headP->last()->append(itemP);
      (*countP)++;
    }
  }
  free(copyP);
  return ok;
}

// One name of "+", "-" or "!": its code, and the names it resolved to.
Errno changeOne(ClusterConfiguration *ccP, BxpmonNodeList *listP, BxpmonNodeListCmd sub, const char *given,
                char *resolvedName, size_t nameLen, char *resolvedAddr)
{
  strcpy(resolvedName, "?");
  strcpy(resolvedAddr, "?");
  NodeAddr addr;
  Errno err = ccP != nullptr ? ccP->parseNodeAddr(given, &addr, -1) : E_NOENT;
  if (err != E_OK)
    return err;
  const char *known = ccP->getNodeName(addr);
  snprintf(resolvedName, nameLen, "%s", known != nullptr ? known : given);
  (void)addr.tostring(resolvedAddr);
  if (!ccP->isLocalNode(addr))
    return 13;  // a node of a remote cluster: not ours to ask
  if (sub == nlSubtract)
    return listP->nodeList_subtract(resolvedName);
  // A node not yet admitted has no lasting address to ask.
  if (!addr.isReserved() && addr.isProvisional())
    return E_QUORUM_NOT_REACHED;
  return listP->nodeList_add(resolvedName, addr, true);
}

Errno finalLine(const Answer &a, BxpmonNodeList *listP, int did, EEReply *replyP)
{
  Errno rc = listP->rebuildNodeAddrVec();
  char tail[64];
  snprintf(tail, sizeof tail, " _did_ %d _nlc_ %d", did, listP->count());
  if (a.line(replyP, rc, tail) != E_OK)
    return E_NOMEM;
  return rc;
}

Errno quorumLoss(const char *request, const char *sub, const char *rest, EEReply *replyP)
{
  char *lineP = bxpmon_reassembleRequest(request, sub, rest);
  if (lineP == nullptr)
    return E_NOMEM;
  Errno err = bxpmon_quorumLossResponse(lineP, replyP);
  free(lineP);
  return err;
}

// "+", "-" and "!".
Errno processBxpmon_nodeList(BxpmonNodeList *listP, BxpmonNodeListCmd sub, const char *request,
                             const char *subText, const char *rest, EEReply *replyP)
{
  if (rest == nullptr)
    return 216;
  ClusterConfiguration *ccP = myClusterCfg();
  if (!bxpmonHaveQuorum(ccP))
    return quorumLoss(request, subText, rest, replyP);
  Answer a(request, subText);
  StrLLItem head;
  int count = 0;
  if (!splitNames(ccP, rest, a.me.name, &head, &count))
  {
    StrLLItem::destroyList(head.next());
    return E_NOMEM;
  }
  Errno err = E_OK;
  if (count == 0)
    return a.line(replyP, E_INVAL);
  if (sub == nlNew)
    listP->nodeList_empty();
  char tail[64];
  snprintf(tail, sizeof tail, " _c_ %d", count);
  err = a.line(replyP, 0, tail);
  int did = 0;
  for (StrLLItem *p = head.next(); p != nullptr && err == E_OK; p = p->next())
  {
    char name[256], addr[IPADDR_STRLEN];
    Errno code = changeOne(ccP, listP, sub, p->text(), name, sizeof name, addr);
    if (code == E_OK)
      did++;
    char more[EEReply::kMaxLine];
    snprintf(more, sizeof more, " _ni_ %s _nx_ %s _nxip_ %s", p->text(), name, addr);
    err = a.line(replyP, code, more);
  }
  StrLLItem::destroyList(head.next());
  if (err != E_OK)
    return E_NOMEM;
  return finalLine(a, listP, did, replyP);
}

// "?": the count, then every member in list order.
Errno processBxpmon_nodeListQuery(BxpmonNodeList *listP, const char *request, const char *subText,
                                  EEReply *replyP)
{
  if (!bxpmonHaveQuorum(myClusterCfg()))
    return quorumLoss(request, subText, nullptr, replyP);
  Answer a(request, subText);
  char tail[32];
  snprintf(tail, sizeof tail, " _c_ %d", listP->count());
  Errno err = a.line(replyP, 0, tail);
  for (const BxpmonNodeListItem *p = listP->first(); p != nullptr && err == E_OK; p = p->next())
  {
    char addr[IPADDR_STRLEN];
    err = replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _mbr_ %s _ip_ %s\n", request, a.me.addr, a.me.name, p->name(),
                      p->addr().tostring(addr));
  }
  return err;
}

// "populate": the local node `count` times, without the duplicate check.
Errno processBxpmon_nodeListPopulate(BxpmonNodeList *listP, const char *request, const char *subText,
                                     const char *countText, EEReply *replyP)
{
  Answer a(request, subText);
  long count = strtol(countText, nullptr, 10);
  Errno rc = E_OK;
  ClusterConfiguration *ccP = myClusterCfg();
  NodeAddr me;
  // A list longer than a cluster can have nodes only costs the daemon
  // memory and every request a round per entry.
  if (count > kMaxListed - listP->count())
    rc = E_INVAL;
  else if (count > 0)
    rc = ccP != nullptr ? ccP->parseNodeAddr(a.me.name, &me, -1) : E_NOENT;
  if (count > 0 && rc == E_OK)
  {
    const char *known = ccP->getNodeName(me);
    for (long i = 0; i < count && rc == E_OK; i++)
      rc = listP->nodeList_add(known != nullptr ? known : a.me.name, me, false);
    Errno vecRc = listP->rebuildNodeAddrVec();
    if (rc == E_OK)
      rc = vecRc;
  }
  char tail[64];
  unsigned long magnitude = count < 0 ? 0UL - static_cast<unsigned long>(count) : static_cast<unsigned long>(count);
  snprintf(tail, sizeof tail, " _c_ %lu _nlc_ %d", magnitude, listP->count());
  return a.line(replyP, rc, tail);
}

const char *const kSubNames[] = {"+", "~", "!", "-", "?", "populate"};

bool onlyBlanks(const char *text)
{
  return text == nullptr || text[strspn(text, kNameSeparators)] == '\0';
}

}  // namespace

Errno processBxpmon_nodeListRequest(BxpmonNodeList *listP, const char *request, const char *sub,
                                    const char *rest, EEReply *replyP)
{
  int which = -1;
  for (int i = 0; sub != nullptr && i < 6; i++)
    if (strcmp(sub, kSubNames[i]) == 0)
      which = i;
  switch (which)
  {
    case nlAdd:
    case nlNew:
    case nlSubtract:
      return processBxpmon_nodeList(listP, BxpmonNodeListCmd(which), request, sub, rest, replyP);
    case nlDelete:
      if (!onlyBlanks(rest))
        return 216;
      listP->nodeList_empty();
      return Answer(request, sub).line(replyP, 0);
    case nlQuery:
      return onlyBlanks(rest) ? processBxpmon_nodeListQuery(listP, request, sub, replyP) : Errno(216);
    case nlPopulate:
      return onlyBlanks(rest) ? Errno(216) : processBxpmon_nodeListPopulate(listP, request, sub, rest, replyP);
    default:
      return 216;
  }
}

bool expandStarNodes(ClusterConfiguration *ccP, StrLLItem *headP, int *countP, Errno *errP)
{
  if (ccP == nullptr)
    return true;
  int room = ccP->nodeCount > 0 ? ccP->nodeCount : 1;
  auto *addrsP = static_cast<NodeAddr *>(malloc(sizeof(NodeAddr) * static_cast<size_t>(room)));
  if (addrsP == nullptr)
  {
    *errP = E_NOMEM;
    return false;
  }
  int n = 0;
  ccP->getLocalBcastDests(addrsP, &n, true);
  StrLLItem *oldLastP = headP->last();
  bool ok = true;
  for (int i = 0; i < n && ok; i++)
  {
    const char *name = ccP->getNodeName(addrsP[i]);
    char addr[IPADDR_STRLEN];
    StrLLItem *itemP = StrLLItem::strdup(name != nullptr ? name : addrsP[i].tostring(addr));
    ok = itemP != nullptr;
    if (ok)
      headP->last()->append(itemP);
  }
  free(addrsP);
  if (!ok)
  {
    StrLLItem::destroyList(oldLastP->next());
    *errP = E_NOMEM;
    return false;
  }
  *countP += n;
  return true;
}
