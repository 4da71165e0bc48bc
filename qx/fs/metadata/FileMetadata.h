// The metadata of an open file: its cached inode header, the block
// geometry derived from it, the anchor of its cached indirect blocks, the
// counters that drive inode writing, its allocators and the chain of
// indirect-block updates shipped to the metanode.
//
// It lives in the segment shared with the kernel module, which reads it
// through this one definition: no virtual functions, every pointer a
// 4-byte stored pointer, 664 bytes (the size the module's structure-size
// table reports).  The 64-bit members (the header's fileSize and
// nFullBlocks, lastDataBlock) and the time pairs are read by the module
// without the file lock; they are to be set and read whole under the
// atomic-variable mutex once that exists.  Built into the module as well
// (for its layout): nothing here may need the C library.
#ifndef QX_FS_METADATA_FILEMETADATA_H
#define QX_FS_METADATA_FILEMETADATA_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

struct AuxGetInodeData;
class FileAllocator;
class Buffer;
class Inode;
class LLOpenFile;
class LogFile;
class LogWrapRun;
struct HiResTime;
struct LookupDetails;
struct kova_iattr;
// Why a change of replication or pool was refused: a reason code and two
// numbers that go with it.
struct qxfattrReasonCodeInfo
{
  int32_t reason;
  int32_t value;
  int32_t limit;
};
class RepDiskAddr;
class fsDiskAddr;
class KernelOperation;
class OpenFile;
class indBlockDesc;
struct ByteRange;
struct IndirectUpdate;
struct SubIndirectBlock;
struct defragData;
struct MtimeAttrs;
class StripeGroup;
class StripeGroupDesc;
class SGPoolIdList;
class FSOperation;
class BrokenAddrMsg;
class LogReservation;
class CompoundTail;
class NewSpaceTail;
class FreesTail;
struct ByteRange;

// The inode flags as one word (assignedInodeFlags, committedInodeFlags),
// built from the bit fields of bytes 10 and 32 of the inode.
enum : uint32_t
{
  IF_exposed = 0x01,
  IF_illReplicated = 0x02,
  IF_unbalanced = 0x04,
  IF_dataUpdateMiss = 0x08,
  IF_metaUpdateMiss = 0x10,
  IF_illPlaced = 0x20,
};

// One of a directory's recent lookup streams: the directory block, the
// lookups counted in it (held at 32767) and the time of the last, to the
// millisecond (which the half-second window needs; the open file's layout
// has room for no more).
struct InodeLookupStream
{
  int32_t dirBlock;
  int16_t nLookups;
  uint16_t lastLookupMsecs;  // 0 to 999
  uint32_t lastLookupSecs;
};
static_assert(sizeof(InodeLookupStream) == 12);

// A directory's state for the directory inode prefetch: the instance
// prefetching it (-1 none), the time of its last readdir and its four most
// recent lookup streams, stream 0 the current one.  Changed by the daemon
// under the directory's open-file mutex only.
struct InodeFetchStats
{
  int32_t prefetchIndex;
  uint32_t lastReaddirSecs, lastReaddirNsecs;  // a HiResTime
  InodeLookupStream streams[4];

  void reset()
  {
    __builtin_memset(static_cast<void *>(this), 0, sizeof(*this));
    prefetchIndex = -1;
  }
};
static_assert(sizeof(InodeFetchStats) == 60);

// The block size code of a file whose blocks have `subblocks` subblocks:
// the i (0 to 7) with 2^i subblocks; 22 (the code untouched) for a count
// that is not a power of two from 1 to 128.
[[nodiscard]] Errno GetFblockSize(int subblocks, int *codeP);
const int MAX_FILE_BLOCK_SIZES = 8;

class FileMetadata
{
 public:
  SXPtr<OpenFile> ofP;
  CachedInodeHeader inode;
  uint32_t mtimeUpdateSecs;
  uint32_t inodeDirtyCount;  // changed by atomic read-modify-write only
  uint64_t inodeUpdateVersion;
  int64_t synchedFileSize;
  uint32_t committedFileModifiedSnapId;
  uint64_t committedFileModifiedSnapIdLsn;
  LLCachedRecAddr inodeDAm;
  UpdateLogger inodeLogger;
  uint64_t maxStolenDoneLsn;
  uint32_t atimeDirty;
  uint32_t assignedInodeFlags;
  uint32_t committedInodeFlags;
  int64_t lastDataBlock;  // -1 for an empty file
  uint32_t fragmentChanged;
  int16_t fragmentSubblocks;  // -1 while not known
  int16_t log2DataBytesPerFileBlock;
  int32_t dataBytesPerFileBlock;  // -1 while not known, as the four below
  int32_t subblocksPerFileBlock;
  int32_t dataPtrsPerInode;
  int32_t indPtrsPerInode;
  int32_t dataBlocksPerIndirectBlock;
  int32_t indPtrsPerIndirectBlock;
  uint32_t indBlockHashKey1;  // snapshot id << 16 | the file system's local id
  // The anchor of the circular list of the file's cached indirect-block
  // descriptors; indBlockListP() makes it look like a descriptor.
  SXPtr<indBlockDesc> nextIndBlockP;
  SXPtr<indBlockDesc> prevIndBlockP;
  int32_t indChangeCount;
  SXPtr<indBlockDesc> pseudoIbdP;
  int32_t indAccessFlag;  // 0 free, 1 held, 2 held while a thread may wait
  uint32_t dirLayoutP;  // the directory layout (a segment address)
  InodeFetchStats fetchStats;
  int32_t dirtyIndBufs;
  int32_t dirtyDataBufs;  // raised by atomic add
  int32_t staleDataBufs;
  int32_t loggedUpdatesPresent;
  int32_t restrictedAllocationDisk;  // -1 none
  uint32_t dataAllocP;
  uint32_t _MetadataAllocP;
  uint32_t _MetadataAllocOwnerP;
  int32_t metadataFile;
  uint8_t createState;
  uint8_t mtimeUpdate;
  uint64_t flushVersion;  // 1 when idle
  int32_t mtimeDirty;
  uint32_t indirectUpdateChainP;
  uint32_t indirectUpdateChainTailP;
  ThMutex indirectUpdateMutex;  // "Indirect update chain"
  int32_t dirtyIndirectUpdates;
  int32_t indirectUpdateMergeWasInProgress;
  int32_t nDirtyIndirectUpdates;
  int32_t mnodeChangeCount;
  uint32_t inodeCopiedSnapId;
  int32_t inodeCopiedSnapIdValid;
  int32_t filesetId;  // -1 while not known
  ThCond metadataCond;

  // The access time (InodeAtime.C, which the module builds as well: its
  // reads set it).  A file of a snapshot keeps its time.
  void setAtime(const HiResTime &t);
  bool inSnapshot() const;
  // A directory was listed at t (its new access time, or the time of day
  // when the listing set none): the inode prefetcher's last readdir time.
  void ipsReaddirDone(const HiResTime &t);
#ifndef KOVA_KERNEL
  // The directory inode prefetch (InodePrefetchDetect.C), the directory's
  // open-file mutex held: a lookup in the directory named by details
  // fetched a file's inode; may start a prefetch, with the mutex given up
  // and taken again meanwhile.
  void ipsFetchDone(const LookupDetails &details);
  // A prefetch of the directory ended.
  void ipsEndPrefetch();
#endif

#ifndef KOVA_KERNEL
  // Whether a byte-range token of the file may be lowered without
  // writing anything back: no dirty or stale buffer, no dirty indirect
  // block or update (OpenFileBRT.C).
  bool okToDowngradeBRT() const;
  // Whether it may be given up without writing anything back: no cached
  // buffer, and no cached indirect block unless this node is (or is
  // becoming) the metanode and none of them is dirty.
  bool okToRelinquishBRT();
#endif

  // The subblocks of the last block's space as the block map will hold
  // them: a change made in memory and not yet committed (the shrink of a
  // writer's close, an expansion) counts before the inode's own count,
  // which only the commit of the change sets.
  int pendingLastBlockSubblocks() const
  {
    return fragmentSubblocks > 0 ? fragmentSubblocks : inode.lastBlockSubblocks;
  }
  // Whether the last block is a fragment: a write beyond its end has it
  // made a whole block first.  The module's writes and the daemon's write
  // fetch decide by it alike.
  bool lastBlockIsFragment() const
  {
    const int n = pendingLastBlockSubblocks();
    return n != 0 && n != subblocksPerFileBlock;
  }

#ifndef KOVA_KERNEL
  // Bound to its open file (which must lie in the segment, or be null for
  // an object that serves no file yet); the header all zero.
  explicit FileMetadata(OpenFile *ofArgP);
  ~FileMetadata();
  FileMetadata(const FileMetadata &) = delete;
  FileMetadata &operator=(const FileMetadata &) = delete;

