// The inode allocation map of a file system: a 2-bit state for every inode
// number, kept in inode allocation segments (InodeAllocSegment.h), one per
// record of the map file (inode 2), segment s of region r being record
// s x nRegions + r.  The map chooses the number of every new inode, records
// frees and pending deletions and keeps a hint per segment of where free
// inodes are likely.  Its mutex serialises every operation; the hint
// mutex, taken after a segment's, guards the hints.
#ifndef QX_FS_ALLOCI_SGINODEMAP_H
#define QX_FS_ALLOCI_SGINODEMAP_H

#include <stdint.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/FatBitmap.h"
#include "qx/fs/alloci/InodeDeallocRing.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/synch.h"

class AllocMgrServer;
class BaseAllocMap;
struct NodeChar;
struct RpcContext;
class InodeAllocSegment;
class Buffer;
class LLOpenFile;
struct InodeSegmentInfo;
class LogFile;
class LogRecovery;
class StripeGroup;
class StripeGroupDesc;
struct SGInodeMapLayout;

// The inode of the map file.
const int IAllocMapInode = 2;

// What a segment's hint says about its free inodes.
enum IAllocHint : FatBit
{
  NoInodes = 0,           // "N": the cached record has none
  ProbablyNoInodes = 1,   // "n"
  ProbablyHasInodes = 2,  // "i": the initial value
  HasInodes = 3,          // "I": the record read here has some
};
// The dump character of a hint ('?' for another value).
char IAllocHintChar(int hint);

// The ranges of [first, end) that lie outside the additional reserved
// range [A, A + N) (A -1: none): at most two, in order; returns how many.
int IAllocRangesOutsideReserved(int32_t first, int32_t end, int32_t A, int32_t N, int32_t out[2][2]);

// When set, SGInodeMap::deallocInode answers through it (the tests of the
// file layer free their inodes so).
extern Errno (*inodeMapDeallocHookP)(int32_t inodeNum, int acceptFree, int *wasFreeP);

class SGInodeMap
{
 public:
  StripeGroup *sgP = nullptr;
  ThMutex mutex;      // "SGInodeMap"
  ThMutex hintMutex;  // "SG inode map hint mutex"
  LLOpenFile *llFileP = nullptr;  // the map file
  LogFile *lfP = nullptr;         // null: open without a log (formatting)
  SGInodeMapLayout layout{};
  int32_t nRegions = 0;
  int32_t nSegmentsPerIRegion = 0;
  int32_t inodesPerSegment = 0;
  int32_t activeInodesPerISegment = 0;
  int32_t bytesPerSegment = 0;
  // [segment][region], row-major: the segments held in the node's table
  // of inode allocation segments (InodeAllocHashTab.h).
  InodeAllocSegment **segs = nullptr;
  FatBitmap *hintsP = nullptr;        // element s x nRegions + r
  int32_t curRegion = 0;
  int32_t curSegment = 0;
  int32_t deallocPrefetchCursor = 0;  // 0x7FFFFFFF: the segment has no more
  int32_t nAddReservedInodes = 0;
  int32_t addReservedInodeNum = -1;
  Bitmap *allocReserved = nullptr;
  InodeDeallocRing ring;
  int32_t prefetchThreads = 0;  // running "Unused inode prefetch" threads
  int64_t prefetchStarts = 0;   // and those started so far
  // Allocations by source: random ProbablyNoInodes, ProbablyHasInodes and
  // HasInodes segments, the current segment, the ring; ring entries that
  // were not free; additional reserved inodes.
  int32_t stats[7] = {};
  AllocMgrServer *serverP = nullptr;  // the file system's free-inode figures
  int32_t inodeLimitWarned = 0;
  // The maximum at which a create last found every inode in use and said
  // so on the console (once per maximum; 0: not yet).
  int32_t limitReachedShown = 0;
  // One growth of the inode file at a time (the creation of additional
  // reserved inodes is one).
  ThMutex expandMutex;  // "Expand inode files"
  ThCond expandCond;    // "wait for inode files expansion to finish"
  int32_t inodeFileExpansionRunning = 0;

  SGInodeMap();
  ~SGInodeMap();
  SGInodeMap(const SGInodeMap &) = delete;
  SGInodeMap &operator=(const SGInodeMap &) = delete;

  // Sets the map up over the opened map file from the stripe group's
  // descriptor, with this node's log (null: no logged changes).  22 for a
  // geometry the descriptor cannot hold (no regions, segments or
  // elements, a record larger than a block of the file); 12 without
  // memory or without the node's table of segments.
  [[nodiscard]] Errno build(StripeGroup *sgP, LogFile *lfP, LLOpenFile *mapFileP);
  // Repairs the replicas of the map file as the block maps' repairFile
  // does, checking every inode allocation segment; 228 without a map file.
  [[nodiscard]] Errno repairFile(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, int cmdFd);

