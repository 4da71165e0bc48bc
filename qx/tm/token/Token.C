// Server tokens and their sub-token states (see Token.h).
#include "qx/tm/token/Token.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientRecordCount.h"

namespace {

const MutexName TokenMutexName = 96;   // "aTokenMutex"
const CondvarName TokenCondName = 116; // "Token condvar"
const int WAIT_SUBTOKEN_STABLE = 0x2001;

int transBucket(const Token *tokP)
{
  return static_cast<int>((tokP->id.w2 ^ tokP->id.w3) & (TC_TRANS_QUEUES - 1));
}

}  // namespace

const char *NodeIdToString(int node)
{
  static char bufs[4][16];
  static int next = 0;
  if (node == -1)
    return "none";
  char *b = bufs[__atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) & 3];
  snprintf(b, sizeof bufs[0], "<%d>", node);
  return b;
}

void SubToken::init(int type)
{
  LOGASSERT_TEXT(static_cast<signed char>(type) >= 0 && type <= 0x1F, "(signed char)type >= 0 && type<=0x1F");
  stFlags = 0;
  typeState = static_cast<uint8_t>(type << 3 | STABLE);
  stTransNode = -1;
}

Token::Token() : tMutex(TokenMutexName), tCondvar(&tMutex, TokenCondName)
{
  next = nullptr;
  prev = nullptr;
  tRefCount = 0;
  id = smallTokenID_t{0, 0};
  majType = 0;
  minType = 0;
  spare[0] = spare[1] = 0;
  subToken.init(objTypeNone);
}

Token::Token(const TokenID_t &tid, int type, Errno *errP) : tMutex(TokenMutexName), tCondvar(&tMutex, TokenCondName)
{
  spare[0] = spare[1] = 0;
  subToken.init(type);
  next = nullptr;
  prev = nullptr;
  tRefCount = 0;
  id = smallTokenID_t{0, 0};
  majType = minType = 0;
  if (*errP != E_OK)
    return;
  id.w2 = tid.key.w[2];
  id.w3 = tid.key.w[3];
  majType = tid.majType;
  minType = tid.minType;
}

Token::~Token()
{
  tClients.clEmptyList();
  LOGASSERT_TEXT(tRefCount == 0, "tRefCount == 0");
}

SuperToken::SuperToken(const TokenID_t &tid, Errno *errP) : Token(tid, objTypeInode, errP)
{
  mnodeSubToken.init(objTypeMnode);
  brSubToken.init(tid.minType == 8 ? objTypeFcntl : objTypeBR);
  brSubToken.treeP = nullptr;
  dmapiSubToken.init(objTypeDMAPI);
  smbOpenSubToken.init(objTypeSMBOpen);
  smbOpLkSubToken.init(objTypeSMBOpLk);
}

SuperToken::~SuperToken()
{
  BRTree *treeP = brSubToken.treeP.get();
  if (treeP != nullptr)
  {
    delete treeP;
    brSubToken.treeP = nullptr;
  }
}

void Token::tHold()
{
  __atomic_add_fetch(&tRefCount, 1, __ATOMIC_SEQ_CST);
}

int32_t clientRecordCap()
{
  const BaseMemoryPoolAllocator *srcP = shSeg()->tmMallocPool.allocatorP.get();
  int64_t pool = srcP != nullptr ? srcP->absoluteMaxBytes : 0;
  int64_t cap = pool / 100 * TokenMgrStorageUse / kClientRecordBytes;
  return static_cast<int32_t>(cap > 0 ? cap : 1);
}

bool tokenRecordRoom(int node)
{
  bool first = false;
  if (clientRecordFits(node, clientRecordCap(), &first))
    return true;
  if (first)
    consprintf(stderr,
               "Token requests of node %d refused: it holds %d tokens and %d byte ranges of this server, the most "
               "one node may hold (pctTokenMgrStorageUse %d)\n",
               node, static_cast<int>(clientRecordsOf(node)), static_cast<int>(clientRangesOf(node)),
               TokenMgrStorageUse);
  return false;
}

ClientNode *Token::clAdd(int node)
{
  if (!tokenRecordRoom(node))
    return nullptr;
  void *p = shSeg()->subpools[spServerClientObject].spAlloc();
  if (p == nullptr)
    return nullptr;
  ClientNode *cliP = new (p) ClientNode(node);
  tClients.clInsert(cliP);
  tHold();
  return cliP;
}

