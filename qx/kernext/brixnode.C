// The kernel node table: its allocation (control command 87), the bucket
// locks, finding a node without creating it, and the daemon's requests on
// nodes (commands 68, 69, 75 and 100) and the node dump (trace dump kind 1).
#include "qx/kernext/brixnode.h"

#include "qx/kernext/nfs.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxLockGetattr.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/kxShHash.h"
#include "qx/tasking/MmapStats.h"
#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"

int32_t HashTabSize = 0;
uint64_t kovaNodeStats[10];

namespace {

// The statistics counted here.
enum
{
  kStatLookups = 0,
  kStatChainSteps = 1,
  kStatCreated = 2,
  kStatFreed = 3,
  kStatReleNotFound = 4,
  kStatDestroyed = 5,
};

// Bits of a node's flags: 2 the file is deleted, 8 its directory-cache
// entries are pruned by the swapper.
const uint32_t kNodeDeleted = 2;
const uint32_t kNodeSwapdPrune = 8;
// The snapshot id of the snapshot link directory.
const int32_t kSnapLinkSnapId = -2;

const uint32_t kTraceNodeTable = 4;  // buckets, nodes
const uint32_t kTraceNode = 5;       // sgLocalId, inode, snapshot, type, flags

struct BucketLock
{
  cxiBlockingMutex_t mutex;
  cxiWaitEvent_t event;
};
BucketLock kovaNodeHashLock[KOVA_NODE_HASH_LOCKS];
kovaNodeLink *kovaNodeHashP = nullptr;

const uint32_t kPassMark = 4;

// The daemon's request to flush a file's mapped pages (48 bytes, the
// daemon's byte order):
//   +0  the stripe group's unique id (8)   +28 the first byte (8)
//   +8  the file's FileUID (16)            +36 the last byte (8)
//   +24 the kernel node (0: look it up)    +44 the flush option
// The request's bytes (packed: the 64-bit fields lie on 4-byte boundaries).
struct __attribute__((packed, aligned(4))) MmapFlushWire
{
  uint64_t sgUid;
  unsigned char fileId[16];  // a FileUID
  uint32_t nodeW;
  uint64_t first;
  uint64_t last;
  uint32_t option;
};
static_assert(sizeof(MmapFlushWire) == 48);
static_assert(offsetof(MmapFlushWire, fileId) == 8 && offsetof(MmapFlushWire, nodeW) == 24 &&
              offsetof(MmapFlushWire, first) == 28 && offsetof(MmapFlushWire, last) == 36 &&
              offsetof(MmapFlushWire, option) == 44);

struct MmapFlushRequest
{
  uint64_t sgUid;
  FileUID fileId;
  uint32_t nodeW;
  uint64_t first;
  uint64_t last;
  uint32_t option;
};

MmapFlushRequest decodeMmapFlush(const unsigned char *b)
{
  static_assert(sizeof(FileUID) == sizeof(MmapFlushWire::fileId));
  MmapFlushWire w;
  memcpy(&w, b, sizeof w);
  MmapFlushRequest r;
  r.sgUid = w.sgUid;
  memcpy(static_cast<void *>(&r.fileId), w.fileId, sizeof w.fileId);
  r.nodeW = w.nodeW;
  r.first = w.first;
  r.last = w.last;
  r.option = w.option;
  return r;
}

int bucketOf(uint32_t inodeNum, int32_t sgLocalId)
{
  return static_cast<int>(((inodeNum | (static_cast<uint32_t>(sgLocalId) << 16)) & 0x7FFFFFFFu) %
                          static_cast<uint32_t>(HashTabSize));
}

BucketLock &lockOf(int bucket)
{
  return kovaNodeHashLock[bucket % KOVA_NODE_HASH_LOCKS];
}

kovaNode_t *nodeOf(kovaNodeLink *l)
{
  return reinterpret_cast<kovaNode_t *>(l);
}

// The local id of the daemon's stripe group, or -1 when the kernel knows
// none (then no node belongs to it).
int32_t localIdOf(unsigned long sgW)
{
  StripeGroup *sgP = stripeGroupFromDaemon(sgW);
  return sgP == nullptr ? -1 : stripeGroupLocalId(sgP);
}

}  // namespace