  InodeAllocSegment *segment(int32_t r, int32_t s) const;
  // The map file opened by newSGInodeMap (closed with the map); null when
  // the caller opened it.
  LLOpenFile *ownFileP = nullptr;

  // The region, segment and bit of an inode number in a map of this
  // layout (scattered: consecutive numbers go to the regions in turn;
  // clustered: each region takes runs of nBitsPerSubsegment numbers).  The
  // segment is not bounded here: callers compare it with the map's segment
  // count.  22 for a negative number or a layout that cannot place it (no
  // regions or bits, no subsegment of a clustered map, a number that falls
  // past the last bit of a segment, an unknown type): the layout comes
  // from disk.
  [[nodiscard]] static Errno inode2IAllocSeg(int32_t inodeNum, const SGInodeMapLayout &layout, int32_t *regionP,
                                             int32_t *segmentP, int32_t *bitP);
  // The inode number of element e of segment s of region r; 22 for a
  // layout that cannot hold it (see inode2IAllocSeg) or a number past
  // 32 bits.
  [[nodiscard]] static Errno iAllocSeg2Inode(int32_t r, int32_t s, int32_t e, const SGInodeMapLayout &layout,
                                             int32_t *inodeP);
  // How many elements of segment s of region r have inode numbers below
  // inodeNum; -1 when the layout cannot place inodeNum.
  static int32_t ino2imapboundary(int32_t inodeNum, int32_t r, int32_t s, const SGInodeMapLayout &layout);

  // The segment and element of an inode of this map: 22 when it lies
  // outside.
  [[nodiscard]] Errno locate(int32_t inodeNum, InodeAllocSegment **segPP, int32_t *bitP) const;
  bool isAddReserved(int32_t inodeNum) const
  {
    return addReservedInodeNum >= 0 && inodeNum >= addReservedInodeNum &&
           static_cast<int64_t>(inodeNum) < static_cast<int64_t>(addReservedInodeNum) + nAddReservedInodes;
  }

  // A free inode taken to "being created".  With none anywhere the file
  // system manager is asked to grow the inode file and the search runs
  // again; when it cannot, -1 with the result of the last attempt.  While
  // the ring is down to half, an "Unused inode prefetch" thread is started
  // to read the next free inodes of the current segment.
  [[nodiscard]] Errno allocInode(int32_t *inodeP, int64_t *lsnP);

  // How an "Unused inode prefetch" thread reads a free inode so that its
  // token and inode block are cached on this node when a file is created
  // on it: the file object created and locked xw, its inode read, the lock
  // given back.  The nAlso free inodes at alsoP (higher numbers of the same
  // segment, ascending) are read with it, their records in the same
  // transfer where they share its inode block: the next threads find them
  // read.  Installed by the open-file cache; while it is null no prefetch
  // thread starts.
  static Errno (*prefetchInodeP)(StripeGroup *sgP, int32_t inodeNum, const int32_t *alsoP, int nAlso);
  // Inode numbers after a prefetched one that are looked at for free
  // inodes to read with it, and the most read with it (the ring holds at
  // most 16).
  static const int readAlongWindow = 32;
  static const int maxReadAlong = 15;
  // The work of an "Unused inode prefetch" thread (mutex not held): the
  // free inodes of the current segment from deallocPrefetchCursor on, each
  // read with the mutex released and then appended to the ring, until the
  // segment's hint is not HasInodes, the ring and the other threads fill
  // maxInodeDeallocPrefetch, the segment has no more free inodes or a read
  // fails.  Ends by counting the thread out of prefetchThreads.
  void prefetchUnusedInodes();
  // The free inodes of segP after element bit (inode inodeNum) among the
  // next readAlongWindow inode numbers, at most maxN and maxReadAlong
  // (mutex held).
  int freeInodesAfter(InodeAllocSegment *segP, int32_t bit, int32_t inodeNum, int32_t *alsoP, int maxN) const;
  // A free inode number and the map record that holds it, for a log
  // file's inode: no state changes, the segment becomes the current one.
  // 28 with inode -1 when no segment has a free inode.
  [[nodiscard]] Errno allocLogInode(int32_t *inodeP, int32_t *recordNoP);
  // An additional reserved inode (for system files) taken to "being
  // created"; on format 900 or below a plain allocation.  28 when none is
  // left.
  [[nodiscard]] Errno allocReservedInode(int32_t *inodeP, int64_t *lsnP);
  // Adds n additional reserved inodes past the end of the inode file:
  // the limit of inodes raised when needed (28 past 0x7FFFFFFD), the
  // inode file grown over them and the range kept in the descriptor.
  [[nodiscard]] Errno createReservedInodes(int32_t n);

