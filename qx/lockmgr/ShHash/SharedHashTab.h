// Shared hash tables of cached lockable objects.  One table per object
// class lives in the shared segment; each cached object carries one lock
// object (LkObj) or byte-range lock object (BrObj) per object type at a
// fixed offset.  The kernel module reads the same tables, so every link is
// a 4-byte stored pointer (SXPtr: the kernel form for an object in the
// segment) and the layouts below are fixed.
//
//   BaseCacheObj (44)                    CacheObj (68) = BaseCacheObj +
//   +0  magic 0x1fabf00d                 +44 mutex (ThMutex, 24)
//   +4  key (ObjKey, 16)
//   +20 class << 4 | LRU list (15: none)
//   +21 cached  +22 cacheObjFlags  +23 traverseCount
//   +24 holdCount  +28 hashNextP  +32 lruNextP  +36 lruPrevP  +40 sgP
//
// Locks: a table's htMutex guards its chains, LRU lists, free lists,
// counts, statistics, maxAcqSeqNo, traverseCount and the contents of
// compacted objects (read without it only by the kernel request of a
// steal, CO_STEAL_PENDING); an object's mutex guards its holds, cached
// flag, flags and lock objects.  Order: htMutex, then the object mutex.
// No host or kernel request is made under htMutex where a lookup may
// wait for it: the steal's request runs with the table unlocked.
#ifndef QX_LOCKMGR_SHHASH_SHAREDHASHTAB_H
#define QX_LOCKMGR_SHHASH_SHAREDHASHTAB_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"

class StripeGroup;
class TokenClass;
class SharedHashTab;
class CompactOpenFile;

const uint32_t CACHEOBJ_MAGIC = 0x1fabf00d;
const int OBJ_CLASSES = 9;  // valid classes 1 to 8
const int LRU_LISTS = 5;
const uint8_t LRU_NONE = 0x0F;
const int LRU_COMPACT = 3;      // compacted objects that are not directories
const int LRU_COMPACT_DIR = 4;  // compacted directories

enum ObjClass : int
{
  objClassNone = 0,
  objClassTest = 1,
  objClassFile = 2,
  objClassData = 3,
  objClassAlloc = 4,
  objClassInodeAlloc = 5,
  objClassIndBlock = 6,
  objClassAllocRegion = 7,
  objClassFileset = 8,
};
extern const char *const ObjClassNameTab[OBJ_CLASSES];

// cacheObjFlags.
const uint8_t CO_COMPACT_ON_RELEASE = 0x02;
const uint8_t CO_IS_COMPACTED = 0x04;
// A compacted file being stolen: the stealer asks the kernel to drop its
// inode of the file with the table mutex released.  Until the mark goes
// (under the table mutex, with a broadcast of htCond) the file is neither
// expanded nor freed, and what the request reads of it (its identity and
// the kernel's reference) stays: lookups wait, the module leaves the file
// to the daemon's lookup, removals wait, a traversal shows it through its
// spare.
const uint8_t CO_STEAL_PENDING = 0x08;
const uint8_t CO_FCNTL_TOKEN_KEPT = 0x40;
const uint8_t CO_BR_TOKEN_KEPT = 0x80;

// lookupAndHold flags.
enum : int
{
  LO_CREAT = 0x1,
  LO_NO_DAEMON = 0x4,  // the kernel's: never ask the daemon for a missing object
  LO_STAT_COMPACT = 0x80,
  LO_DROP_COMPACT = 0x200,
  LO_FOR_REVOKE = 0x400,
};

class BaseCacheObj
{
 public:
  uint32_t magic;
  ObjKey key;
  uint8_t classList;
  uint8_t cached;
  uint8_t cacheObjFlags;
  uint8_t traverseCount;
  int32_t holdCount;
  SXPtr<BaseCacheObj> hashNextP;
  SXPtr<BaseCacheObj> lruNextP;
  SXPtr<BaseCacheObj> lruPrevP;
  SXPtr<StripeGroup> sgP;

