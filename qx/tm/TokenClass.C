// Token domains, the class table and the choice of a token server (see
// TokenClass.h).
#include "qx/tm/TokenClass.h"

#include <endian.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenServer.h"

TCSlot *TokenClassTableP = nullptr;
int32_t TokenClassSlotsUsed = 0;

namespace {

const MutexName TokenClassMutexName = 93;    // "aTokenClassMutex"
const CondvarName TokenClassCondName = 52;   // "aTokenClassThCond"
const MutexName ClassTableLockName = 94;     // "aClassTableLock"
const CondvarName ClassTableCondName = 53;   // "aClassTableThCond"
const MutexName ServerListMutexName = 88;    // "aTokenServerListMutex"
const int WAIT_DOMAIN_RECOVERY = 0x2002;

// Rows 0 to 15 of a prefetch table: six (first mode, second mode) pairs
// in the order Inode, Mnode, DMAPI, SMBOpen, SMBOpLk, BR.
struct OptRow
{
  uint8_t m[6][2];
};
const uint8_t rowTypes[6] = {objTypeInode, objTypeMnode, objTypeDMAPI, objTypeSMBOpen, objTypeSMBOpLk, objTypeBR};

const OptRow normalRows[14] = {
  {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
  {{{0x06, 0x04}, {0x16, 0x04}, {0x06, 0}, {0, 0}, {0x04, 0x04}, {1, 0}}},
  {{{0x1E, 0x04}, {0x3F, 0x04}, {0x06, 0}, {0x50, 0x50}, {0x1C, 0x04}, {2, 0}}},
  {{{0x1E, 0x04}, {0x3F, 0x04}, {0x06, 0}, {0x50, 0x50}, {0x1C, 0x04}, {2, 0}}},
  {{{0x3F, 0}, {0x3F, 0x16}, {0x06, 0}, {0x50, 0x50}, {0x1C, 0x04}, {2, 0}}},
  {{{0x3F, 0}, {0x3F, 0x16}, {0x06, 0}, {0x50, 0x50}, {0x1C, 0x04}, {2, 0}}},
  {{{0x3F, 0}, {0x3F, 0}, {0x06, 0}, {0, 0}, {0, 0}, {2, 0}}},
  {{{0x06, 0}, {0x16, 0x04}, {0x06, 0}, {0, 0}, {0x1C, 0x04}, {1, 0}}},
  {{{0x06, 0}, {0x16, 0x04}, {0x06, 0}, {0, 0}, {0x1C, 0x04}, {0, 0}}},
  {{{0x3F, 0}, {0x16, 0x04}, {0x06, 0}, {0, 0}, {0x1C, 0x04}, {0, 0}}},
  {{{0x1E, 0x06}, {0x16, 0x04}, {0x06, 0}, {0, 0}, {0, 0}, {1, 0}}},
  {{{0x1E, 0x1C}, {0x16, 0x04}, {0x06, 0}, {0, 0}, {0, 0}, {2, 0}}},
  {{{0x06, 0x04}, {0x16, 0x04}, {0, 0}, {0, 0}, {0, 0}, {2, 0}}},
  {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x3F, 0x04}, {0, 0}}},
};

void fillTable(opt_list &t, int kind)
{
  memset(&t, 0, sizeof t);
  for (int r = 0; r < 14; r++)
    for (int j = 0; j < 6; j++)
    {
      OptEntry &e = t[r][j];
      e.type = rowTypes[j];
      if (kind == 0)
      {
        e.mode1 = normalRows[r].m[j][0];
        e.mode2 = normalRows[r].m[j][1];
      }
      else if (kind == 1 && r >= 1 && r <= 12)
      {
        static const uint8_t agr[6][2] = {{0x3F, 0x1E}, {0x3F, 0x16}, {0x3F, 0}, {0, 0}, {0, 0}, {2, 1}};
        e.mode1 = agr[j][0];
        e.mode2 = agr[j][1];
        if (j == 3 && r >= 2 && r <= 5)
          e.mode1 = e.mode2 = 0x50;
        if (j == 4 && ((r >= 1 && r <= 5) || r == 7 || r == 9))
        {
          e.mode1 = 0x1C;
          e.mode2 = 0x04;
        }
      }
      else if (kind == 1 && r == 13 && j == 4)
      {
        e.mode1 = 0x3F;
        e.mode2 = 0x04;
      }
    }
}

