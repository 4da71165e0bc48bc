// Test-build commands for the module's lock-object cache (debug command
// "test"): a table of the Test class whose objects carry one lock object
// of the Test type, so that the module's lookups, holds and lock modes run
// against the daemon's own handlers of its requests.  Compiled only into
// builds with test hooks.
//
//   test tmlktable FREE   the table, with FREE objects on its free list;
//                         prints the kernel addresses of its stripe group
//                         and of the table
//   test tmlkfree N       N more objects on the free list
//   test tmlkshow KEY     the object of key (1, 2, KEY, 0) as the daemon
//                         sees it, without a hold of its own
//   test tmlkcompact KEY  a compacted file of that key in the file table,
//                         as the release of a file's last hold leaves one
//   test tmlkstat KEY DIR BRFORM
//                         the same with every byte of its cached header
//                         set (a directory when DIR is 1), token states,
//                         the kernel's inode flag, an access stamp, and
//                         BRFORM as its byte-range token's compact form
//   test tmlkfilefree N   N more files on the file table's free list, their
//                         cached headers all ones
//   test tmlkexpanded KEY the full file of that key against the header
//                         tmlkstat packed: whether every kept field came
//                         back, the bits not kept, and what else the
//                         expansion restores
//
// The table needs no tokens (its objects hold every right locally, as on
// one node).  Its fetch marks the lock object valid and, when the kernel
// asks for a lock mode, takes it for the kernel as the daemon's fetches
// do.
#include <new>
#include <type_traits>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const MutexName LkTestMutexName = 90;  // "Test mutex"

struct LkTestObj : CacheObj
{
  LkObj lk;
  LkTestObj() : CacheObj(LkTestMutexName), lk(this, objTypeTest) {}
};

class LkTestTable : public SharedHashTab
{
 public:
  LkTestTable() : SharedHashTab(objClassTest, 0, 64, 1 << 16, 0) {}
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int, void *, int) override
  {
    if (otype != objTypeTest)
      return E_INVAL;
    Errno err = cP->mutex.kAcquire();
    if (err != E_OK)
      return err;
    LkObj *loP = cP->lkObjP(otype);
    loP->obj_status = LkObj::valid;
    int got = lm_nl;
    if (mode != lm_nl)
      err = loP->lock_pelix_m(cP, mode, &got, 0, 0);
    cP->mutex.release();
    return err;
  }
  CacheObj *new_entry() override
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(LkTestObj), mdShort, muGeneral, nullptr, "lk test object");
    return p == nullptr ? nullptr : new (p) LkTestObj();
  }
  void delete_entry(CacheObj *cP) override
  {
    static_cast<LkTestObj *>(cP)->~LkTestObj();
    shSeg()->unpinnedMallocPool.shFree(cP, muGeneral);
  }

  // n new objects on the free list; how many it holds then.
  int addFree(int n)
  {
    for (int i = 0; i < n; i++)
    {
      CacheObj *cP = new_entry();
      if (cP == nullptr)
        break;
      cP->setClassList(objClassTest, LRU_NONE);
      htMutex.acquire();
      cP->hashNextP = regularFreeList.get();
      regularFreeList = cP;
      nRegularFree++;
      htMutex.release();
    }
    htMutex.acquire();
    int free = nRegularFree;
    htMutex.release();
    return free;
  }
};

LkTestTable *tableP = nullptr;
StripeGroup *sgP = nullptr;

int setUp(int nFree)
{
  if (tableP == nullptr)
  {
    Errno err = E_OK;
    alignas(LkTestObj) static char probe[sizeof(LkTestObj)];
    int offset = static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<LkTestObj *>(probe)->lk) - probe);
    err = SharedHashTab::registerObjType(objClassTest, objTypeTest, offset, 0);
    StripeGroup *s = err == E_OK ? new StripeGroup("lktest", myClusterCfg(), &err) : nullptr;
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(LkTestTable), mdPermanent, muGeneral, nullptr,
                                                  "lk test table");
    if (err != E_OK || s == nullptr || p == nullptr)
    {
      dprintf("tmlktable: failed, rc %d\n", err);
      return 0;
    }
    s->useCount = 1;
    sgP = s;
    tableP = new (p) LkTestTable();
  }
  int free = tableP->addFree(nFree);
  dprintf("tmlktable: ready sg 0x%X table 0x%X free %d\n", sxForm(sgP), sxForm(tableP), free);
  return 0;
}