void kovaNode_t::classInit()
{
  for (uint64_t &s : kovaNodeStats)
    s = 0;
  for (BucketLock &l : kovaNodeHashLock)
  {
    cxiBlockingMutexInit(&l.mutex, kLockKovaNodeHash);
    cxiWaitEventInit(&l.event);
  }
}

void kovaNode_t::classHashInit()
{
  for (int b = 0; b < HashTabSize; b++)
    kovaNodeHashP[b] = kovaNodeLink{&kovaNodeHashP[b], &kovaNodeHashP[b]};
}

void kovaNode_t::classHashTerm()
{
  if (kovaNodeHashP != nullptr)
    cxiBigFree(kovaNodeHashP);
  kovaNodeHashP = nullptr;
  HashTabSize = 0;
}

int kxInitializeNodeHashTab(kxWord wanted)
{
  if (!cxiIsSuperUser())
    return 1;
  // One table, however many callers: the first bucket lock orders them.
  BlockingLock lock(&kovaNodeHashLock[0].mutex);
  if (kovaNodeHashP != nullptr)
    return 0;
  // The daemon's cache limits: below the minimum they are raised to it; a
  // count beyond an int is no count of its.
  long n = static_cast<long>(wanted);
  if (n > 0x7FFFFFFFl)
    return 22;
  HashTabSize = n < KOVA_NODE_HASH_MIN ? KOVA_NODE_HASH_MIN : static_cast<int32_t>(n);
  for (;;)
  {
    kovaNodeHashP = static_cast<kovaNodeLink *>(
        cxiBigMalloc((static_cast<unsigned long>(HashTabSize) + 1) * sizeof(kovaNodeLink)));
    if (kovaNodeHashP != nullptr)
      break;
    if (HashTabSize < 2048)
    {
      HashTabSize = KOVA_NODE_HASH_MIN;
      kovaNodeHashP = static_cast<kovaNodeLink *>(cxiBigMalloc((KOVA_NODE_HASH_MIN + 1) * sizeof(kovaNodeLink)));
      break;
    }
    HashTabSize = (HashTabSize >> 1) + (HashTabSize >> 2);
  }
  if (kovaNodeHashP == nullptr)
  {
    HashTabSize = 0;
    return 12;
  }
  kovaNode_t::classHashInit();
  return 0;
}

int kovaNode_t::findButDontCreate(int32_t sgLocalId, const FileUID &fileId, void **osNodePP, kovaNode_t **nodePP,
                                  bool noWait)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  if (kovaNodeHashP == nullptr)
    return 2;
  int bucket = bucketOf(fileId.inodeNum, sgLocalId);
  BucketLock &bl = lockOf(bucket);
  kovaNodeLink *head = &kovaNodeHashP[bucket];
  cxiBlockingMutexAcquire(&bl.mutex);
  __atomic_add_fetch(&kovaNodeStats[kStatLookups], 1, __ATOMIC_RELAXED);
  for (;;)
  {
    kovaNode_t *found = nullptr;
    for (kovaNodeLink *l = head->nextP; l != head; l = l->nextP)
    {
      __atomic_add_fetch(&kovaNodeStats[kStatChainSteps], 1, __ATOMIC_RELAXED);
      kovaNode_t *n = nodeOf(l);
      if (n->sgLocalId == sgLocalId && n->fileId.inodeNum == fileId.inodeNum && n->fileId.snapId == fileId.snapId)
      {
        found = n;
        break;
      }
    }
    if (found == nullptr)
    {
      cxiBlockingMutexRelease(&bl.mutex);
      return 2;
    }
    cxiBlockingMutexAcquire(&found->nodeMutex);
    if (found->inTransition)
    {
      // Being created or torn down: wait for the end and look again.
      cxiBlockingMutexRelease(&found->nodeMutex);
      cxiWaitEventWait(&bl.event, &bl.mutex, 0);
      continue;
    }
    int rc = 2;
    if (found->osNodeP != nullptr)
    {
      int ref = cxiRefOsNode(found, found->osNodeP, 1, noWait);
      rc = ref > 0 ? 0 : ref == -1 ? 16 : 2;
    }
    cxiBlockingMutexRelease(&found->nodeMutex);
    cxiBlockingMutexRelease(&bl.mutex);
    if (rc == 0)
    {
      *osNodePP = found->osNodeP;
      *nodePP = found;
    }
    return rc;
  }
}

