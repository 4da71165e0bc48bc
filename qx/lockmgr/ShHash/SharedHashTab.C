// Shared hash tables: construction, object-type registration, lookup,
// holds and the last release (see SharedHashTab.h).  Compaction, LRU lists
// and traversal are in ShHashCompact.C, the dumps in ShHashDump.C.
#include "qx/lockmgr/ShHash/SharedHashTab.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/MBHashParms.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/pagemgr/BufferOwnerCalls.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/mbTables.h"

namespace {

const unsigned HOOK_BUCKETS_FALLBACK = 0x30871001;
const unsigned HOOK_REGISTER_REFUSED = 0x30871002;

// The anchors of the root record are 4-byte stored pointers; the tables
// and revoke tables live in the segment, so the stored form is the one the
// module follows.
SXPtr<void> *anchorSlot(KPtr<void> *p)
{
  static_assert(sizeof(KPtr<void>) == sizeof(SXPtr<void>));
  return reinterpret_cast<SXPtr<void> *>(p);
}

}  // namespace

const char *const ObjClassNameTab[OBJ_CLASSES] = {"None",     "Test",       "File",
                                                  "Data",     "Alloc",      "InodeAlloc",
                                                  "IndBlock", "AllocRegion", "Fileset"};

int ObjTypeClassTab[objTypeMax];
int ObjTypeIsBRTab[objTypeMax];
int ObjTypeOffsetTab[objTypeMax];
int LkObjOffsetsTab[OBJ_CLASSES][objTypeMax];
int LkObjCountTab[OBJ_CLASSES];
int BrObjOffsetsTab[OBJ_CLASSES][objTypeMax];
int BrObjCountTab[OBJ_CLASSES];
ObjTypeCallbacks ObjTypeCallbackTab[objTypeMax];

// ---- Anchors

SharedHashTab *sharedHashTable(int oclass)
{
  return static_cast<SharedHashTab *>(anchorSlot(&shSeg()->anchors[oclass])->get());
}

void setSegmentAnchor(int index, void *p)
{
  *anchorSlot(&shSeg()->anchors[index]) = p;
}

void setSharedHashTable(int oclass, SharedHashTab *htP)
{
  setSegmentAnchor(oclass, htP);
}

void *pendingRevokeTable(int otype)
{
  return anchorSlot(&shSeg()->revokeAnchors[otype])->get();
}

void setPendingRevokeTable(int otype, void *rtP)
{
  *anchorSlot(&shSeg()->revokeAnchors[otype]) = rtP;
}

bool daemonReadyWord()
{
  return __atomic_load_n(&shSeg()->acceptingNewSessions, __ATOMIC_ACQUIRE) != 0;
}

// ---- Objects

BaseCacheObj::BaseCacheObj()
{
  magic = CACHEOBJ_MAGIC;
  memset(&key, 0, sizeof key);
  classList = LRU_NONE;
  cached = 0;
  cacheObjFlags = 0;
  traverseCount = 0;
  holdCount = 0;
  hashNextP = nullptr;
  lruNextP = nullptr;
  lruPrevP = nullptr;
  sgP = nullptr;
}

CacheObj::CacheObj(MutexName name) : mutex(name)
{
}

namespace {

// The page pool holds a buffer's owner while it asks the owner to give
// the buffer up (qx/pagemgr/BufferOwnerCalls.h).
const bool bufferOwnerCallsSet = (bufferOwnerCalls = BufferOwnerCalls{
                                      [](CacheObj *ownerP) {
                                        ownerP->mutex.acquire();
                                        ownerP->cacheObjHoldM();
                                        ownerP->mutex.release();
                                      },
                                      [](CacheObj *ownerP) {
                                        ownerP->mutex.acquire();
                                        ownerP->cacheObjReleM();
                                      }},
                                  true);

}  // namespace

SharedHashTab *CacheObj::table() const
{
  return sharedHashTable(getObjClass());
}

int CacheObj::nLkObjs() const
{
  return LkObjCountTab[getObjClass()];
}

int CacheObj::nBrObjs() const
{
  return BrObjCountTab[getObjClass()];
}

