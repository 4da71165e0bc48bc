// The kernel's lookup and holds on the daemon's shared hash tables, and
// the mailbox requests of the lock-object cache (see kxShHash.h).  The
// tables live in the daemon's segment: every address taken from them or
// from a reply is checked before it is followed, and a damaged table
// gives E_INVAL, never a wild access.
#include "qx/kernext/kxShHash.h"

#include "qx/fs/CompactOpenFile.h"
#include "qx/kernext/ShHashV.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxFileHashTab.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/lockmgr/ShHash/MBHashParms.h"

KShHashStats kShHashStats;

namespace {

const char kShHashSrc[] = "qx/kernext/kxShHash";
// A reply word the daemon left unwritten reads as "daemon not ready".
const Errno kReplyPreset = E_STALE;
// No chain of a sound table is this long.
const int kMaxChainSteps = 1 << 22;

void countSent(uint32_t msgType)
{
  int i = kShHashStatIndex(msgType);
  if (i >= 0)
    __atomic_add_fetch(&kShHashStats.sent[i], 1, __ATOMIC_RELAXED);
}

uint32_t nowSeconds()
{
  cxiTimeStruc_t t;
  cxiGetTOD(&t);
  return t.tv_sec;
}

// The LRU lists, table mutex held.  A list index outside the table is
// left alone (the object is then on no list the kernel knows).
void lruUnlink(SharedHashTab *htP, BaseCacheObj *cP)
{
  int list = cP->getObjList();
  if (list >= LRU_LISTS)
    return;
  BaseCacheObj *prev = kCheckedObject(cP->lruPrevP.stored());
  BaseCacheObj *next = kCheckedObject(cP->lruNextP.stored());
  if (prev != nullptr && next != nullptr)
  {
    prev->lruNextP = next;
    next->lruPrevP = prev;
  }
  cP->lruNextP = nullptr;
  cP->lruPrevP = nullptr;
  htP->lruCount[list]--;
  cP->setClassList(htP->obj_class, LRU_NONE);
}

void lruAppend(SharedHashTab *htP, BaseCacheObj *cP, int list)
{
  BaseCacheObj *head = &htP->lruListHead[list];
  BaseCacheObj *last = kCheckedObject(head->lruPrevP.stored());
  if (last == nullptr)
    last = head;
  cP->lruNextP = head;
  cP->lruPrevP = last;
  last->lruNextP = cP;
  head->lruPrevP = cP;
  htP->lruCount[list]++;
  cP->setClassList(htP->obj_class, list);
}

void lruMakeMRU(SharedHashTab *htP, BaseCacheObj *cP, int list)
{
  lruUnlink(htP, cP);
  lruAppend(htP, cP, list);
}

// Every lock object of a class in its first state: invalid, with no
// token where tokens come from a token manager, else with every right
// held locally; SMB open objects always hold all share modes' rights.
void prepareLockObjects(CacheObj *cP, int oclass, bool needToken, bool setSeq, int64_t seq)
{
  for (int i = 0; i < LkObjCountTab[oclass]; i++)
  {
    auto *loP = reinterpret_cast<LkObj *>(reinterpret_cast<char *>(cP) + LkObjOffsetsTab[oclass][i]);
    if (!kInSegment(kAddr(loP), sizeof(LkObj)))
      continue;
    loP->obj_status = LkObj::invalid;
    int m = needToken ? lm_nl : lm_xw;
    if (loP->get_obj_type() == objTypeSMBOpen)
      m = 127;
    loP->setTokenModes(m);
    if (setSeq)
      loP->token.seqNo = needToken ? seq : 0;
  }
  if (setSeq)
    for (int i = 0; i < BrObjCountTab[oclass]; i++)
    {
      auto *brP = reinterpret_cast<BrObj *>(reinterpret_cast<char *>(cP) + BrObjOffsetsTab[oclass][i]);
      if (kInSegment(kAddr(brP), sizeof(BrObj)))
        brP->seqNo = needToken ? seq : 0;
    }
}

// Whether the registered lock objects of a class fit an object of the
// class: the daemon's registration is checked once per use.
bool layoutFits(int oclass)
{
  for (int i = 0; i < LkObjCountTab[oclass]; i++)
    if (LkObjOffsetsTab[oclass][i] < static_cast<int32_t>(sizeof(CacheObj)) ||
        LkObjOffsetsTab[oclass][i] > (1 << 16))
      return false;
  for (int i = 0; i < BrObjCountTab[oclass]; i++)
    if (BrObjOffsetsTab[oclass][i] < static_cast<int32_t>(sizeof(CacheObj)) ||
        BrObjOffsetsTab[oclass][i] > (1 << 16))
      return false;
  return true;
}

// Builds the object for `key` from the free list; the table mutex is held
// and given up on every path.  `compactP` with its chain link `slotP` is a
// compacted object to expand into the new one; E_EXPAND_IN_DAEMON when
// only the daemon can (the object is back on the free list), or when the
// daemon is stealing it (the daemon's lookup waits for the steal).
[[nodiscard]] Errno buildFromFree(SharedHashTab *htP, CacheObj **cPP, const ObjKey &key, StripeGroup *sgP,
                                  BaseCacheObj *compactP, SXPtr<BaseCacheObj> *slotP, uint32_t b)
{
  int oclass = htP->obj_class;
  if (compactP != nullptr && (compactP->cacheObjFlags & CO_STEAL_PENDING))
  {
    // The daemon is stealing the file: its lookup waits for the outcome.
    htP->htMutex.release();
    return E_EXPAND_IN_DAEMON;
  }
  auto *cP = static_cast<CacheObj *>(kCheckedObject(htP->regularFreeList.stored()));
  if (cP == nullptr || sgP == nullptr || !layoutFits(oclass))
  {
    htP->htMutex.release();
    return E_INVAL;
  }
  htP->regularFreeList.setStored(cP->hashNextP.stored());
  htP->nRegularFree--;
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
  {
    htP->htMutex.release();
    return err;
  }
  cP->key = key;
  cP->setClassList(oclass, LRU_NONE);
  cP->holdCount = 1;
  cP->sgP = sgP;
  bool needToken = htP->need_token != 0;
  if (compactP != nullptr)
  {
    prepareLockObjects(cP, oclass, needToken, false, 0);
    err = oclass == objClassFile ? FileHashTab::expandObject(htP, static_cast<CompactOpenFile *>(compactP), cP)
                                 : E_INVAL;
    if (err != E_OK)
    {
      // Undone: the object goes back to the free list as it was.
      __builtin_memset(&cP->key, 0, sizeof cP->key);
      cP->holdCount = 0;
      cP->sgP = nullptr;
      cP->hashNextP.setStored(htP->regularFreeList.stored());
      htP->regularFreeList = cP;
      htP->nRegularFree++;
      cP->mutex.release();
      htP->htMutex.release();
      if (err == E_EXPAND_IN_DAEMON)
        return err;
      kShHashStats.expandFailures++;
      return E_NOMEM;
    }
    cP->cacheObjFlags |= CO_COMPACT_ON_RELEASE;
    // The new object takes the compacted one's place in the chain; the
    // compacted one goes to the free compacted list.
    cP->hashNextP.setStored(compactP->hashNextP.stored());
    *slotP = cP;
    lruUnlink(htP, compactP);
    htP->nCompactInUse--;
    compactP->hashNextP.setStored(htP->compactFreeList.stored());
    htP->compactFreeList = compactP;
    htP->nCompactFree++;
    compactP->lruNextP = nullptr;
    compactP->lruPrevP = nullptr;
    __builtin_memset(&compactP->key, 0, sizeof compactP->key);
    compactP->sgP = nullptr;
    compactP->cacheObjFlags = CO_IS_COMPACTED;
    static_cast<CompactOpenFile *>(compactP)->vfsReference = 0;
    htP->cExpands++;
  }
  else
  {
    prepareLockObjects(cP, oclass, needToken, true, htP->maxAcqSeqNo);
    SXPtr<BaseCacheObj> *bucketP = &htP->buckets.get()[b];
    cP->hashNextP.setStored(bucketP->stored());
    *bucketP = cP;
    htP->nInserts++;
  }
  htP->nReused++;
  htP->nRegularInUse++;
  lruAppend(htP, cP, 0);
  htP->htMutex.release();
  kShHashStats.builtFromFree++;
  *cPP = cP;
  return E_OK;
}

}  // namespace