// ---- compacted files in the file table

// The header tmlkstat packed last: every byte set, the bits the compacted
// form drops included.
CachedInodeHeader packedHdr;

CachedInodeHeader patternHeader(bool dir)
{
  CachedInodeHeader h;
  auto *b = reinterpret_cast<unsigned char *>(&h);
  for (size_t i = 0; i < sizeof h; i++)
    b[i] = static_cast<unsigned char>(0x11 + 7 * i);
  h.mode = dir ? 0040755 : 0100644;
  h.nlink = 2;
  h.hdrComplete = civHeader;
  return h;
}

// What the compacted form keeps of a header: the dropped bits cleared.
CachedInodeHeader keptOf(CachedInodeHeader h)
{
  h.placeBits &= 0xF8;
  h.currentMetadataReplicas &= 0x0F;
  h.maxMetadataReplicas &= 0x0F;
  h.reserved38 = 0;
  return h;
}

// The access stamp of the compacted files made here: an hour old, so that
// a lookup's fresh stamp shows, and well inside the file age limit, so
// that the sync cycles' removal of old compacted files leaves them alone.
uint32_t madeStamp()
{
  return static_cast<uint32_t>(HiResTime::now().tv_sec) - 3600;
}

template <class Fill>
CompactOpenFile *insertCompact(unsigned key, Fill fill)
{
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  CompactOpenFile *coP = htP != nullptr ? htP->new_compact() : nullptr;
  if (coP == nullptr)
    return nullptr;
  coP->key = ObjKey{{1, 2, key, 0}};
  coP->cacheObjFlags = CO_IS_COMPACTED;
  coP->setClassList(objClassFile, LRU_NONE);
  coP->sgP = sgP;
  coP->lastAccess = madeStamp();
  if constexpr (!std::is_same_v<Fill, std::nullptr_t>)
    fill(coP);
  htP->htMutex.acquire();
  SXPtr<BaseCacheObj> *bucketP = &htP->buckets.get()[htP->bucketOf(coP->key)];
  coP->hashNextP = bucketP->get();
  *bucketP = coP;
  htP->nCompactInUse++;
  htP->appendLRU(coP, coP->isDirectory() ? LRU_COMPACT_DIR : LRU_COMPACT);
  htP->htMutex.release();
  return coP;
}

void showExpanded(unsigned key)
{
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  if (htP == nullptr)
    return;
  ObjKey k{{1, 2, key, 0}};
  htP->htMutex.acquire();
  BaseCacheObj *found = nullptr;
  for (BaseCacheObj *p = htP->buckets.get()[htP->bucketOf(k)].get(); p != nullptr; p = p->hashNextP.get())
    if (p->key == k)
      found = p;
  if (found == nullptr || found->isCompact())
  {
    htP->htMutex.release();
    dprintf("tmlkexpanded: key %u %s\n", key, found == nullptr ? "not found" : "compacted");
    return;
  }
  auto *ofP = static_cast<OpenFile *>(found);
  ofP->mutex.acquire();
  CachedInodeHeader got = ofP->metadata.inode;
  CachedInodeHeader want = keptOf(packedHdr);
  CachedInodeHeader gotKept = keptOf(got);
  bool kept = memcmp(&gotKept, &want, sizeof want) == 0;
  int dropped = (got.placeBits & 0x07) | (got.currentMetadataReplicas & 0xF0) | (got.maxMetadataReplicas & 0xF0) |
                got.reserved38;
  const LkObj &in = ofP->inodeLk;
  dprintf("tmlkexpanded: key %u kept %d dropped 0x%X fileset %d vfsref %d access %u inode %d 0x%X br 0x%X "
          "flags 0x%X\n",
          key, kept ? 1 : 0, static_cast<unsigned>(dropped), ofP->metadata.getFilesetId(), ofP->vfsReference,
          ofP->vfsAccess, in.eff_token_mode, static_cast<unsigned>(in.token.mode << 8 | in.token.flags),
          ofP->brLk.flags, ofP->cacheObjFlags);
  ofP->mutex.release();
  htP->htMutex.release();
}

}  // namespace