LkObj *CacheObj::lkObjAt(int i) const
{
  return reinterpret_cast<LkObj *>(const_cast<char *>(reinterpret_cast<const char *>(this)) +
                                   LkObjOffsetsTab[getObjClass()][i]);
}

BrObj *CacheObj::brObjAt(int i) const
{
  return reinterpret_cast<BrObj *>(const_cast<char *>(reinterpret_cast<const char *>(this)) +
                                   BrObjOffsetsTab[getObjClass()][i]);
}

LkObj *CacheObj::lkObjP(int otype)
{
  LOGASSERT_TEXT(magic == CACHEOBJ_MAGIC, "magic == 0x1fabf00d");
  LOGASSERT_TEXT(otype > 0 && otype < objTypeMax && !ObjTypeIsBRTab[otype], "!ObjTypeIsBRTab[otype]");
  auto *loP = reinterpret_cast<LkObj *>(reinterpret_cast<char *>(this) + ObjTypeOffsetTab[otype]);
  LOGASSERT_TEXT(loP->get_obj_type() == otype, "loP->get_obj_type() == otype");
  return loP;
}

BrObj *CacheObj::brObjP(int otype)
{
  LOGASSERT_TEXT(magic == CACHEOBJ_MAGIC, "magic == 0x1fabf00d");
  LOGASSERT_TEXT(otype > 0 && otype < objTypeMax && ObjTypeIsBRTab[otype], "ObjTypeIsBRTab[otype]");
  auto *brP = reinterpret_cast<BrObj *>(reinterpret_cast<char *>(this) + ObjTypeOffsetTab[otype]);
  LOGASSERT_TEXT(brP->get_obj_type() == otype, "brP->get_obj_type() == otype");
  return brP;
}

TokenClass *CacheObj::get_stcP() const
{
  StripeGroup *sg = sgP.get();
  return sg == nullptr ? nullptr : sgTokenDomainHookP(sg);
}

int CacheObj::countTokens() const
{
  if (isCompact())
    return -1;
  int n = 0;
  for (int i = 0; i < nLkObjs(); i++)
    if (lkObjAt(i)->token.mode != lm_nl)
      n++;
  for (int i = 0; i < nBrObjs(); i++)
    if (!brObjAt(i)->isEmpty())
      n++;
  if (cacheObjFlags & CO_FCNTL_TOKEN_KEPT)
    n++;
  if (cacheObjFlags & CO_BR_TOKEN_KEPT)
    n++;
  return n;
}