void Token::tRelease(TokenClass *tcP)
{
  LOGASSERT_TEXT(tcP->tcLockHeld(), "tcP->tcLockHolderP == Thread::currentThP()");
  int32_t n = __atomic_sub_fetch(&tRefCount, 1, __ATOMIC_SEQ_CST);
  LOGASSERT_TEXT(n >= 0, "tRelease negative tRefCount in release");
  if (n != 0)
    return;
  tUnhash(tcP->tcHashTableP);
  if (isSuperToken())
  {
    SuperToken *sP = static_cast<SuperToken *>(this);
    sP->~SuperToken();
    shSeg()->subpools[spServerSuperToken].spFree(sP);
  }
  else
  {
    this->~Token();
    shSeg()->tmMallocPool.shFree(this, muTmTokens);
  }
  tcP->tcTokenCount--;
}

SubToken *Token::getSubTokenOfType(int tokType)
{
  if (!isSuperToken())
    return &subToken;
  SuperToken *sP = static_cast<SuperToken *>(this);
  switch (tokType)
  {
    case objTypeMnode:
      return &sP->mnodeSubToken;
    case objTypeDMAPI:
      return &sP->dmapiSubToken;
    case objTypeSMBOpen:
      return &sP->smbOpenSubToken;
    case objTypeSMBOpLk:
      return &sP->smbOpLkSubToken;
    case objTypeBR:
    case objTypeFcntl:
      return &sP->brSubToken;
    default:
      return &subToken;
  }
}

SubToken *Token::getSubToken(const TokenID_t &tid)
{
  if (tid.majType == 0)
    return &subToken;
  return getSubTokenOfType(tid.tokType);
}

void Token::tPrint() const
{
  dprintf("\n    TokenID: majType %d minType %d key %08X:%08X:%08X at 0x%08lX\n", majType, minType, id.w2, id.w3,
          static_cast<unsigned>(majType | minType << 8), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  dprintf("             tRefCount %d tMutex 0x%08lX tCondvar 0x%08lX\n", tRefCount,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&tMutex)),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&tCondvar)));
  auto st = [](const SubToken &s) {
    static const char *const states[8] = {"STABLE", "ACQUIRING", "RELINQUISHING", "COPYSET",
                                          "NO_CHANGE", "5", "6", "7"};
    int t = s.stType();
    dprintf("      SubToken: type %s stFlags 0x%X state %s stTransNode %s\n", t < objTypeMax ? ObjTypeNameTab[t] : "?",
            s.stFlags, states[s.stState()], NodeIdToString(s.stTransNode));
  };
  st(subToken);
  if (isSuperToken())
  {
    const SuperToken *sP = static_cast<const SuperToken *>(this);
    st(sP->mnodeSubToken);
    st(sP->brSubToken);
    st(sP->dmapiSubToken);
    st(sP->smbOpenSubToken);
    st(sP->smbOpLkSubToken);
  }
  ClientNodeList *lP = const_cast<ClientNodeList *>(&tClients);
  ClientNodeListTraversal tr(lP);
  for (ClientNode *cP = tr.traverseNext(); cP != nullptr; cP = tr.traverseNext())
  {
    dprintf("        ClientNode 0x%lX flags %X node %s\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cP)),
            cP->clFlags, NodeIdToString(cP->cliNode));
    static const char *const names[6] = {"Inode", "Mnode", "DMAPI", "SMBOpen", "SMBOpLk", "BR"};
    static const int order[6] = {0, 1, 5, 2, 3, 4};
    for (int k : order)
      dprintf("          %s mode %s state %d seqNum %lld\n", names[k],
              k == 5 ? (cP->clModes[k] == br_nl ? "nl" : cP->clModes[k] == br_ro ? "ro" : "xw")
                     : lockmode_tostring(cP->clModes[k]),
              cP->clStates[k], static_cast<long long>(cP->clSeqNums[k]));
  }
}

// ---- sub-token states

void SubToken::stChangeState(TokenClass *tcP, Token *tokP, int newState, int node)
{
  if (newState != NO_CHANGE)
  {
    LOGASSERT_TEXT(newState <= 0x07, "newState<=0x07");
    int old = stState();
    if (newState == COPYSET && old != COPYSET)
      tokP->tHold();
    else if (newState != COPYSET && old == COPYSET)
    {
      tcP->tcLock();
      tokP->tRelease(tcP);
      tcP->tcUnlock();
    }
    setState(newState);
    if (newState != STABLE)
    {
      stTransNode = static_cast<int16_t>(node);
      return;
    }
    if (stType() > objTypeSMBOpLk)
      stFlags &= static_cast<uint8_t>(~ST_RECLAIMING);
    else
      stFlags &= static_cast<uint8_t>(~(ST_DESIG_QUERY_CS | ST_XW_MANY));
    stTransNode = -1;
  }
  stAwakenOneWaiter(tcP, tokP);
}

