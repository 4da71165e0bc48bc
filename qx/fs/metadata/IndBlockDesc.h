// The cache of indirect blocks: one descriptor (indBlockDesc) per indirect
// block a file uses, all in one shared hash table (IndBlockHashTab, object
// class 6) in the segment shared with the module.  A descriptor names its
// block by file, level and block number (IndBlockKey.h), holds the buffer
// with the block's image, its replicated address, its dirty state, a lock
// object (type 12) and the update logger that ties its changes to the
// recovery log.
//
// A descriptor in use by a file is linked into the file's circular list
// (the anchor in FileMetadata, shaped like a descriptor) with one hold and
// its cached flag set, and counted in the daemon-wide cached count.  When a
// new descriptor would take the count past the cache limit plus the count
// of pseudo-indirect descriptors, descriptors are taken from the table's
// LRU list 0 and recycled.  Operations that may create descriptors reserve
// two first; at most 256 are reserved at once.
//
// Locks, outermost first: descriptor reservations; a descriptor's lx lock
// (taken without waiting by recycling and buffer steals, which skip a busy
// descriptor); the owning file's mutex; the descriptor's own mutex (holds
// only).  classMutex is a leaf.
#ifndef QX_FS_METADATA_INDBLOCKDESC_H
#define QX_FS_METADATA_INDBLOCKDESC_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/SXPtr.h"

class Buffer;
class FileMetadata;
class LLOpenFile;
class OpenFile;

// The page pool's buffer types and steal routines of indirect-block
// buffers: those of a file's block map and those of a reserved metadata
// file's.
inline constexpr uint32_t btIndBlock = 7;
inline constexpr int IndBlockStealIndex = 7;
inline constexpr uint32_t btLLIndBlock = 10;
inline constexpr int LLIndBlockStealIndex = 8;

class indBlockDesc : public CacheObj
{
 public:
  LkObj lk;              // obj_status valid (0) when the contents may be used
  int32_t indLockMode;   // the mode the holder locked it in; lm_nl when not locked
  SXPtr<indBlockDesc> nextIndBlockP;  // the owning file's list
  SXPtr<indBlockDesc> prevIndBlockP;
  SXPtr<OpenFile> ofP;        // owning ordinary file, or null
  SXPtr<LLOpenFile> llfileP;  // owning reserved metadata file, or null
  UpdateLogger indLogger;
  uint32_t indDirty;  // nonzero: the cached block holds changes not on disk
  uint8_t beingFlushed;
  uint8_t beingDestroyed;
  SXPtr<Buffer> bufferP;
  fsDiskAddr assignedIndDA;

  indBlockDesc();
  ~indBlockDesc();
  indBlockDesc(const indBlockDesc &) = delete;
  indBlockDesc &operator=(const indBlockDesc &) = delete;

  bool isValid() const { return lk.obj_status == LkObj::valid; }
  int getIndLevel() const { return static_cast<int>(key.w[2] >> 24); }
  int64_t getIndIndex() const
  {
    return static_cast<int64_t>((static_cast<uint64_t>(key.w[2] & 0xFFFFFFu) << 32) | key.w[3]);
  }
  // Not broken, at least one replica, the first not the ditto address.
  bool isAddrALLOC() const { return assignedIndDA.isOK() && !assignedIndDA.isDITTO(); }
  // The metadata of the owning ordinary file, or null.
  FileMetadata *ownerMetadata() const;
  // After a write-back that failed with writeErr: whether the block stays
  // dirty in the cache for the repair of a disk deletion.  A write that
  // reached no replica because every replica lies on a disk deleted as
  // lost can never succeed at that address, and this buffer is the
  // block's one copy: the deletion's repair places it anew.  Its callers
  // keep the block dirty and take the write-back as done for now.
  bool keptForRepair(Errno writeErr) const;

  // ---- Class state and reservations
  static void classInit();
  // Waits until n more descriptors may be reserved, then reserves them.
  static void GetDescriptorReservation(int n);
  static void ReleaseDescriptorReservation(int n);
  static StaticThMutex classMutex;  // "indBlockDesc class mutex"; guards nDescRsvCur
  static StaticThCond descRsvCond;  // "wait for ind block desc reservation"
  static int32_t nDescRsvCur;
  static const int MaxDescRsv = 256;