void deriveRows(opt_list &t)
{
  for (int i = 0; i < 16; i++)
  {
    memcpy(t[i + TM_OP_NO_BR], t[i], sizeof t[i]);
    for (OptEntry &e : t[i + TM_OP_NO_BR])
      if (e.type == objTypeBR)
        e.mode1 = e.mode2 = 0;
  }
  for (int i = 0; i < 32; i++)
  {
    memcpy(t[i + TM_OP_NO_DM], t[i], sizeof t[i]);
    for (OptEntry &e : t[i + TM_OP_NO_DM])
      if (e.type == objTypeDMAPI)
        e.mode1 = e.mode2 = 0;
  }
}

RelEntry rel(int type, int mask)
{
  return RelEntry{static_cast<uint8_t>(type), static_cast<uint8_t>(mask)};
}

uint32_t bitReverse(uint32_t v)
{
  uint32_t r = 0;
  for (int i = 0; i < 32; i++)
  {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

uint32_t storedBigEndian(uint32_t w)
{
  unsigned char b[4];
  memcpy(b, &w, 4);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// The dump command reaches the token sections through its hooks.
struct DumpHooks
{
  DumpHooks() { tmRegisterDumps(); }
} dumpHooks;

bool sameUid(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

// One creation or revival of a domain at a time: without it two threads
// could both find no domain and both register one for the same file
// system, or both revive a disabled one, the later dropping the tokens
// the earlier's users had meanwhile.
StaticThMutex DomainCreationMutex;

}  // namespace

opt_list multi_req;
opt_list multi_req_agr;
opt_list multi_req_none;
req_list multi_rel;

void InitOptReqTab()
{
  fillTable(multi_req, 0);
  fillTable(multi_req_agr, 1);
  fillTable(multi_req_none, 2);
  deriveRows(multi_req);
  deriveRows(multi_req_agr);
  deriveRows(multi_req_none);
  const int K = 0x40;
  const int rows[7][6] = {{K, K, K, K, K, K}, {0, 0, 0, 0, 0, 0}, {0, 0x04, K, K, K, 0}, {K, K, K, K, K, 0},
                          {K, K, K, K, K, 1}, {0, 0, K, K, K, 0}, {0x1F, 0x04, K, K, K, K}};
  for (int r = 0; r < 7; r++)
    for (int j = 0; j < 6; j++)
      multi_rel[r][j] = rel(rowTypes[j], rows[r][j]);
  for (int j = 0; j < 6; j++)
    multi_rel[7][j] = rel(objTypeNone, 0);
}

// ---- the class table

Errno tcTableInit()
{
  static bool once = false;
  if (!once)
  {
    DomainCreationMutex.init(ClassTableLockName);
    once = true;
  }
  TokenClassSlotsUsed = 0;
  void *p = shSeg()->tmMallocPool.shAlloc(static_cast<int>(sizeof(TCSlot)) * TC_TABLE_SLOTS, mdPermanent, muTmTokens,
                                          nullptr, "TokenClass table");
  if (p == nullptr)
    return E_NOMEM;
  TokenClassTableP = static_cast<TCSlot *>(p);
  for (int i = 0; i < TC_TABLE_SLOTS; i++)
  {
    TCSlot *sP = &TokenClassTableP[i];
    sP->tcP = nullptr;
    sP->word = 1;
    new (&sP->lock) ThSXLock(ClassTableLockName, ClassTableCondName);
  }
  return E_OK;
}

TokenClass *Domain2TClass(const DiskUID &uid)
{
  if (TokenClassTableP == nullptr)
    return nullptr;
  int used = __atomic_load_n(&TokenClassSlotsUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++)
  {
    TCSlot *sP = &TokenClassTableP[i];
    (void)sP->lock.acquireShared();
    TokenClass *tcP = sP->tcP;
    if (tcP != nullptr && sameUid(tcP->uid, uid))
      return tcP;
    sP->lock.releaseShared();
  }
  return nullptr;
}

void tcReleaseSlot(TokenClass *tcP)
{
  tcP->tcSlotP->lock.releaseShared();
}

// ---- construction

TokenClass::TokenClass(StripeGroup *sg, const DiskUID &u, ClusterConfiguration *ccP, int n, const int16_t *serverIds,
                       opt_list *optP, req_list *relP, Errno *errP)
  : tcMutex(TokenClassMutexName), tcCond(&tcMutex, TokenClassCondName), tcServerListMutex(ServerListMutexName)
{
  tcHashTableP = nullptr;
  tcSlotP = nullptr;
  memset(&tcRecoveringNodes, 0, sizeof tcRecoveringNodes);
  tcRecoveryQueue.init();
  for (tmMsgQueue_t &q : tcTransitionQueues)
    q.init();
  uid = u;
  tcRecoveryState = DOMAIN_DISABLED;
  TokenClass *otherP = Domain2TClass(u);
  if (otherP != nullptr)
  {
    // Another thread registered the domain first: this one stays
    // disabled and unregistered.
    tcReleaseSlot(otherP);
    *errP = E_EXIST;
    return;
  }
  Errno err = tcInit(sg, u, ccP, n, serverIds, optP, relP);
  if (err != E_OK)
  {
    *errP = err;
    return;
  }
  for (;;)
  {
    int i;
    for (i = 0; i < TC_TABLE_SLOTS; i++)
    {
      TCSlot *sP = &TokenClassTableP[i];
      (void)sP->lock.acquireShared();
      bool empty = sP->tcP == nullptr;
      sP->lock.releaseShared();
      if (empty)
        break;
    }
    if (i == TC_TABLE_SLOTS)
    {
      tcRecoveryState = DOMAIN_DISABLED;
      return;
    }
    TCSlot *sP = &TokenClassTableP[i];
    if (!sP->lock.tryExclusive())
      continue;
    if (sP->tcP != nullptr)
    {
      sP->lock.releaseExclusive();
      continue;
    }
    sP->tcP = this;
    tcSlotP = sP;
    int32_t used = TokenClassSlotsUsed;
    if (used < i + 1)
      __atomic_store_n(&TokenClassSlotsUsed, i + 1, __ATOMIC_RELEASE);
    sP->lock.releaseExclusive();
    return;
  }
}

TokenClass::~TokenClass()
{
  if (tcHashTableP != nullptr)
    tcCleanup();
  tcRecoveringNodes.release();
}

Errno TokenClass::tcInit(StripeGroup *sg, const DiskUID &u, ClusterConfiguration *ccP, int n, const int16_t *serverIds,
                         opt_list *optP, req_list *relP)
{
  LOGASSERT_TEXT(tcHashTableP == nullptr, "tcHashTableP == NULL");
  LOGASSERT(n >= 0 && n <= MAX_TM_SERVERS);
  tcLockNest = 0;
  tcLockHolderP = nullptr;
  tcRecoveryQueue.init();
  for (tmMsgQueue_t &q : tcTransitionQueues)
    q.init();
  tcRevokeReqListP = nullptr;
  tcPctMaxFilesToCache = 100;
  sgP = sg;
  uid = u;
  tcClusterP = ccP;
  tcNServers = n;
  for (int i = 0; i < n; i++)
    tcServers[i] = TCServerEntry{serverIds[i], 0};
  tcFlags = 0;
  tcNServersOld = -1;
  changeCount = 0;
  tcPrefetchP = optP;
  tcReleaseP = relP;
  setTokenPrefetchLevel();
  tcRecoveryState = DOMAIN_NORMAL;
  tcThreads = 0;
  tcTokenCount = 0;
  tcNRanges = 0;
  tcClientNRanges = 0;
  memset(&tcStats, 0, sizeof tcStats);
  memset(&tcClientStats, 0, sizeof tcClientStats);
  memset(tcClientReqCount, 0, sizeof tcClientReqCount);
  memset(tcClientActivity, 0, sizeof tcClientActivity);
  tcRequestRate = 0;
  tcTokenSpace = 0;
  for (int32_t &pct : tcClientMaxFilesPct)
    pct = 100;
  void *p = shSeg()->tmMallocPool.shAlloc(sizeof(TokenHashTable), mdLong, muTmTokens, nullptr, "TokenHashTable");
  if (p == nullptr)
  {
    tcRecoveryState = DOMAIN_DISABLED;
    return E_NOMEM;
  }
  // The file cache's bucket count is not known to the token manager yet:
  // the table starts at its default size.
  tcHashTableP = new (p) TokenHashTable(0);
  return E_OK;
}

void TokenClass::tcCleanup()
{
  LOGASSERT_TEXT(tcHashTableP != nullptr, "tcHashTableP != NULL");
  tcHashTableP->~TokenHashTable();
  shSeg()->tmMallocPool.shFree(tcHashTableP, muTmTokens);
  tcHashTableP = nullptr;
  tcRecoveringNodes.clear();
}

namespace {

// The registered domain of the uid: a live one as it is; with `revive` a
// disabled one revived with the new list (null when that fails).  *foundP
// says whether one is registered.
TokenClass *findDomain(StripeGroup *sg, const DiskUID &u, ClusterConfiguration *ccP, int n, const int16_t *ids,
                       bool revive, bool *foundP)
{
  *foundP = false;
  int used = __atomic_load_n(&TokenClassSlotsUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++)
  {
    TCSlot *sP = &TokenClassTableP[i];
    (void)sP->lock.acquireShared();
    TokenClass *tcP = sP->tcP;
    bool match = tcP != nullptr && sameUid(tcP->uid, u);
    bool live = match && tcP->tcRecoveryState != DOMAIN_DISABLED;
    sP->lock.releaseShared();
    if (!match)
      continue;
    *foundP = true;
    if (live || !revive)
      return live ? tcP : nullptr;
    while (!sP->lock.tryExclusive())
      sleep(1);  // "AddNewDomain wait for Exclusive lock pause 1 sec"
    if (tcP->tcHashTableP != nullptr)
      tcP->tcCleanup();
    Errno err = tcP->tcInit(sg, u, ccP, n, ids, &multi_req, &multi_rel);
    bool ok = err == E_OK && tcP->tcRecoveryState != DOMAIN_DISABLED;
    sP->lock.releaseExclusive();
    return ok ? tcP : nullptr;
  }
  return nullptr;
}

TokenClass *createDomain(StripeGroup *sg, const DiskUID &u, ClusterConfiguration *ccP, int n, const int16_t *ids)
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TokenClass), mdPermanent, muTmTokens, nullptr, "TokenClass");
  if (p == nullptr)
    return nullptr;
  Errno err = E_OK;
  TokenClass *tcP = new (p) TokenClass(sg, u, ccP, n, ids, &multi_req, &multi_rel, &err);
  if (tcP->tcSlotP != nullptr)
    // A registered domain stays for good.
    return err == E_OK && tcP->tcRecoveryState != DOMAIN_DISABLED ? tcP : nullptr;
  // Unregistered (the table is full, or the domain exists after all):
  // never handed out.
  tcP->~TokenClass();
  shSeg()->unpinnedMallocPool.shFree(p, muTmTokens);
  if (err != E_EXIST)
    return nullptr;
  bool found = false;
  return findDomain(sg, u, ccP, n, ids, false, &found);
}

}  // namespace

