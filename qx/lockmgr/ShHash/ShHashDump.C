// Dumps of the shared hash tables and their objects (the daemon's dump
// command).  Addresses are printed twice: as the daemon sees them and in
// stored form.
#include <string.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/tasking/Thread.h"

namespace {

unsigned long addrOf(const void *p)
{
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

unsigned long storedOf(const void *p)
{
  return static_cast<unsigned long>(CacheObjSXPtr(p));
}

// Key words 0 and 1 are kept in big-endian order: shown byte-swapped.
uint32_t swapped(uint32_t w)
{
  return __builtin_bswap32(w);
}

}  // namespace

void CacheObj::dump(const char *prefix, int, int detail) const
{
  if (isCompact())
  {
    dprintf("%s key %08X:%08X:%08X:%08X, addr 0x%08lX compacted\n", prefix, swapped(key.w[0]),
            swapped(key.w[1]), key.w[2], key.w[3], addrOf(this));
    return;
  }
  dprintf("%s key %08X:%08X:%08X:%08X, addr 0x%08lX\n", prefix, swapped(key.w[0]),
          swapped(key.w[1]), key.w[2], key.w[3], addrOf(this));
  dprintf("%s  cached %d, holdCount %d, tokenCount %d, mutex 0x%lX (0x%lX)\n", prefix, cached,
          holdCount, countTokens(), addrOf(&mutex), storedOf(&mutex));
  dprintf("%s    list %d lruNextP 0x%lX (0x%lX) lruPrevP 0x%lX (0x%lX)\n", prefix, getObjList(),
          addrOf(lruNextP.get()), (unsigned long)lruNextP.stored(), addrOf(lruPrevP.get()),
          (unsigned long)lruPrevP.stored());
  for (int i = 0; i < nLkObjs(); i++)
    lkObjAt(i)->dump(prefix, detail);
  for (int i = 0; i < nBrObjs(); i++)
    brObjAt(i)->dump(prefix, detail);
}

void BrObj::dump(const char *prefix, int detail) const
{
  dprintf("%s  %s: addr 0x%08lX\n", prefix,
          objType < objTypeMax ? ObjTypeNameTab[objType] : "??", addrOf(this));
  if (detail)
    dprintf("%s    range token seq %lld %s\n", prefix, (long long)seqNo,
            isEmpty() ? "empty" : "ranges held");
}

void SharedHashTab::shtDump(const char *name, int cede, int level)
{
  if (name == nullptr || strcmp(name, "all") == 0)
  {
    dprintf("\nRevoke worker usage high mark: single obj type %d, total %d\n", highRevokeWorkers,
            highRevokeWorkersTotal);
    for (int c = 1; c < OBJ_CLASSES; c++)
      shtDump(c, cede, level);
    return;
  }
  for (int c = 1; c < OBJ_CLASSES; c++)
    if (strcmp(ObjClassNameTab[c], name) == 0)
    {
      shtDump(c, cede, 2);
      return;
    }
  dprintf("Unknown object class '%s'\n", name);
}

void SharedHashTab::shtDump(int oclass, int cede, int level)
{
  LOGASSERT_TEXT(oclass > 0 && oclass < 9, "oclass > 0 && oclass < 9");
  if (SharedHashTab *htP = sharedHashTable(oclass))
    htP->shtDump(cede, level);
}

void SharedHashTab::shtDump(int cede, int level)
{
  const char *cname = ObjClassNameTab[obj_class];
  dprintf("\nSharedHashTab for object class %d '%s':\n", obj_class, cname);
  dprintf("  need_token %d nbuckets %d htMutex 0x%lX htCond 0x%lX\n", need_token, nbuckets,
          addrOf(&htMutex), addrOf(&htCond));
  dprintf("  total no of regular objects %d = %d inUse + %d free (max free %d)\n",
          nRegularInUse + nRegularFree, nRegularInUse, nRegularFree, maxRegularFree);
  dprintf("  total no of compacted objects %d = %d inUse + %d free\n", nCompactInUse + nCompactFree,
          nCompactInUse, nCompactFree);
  dprintf("  maxCompact %d maxDirCompact %d\n", maxCompact, maxDirCompact);
  dprintf("  maxAcqSeqNo %lld\n", (long long)maxAcqSeqNo);
  dprintf("  LRU lists:\n");
  for (int j = 0; j < LRU_LISTS; j++)
  {
    const BaseCacheObj *h = &lruListHead[j];
    dprintf("    list %d at 0x%lX (0x%lX): count %d headP 0x%lX (0x%lX) tailP 0x%lX (0x%lX)\n", j,
            addrOf(h), storedOf(h), lruCount[j], addrOf(h->lruNextP.get()),
            (unsigned long)h->lruNextP.stored(), addrOf(h->lruPrevP.get()),
            (unsigned long)h->lruPrevP.stored());
  }
  dprintf("  Statistics for regular objects:\n");
  dprintf("    inserts %d (created %d, reused %d)\n", nInserts, nCreated, nReused);
  dprintf("    removes %d (destroyed %d put on free list %d)\n", nRemoves, nDestroyed, nPutOnFree);
  dprintf("  Statistics for compacted objects:\n");
  dprintf("    inserts %d steals %d hits %d expands %d revokes %d madeValid %d\n", cInserts,
          cSteals, cHits, cExpands, cRevokes, cMadeValid);
  if (level == 0)
    return;

  if (need_token)
    for (int t = 1; t < objTypeMax; t++)
      if (ObjTypeClassTab[t] == obj_class && pendingRevokeTable(t) != nullptr)
        RevokeTab::dump(pendingRevokeTable(t));

  dprintf("\n  Hash table:\n");
  for (int b = 0; b < nbuckets; b++)
  {
    bool printed = false;
    for (BaseCacheObj *p = buckets.get()[b].get(); p != nullptr; p = p->hashNextP.get())
    {
      if (p->cached && level < 2)
        continue;
      if (!printed)
        dprintf("    hash bucket %d:\n", b);
      printed = true;
      static_cast<CacheObj *>(p)->dump("      ", obj_class, level);
      dprintf("\n");
    }
    if (cede && buckets.get()[b].get() != nullptr)
      Thread::cede(0x1009, "cede during dump command");
  }
  dprintf("\n  Free list for regular objects of class %d '%s':\n", obj_class, cname);
  for (BaseCacheObj *p = regularFreeList.get(); p != nullptr; p = p->hashNextP.get())
    dprintf("      addr 0x%08lX (0x%lX)\n", addrOf(p), storedOf(p));
  dprintf("\n  Free list for compacted objects of class %d '%s':\n", obj_class, cname);
  for (BaseCacheObj *p = compactFreeList.get(); p != nullptr; p = p->hashNextP.get())
    dprintf("      addr 0x%08lX (0x%lX)\n", addrOf(p), storedOf(p));
}