int kovaNode_t::invalidateOSNodeByUID(unsigned long sgW, const void *fileUidP, unsigned long what)
{
  FileUID fileId;
  __builtin_memcpy(&fileId, fileUidP, sizeof fileId);
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = findButDontCreate(localIdOf(sgW), fileId, &osNodeP, &nodeP, (what & 0x4000000) != 0);
  if (rc != 0)
    return rc;
  rc = nodeP->invalidateOSNode(static_cast<int>(what));
  cxiPutOSNode(osNodeP);
  return rc;
}

int kovaNode_t::updateOSNode(unsigned long openFileW, unsigned long flags)
{
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  // The open file's address comes from the daemon.
  if (openFileW > 0xFFFFFFFFul || !kInSegment(static_cast<uint32_t>(openFileW), sizeof(OpenFile)))
    return 22;
  const OpenFile *ofP = kPtr<OpenFile>(static_cast<uint32_t>(openFileW));
  const FileUID fileId =
    FileUID::anyGeneration(static_cast<int32_t>(ofP->key.w[2]), ofP->getSnapId(), ofP->getFilesetId());
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  if (findButDontCreate(localIdOf(ofP->sgP.stored()), fileId, &osNodeP, &nodeP, false) != 0)
    return 0;
  int rc = statUpdateOSNode(ofP, nodeP, flags);
  cxiPutOSNode(osNodeP);
  return rc;
}

int kovaNode_t::mmapFlush(const unsigned char *requestP)
{
  static_assert(sizeof(FileUID) == 16);
  MmapFlushRequest r = decodeMmapFlush(requestP);
  if ((r.option & ~static_cast<uint32_t>(MMFLUSH_TOKEN_LEAVES)) > static_cast<uint32_t>(MMAP_FLUSH_LAST_OPTION) ||
      r.last < r.first)
    return 22;
  kovaVfsData_t *vfsP = nullptr;
  int reason = 0;
  Errno err = getVfsBySgUid(r.sgUid, &vfsP, &reason);
  if (err != E_OK)
    return err;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = findButDontCreate(vfsP->sgLocalId, r.fileId, &osNodeP, &nodeP, false);
  // A file not cached here has no mapped pages.
  if (rc == 2)
    return 0;
  if (rc != 0)
    return rc;
  // A node named by the request (the open file's mapping word, which a
  // mapping's open set to its node) must be the one found.
  rc = r.nodeW != 0 && r.nodeW != kAddr(nodeP) ? 52 : mmFlushseg(nodeP, nullptr, r.first, r.last, static_cast<int>(r.option));
  cxiPutOSNode(osNodeP);
  return rc;
}

