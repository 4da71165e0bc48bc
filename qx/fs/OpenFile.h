// An open file: the cached object of one file (one inode of one snapshot
// of one file system) in the segment shared with the module, an entry of
// the open-file cache (object class 2) keyed by its stripe group's id (key
// words 0 and 1), inode number (word 2) and snapshot id (word 3).  The
// record grows with the open-file cache; the daemon and the module read it
// through this one definition, its pointers in 4-byte segment form.
#ifndef QX_FS_OPENFILE_H
#define QX_FS_OPENFILE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/DataShipState.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class BufferDesc;
class FluxarMNodeState;
class FSOperation;
class FileSystem;
class KernelOperation;
class OpenInstance;
class StripeGroup;
struct cxiXmem_t;
struct DirectWriteBlock;
class fsDiskAddr;
struct FileUID;
struct ByteRange;
struct RevokeReq;
struct dsHintRequestInfo;

// The values of OpenFile::vfsReference.  A kernel inode that goes with
// the file's last link travels to the daemon as an inode delete carrying
// one use of the file; the mark says so until the request gives that use
// back, whatever drops the kernel's inode meanwhile (and whatever new
// kernel inode of the file is made and dropped meanwhile: only INODE is
// set over NONE and cleared), so that the use is given back exactly once
// and the file is destroyed when its last use ends.
enum VfsRef : uint8_t
{
  VFS_REF_NONE = 0,      // the kernel holds no inode of the file
  VFS_REF_INODE = 1,     // the kernel holds an inode of the file
  VFS_REF_DELETING = 2,  // its inode went; the inode delete holds a use
};

class OpenFile : public CacheObj
{
 public:
  // Registers the open-file service (FileMsgService.h) once at the
  // daemon's start; a failure ends the daemon.
  static void classInit();

