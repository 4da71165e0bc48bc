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
// request for the file's ranges, this node's own too, waits.
#include <vector>

#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/ClientToken.h"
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

// The object's range token of the type, or null when its class has none.
BrObj *rangeToken(CacheObj *cP, int type)
{
  return ObjTypeClassTab[type] == cP->getObjClass() ? cP->brObjP(type) : nullptr;
}

int clientRanges(CacheObj *cP)
{
  int n = 0;
  for (int type : {static_cast<int>(objTypeBR), static_cast<int>(objTypeFcntl)})
    if (BrObj *bP = rangeToken(cP, type))
      n += bP->crtGetNRanges();
  return n;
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

namespace {

// The revoke pass and the second request of a reclaim, made through a
// scratch cached object of the file (its range token is this node's as
// a client).  The second request asks for nothing (nl): every holder's
// ranges are gone from the tree, and none is left recorded for this
// node, whose own cached file may hold fewer ranges, and older sequence
// numbers, than a grant to the scratch object would record.
Errno reclaimThroughScratch(TokenClass *tcP, const ObjKey &key, Copyset **csPP, int64_t seq)
{
  SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
  CacheObj *scratchP = filesP != nullptr ? filesP->new_entry() : nullptr;
  if (scratchP == nullptr)
    return E_NOMEM;
  scratchP->key = key;
  scratchP->sgP = tcP->sgP.get();
  scratchP->setClassList(objClassFile, scratchP->getObjList());
  BrObj *bP = rangeToken(scratchP, objTypeBR);
  Errno rc = E_INVAL;
  if (bP != nullptr)
  {
    rc = bP->crtRevokeFromClients(scratchP, br_xw, csPP, WholeFile, WholeFile, 0, nullptr, 0);
    if (rc == E_OK && tcP->tcRecoveryState == DOMAIN_NORMAL)
    {
      int16_t server;
      int32_t change;
      tcP->tcGetServer(key, &server, &change);
      int mode = br_nl;
      bP->ctSetSeqNum(seq);
      rc = bP->crtTellServer(scratchP, &mode, &server, &change, WholeFile, WholeFile, nullptr, 0, nullptr, csPP,
                             static_cast<int>(CTM_A_SECOND_TELL_REQUEST));
    }
    LOGASSERT_TEXT(bP->crtIsTreeEmpty(), "scratch tree empty");
    bP->crtCleanup();
  }
  filesP->delete_entry(scratchP);
  return rc;
}

}  // namespace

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
  Errno rc = reclaimThroughScratch(this, key, &csP, seq);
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

void TokenClass::reclaimClientRanges(int level)
{
  // The cached files of this domain that hold ranges, each with a hold.
  std::vector<CacheObj *> files;
  {
    SharedHashTabTraversal tr(this);
    CacheObj *cP = nullptr;
    void *tokenP = nullptr;
    uint64_t cursor = 0;
    CacheObj *lastP = nullptr;
    while (tr.nextTokenP(&cP, &tokenP, &cursor, nullptr) == E_OK)
    {
      cursor = 0;
      if (cP == lastP || cP->mutex.kAcquire() != E_OK)
        continue;
      lastP = cP;
      if (clientRanges(cP) > 0)
      {
        cP->cacheObjHoldM();
        files.push_back(cP);
      }
      cP->mutex.release();
    }
  }
  if (level == 1 && files.size() > 1)
  {
    // Only the file with the most ranges.
    size_t best = 0;
    for (size_t i = 1; i < files.size(); i++)
      if (clientRanges(files[i]) > clientRanges(files[best]))
        best = i;
    std::swap(files[0], files[best]);
  }
  for (size_t i = 0; i < files.size(); i++)
  {
    if (level != 1 || i == 0)
      ReclaimClientRangeToken(files[i]);
    if (files[i]->mutex.kAcquire() == E_OK)
      files[i]->cacheObjReleM();
  }
}

void TokenClass::ReclaimClientRangeToken(CacheObj *cP)
{
  bool done = false;
  if (cP->mutex.kAcquire() != E_OK)
    return;
  BrObj *fcntlP = rangeToken(cP, objTypeFcntl);
  if (fcntlP != nullptr && fcntlP->crtGetNRanges() > 0)
  {
    int before = fcntlP->crtGetNRanges();
    cP->mutex.release();
    // Only a range over the whole file would be kept.
    crtRecLockReclaim(cP, WholeFile);
    if (cP->mutex.kAcquire() != E_OK)
      return;
    done = fcntlP->crtGetNRanges() < before;
  }
  BrObj *brP = rangeToken(cP, objTypeBR);
  LkObj *loP = cP->lkObjP(objTypeInode);
  if (brP != nullptr && brP->crtGetNRanges() > 0 && loP != nullptr)
  {
    int got = lm_nl;
    // ro without asking for the token: only this node's lockers are kept
    // out while its ranges go.
    if (loP->lock_pelix_m(cP, lm_ro, &got, LK_NO_TOKEN_CHANGE | LK_NO_LX, 0) == E_OK)
    {
      cP->mutex.release();
      done = releaseBRT(cP, WholeFile, 0) == E_OK || done;
      if (cP->mutex.kAcquire() != E_OK)
        return;
      loP->unlock_pelix_m(cP, got);
    }
  }
  cP->mutex.release();
  if (done)
    __atomic_add_fetch(&tcClientStats.reclaims, 1, __ATOMIC_RELAXED);
}