void (*tcBeforeDomainCreationP)() = nullptr;

TokenClass *AddNewDomainUid(StripeGroup *sg, const DiskUID &u, ClusterConfiguration *ccP, int n, NodeAddr *servers)
{
  if (TokenClassTableP == nullptr || n < 0 || n > MAX_TM_SERVERS)
    return nullptr;
  int16_t ids[MAX_TM_SERVERS];
  int good = 0;
  for (int i = 0; i < n; i++)
  {
    ids[i] = -1;
    NodeAddr a = servers[i];
    if (a.isReserved() || ccP == nullptr || a.getClusterIdx() != ccP->clusterIdx)
      continue;
    uint32_t idx = a.getNodePart();
    if (idx >= static_cast<uint32_t>(TC_MAX_NODES) || ccP->findNodeInfo(a) == nullptr)
      continue;
    ids[i] = static_cast<int16_t>(a.value() & 0xFFFF);
    good++;
  }
  if (good == 0)
    return nullptr;
  bool found = false;
  TokenClass *tcP = findDomain(sg, u, ccP, n, ids, false, &found);
  if (tcP != nullptr)
    return tcP;
  if (tcBeforeDomainCreationP != nullptr)
    tcBeforeDomainCreationP();
  DomainCreationMutex.acquire();
  tcP = findDomain(sg, u, ccP, n, ids, true, &found);
  if (!found)
    tcP = createDomain(sg, u, ccP, n, ids);
  DomainCreationMutex.release();
  return tcP;
}