  int32_t filesetId;
  // The mounted file system of the file.
  SXPtr<FileSystem> fsP;
  // The inode image, block map and dirty counts.
  FileMetadata metadata;
  // What the buffer cache uses besides: the file's list of its buffer
  // descriptors (under the object mutex, with a count of its changes;
  // its dirty buffers are counted in the metadata), whether direct I/O
  // must flush first,
  // whether it is mapped for writing, the thread holding its flush flag
  // (0: none) and its generation number.
  SXPtr<BufferDesc> firstBufferP;
  int32_t bufferListChangeCount;
  // The head of the file's open instances, linked through their nextoiP
  // (under the object mutex).
  SXPtr<OpenInstance> firstoiP;
  uint8_t dioFlushNeeded;
  uint8_t mappedRW;
  // The flush flag: 1 while one thread (inodeFlushHolder) writes back or
  // reshapes the file's buffers and inode; waiters on inodeFlushCond.
  uint8_t inodeFlushFlag;
  uint8_t rsvd;
  int32_t inodeFlushHolder;
  uint32_t genNum;
  ThCond inodeFlushCond;  // "wait for inodeFlushFlag", on the object mutex
  // The file's neighbours in its file system's list of open files (under
  // the file system's mutex).
  SXPtr<OpenFile> fsNextP;
  SXPtr<OpenFile> fsPrevP;
  // The file's lock objects, at the offsets the cache's object types are
  // registered at: inode (its status tells whether the cached inode may be
  // trusted), a slot that is not used (the metanode token, larger than a
  // lock object, sits at the end so that no other offset moves), DMAPI,
  // two slots not used (the SMB open and oplock objects, larger too, sit
  // at the end as well); then the data and the fcntl byte-range objects.
  LkObj inodeLk;
  uint8_t rsvdLk[sizeof(LkObj)];
  LkObj dmLk;
  uint8_t rsvdSmbLk[2 * sizeof(LkObj)];
  BrObj brLk;
  BrObj fcntlLk;
  // The kernel holds an inode of this file (a VfsRef value); the file was
  // bound without being counted against the cache (so it is not
  // uncounted when it leaves); its last link went while it was open, so
  // the release of its last use destroys it; the kernel's last access
  // (seconds).
  uint8_t vfsReference;
  uint8_t notCounted;
  uint8_t destroyOnLastClose;
  uint8_t rsvdBind;
  uint32_t vfsAccess;
  // The sync iteration at which the file entered the cache, and at which
  // the sync's data pass and inode pass last handled it.
  int32_t syncIterInit;
  int32_t syncIterLastData;
  int32_t syncIterLastFile;
  int32_t rsvdSyncIter;
  // The LSN of the last logged change of the inode's status fields that
  // may not be forced yet (0: none); cleared once the inode is written or
  // the log forced through it.
  uint64_t inodeStatusFieldChangeLSN;
  // Attached open instances of the file plus the temporary holds their
  // deletion takes (under the object mutex; also under the "FS global"
  // mutex while an instance attaches or detaches).
  int32_t openInstCount;
  // The module's handle of the file's memory mapping, and whether its
  // mapped pages must be written back before the file's buffers.
  uint32_t mmapDataP;
  uint8_t invalidateCachedPages;
  uint8_t rsvdFlush[3];
  // Open instances of the file opened for direct I/O, counted up by the
  // open (the daemon's or the module's) and down by the close that runs
  // the instance's whole close; changed atomically.
  int32_t dioCount;
  // The highest allocation LSN an open instance was created with.
  int64_t lastAllocLsn;
  // The metanode token: whether this node is the file's metanode.
  MNodeToken mnodeLk;
  // The SMB open (share modes) and oplock objects, and the module's count
  // of breaks of exclusive oplocks or delegations of the file's instances
  // in progress (the daemon only reads it).
  LkObjSMB smbOpenLk;
  SMBOpLkLkObj smbOpLkLk;
  int32_t nBreaksInProgress;
  int32_t rsvdBreaks;
  // The byte-range locks of the file's users on this node, over the
  // file's byte-range token (brLk); bound to the token domain when the
  // file is bound.
  BRL brl;
  // The file's data-shipping state on this node (the module reads its
  // mode), and the run's bookkeeping when this node holds it (daemon
  // memory, null elsewhere); both changed under the object mutex or the
  // file lock.
  DataShipOpenFileState dsOFState;
  DPtr<DataShipMetaNodeState> dsMNStateP;
  // Record access (OpenFileRecords.C), set by initForRecOriented for a
  // file opened with a record size: the record's bytes, the sectors each
  // record takes on disk (-1 unless sector-aligned), the records of one
  // file block and whether records start on sector boundaries.  Not set
  // by the constructor: only record files read them.
  int32_t recordSize;
  int32_t sectorsPerRecord;
  int32_t recordsPerBlock;
  uint32_t sectorAligned;
  // Record locks: the layer's lock object of the file (0 while no record
  // lock was asked for on this node), which the daemon names in its own
  // lock calls; the kernel thread acquiring the fcntl token (0: none; at
  // most one per file) and the condition the others wait on.
  uint64_t recLockObj;
  int32_t fcntlAcquirer;
  int32_t rsvdFcntl;
  ThCond fcntlAcquireCond;  // "Fcntl Acqire Condvar", on the object mutex
  // The file's SAN file-sharing state on this node; set up with its
  // binding.
  FluxarOpenFileState sanOFState;
  // On the file's metanode while SAN clients hold its map through some
  // node: its SAN state there (FluxarMNodeState.h; daemon memory, null
  // when none), and the condition its state lock's waiters wait on.
  DPtr<FluxarMNodeState> sanMNOFStateP;
  ThCond sanOFStateCond;  // "Fluxar OF State condvar", on the object mutex

#ifndef KOVA_KERNEL
  explicit OpenFile(MutexName name)
    : CacheObj(name), filesetId(-1), metadata(this), bufferListChangeCount(0),
      dioFlushNeeded(0), mappedRW(0), inodeFlushFlag(0), rsvd(0), inodeFlushHolder(0), genNum(0),
      inodeFlushCond(&mutex, 45),  // "wait for inodeFlushFlag"
      inodeLk(this, objTypeInode), rsvdLk{}, dmLk(this, objTypeDMAPI), rsvdSmbLk{}, brLk(this, objTypeBR),
      fcntlLk(this, objTypeFcntl), vfsReference(0), notCounted(0), destroyOnLastClose(0), rsvdBind(0), vfsAccess(0),
      syncIterInit(0), syncIterLastData(0), syncIterLastFile(0), rsvdSyncIter(0),
      inodeStatusFieldChangeLSN(0), openInstCount(0), mmapDataP(0), invalidateCachedPages(0),
      rsvdFlush{0, 0, 0}, dioCount(0), lastAllocLsn(0), mnodeLk(this),
      smbOpenLk(this, objTypeSMBOpen), smbOpLkLk(this), nBreaksInProgress(0), rsvdBreaks(0), brl(this),
      recordSize(0), sectorsPerRecord(-1), recordsPerBlock(0), sectorAligned(0), recLockObj(0), fcntlAcquirer(0),
      rsvdFcntl(0), fcntlAcquireCond(&mutex, 105),  // "Fcntl Acqire Condvar"
      sanOFStateCond(&mutex, 106)  // "Fluxar OF State condvar"
  {
    fsP = nullptr;
    firstoiP = nullptr;
    firstBufferP = nullptr;
    fsNextP = nullptr;
    fsPrevP = nullptr;
    dsOFState.init();
    dsMNStateP = nullptr;
    sanMNOFStateP = nullptr;
  }
#endif

