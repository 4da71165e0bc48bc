// LRU lists, compaction and expansion of cached files, the limits on
// compacted objects, and the traversal of a token domain's cached tokens.
#include <string.h>

#include <initializer_list>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"

// ---- LRU lists (htMutex held)

void SharedHashTab::appendLRU(BaseCacheObj *cP, int newList)
{
  LOGASSERT_TEXT(cP->getObjList() == LRU_NONE, "cP->getObjList() == 0x0F");
  LOGASSERT_TEXT((newList < LRU_COMPACT && !cP->isCompact()) || (newList >= LRU_COMPACT && cP->isCompact()),
                 "(newList<0x03 && !cP->isCompact()) || (newList>=0x03 && cP->isCompact())");
  BaseCacheObj *head = &lruListHead[newList];
  BaseCacheObj *last = head->lruPrevP.get();
  cP->lruNextP = head;
  cP->lruPrevP = last;
  last->lruNextP = cP;
  head->lruPrevP = cP;
  lruCount[newList]++;
  cP->setClassList(obj_class, newList);
}

void SharedHashTab::unlinkLRU(BaseCacheObj *cP)
{
  int list = cP->getObjList();
  if (list == LRU_NONE)
    return;
  BaseCacheObj *prev = cP->lruPrevP.get();
  BaseCacheObj *next = cP->lruNextP.get();
  prev->lruNextP = next;
  next->lruPrevP = prev;
  cP->lruNextP = nullptr;
  cP->lruPrevP = nullptr;
  lruCount[list]--;
  cP->setClassList(obj_class, LRU_NONE);
}

BaseCacheObj *SharedHashTab::lruOldest(int list)
{
  return lruListHead[list].lruNextP.get();
}

void SharedHashTab::makeRegularMRU(BaseCacheObj *cP)
{
  int oldList = cP->getObjList();
  LOGASSERT_TEXT(oldList != LRU_NONE, "oldList != 0x0F");
  LOGASSERT_TEXT(!cP->isCompact(), "!cP->isCompact()");
  LOGASSERT_TEXT(oldList < LRU_COMPACT, "oldList < 0x03");
  // An object used again and again is already the newest of the regular
  // list: moving it would leave every link as it is.
  if (oldList == 0 && lruListHead[0].lruPrevP.get() == cP)
    return;
  unlinkLRU(cP);
  appendLRU(cP, 0);
}

void SharedHashTab::makeCompactMRU(BaseCacheObj *cP)
{
  int oldList = cP->getObjList();
  LOGASSERT_TEXT(oldList != LRU_NONE, "oldList != 0x0F");
  LOGASSERT_TEXT(cP->isCompact(), "cP->isCompact()");
  LOGASSERT_TEXT(oldList >= LRU_COMPACT, "oldList >= 0x03");
  int newList = static_cast<CompactOpenFile *>(cP)->isDirectory() ? LRU_COMPACT_DIR : LRU_COMPACT;
  if (oldList != newList)
  {
    LOGASSERT_TEXT(oldList == LRU_COMPACT, "oldList == 0x03");
    LOGASSERT_TEXT(newList == LRU_COMPACT_DIR, "newList == 0x04");
  }
  unlinkLRU(cP);
  appendLRU(cP, newList);
  overflowDirsM();
}

// The oldest compacted directories beyond their limit move to the recent
// end of the other compacted list.
void SharedHashTab::overflowDirsM()
{
  while (lruCount[LRU_COMPACT_DIR] > maxDirCompact)
  {
    BaseCacheObj *oldP = lruOldest(LRU_COMPACT_DIR);
    LOGASSERT_TEXT(oldP != &lruListHead[LRU_COMPACT_DIR], "cP != __null");
    unlinkLRU(oldP);
    appendLRU(oldP, LRU_COMPACT);
  }
}

// ---- Compaction and expansion (htMutex held)