int tmLkTestCommand(const char *rest)
{
  int n = 0;
  if (sscanf(rest, "tmlktable %d", &n) == 1 && n >= 0)
    return setUp(n);
  if (tableP == nullptr)
    return -1;
  if (sscanf(rest, "tmlkfree %d", &n) == 1 && n >= 0)
  {
    dprintf("tmlkfree: free %d\n", tableP->addFree(n));
    return 0;
  }
  unsigned key = 0;
  if (sscanf(rest, "tmlkcompact %u", &key) == 1)
  {
    if (insertCompact(key, nullptr) == nullptr)
      dprintf("tmlkcompact: failed\n");
    else
      dprintf("tmlkcompact: key %u\n", key);
    return 0;
  }
  int dir = 0;
  unsigned brForm = 0;
  if (sscanf(rest, "tmlkstat %u %d %x", &key, &dir, &brForm) == 3)
  {
    packedHdr = patternHeader(dir != 0);
    CompactOpenFile *coP = insertCompact(key, [&](CompactOpenFile *c) {
      CachedInodeHeader h = packedHdr;
      h.compact(&c->inodeHdr);
      c->inodeTs = LkTokenState{lm_xw, 0x3F04};
      c->dmapiTs = LkTokenState{lm_xw, 0x3F00};
      c->brTs = static_cast<uint16_t>(brForm);
      c->vfsReference = 1;
    });
    if (coP == nullptr)
      dprintf("tmlkstat: failed\n");
    else
      dprintf("tmlkstat: key %u fileset %d access %u\n", key, static_cast<int32_t>(packedHdr.filesetId),
              coP->lastAccess);
    return 0;
  }
  if (sscanf(rest, "tmlkfilefree %d", &n) == 1 && n >= 0)
  {
    SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
    int added = 0;
    for (; htP != nullptr && added < n; added++)
    {
      CacheObj *cP = htP->new_entry();
      if (cP == nullptr)
        break;
      // What a reused file may still carry: an expansion must set or
      // clear every byte of the header.
      memset(static_cast<void *>(&static_cast<OpenFile *>(cP)->metadata.inode), 0xFF, sizeof(CachedInodeHeader));
      cP->setClassList(objClassFile, LRU_NONE);
      htP->htMutex.acquire();
      cP->hashNextP = htP->regularFreeList.get();
      htP->regularFreeList = cP;
      htP->nRegularFree++;
      htP->htMutex.release();
    }
    dprintf("tmlkfilefree: added %d\n", added);
    return 0;
  }
  if (sscanf(rest, "tmlkexpanded %u", &key) == 1)
  {
    showExpanded(key);
    return 0;
  }
  if (sscanf(rest, "tmlkshow %u", &key) == 1)
  {
    ObjKey k{{1, 2, key, 0}};
    tableP->htMutex.acquire();
    CacheObj *cP = nullptr;
    for (BaseCacheObj *p = tableP->buckets.get()[tableP->bucketOf(k)].get(); p != nullptr; p = p->hashNextP.get())
      if (p->key == k)
        cP = static_cast<CacheObj *>(p);
    if (cP == nullptr)
    {
      tableP->htMutex.release();
      dprintf("tmlkshow: key %u not found\n", key);
      return 0;
    }
    cP->mutex.acquire();
    LkObj *loP = cP->lkObjP(objTypeTest);
    char buf[160];
    dprintf("tmlkshow: key %u holds %d status %d state %s writer 0x%X\n", key, cP->holdCount, loP->obj_status,
            LkObj::lockStateToString(loP->lock_state, buf), static_cast<unsigned>(loP->writer));
    cP->mutex.release();
    tableP->htMutex.release();
    return 0;
  }
  return -1;
}
