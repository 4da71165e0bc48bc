// The token client's side of the byte-range storage reclaim
// (TokenReclaimRange.C): the server's revoke pass and second request
// through a scratch cached object of the file, and a client giving back
// the ranges of its cached files.  Both work on the lock manager's cached
// objects.
#include <vector>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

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

// The revoke pass and the second request of a reclaim, made through a
// scratch cached object of the file (its range token is this node's as
// a client).  The second request asks for nothing (nl): every holder's
// ranges are gone from the tree, and none is left recorded for this
// node, whose own cached file may hold fewer ranges, and older sequence
// numbers, than a grant to the scratch object would record.
Errno TokenClass::reclaimThroughScratch(const ObjKey &key, Copyset **csPP, int64_t seq)
{
  SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
  CacheObj *scratchP = filesP != nullptr ? filesP->new_entry() : nullptr;
  if (scratchP == nullptr)
    return E_NOMEM;
  scratchP->key = key;
  scratchP->sgP = sgP.get();
  scratchP->setClassList(objClassFile, scratchP->getObjList());
  BrObj *bP = rangeToken(scratchP, objTypeBR);
  Errno rc = E_INVAL;
  if (bP != nullptr)
  {
    rc = bP->crtRevokeFromClients(scratchP, br_xw, csPP, WholeFileRange, WholeFileRange, 0, nullptr, 0);
    if (rc == E_OK && tcRecoveryState == DOMAIN_NORMAL)
    {
      int16_t server;
      int32_t change;
      tcGetServer(key, &server, &change);
      int mode = br_nl;
      bP->ctSetSeqNum(seq);
      rc = bP->crtTellServer(scratchP, &mode, &server, &change, WholeFileRange, WholeFileRange, nullptr, 0,
                             nullptr, csPP, static_cast<int>(CTM_A_SECOND_TELL_REQUEST));
    }
    LOGASSERT_TEXT(bP->crtIsTreeEmpty(), "scratch tree empty");
    bP->crtCleanup();
  }
  filesP->delete_entry(scratchP);
  return rc;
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
    crtRecLockReclaim(cP, WholeFileRange);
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
      done = releaseBRT(cP, WholeFileRange, 0) == E_OK || done;
      if (cP->mutex.kAcquire() != E_OK)
        return;
      loP->unlock_pelix_m(cP, got);
    }
  }
  cP->mutex.release();
  if (done)
    __atomic_add_fetch(&tcClientStats.reclaims, 1, __ATOMIC_RELAXED);
}