  // Prepares the object for a (new) file.  headerKept: the open file's
  // header was restored from its compacted form and stays.  sgLocalId:
  // the local id of the file's file system (the low half of the
  // descriptors' first key word).
  void init(bool headerKept, uint16_t sgLocalId);

  // The file's fileset is the one its inode names from now on (the inode
  // read in use, or made anew), for the open file as well: the id it was
  // first asked by may not have known it (-1) or may belong to the
  // inode's earlier life.  The word names a fileset only on file systems
  // that have filesets.
  void takeInodeFileset();
  // The next access rereads the whole inode.
  void invalidateInodeHeader();
  // The next generation check fails, so the inode is reread.
  void invalidateInodeGeneration();
  // Drops the cached disk addresses, keeps the header (if there is one).
  void invalidateInodePtrs();

  // Marks the cached inode changed (raises inodeDirtyCount atomically).
  // A file of a snapshot whose inode is valid must have an allocated
  // inode address.
  void setInodeDirtyAndVerify(unsigned verify);
  void setInodeDirty() { setInodeDirtyAndVerify(1); }

  // Export: the cached header into an inode image, with the device's
  // words or inline addresses 0 and 1 (narrowed) in slots 0 and 1; the
  // other slots are the writer's.  avpHeld: the caller already holds the
  // atomic-variable mutex.  The file system is the open file's unless
  // given.
  void copyInodeHeader(Inode *imageP, unsigned avpHeld) const;
  void copyInodeHeader(Inode *imageP, unsigned avpHeld, const StripeGroupDesc *sgDescP) const;

  // Finds or (flags bit 0, LO_CREAT) creates the descriptor of the file's
  // indirect block at (level, block number) and returns it locked lx by
  // the caller; the other flag bits go to the lookup and the lock (2: do
  // not wait for another holder).  2 when not cached and not to be
  // created; the steal's error when a new one would pass the cache limit
  // and nothing could be stolen.  *createdP (when given): 1 when this call
  // created it.
  [[nodiscard]] Errno getIndirectDescriptor(int indLevel, int64_t indIndex, int flags, indBlockDesc **ibdPP,
                                            unsigned *createdP);

  // Gives the locked descriptor a page-pool buffer of the indirect-block
  // size (a heap buffer is replaced, keeping its entries when they are
  // valid), and with initMode 1 an empty block of invalid entries, with 2
  // of ditto entries in a snapshot file.  12 when no buffer can be had.
  [[nodiscard]] Errno getIndirectBuffer(indBlockDesc *ibdP, int initMode, unsigned realBlock);

  // Makes the locked descriptor's contents valid: built empty for a null
  // or ditto address, read from disk otherwise and checked to name this
  // file, level and block (214 when no replica does; 226 for a broken
  // address).  A failure leaves the contents not valid.
  [[nodiscard]] Errno makeIndBufferValid(indBlockDesc *ibdP);

  // Builds the file's pseudo-indirect block: the descriptor of (level,
  // block 0) with a heap buffer holding a block header and room for the
  // inode's address entries, left locked lx for the caller in pseudoIbdP.
  // fill: every entry invalid (ditto in a snapshot file); otherwise the
  // entries are the caller's to copy in.
  [[nodiscard]] Errno makePseudoIndirect(int level, GenNum gen, unsigned fill);

  // The descriptor list's head, shaped like a descriptor.
  indBlockDesc *indBlockListP();
  bool indBlockListEmpty() { return nextIndBlockP.get() == indBlockListP(); }

  // ---- The inode: reading and writing (the file's metanode only)
  // Makes the inode valid in memory: reads and checks the record (or uses
  // image, an inode the caller read), derives the block geometry, builds
  // the pseudo-indirect block, then checks the link state (flags 0x02:
  // accept link count 0, 0x04: accept a deleted inode) and the generation
  // (gen -1 accepts any); 0x10: not counted in the statistics.  A record
  // that fails a check answers 214 with one error-log entry and leaves the
  // inode invalid, so the next call reads it again.
  [[nodiscard]] Errno getInode(GenNum gen, int flags, const Inode *imageP);
  // A snapshot's file: its inode's record address in the snapshot's inode
  // file, null while the snapshot has no copy of its own.
  [[nodiscard]] Errno attachOwnInodeRecord();
  // Whether getInode made the inode valid since it was last invalidated.
  bool isInodeValid() const { return inode.hdrComplete == civHeader; }
  // The cached inode and its addresses as a whole on-disk image of len
  // bytes; 12 when len is below the inode size.
  [[nodiscard]] Errno marshallInode(char *imageP, int len);
  // Writes the image into the inode file, between the begin and done
  // records of the inode's update logger unless option 0x01; 0x02: the
  // log wrap's write-back (no wait for the done record).  Changes counted
  // at the start are cleared; later ones keep the inode dirty.  666 when
  // the file system has panicked.
  [[nodiscard]] Errno writeInode(Buffer *bufP, int options);
  // The write-back of the inode's update logger: writeInode(0x01 | 0x02).
  [[nodiscard]] static Errno writeInodeForLogWrap(void *fmP, Buffer *bufP);
  // The same write-back for a wrap that writes inodes side by side
  // together: the image is staged in the run (under the inode file's
  // write lock, at the record's cached address) and noted written once
  // its run is on disk; E_WOULDBLOCK when the inode must go on its own.
  [[nodiscard]] static Errno stageInodeForLogWrap(void *fmP, LogWrapRun *runP, Errno *resultP);
  // Lets wraps stage inodes (the daemon's start, with classInit).
  static void registerLogWrapRuns();
  // writeInode's two halves around the write: the image marshalled (the
  // pseudo-indirect block's dirty mark moved to the inode), returning the
  // changes it counts; and what a successful write clears.
  uint32_t prepareInodeImage(char *imageP, int inodeSize);
  void noteInodeWritten(const char *imageP, uint32_t counted, int options);

  // The allocation strictness the inode flags ask for: 0 when exposed or
  // ill-replicated (fewer replicas accepted), else 1 when unbalanced
  // (every replica, any placement), else 2 (every replica, balanced).
  int strictAlloc() const
  {
    if ((assignedInodeFlags & (IF_exposed | IF_illReplicated)) != 0)
      return 0;
    return (assignedInodeFlags & IF_unbalanced) != 0 ? 1 : 2;
  }
  // 1 for the root directory (inode 3) and any fileset's root; the inode
  // must be valid.
  int isFilesetRoot() const;

  // ---- Inode flags (IF_*): cached, assigned here, committed to disk
  // Sets the flags in the cached inode and makes them durable: on the
  // metanode by rewriting the flag bytes of the record (or by a whole
  // inode write when logged inode updates are pending, or noBeginRecord
  // and local are both set), elsewhere through the metanode.  With
  // noBeginRecord no begin record is spooled and no memory allocated; the
  // missed-update flags always use the class buffer.  12 without a
  // buffer, else the logger's, read or write error; 2 when the record on
  // disk has another generation.
  [[nodiscard]] Errno forceInodeFlags(int whichFlags, unsigned noBeginRecord, unsigned local);
  // The flags set in the cached inode that assignedInodeFlags no longer
  // holds cleared there and in committedInodeFlags, the inode marked
  // dirty; the flags cleared.  The caller holds the open file's mutex.
  uint32_t clearSettledInodeFlags();
  // ---- Repair (qx/fs/FileRepair.C): the file's data and indirect blocks
  // placed for the repair flags in the pools listed (pools2: those whose
  // last disks go); the caller holds the file in the operation with the
  // inode lock in xw as its metanode, which the repair lowers to rf and
  // then ro.  *inodeFlagsCurrentP (may be null) becomes 0 when the flags
  // of an incomplete repair cannot be forced back.  The old address of a
  // block given up as unreadable goes to *msgP (may be null).  0, the most
  // severe non-fatal result of a block, or the fatal one that ended the
  // repair.
  [[nodiscard]] Errno repairFile(const SGPoolIdList &pools, const SGPoolIdList &pools2, int repairFlags,
                                 FSOperation *opP, unsigned *inodeFlagsCurrentP, BrokenAddrMsg *msgP);
  // The defragmentation of the file by the run's current pass (the caller
  // opened it in xw with the inode token in xw, and set ddP's curIno and
  // curInoFragm): the blocks with a replica on a disk of the pass moved
  // where the pass places them, data blocks first (all of them with fewer
  // than 32 subblocks per block, else only the last; none for
  // FRAGM_IN_FULL_BLK), then the indirect blocks.  The file lock is left
  // in rf.  A block that cannot move is only traced; the result is that
  // of the walk's locking and lookups, 666 when the run must stop, else
  // the final flush's.
  [[nodiscard]] Errno defragFile(FSOperation *opP, defragData *ddP);
  // The file-id search's walk of the file's addresses (the caller holds
  // it as repairFile's caller does): the last block's fragment, then every
  // block of addresses of every level checked against the search's ranges,
  // each match (or, when asked for, broken address) added to *msgP.  Files
  // 5 and 6 are not walked.  22 when no search has its lists here.
  [[nodiscard]] Errno traverseIndBlock(int repairFlags, FSOperation *opP, unsigned *inodeFlagsCurrentP,
                                       BrokenAddrMsg *msgP);
  // After an allocation that found only a weaker placement (allocErr 219-222
  // with a block), the inode's flags record it; a block whose flags cannot be
  // forced is given back and *daP cleared, with the force's error.
  [[nodiscard]] Errno recordWeakPlacement(Errno allocErr, int strictness, fsDiskAddr *daP);
  // Forces a missed-update flag; a failure panics the file system: 666.
  [[nodiscard]] Errno logMissingUpdate(int whichFlags, unsigned noBeginRecord);
  // Adds the flags the record on disk carries to the cached inode (never
  // clears one); bufP (null: one is allocated) holds the record after.
  [[nodiscard]] Errno refreshInodeFlags(Buffer *bufP);
  // Clears every flag in memory; the caller holds the open file's mutex.
  void clearInodeFlags();
  static constexpr uint32_t IF_all = 0x3F;

