// The client tokens' own state, kept in the lock manager's objects: the
// range token's construction and the release of its tree, the tree's state,
// and the compact form a compacted object keeps of both kinds of token.
// None of it talks to a token server, so it is built with the token objects
// into the run-time library, where the lock manager that calls it lives;
// what does talk to a server the lock manager reaches through the calls the
// token client registers (qx/lockmgr/ShHash/TokenClientCalls.h).
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/token/BRTree.h"

// Here rather than with the token client, so that the file layer that
// sets it needs no token server.
void (*ctSetMnodeModeAddr)(CacheObj *cP, int granted, NodeAddr named) = nullptr;

ClientRangeToken::ClientRangeToken(BaseMutexClass *mutexP, int type)
  : ClientToken(mutexP, 55)  // "ClientToken condvar"
{
  seqNo = 0;
  mode = br_nl;
  state = STABLE;
  flags = 0;
  objType = static_cast<uint8_t>(type);
  memset(rsvd28, 0, sizeof rsvd28);
  treeP = nullptr;
}

uint8_t ClientRangeToken::crtOldRangesBit() const
{
  return objType == objTypeFcntl ? CO_FCNTL_TOKEN_KEPT : CO_BR_TOKEN_KEPT;
}

int ClientRangeToken::crtGetTreeState() const
{
  BRTree *tP = treeP.get();
  if (tP == nullptr || tP->root() == tP->nil())
    return TREE_NO_BR;
  return tP->btClassify();
}

void ClientRangeToken::crtCleanup()
{
  BRTree *tP = treeP.get();
  if (tP == nullptr)
    return;
  TRACE_X(TRACE_tm, 3, 0x36127001, "crtCleanup type %d ranges %d", objType, tP->btNRanges);
  treeP = nullptr;
  delete tP;
}

const char *crtTreeStateName(int s)
{
  static const char *const names[4] = {"nl", "ro", "xw", "mix"};
  return s >= 0 && s < 4 ? names[s] : "???";
}

uint16_t ClientToken::ctCompact()
{
  if (!(state == STABLE && (flags & CTF_MULTIACQUIRE) == 0))
    logAssertFailed(2, __FILE__, __LINE__, state, flags, 0,
                    logAssertData("ctCompact cachedObjP 0x%lX state %s flags 0x%X mode %s\n",
                                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
                                  state == ACQUIRING ? "ACQUIRING" : state == RELINQUISHING ? "RELINQUISHING" : "COPYSET",
                                  flags, lockmode_tostring(mode)),
                    "(ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0)");
  uint16_t c = static_cast<uint16_t>(mode << 8 | flags);
  mode = lm_nl;
  flags = 0;
  return c;
}

uint16_t ClientRangeToken::crtCompact(CacheObj *cP)
{
  if (!(state == STABLE && (flags & CTF_MULTIACQUIRE) == 0))
    logAssertFailed(2, __FILE__, __LINE__, state, flags, 0,
                    logAssertData("crtCompact state %s flags 0x%X mode %s\n",
                                  state == ACQUIRING ? "ACQUIRING" : state == RELINQUISHING ? "RELINQUISHING" : "COPYSET",
                                  flags, crtTreeStateName(crtGetTreeState())),
                    "(ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0)");
  uint8_t bit = crtOldRangesBit();
  uint16_t form;
  if (cP->cacheObjFlags & bit)
  {
    cP->cacheObjFlags &= static_cast<uint8_t>(~bit);
    LOGASSERT_TEXT(crtGetTreeState() == TREE_NO_BR, "crtGetTreeState() == TREE_NO_BR");
    form = static_cast<uint16_t>(TREE_MIX << 8 | flags);
  }
  else
    form = static_cast<uint16_t>(crtGetTreeState() << 8 | flags);
  crtCleanup();
  flags = 0;
  TRACE_X(TRACE_tm, 3, 0x36127002, "crtCompact type %d form 0x%X", objType, form);
  return form;
}