bool SharedHashTab::compactM(CacheObj *cP, SXPtr<BaseCacheObj> *chainPosP)
{
  CompactOpenFile *coP;
  if (!compactFreeList.isNull())
  {
    coP = static_cast<CompactOpenFile *>(compactFreeList.get());
    compactFreeList = coP->hashNextP.get();
    nCompactFree--;
  }
  else
    coP = new_compact();
  if (coP == nullptr)
    return false;

  coP->key = cP->key;
  coP->cacheObjFlags = CO_IS_COMPACTED;
  coP->setClassList(obj_class, LRU_NONE);
  coP->vfsReference = 0;
  coP->sgP = cP->sgP.get();
  compactObject(cP, coP);

  coP->hashNextP = chainPosP->get();
  *chainPosP = coP;
  nCompactInUse++;
  LOGASSERT_TEXT(coP->getObjClass() == objClassFile, "cP->getObjClass() == 2");
  appendLRU(coP, coP->isDirectory() ? LRU_COMPACT_DIR : LRU_COMPACT);
  overflowDirsM();
  cInserts++;
  return true;
}

void SharedHashTab::freeCompactM(CompactOpenFile *coP)
{
  memset(&coP->key, 0, sizeof coP->key);
  coP->sgP = nullptr;
  if (coP->getHdrComplete() == civCompleteX)
  {
    fileCacheCalls.freeExtraBlock(coP->extraBlockRef());
    coP->setHdrComplete(1);
  }
  coP->vfsReference = 0;
  coP->lruNextP = nullptr;
  coP->lruPrevP = nullptr;
  coP->hashNextP = compactFreeList.get();
  compactFreeList = coP;
  nCompactFree++;
}

void SharedHashTab::expandSucceededM(CacheObj *cP, CompactOpenFile *coP, SXPtr<BaseCacheObj> *posP,
                                     int flags)
{
  cP->cacheObjFlags |= CO_COMPACT_ON_RELEASE;
  cP->hashNextP = coP->hashNextP.get();
  *posP = cP;
  unlinkLRU(coP);
  nCompactInUse--;
  freeCompactM(coP);
  if (flags & LO_FOR_REVOKE)
    cRevokes++;
  else
    cExpands++;
}

void SharedHashTab::removeCompactFromChainM(BaseCacheObj *coP)
{
  SXPtr<BaseCacheObj> *slot = &buckets.get()[bucketOf(coP->key)];
  while (slot->get() != coP)
  {
    LOGASSERT_TEXT(!slot->isNull(), "*nextPP != __null");
    slot = &slot->get()->hashNextP;
  }
  *slot = coP->hashNextP.get();
}

// The oldest compacted file that a steal may take: no traversal sits on
// it and no other steal has it; null when there is none.
CompactOpenFile *SharedHashTab::stealVictimM()
{
  BaseCacheObj *head = &lruListHead[LRU_COMPACT];
  for (BaseCacheObj *p = lruOldest(LRU_COMPACT); p != head; p = p->lruNextP.get())
    if (p->traverseCount == 0 && !(p->cacheObjFlags & CO_STEAL_PENDING))
      return static_cast<CompactOpenFile *>(p);
  return nullptr;
}

// The kernel is asked to drop its inode of the victim coP with the table
// unlocked: the request waits on the host and on its notifier, which may
// wait on a kernel request that is looking a file up in this very table.
// The victim keeps its place meanwhile (CO_STEAL_PENDING).  cP is in no
// chain, list or free list, so nobody else takes its mutex: it is let go
// too, and both are taken back in their order.
Errno SharedHashTab::askKernelToDropVictimM(CacheObj *cP, CompactOpenFile *coP)
{
  coP->cacheObjFlags |= CO_STEAL_PENDING;
  cP->mutex.release();
  htMutex.release();
  Errno err = coP->askKernelToDrop(0x100000);
  htMutex.acquire();
  cP->mutex.acquire();
  coP->cacheObjFlags &= ~CO_STEAL_PENDING;
  htCond.broadcast(E_OK);
  return err;
}