  // ---- Write-back (FileFlush.C, IndirectWriteBack.C, FileState.C)
  // Makes the file durable over range (bytes, end inclusive, all ones to
  // the end): its dirty data buffers, then its dirty indirect blocks (on
  // the metanode: written only after the log is forced through their
  // logger's last update), then its inode (here on the metanode, else
  // sent to it).  options: FLUSH_* bits (FlushOptions.h).  writtenCountP
  // and skippedCountP (may be null) are raised by the buffers written and
  // left for a later sync pass; writtenRangeP (may be null, in and out)
  // stands for range in the indirect and fragment steps and is narrowed to
  // what the data step covered.  The flush flag is taken (unless
  // FLUSH_HAVE_FLAG) and given back on every way out.  0 for a file whose
  // inode is not valid.
  [[nodiscard]] Errno flushFile(int options, const ByteRange &range, int *writtenCountP, int *skippedCountP,
                                ByteRange *writtenRangeP);
  // The online check's report of the addresses the file's cached
  // indirect blocks hold in memory: each cached block's own address, and
  // the pointers of a changed one, given to report.  0 for a file whose
  // inode is not valid, or a descriptor lock's error.  Never holds the open
  // file's mutex while it locks a descriptor (IncoreMetadata.C).
  [[nodiscard]] Errno recordIncoreMetadata(StripeGroup *sgP, Errno (*report)(StripeGroup *sgP, const fsDiskAddr &da));
  // A changed last-block fragment committed: the flush of the last block
  // on without the inode step; haveFlag: the caller holds the flush flag.
  [[nodiscard]] Errno commitFragmentChange(unsigned haveFlag);
  // Writes a dirty indirect block to every replica between its logger's
  // begin (which forces the log through the block's last update) and end.
  // options 0x1: the descriptor is unlocked during the write and locked
  // lx again after.  indDirty stays for the caller to clear.  A header
  // naming another inode or generation is damaged data: the file system
  // panics, 214.  A replica lost to an unavailable disk (217) is recorded
  // as a missing update in the inode and counts as written.
  [[nodiscard]] Errno writeIndirect(indBlockDesc *ibdP, int options);
  // The indirect step of flushFile: on the metanode the logged changes of
  // the dirty indirect blocks overlapping range made durable (the log
  // forced, or the blocks written with FLUSH_DISCARD or
  // FLUSH_WRITE_INDIRECTS), elsewhere the queued address updates shipped.
  [[nodiscard]] Errno flushIndirects(int options, const ByteRange &range);
  // After the file shrank: indirect blocks beyond the last data block
  // removed, and an empty file, or a one-block file at level 2, lowered
  // to level 1 under one logged level change.  The caller holds the flush
  // flag on the file's metanode.  Trimming stops (0) while a cached
  // buffer holds an uncommitted new address.
  [[nodiscard]] Errno fixIndirects();
  // The space cached buffers hold beyond what the file needs given back,
  // then the indirect blocks fixed (options: FLUSH_* of the caller).
  [[nodiscard]] Errno ridSurplus(int options);
  // 1 while the file holds changes neither on disk nor behind the log's
  // tail, else 0.
  int fileDirtyMoreExact() const;
  // 1 when the file holds any mark of a change (counters[6] raised by
  // kind: inode, logged updates in the log, indirect blocks, queued
  // address updates, data, stale data), else 0 with nothing raised.
  int fileDirtyDetails(int *countersP) const;
  // The newest LSN among the file's logged metadata updates (the file's
  // active metanode only).
  int64_t getLastUpdateLsn();

  // ---- Becoming metanode
  // Makes the record on disk the base of the cached inode again and folds
  // the local changes into it: the larger size (dirtying the inode), the
  // later times, the union of the flags, the disk's addresses in a new
  // pseudo-indirect block.  2 when the record is deleted or of another
  // generation, 214 (one error-log entry) when it fails a check.
  [[nodiscard]] Errno mergeInode();
  // Takes over the file's metadata once this node won the metanode token
  // (status becoming): the cached indirect blocks dropped, the inode merged
  // with or read from disk (flags | 0xE to getInode), the queued address
  // updates applied, the versions restarted; the status becomes active.
  // The caller holds the flush flag, not the object mutex.  An error
  // leaves the takeover to be resumed: updates already applied are not
  // applied again, nor the indirect blocks dropped again.
  [[nodiscard]] Errno MetaNodeBegin(int flags);
  // Refreshes the cached times and full-block count from the file's
  // metanode, so that a stat here shows what writers elsewhere did: 223
  // when this node is, or has just become, the active metanode (its own
  // inode is current).  The kernel holds the inode lock; 22 when the file
  // is not cached or the lock not held.  Object mutex not held.
  [[nodiscard]] Errno mnGetAttrSub();
  // ---- Reading and writing the file on a node that is not its
  // metanode (MnodeBlockFetch.C, MnodeShipping.C, MnodeSync.C; the
  // messages are qx/fs/MNodeBlockAddrs.C's and qx/fs/MNodeFileSync.C's).
  // The cached leaf blocks of a byte range brought up to date: the
  // partial blocks at its ends fetched (at most two messages), those
  // wholly inside marked invalid.  The caller holds the inode lock.
  [[nodiscard]] Errno GetSomeDataBlockDiskAddrs(const ByteRange &range);
  // One leaf block's slots refreshed from the metanode: 0, 34 beyond the
  // file, 235 to redirect, or another error.
  [[nodiscard]] Errno mnGetSubIndirectBlock(const SubIndirectBlock &sub);
  // This node's dirty queued changes of the descriptor's whole block laid
  // over it (they stay dirty); olderr the fetch's result, 238 or 34
  // cleared once a change is in the block.  indirectUpdateMutex held.
  [[nodiscard]] Errno ApplyLocalUnsentUpdates(indBlockDesc *ibdP, const SubIndirectBlock &sub, Errno olderr);
  // On the metanode: the leaf block of sub locked (*ibdPP), the size and
  // the last block's subblocks; sub's last slot lowered for a file whose
  // addresses are in the inode.  34 beyond the file.
  [[nodiscard]] Errno mhGetSubIndirectBlock(SubIndirectBlock &sub, indBlockDesc **ibdPP, int64_t *fileSizeP,
                                            int *lastBlockSubblocksP);
  // The queued changes shipped in batches of up to 13107 when the range
  // and flags (0x4 anything pending, 0x10 sent ones in the range too,
  // 0x20 a batch even of 0) ask for it.
  [[nodiscard]] Errno mnUpdateSomeDataBlockDiskAddrs(const ByteRange &range, int flags);
  // On the metanode: a sorted batch of another node's changes applied,
  // the size raised first, the file flushed for flags 0x30.  22 for a
  // batch no sender makes.
  [[nodiscard]] Errno mhUpdateDataBlockDiskAddrs(NodeIncarnation sender, int64_t size, int lbs, int flags, int count,
                                                 IndirectUpdate **sortedPP, unsigned allFull);
  // The metanode's flush of the file asked for: the flush version, synched
  // size and snapshot id taken, the shipped changes freed, unless the
  // metanode changed meanwhile.  666 on a panicked file system.
  [[nodiscard]] Errno mnFileSync(int lockMode);
  [[nodiscard]] Errno mhFileSync(NodeIncarnation sender, uint64_t *flushVersionP, int64_t *synchedSizeP,
                                 uint32_t *syncedSnapIdP);
  // Inode flags forced through the metanode: 235 when this node is not
  // NOT_MN (nothing sent), 666 on a panicked file system.
  [[nodiscard]] Errno mnForceInodeFlags(int flags, unsigned skipBeginRecord);
  [[nodiscard]] Errno mhForceInodeFlags(NodeIncarnation sender, int flags, unsigned skipBeginRecord);
  // On the metanode: the times and block count a stat elsewhere shows.
  void readMtimeAttrs(MtimeAttrs *aP) const;
  // On the metanode (asserted, the inode valid), before another node's
  // change: a live file's inode copied into the newest snapshot; 238 from
  // the copy stops both nodes.
  [[nodiscard]] Errno mhCheckSnapshotCopy(NodeIncarnation sender);
  // Told the log position forced before a batch is sent (null: nobody;
  // the tests watch the order).
  static void (*batchLogForcedWatchP)(FileMetadata *fmP, int64_t lsn);