int kovaNode_t::invalidateOSNode(int what)
{
  uint32_t w = static_cast<uint32_t>(what);
  // The snapshot link directory keeps its cached permissions.
  if (fileId.snapId == kSnapLinkSnapId)
    w &= ~0x1u;
  // The OS may keep the attributes it was handed only while they stay
  // valid: it is told when they no longer are.  Its permissions are read
  // from them, so that one drop serves both.
  if ((w & 0x2) != 0)
    cxiInvalidateAttr(osNodeP);
  else if ((w & 0x1) != 0)
    cxiInvalidatePerm(osNodeP);
  if ((w & 0x80000) != 0)
  {
    __atomic_add_fetch(&kovaNodeStats[kStatDestroyed], 1, __ATOMIC_RELAXED);
    __atomic_or_fetch(&flags, kNodeDeleted, __ATOMIC_SEQ_CST);
    cxiDestroyOSNode(osNodeP);
  }
  // Each directory-cache call's answer replaces the one before (nonzero:
  // entries still busy).
  int busy = 0;
  if ((w & 0x10000) != 0)
    busy = cxiInvalidateDCacheEntry(osNodeP);
  // Names kept as missing are a directory's: a file of another type has
  // none to drop (a steal of each cached file asks for both).
  if ((w & 0x20000) != 0 && nType != kNodeRegularType)
    busy = cxiInvalidateNegDCacheEntry(osNodeP);
  if ((w & 0x40000) != 0)
    busy = cxiPruneDCacheEntry(osNodeP);
  if ((w & 0x100000) != 0 && busy == 0)
  {
    __atomic_add_fetch(&kovaNodeStats[kStatDestroyed], 1, __ATOMIC_RELAXED);
    cxiDestroyOSNode(osNodeP);
  }
  if ((flags & kNodeSwapdPrune) != 0)
    (void)kovaSwapdEnqueue(this);
  return busy != 0 ? 16 : 0;
}

namespace {

// A node's hold for a table-wide pass, taken under its bucket's lock: one
// more of the layer's references, so that a release meanwhile leaves it
// to the pass.  False for a node in transition or whose last reference
// has gone.
bool holdForPass(kovaNode_t *n)
{
  cxiBlockingMutexAcquire(&n->nodeMutex);
  const bool held = n->osRefs > 0 && n->inTransition == 0;
  if (held)
    n->osRefs++;
  cxiBlockingMutexRelease(&n->nodeMutex);
  return held;
}

// A pass over the whole table: every node the test picks, not yet marked
// in this pass and that takes the pass's hold, is invalidated with the
// bits the function gives it, outside its bucket's lock.  16 when any
// node answered 16, else 0.
template <class Qualifies, class Bits>
int invalidatePass(Qualifies qualifies, Bits bits)
{
  int result = 0;
  if (kovaNodeHashP == nullptr)
    return 0;
  for (int b = 0; b < HashTabSize; b++)
  {
    BucketLock &bl = lockOf(b);
    kovaNodeLink *head = &kovaNodeHashP[b];
    cxiBlockingMutexAcquire(&bl.mutex);
    for (;;)
    {
      kovaNode_t *pick = nullptr;
      for (kovaNodeLink *l = head->nextP; l != head && pick == nullptr; l = l->nextP)
      {
        kovaNode_t *n = nodeOf(l);
        __atomic_add_fetch(&kovaNodeStats[kStatLookups], 1, __ATOMIC_RELAXED);
        if (qualifies(n) && (n->flags & kPassMark) == 0 && holdForPass(n))
          pick = n;
      }
      if (pick == nullptr)
        break;
      __atomic_or_fetch(&pick->flags, kPassMark, __ATOMIC_SEQ_CST);
      cxiBlockingMutexRelease(&bl.mutex);
      if (pick->invalidateOSNode(bits(pick)) == 16)
        result = 16;
      // The last reference, when the layer released the node meanwhile:
      // the node goes (its open file keeps the daemon's mark of a kernel
      // reference until the file is next bound).
      (void)kovaNode_t::rele(nullptr, nullptr, pick, 0);
      cxiBlockingMutexAcquire(&bl.mutex);
    }
    for (kovaNodeLink *l = head->nextP; l != head; l = l->nextP)
      __atomic_and_fetch(&nodeOf(l)->flags, ~kPassMark, __ATOMIC_SEQ_CST);
    cxiBlockingMutexRelease(&bl.mutex);
  }
  return result;
}

}  // namespace