bool CacheObj::hasTokens() const
{
  LOGASSERT_TEXT(!(cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & 0x04)");
  return countTokens() > 0;
}

bool SharedHashTab::keepsCompacted(const CacheObj *cP) const
{
  // Without tokens (one node, or a cluster of one) a compacted file keeps
  // what the kernel and the stat calls need all the same.
  return maxCompact > 0 && (!need_token || cP->hasTokens());
}

void CacheObj::prepareLockObjects(bool needToken, bool setSeq, int64_t seq)
{
  for (int i = 0; i < nLkObjs(); i++)
  {
    LkObj *loP = lkObjAt(i);
    loP->obj_status = LkObj::invalid;
    loP->setTokenModes(needToken ? lm_nl : lm_xw);
    if (setSeq)
      loP->token.seqNo = seq;
  }
  if (setSeq)
    for (int i = 0; i < nBrObjs(); i++)
      brObjAt(i)->seqNo = seq;
}

BrObj::BrObj(CacheObj *cP, int otype) : ClientRangeToken(&cP->mutex, otype)
{
}

uint16_t BrObj::compactToken(CacheObj *cP)
{
  return crtCompact(cP);
}

Errno BrObj::expandToken(CacheObj *cP, uint16_t state)
{
  seqNo = cP->table()->maxAcqSeqNo;
  return tokenClient().rangeExpand(this, cP, state);
}

// ---- Registration

void SharedHashTab::initObjTab(int oclass, int otype, int offset, int isBR)
{
  LOGASSERT_TEXT(oclass > 0 && oclass < 9, "oclass > 0 && oclass < 9");
  LOGASSERT_TEXT(otype > 0 && otype < 14, "otype > 0 && otype < 14");
  if (ObjTypeClassTab[otype] == 0)
  {
    ObjTypeClassTab[otype] = oclass;
    ObjTypeIsBRTab[otype] = isBR;
    ObjTypeOffsetTab[otype] = offset;
    if (isBR)
      BrObjOffsetsTab[oclass][BrObjCountTab[oclass]++] = offset;
    else
      LkObjOffsetsTab[oclass][LkObjCountTab[oclass]++] = offset;
    return;
  }
  LOGASSERT_TEXT(ObjTypeClassTab[otype] == oclass, "ObjTypeClassTab[otype] == oclass");
  LOGASSERT_TEXT(ObjTypeIsBRTab[otype] == isBR, "ObjTypeIsBRTab[otype] == isBR");
  LOGASSERT_TEXT(ObjTypeOffsetTab[otype] == offset, "ObjTypeOffsetTab[otype] == offset");
}

void SharedHashTab::registerCallbacks(int otype, ChangeTokenCallback ct, RevokeCallback rv)
{
  if (ct != nullptr)
    ObjTypeCallbackTab[otype].changeToken = ct;
  if (rv != nullptr)
    ObjTypeCallbackTab[otype].revoke = rv;
}

Errno SharedHashTab::registerObjType(int oclass, int otype, int offset, int isBR)
{
  initObjTab(oclass, otype, offset, isBR);
  // The daemon's own table is set either way; a module that refuses the
  // type leaves a trace of it and its answer goes back to the caller.
  int rc = kxRegisterObjType(oclass, otype, static_cast<unsigned long>(offset), static_cast<unsigned long>(isBR));
  Errno err = rc == 0 ? E_OK : rc > 0 ? static_cast<Errno>(rc) : KovaErrno(errno);
  if (err != E_OK)
    TRACE_S(TRACE_shared, 1, HOOK_REGISTER_REFUSED, 3, 250, oclass, otype, err);
  registerCallbacks(otype, otype == objTypeSMBOpen ? nullptr : LkObj::change_token, nullptr);
  return err;
}

SharedHashTab *SharedHashTab::tableOf(int oclass)
{
  return oclass > 0 && oclass < OBJ_CLASSES ? sharedHashTable(oclass) : nullptr;
}

// ---- Construction

void SharedHashTab::makeListHeads()
{
  for (int j = 0; j < LRU_LISTS; j++)
  {
    BaseCacheObj *h = new (&lruListHead[j]) BaseCacheObj();
    h->key = ObjKey{{0xFFFFFFFFu, 0xFFFFFFFFu, obj_class, static_cast<uint32_t>(j)}};
    h->setClassList(obj_class, j);
    h->cacheObjFlags = j < LRU_COMPACT ? 0 : CO_IS_COMPACTED;
    h->lruNextP = h;
    h->lruPrevP = h;
    lruCount[j] = 0;
  }
}

SharedHashTab::SharedHashTab(int oclass, int needTokenAsked, int nbucketsAsked, int maxRegularFreeArg,
                             int maxCompactArg)
  : htMutex(45),           // "Shared Hash Table"
    htCond(&htMutex, 13)  // "SharedHashTabCond"
{
  LOGASSERT_TEXT(oclass > 0 && oclass < 9, "oclass > 0 && oclass < 9");
  obj_class = static_cast<uint16_t>(oclass);
  need_token = (multiNode && clusterType != 0) ? needTokenAsked : 0;
  makeListHeads();

  int n = nbucketsAsked < 1 ? 1 : nbucketsAsked;
  void *p;
  for (;;)
  {
    p = shSeg()->unpinnedMallocPool.shAlloc(4 * n, mdPermanent, muGeneral, nullptr,
                                            "SharedHashTab buckets");
    if (p != nullptr)
      break;
    int half = n / 2;
    if (half <= 1000)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 4 * n, 0);
    n = half + half / 2;
    TRACE_S(TRACE_shared, 1, HOOK_BUCKETS_FALLBACK, 2, 250, oclass, n);
  }
  nbuckets = n;
  buckets = static_cast<SXPtr<BaseCacheObj> *>(p);
  for (int i = 0; i < n; i++)
    buckets.get()[i] = nullptr;

  nRegularInUse = nCompactInUse = 0;
  LOGASSERT_TEXT(maxCompactArg >= 0, "maxCompact >= 0");
  maxCompact = maxCompactArg;
  maxDirCompact = static_cast<int>(statCacheDirPct / 100.0 * maxCompact);
  regularFreeList = nullptr;
  nRegularFree = 0;
  maxRegularFree = maxRegularFreeArg;
  compactFreeList = nullptr;
  nCompactFree = 0;
  maxAcqSeqNo = 2;
  oldCompactRemoval = 0;
  nInserts = nCreated = nReused = nRemoves = nDestroyed = nPutOnFree = 0;
  cInserts = cSteals = cHits = cExpands = cRevokes = cMadeValid = 0;

  if (need_token)
    for (int t = 1; t < objTypeMax; t++)
      if (ObjTypeClassTab[t] == oclass)
      {
        LOGASSERT_TEXT(pendingRevokeTable(t) == nullptr, "Shared.PendingRevokeTables[otype] == NULL");
        void *rtP = RevokeTab::create(t, this);
        if (rtP == nullptr)
          logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, t, 0);
        setPendingRevokeTable(t, rtP);
      }

  LOGASSERT_TEXT(sharedHashTable(oclass) == nullptr, "Shared.SharedHashTables[oclass] == NULL");
  setSharedHashTable(oclass, this);
}