  uint32_t get_magic() const { return magic; }
  int getObjClass() const { return classList >> 4; }
  int getObjList() const { return classList & 0x0F; }
  void setClassList(int oclass, int list) { classList = static_cast<uint8_t>((oclass << 4) | list); }
  bool isCompact() const { return (cacheObjFlags & CO_IS_COMPACTED) != 0; }
  int getHoldCount() const { return holdCount; }
  int getCacheObjTraverseCount() const { return traverseCount; }

#ifndef KOVA_KERNEL
  BaseCacheObj();
#endif
};
static_assert(sizeof(BaseCacheObj) == 44);
static_assert(offsetof(BaseCacheObj, key) == 4);
static_assert(offsetof(BaseCacheObj, classList) == 20);
static_assert(offsetof(BaseCacheObj, cached) == 21);
static_assert(offsetof(BaseCacheObj, cacheObjFlags) == 22);
static_assert(offsetof(BaseCacheObj, traverseCount) == 23);
static_assert(offsetof(BaseCacheObj, holdCount) == 24);
static_assert(offsetof(BaseCacheObj, hashNextP) == 28);
static_assert(offsetof(BaseCacheObj, lruNextP) == 32);
static_assert(offsetof(BaseCacheObj, lruPrevP) == 36);
static_assert(offsetof(BaseCacheObj, sgP) == 40);

class BrObj;

class CacheObj : public BaseCacheObj
{
 public:
  ThMutex mutex;

#ifndef KOVA_KERNEL
  explicit CacheObj(MutexName name);

  // The calling thread holds the object mutex (not checked while the
  // daemon goes down or before the thread machinery exists).
  void assertMutexHeld(const char *file, unsigned line) const
  {
    if (!mutex.isLockedByCaller())
      assertMutexHeldSlow(file, line);
  }
  void assertMutexHeldSlow(const char *file, unsigned line) const;

  void cacheObjHoldM();
  void cacheObjReleM();
  void releaseLastHold();

  LkObj *lkObjP(int otype);
  BrObj *brObjP(int otype);
  TokenClass *get_stcP() const;
  int countTokens() const;
  bool hasTokens() const;

  void dump(const char *prefix, int oclass, int detail) const;

  // For the loops over an object's lock objects, in registration order.
  LkObj *lkObjAt(int i) const;
  BrObj *brObjAt(int i) const;
  int nLkObjs() const;
  int nBrObjs() const;
  SharedHashTab *table() const;
  // Lock objects invalid with modes nl (xw when the table needs no
  // tokens); with seq, sequence numbers set too.
  void prepareLockObjects(bool needToken, bool setSeq, int64_t seq);
#else
  // The kernel's holds (qx/kernext/kxShHash.C): the caller holds the
  // object mutex; the release gives it up and leaves the last hold to the
  // daemon.
  void cacheObjHoldM();
  void cacheObjReleM();
#endif
};
// The mutex follows the 44-byte header.
static_assert(sizeof(CacheObj) == sizeof(BaseCacheObj) + sizeof(ThMutex));

// A byte-range lock object: the client range token of its type.
class BrObj : public ClientRangeToken
{
 public:
  int get_obj_type() const { return objType; }
#ifndef KOVA_KERNEL
  BrObj(CacheObj *cP, int otype);
  uint16_t compactToken(CacheObj *cP);
  [[nodiscard]] Errno expandToken(CacheObj *cP, uint16_t state);
  void dump(const char *prefix, int detail) const;
#endif
};
static_assert(sizeof(BrObj) == 40);

#ifndef KOVA_KERNEL

#define ASSERT_OBJ_MUTEX_HELD(cP) (cP)->assertMutexHeld(__FILE__, __LINE__)

// Object-type registration, process globals filled at registration.
extern int ObjTypeClassTab[objTypeMax];
extern int ObjTypeIsBRTab[objTypeMax];
extern int ObjTypeOffsetTab[objTypeMax];
extern int LkObjOffsetsTab[OBJ_CLASSES][objTypeMax];
extern int LkObjCountTab[OBJ_CLASSES];
extern int BrObjOffsetsTab[OBJ_CLASSES][objTypeMax];
extern int BrObjCountTab[OBJ_CLASSES];