// The retired object cP (its mutex and htMutex held) takes the place of the
// oldest compacted file, so that the file's tokens go back without any
// allocation.  True with cP hashed, held once, its mutex held and htMutex
// released; false when nothing was stolen (both mutexes held, though
// released meanwhile).
bool SharedHashTab::stealM(CacheObj *cP)
{
  int busy = 0;
  while (nCompactInUse > maxCompact)
  {
    CompactOpenFile *coP = stealVictimM();
    if (coP == nullptr)
      return false;
    if (askKernelToDropVictimM(cP, coP) == E_BUSY)
    {
      busy++;
      makeCompactMRU(coP);
      if (busy >= 0.01 * nCompactInUse)
        return false;
      continue;
    }
    // A traversal that came meanwhile shows the file's tokens: it stays.
    // Others may have trimmed the table below its limit meanwhile.
    if (coP->traverseCount != 0 || nCompactInUse <= maxCompact)
      return false;
    coP->vfsReference = 0;
    cP->key = coP->key;
    cP->sgP = coP->sgP.get();
    cP->prepareLockObjects(need_token != 0, false, 0);
    LOGASSERT_TEXT(cP->getObjClass() == objClassFile, "cP->getObjClass() == 2");
    if (expandCompactFile(coP, cP) != E_OK)
      return false;

    cP->holdCount = 1;
    unlinkLRU(coP);
    removeCompactFromChainM(coP);
    nCompactInUse--;
    uint32_t b = bucketOf(cP->key);
    cP->hashNextP = buckets.get()[b].get();
    buckets.get()[b] = cP;
    nRegularInUse++;
    appendLRU(cP, 0);
    LOGASSERT_TEXT(coP->getObjClass() == objClassFile, "cP->getObjClass() == 2");
    LOGASSERT_TEXT(coP->getHdrComplete() != civCompleteX,
                   "((CompactOpenFile *)cP)->getHdrComplete() != civCompleteX");
    freeCompactM(coP);
    cSteals++;
    htMutex.release();
    return true;
  }
  return false;
}

// Expands the compacted file named by victimP and releases it without
// keeping its compacted form, so that its tokens go back.  Entered and left
// with htMutex held; released meanwhile.
void SharedHashTab::trimCompactedM(BaseCacheObj *victimP)
{
  ObjKey key = victimP->key;
  StripeGroup *sg = victimP->sgP.get();
  htMutex.release();
  CacheObj *cP = nullptr;
  Errno err = lookupAndHold(&cP, key, sg, LO_DROP_COMPACT);
  bool expanded = err == E_OK && cP != nullptr;
  if (expanded)
  {
    cP->cacheObjFlags &= ~CO_COMPACT_ON_RELEASE;
    cP->cacheObjReleM();
  }
  htMutex.acquire();
  if (expanded)
    cExpands--;
}

void SharedHashTab::setMaxCompact(int n)
{
  htMutex.acquire();
  maxCompact = n;
  LOGASSERT_TEXT(maxCompact >= 0, "maxCompact >= 0");
  maxDirCompact = static_cast<int>(statCacheDirPct / 100.0 * maxCompact);
  LOGASSERT_TEXT(maxDirCompact >= 0, "maxDirCompact >= 0");
  overflowDirsM();
  while (nCompactInUse > maxCompact && lruCount[LRU_COMPACT] > 0)
    trimCompactedM(lruOldest(LRU_COMPACT));
  htMutex.release();
}

void SharedHashTab::removeOldCompacted(uint32_t t)
{
  htMutex.acquire();
  if (oldCompactRemoval)
  {
    htMutex.release();
    return;
  }
  oldCompactRemoval = 1;
  for (int list : {LRU_COMPACT, LRU_COMPACT_DIR})
  {
    BaseCacheObj *head = &lruListHead[list];
    BaseCacheObj *p = lruOldest(list);
    while (p != head && nCompactInUse > 0)
    {
      if (p->getObjClass() != objClassFile)
      {
        p = p->lruNextP.get();
        continue;
      }
      if (static_cast<CompactOpenFile *>(p)->lastAccess >= t)
        break;
      trimCompactedM(p);
      p = lruOldest(list);
    }
  }
  oldCompactRemoval = 0;
  htMutex.release();
}