TokenClass *AddNewDomain(StripeGroup *sg, int n, NodeAddr *servers)
{
  return AddNewDomainUid(sg, sgUidHookP(sg), sgHomeClusterHookP(sg), n, servers);
}

// ---- the domain lock

void TokenClass::tcLock()
{
  Thread *me = Thread::currentThP();
  if (tcLockHolderP == me && me != nullptr)
  {
    tcLockNest++;
    return;
  }
  tcMutex.acquire();
  tcLockHolderP = me;
}

void TokenClass::tcUnlock()
{
  if (tcLockNest > 0)
  {
    tcLockNest--;
    return;
  }
  tcLockHolderP = nullptr;
  tcMutex.release();
}

bool TokenClass::tcLockHeld() const
{
  return tcLockHolderP == Thread::currentThP();
}

void TokenClass::tcWait(int reason, const char *text)
{
  int32_t nest = tcLockNest;
  tcLockNest = 0;
  tcLockHolderP = nullptr;
  (void)tcCond.wait(reason, text);
  tcLockNest = nest;
  tcLockHolderP = Thread::currentThP();
}

void TokenClass::tcAwaitRecovery()
{
  if (tcRecoveryState == DOMAIN_RECOVERING)
  {
    tcWait(WAIT_DOMAIN_RECOVERY, "Token domain recovery");
    return;
  }
  if (tcRecoveryState == DOMAIN_DISABLED)
    return;
  int32_t nest = tcLockNest;
  tcLockNest = 0;
  tcLockHolderP = nullptr;
  tcMutex.release();
  sleep(1);  // "tcAwaitRecovery pause 1 sec"
  tcMutex.acquire();
  tcLockNest = nest;
  tcLockHolderP = Thread::currentThP();
  if (tcRecoveryState == DOMAIN_RECOVERING)
    tcWait(WAIT_DOMAIN_RECOVERY, "Token domain recovery");
}