struct RevokeParms;
typedef Errno (*ChangeTokenCallback)(CacheObj *cP, LkObj *loP, int mode, int flags, int *modeOutP);
typedef Errno (*RevokeCallback)(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP,
                                uint8_t *flagP);
struct ObjTypeCallbacks
{
  ChangeTokenCallback changeToken;
  RevokeCallback revoke;
};
extern ObjTypeCallbacks ObjTypeCallbackTab[objTypeMax];

// The lock manager's statistics of malformed kernel requests.
extern uint32_t mbBadRecords;

#endif

// The table: one per object class, in the shared segment.
class SharedHashTab
{
 public:
#ifndef KOVA_KERNEL
  [[nodiscard]] virtual Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) = 0;
  virtual void compactObject(CacheObj *cP, CompactOpenFile *coP);
  virtual CacheObj *new_entry() = 0;
  virtual void delete_entry(CacheObj *cP) = 0;
  virtual CompactOpenFile *new_compact();
  // Why the module may not have an entry of this key (an error code), or
  // E_OK: the lookup request refuses such a key before any entry is made.
  [[nodiscard]] virtual Errno kernelKeyRefusal(const ObjKey &key, StripeGroup *sgP);
  virtual ~SharedHashTab();
#else
  void *vtableP;
#endif

  uint16_t obj_class;
  int32_t need_token;
  ThMutex htMutex;
  ThCond htCond;
  int32_t nbuckets;
  SXPtr<SXPtr<BaseCacheObj>> buckets;
  int32_t nRegularInUse;
  int32_t nCompactInUse;
  int32_t maxCompact;
  int32_t maxDirCompact;
  SXPtr<BaseCacheObj> regularFreeList;
  int32_t nRegularFree;
  int32_t maxRegularFree;
  SXPtr<BaseCacheObj> compactFreeList;
  int32_t nCompactFree;
  BaseCacheObj lruListHead[LRU_LISTS];
  int32_t lruCount[LRU_LISTS];
  int64_t maxAcqSeqNo;
  int32_t oldCompactRemoval;
  // Statistics: regular inserts, created, reused, removes, destroyed, put
  // on free list; compacted inserts, steals, hits, expands, revokes,
  // madeValid.
  int32_t nInserts, nCreated, nReused, nRemoves, nDestroyed, nPutOnFree;
  int32_t cInserts, cSteals, cHits, cExpands, cRevokes, cMadeValid;