int kovaNode_t::invalidateAllOSNode(int32_t sgLocalId, uint32_t what)
{
  return invalidatePass([&](const kovaNode_t *n) { return sgLocalId == -1 || n->sgLocalId == sgLocalId; },
                        [&](const kovaNode_t *) { return static_cast<int>(what); });
}

int kovaNode_t::invalidateVolatileOSNodes(unsigned long sgW, unsigned long what)
{
  // Only the daemon's reasons, at least one: anything else is no request
  // of its.
  if (what == 0 || (what & ~static_cast<unsigned long>(kVolatileReasons)) != 0)
    return 22;
  int32_t sgLocalId = localIdOf(sgW);
  if (sgLocalId == -1)
    return 0;
  (void)invalidatePass(
      [&](const kovaNode_t *n) {
        return n->sgLocalId == sgLocalId && n->nType == 2 &&
               ((n->stateFlags & 0x2) != 0 || (what & 0x2000000) != 0 ||
                ((what & 0x1000000) != 0 && n->fileId.inodeNum == 3));
      },
      [](const kovaNode_t *n) {
        return (n->stateFlags & 0x2) == 0 ? 0x20002 : n->fileId.snapId == kSnapLinkSnapId ? 0x30002 : 0x10002;
      });
  return 0;
}

int kovaNode_t::mmapLock(uint8_t waitMask, uint8_t bits, const volatile int *cancelP)
{
  cxiBlockingMutexAcquire(&MmapLockWord);
  while ((mmapLockBits & waitMask) != 0 && (cancelP == nullptr || *cancelP == 0))
    (void)cxiWaitEventWait(&mmapEvent, &MmapLockWord, 0);
  bool cancelled = cancelP != nullptr && *cancelP != 0;
  if (!cancelled)
    mmapLockBits = static_cast<uint8_t>(mmapLockBits | bits);
  cxiBlockingMutexRelease(&MmapLockWord);
  return cancelled ? 1 : 0;
}

void kovaNode_t::mmapUnlock(uint8_t bits)
{
  cxiBlockingMutexAcquire(&MmapLockWord);
  mmapLockBits = static_cast<uint8_t>(mmapLockBits & ~bits);
  cxiWaitEventBroadcast(&mmapEvent);
  cxiBlockingMutexRelease(&MmapLockWord);
}

int kovaInodeFindActor(kovaNode_t *nodeP, uint32_t, void *argsP)
{
  // The external number is shared by the roots of snapshots 65536 apart:
  // the file id tells them apart.
  const auto *a = static_cast<const kovaNodeCreateArgs *>(argsP);
  return nodeP != nullptr && a != nullptr && static_cast<uint32_t>(nodeP->fileId.inodeNum) == a->inodeNum &&
         nodeP->fileId.snapId == a->snapId;
}

int kovaGetSnapIdPair(kovaNode_t *nodeP, int32_t *snapIdP, int32_t *parentSnapIdP)
{
  *snapIdP = nodeP->fileId.snapId;
  // A snapshot's root directory has the active file system above it.
  *parentSnapIdP = nodeP->fileId.inodeNum == 3 ? 0 : nodeP->fileId.snapId;
  return 0;
}

bool kovaNode_t::mappingFigures(uintptr_t addr, MmapNodeRecord *rP)
{
  for (int b = 0; b < HashTabSize; b++)
  {
    BucketLock &bl = lockOf(b);
    kovaNodeLink *head = &kovaNodeHashP[b];
    cxiBlockingMutexAcquire(&bl.mutex);
    for (kovaNodeLink *l = head->nextP; l != head; l = l->nextP)
    {
      const kovaNode_t *n = nodeOf(l);
      if (reinterpret_cast<uintptr_t>(n) != addr)
        continue;
      rP->zero = 0;
      rP->mapRdCount = n->mapRdCount;
      rP->mapWrCount = n->mapWrCount;
      rP->lockBits = n->mmapLockBits;
      rP->mapped = n->mapped;
      rP->openCount = __atomic_load_n(&n->openCount, __ATOMIC_SEQ_CST);
      rP->osRefs = static_cast<int32_t>(n->osRefs);
      rP->nType = static_cast<int32_t>(n->nType);
      cxiBlockingMutexRelease(&bl.mutex);
      return true;
    }
    cxiBlockingMutexRelease(&bl.mutex);
  }
  return false;
}

