#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HashTab.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned NodeHashBuckets = 4096;

// The nodes taken so far, to leave out repeats; frees its entries.
class NodeHash
{
 public:
  explicit NodeHash(Errno *errP) : table(NodeHashBuckets, errP), entries(new (std::nothrow) HashObj[PitMaxNodes])
  {
    if (*errP == E_OK && entries == nullptr)
      *errP = E_NOMEM;
  }
  ~NodeHash() { delete[] entries; }
  NodeHash(const NodeHash &) = delete;
  NodeHash &operator=(const NodeHash &) = delete;

  bool has(NodeAddr node) const { return table.find(node.value()) != nullptr; }
  // The caller adds at most PitMaxNodes nodes.
  void add(NodeAddr node)
  {
    HashObj *e = &entries[used++];
    e->key = node.value();
    e->next = nullptr;
    (void)table.insert(e);
  }

 private:
  HashTab table;
  HashObj *entries;
  int used = 0;
};

// Resolves names one by one into the caller's array: this node and
// repeats are left out, the rest appended in order.
class NodeCollector
{
 public:
  NodeCollector(int sockArg, ClusterConfiguration *ccArg, NodeAddr *outArg, int *countArg, Errno *errP)
      : sock(sockArg), ccP(ccArg), out(outArg), countP(countArg), seen(errP)
  {
    *countP = 0;
  }

  Errno take(const char *name)
  {
    NodeAddr node;
    Errno err = ccP->parseNodeAddr(name, &node, sock);
    if (err != E_OK)
      return err;
    if (node == ccP->myAddr || seen.has(node))
      return E_OK;
    if (*countP >= PitMaxNodes)
      return tooMany(sock);
    seen.add(node);
    out[(*countP)++] = node;
    return E_OK;
  }

  static Errno tooMany(int sock)
  {
    (void)printCLEM(sock, CLEM_TOO_MANY_VALUES, "-N");
    return E_INVAL;
  }

 private:
  int sock;
  ClusterConfiguration *ccP;
  NodeAddr *out;
  int *countP;
  NodeHash seen;
};

// The other nodes that have the file system mounted, as the manager
// data's mount list holds them.
void mountedNodes(StripeGroup *sgP, NodeAddr *nodes, int *countP)
{
  *countP = 0;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (mgrP == nullptr)
    return;
  mgrP->mountListMutex.acquire();
  const NodeEntry *e = mgrP->mounts.entries.get();
  for (int i = 0; e != nullptr && i < mgrP->mounts.count && *countP < PitMaxNodes; i++)
    if (e[i].addr != sgP->myAddr)
      nodes[(*countP)++] = e[i].addr;
  mgrP->mountListMutex.release();
}

// The words of one terminal line; the first failure.
Errno takeWords(NodeCollector &c, char *line)
{
  char *save = nullptr;
  for (char *w = strtok_r(line, " \t\r\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\r\n", &save))
  {
    Errno err = c.take(w);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

}  // namespace

Errno ParseNodeList(int sock, ClusterConfiguration *ccP, const char *list, NodeAddr *nodes, int *countP)
{
  *countP = 0;
  if (list == nullptr || list[0] == '\0')
    return E_INVAL;
  char *copy = strdup(list);
  // One field more than allowed tells a list that is too long from one
  // that just fits.
  char **names = new (std::nothrow) char *[PitMaxNodes + 1];
  Errno err = copy == nullptr || names == nullptr ? E_NOMEM : E_OK;
  if (err == E_OK)
  {
    NodeCollector c(sock, ccP, nodes, countP, &err);
    const int n = err == E_OK ? parseList(copy, ',', PitMaxNodes + 1, names) : 0;
    if (n > PitMaxNodes)
      err = NodeCollector::tooMany(sock);
    for (int i = 0; i < n && err == E_OK; i++)
      err = c.take(names[i]);
  }
  if (err != E_OK)
    *countP = 0;
  delete[] names;
  free(copy);
  return err;
}

Errno PIT_getNodesStdin(int sock, ClusterConfiguration *ccP, NodeAddr *nodes, int *countP)
{
  Errno err = E_OK;
  NodeCollector c(sock, ccP, nodes, countP, &err);
  while (err == E_OK)
  {
    char line[PitMaxNodeLine] = "";
    Errno rd = cgets(line, sizeof line, sock, 0, 0, "host: ");
    if (rd != E_OK)
    {
      fprintf(stderr, "cgets returned err %d\n", rd);
      (void)printErrnoMsg(sock, rd, nullptr);
      break;
    }
    if (line[0] == '\0')
    {
      fprintf(stderr, "cgets returned len 0\n");
      break;
    }
    fprintf(stderr, "cgets returned \"%s\"\n", line);
    err = takeWords(c, line);
  }
  if (err != E_OK)
    *countP = 0;
  return err;
}

Errno PIT_getNodes(StripeGroup *sgP, int which, int *countP, NodeAddr *nodes, const char *list, int sock)
{
  ClusterConfiguration *ccP = myClusterCfg();
  ClusterConfiguration *home = sgP->homeClusterP.get();
  if (ccP == nullptr || (home != nullptr && home != ccP))
  {
    TRACE_X(TRACE_fs, 1, 0x50474E44, "PIT_getNodes: file system %s is not of this cluster\n", sgP->getName());
    return E_INVAL;
  }
  switch (which)
  {
    case PitMountedNodes: mountedNodes(sgP, nodes, countP); return E_OK;
    case PitClusterNodes: ccP->getBcastDests(nodes, countP, false); return E_OK;
    case PitListedNodes:
      if (list != nullptr && strcmp(list, "-") == 0)
        return PIT_getNodesStdin(sock, ccP, nodes, countP);
      return ParseNodeList(sock, ccP, list, nodes, countP);
    default: return E_OK;
  }
}