  // ---- Growing the inode file (InodeFileExpand.C), on the file system
  // manager.  Grows the inode file by at least 32 inodes a region, in
  // whole inode blocks of every metadata disk, adding a segment to every
  // region while the map cannot describe the new inodes; each change of
  // the descriptor is written and sent, and the maps rebuilt.  Without
  // force only when fewer than a quarter of the inodes are free; target
  // (-1: none): an inode that must exist afterwards.  wait: a caller that
  // finds an expansion running waits for it to end; marked: the caller
  // has set inodeFileExpansionRunning itself.  0 when it expanded or had
  // nothing to do, 1 when the inode file cannot grow (at maxInodes, a
  // format of 6 or less, a forced target at or past maxInodes), else an
  // error.
  [[nodiscard]] Errno Expand(int wait, int force, int32_t target, int marked);
  // Appends blank inodes so that the inode file holds nInodes + n.
  [[nodiscard]] Errno expandInodeFile(int32_t n);
  // Appends one segment per region to the map file, every element in use.
  [[nodiscard]] Errno addInodeSegment();
  // Rebuilds the segments from the descriptor (after it changed on an
  // expansion); any error panics the file system.
  [[nodiscard]] Errno reinitMap();
  [[nodiscard]] Errno finishAllocation(int32_t inodeNum, int64_t callerLsn);
  [[nodiscard]] Errno markAllocated(int32_t inodeNum, int64_t lsn);
  // Marks the inode free in its segment.  acceptFree: an inode that is
  // already free is no error; *wasFreeP tells it.  22 when its segment lies
  // beyond the map.
  [[nodiscard]] Errno deallocInode(int32_t inodeNum, int acceptFree, int *wasFreeP);
  // ---- The layout of a new inode map (AllocMapLayout.C).
  // Bytes of a segment of n inodes (2 bits each), and the inodes a
  // segment of the given bytes holds.
  static int64_t calcBytesPerSegment(int64_t n) { return 40 + 4 * ((n + 15) / 16); }
  static int64_t calcInodesPerSegment(int64_t bytes) { return 16 * ((bytes - 40) / 4); }
  // How many inodes a new file system starts with and how the inode map
  // is cut into regions and segments (written into descP); the inode-file
  // blocks to create in *nInodeBlocksP.  totalBytes: all disks' bytes;
  // maxInodes 0 or less: none asked for; an avgFileSize below 0 stands for
  // 1 MiB.  22, with nothing written, for an average file size of 0
  // without a maximum, no metadata disk, an unknown type or a geometry that
  // divides by zero.
  [[nodiscard]] static Errno layoutIAllocMap(int nNodes, int nDisks, int metaDisks, int64_t totalBytes,
                                             int32_t avgFileSize, int32_t maxInodes, int spfb, int subblockSize,
                                             int inodeSize, int imType, StripeGroupDesc *descP,
                                             int32_t *nInodeBlocksP);

  // Appends to the new, empty inode allocation map file the blocks that
  // imapLayout.nRegions x nSegmentsPerIRegion segments of
  // imapLayout.nBitsPerSegment inodes take (InodeMapFile.C): the first
  // append's error, else 0; 22 for a layout that names no such file.
  [[nodiscard]] static Errno allocFile(const StripeGroupDesc &desc, LLOpenFile *fileP, Buffer *bufP);

  // 16 (and the file system panicked) for a free inode.
  [[nodiscard]] Errno markToBeDeleted(int32_t inodeNum);
  [[nodiscard]] Errno queryInode(int32_t inodeNum, FatBit *stateP);
  // The next inode after *inodeP (-1: from the start), in map order, that
  // is to be deleted or being created; -1 after the last.
  [[nodiscard]] Errno findNextToBeDeleted(int32_t *inodeP, FatBit *stateP);
  [[nodiscard]] Errno IsInTransit(int32_t inodeNum);
  // 16 when this node or another node that mounts the file system is
  // creating the inode (nodes that failed count as not creating it), else
  // 0; 22 for a number outside the map, the mount list's error.
  [[nodiscard]] Errno CheckIntransitInode(int64_t inodeNum);
  [[nodiscard]] Errno getTotalNumberOfFreeInodes(int64_t *nP);
  // The inode lines of the free-space report on the command connection
  // fd: the total and the free inodes (quick: the free count the inode
  // allocation server last recorded, 0 without one).  Errors are printed
  // there (built with the report command, qx/fs/FreeSpaceCmd.C).
  void displayFree(int fd, unsigned quick);
  // Inodes first to end - 1 free, the additional reserved ones excepted.
  [[nodiscard]] Errno markInodeRangeFree(int32_t first, int32_t end);
  // Every record new: inodes firstFree to nInodes - 1 free (no log).
  [[nodiscard]] Errno formatIAlloc(int32_t firstFree);
  [[nodiscard]] Errno flushIAlloc();
  [[nodiscard]] Errno relinquishAll();
  bool isClean();
  void display(int level);