  // The metanode known here failed or changed: changes shipped to it and
  // not known to be written are made due again.  Always 0; object mutex
  // not held.
  Errno MetaNodeFailed();

  // ---- The inode exchange with a metanode on another node
  // (InodeExchange.C; the metanode's halves in qx/fs/MNodeInodeExchange.C).
  // The get, on a node that is not the metanode, the inode lock held:
  // the metanode's image (header and first addresses, the rest of the
  // imageLen bytes untouched) into imageP and the reply's fixed part
  // into *auxP; the synched size, modified-snapshot id and assigned
  // flags taken from it, and its flush version unless the metanode
  // changed meanwhile.  235 when the request has to be redirected (no
  // usable metanode).  Object mutex not held.
  [[nodiscard]] Errno mnGetInode(Inode *imageP, int imageLen, AuxGetInodeData *auxP);
  // The put of the cached inode's changes to the metanode: the versions
  // and the synched size from its answer unless the metanode changed
  // meanwhile, the changes counted when it began no longer dirty (later
  // ones stay).  235 when this node is or became the metanode, or has to
  // redirect; 666 on a panicked file system.  Object mutex not held.
  [[nodiscard]] Errno mnPutInode();
  // A fresh image of the metanode merged into the cached inode on a node
  // that is not the metanode: sticky flags, the larger size, the block
  // count and indirection level, the later modified-snapshot id and
  // times; nothing made dirty.  The caller holds the object mutex and the
  // flush flag.  22 (nothing merged) for an image of another file.
  [[nodiscard]] Errno mnUpdateInode(const Inode *imageP);
  // On the metanode (MNodeInodeExchange.C): the inode made valid for the
  // get of another node; and the merge of a put (image from sender), 214
  // for an image of another file state.
  [[nodiscard]] Errno mhGetInode();
  [[nodiscard]] Errno mhPutInode(NodeIncarnation sender, const Inode *imageP);

  // ---- Leaving the cache
  // Drops the chunks of the indirect-update chain whose every entry is
  // synced (all of them once the file system panicked); the caller holds
  // indirectUpdateMutex.
  void cleanIndirectUpdates();
  // The cached state of a file leaving the cache, while the open-file
  // layer holds it alone: its indirect blocks, the inode logger's state,
  // the allocators, a private directory layout, the fetch statistics and
  // the synced indirect updates go; what is left over is a fault.
  void clean();
  // Forces the log up to the highest done-record LSN of the file's
  // loggers (inode, buffers, indirect blocks, stolen descriptors): the
  // force's result, 0 when nothing is to be forced.
  [[nodiscard]] Errno forceDoneRecords(unsigned ignoreDirtyData);
  // Before the open file is compacted into the stat cache: keeps as many
  // of the file's addresses in the header as fit, inline or in up to six
  // shared blocks, and the record's own address; hdrComplete says how
  // much was kept, counted in the layer's disk-address buffer compact
  // counters by the state it was left in.
  void saveInodePtrs();
  // ---- Times, size, owner and link count (InodeTimes.C).  The caller
  // holds the inode lock.  Every setter leaves a file of a snapshot alone.
  // atime alone changes nothing on disk at once (atimeDirty); mtime and
  // ctime mark the inode changed and record the change against the latest
  // snapshot; a ctime change raises the data-management attribute event.
  void setMtime(const HiResTime &t);
  void setCtime(const HiResTime &t);
  void newCtime();
  // which: ST_* bits; tP null: now.
  void setTimes(int which, const HiResTime *tP);
  // Keeps the seconds of now in mtimeUpdateSecs.
  void set_mtimeUpdate();
  // The file changed after the latest snapshot: its inode says so from
  // the next write on.
  void updateFileModifiedSnapId();
  // Raises the size (never lowers it) with the last data block: 1 when
  // raised, else 0.  markDirty: mark the inode changed as well.
  int setFileSizeIfBigger(int64_t size, int64_t lastBlock, unsigned markDirty);
  // mask: OWN_* bits; the change time is set even when nothing changed.
  void setOwn(int mask, uint32_t uid, uint32_t gid);
  void setNlink(uint16_t n);
  // Begins a logged update of the inode's record.
  [[nodiscard]] Errno beginUpdate();
  void updateMaxStolenDoneLsn(int64_t lsn);
  enum : int
  {
    ST_atime = 0x01,
    ST_mtime = 0x02,
    ST_ctime = 0x04,
    ST_forwardOnly = 0x08,  // drop a selected time that is at or after the new one
    ST_noDirty = 0x10,      // a create preparing the inode: nothing marked changed
  };
  enum : int
  {
    OWN_keepUid = 0x04,
    OWN_keepGid = 0x20,
  };

