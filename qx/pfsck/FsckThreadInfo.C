// The pool of the checker threads' cache sets (FsckThreadInfo.h).
#include "qx/pfsck/FsckThreadInfo.h"

#include "qx/pfsck/FsckCache.h"

FsckThreadInfo::FsckThreadInfo(int *nThreadsP, const FsckInodeFiles *filesP, StripeGroup *sgP, unsigned readOnly,
                               unsigned compare, Errno *errP)
{
  *errP = E_OK;
  FsckCache **tailPP = &freeP;
  for (int i = 0; i < *nThreadsP; i++)
  {
    Errno err = E_OK;
    auto *setP = new FsckCache(filesP, sgP, readOnly, compare, &err);
    if (err == E_OK)
    {
      *tailPP = setP;
      tailPP = &setP->nextP;
      nSets++;
      continue;
    }
    delete setP;
    if (err == E_NOMEM && i > 0)
      *nThreadsP = i;
    else
      *errP = err;
    return;
  }
}

FsckThreadInfo::~FsckThreadInfo()
{
  while (freeP != nullptr)
  {
    FsckCache *nextP = freeP->nextP;
    delete freeP;
    freeP = nextP;
  }
}

FsckCache *FsckThreadInfo::getFreeCache()
{
  mutex.acquire();
  FsckCache *setP = freeP;
  if (setP != nullptr)
  {
    freeP = setP->nextP;
    setP->nextP = nullptr;
  }
  mutex.release();
  return setP;
}

void FsckThreadInfo::putFreeCache(FsckCache *setP)
{
  mutex.acquire();
  setP->nextP = freeP;
  freeP = setP;
  mutex.release();
}

void FsckThreadInfo::reinit()
{
  mutex.acquire();
  for (FsckCache *p = freeP; p != nullptr; p = p->nextP)
    p->reinit();
  mutex.release();
}