  // Up to maxCount records of the changed segments' free counts for the
  // allocation manager, taken off the front of the changed-segment list.
  [[nodiscard]] Errno gatherInodeInfo(int maxCount, InodeSegmentInfo *infoP, int *countP);
  // On the file system manager: the reported counts into the server's
  // table (records outside it left out); the total of free inodes, 0
  // without a table.
  [[nodiscard]] Errno updateInodeInfo(int count, const InodeSegmentInfo *infoP, int32_t *totalP);

  // On the file system manager: once per map, a warning on the console
  // and in the system log when the inode file cannot grow any more and at
  // most 5% of its inodes are free.
  void checkInodeLimit();
  // A new maximum (qxchfs -F): the warning is given again once the new
  // limit comes near.
  void clearInodeLimitWarning() { inodeLimitWarned = 0; }

  // Registers the log record types of the segments with their replay.
  static void classInit();

  // The hint of a segment, under the hint mutex.
  int getHint(int32_t r, int32_t s);
  void setHint(int32_t r, int32_t s, int hint);

 private:
  void destroySegments();
  // The table of n segments (geometry nRegions x n) found or made in the
  // node's table and bound to this map; 12 without memory or table.
  [[nodiscard]] Errno holdSegments(int32_t nSegsPerRegion, InodeAllocSegment ***tableP);
  // Unbinds and lets go of every segment of a table, and frees it.
  void dropSegments(InodeAllocSegment **table, int n);
  // allocReserved with every additional reserved inode that no system
  // file uses (mutex held); 12 without memory.
  [[nodiscard]] Errno buildAllocReserved();
  // Runs the segment operation over every segment's share of [first, end)
  // on up to 8 threads (mutex held).
  [[nodiscard]] Errno rangeWork(int32_t first, int32_t end, bool format);
  // One search over the ring, the current segment and the segments by
  // hint; *foundP 1 when an inode was taken.
  [[nodiscard]] Errno allocInodeOnce(int32_t *inodeP, int64_t *lsnP, int *foundP);
  // Every inode is in use and the inode file is at its maximum: the
  // console says so, once per maximum.
  void showLimitReached();
  // One attempt on a segment; found: *bitP >= 0, with the free inodes
  // left in the segment in *nFreeP.
  [[nodiscard]] Errno tryAlloc(int32_t r, int32_t s, int32_t *bitP, int64_t *lsnP, int exactOnly, int32_t *nFreeP);
  // Whether to start an "Unused inode prefetch" thread after an
  // allocation: the ring is down to half, has room for it, and the
  // segment just used more free inodes than threads reading them.  Yes
  // counts the thread in prefetchThreads and prefetchStarts (mutex held).
  bool wantPrefetch(int32_t nFreeLeft);
  // Starts the thread wantPrefetch counted, with a use of the stripe group
  // it owns; one that cannot start is counted out again (mutex not held).
  void startPrefetch();
};

// "queryBeingCreated": message 8 of service 6 (version 1), the file
// system's id as stored and the inode number (64 bits, in the sender's
// byte order).
const int IAllocQueryService = 6;
const int IAllocQueryVersion = 1;
const int IAllocQueryBeingCreated = 8;
const uint32_t IAllocQueryBeingCreatedLen = 16;
// The request in host order: 22 without data or for another length.
[[nodiscard]] Errno IAllocDecodeQueryBeingCreated(const char *dataP, uint32_t len, const NodeChar *ncP,
                                                  DiskUID *uidP, int64_t *inodeP);
// Its handler: 22 for a request that does not decode or a sender that is
// not a node of this cluster; 16 when this node is creating the inode;
// else a reply without data (also when the file system is unknown here,
// panicked or without an inode map).
Errno FixIntransitMH(RpcContext *rctxP, char *dataP);

// The inode allocation map of a file system being opened: the map file
// (inode 2) opened through the inode file, the map built over it with the
// log (null: none), the file given the block allocator to grow by (null:
// none), the server (null: none) told of the map, and the map and its
// file published in the mounted file system.  Null with *errP on failure,
// after destroying what was built: 22 without a mounted file system or
// for a record larger than a block of the map file, the open's or the
// build's error.
SGInodeMap *newSGInodeMap(StripeGroup *sgP, LogFile *lfP, LLOpenFile *inodeFileP, AllocMgrServer *serverP,
                          BaseAllocMap *allocP, Errno *errP);

// Replays one log record of an inode allocation segment: nothing in pass
// 1 or when a later write is known done; then the change applied to the
// segment block one version behind (InodeAllocRecord.h).  214 for a record
// that does not fit (address, sizes, element), 225 for a version gap, 16
// for an old value the record does not allow.
Errno RecoverInodeAllocSegment(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                               int pass, int *eofP);

#endif