#ifndef KOVA_KERNEL
  SharedHashTab(int oclass, int needTokenAsked, int nbucketsAsked, int maxRegularFreeArg,
                int maxCompactArg);

  // Registers a type in the daemon's tables and in the module's copy; the
  // module's answer (0, or why it refused the type: the start-up that
  // registers ends on it).
  [[nodiscard]] static Errno registerObjType(int oclass, int otype, int offset, int isBR);
  static void initObjTab(int oclass, int otype, int offset, int isBR);
  static void registerCallbacks(int otype, ChangeTokenCallback ct, RevokeCallback rv);
  [[nodiscard]] static Errno Initialize();
  static SharedHashTab *tableOf(int oclass);
  // Gives up this table's place as its class's table, with the revoke
  // tables of its types, so that another table of the class can be made;
  // the entries stay (the destructor and a test command that puts its
  // own table in place).
  void withdraw();

  [[nodiscard]] Errno lookupAndHold(CacheObj **cPP, const ObjKey &key, StripeGroup *sgP, int flags);
  uint32_t bucketOf(const ObjKey &key) const;
  // A lookup that found the free list empty made one object; in the
  // buffer descriptors' table this makes up to kFreeListRefill - 1 more
  // (htMutex not held, none held under it), so that the module's next
  // misses build their descriptors from the free list instead of asking
  // the daemon for each (a new file's first block, every block of a
  // growing file).
  void refillFreeList();
  static const int kFreeListRefill = 16;

  // LRU lists; the caller holds htMutex.
  void appendLRU(BaseCacheObj *cP, int newList);
  void unlinkLRU(BaseCacheObj *cP);
  void makeRegularMRU(BaseCacheObj *cP);
  void makeCompactMRU(BaseCacheObj *cP);
  void overflowDirsM();
  BaseCacheObj *lruOldest(int list);

  // Whether a file released with CO_COMPACT_ON_RELEASE now would stay in
  // the stat cache: a limit above 0, and tokens to keep or a table whose
  // objects need none.
  bool keepsCompacted(const CacheObj *cP) const;
  void setMaxCompact(int n);
  void removeOldCompacted(uint32_t t);
  void removeAllCompacted(StripeGroup *sgP, int k3, int invalidate, int w);
  bool hasCompacted(StripeGroup *sgP);
  [[nodiscard]] Errno verifyAllGone(StripeGroup *sgP);

  static void shtDump(const char *name, int cede, int level);
  static void shtDump(int oclass, int cede, int level);
  void shtDump(int cede, int level);

  // Internal steps of the last release, the compaction and the steal;
  // htMutex held.
  bool compactM(CacheObj *cP, SXPtr<BaseCacheObj> *chainPosP);
  bool stealM(CacheObj *cP);
  CompactOpenFile *stealVictimM();
  [[nodiscard]] Errno askKernelToDropVictimM(CacheObj *cP, CompactOpenFile *coP);
  void expandSucceededM(CacheObj *cP, CompactOpenFile *coP, SXPtr<BaseCacheObj> *posP,
                        int flags);
  void freeCompactM(CompactOpenFile *coP);
  void removeCompactFromChainM(BaseCacheObj *coP);
  void trimCompactedM(BaseCacheObj *victimP);
  // The link that points at objP in chain b; null when not there.
  SXPtr<BaseCacheObj> *chainSlotM(uint32_t b, const BaseCacheObj *objP);

 protected:
  void makeListHeads();
#else
  // The kernel's lookup (qx/kernext/kxShHash.C).
  [[nodiscard]] Errno lookupAndHold(CacheObj **cPP, const ObjKey &key, StripeGroup *sgP, int flags);
#endif
};

#ifndef KOVA_KERNEL

// One traversal of every cached token of a token domain (on the caller's
// stack).
class SharedHashTabTraversal
{
 public:
  explicit SharedHashTabTraversal(TokenClass *domainP);
  ~SharedHashTabTraversal();
  SharedHashTabTraversal(const SharedHashTabTraversal &) = delete;
  SharedHashTabTraversal &operator=(const SharedHashTabTraversal &) = delete;

  // 0 with the object and its lock object (or range token) for the type;
  // 2 with both null after the last; 666 when a compacted file could not
  // be expanded into the spare.
  [[nodiscard]] Errno nextTokenP(CacheObj **cPP, void **tokenPP, uint64_t *rangeCursorP, CacheObj *spareP);

  TokenClass *domainP;
  uint16_t objClass = 0;
  uint16_t objType = 0;
  SharedHashTab *htP = nullptr;
  int32_t bucket = -1;
  BaseCacheObj *curP = nullptr;
  bool curIsSpare = false;

 private:
  void leaveCurrentM();
};

// The stored form of a cached object's address (null stays null).
inline uint32_t CacheObjSXPtr(const void *p)
{
  return p == nullptr ? 0 : sxForm(p);
}

// The shared segment's anchors: SharedHashTables by class,
// PendingRevokeTables by type, and daemonReady.
SharedHashTab *sharedHashTable(int oclass);
void setSharedHashTable(int oclass, SharedHashTab *htP);
// Stores `p` in the root record's anchor `index` in the form the module
// follows (the byte-range lock class and the hash tables).
void setSegmentAnchor(int index, void *p);
void *pendingRevokeTable(int otype);
void setPendingRevokeTable(int otype, void *rtP);
bool daemonReadyWord();

#endif

#endif
