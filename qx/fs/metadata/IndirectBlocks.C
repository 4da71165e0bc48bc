// A file's indirect blocks in the descriptor cache: finding or creating
// the descriptor of one block, locked for the caller.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"

Errno FileMetadata::getIndirectDescriptor(int indLevel, int64_t indIndex, int flags, indBlockDesc **ibdPP,
                                          unsigned *createdP)
{
  *ibdPP = nullptr;
  if (createdP != nullptr)
    *createdP = 0;
  LOGASSERT_TEXT((static_cast<uint64_t>(indIndex) & 0xFF00000000000000ULL) == 0,
                 "(indIndex & 0xFF00000000000000ULL) == 0");
  LOGASSERT_TEXT(indLevel > 0 && indLevel <= 0xFF, "indLevel > 0 && indLevel <= 0xFF");
  OpenFile *fP = ofP.get();
  ObjKey k = MakeIndBlockKey(indBlockHashKey1, fP->getInodeNum(), indLevel, indIndex);

  CacheObj *cP = nullptr;
  Errno err = IndBlockHashTabP->lookupAndHold(&cP, k, fP->sgP.get(), flags);
  if (err != E_OK)
    return err;
  // The lookup returns with the descriptor's mutex held.
  auto *ibdP = static_cast<indBlockDesc *>(cP);
  int got = lm_nl;
  err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, flags & ~LO_CREAT, 0);
  if (err != E_OK)
  {
    ibdP->cacheObjReleM();
    return err;
  }
  // The lock holds the descriptor now; the lookup's hold goes.
  ibdP->holdCount--;
  ibdP->mutex.release();
  ibdP->indLockMode = got;

  if (ibdP->cached)
  {
    LOGASSERT_TEXT(ibdP->llfileP.get() == nullptr, "ibdP->llfileP == NULL");
    *ibdPP = ibdP;
    return E_OK;
  }
  if (!(flags & LO_CREAT))
  {
    ibdP->unlockInd();
    return E_NOENT;
  }

  if (createdP != nullptr)
    *createdP = 1;
  int32_t n = __atomic_add_fetch(&indBlockDesc::cachedCount, 1, __ATOMIC_SEQ_CST);
  if (n > indBlockDesc::cacheLimit + __atomic_load_n(&indBlockDesc::pseudoCount, __ATOMIC_SEQ_CST))
  {
    err = indBlockDesc::stealDescriptor();
    if (err != E_OK)
    {
      __atomic_sub_fetch(&indBlockDesc::cachedCount, 1, __ATOMIC_SEQ_CST);
      ibdP->unlockInd();
      return err;
    }
  }

  ibdP->ofP = fP;
  fP->mutex.acquire();
  indBlockDesc *head = indBlockListP();
  indBlockDesc *last = prevIndBlockP.get();
  ibdP->nextIndBlockP = head;
  ibdP->prevIndBlockP = last;
  last->nextIndBlockP = ibdP;
  prevIndBlockP = ibdP;
  indChangeCount++;
  ibdP->mutex.acquire();
  ibdP->cacheObjHoldM();
  ibdP->cached = 1;
  ibdP->mutex.release();
  fP->mutex.release();
  *ibdPP = ibdP;
  return E_OK;
}