// The daemon keeps its tables for its life; tests take them down.
SharedHashTab::~SharedHashTab()
{
  withdraw();
  shSeg()->unpinnedMallocPool.shFree(buckets.get(), muGeneral);
}

void SharedHashTab::withdraw()
{
  if (sharedHashTable(obj_class) != this)
    return;
  setSharedHashTable(obj_class, nullptr);
  if (need_token)
    for (int t = 1; t < objTypeMax; t++)
      if (ObjTypeClassTab[t] == obj_class && pendingRevokeTable(t) != nullptr)
      {
        RevokeTab::destroy(pendingRevokeTable(t));
        setPendingRevokeTable(t, nullptr);
      }
}

void SharedHashTab::compactObject(CacheObj *, CompactOpenFile *)
{
  LOGASSERT_TEXT(false, "!\"SharedHashTab::compactObject called\"");
}

CompactOpenFile *SharedHashTab::new_compact()
{
  LOGASSERT_TEXT(false, "!\"SharedHashTab::new_compact called\"");
  return nullptr;
}

Errno SharedHashTab::kernelKeyRefusal(const ObjKey &, StripeGroup *)
{
  return E_OK;
}

// ---- Lookup

uint32_t SharedHashTab::bucketOf(const ObjKey &key) const
{
  uint32_t sum = key.w[0] + key.w[1] + key.w[2] + key.w[3];
  return sum % static_cast<uint32_t>(nbuckets);
}

SXPtr<BaseCacheObj> *SharedHashTab::chainSlotM(uint32_t b, const BaseCacheObj *objP)
{
  SXPtr<BaseCacheObj> *slot = &buckets.get()[b];
  for (BaseCacheObj *p = slot->get(); p != nullptr; p = p->hashNextP.get())
  {
    if (p == objP)
      return slot;
    slot = &p->hashNextP;
  }
  return nullptr;
}

