// The open-file cache (`FileHashTab`): the shared hash table of object
// class 2, one entry per cached file and, once a file left the cache, a
// small compacted entry for it (the stat cache), bounded by the stat cache
// limit of which statCacheDirPct percent is kept for directories.  It
// carries the file cleaners' controls.  The sizes are derived here, once
// at start-up and again when the token server changes this node's share
// of its cache for a file system.
#ifndef QX_FS_FILECACHE_H
#define QX_FS_FILECACHE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/MailboxState.h"

// The settings the cache's sizes come from ("maxFileCleaners",
// "worker1Threads", "flushedDataTarget", "flushedInodeTarget").
struct FileCacheSettings
{
  int maxFileCleaners = 8;
  int worker1Threads = 48;
  int flushedDataTarget = 32;
  int flushedInodeTarget = 32;
};
// The process's settings.
FileCacheSettings fileCacheSettings();

// The cleaners' controls for a file-count limit: each target the smaller
// of its setting and limit / 16; the cleaners the fewest of their setting,
// half the worker threads and the two targets.
struct FileCleanerLimits
{
  int maxFileCleaners;
  int flushedDataTarget;
  int flushedInodeTarget;
};
FileCleanerLimits fileCleanerLimits(int fileLimit, const FileCacheSettings &s);

// A new share (percentage Q, already clamped to 10..100) of the cache: with
// the stat cache setting S and the file-count maximum M, the cut is
// C = T - Q * T / 100 of T = S + M.  It comes from the stat cache first;
// what is left of it from the file count.
struct FileCacheShare
{
  int statCacheLimit;
  int fileLimit;
};
FileCacheShare fileCacheShare(int q, int statCacheSetting, int fileCacheMax);

// A change in or of a snapshot (users see "not permitted").
constexpr Errno E_SNAPSHOT_CHANGE = 314;

class FileHashTab : public SharedHashTab
{
 public:
  int32_t maxFileCleaners;     // file cleaner threads that may run at once
  int32_t flushedDataTarget;   // files the cleaners keep with their data written
  int32_t flushedInodeTarget;  // ... with their data and inode written
  int32_t nFileCleaners;       // file cleaner threads running now
  // Steals for new files, those of dirty files and their kinds of dirt
  // (inode, logged updates, indirect blocks, indirect updates, data,
  // stale data); the dirty steals the last cleaner pass saw; cleaner
  // passes; files the cleaners moved to list 1 and to list 2, clean and
  // dirty.  Under the table mutex, or atomic.
  int32_t nStealsForNew;
  int32_t nDirtySteals;
  int32_t dirtyStealKinds[6];
  int32_t dirtyStealsAtLastClean;
  int32_t totalFileCleaners;
  int32_t movedToList1[2];  // [0] clean, [1] dirty
  int32_t movedToList2[2];

  // 2 x (F + S) buckets, 100 freed entries kept for reuse, S compacted
  // entries at most.
  FileHashTab(int fileCacheLimit, int statCacheLimit, const FileCacheSettings &s);
  static FileHashTab *create(int fileCacheLimit, int statCacheLimit);

  // A kernel fetch request: the lock of the object type taken for the
  // module, an inode entry bound and its inode read.  52 when the file
  // system is not mounted here, panicked or has no such snapshot; 314 for
  // a write mode on a snapshot file; 214 for one of the file system's own
  // files (StripeGroup::isMetadataFileNumber).  An inode request of the
  // wrong length stops the daemon: the module is its only sender.
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int len) override;
  // The kernel asks for no entry of the file system's own files: 214.
  [[nodiscard]] Errno kernelKeyRefusal(const ObjKey &key, StripeGroup *sgP) override;
  // The stat-cache form of a file leaving the cache: its header, its
  // tokens' states and the module's reference (a directory's cached state
  // in the module is dropped).
  void compactObject(CacheObj *cP, CompactOpenFile *coP) override;
  // An open file from the shared heap; destroyed and filled with 0xFA.
  CacheObj *new_entry() override;
  CompactOpenFile *new_compact() override;
  void delete_entry(CacheObj *cP) override;
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);

  // Called by the kernel request handlers that bind files (open, create,
  // the fetch of a file) before they answer: when the cache is full, or
  // steals found dirty files and the cleaners' lists are short, the
  // request is answered here and the thread writes back cached files as a
  // file cleaner (stealing once when the cache is still full) before it
  // returns; otherwise it returns at once and the caller answers.
  void becomeFileCleaner(MailboxHeader *mbP);
  // One cleaning step with the table mutex held (on return too): files
  // of list `from`, oldest first, written back with flushOptions and moved
  // to list `to` until it holds target files or every file of `from` was
  // looked at; busy files stay.  The files moved.
  int cleanList(int from, int to, int target, int flushOptions, int *examinedP, int *busyP);

  // The dump command's view (OpenFileDump.C): the cleaners' controls and
  // the stat cache's files and directories (those of inode inodeNum, or
  // all for -1), listed only when the table mutex is free.
  void dump(int inodeNum);
};