int kovaNode_t::dumpCache()
{
  // A dump asked for is traced whatever the levels.
  uint32_t nodes = 0;
  for (int b = 0; b < HashTabSize; b++)
  {
    BucketLock &bl = lockOf(b);
    kovaNodeLink *head = &kovaNodeHashP[b];
    cxiBlockingMutexAcquire(&bl.mutex);
    for (kovaNodeLink *l = head->nextP; l != head; l = l->nextP)
    {
      const kovaNode_t *n = nodeOf(l);
      uint32_t w[5] = {static_cast<uint32_t>(n->sgLocalId), static_cast<uint32_t>(n->fileId.inodeNum),
                       static_cast<uint32_t>(n->fileId.snapId), n->nType, n->flags};
      kTraceWords(kTrcKxvfs, 0, kTraceNode, 5, w);
      nodes++;
    }
    cxiBlockingMutexRelease(&bl.mutex);
  }
  uint32_t w[2] = {static_cast<uint32_t>(HashTabSize), nodes};
  kTraceWords(kTrcKxvfs, 0, kTraceNodeTable, 2, w);
  return 0;
}

namespace {

// Whether a node's id and one just read name the same file: a node kept
// for a file destroyed since (the kernel still holds it) is not the node
// of the file that took its number over, which gets a node of its own.
bool sameFile(const FileUID &nodeId, const FileUID &readId)
{
  const uint32_t a = nodeId.gen.get(), b = readId.gen.get();
  return a == AnyGeneration || b == AnyGeneration || genSame(a, b);
}

}  // namespace

Errno kovaNode_t::findOrCreateLinux(KernelOperation *, kovaVfsData_t *vfsP, const FileUID &fileId, OpenFile *ofP,
                                    const cxiVattr_t *vaP, void **osNodePP, kovaNode_t **nodePP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  if (vaP == nullptr || (ofP == nullptr && fileId.snapId != SNAPID_SNAPLINK) || (ofP != nullptr && ofP->isCompact()))
    return E_INVAL;
  if (kovaNodeHashP == nullptr)
    return E_NOMEM;
  const int32_t sgLocalId = vfsP->sgLocalId;
  const int b = bucketOf(fileId.inodeNum, sgLocalId);
  BucketLock &bl = lockOf(b);
  kovaNodeLink *head = &kovaNodeHashP[b];
  cxiBlockingMutexAcquire(&bl.mutex);
  kovaNode_t *nodeP = nullptr;
  for (kovaNodeLink *l = head->nextP; l != head && nodeP == nullptr; l = l->nextP)
  {
    kovaNode_t *n = nodeOf(l);
    if (n->sgLocalId == sgLocalId && n->fileId.inodeNum == fileId.inodeNum && n->fileId.snapId == fileId.snapId &&
        sameFile(n->fileId, fileId))
      nodeP = n;
  }
  if (nodeP != nullptr)
  {
    // The file's node lives on: it takes the attributes just loaded.
    cxiBlockingMutexAcquire(&nodeP->nodeMutex);
    nodeP->osRefs++;
    nodeP->fileId.gen = fileId.gen;
    nodeP->fileId.filesetId = fileId.filesetId;
    nodeP->nType = modeToNodeType(vaP->va_mode);
    if ((vaP->va_xflags & VA_XFLAG_VOLATILE) != 0)
      nodeP->stateFlags |= 0x2;
    cxiBlockingMutexRelease(&nodeP->nodeMutex);
  }
  else
  {
    void *memP = cxiMallocPinned(sizeof(kovaNode_t));
    if (memP == nullptr)
    {
      cxiBlockingMutexRelease(&bl.mutex);
      return E_NOMEM;
    }
    nodeP = new (memP) kovaNode_t();
    nodeP->osNodeP = nodeP;
    nodeP->osRefs = 1;
    nodeP->sgLocalId = sgLocalId;
    nodeP->fileId = fileId;
    nodeP->nType = modeToNodeType(vaP->va_mode);
    // Attributes that may change without a token (a snapshot link
    // directory) make the node volatile.
    nodeP->stateFlags = (vaP->va_xflags & VA_XFLAG_VOLATILE) != 0 ? 0x2 : 0;
    cxiBlockingMutexInit(&nodeP->nodeMutex, kLockKovaNode);
    cxiWaitEventInit(&nodeP->mmapEvent);
    nodeP->hashLink = kovaNodeLink{head->nextP, head};
    head->nextP->prevP = &nodeP->hashLink;
    head->nextP = &nodeP->hashLink;
    __atomic_add_fetch(&kovaNodeStats[kStatCreated], 1, __ATOMIC_RELAXED);
  }
  cxiBlockingMutexRelease(&bl.mutex);
  // The kernel holds an inode of the file now.  A mark of an inode
  // delete on its way stays: the delete gives back the use it carries
  // only when it finds its mark.
  if (ofP != nullptr)
  {
    uint8_t none = VFS_REF_NONE;
    (void)__atomic_compare_exchange_n(&ofP->vfsReference, &none, VFS_REF_INODE, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST);
  }
  *osNodePP = nodeP->osNodeP;
  *nodePP = nodeP;
  return E_OK;
}