void SharedHashTab::removeAllCompacted(StripeGroup *sgP, int k3, int invalidate, int w)
{
  htMutex.acquire();
  for (int b = 0; b < nbuckets; b++)
  {
    BaseCacheObj *p = buckets.get()[b].get();
    while (p != nullptr)
    {
      auto *coP = static_cast<CompactOpenFile *>(p);
      bool match = p->isCompact() && p->sgP.get() == sgP &&
                   ((k3 == -1 && w == -1) || (k3 != -1 && p->key.w[3] == static_cast<uint32_t>(k3)) ||
                    (w != -1 && coP->getFilesetId() == static_cast<uint32_t>(w)));
      if (!match)
      {
        p = p->hashNextP.get();
        continue;
      }
      // Removal does not wait for the kernel, so its answer changes nothing;
      // a file being stolen is being asked already (the removal waits for
      // the steal).
      if (invalidate && !(coP->cacheObjFlags & CO_STEAL_PENDING))
        (void)coP->invalidateVFSReference(0);
      trimCompactedM(p);
      p = buckets.get()[b].get();
    }
  }
  htMutex.release();
}

bool SharedHashTab::hasCompacted(StripeGroup *sgP)
{
  for (int b = 0; b < nbuckets; b++)
    for (BaseCacheObj *p = buckets.get()[b].get(); p != nullptr; p = p->hashNextP.get())
      if (p->isCompact() && p->sgP.get() == sgP)
        return true;
  return false;
}

Errno SharedHashTab::verifyAllGone(StripeGroup *sgP)
{
  int n = 0;
  htMutex.acquire();
  for (int b = 0; b < nbuckets; b++)
    for (BaseCacheObj *p = buckets.get()[b].get(); p != nullptr; p = p->hashNextP.get())
    {
      if (p->sgP.get() != sgP)
        continue;
      n++;
      if (!p->isCompact() && p->cached)
      {
        auto *cP = static_cast<CacheObj *>(p);
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                        logAssertData("verifyAllGone failed: sgP 0x%08lX, obj_class %s, key "
                                      "%08X:%08X:%08X:%08X, cacheObjFlags 0x%X, tokenCount %d cached %d",
                                      (unsigned long)reinterpret_cast<uintptr_t>(sgP),
                                      ObjClassNameTab[obj_class], p->key.w[0], p->key.w[1],
                                      p->key.w[2], p->key.w[3], p->cacheObjFlags, cP->countTokens(),
                                      p->cached),
                        "(cP->cached == false)");
      }
    }
  htMutex.release();
  return n != 0 ? E_BUSY : E_OK;
}

// ---- Traversal

SharedHashTabTraversal::SharedHashTabTraversal(TokenClass *d) : domainP(d)
{
}

// The traversal leaves the current object (htMutex held).
void SharedHashTabTraversal::leaveCurrentM()
{
  if (curP == nullptr)
    return;
  if (--curP->traverseCount == 0)
    htP->htCond.broadcast(E_OK);
}

SharedHashTabTraversal::~SharedHashTabTraversal()
{
  if (curP == nullptr)
    return;
  LOGASSERT_TEXT(htP != nullptr, "htP != NULL");
  htP->htMutex.acquire();
  leaveCurrentM();
  htP->htMutex.release();
}

static TokenClass *domainOf(BaseCacheObj *p)
{
  StripeGroup *sg = p->sgP.get();
  return sg == nullptr ? nullptr : sgTokenDomainHookP(sg);
}