// ---- server choice

int TokenClass::tcGetServerIndex(const ObjKey &key, int n, const TCServerEntry *list)
{
  if (n < 2)
    return n - 1;
  uint32_t x = storedBigEndian(key.w[0]) ^ storedBigEndian(key.w[1]) ^ key.w[2] ^ key.w[3];
  uint32_t h = bitReverse(x * 0x9E4167B9u);
  uint32_t i = h % static_cast<uint32_t>(n);
  if (list[i].tcServerNodeId != -1)
    return static_cast<int>(i);
  int cand[MAX_TM_SERVERS];
  int nc = 0;
  for (int k = 0; k < n; k++)
    if (k != static_cast<int>(i))
      cand[nc++] = k;
  for (int m = n - 1; m >= 1; m--)
  {
    uint32_t r = h % static_cast<uint32_t>(m);
    if (list[cand[r]].tcServerNodeId != -1)
      return cand[r];
    memmove(&cand[r], &cand[r + 1], sizeof(int) * static_cast<size_t>(m - 1 - static_cast<int>(r)));
  }
  return -1;
}

int TokenClass::tcIsServer(int16_t node)
{
  tcServerListMutex.acquire();
  int found = 0;
  for (int i = 0; i < tcNServers && !found; i++)
    found = tcServers[i].tcServerNodeId == node;
  tcServerListMutex.release();
  return found;
}