int kShHashStatIndex(uint32_t msgType)
{
  switch (msgType)
  {
    case MB_HASH_FETCH: return 0;
    case MB_HASH_LOOKUP: return 1;
    case MB_HASH_ACQUIRE_TOKEN: return 2;
    case MB_HASH_RELEASE: return 3;
    case MB_HASH_FETCH_ASYNC: return 4;
    case MB_HASH_ACQUIRE_TOKEN_ASYNC: return 5;
    default: return -1;
  }
}

SharedHashTab *kSharedHashTable(int oclass)
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || oclass <= 0 || oclass >= OBJ_CLASSES)
    return nullptr;
  // The daemon stores the anchor through its segment-pointer view of the
  // same word; a table in the segment holds its kernel address either way.
  uint32_t a = segP->anchors[oclass].kernelForm();
  if (!kInSegment(a, sizeof(SharedHashTab)))
    return nullptr;
  auto *htP = kPtr<SharedHashTab>(a);
  if (htP->obj_class != oclass || htP->nbuckets <= 0 ||
      !kInSegment(htP->buckets.stored(), 4u * static_cast<uint32_t>(htP->nbuckets)))
    return nullptr;
  return htP;
}

BaseCacheObj *kCheckedObject(uint32_t addr)
{
  if (!kInSegment(addr, sizeof(CacheObj)))
    return nullptr;
  auto *p = kPtr<BaseCacheObj>(addr);
  return p->magic == CACHEOBJ_MAGIC ? p : nullptr;
}