Errno kovaNode_t::findOrCreateWithAttrs(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &fileIdIn,
                                        void **osNodePP, kovaNode_t **nodePP, void *detailsP,
                                        cxiVattr_t *attrOutP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  FileUID fileId = fileIdIn;
  WhatLocked wl;
  OpenFile *ofP = nullptr;
  cxiVattr_t va = {};
  Errno err = lockGetattr(kopP, vfsP, &fileId, 0, static_cast<const LookupDetails *>(detailsP), &wl, &ofP, &va);
  if (err != E_OK)
    return err;
  err = findOrCreateLinux(kopP, vfsP, fileId, ofP, &va, osNodePP, nodePP);
  if (err == E_OK && attrOutP != nullptr)
  {
    va.va_word88 = 0;
    *attrOutP = va;
    markKernelUse(ofP);
  }
  unlockGetattr(ofP, wl);
  return err;
}

Errno kovaNode_t::readOSNode(kovaVfsData_t *vfsP, uint32_t inodeNum, kovaNodeCreateArgs *argsP, void **osNodePP,
                              kovaNode_t **nodePP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  if (vfsP == nullptr || (argsP != nullptr && argsP->vattrP != nullptr))
    return E_INVAL;
  const uint32_t num = argsP != nullptr ? argsP->inodeNum : inodeNum;
  // A number from a handle names no file when no inode can have it.
  if (num == 0 || num > 0x7FFFFFFFu)
    return E_STALE;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err != E_OK)
    return err;
  FileUID fileId = FileUID::anyGeneration(static_cast<int32_t>(num), argsP != nullptr ? argsP->snapId : 0,
                                          argsP != nullptr ? argsP->filesetId : -1);
  WhatLocked wl;
  OpenFile *ofP = nullptr;
  cxiVattr_t va = {};
  err = lockGetattr(&kop, vfsP, &fileId, 0, &kInitialLookupDetails, &wl, &ofP, &va);
  if (err != E_OK)
    return err;
  // A file removed meanwhile (here or on another node) gets no node: the
  // number names nothing now.
  if (va.va_nlink == 0)
    err = E_STALE;
  else
    err = findOrCreateLinux(&kop, vfsP, fileId, ofP, &va, osNodePP, nodePP);
  unlockGetattr(ofP, wl);
  if (err == E_OK && argsP != nullptr)
    argsP->readDone = 1;
  return err;
}