void TokenClass::tcGetServer(const ObjKey &key, int16_t *nodeP, int32_t *changeP)
{
  tcServerListMutex.acquire();
  int i = tcGetServerIndex(key, tcNServers, tcServers);
  *nodeP = i < 0 ? -1 : tcServers[i].tcServerNodeId;
  *changeP = i < 0 ? 0 : tcServers[i].tcServerChange;
  tcServerListMutex.release();
}

int16_t TokenClass::tcGetServer(const TokenID_t *tidP)
{
  int16_t node;
  int32_t change;
  tcGetServer(tidP->key, &node, &change);
  return node;
}

int16_t TokenClass::tcGetServer(const smallTokenID_t *sidP)
{
  ObjKey key = {{uid.word[0], uid.word[1], sidP->w2, sidP->w3}};
  return tcGetServer(reinterpret_cast<const TokenID_t *>(&key));
}

int TokenClass::tcServerChanged(const ObjKey &key, int16_t node, int32_t change)
{
  int16_t n;
  int32_t c;
  tcGetServer(key, &n, &c);
  return n == node && c == change ? 0 : 1;
}

int TokenClass::tcGetServerList(NodeAddr *out, unsigned waitForRecovery, int *outChange)
{
  if (waitForRecovery)
  {
    tcLock();
    while (tcRecoveryState == DOMAIN_RECOVERING)
      tcWait(WAIT_DOMAIN_RECOVERY, "Token domain recovery");
    tcUnlock();
  }
  tcServerListMutex.acquire();
  int n = tcNServers;
  for (int i = 0; i < n; i++)
    out[i] = tcServers[i].tcServerNodeId < 0 ? NodeAddr() : id2NodeAddr(tcServers[i].tcServerNodeId);
  *outChange = changeCount;
  tcServerListMutex.release();
  return n;
}

int16_t TokenClass::tcPickDesignatedMetanode(const ObjKey &key)
{
  int16_t node;
  int32_t change;
  tcGetServer(key, &node, &change);
  return node;
}

int16_t TokenClass::tcPickDesignatedMetanodeTM(const TokenID_t *) const
{
  return getnodeid();
}

int TokenClass::tcIsPotentialDesignatedMetanode(const ObjKey &key)
{
  if (clusterIdx() != 0)
    return 0;
  return tcPickDesignatedMetanode(key) == getnodeid() ? 1 : 0;
}

int TokenClass::clusterIdx() const
{
  return tcClusterP != nullptr ? tcClusterP->clusterIdx : 0;
}

int16_t TokenClass::getnodeid() const
{
  if (tcClusterP == nullptr || tcClusterP->myAddr.isReserved() || tcClusterP->myAddr.isProvisional())
    return -1;
  return static_cast<int16_t>(tcClusterP->myAddr.value() & 0xFFFF);
}

int16_t TokenClass::addr2NodeId(NodeAddr addr) const
{
  if (addr.isReserved())
    return -1;
  if (addr.getClusterIdx() != clusterIdx())
    return -1;
  uint32_t idx = addr.getNodePart();
  if (idx >= static_cast<uint32_t>(TC_MAX_NODES) || tcClusterP == nullptr || tcClusterP->findNodeInfo(addr) == nullptr)
    return -1;
  return static_cast<int16_t>(addr.value() & 0xFFFF);
}

NodeAddr TokenClass::id2NodeAddr(int16_t node) const
{
  return NodeAddr(static_cast<int32_t>(static_cast<uint32_t>(clusterIdx()) << 24 | static_cast<uint16_t>(node)));
}

// ---- tokens

Token *TokenClass::tcFindToken(const TokenID_t *tidP)
{
  Token *tokP = tcHashTableP->thtLocate(*tidP);
  if (tokP != nullptr)
    tokP->tHold();
  return tokP;
}