  uint32_t getInodeNum() const { return key.w[2]; }
  int32_t getSnapId() const { return static_cast<int32_t>(key.w[3]); }
  int32_t getFilesetId() const { return filesetId; }

#ifndef KOVA_KERNEL
  // Takes the flush flag for the calling thread; with mutexHeld the caller
  // holds the object mutex (and holds it on return).  With noWait, 54
  // (E_WOULDBLOCK) while another thread holds it; otherwise waits.  A
  // failing wait's error (a broadcast at shut-down) comes back with the
  // flag untouched.  The holder never waits for itself.
  [[nodiscard]] Errno AcquireFlushFlag(uint32_t mutexHeld, uint32_t noWait);
  // Moves a direct transfer between the caller's pinned buffer (bufP,
  // reached through xmemP only by the disk I/O) and the disks, block by
  // block; dioOp 0 a read, 1 a write, 2 a page-out (OpenFileDirectIO.C).
  // *bytesDoneP counts the bytes moved, also when an error ends it:
  // E_HOLE or 697 leave the rest to the buffer cache.
  [[nodiscard]] Errno doDirectio(int32_t dioOp, int64_t offset, uint32_t length, char *bufP, cxiXmem_t *xmemP,
                                 uint32_t *bytesDoneP);
  [[nodiscard]] Errno directioThroughBuffer(int32_t dioOp, int64_t blockNum, int64_t inBlock, uint32_t pass,
                                            int nSectors, const fsDiskAddr &found, char *bufP, cxiXmem_t *xmemP);
  // The steps of such a write (DirectWriteBlock.h), and several blocks'
  // writes in flight together.
  [[nodiscard]] Errno directWritePrepare(int32_t dioOp, DirectWriteBlock *wP);
  [[nodiscard]] Errno directWriteFinish(DirectWriteBlock *wP, Errno result, bool *gotFlushFlagP);
  [[nodiscard]] Errno directWriteBatch(DirectWriteBlock *ws, int n, cxiXmem_t *xmemP, uint32_t *bytesDoneP);
  // The online check's report of the addresses the file's cached
  // buffers and indirect blocks hold in memory (OpenFileIncore.C): each
  // valid buffer's synched and assigned address, then the metadata's
  // own, each given to report (null: the online check's map,
  // updateOnlineFsckMap).  0, or a descriptor lock's error.
  [[nodiscard]] Errno recordIncoreAllocations(Errno (*report)(StripeGroup *sgP, const fsDiskAddr &da) = nullptr);
  // Gives the calling thread's flush flag back and wakes one waiter.
  void ReleaseFlushFlag(uint32_t mutexHeld);