Errno SharedHashTab::lookupAndHold(CacheObj **cPP, const ObjKey &key, StripeGroup *sgP, int flags)
{
  *cPP = nullptr;
  for (;;)
  {
    htMutex.acquire();
    uint32_t b = bucketOf(key);
    SXPtr<BaseCacheObj> *slot = &buckets.get()[b];
    BaseCacheObj *found = nullptr;
    for (BaseCacheObj *p = slot->get(); p != nullptr; p = p->hashNextP.get())
    {
      if (p->key == key)
      {
        found = p;
        break;
      }
      slot = &p->hashNextP;
    }

    CompactOpenFile *coP = nullptr;
    if (found != nullptr && !found->isCompact())
    {
      auto *cP = static_cast<CacheObj *>(found);
      cP->mutex.acquire();
      if (!cP->cached && !(flags & LO_CREAT))
      {
        cP->mutex.release();
        htMutex.release();
        return E_NOENT;
      }
      if (!(flags & LO_STAT_COMPACT))
        makeRegularMRU(cP);
      htMutex.release();
      LOGASSERT_TEXT(cP->sgP.get() == sgP || (sgP == nullptr && !(flags & LO_CREAT)),
                     "cP->sgP == sgP || sgP == NULL && !(flags & LO_CREAT)");
      cP->holdCount++;
      *cPP = cP;
      return E_OK;
    }
    if (found != nullptr)
    {
      coP = static_cast<CompactOpenFile *>(found);
      if (flags & LO_STAT_COMPACT)
      {
        // Answered from the compacted form; the table mutex stays held.
        makeCompactMRU(coP);
        cHits++;
        coP->set_vfsAccess();
        *cPP = reinterpret_cast<CacheObj *>(coP);
        return E_OK;
      }
      if (coP->cacheObjFlags & CO_STEAL_PENDING)
      {
        // A steal is asking the kernel to drop the file: the file is
        // stolen or left once it answers, and looked for again then.
        (void)htCond.wait(0x100A, "lookupAndHold waiting for a steal of the file");
        htMutex.release();
        continue;
      }
    }
    if (!(flags & LO_CREAT) && coP == nullptr)
    {
      htMutex.release();
      return E_NOENT;
    }

    if (!regularFreeList.isNull())
    {
      auto *cP = static_cast<CacheObj *>(regularFreeList.get());
      regularFreeList = cP->hashNextP.get();
      nRegularFree--;
      nReused++;
      LOGASSERT_TEXT(sgP != nullptr, "sgP != __null");
      cP->mutex.acquire();
      cP->key = key;
      cP->holdCount = 1;
      cP->setClassList(obj_class, LRU_NONE);
      cP->sgP = sgP;
      if (coP == nullptr)
      {
        cP->prepareLockObjects(need_token != 0, true, need_token ? maxAcqSeqNo : 0);
        cP->hashNextP = buckets.get()[b].get();
        buckets.get()[b] = cP;
        nInserts++;
      }
      else
      {
        cP->prepareLockObjects(need_token != 0, false, 0);
        Errno err = expandCompactFile(coP, cP);
        if (err != E_OK)
        {
          cP->mutex.release();
          nDestroyed++;
          if (flags & LO_DROP_COMPACT)
          {
            *slot = coP->hashNextP.get();
            unlinkLRU(coP);
            nCompactInUse--;
            freeCompactM(coP);
          }
          htMutex.release();
          memset(&cP->key, 0, sizeof cP->key);
          cP->sgP = nullptr;
          cP->holdCount = 0;
          delete_entry(cP);
          return err;
        }
        expandSucceededM(cP, coP, slot, flags);
      }
      nRegularInUse++;
      appendLRU(cP, 0);
      htMutex.release();
      *cPP = cP;
      return E_OK;
    }

    // No free object: make one with the table unlocked, then start over,
    // since the table may have changed meanwhile.
    htMutex.release();
    CacheObj *nP = new_entry();
    htMutex.acquire();
    if (nP == nullptr)
    {
      if (coP != nullptr && (flags & LO_DROP_COMPACT))
      {
        // Find the compacted object again: it may have gone meanwhile, or
        // be stolen now (the steal drops it).
        SXPtr<BaseCacheObj> *s = &buckets.get()[b];
        for (BaseCacheObj *p = s->get(); p != nullptr; s = &p->hashNextP, p = p->hashNextP.get())
          if (p->key == key && p->isCompact() && !(p->cacheObjFlags & CO_STEAL_PENDING))
          {
            *s = p->hashNextP.get();
            unlinkLRU(p);
            nCompactInUse--;
            freeCompactM(static_cast<CompactOpenFile *>(p));
            break;
          }
      }
      htMutex.release();
      return E_NOMEM;
    }
    nCreated++;
    nP->setClassList(obj_class, LRU_NONE);
    if (nRegularFree < maxRegularFree)
    {
      nP->hashNextP = regularFreeList.get();
      regularFreeList = nP;
      nRegularFree++;
      nPutOnFree++;
      htMutex.release();
      refillFreeList();
    }
    else
    {
      htMutex.release();
      delete_entry(nP);
      htMutex.acquire();
      nDestroyed++;
      htMutex.release();
    }
  }
}