LkObj *kLkObjOf(CacheObj *cP, int otype)
{
  if (otype <= 0 || otype >= objTypeMax || ObjTypeIsBRTab[otype] != 0 || ObjTypeClassTab[otype] == 0 ||
      ObjTypeClassTab[otype] != cP->getObjClass() || ObjTypeOffsetTab[otype] < static_cast<int32_t>(sizeof(CacheObj)))
    return nullptr;
  uint32_t a = kAddr(cP) + static_cast<uint32_t>(ObjTypeOffsetTab[otype]);
  if (!kInSegment(a, sizeof(LkObj)))
    return nullptr;
  auto *loP = kPtr<LkObj>(a);
  return loP->get_obj_type() == otype ? loP : nullptr;
}

Errno SharedHashTab::lookupAndHold(CacheObj **cPP, const ObjKey &key, StripeGroup *sgP, int flags)
{
  *cPP = nullptr;
  Errno err = htMutex.kAcquire();
  if (err != E_OK)
    return err;
  uint32_t b = (key.w[0] + key.w[1] + key.w[2] + key.w[3]) % static_cast<uint32_t>(nbuckets);
  SXPtr<BaseCacheObj> *slot = &buckets.get()[b];
  BaseCacheObj *found = nullptr;
  int steps = 0;
  for (uint32_t a = slot->stored(); a != 0; a = slot->stored())
  {
    found = kCheckedObject(a);
    if (found == nullptr || ++steps > kMaxChainSteps)
    {
      htMutex.release();
      return E_INVAL;
    }
    if (found->key == key)
      break;
    slot = &found->hashNextP;
    found = nullptr;
  }

  BaseCacheObj *compactP = nullptr;
  if (found != nullptr && !found->isCompact())
  {
    auto *cP = static_cast<CacheObj *>(found);
    if (!(flags & LO_STAT_COMPACT) && cP->getObjList() < LRU_COMPACT)
      lruMakeMRU(this, cP, 0);
    err = cP->mutex.kAcquire();
    htMutex.release();
    if (err != E_OK)
      return err;
    cP->cacheObjHoldM();
    *cPP = cP;
    return E_OK;
  }
  if (found != nullptr)
  {
    if (obj_class != objClassFile || !kInSegment(kAddr(found), sizeof(CompactOpenFile)))
    {
      // Only files are compacted.
      htMutex.release();
      return E_INVAL;
    }
    if (flags & LO_STAT_COMPACT)
    {
      // Answered from the compacted form, under the table mutex.
      auto *coP = static_cast<CompactOpenFile *>(found);
      int list = coP->isDirectory() ? LRU_COMPACT_DIR : LRU_COMPACT;
      if (coP->getObjList() == LRU_COMPACT || coP->getObjList() == LRU_COMPACT_DIR)
        lruMakeMRU(this, coP, list);
      coP->lastAccess = nowSeconds();
      cHits++;
      kShHashStats.compactHits++;
      *cPP = reinterpret_cast<CacheObj *>(coP);
      return E_OK;
    }
    compactP = found;
  }
  if ((flags & LO_NO_DAEMON) && compactP == nullptr)
  {
    htMutex.release();
    return E_TOKEN_NEEDED;
  }
  if (!regularFreeList.isNull())
  {
    err = buildFromFree(this, cPP, key, sgP, compactP, slot, b);
    if (err != E_EXPAND_IN_DAEMON)
      return err;
  }
  else
    htMutex.release();
  CacheObj *cP = nullptr;
  err = kShHashLookup(sgP, obj_class, key, &cP);
  if (err != E_OK)
    return err;
  err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  *cPP = cP;
  return E_OK;
}

void CacheObj::cacheObjHoldM()
{
  holdCount++;
}

void CacheObj::cacheObjReleM()
{
  if (isCompact())
  {
    SharedHashTab *htP = kSharedHashTable(getObjClass());
    if (htP != nullptr)
      htP->htMutex.release();
    return;
  }
  if (holdCount < 2)
  {
    // The last hold is the daemon's to drop: it may move, compact or free
    // the object.
    mutex.release();
    (void)kShHashRelease(this);
    return;
  }
  holdCount--;
  mutex.release();
}