  // The SAN state lock of the file's metanode state (FluxarMNodeState.h):
  // the object mutex taken, then the state marked locked once no other
  // thread holds it.  0, or 2 when the file has no state; either way the
  // caller holds the mutex and calls unlockSanMNodeState.
  [[nodiscard]] Errno lockSanMNodeState();
  // The mark cleared (when the state exists), the waiters woken, the
  // mutex released.
  void unlockSanMNodeState();
  // Under the state lock: the state removed unless it is pinned (its
  // metanode instance detached, its open instance deleted with the lock
  // given up meanwhile), the waiters woken.  Nothing without a state.
  void doSanClearMNState();
  // On the metanode: the other holders of the file's metanode token write
  // the file back, then this node does (SAN clients read the disks).
  [[nodiscard]] Errno sanFlushFile();
  // On the metanode: every controller hold of the file's map ended on
  // every node (before the file is changed under SAN clients).
  [[nodiscard]] Errno sanUnlockMap();
  // Returns once no thread holds the flush flag (takes it and gives it
  // back); a failing wait's error.
  [[nodiscard]] Errno WaitFlushFlag(uint32_t mutexHeld);

  // Binds this entry, not yet cached, to the file: resets the file's
  // state, counts it against the cache (stealing a file when it is full;
  // a quota file is bound uncounted instead), appends it to its file
  // system's list and sets cached.  The steal's error other than 692 comes
  // back with the entry unbound.
  [[nodiscard]] Errno InitOpenFile(const FileUID &fileId, StripeGroup *sgArgP);
  // Asks the module to drop its inode of the file: 0, or 16 while the
  // module still uses it (vfsReference stays set).  A mark of an inode
  // delete on its way stays for the request, which gives its use back.
  [[nodiscard]] Errno invalidateVFSReference(int flags);
  bool isNotCached() const { return cached == 0; }
  // The descriptor of block blockNum, locked in *lmP (requested in,
  // granted out), its disk address known unless it is the ditto address;
  // with LO_CREAT a block without one gets a descriptor attached to the
  // file (reclaiming another beyond the descriptor limit).  2 without
  // LO_CREAT for a block with none; any error leaves nothing held.
  // Beside the lock flags: look the block up without resolving a ditto
  // address, and ask the block map for its option 0x40.
  static constexpr int abNoDittoResolve = 0x40000;
  static constexpr int abLookupOpt40 = 0x80000;
  [[nodiscard]] Errno acquireBuffer(int64_t blockNum, BufferDesc **bdPP, int *lmP, int flags);
  // The module's fetch of one block of the file without an open instance
  // (BufferFetch.C): a read makes [fileOffset, + nBytes) valid, a write
  // prepares it for the module's copy (new space, the bytes it leaves
  // read) under the flush flag when it is free or needed.  On success
  // *bdPP holds the block locked in mode (xw or lx for a write); 22 for a
  // range outside the block, a read past the last block, a write past a
  // fragment last block or in another mode.
  [[nodiscard]] Errno fetchRandomBuffer(int64_t block, int mode, int64_t fileOffset, int32_t nBytes, bool isRead,
                                        FSOperation *opP, BufferDesc **bdPP);
  // Commits the committed addresses of the file's buffers that went stale
  // (each buffer locked lx in turn, the walk restarted when the list
  // changes), so that the block map may grow past them.  A commit that
  // fails leaves its buffer stale for a later flush.
  void CleanStaleBuffers();
  // The module's toss of the file's cached blocks in range (FileHandlers.C):
  // under the flush flag each one written back when dirty, its surplus
  // space given back, then discarded; the flush's result.
  [[nodiscard]] Errno tossBuffers(const ByteRange &range);

  // ---- Write-back of the file's buffers (FileFlush.C): the dirty
  // buffers of range written (FLUSH_* options), their surplus space given
  // back or the buffers discarded as the options ask.  Every buffer is
  // tried; the last error is returned.  writtenCountP, skippedCountP:
  // raised by the buffers written and left for a later sync pass.
  // writtenRangeP (in and out): narrowed so that it reaches no selected
  // buffer outside range.  The caller holds the flush flag whenever
  // buffers may be written.
  [[nodiscard]] Errno flushAllBuffers(int options, const ByteRange &range, int *writtenCountP, int *skippedCountP,
                                      ByteRange *writtenRangeP);