int kovaNode_t::rele(KernelOperation *, kovaVfsData_t *vfsP, void *osNodeP, int notify)
{
  auto *nodeP = static_cast<kovaNode_t *>(osNodeP);
  if (nodeP == nullptr || kovaNodeHashP == nullptr)
    return 0;
  // The layer names a node it holds, so its fields can be read; it is
  // taken only when it is still in the table.
  const int b = bucketOf(nodeP->fileId.inodeNum, nodeP->sgLocalId);
  BucketLock &bl = lockOf(b);
  kovaNodeLink *head = &kovaNodeHashP[b];
  cxiBlockingMutexAcquire(&bl.mutex);
  bool found = false;
  for (kovaNodeLink *l = head->nextP; l != head && !found; l = l->nextP)
    found = l == &nodeP->hashLink;
  if (!found || nodeP->osRefs == 0)
  {
    __atomic_add_fetch(&kovaNodeStats[kStatReleNotFound], 1, __ATOMIC_RELAXED);
    cxiBlockingMutexRelease(&bl.mutex);
    return 0;
  }
  cxiBlockingMutexAcquire(&nodeP->nodeMutex);
  if (--nodeP->osRefs > 0)
  {
    cxiBlockingMutexRelease(&nodeP->nodeMutex);
    cxiBlockingMutexRelease(&bl.mutex);
    return 0;
  }
  nodeP->hashLink.prevP->nextP = nodeP->hashLink.nextP;
  nodeP->hashLink.nextP->prevP = nodeP->hashLink.prevP;
  if (vfsP != nullptr && vfsP->gnRootP == nodeP)
    vfsP->gnRootP = nullptr;
  if (nodeP->inTransition)
    cxiWaitEventBroadcast(&bl.event);
  cxiBlockingMutexRelease(&bl.mutex);
  const FileUID fileId = nodeP->fileId;
  cxiBlockingMutexRelease(&nodeP->nodeMutex);
  // The node's cached NFS open, if any, goes with it: out of the table, so
  // that nothing finds the node, and without its mutex, which the open's
  // close may take.
  if (cxiGetNfsP(osNodeP) != nullptr)
    CloseNFSnow(osNodeP);
  cxiBlockingMutexTerm(&nodeP->nodeMutex);
  nodeP->~kovaNode_t();
  cxiFreePinned(nodeP);
  __atomic_add_fetch(&kovaNodeStats[kStatFreed], 1, __ATOMIC_RELAXED);

  // The daemon's open file learns that no OS inode holds it any more; a
  // file no longer cached has nothing to clear.
  // Its own operation: the caller's may hold the segment already.
  if (notify == 0 || vfsP == nullptr || cxiIsKovaThread())
    return 0;
  KernelOperation kop;
  if (kop.kBegin(vfsP, 0, PudDeclNone, 1) != E_OK || kop.getSGP() == nullptr)
    return 0;
  SharedHashTab *htP = kSharedHashTable(objClassFile);
  StripeGroup *sgP = kop.getSGP();
  CacheObj *cP = nullptr;
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(fileId.inodeNum),
               static_cast<uint32_t>(fileId.snapId)}};
  if (htP != nullptr && htP->lookupAndHold(&cP, key, sgP, LO_NO_DAEMON | LO_STAT_COMPACT) == E_OK)
  {
    // Only the mark of a held inode: an inode delete's stays for it.
    if (!cP->isCompact() && cP->getObjClass() == objClassFile)
    {
      uint8_t held = VFS_REF_INODE;
      (void)__atomic_compare_exchange_n(&static_cast<OpenFile *>(cP)->vfsReference, &held, VFS_REF_NONE, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    cP->cacheObjReleM();
  }
  return 0;
}

void kovaNode_t::unCache(KernelOperation *kopP, kovaVfsData_t *vfsP)
{
  kovaNode_t *rootP = vfsP->gnRootP;
  if (rootP == nullptr)
    return;
  vfsP->gnRootP = nullptr;
  (void)rele(kopP, vfsP, rootP->osNodeP, 1);
}