void SharedHashTab::refillFreeList()
{
  // Only buffer descriptors: the module builds them from the free list
  // for the blocks it writes and reads.  The daemon's own lookups of
  // other classes gain nothing from objects made ahead, and files count
  // against the open-file cache's memory as they are made.
  if (obj_class != objClassData)
    return;
  const int target = maxRegularFree < kFreeListRefill ? maxRegularFree : kFreeListRefill;
  for (int i = 1; i < target; i++)
  {
    CacheObj *nP = new_entry();
    if (nP == nullptr)
      return;
    htMutex.acquire();
    nCreated++;
    nP->setClassList(obj_class, LRU_NONE);
    if (nRegularFree >= target)
    {
      nDestroyed++;
      htMutex.release();
      delete_entry(nP);
      return;
    }
    nP->hashNextP = regularFreeList.get();
    regularFreeList = nP;
    nRegularFree++;
    nPutOnFree++;
    htMutex.release();
  }
}

// ---- Holds

void CacheObj::assertMutexHeldSlow(const char *file, unsigned line) const
{
  if (!daemonShuttingDown() && Thread::currentThP() != nullptr)
    logAssertFailed(2, file, line, (int)mutex.lockWord, (int)mutex.mutexName, 0, nullptr,
                    "mutex held by caller");
}

void CacheObj::cacheObjHoldM()
{
  ASSERT_OBJ_MUTEX_HELD(this);
  holdCount++;
}

void CacheObj::cacheObjReleM()
{
  if (isCompact())
  {
    table()->htMutex.release();
    return;
  }
  if (holdCount == 1)
    releaseLastHold();
  else
  {
    holdCount--;
    mutex.release();
  }
}

namespace {
// The mode of an SMB open object that holds every share right locally.
const int smbAllRightsMode = 127;
}  // namespace