  // ---- Per-file state (FileState.C)
  // The disk space of the buffers holding an uncommitted new address:
  // subblocks times replicas of their assigned and of their committed
  // addresses, from one walk over an unchanged buffer list.
  [[nodiscard]] Errno FindAllocDiffs(int64_t *assignedP, int64_t *synchedP);
  // Cuts the last block's space to what the file size needs, through
  // the operation's buffer slot.
  [[nodiscard]] Errno shrinkLastBuffer(FSOperation *opP);
  // Makes the block map agree with every cached buffer before blocks are
  // freed (Truncate.C): each buffer locked lx in turn, a stale committed
  // address committed, a dirty address's indirect blocks made ready; the
  // walk restarts when the list changes.  *maxBlockP (when given) raised
  // to the largest block seen.  A buffer that cannot be locked fails the
  // check with the lock's error after the walk.
  [[nodiscard]] Errno CheckBufferAddrs(int64_t *maxBlockP);
  // The access stamp in seconds, stamped now when it was never set.
  uint32_t get_vfsAccess();

  // ---- The file's byte-range token (OpenFileBRT.C)
  // At least `required`, and as much of `desired` as is granted, in
  // `mode` (BRLock modes); both ranges whole granules.  Off the metanode
  // the block addresses of the granted range are fetched as well.
  [[nodiscard]] Errno acquireBRT(ByteRange desired, ByteRange required, int mode);
  // Gives the token over `range` back so far that a request in `mode`
  // elsewhere can be granted: down to ro for ro (dirty data written and
  // kept), to nl for xw (written, dropped, and the log forced through
  // every change of the range).  Called with the byte-range lock held
  // over the range; revokeP (null for a voluntary release) is answered;
  // flags are the token's (0x1: voluntary); desrangeP (in and out) a
  // wider range to give back too, narrowed to what could be written.  A
  // failed write-back or log force panics the file system, answers the
  // revoke 666 and keeps the token.
  [[nodiscard]] Errno relinquishBRT(ByteRange range, int mode, RevokeReq *revokeP, int flags,
                                    ByteRange *desrangeP);
  // The token given back over `range` under an xw release lock (brFlags
  // besides); the lock's error when it cannot be had.
  [[nodiscard]] Errno releaseBRT(ByteRange range, int flags);

  // ---- The fsync of one file (SyncFile.C): asks the other nodes that
  // may hold dirty state of the file to flush it with the options; for a
  // file system of another cluster through the file's metanode unless
  // this node is or becomes it.  12 when the node lists can't be made; a
  // send with failures gives the first error a reply carries, or 5.
  [[nodiscard]] Errno broadcastSyncMsg(int options);

  // ---- Data shipping (DataShipRun.C).  The run state's busy mark: the
  // lock waits while another thread holds it and returns with the object
  // mutex held (the mark set when the file has a run state); the unlock
  // clears it, broadcasts and releases the mutex.
  void lockDSMNodeState();
  void unlockDSMNodeState();
  // This node's state of the file to `mode` (the caller holds the file
  // lock, not the mutex): mode 3 copies the mapping and makes this node's
  // agent instance when it serves a slot; the other modes drop the
  // mapping, and 0 and 2 hand the agent instance out through agentPP (the
  // caller closes it).  12 when the mapping cannot be made.
  [[nodiscard]] Errno processDSChangeMode(int mode, const DataShipMapping *mapP, OpenInstance **agentPP);
  // The prefetching of a file entering data shipping (mode 3, with the
  // "Prefetch list" mutex and then the file mutex held): every buffer's
  // owner let go, every instance reset, the agent instance of this node
  // made active with the agent's pattern.  Leaving it: every buffer's
  // data-shipping prefetch record and every instance's shipped specs
  // freed (DSPrefetchAgent.C).
  void initPrefetchForDataShippingM();
  void termPrefetchForDataShippingM();
  // On the node holding the run state, its busy mark and the mutex held
  // (released around every send): the vote and begin once every hint is
  // in, the flush-end and end after the last stop, the abort, and the
  // mode's broadcast to the other token holders.
  [[nodiscard]] Errno initiateDS();
  [[nodiscard]] Errno stopDS();
  void doDSAbortM(int markStale, Errno err);
  void bcastDSModeChange(int markStale, Errno err);
  // 1 when another node has the file open for writing outside the run;
  // the file lock held, not the mutex.
  [[nodiscard]] Errno dsLookForWriters();
  // One accepted start hint of `sender` (22 for a hint that does not
  // match the run; nothing counted then); busy mark and mutex held.
  [[nodiscard]] Errno addDataShipInst(NodeAddr sender, const dsHintRequestInfo &hint, const char *listP);

