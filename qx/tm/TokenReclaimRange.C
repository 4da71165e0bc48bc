// The byte-range side of the token storage reclaim (see TokenReclaim.C):
// on a server, the files with the largest range trees have their ranges
// revoked from every holder so that each tree collapses to one range; on
// a client, the ranges of this node's cached files are given back.
//
// The server acts as a client of its own token: it marks the file's
// byte-range sub-token as reclaimed by this node, revokes every holder's
// ranges through a scratch cached object of the file and completes with
// a second request carrying their answers, after which the tree is empty
// and the holders ask again when they need ranges.  Meanwhile every other
// request for the file's ranges, this node's own too, waits.  What works
// on cached objects (the scratch object, a client's files) is the token
// client's, in qx/tm/client/ClientRangeReclaim.C.
#include <vector>

#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/token/BRTree.h"

namespace {

const ByteRange WholeFile{0, BR_INF};

int serverRanges(Token *tokP)
{
  if (!tokP->isSuperToken() || tokP->minType != 7)
    return 0;
  BRTree *treeP = static_cast<SuperToken *>(tokP)->brSubToken.treeP.get();
  return treeP == nullptr ? 0 : treeP->btNRanges;
}

}  // namespace

void TokenClass::ReclaimStorage(int level, unsigned isClient)
{
  // A file system no longer known here has nothing to give back.
  if (sgP.isNull() || tmUseStripeGroupP == nullptr || tmUseStripeGroupP(uid) != E_OK)
    return;
  if (isClient)
  {
    if (__atomic_load_n(&tcClientNRanges, __ATOMIC_RELAXED) != 0)
      reclaimClientRanges(level);
    return;
  }
  TCSlot *slotP = tcSlotP;
  if (slotP == nullptr)
    return;
  (void)slotP->lock.acquireShared();
  tcLock();
  std::vector<Token *> chosen;
  if (tcRecoveryState == DOMAIN_NORMAL && tcHashTableP != nullptr && tcNRanges != 0)
  {
    Token *bestP = nullptr;
    int most = 1;
    TokenHashTable *htP = tcHashTableP;
    for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr; tokP = htP->NextObj())
    {
      int n = serverRanges(tokP);
      if (n <= 1)
        continue;
      if (level != 1)
      {
        tokP->tHold();
        chosen.push_back(tokP);
      }
      else if (n > most)
      {
        most = n;
        bestP = tokP;
      }
    }
    htP->LastObjTid();
    if (bestP != nullptr)
    {
      bestP->tHold();
      chosen.push_back(bestP);
    }
  }
  for (Token *tokP : chosen)
  {
    bool live = tcRecoveryState == DOMAIN_NORMAL;
    tcUnlock();
    if (live)
      ReclaimRangeToken(tokP);
    tcLock();
    tokP->tRelease(this);
  }
  tcUnlock();
  slotP->lock.releaseShared();
}

void TokenClass::ReclaimRangeToken(Token *tokP)
{
  ObjKey key{{uid.word[0], uid.word[1], tokP->id.w2, tokP->id.w3}};
  const int16_t self = getnodeid();
  tokP->tLock();
  BRSubToken &st = static_cast<SuperToken *>(tokP)->brSubToken;
  BRTree *treeP = st.treeP.get();
  Copyset *csP = nullptr;
  ByteRange work = WholeFile;
  if (treeP != nullptr && treeP->btNRanges > 0 && st.stState() == STABLE && tcRecoveryState == DOMAIN_NORMAL &&
      self >= 0 && !(st.stFlags & ST_RECLAIMING))
    // Every holder of any range, this node's cached file too.
    csP = CheckRange(treeP, WholeFile, WholeFile, br_xw, TM_NO_REAL_NODE, &work);
  if (csP == nullptr || csP->csCount <= 0)
  {
    tokP->tUnlock();
    delete csP;
    return;
  }
  for (int i = 0; i < csP->csCount; i++)
  {
    CopysetEntry &e = csP->csEntries[i];
    ClientNode *hP = e.node >= 0 ? tokP->clLocate(e.node) : nullptr;
    e.seqNum = hP != nullptr ? hP->getClSeqNum(objTypeBR) : 0;
    e.range = WholeFile;
  }
  csP->csFlag = br_xw;
  // The second request must be newer than anything this node asked for.
  ClientNode *selfP = tokP->clLocate(self);
  int64_t seq = (selfP != nullptr ? selfP->getClSeqNum(objTypeBR) : 0) + 1;
  st.stFlags |= ST_RECLAIMING;
  st.stChangeState(this, tokP, COPYSET, self);
  tokP->tUnlock();

  // The holders may take long to answer: the slot is let go meanwhile,
  // so that a teardown of the domain is not held up (domains are never
  // freed, and the walk's hold keeps the token).
  tcSlotP->lock.releaseShared();
  Errno rc = reclaimThroughScratch(key, &csP, seq);
  (void)tcSlotP->lock.acquireShared();
  delete csP;
  tokP->tLock();
  // A reclaim that did not finish leaves the sub-token as it found it.
  if (st.stFlags & ST_RECLAIMING)
    st.stChangeState(this, tokP, STABLE, -1);
  tokP->tUnlock();
  if (rc == E_OK)
    __atomic_add_fetch(&tcStats.reclaims, 1, __ATOMIC_RELAXED);
  TRACE_X(TRACE_tm, 2, 0x3612800F, "ReclaimRangeToken ino %u rc %d", key.w[2], rc);
}