void SubToken::stAwakenOneWaiter(TokenClass *tcP, Token *tokP)
{
  if (stState() != STABLE)
    return;
  if (stFlags & ST_LOCAL_WAITER)
  {
    stFlags &= static_cast<uint8_t>(~ST_LOCAL_WAITER);
    tokP->tCondvar.broadcast(E_OK);
    return;
  }
  tmMsgQElement_t *eP = nullptr;
  GlobalClassTableMutex.acquire();
  tmMsgQueue_t *qP = &tcP->tcTransitionQueues[transBucket(tokP)];
  if (stFlags & ST_PARKED)
  {
    eP = qP->tmDequeueFirstMatch(tokP, this);
    if (eP == nullptr)
      stFlags &= static_cast<uint8_t>(~ST_PARKED);
  }
  else
    LOGASSERT_TEXT(qP->tmDequeueFirstMatch(tokP, this) == nullptr,
                   "tcP->tcTransitionQueues[transBucket].tmDequeueFirstMatch(tokP, this) == __null");
  GlobalClassTableMutex.release();
  if (eP != nullptr)
  {
    eP->tokP = nullptr;
    eP->stP = nullptr;
    AppendGlobalWaitQueue(eP);
    tcP->tcLock();
    tokP->tRelease(tcP);
    tcP->tcUnlock();
  }
}

void SubToken::wakeToken(TokenClass *tcP, Token *tokP, bool makeStable)
{
  if (makeStable)
    stChangeState(tcP, tokP, STABLE, -1);
  else if (stFlags & ST_LOCAL_WAITER)
  {
    stFlags &= static_cast<uint8_t>(~ST_LOCAL_WAITER);
    tokP->tCondvar.broadcast(E_OK);
  }
  for (;;)
  {
    GlobalClassTableMutex.acquire();
    tmMsgQElement_t *eP = tcP->tcTransitionQueues[transBucket(tokP)].tmDequeueFirstMatch(tokP, this);
    GlobalClassTableMutex.release();
    if (eP == nullptr)
      break;
    eP->tokP = nullptr;
    eP->stP = nullptr;
    AppendGlobalWaitQueue(eP);
    tcP->tcLock();
    tokP->tRelease(tcP);
    tcP->tcUnlock();
  }
  stFlags &= static_cast<uint8_t>(~ST_PARKED);
}

void SubToken::cleanToken(TokenClass *tcP, Token *tokP)
{
  stChangeState(tcP, tokP, STABLE, -1);
}

void SubToken::cleanTokenBR(TokenClass *tcP, Token *tokP)
{
  stChangeState(tcP, tokP, STABLE, -1);
  if (stFlags & ST_BR_HOLDS_REF)
  {
    stFlags &= static_cast<uint8_t>(~ST_BR_HOLDS_REF);
    tcP->tcLock();
    tokP->tRelease(tcP);
    tcP->tcUnlock();
  }
}

int SubToken::stAwaitStable(Token *tokP, RpcContext *ctxP, int node, const Request *reqP, int reqLen,
                            TokenClass *tcP, uint32_t flags)
{
  const int self = tcP->getnodeid();
  for (;;)
  {
    if (stState() == STABLE)
      return 0;
    if (tcP->tcRecoveryState == DOMAIN_DISABLED)
      return 5;
    int requester = node;
    if ((stFlags & ST_RECLAIMING) && node == self)
    {
      // The storage monitor's own reclaim: its second request goes on,
      // its other requests wait like any other node's.
      if (flags & CTM_A_SECOND_TELL_REQUEST)
        return 0;
      requester = TM_NO_REAL_NODE;
    }
    else if (node == stTransNode)
      return 0;
    if (!(flags & CTM_A_RECOVERY_REQ))
    {
      ClientNode *cliP = tokP->clLocate(node);
      if (cliP != nullptr && cliP->getClSeqNum(stType()) >= reqP->seqNum)
        return 242;
    }
    if (requester != self && tmNoParking)
      return 82;
    if (requester != self)
    {
      stFlags |= ST_PARKED;
      GlobalClassTableMutex.acquire();
      Errno err = EnqueueMsg(ctxP, ctxP != nullptr ? ctxP->ccP : tcP->tcClusterP,
                             reinterpret_cast<const char *>(reqP), reqLen,
                             &tcP->tcTransitionQueues[transBucket(tokP)], tokP, this, nullptr, 0, 0);
      GlobalClassTableMutex.release();
      if (err != E_OK)
        return err;
      tokP->tHold();
      return MSG_QUEUED;
    }
    stFlags |= ST_LOCAL_WAITER;
    (void)tokP->tCondvar.wait(WAIT_SUBTOKEN_STABLE, "wait for SubToken to become stable");
    if (tcP->tcRecoveryState == DOMAIN_RECOVERING)
      return 82;
    if (tcP->tcRecoveryState == DOMAIN_DISABLED)
      return 5;
  }
}