  // ---- The release of one use of the file (OpenFileRelease.C), called
  // with the object mutex held and openInstCount counting the use; returns
  // with the mutex released and the use given back whatever fails.  The
  // last use of a file whose last link went (destroyOnLastClose) destroys
  // it: its blocks and its inode are freed, in the background after the
  // module was answered when the thread serves a remove or rename and a
  // background deletion thread is free.  A release that finds the cache
  // over its limit takes a linked file out of it.  The first error met
  // comes back; a failed destruction leaves destroyOnLastClose set for
  // the next release.
  [[nodiscard]] Errno releaseOpenFile();

  // ---- The dump command's "files" (OpenFileDump.C): the file, its lock
  // objects and byte-range locks, then its metadata (verbose: with the
  // indirect blocks' addresses).  The file's lists are walked only when
  // its mutex is free.
  void xcdb(unsigned verbose) const;

  // ---- The file's data buffers thrown away, one at a time (each locked
  // lx), until its buffer list is empty (OpenFileDiscard.C).  Dirty data
  // is allowed only with ignoreDirtyData (a fault otherwise); with logIt
  // each dropped write is logged as done.
  void DiscardData(unsigned ignoreDirtyData, unsigned logIt);

  // ---- Leaving the cache (OpenFileRemove.C)
  // Takes mnodeLk in lx (without waiting when stealing) and writes back
  // what the metanode must see; flags are RemoveOpenFile's.  54 for a busy
  // lock when stealing, or a file MINIMIZE_CACHE finds open or not clean
  // enough; the flush's error.  On any error mnodeLk is not held.
  [[nodiscard]] Errno PrepareForMnodeRelinquish(int flags);
  // The caller holds inodeLk in lx, mnodeLk in mnMode and dmLk in dmMode
  // (0: not held): the file's data thrown away (dirty data only of a
  // deleted inode or a panicked file system), its inode and done records
  // written, its entry marked for the stat cache when asked and useful,
  // cleaned; all three locks given back.
  void Remove(int mnMode, int flags, int dmMode);
  // The entry's file state cleaned away, off its file system's list and,
  // unless keepCounts, uncounted; the list's hold given back.  A file with
  // extended attributes joins its file system's batch of attribute byte
  // ranges to give up; every 64th starts a "Relinquish Attr ByteRange
  // handler" on the batch (RelinquishAttrByteRange).
  void CleanOpenFile(unsigned keepCounts);

  // ---- Record-oriented files (OpenFileRecords.C): fixed-size records in
  // the file's blocks, record r in block r / recordsPerBlock.
  // The record parameters for records of recSize bytes (-1: one record
  // the size of the block), sector-aligned when recFlags is not 0.  22
  // for a size of 0, below -1 or larger than the block, or a file whose
  // block geometry is not known.
  [[nodiscard]] Errno initForRecOriented(int32_t recSize, uint32_t recFlags);
  // Bytes of one file block that records may fill: for a sector-aligned
  // file the block's subblocks rounded down to whole words, else the
  // file system's full block.
  int32_t effBlockSize() const;
  // The bytes a record takes on disk (its sectors, or its size).
  int32_t OnDiskRecSize() const;
  // The whole records the file holds.
  uint64_t GetNumRecords() const;
  // The place of len bytes of record recordNum: its byte range in the
  // file, its block and its offset in the block.  22 for a negative
  // record, a length the record cannot hold or a range crossing a block.
  [[nodiscard]] Errno PrepAccessRecord(int64_t recordNum, int32_t len, ByteRange *rangeP, int64_t *blockNumP,
                                       int32_t *offsetP) const;
  // 1 when record recordNum lies in the block just after the file's last
  // one (a block must be appended before it is written), else 0; 22 in
  // *errP (when given) for a record further out or a lock failure.
  int NeedAppendBlockRecords(int64_t recordNum, Errno *errP = nullptr);