Errno SharedHashTabTraversal::nextTokenP(CacheObj **cPP, void **tokenPP, uint64_t *rangeCursorP,
                                         CacheObj *spareP)
{
  *cPP = nullptr;
  *tokenPP = nullptr;
  if (htP != nullptr)
    htP->htMutex.acquire();
  leaveCurrentM();

  for (;;)
  {
    if (curP == nullptr)
    {
      LOGASSERT_TEXT(objType == 0, "objType == 0");
      if (htP != nullptr && bucket + 1 < htP->nbuckets)
      {
        bucket++;
        curP = htP->buckets.get()[bucket].get();
        continue;
      }
      if (htP != nullptr)
        htP->htMutex.release();
      htP = nullptr;
      while (++objClass < OBJ_CLASSES && sharedHashTable(objClass) == nullptr)
      {
      }
      if (objClass >= OBJ_CLASSES)
        return E_NOENT;
      htP = sharedHashTable(objClass);
      htP->htMutex.acquire();
      LOGASSERT_TEXT(htP->obj_class == objClass, "htP->obj_class == objClass");
      bucket = -1;
      continue;
    }

    if (domainOf(curP) != domainP)
    {
      curP = curP->hashNextP.get();
      continue;
    }

    // The next type of the object; a byte-range type stays while the
    // caller walks its ranges.
    if (!(objType != 0 && ObjTypeIsBRTab[objType] && *rangeCursorP != 0))
    {
      objType++;
      *rangeCursorP = 0;
      while (objType < objTypeMax && ObjTypeClassTab[objType] != curP->getObjClass())
        objType++;
    }
    if (objType >= objTypeMax)
    {
      objType = 0;
      curP = curP->hashNextP.get();
      continue;
    }

    if (!curP->isCompact())
    {
      auto *cP = static_cast<CacheObj *>(curP);
      *cPP = cP;
      *tokenPP = ObjTypeIsBRTab[objType] ? static_cast<void *>(cP->brObjP(objType))
                                         : static_cast<void *>(cP->lkObjP(objType));
      cP->traverseCount++;
      if (cP->traverseCount == 0)
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                        logAssertData("nextTokenP CacheObj 0x%lX (0x%lX) traverseCount %d\n",
                                      (unsigned long)reinterpret_cast<uintptr_t>(cP),
                                      (unsigned long)CacheObjSXPtr(cP), cP->traverseCount),
                        "cP->getCacheObjTraverseCount() > 0");
      htP->htMutex.release();
      return E_OK;
    }

    LOGASSERT_TEXT(curP->getObjClass() == objClassFile, "cP->getObjClass() == 2");
    auto *coP = static_cast<CompactOpenFile *>(curP);
    if ((coP->cacheObjFlags & CO_STEAL_PENDING) || coP->invalidateVFSReference(0x100000) == E_BUSY)
    {
      // The kernel still uses the file, or a steal is asking it to let go:
      // its tokens are shown through the spare full file, which is not
      // hashed (and the steal, finding the traversal on the file, leaves
      // it).
      LOGASSERT_TEXT(spareP != nullptr, "spareP != NULL");
      spareP->key = coP->key;
      spareP->sgP = coP->sgP.get();
      spareP->setClassList(objClassFile, LRU_NONE);
      spareP->prepareLockObjects(htP->need_token != 0, false, 0);
      Errno err = expandCompactFile(coP, spareP);
      if (err != E_OK)
      {
        if (StripeGroup *sg = coP->sgP.get())
          sgPanicHookP(sg, __FILE__, __LINE__, err, 0, 0);
        curP = nullptr;
        objType = 0;
        htP->htMutex.release();
        htP = nullptr;
        return E_PANIC;
      }
      coP->brTs &= 0x00FF;
      coP->fcntlTs &= 0x00FF;
      spareP->cacheObjFlags &= ~(CO_FCNTL_TOKEN_KEPT | CO_BR_TOKEN_KEPT);
      *cPP = spareP;
      *tokenPP = ObjTypeIsBRTab[objType] ? static_cast<void *>(spareP->brObjP(objType))
                                         : static_cast<void *>(spareP->lkObjP(objType));
      coP->traverseCount++;
      htP->htMutex.release();
      return E_OK;
    }

    // No longer used by the kernel: dropped, tokens and all.
    BaseCacheObj *nextP = coP->hashNextP.get();
    htP->removeCompactFromChainM(coP);
    htP->unlinkLRU(coP);
    htP->nCompactInUse--;
    htP->freeCompactM(coP);
    curP = nextP;
    objType = 0;
  }
}