void CacheObj::releaseLastHold()
{
  SharedHashTab *htP = table();
  StripeGroup *sg = sgP.get();
  int useCount = sg != nullptr ? sgUseCountHookP(sg) : 0;
  if (htP->maxCompact == 0)
    cacheObjFlags &= ~CO_COMPACT_ON_RELEASE;

  for (;;)
  {
    // The caller's last hold, and no contents.
    ASSERT_OBJ_MUTEX_HELD(this);
    LOGASSERT_RC(holdCount == 1, holdCount, 0);
    LOGASSERT(!cached);
    if (getObjClass() == objClassFile)
      LOGASSERT_TEXT(!fileCacheCalls.hasDataAllocator(this), "fileP->allocatorP == NULL");

    // A file leaving without a stat-cache entry (one let go, a
    // compaction refused): what the kernel still caches of it stood on
    // the tokens, and goes before they do.
    if (getObjClass() == objClassFile && !(cacheObjFlags & CO_COMPACT_ON_RELEASE))
      fileCacheCalls.fileLeaving(this);

    // Tokens kept, given back, or forgotten locally.
    if (hasTokens())
    {
      if (sg != nullptr && !sgIsPanickedHookP(sg) && !sgCleanupInProgressHookP(sg) && useCount != 0)
      {
        if (!(cacheObjFlags & CO_COMPACT_ON_RELEASE))
        {
          LOGASSERT_TEXT(!StripeGroupTableMutexHeld(), "!SGTableMutex.isLockedByCaller()");
          for (int i = 0; i < nLkObjs(); i++)
          {
            LkObj *loP = lkObjAt(i);
            loP->obj_status = LkObj::invalid;
            loP->setTokenModes(lm_nl);
            LOGASSERT_TEXT(!(loP->lock_state & lsAcqPend), "!(loP->lock_state & lsAcqPend)");
            loP->lock_state |= lsAcqPend;
          }
          if (getObjClass() == objClassFile)
          {
            // A refused give-back leaves tokens, which the check after
            // this branch catches unless the group has panicked.
            // Row 1 of the release table: every token of the file to nl.
            (void)tokenClient().releaseTokens(&lkObjAt(0)->token, this, 1, 1);
            if (holdCount == 1)
            {
              BrObj *fP = brObjP(objTypeFcntl);
              if (!fP->isEmpty() || (cacheObjFlags & CO_FCNTL_TOKEN_KEPT))
              {
                (void)tokenClient().rangeAcquire(fP, this, br_nl, nullptr, TM_RELEASE, WholeFileRange,
                                                WholeFileRange, nullptr, nullptr, 0, nullptr);
                cacheObjFlags &= ~CO_FCNTL_TOKEN_KEPT;
              }
            }
          }
          else
          {
            int got = lm_nl;
            // As above: tokens left behind fail the check below.  A
            // plain acquire of nl asks the server nothing and keeps the
            // mode held: only a release gives it back.
            (void)tokenClient().acquire(&lkObjAt(0)->token, this, lm_nl, &got, TM_RELEASE, nullptr);
          }
          LOGASSERT_TEXT(!hasTokens() || holdCount > 1 || sgIsPanickedHookP(sg),
                         "!hasTokens() || holdCount > 1 || sgP->isPanicked()");
          for (int i = 0; i < nLkObjs(); i++)
          {
            LkObj *loP = lkObjAt(i);
            loP->lock_state &= ~lsAcqPend;
            if (holdCount > 1)
              loP->LockWakeup();
          }
        }
      }
      else
      {
        cacheObjFlags &= ~CO_COMPACT_ON_RELEASE;
        for (int i = 0; i < nLkObjs(); i++)
        {
          LkObj *loP = lkObjAt(i);
          loP->obj_status = LkObj::invalid;
          loP->setTokenModes(lm_nl);
          loP->token.ctSetMode(lm_nl);
        }
        for (int i = 0; i < nBrObjs(); i++)
          brObjAt(i)->crtCleanup();
        cacheObjFlags &= ~(CO_FCNTL_TOKEN_KEPT | CO_BR_TOKEN_KEPT);
      }
    }

    // Another thread took a hold while the tokens went back.
    holdCount--;
    if (holdCount > 0)
    {
      mutex.release();
      return;
    }

    // Out of the chain under the table mutex, once no traversal sits
    // on the object.  The bucket is taken while the mutex is still held:
    // once it is released another thread may retire the object and reuse
    // or destroy it, so it is looked for by address only.
    uint32_t bucket = htP->bucketOf(key);
    mutex.release();
    htP->htMutex.acquire();
    SXPtr<BaseCacheObj> *slot;
    for (;;)
    {
      slot = htP->chainSlotM(bucket, this);
      if (slot == nullptr)
      {
        htP->htMutex.release();
        return;
      }
      mutex.acquire();
      if (holdCount > 0)
      {
        mutex.release();
        htP->htMutex.release();
        return;
      }
      LOGASSERT_TEXT(!hasTokens() || (cacheObjFlags & CO_COMPACT_ON_RELEASE),
                     "!hasTokens() || (cacheObjFlags & 0x02)");
      if (traverseCount == 0)
        break;
      // Meanwhile another releaser may take the object: look again.
      mutex.release();
      htP->htCond.wait(0x1008, "releaseLastHold waiting for SharedHashTabTraversal");
    }

    // Unlinked and counted as removed.
    *slot = hashNextP.get();
    hashNextP = nullptr;
    htP->nRegularInUse--;
    htP->nRemoves++;

    // Keep the tokens in a compacted object where one can be had.
    if ((cacheObjFlags & CO_COMPACT_ON_RELEASE) && htP->keepsCompacted(this))
    {
      if (!htP->compactM(this, slot))
      {
        // No compacted object to be had: back into the chain, and the
        // tokens go back instead.
        cacheObjFlags &= ~CO_COMPACT_ON_RELEASE;
        holdCount = 1;
        uint32_t b = htP->bucketOf(key);
        hashNextP = htP->buckets.get()[b].get();
        htP->buckets.get()[b] = this;
        htP->nRegularInUse++;
        htP->htMutex.release();
        continue;
      }
    }

    // The object retires: out of the LRU list, its file and its stripe group let go.
    LOGASSERT(!cached);
    LOGASSERT(!hasTokens());
    htP->unlinkLRU(this);
    cacheObjFlags = 0;
    if (getObjClass() == objClassFile)
      fileCacheCalls.retireFile(this);
    sgP = nullptr;
    for (int i = 0; i < nLkObjs(); i++)
    {
      LkObj *loP = lkObjAt(i);
      LOGASSERT_TEXT(loP->lock_state == 0, "loP->lock_state == 0");
      LOGASSERT_TEXT(loP->xlock_state == 0, "loP->xlock_state == 0");
      LOGASSERT_TEXT((loP->lock_flags & (lfDaemonWriter | lfRevokePending | lfRevokeProcessing)) == 0,
                     "(loP->lock_flags & (0x0001|0x0002|0x0004)) == 0");
      loP->lock_flags = 0;
      // An SMB open object the module built keeps every share right
      // locally (127), with or without tokens: no token is held for it.
      const bool smbAllLocal = loP->get_obj_type() == objTypeSMBOpen && loP->eff_token_mode == smbAllRightsMode;
      if (!htP->need_token)
        LOGASSERT_RC(loP->eff_token_mode == lm_xw || loP->eff_token_mode == lm_nl || smbAllLocal,
                     loP->eff_token_mode, i);
      else
      {
        LOGASSERT_RC((loP->eff_token_mode == lm_nl || smbAllLocal) && loP->token.mode == lm_nl,
                     loP->eff_token_mode, loP->token.mode);
        if (loP->token.seqNo > htP->maxAcqSeqNo)
          htP->maxAcqSeqNo = loP->token.seqNo;
        loP->token.seqNo = 0;
        loP->token.mode = lm_nl;
        loP->token.state = STABLE;
        loP->token.flags = 0;
      }
    }
    for (int i = 0; i < nBrObjs(); i++)
    {
      BrObj *brP = brObjAt(i);
      if (brP->seqNo > htP->maxAcqSeqNo)
        htP->maxAcqSeqNo = brP->seqNo;
      brP->crtCleanup();
      brP->seqNo = 0;
    }

    // Stand in for the oldest compacted file when there are too many.
    if (useCount != 0 && htP->nCompactInUse > htP->maxCompact && htP->stealM(this))
    {
      sg = sgP.get();
      continue;
    }

    // To the free list, or destroyed.
    if (getObjClass() == objClassFile)
      fileCacheCalls.cleanMnodeToken(this);
    memset(&key, 0, sizeof key);
    setClassList(htP->obj_class, LRU_NONE);
    if (htP->nRegularFree < htP->maxRegularFree)
    {
      hashNextP = htP->regularFreeList.get();
      htP->regularFreeList = this;
      htP->nRegularFree++;
      htP->nPutOnFree++;
      mutex.release();
      htP->htMutex.release();
    }
    else
    {
      mutex.release();
      htP->nDestroyed++;
      htP->htMutex.release();
      htP->delete_entry(this);
    }
    return;
  }
}

// ---- What the layers under the lock manager call of it

namespace {

// The handlers of the lock manager's kernel requests and its dump
// sections, set before main in every program that has its hash tables.
const LockMgrMailboxCalls lockMgrMailboxCalls = {HandleMBHashLookup, HandleMBHashRelease, HandleMBHashFetch,
                                                 HandleMBHashAcquireToken};

struct LowerLayerCalls
{
  LowerLayerCalls()
  {
    setLockMgrMailboxCalls(&lockMgrMailboxCalls);
    lockTablesDumpP = [](const char *which, int cede, int level) { SharedHashTab::shtDump(which, cede, level); };
    brtDumpP = [] {
      BRL::DumpRevokes();
      brLockStatsP->dumpStatistics();
    };
    lkObjLockStatDumpP = [] { LkObj::dumpLockStat(); };
  }
} lowerLayerCalls;

}  // namespace