 private:
  // One buffer of flushAllBuffers, held by the caller: skipped, written,
  // trimmed or discarded as the options say; the window and the written
  // range narrowed.
  [[nodiscard]] Errno flushOneBuffer(BufferDesc *bdP, int options, int32_t globalSyncNum, int64_t reqFirst,
                                     int64_t reqLast, int64_t *winFirstP, int64_t *winLastP, int *writtenCountP,
                                     int *skippedCountP, ByteRange *writtenRangeP);
#else
 public:
  // The module's part of a direct transfer (qx/kernext/kDoDirectio.C): one
  // contiguous range of the caller's pinned buffer (dataAddr, inside the
  // pin xmemP names) moved block by block at the addresses the cached
  // block map gives, on this node's own disks.  *bytesDoneP counts the
  // bytes moved, also when an error ends it; 696 leaves the rest to the
  // daemon, 238 to the buffer cache.
  [[nodiscard]] Errno kDoDirectio(KernelOperation *kopP, unsigned isRead, int64_t offset, uint32_t length,
                                  uint32_t dataAddr, cxiXmem_t *xmemP, uint32_t *bytesDoneP);
#endif
};

#ifndef KOVA_KERNEL
// Finds (with LO_CREAT in flags: finds or creates) the file's entry in the
// open-file cache and locks its inode in mode and its DMAPI lock in the
// mode the operation's access (opLockMode) needs; the granted modes go to
// *grantedP and, when given, *dmGrantedP.  The lookup's hold is given back
// (the locks keep the entry).  2 for an entry not bound without LO_CREAT;
// any error leaves nothing held, *ofPP null and the modes nl.
// The file's identity as its inode names it.
FileUID fileUIDOf(const OpenFile *ofP);
[[nodiscard]] Errno LockFile(OpenFile **ofPP, StripeGroup *sgP, const FileUID &fileId, int opLockMode, int mode,
                             int *grantedP, int *dmGrantedP, int flags);
// The removal flags of RemoveOpenFile.
const int RF_FINAL_CHANCE = 0x01;      // must leave now: failures panic and remove anyway
const int RF_IS_STEAL = 0x04;          // never wait for a lock
const int RF_XFER_CACHE_COUNT = 0x08;  // the count goes to the file being created
const int RF_TO_STAT_CACHE = 0x10;     // keep a stat-cache entry when possible
const int RF_MINIMIZE_CACHE = 0x20;    // only an unopened file clean enough to drop
const int RF_FLUSH_FOR_REVOKE = 0x40;  // the metanode's write-back in its lighter form
// The file is being (or was) removed from the cache already.
const Errno E_BEING_REMOVED = 56;
// Takes one file out of the cache; the caller holds one hold on it and no
// lock, and keeps the hold.  Busy locks (54 when stealing), a file not
// cached (56), open, unlinked or held by the module (16), and the
// metanode write-back's errors leave it cached.  With FINAL_CHANCE it
// goes all the same, panicking the file system on a failure.
[[nodiscard]] Errno RemoveOpenFile(OpenFile *ofP, int flags);
// One given file taken out of the cache at once, as a steal takes it
// (never waiting for a lock), kept as a stat-cache entry when
// toStatCache and the stat cache has room; 2 or 56 for a file not
// cached, the removal's refusals otherwise.  For the debug command.
[[nodiscard]] Errno StealOpenFileForTest(StripeGroup *sgP, const FileUID &fileId, int toStatCache);
// The end of a walk's open of one file: its lock and instance given up,
// and a file the open brought into the cache (isNew, no other instance)
// taken out again, so that a walk of every file does not fill the cache
// with files nobody uses; a file that stays has its allocators cleaned
// when cleanAllocators.
void closeWalkedFile(FSOperation *opP, OpenInstance *oiP, OpenFile *ofP, uint32_t isNew, bool cleanAllocators);