  // ---- Dropping cached indirect blocks (DiscardIndirects.C)
  // Drops the file's cached descriptors whose block number, at any level,
  // lies in [first, last] (dittoOnly: only those whose own address is the
  // ditto address), the pseudo-indirect one included unless keepInodeBlock
  // (the inode's own addresses stay with an inode that stays cached).
  // Nothing is written: the blocks must be clean (or the file system
  // panicked).
  void discardIndirects(int64_t first, int64_t last, unsigned dittoOnly, unsigned keepInodeBlock = 0);
  // ---- The block map road (the file's metanode; other nodes fetch
  // through it)
  // The file's indirect-block access flag: one thread of this node at a
  // time works on the file's block map.  Never taken with ofP's mutex
  // held.
  // Taking a free flag and giving back one nobody waits for are one
  // atomic operation each, inline: every block lookup does both.
  void acquireIndAccessFlag()
  {
    int32_t expected = 0;
    if (!__atomic_compare_exchange_n(&indAccessFlag, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      waitForIndAccessFlag();
  }
  void releaseIndAccessFlag()
  {
    const int32_t was = __atomic_exchange_n(&indAccessFlag, 0, __ATOMIC_RELEASE);
    if (was != 1)
      releasedIndAccessFlagSeen(was);
  }
  // The flag's meetings: a thread that found it held waits for it; a
  // holder that gave back a flag marked waited for wakes the waiters.
  void waitForIndAccessFlag();
  void releasedIndAccessFlagSeen(int32_t was);
  // The level-1 (or pseudo-indirect) descriptor covering data block
  // blockNum, locked lx.  Options: 1 contents valid (the inode is reread
  // first when its lock object is not valid); 2 allocate: raise the level
  // and create missing blocks (the caller holds the inode flush); 4
  // metanode road without the access flag (becoming metanode); 8 no wait:
  // cached only, no lock wait, 308 instead of any read or fetch; 0x40 keep
  // a block the metanode reports missing.  E_HOLE for a block no block
  // maps; on failure nothing stays locked.
  [[nodiscard]] Errno accessIndirectBlock(int64_t blockNum, int options, indBlockDesc **ibdPP);
  // The contents of a descriptor accessIndirectBlock found not valid:
  // read (metanode road) or fetched from the metanode.  *ibdPP becomes
  // null when the descriptor went (deleted as missing, or given back).
  // *gaveBackP: the flag (when taken) and the descriptor were given back
  // to become the metanode; the result is that attempt's.
  [[nodiscard]] Errno fillIndBlockContents(indBlockDesc **ibdPP, int64_t blockNum, int options, bool metanodeRoad,
                                           bool takeFlag, bool *gaveBackP);
  // The fetch of sub into the locked descriptor and this node's changes
  // laid over it, under indirectUpdateMutex; *deletedP when the
  // descriptor went (no such block, nothing of this node's in it).
  [[nodiscard]] Errno fetchIntoDescriptor(indBlockDesc *ibdP, const SubIndirectBlock &sub, bool *deletedP);
  // The cached leaf blocks firstIndex..lastIndex marked invalid.
  void invalidateLeaves(int64_t firstIndex, int64_t lastIndex);
  // One batch of the first n dirty changes (with the log forced to the
  // file's last allocation first); *moreP: more dirty changes wait.
  [[nodiscard]] Errno shipBatch(const ByteRange &range, int flags, int n, bool *moreP);
  [[nodiscard]] Errno forceAllocLog();
  // A batch's sender size taken on the metanode.
  [[nodiscard]] Errno growForBatch(int64_t size);
  void releaseIndirectBlock(indBlockDesc *ibdP);
  // Ends the use of a locked descriptor that has no address: it leaves
  // the file (and stops being the pseudo-indirect block).
  void deleteIndirectBlock(indBlockDesc *ibdP);
  // The next access with option 1 reads or fetches level-1 block indIndex.
  void invalidateIndirectBlock(int64_t indIndex);
  // The block of parentLevel whose slot points to child childIndex (a data
  // block number for level 1), walking down from the lowest cached
  // ancestor, locked lx.  Options: 0x02 create missing blocks (logged);
  // 0x20 stop at the deepest existing block.  E_HOLE at a null pointer,
  // E_DATA_LOST (226) at a broken one.
  [[nodiscard]] Errno accessParentIndBlock(int parentLevel, int64_t childIndex, int options, indBlockDesc **ibdPP);
  // The part of it past a parent that is not cached: the climb to the
  // lowest cached ancestor and the walk down from there.
  [[nodiscard]] Errno walkToParentIndBlock(int parentLevel, int64_t childIndex, int options, indBlockDesc **ibdPP);
  // A walk that found no cached block at the top of the tree: reported
  // on the console; E_IO, or the lookup's own error.
  [[nodiscard]] Errno topNotReached(int parentLevel, int64_t childIndex, Errno err);
  // A new empty, dirty indirect block at (level, index) with its creation
  // logged; its address in *daP.  The caller holds the inode flush.
  [[nodiscard]] Errno createIndirectBlock(int level, int64_t index, fsDiskAddr *daP);
  // The first block of `level` at or beyond start in direction dir (+1 or
  // -1) that is cached or pointed to by an allocated pointer, locked lx;
  // null when there is none.  Whole null subtrees are skipped unread.
  [[nodiscard]] Errno accessNextIndBlock(int level, int64_t start, int dir, indBlockDesc **ibdPP);
  // The first data block after b, not beyond lastDataBlock, whose
  // pointer is allocated or broken (withDitto: or a ditto, the block a
  // snapshot's file reads from the newer version); -1 when there is none.
  int64_t nextDataBlock(int64_t b, bool withDitto = false);
  // 1 when blockNum lies beyond what the current level addresses.
  int needIndirectionLevelIncrease(int64_t blockNum) const;
  // One more level on top: the inode's slots move into a new block 0,
  // whose address becomes the inode's only pointer.  27 at level 31, or
  // at level 2 on a file system format below 8.
  [[nodiscard]] Errno increaseIndirectionLevel();
  // Stores a child indirect block's new address in its parent (or the
  // inode) under a pointer-change record; nothing is logged when the slot
  // already holds it.  tailP (may be null, prepared): frees appended to
  // the pointer change's own compound record.  allocP (may be null,
  // prepared by the caller for da with nothing locked): da's space taken
  // in memory only, logged in that compound record too, ahead of it where
  // it cannot hold.
  [[nodiscard]] Errno updateChildPointer(int indLevel, int64_t indIndex, RepDiskAddr da, FreesTail *tailP = nullptr,
                                         NewSpaceTail *allocP = nullptr);
  // Disk space for a new indirect block in the system pool, accepting
  // fewer replicas or an unbalanced placement only as far as the inode
  // flags (or the file system's state) already admit, recording it in the
  // inode flags.
  [[nodiscard]] Errno allocIndirect(fsDiskAddr *daP);
  // Frees an allocated address's replicas; lsn: the record that made them
  // unreferenced (-1 none); flags bit 0: no quota given back.  Null,
  // broken and ditto addresses free nothing.
  [[nodiscard]] Errno deallocDiskAddr(const fsDiskAddr &da, int64_t lsn, int flags);
  // Data block blockNum's address in the locked, valid level-1 (or
  // pseudo-indirect) descriptor ibdP (null: a hole), with its subblock
  // count.  resolveP (in-out, null means 1): 1 resolves a ditto address
  // through the snapshots; on return 1 when the stored address was ditto.
  // limitP (in-out): a snapshot id resolution stops at (0 none); on return
  // the snapshot id of the file whose address this is.  An address naming
  // a disk the file system does not have is refused with 214.
  [[nodiscard]] Errno getDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                           fsDiskAddr *daP, int32_t *limitP);
  // The same for a block of the file, through its indirect tree; a block
  // no indirect block covers is the null address.  daP null: the indirect
  // block is only brought into the cache.  accessFlags: more options of
  // accessIndirectBlock.
  [[nodiscard]] Errno retrieveDataBlockDiskAddr(int64_t blockNum, uint32_t *resolveP, fsDiskAddr *daP,
                                                int32_t *limitP, int accessFlags);
  // The bytes the file's blocks cover, with blocks allocated beyond its
  // last data block for SAN clients (hyper-allocated: flagged, the inode
  // flagged) and the inode's full-block count: at least (last data block
  // + 1) whole blocks, a partial last fragment only its subblocks.  Sets
  // the inode's hyper-allocated flag when the full-block count reaches
  // beyond the last data block.  Under the caller's file lock.
  int64_t sanRetrieveAllocSize(FSOperation *opP);
  // On the file's metanode, under the caller's file lock and exclusive
  // byte-range lock: a full block for every hole of blocks first to last,
  // each address flagged for SAN clients, the inode marked
  // hyper-allocated at the first (qx/fs/SanHyperAlloc.C).  The size stays.
  // 711 at a block whose address is phantom; blocks allocated before an
  // error stay.
  [[nodiscard]] Errno sanHyperAlloc(FSOperation *opP, int64_t first, int64_t last);
  // One hole's block of sanHyperAlloc; *firstP: none allocated yet.
  [[nodiscard]] Errno sanHyperAllocBlock(int64_t blockNum, bool *firstP);
  // The locked map's extents of blocks first to last (qx/fs/SanCollectDA.C),
  // one per block into extentsP in the form (2 simple, 3 canonical)
  // whose size extSize is, after the whole file was written back and
  // dropped from the cache (the client reads the disks); with allocate,
  // every hole gets a full block first (the size raised to its end).
  // *bytesP the extents' lengths added up.  238 at a hole of the simple
  // form without allocate, 711 at an address that may not be handed out,
  // a lookup's error in the simple form.
  [[nodiscard]] Errno collectDA(FSOperation *opP, int64_t first, int64_t last, int64_t blockSize,
                                int64_t sectorSize, unsigned allocate, uint32_t form, uint32_t extSize,
                                int64_t *bytesP, char *extentsP);
  // One block's extent of collectDA: its address looked up, the hole
  // allocated when asked (*lengthP then a whole block).
  [[nodiscard]] Errno collectBlockDA(int64_t blockNum, int64_t *lengthP, int64_t sectorSize, unsigned allocate,
                                     uint32_t form, char *extentP);
  // 0 when the level-1 block covering blockNum is cached, valid and has
  // an address; 1 when it may have none yet.
  int isIndBlockPossiblyNotAllocated(int64_t blockNum);
  // Slots of a block of the given level (the pseudo-indirect block at the
  // file's level), and the data blocks a tree of level L addresses.
  // Inline: every step of a walk asks.
  int indFanout(int level) const
  {
    const int L = inode.getIndirectionLevel();
    if (L == INDIRECTION_DIRECT)
      return dataPtrsPerInode;
    if (level == L)
      return indPtrsPerInode;
    if (level == 1)
      return dataBlocksPerIndirectBlock;
    return indPtrsPerIndirectBlock;
  }
  int64_t levelCapacity(int level) const;
  // Sets indDirty, counting the block in dirtyIndBufs when it was clean.
  void markIndDirty(indBlockDesc *ibdP);

  // ---- Data blocks: allocation and address updates
  // Disk space for one block of the file: nSubblocks per replica, every
  // replica of the file's current data replication, through the file's
  // data allocator (attached on first use) or, for a file whose blocks
  // are metadata, a system-pool allocator taken for this call.  Fewer
  // replicas or an unbalanced placement only as far as the inode flags
  // (or every user file's state) admit, recorded in the inode flags.
  // 28 without space, the quota's or the allocator's error otherwise;
  // the address is then empty.
  // inMemory: the space is taken in memory only, its allocation logged
  // when the address is committed (StripeGroup::commitNewSpace); for this
  // node's own file data whose block map changes it logs itself.
  [[nodiscard]] Errno allocDataBlock(int nSubblocks, fsDiskAddr *daP, bool inMemory = false);
  // Gives the data allocator back and forgets the restricted disk.
  void clearFileAllocators();
  // Resets the attached data allocator's stripe method state.
  void cleanFileAllocators();
  // Attaches allocP (the file's from now on, given back by
  // clearFileAllocators) when the file has no data allocator yet; false
  // when it has one, which stays.
  bool useDataAllocator(FileAllocator *allocP);
  // The file's data allocator; null when none is attached.
  FileAllocator *getDataAllocP() const;
  void setRestrictedAllocationDisk(int disk) { restrictedAllocationDisk = disk; }
  // Makes the indirect blocks on the way to blockNum exist (raising the
  // level as needed); asMetanode: act as the metanode.
  [[nodiscard]] Errno intendModifyIndirect(int64_t blockNum, unsigned asMetanode);
  // Stores newDA into blockNum's slot of the locked descriptor: the
  // address found there before (with its subblocks) and whether any
  // stored byte changed.  The last block's subblocks follow the new
  // address; a changed slot marks the inode and block dirty on the
  // metanode or when markDirty is set.
  void setDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, const fsDiskAddr &newDA, unsigned markDirty,
                            fsDiskAddr *oldFoundP, uint32_t *changedP);
  // Changes the address of data block blockNum to newDA.  oldDAP (may be
  // null): the address the caller expects to replace.  options: 4
  // authoritative, 8 no wait (308), others go to accessIndirectBlock.
  // ibdP: a descriptor the caller holds locked (nothing is logged then);
  // without one the caller holds the inode flush.  On the metanode the
  // change is logged as one compound record; elsewhere it is queued for
  // the metanode first.  tailP: records that end that compound record
  // (the frees of the old space, FreeWithChange), when it holds.  allocP:
  // logs newDA's space taken in memory only in that compound record too
  // (AllocWithChange), ahead of it where it cannot hold; without one, or
  // with the caller's ibdP, that allocation is logged ahead.
  [[nodiscard]] Errno updateDataBlockDiskAddr(int64_t blockNum, const fsDiskAddr *oldDAP, const fsDiskAddr &newDA,
                                              int options, indBlockDesc *ibdP, CompoundTail *tailP = nullptr,
                                              NewSpaceTail *allocP = nullptr);
  // The metanode applies queued updates *indexP..last that fall into the
  // indirect block of the first, as one batch record of at most 4096
  // bytes of entries; *indexP names the first update not applied.
  [[nodiscard]] Errno updateDataBlockDiskAddrBatch(IndirectUpdate **updates, int *indexP, int last);
  // Changes two slots together under one compound record: two blocks of
  // one file, or the same block of a file and of its snapshot (file 2).
  // The addresses to free are freed, for one file, once its slot changed,
  // with the position of the last record, which *lastLsnP receives.
  // alloc1P, alloc2P: log new1's and new2's space taken in memory only in
  // that compound record too (AllocWithChange), ahead of it where it
  // cannot hold; without one, that side's allocation is logged ahead.
  // freesP: for one file, free1's and free2's frees end that compound
  // record too (FreeWithChange, prepared here as addresses 0 and 1); the
  // replicas it cannot take, or all without one, go to the queue.
  // E_DATA_LOST (226), nothing changed, when a side keeps its pointers in
  // an inode whose record is on no disk.
  [[nodiscard]] static Errno doubleUpdateDiskAddr(OpenFile *of1P, int64_t blockNum1, fsDiskAddr free1,
                                                  fsDiskAddr new1, OpenFile *of2P, int64_t blockNum2,
                                                  fsDiskAddr free2, fsDiskAddr new2, int64_t *lastLsnP,
                                                  NewSpaceTail *alloc1P = nullptr, NewSpaceTail *alloc2P = nullptr,
                                                  FreesTail *freesP = nullptr);
  // Two blocks of this file move to the places they were just written to,
  // the block map never showing one change without the other: on the
  // active metanode doubleUpdateDiskAddr; elsewhere the metanode changes
  // both (the space forced to the log first) and this node's copy
  // follows.  Redirected, this node runs for metanode and tries again, at
  // most 10000 rounds.  The caller holds the flush flag.
  [[nodiscard]] Errno commitAddrPair(int64_t blockA, const fsDiskAddr &oldA, const fsDiskAddr &newA, int64_t blockB,
                                     const fsDiskAddr &oldB, const fsDiskAddr &newB, int64_t *lastLsnP,
                                     NewSpaceTail *allocAP, NewSpaceTail *allocBP, FreesTail *freesP = nullptr);