Token *TokenClass::tcGetToken(const TokenID_t *tidP)
{
  Errno err = E_OK;
  Token *tokP;
  if (tidP->majType == 1)
  {
    MemorySubpool *spP = &shSeg()->subpools[spServerSuperToken];
    LOGASSERT(spP->objSize >= static_cast<int>(sizeof(SuperToken)));
    void *p = spP->spAlloc();
    if (p == nullptr)
      return nullptr;
    SuperToken *sP = new (p) SuperToken(*tidP, &err);
    if (err != E_OK)
    {
      sP->~SuperToken();
      spP->spFree(p);
      return nullptr;
    }
    tokP = sP;
  }
  else
  {
    void *p = shSeg()->tmMallocPool.shAlloc(sizeof(Token), mdShort, muTmTokens, nullptr, "Token");
    if (p == nullptr)
      return nullptr;
    tokP = new (p) Token(*tidP, tidP->tokType, &err);
    if (err != E_OK)
    {
      tokP->~Token();
      shSeg()->tmMallocPool.shFree(p, muTmTokens);
      return nullptr;
    }
  }
  tcTokenCount++;
  tokP->tHash(tcHashTableP);
  tokP->tHold();
  return tokP;
}

// ---- prefetch level

void TokenClass::setTokenPrefetchLevel(int level)
{
  static opt_list *const prefetchLevel[5] = {&multi_req, &multi_req_none, &multi_req, &multi_req_agr, &multi_req_agr};
  if (level < 1 || level > 4)
    return;
  tcPrefetchP = prefetchLevel[level];
  tcReleaseP = &multi_rel;
}

void TokenClass::setTokenPrefetchLevel()
{
  StripeGroup *sg = sgP.get();
  if (sg != nullptr)
    setTokenPrefetchLevel(sgTokenPrefetchLevelHookP(sg));
}

void TokenClass::dump()
{
  const TcServerStats &s = tcStats;
  dprintf("    Server stats: requests %llu ServerSideRevokes %llu FastTrack try %llu got %llu\n",
          static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.serverSideRevokes),
          static_cast<unsigned long long>(s.fastTrackTry), static_cast<unsigned long long>(s.fastTrackGot));
  dprintf("           designated mnode appointed %llu thrash %llu revoke %llu query yes %llu no %llu\n",
          static_cast<unsigned long long>(s.dmAppointed), static_cast<unsigned long long>(s.dmThrash),
          static_cast<unsigned long long>(s.dmRevoke), static_cast<unsigned long long>(s.dmQueryYes),
          static_cast<unsigned long long>(s.dmQueryNo));
  dprintf("           copysets %llu second tells %llu bad requests %llu tokens %d recovery records %llu\n",
          static_cast<unsigned long long>(s.copysets), static_cast<unsigned long long>(s.secondTells),
          static_cast<unsigned long long>(s.badRequests), tcTokenCount,
          static_cast<unsigned long long>(s.recoveryRecords));
  dumpPerClient();
  const TcClientStats &c = tcClientStats;
  dprintf("    Client stats: acquires %llu tells %llu revokes %llu retries %llu hits %llu prefetches %llu "
          "bad revokes %llu\n",
          static_cast<unsigned long long>(c.acquires), static_cast<unsigned long long>(c.nTellServers),
          static_cast<unsigned long long>(c.revokes), static_cast<unsigned long long>(c.retries),
          static_cast<unsigned long long>(c.hits), static_cast<unsigned long long>(c.prefetches),
          static_cast<unsigned long long>(c.badRevokes));
  dprintf("    Recovery: state %d servers %d previous %d change %d transfers %llu records %llu\n", tcRecoveryState,
          tcNServers, tcNServersOld, changeCount, static_cast<unsigned long long>(c.transfers),
          static_cast<unsigned long long>(c.transferRecords));
  dprintf("    Reclaim: server %llu client %llu ranges %d client ranges %d\n",
          static_cast<unsigned long long>(s.reclaims), static_cast<unsigned long long>(c.reclaims), tcNRanges,
          tcClientNRanges);
  if (tcRevokeReqListP != nullptr)
    static_cast<const RevokeReq *>(tcRevokeReqListP)->dprintList();
}