Errno kShHashLookup(StripeGroup *sgP, uint16_t oclass, const ObjKey &key, CacheObj **cPP)
{
  *cPP = nullptr;
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, &mbP, MB_HASH_LOOKUP);
  if (err != E_OK)
    return err;
  auto *p = reinterpret_cast<MBHashLookupParms *>(mbP);
  p->mbStripeGroupP = sgP;
  p->mbObjClass = oclass;
  p->pad50[0] = p->pad50[1] = 0;
  p->mbKey = key;
  p->mbErr = kReplyPreset;
  p->mbRetObjP = nullptr;
  countSent(MB_HASH_LOOKUP);
  err = mbP->sendToDaemonWithReply();
  if (err == E_OK)
    err = p->mbErr;
  if (err == E_OK)
  {
    // The daemon's object must be a full object of the class asked for.
    auto *cP = static_cast<CacheObj *>(kCheckedObject(p->mbRetObjP.stored()));
    if (cP == nullptr || cP->isCompact() || cP->getObjClass() != oclass || !(cP->key == key))
      err = E_INVAL;
    else
      *cPP = cP;
  }
  mbP->kFree();
  return err;
}

Errno kShHashRelease(CacheObj *cP)
{
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, &mbP, MB_HASH_RELEASE);
  if (err != E_OK)
    return err;
  reinterpret_cast<MBHashReleaseParms *>(mbP)->mbObjP = cP;
  countSent(MB_HASH_RELEASE);
  err = Mailbox::sendToDaemon(mbP);
  if (err != E_OK)
    mbP->kFree();
  return err;
}

namespace {

// Requests 18/106 and 21/120: the same record.  `asyncType` is the type
// sent when asynchronous, which only `asyncObjType` may ask for.
[[nodiscard]] Errno sendFetch(KernelOperation *opP, CacheObj *cP, uint32_t syncType, uint32_t asyncType,
                              int asyncObjType, uint16_t otype, int16_t mode, int32_t flags, const void *dataP,
                              int32_t dataLen, uint32_t async)
{
  if (dataLen < 0 || dataLen > MB_FETCH_ARGS_LEN || (dataLen > 0 && dataP == nullptr))
    return E_INVAL;
  if (async != 0 && otype != asyncObjType)
    kAssertFailed(kShHashSrc, __LINE__, asyncObjType == objTypeSMBOpen ? "obj_type==5" : "obj_type==6");
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(opP, MBKernelWorker, true, &mbP, syncType);
  if (err != E_OK)
    return err;
  auto *p = reinterpret_cast<MBHashFetchParms *>(mbP);
  p->mbObjP = cP;
  p->mbObjType = otype;
  p->mbMode = mode;
  p->mbFlags = static_cast<uint32_t>(flags);
  p->mbXferArg = static_cast<uint32_t>(cxiGetThreadId());
  p->mbFetchWord = static_cast<uint32_t>(dataLen);
  __builtin_memset(p->mbFetchArgs, 0, sizeof p->mbFetchArgs);
  if (dataLen > 0)
    __builtin_memcpy(p->mbFetchArgs, dataP, static_cast<size_t>(dataLen));
  p->mbErr = kReplyPreset;
  if (async == 0)
  {
    countSent(syncType);
    err = mbP->sendToDaemonWithReply();
    if (err == E_OK)
      err = p->mbErr;
    mbP->kFree();
    return err;
  }
  // The daemon drops the extra hold when it is done with the request.
  bool held = cP->mutex.kAcquire() == E_OK;
  if (held)
  {
    cP->cacheObjHoldM();
    cP->mutex.release();
  }
  mbP->msgType = asyncType;
  countSent(asyncType);
  err = Mailbox::sendToDaemon(mbP);
  if (err == E_OK)
    return E_AGAIN;
  if (held && cP->mutex.kAcquire() == E_OK)
  {
    cP->holdCount--;
    cP->mutex.release();
  }
  mbP->kFree();
  return err;
}

}  // namespace

Errno kShHashFetch(KernelOperation *opP, CacheObj *cP, uint16_t otype, int16_t mode, int32_t flags,
                   const void *dataP, int32_t dataLen, uint32_t async)
{
  return sendFetch(opP, cP, MB_HASH_FETCH, MB_HASH_FETCH_ASYNC, objTypeSMBOpen, otype, mode, flags, dataP,
                   dataLen, async);
}

Errno kShHashAcquireToken(CacheObj *cP, uint16_t otype, int16_t mode, int32_t flags, uint32_t async)
{
  return sendFetch(nullptr, cP, MB_HASH_ACQUIRE_TOKEN, MB_HASH_ACQUIRE_TOKEN_ASYNC, objTypeSMBOpLk, otype,
                   mode, flags, nullptr, 0, async);
}