// Counting files against the cache (shared with the module's binding):
// the effective limits leave room for ten more files than are open; the
// count and memory raised together when both fit (1), or not at all (0);
// raised unconditionally; lowered for a file leaving the cache unless it
// was bound uncounted.
class OpenFile;
class StripeGroup;
int getEffFileCacheLimit();
int64_t getEffFileCacheMemLimit();
int CheckLimitsAndIncrementCacheUse(int charge);
void IncrementCacheUse(int charge);
void DecrementCacheUse(OpenFile *ofP);
// How StealOpenFile makes room, and when it stops.
enum StealOption : int
{
  stealToLimit = 0,         // until the cache is within its limit, passing again with pauses
  stealForLockTab = 1,      // one pass, to the limit, keeping stat-cache entries
  stealForCleaner = 2,      // one pass, to the limit less the cleaners' data target
  stealForNewFile = 3,      // one removal whose count the new file takes over (of a file
                            // due a write-back only once the cache is well over its limit)
  stealMinimize = 4,        // one pass over unopened files clean enough to drop
  stealMinimizeTraced = 5,  // the same, the pass traced
};
// No cached file could be stolen for a new one (users see ENFILE).
constexpr Errno E_NO_FILE_STOLEN = 692;
// Removes cached files, oldest first, as the option says (the charge only
// counts for stealForNewFile).  12 when no full entry is listed; 692 for
// stealForNewFile when nothing could be removed.
[[nodiscard]] Errno StealOpenFile(int option, int charge);
// Room for one file more in a full cache, made before the caller takes
// any lock of the file it will bind: the file stolen may need its inode
// written, and whoever wants the new file would wait for that write on
// its lock.  Nothing when the cache has room; a binder that finds none
// later (another took it) still steals for itself.
void MakeRoomForOneFile();
// What one cached (and one open) file costs the memory budget: the
// configured open-file memory size plus the file system's inode size.
int openFileCharge(StripeGroup *sgP);

// The request of a kernel fetch of an inode: the file id and the inode
// prefetch's lookup details (first word an inode number, -1 for none;
// third word its snapshot id), the prefetch instance and what the fetch
// is for.
struct OpenFileReq
{
  FileUID fileId;
  int32_t lookupDetails[5];
  int16_t prefetchIndex;
  uint8_t purpose;  // an InodeFetchPurpose
  uint8_t pad;
};
static_assert(sizeof(OpenFileReq) == 40);
static_assert(offsetof(OpenFileReq, prefetchIndex) == 36);
static_assert(offsetof(OpenFileReq, purpose) == 38);

// The lock manager's steps on a file's header: a file rebuilt from the
// stat cache takes the compacted header over; a retired entry forgets its
// header (giving its address blocks back).  The inode allocation map's
// prefetch of unused inodes reads them into this cache.
void installFileCacheHooks();
// Gives the lock manager the open file's byte-range state and token calls
// (OpenFileBRT.C); part of installFileCacheHooks.
void installOpenFileBRT();

// The stripe group's address as the module knows it (0 for one outside
// the shared segment, which the module cannot know).
uint32_t sgKernelForm(StripeGroup *sgP);

#endif