  // ---- Snapshot copy-on-write (SnapDitto.C, SnapInodeCopy.C)
  // This file is a snapshot's copy and *daP, block blockNum's address, is
  // ditto: *daP becomes the address the newer copies hold (OK, NULL or
  // broken), or stays ditto when the search reached *limitP (non-zero: no
  // copy of that id or newer is asked).  *limitP returns the snapshot
  // whose map answered; *resolveP as for retrieveDataBlockDiskAddr.  319
  // for copies that disagree (the address broken, the entry logged).
  [[nodiscard]] Errno getSnapDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                               fsDiskAddr *daP, int32_t *limitP);
  // The previous snapshot's inode file holds its own copy of this file's
  // inode from now on (the inode file's block copied there by the file
  // system manager when it was a hole); the inode is marked copied.
  [[nodiscard]] Errno copyInodeToPrevSnapshot();
  // The same before a change of the access time alone, made beneath the
  // file's lock (a close, a sync, a token revoke or a steal): nothing is
  // copied while the newest snapshot, being emptied, still holds its own
  // record of the inode.  Its push into the older snapshot would take the
  // older copies xw beneath this lock, while their readers hold them and
  // wait for this file on their way through the ditto addresses.
  [[nodiscard]] Errno copyInodeForAccessTime();
  // Whether the previous snapshot (past one being emptied: the one
  // before it) holds its own copy of this file's inode, asked of the file
  // system manager when this node knows of none: 0 (the inode is marked
  // copied), 238 when there is none, or the error of a look-up.
  [[nodiscard]] Errno verifyInodeWasCopied();

  // This file is the previous snapshot's copy of srcP's file, its block b
  // ditto, and the caller holds its flush flag.  Copy: the block gets new
  // space holding srcP's current data of the block (at srcAddr), written
  // and committed by the file's flush; until then the block map keeps
  // ditto.  Move: srcP's block itself is handed over and srcP's entry
  // becomes a hole, both in one logged double update (*lsnP its
  // position); only for a block srcP is about to rewrite whole.
  [[nodiscard]] Errno copyDataToSnapshot(OpenFile *srcP, int64_t b, const RepDiskAddr &srcAddr);
  [[nodiscard]] Errno moveDataToSnapshot(OpenFile *srcP, int64_t b, const RepDiskAddr &srcAddr, int64_t *lsnP);
  // This file is an active file and srcP its copy in a snapshot: block b
  // gets the snapshot's data of the block, written as a change of the
  // block (the snapshot's last block a fragment again); a hole in the
  // snapshot leaves the block as it is (SnapDataRestore.C).
  [[nodiscard]] Errno copyDataFromSnapshot(OpenFile *srcP, int64_t b);
  // What this snapshot copy holds of its own (SnapCountBytes.C), added to
  // *dataP and *indP when the count succeeds: the bytes of its data blocks
  // (the last block's fragment only) and of its indirect blocks, each
  // times its replicas; ditto, null and broken addresses hold nothing.
  // The caller holds the file's whole byte range.
  [[nodiscard]] Errno CountSnapshotFileBytes(int64_t *dataP, int64_t *indP);

  // Daemon-wide inode statistics (plain increments): reads of an invalid
  // inode, calls that found it valid, headers kept by the stat cache used
  // instead of a read, writes.
  struct InodeStats
  {
    uint64_t reads, hits, civCompleteHits, writes;
  };
  static InodeStats inodeStats;
  // The seams of the file's inode I/O and its metanode exchange: each
  // null by default (the real path), set by the tests that play the disk,
  // the module or the metanode.
  // Called by writeInode between building the image and writing it.
  static void (*writeInodeHookP)(FileMetadata *fmP);
  // The inode file of snapshot snapId, for reading the inode of a
  // snapshot's file (null answered: none reachable).
  static LLOpenFile *(*snapshotInodeFileHookP)(int32_t snapId);
  // The private inode buffers of the flag operations (len bytes; null
  // answered: none could be had, as when memory runs out).
  static Buffer *(*newInodeBufferP)(int len);
  // Asked at each step of MetaNodeBegin (1 inode read or merge, 2 each
  // queued update, 3 before the versions restart): a nonzero answer fails
  // it with that error.
  static Errno (*metaNodeBeginStepP)(int step);
  // Answer in place of mnGetInode and mnPutInode.
  static Errno (*mnGetInodeAnswerP)(FileMetadata *fmP, Inode *imageP, int imageLen, AuxGetInodeData *auxP);
  static Errno (*mnPutInodeAnswerP)(FileMetadata *fmP);
  // Answers in place of writeIndirect; called just before an indirect
  // block's disk write.
  static Errno (*writeIndirectAnswerP)(FileMetadata *fmP, indBlockDesc *ibdP, int options);
  static void (*indWriteHookP)(FileMetadata *fmP, indBlockDesc *ibdP);
  // Told, in place of the module, each time an address update asks the
  // module to refresh its copy of the inode (the flags of kxUpdateOSNode).
  static void (*osNodeRefreshHookP)(FileMetadata *fmP, int flags);

  // Registers the block map's log record types and sets up the class's
  // inode I/O buffer.  Once per daemon: 0, or the log registry's error.
  [[nodiscard]] static Errno classInit();
  static StaticThMutex InodeIOBufMutex;  // "Inode I/O buffer"
  static Buffer *InodeIOBufP;            // 4096 bytes

  // ---- Creating a file (FileCreate.C).  The caller holds the new file's
  // inode lock exclusively; the inode is deleted (status 0) and valid.
  // Turns it into the new file's inode in memory: level 1 with an empty
  // pseudo-indirect block of the next generation (a device: level 0, its
  // number (major << 8 | minor in *devP) in the device word, size 4),
  // times, owner, mode, replicas, pool and ACLs from the arguments.  12
  // when the pseudo-indirect block cannot be had (nothing changed).
  [[nodiscard]] Errno createFilePrepare(int fblockSize, int curMetaReplicas, int maxMetaReplicas,
                                        int curDataReplicas, int maxDataReplicas, int dataPoolIndex,
                                        uint32_t filesetIdArg, const HiResTime &createTime, uint32_t uidArg,
                                        uint32_t gidArg, int status, uint32_t mode, const uint16_t *devP,
                                        uint32_t extendedAclArg, uint32_t defaultAclArg);
  // Gives the prepared inode its status and generation and marks it
  // changed; filesetRoot nonzero: the root directory of a fileset.
  void createFileFinish(int status, unsigned filesetRootArg);
  // The same for an inode recreated from an attribute record (checked by
  // decodeIattr): its generation, owner, link count, pool and fileset.
  void createInodeFinish(int status, const kova_iattr *iattrP);
  // Undoes a prepared create: block 0 freed when it was allocated, size 0.
  void createFileCancel();
  // 1 when the file is one of the file system's own metadata files.
  int isMetadataFileInode(uint32_t mode) const;

  // ---- Replication factors and pool (ReplicationChange.C).  The caller
  // holds the inode lock xw and the inode is valid.  Each 0 keeps the
  // file's factor, pool -1 its pool.  22 with the reason filled when the
  // change is refused (nothing changed), else 0 or the error of giving
  // back surplus space or of writing the inode.  A file with data is
  // marked for its restripe.
  [[nodiscard]] Errno changeReplicationFactors(int dataReplicas, int maxDataReplicas, int metaReplicas,
                                               int maxMetaReplicas, int poolId, qxfattrReasonCodeInfo *rcP);
  // The file's current pool id: 0 on a file system without pools, -1 for
  // an index that names no pool record.
  int currentPoolId() const;

  // ---- Destroying a file (FileDestroy.C).  The caller holds the file
  // exclusively on its metanode.  Frees every data and indirect block and
  // logs the inode's change to deleted; 22 for an invalid inode, 0 (and
  // nothing done) for one already deleted.  The result of clearing the
  // extended attributes is returned when everything else succeeded.
  // tailP (may be null): where the data blocks of a file whose pointers
  // are all in its inode are freed in the destroy's own compound record,
  // so that a replay has the destroy and the frees or neither.
  [[nodiscard]] Errno destroyFile(FreesTail *tailP = nullptr);
  // Frees the data blocks addressed by the locked, valid level-1 (or
  // pseudo-indirect) block; the pointers stay.  tailP: the replicas it
  // freed already are left alone.
  Errno destroyDataBlocks(indBlockDesc *ibdP, const FreesTail *tailP = nullptr);
  // For a directory: a done record of each data block the locked, valid
  // level-1 (or pseudo-indirect) block addresses, logged before the
  // destroy frees them, out of rsvP (reserveDirBlocksDone, for at most n
  // blocks, before anything of the file is locked).
  [[nodiscard]] Errno logDirBlocksDone(indBlockDesc *ibdP, LogReservation *rsvP);
  [[nodiscard]] Errno reserveDirBlocksDone(LogReservation *rsvP, int64_t n);
  // The data blocks of a file whose pointers are all in its inode handed
  // to tailP to be freed in the destroy's record; false when there are
  // none (or no memory to list them).
  [[nodiscard]] bool prepareDestroyFrees(FreesTail *tailP);
  // The same for the data blocks the locked, valid block ibdP (level 1
  // or the inode's own) names; ibdP is released before tailP is
  // prepared, in every case.
  [[nodiscard]] bool prepareBlockFrees(indBlockDesc *ibdP, FreesTail *tailP);
  // Drops the inode flags a truncation made pointless: 1 when it changed
  // (and dirtied) the inode, else 0.
  int resetInodeFlagsAfterTrunc();
  // A file truncated to size 0 that still counts blocks (and is not
  // allocated beyond its size for SAN clients): file system error 101 is
  // recorded and the counts become 0 (Truncate.C).
  void logAndFixDataBlocks();

  // ---- The file attribute record (FileAttrRecord.C).  The inode must be
  // valid; len at least the record's 104 bytes.
  void cachedInode2iattr(char *bufP, int len) const;
  void cachedInode2iattr(kova_iattr *rP) const;

  // ---- The dump command's view of the metadata (OpenFileDump.C); the
  // indirect blocks and the queued indirect updates are listed only when
  // the mutexes that guard those lists are free.  verbose: each indirect
  // block's addresses too.
  void xcdb(unsigned verbose) const;

  // ---- Accessors
  OpenFile *getOfP() const { return ofP.get(); }
  bool isInodeHeaderValid() const { return inode.hdrComplete != civNone; }
  int64_t getFileSize() const { return inode.fileSize; }
  uint32_t getMode() const { return inode.mode; }
  uint32_t getOwnerUid() const { return inode.uid; }
  uint32_t getOwnerGid() const { return inode.gid; }
  uint32_t getNlink() const { return inode.nlink; }
  GenNum getGeneration() const { return inode.generation; }
  int64_t getLastDataBlock() const { return lastDataBlock; }
  // The file size and last data block read together.
  void getFileSizeAndLDB(int64_t *sizeP, int64_t *lastBlockP) const
  {
    *sizeP = inode.fileSize;
    *lastBlockP = lastDataBlock;
  }
  int getInodeStatus() const { return inode.getStatus(); }
  int getIndirectionLevel() const { return inode.getIndirectionLevel(); }
  int getMaxHashLevel() const { return IB_dirMaxHashLevel.get(inode.hashBits); }
  int getLastBlockSubblocks() const { return inode.lastBlockSubblocks; }
  int getDataBytesPerFileBlock() const { return dataBytesPerFileBlock; }
  int getLog2DataBytesPerFileBlock() const { return log2DataBytesPerFileBlock; }
  int getSubblocksPerFileBlock() const { return subblocksPerFileBlock; }
  int getFragmentSubblocks() const { return fragmentSubblocks; }
  uint32_t getExtendedAcl() const { return inode.extendedAcl; }
  uint32_t getDefaultAcl() const { return inode.defaultAcl; }
  int32_t getFilesetId() const { return filesetId; }
  void setFilesetId(int32_t id) { filesetId = id; }
  uint32_t getFileModifiedSnapId() const { return inode.fileModifiedSnapId; }
  uint32_t getDataCopiedSnapId() const { return inode.dataCopiedSnapId; }
  uint32_t getInodeCopiedSnapId() const { return inodeCopiedSnapId; }
  bool isInodeCopiedSnapIdValid() const { return inodeCopiedSnapIdValid != 0; }
  int getCurrentMetadataReplicas() const { return inode.currentMetadataReplicas; }
  int getMaxMetadataReplicas() const { return inode.maxMetadataReplicas; }
  int getCurrentDataReplicas() const { return inode.currentDataReplicas; }
  int getMaxDataReplicas() const { return inode.maxDataReplicas; }
  int getDataPoolIndex() const { return inode.dataPoolIndex; }
  int getXAttrSummaryBit() const { return IB_hasXAttr.get(inode.summaryBits); }
  // ---- Extended attributes (qx/fs/xattr/XAttr.C).  The caller holds the
  // file's inode lock in a mode that changes the inode.  hasXAttr set or
  // cleared (clearing also clears dmOpaqueAttrSummary); setting flushes
  // the file first.
  [[nodiscard]] Errno setXAttrSummaryBit(int value, int64_t lsn);
  // hasXAttr (with setHasXAttr) and the summary flags 0x01..0x20 applied;
  // a change flushes the file.
  [[nodiscard]] Errno setXAttrBits(int setHasXAttr, int summaryFlags, int64_t lsn);
  // The values of count attributes of application appId: each length -1
  // when the attribute is missing, else the full length (the copy is cut
  // at the buffer).  22 for a name longer than 254 bytes.
  [[nodiscard]] Errno getAttrs(int appId, int count, struct XAttrArg *attrsP);
  // 1 when the file's attribute "DIRECTIO" of application 3 asks for
  // direct I/O (bit 0 of its first byte), else 0; a file without hasXAttr
  // reads nothing, and an attribute that cannot be read asks for nothing.
  int checkDioAttr();
  // The attributes of application appId listed (xattrListBlock): in,
  // *countP the room of the two length arrays and the byte counts the
  // room of the buffers; out, the totals of all and *returnedP those
  // copied.  A file without attributes lists none.
  [[nodiscard]] Errno getAllAttrs(int appId, int *countP, int *returnedP, char *namesP, int *nameBytesP,
                                  int *nameLensP, char *valuesP, int *valueBytesP, int *valueLensP);
  // Sets (a value length of 0 or more) or removes (negative) count
  // attributes of application appId, the summary flags applied; the log
  // forced through the changes made, also after an error.  22 for a name
  // above 254 or a value above 1022 bytes, 7 when one does not fit.
  [[nodiscard]] Errno setAttrs(int appId, int summaryFlags, int count, const struct XAttrArg *attrsP);
  bool isAtimeDirty() const { return atimeDirty != 0; }
  int getMtimeUpdate() const { return mtimeUpdate; }
  void setMtimeUpdate(int v) { mtimeUpdate = static_cast<uint8_t>(v); }
  uint32_t getMtimeUpdateSecs() const { return mtimeUpdateSecs; }
  void incIndChangeCount() { indChangeCount++; }
  void incDirtyDataBufs() { __atomic_add_fetch(&dirtyDataBufs, 1, __ATOMIC_SEQ_CST); }
  // A device's (major << 8) | (minor & 0xFF); 0 for other files.
  uint32_t getRdev() const;
  // The inode flags in the form used outside the file system layer.
  uint32_t getInodeFlags() const;
  // The flag word of the cached header's bytes 10 and 32.
  uint32_t inodeFlagsFromHeader() const;
  // The flag word of an inode's bytes 10 and 32.
  static uint32_t flagWord(uint8_t flagBits, uint8_t placeBits);

 private:
  // The checks and derivations of a freshly imported header (image: the
  // bytes the error log is given; checkSizes: the size fields came from
  // disk or the caller, not from the stat cache).
  [[nodiscard]] Errno deriveGeometry(const char *imageP, int len, bool checkSizes);
  // The replica, pointer-count and size checks of a header imported from
  // an image (blockBytes: the file's block size): the four fan-out counts
  // and the last data block, or 214 with one error-log entry.
  [[nodiscard]] Errno checkHeader(const CachedInodeHeader &h, int blockBytes, const char *imageP, int len,
                                  bool checkSizes, int32_t counts[4], int64_t *lastP) const;
  // The pseudo-indirect block of the level with the slots of the image,
  // or (null) the header's first 4 - recReplicas inline addresses and
  // null ones.
  [[nodiscard]] Errno loadPseudoIndirect(const Inode *imageP, int recReplicas, int level);
  // Gives the shared blocks of a civCompleteX header back.
  void freeAddrBlocks();
  void raiseAttributeEvent();
  void resetState();
  // Sets flags (IF_*) in an inode's bytes 10 and 32.
  static void setFlagBits(uint8_t *flagBitsP, uint8_t *placeBitsP, uint32_t flags);
  // The inode file that holds the file's record (errors: 2 for a file of
  // a snapshot, 228 when the file system has none open).
  LLOpenFile *inodeFileOf(Errno *errP) const;
  [[nodiscard]] Errno forceInodeFlagsOnMnode(uint32_t flags, unsigned noBeginRecord, unsigned local);
  bool loggedUpdatesUnwritten(LogFile *logP);
  // The merge's times: each the later of the local and the cached one.
  void mergeLaterTimes(const CachedInodeHeader &local, bool withAtime);
  // Gives the pseudo-indirect block back to the descriptor cache.
  void dropPseudoIndirect();
  // The attribute record's pool id and quota-file flags.
  int32_t iattrPoolId() const;
  uint16_t iattrQuotaFlags() const;
  // Clears a descriptor's dirty indication, counting it out of
  // dirtyIndBufs when it was set.
  void clearIndDirty(indBlockDesc *ibdP);
  // The level-1 blocks of a file of level 2 or more, cleared before its
  // destroy is logged; tailP (may be null, renewed for each block): a
  // regular file's data blocks freed in the record that clears the
  // pointer to their level-1 block.  Each cleared block, once its done
  // record is logged, goes into clearedP (room for cap, *nClearedP
  // counts them) to be freed with the destroy, the others (and all when
  // clearedP is null) to the deallocation queue.
  [[nodiscard]] Errno destroyLevel1Blocks(FreesTail *tailP, fsDiskAddr *clearedP, int cap, int *nClearedP);
  // The n level-1 blocks destroyLevel1Blocks cleared freed: those tailP
  // (may be null) freed in the destroy's record are left alone.
  void freeClearedBlocks(const FreesTail *tailP, const fsDiskAddr *clearedP, int n);
  // The blocks of levels 2 and up, freed after it at destroyLsn.
  [[nodiscard]] Errno destroyUpperBlocks(int64_t destroyLsn);
  // ---- Write-back helpers (IndirectWriteBack.C)
  // The pseudo-indirect block's changes go to disk with the inode.
  void handPseudoDirtyToInode(indBlockDesc *ibdP);
  // The data blocks a block of the level spans.
  int64_t levelSpan(int level) const;
  // A cached buffer of the file holds an uncommitted new address.
  bool hasUncommittedBuffer();
  // Surplus block ibdP of the level (locked) unlinked from its parent and
  // freed; *nextP: where the search goes on.
  [[nodiscard]] Errno removeSurplusBlock(int level, indBlockDesc *ibdP, int64_t *nextP);
  // An empty file, or a one-block file of level 2, lowered to level 1.
  [[nodiscard]] Errno lowerEmptyFile(LogReservation *rsvP);
  [[nodiscard]] Errno lowerOneBlockFile(LogReservation *rsvP);
  // Its part under the indirect-access flag: block 0 is the top, the
  // level 1; the space the block had in *freeDAP, the level's record in
  // *lsnP.
  [[nodiscard]] Errno makeBlock0TheTop(LogReservation *rsvP, fsDiskAddr *freeDAP, int64_t *lsnP);
  [[nodiscard]] Errno appendLevelChange(LogFile *logP, const RepDiskAddr &firstPtr, int64_t *lsnP);
  void retireOldPseudo(indBlockDesc *oldP);
  void restorePseudo(indBlockDesc *newP, indBlockDesc *oldP);
  void unlockNewPseudo(indBlockDesc *newP);