  // The daemon-wide counts: descriptors linked to files, the cache limit
  // (the larger of maxFilesToCache and 512) and the descriptors of
  // pseudo-indirect blocks, which the limit does not count.
  static int32_t cachedCount;
  static int32_t cacheLimit;
  static int32_t pseudoCount;
  static void setCacheLimit(int maxFilesToCache) { cacheLimit = maxFilesToCache > 512 ? maxFilesToCache : 512; }

  // The search for a descriptor to steal measures and pauses through
  // these; tests replace them.
  static HiResTime (*clockNow)();
  static void (*pauseFor)(const HiResTime &t, const char *why);

  // The descriptor of key `k` from the node's table, locked lx: *newP 0
  // when it is cached for a file already; 1 when it is not and `flags`
  // hold LO_CREAT, counted against the cache limit (a steal made room
  // first) and for the caller to link to its file.  E_NOENT when it is not
  // cached and not to be created; the table's, the lock's or the steal's
  // error otherwise, with nothing held.
  [[nodiscard]] static Errno lockFromTable(const ObjKey &k, StripeGroup *sgP, int flags, indBlockDesc **ibdPP,
                                           int *newP);

  // ---- Stealing, recycling and cleaning
  // Recycles descriptors from LRU list 0 until the cached count is within
  // the limit: 0, or 12 when nothing can be recycled.
  [[nodiscard]] static Errno stealDescriptor();
  // Writes and cleans this descriptor if it is free to go.
  void recycleIndBlockDesc(int attempt);
  // Back to idle and off its file's list.  A dirty descriptor only on a
  // panicked file system.
  void cleanIndBlockDesc(unsigned option);

  // Gives the buffer back to the page pool's steal engine: 0 when let go;
  // 54 busy or never stolen, 16 dirty with cleanOnly or recently
  // re-accessed, 2 the buffer is no longer this descriptor's, or the
  // refused lock.
  [[nodiscard]] Errno stealIndirect(Buffer *bufP, int cleanOnly, int noHistory, uint16_t *seqP);
  // Writes a dirty block for a log wrap (ordinary files only).
  [[nodiscard]] Errno writeIndForLogWrap();
  [[nodiscard]] static Errno writeIndForLogWrap(void *ibdP, Buffer *bufP);

  // Locks lx without waiting (54 when refused); unlocks the recorded mode.
  [[nodiscard]] Errno lockNoWait();
  void unlockInd();

  void dump(const char *prefix) const;
  // The dump command's form (OpenFileDump.C): the descriptor, and with
  // verbose the block's header and its first `pointers` address slots of
  // `replicas` addresses each (as many as the buffer holds).
  void dump(unsigned verbose, int replicas, int pointers) const;

 private:
  // The write through the owner (option 0) and the clearing of indDirty
  // after it.
  [[nodiscard]] Errno writeThroughOwner();
  void clearDirtyAfterWrite();
  void unlinkFromFile();
};

// The page pool's steal routine of indirect-block buffers (steal index 7):
// the owning descriptor's stealIndirect.
int StealIndBlockBufferCallback(Buffer *bufP, CacheObj *ownerP, int cleanOnly, int noHistory, unsigned short *seqP);

// The pointer of the list links of a descriptor, where a file's anchor
// keeps its own.
// (A descriptor is not standard-layout, but its layout is fixed: the
// module reads it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const size_t IndBlockDescListOffset = offsetof(indBlockDesc, nextIndBlockP);
static_assert(offsetof(indBlockDesc, lk) == 72);
static_assert(offsetof(indBlockDesc, nextIndBlockP) == 156);
static_assert(offsetof(indBlockDesc, indLogger) == 172);
#pragma GCC diagnostic pop

#ifndef KOVA_KERNEL
// The table of descriptors (object class 6, no tokens).  Its LRU list 0 is
// the steal list.
class IndBlockHashTab : public SharedHashTab
{
 public:
  // 2n buckets, 32 free objects kept for reuse, no compacted objects.
  explicit IndBlockHashTab(int n);
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override;
  void delete_entry(CacheObj *cP) override;
};
// The daemon's table, set when the file system layer starts.
extern IndBlockHashTab *IndBlockHashTabP;
#endif

// Walks a file's descriptor list; ibNext returns each with one hold,
// which the caller drops.  A change of the list starts the walk over.
class indBlockIterator
{
 public:
  indBlockDesc *headP = nullptr;
  indBlockDesc *currIbdP = nullptr;
  int32_t *changeCountP = nullptr;
  int32_t seenChangeCount = 0;

  void ibReset(indBlockDesc *head, int32_t *changeCount);
  indBlockDesc *ibNext();
};

#endif