// The body of the "Relinquish Attr ByteRange handler": a full batch's
// inode numbers sorted, their attribute byte ranges given up, the
// stripe group's use ended, the record freed.
void RelinquishAttrByteRange(void *parm);
// Asked before the record of a full batch is allocated (null: nobody):
// true refuses it, as when memory runs out.
extern bool (*xattrBatchRecordRefusedP)();

// Makes the file layer's discard of a cancelled create the real one.
void installDiscardData();
struct MailboxHeader;
// Answers the module's request the thread serves before the work it
// caused is done (a background deletion, a file cleaner); the worker loop
// then does not answer again.  The mailboxes' error when they stopped.
[[nodiscard]] Errno answerKernelEarly(MailboxHeader *mbP);
// When set, the early answer goes through it instead of to the module.
extern Errno (*earlyReplyHookP)(MailboxHeader *mbP);
// The name the callers of the release used before it was a member.
[[nodiscard]] inline Errno OpenFile_releaseOpenFile(OpenFile *ofP)
{
  return ofP->releaseOpenFile();
}
#endif

// The file set id follows the 68 bytes of the cached object, then the
// file system and the file's metadata; the data-shipping state ends it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(OpenFile, filesetId) == 68);
static_assert(offsetof(OpenFile, fsP) == 72);
static_assert(offsetof(OpenFile, metadata) == 80);
static_assert(offsetof(OpenFile, firstBufferP) == 744);
static_assert(offsetof(OpenFile, firstoiP) == 752);
static_assert(offsetof(OpenFile, inodeFlushHolder) == 760);
static_assert(offsetof(OpenFile, inodeFlushCond) == 768);
static_assert(offsetof(OpenFile, fsNextP) == 784);
static_assert(offsetof(OpenFile, inodeLk) == 792);
static_assert(offsetof(OpenFile, dmLk) == 952);
static_assert(offsetof(OpenFile, brLk) == 1192);
static_assert(offsetof(OpenFile, vfsReference) == 1272);
static_assert(offsetof(OpenFile, destroyOnLastClose) == 1274);
static_assert(offsetof(OpenFile, syncIterInit) == 1280);
static_assert(offsetof(OpenFile, inodeStatusFieldChangeLSN) == 1296);
static_assert(offsetof(OpenFile, openInstCount) == 1304);
static_assert(offsetof(OpenFile, lastAllocLsn) == 1320);
static_assert(offsetof(OpenFile, mnodeLk) == 1328);
static_assert(offsetof(OpenFile, smbOpenLk) == 1432);
static_assert(offsetof(OpenFile, smbOpLkLk) == 1544);
static_assert(offsetof(OpenFile, nBreaksInProgress) == 1640);
static_assert(offsetof(OpenFile, brl) == 1648);
static_assert(offsetof(OpenFile, dsOFState) == 1856);
static_assert(offsetof(OpenFile, dsMNStateP) == 1892);
static_assert(offsetof(OpenFile, recordSize) == 1896);
static_assert(offsetof(OpenFile, recLockObj) == 1912);
static_assert(offsetof(OpenFile, fcntlAcquirer) == 1920);
static_assert(offsetof(OpenFile, fcntlAcquireCond) == 1928);
static_assert(offsetof(OpenFile, sanOFState) == 1944);
static_assert(offsetof(OpenFile, sanMNOFStateP) == 1956);
static_assert(offsetof(OpenFile, sanOFStateCond) == 1960);
static_assert(sizeof(OpenFile) == 1976);
#pragma GCC diagnostic pop

#endif