#else
 public:
  // The address of data block blockNum for the module's direct transfers
  // (qx/kernext/kDoDirectio.C): read from the level-1 indirect block this
  // node caches, or asked of the daemon (request 121) when it is not
  // cached or busy.
  [[nodiscard]] Errno kRetrieveDataBlockDiskAddr(KernelOperation *kopP, int64_t blockNum, fsDiskAddr *daP);
  // Whether the file's attribute "DIRECTIO" of application 3 asks for
  // direct I/O (bit 0 of its first byte), read by the module's open with
  // the file's inode lock held; a file without attributes, or whose
  // attribute cannot be read, asks for nothing.
  bool kCheckDioAttr(KernelOperation *kopP);
#endif
};
static_assert(offsetof(FileMetadata, inode) == 8);
static_assert(offsetof(FileMetadata, inodeDAm) == 232);
static_assert(offsetof(FileMetadata, inodeLogger) == 280);
static_assert(offsetof(FileMetadata, lastDataBlock) == 408);
static_assert(offsetof(FileMetadata, nextIndBlockP) == 452);
static_assert(offsetof(FileMetadata, fetchStats) == 476);
static_assert(offsetof(FileMetadata, flushVersion) == 576);
static_assert(offsetof(FileMetadata, metadataCond) == 648);
static_assert(sizeof(FileMetadata) == 664);

#endif
