// The low-level open file: one reserved metadata file (inode file, block
// and inode allocation maps, fileset metadata file, log files, a
// snapshot's inode file) of one file system on this node, read and
// written below the open-file cache, by record and by block, directly at
// its disk addresses.
//
// It holds a copy of the file's inode (`inodeBufP`, in on-disk form), the
// geometry derived from it, a cache of its indirect blocks (descriptors in
// the node's one table of indirect-block descriptors, told apart from
// ordinary files' by key word 1 = `indBlockHashKey1`), the list of cached
// record addresses handed to its users, the state of its record locks and
// the allocator through which it grows.  While the file is open its block
// addresses live in the pseudo-indirect block (`pseudoIbdP`, on the shared
// heap); the address area of the inode image is stale and filled with
// 0xEE after every inode write.
//
// The tree: at indirection level L = 1 the inode's slots address data
// blocks; above, they address level L-1 indirect blocks, and a level-1
// block addresses data blocks.  A data slot holds maxDataReplicas address
// entries, an indirect slot maxMetadataReplicas.
//
// Locks, outermost first: `appendTruncMutex` ("LL append/trunc"),
// `indCacheMutex` ("LL indirect cache"), one descriptor lock (lx), then
// `indListMutex`, a descriptor's own mutex; `rangeLockMutex` ("LL range
// lock") only after `indCacheMutex` is released.  Walks hold one
// descriptor lock at a time, except `increaseIndirectionLevel`.
//
// The object lives in the segment shared with the module (descriptors and
// cached record addresses point to it in 4-byte words): make it with
// `LLOpenFile::New`, free it with `delete`.
#ifndef QX_FS_METADATA_LLOPENFILE_H
#define QX_FS_METADATA_LLOPENFILE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class BaseAllocMap;
class Buffer;
class FileAllocator;
class StripeGroup;
class StripeGroupDesc;
class indBlockDesc;
class rpc_llMsgFailureUpdate;
class rpc_llMsgIndBlockUpdate;
class rpc_llMsgInodeStatUpdate;
struct LLAddrUpdate;
struct LLBroadcast;

// Reserved inode numbers.
const int INODENUM_INODE_FILE = 0;
const int INODENUM_BLOCKALLOC_FILE = 1;
const int INODENUM_IALLOC_FILE = 2;
const int INODENUM_ROOT_DIR = 3;
const int SNAPID_ROOT = 0;

// Options of readBlock.
const int LLRB_READLOCK = 0x01;
const int LLRB_VALIDATE = 0x02;
const int LLRB_FOLLOW_HOLES = 0x04;
const int LLRB_FROM_NEWER = 0x08;

// Flags of accessIndirectBlock.
const int LLAIB_VALID = 1;
const int LLAIB_EXTEND = 2;
const int LLAIB_CACHED_ONLY = 16;

const Errno E_LLFILE_NOT_OPEN = 228;  // a metadata file is not open
// A lock request of a node that is no longer the manager, or a migration
// whose lock was dropped while it was being prepared.
const Errno E_LLLOCK_STALE = 117;

// The record of a change of the tree above level 1 while an address was
// stored: the highest change (its level, block index, first slot and new
// address).  indLevel -1: none.
struct LLMsgIndBlockUpdate
{
  int32_t indLevel = -1;
  int64_t indIndex = 0;
  int32_t index = 0;
  RepDiskAddr addr;
};

// The argument of readAndValidateBlock.
struct BlockRecordsValidateArgs
{
  int32_t nRecords;
  int32_t recordLen;
  Errno (*validator)(const char *, void *);
  void *argP;
  // When set, given the number of each record in the file before its
  // check: firstRecord plus its index in the block.
  int32_t *recordNumberP = nullptr;
  int64_t firstRecord = 0;
};

class LLOpenFile
{
 public:
  // What the repair of a metadata file needs to know of its records.
  struct LLRepairHelpers
  {
    int32_t nRecords;                             // records in use; beyond them none is validated
    Errno (*validateFn)(const char *, void *);    // one record against validateArg
    void *validateArg;
    // When set, given the record's number in the file before each check
    // (a validator that judges a record by its place).
    int32_t *recordNumberP = nullptr;
    // When set, the records of a block whose every replica lies on disks
    // deleted as lost, made again from what this node still holds of
    // them: records [first, first + n), recordBytes apart from blockP.
    // With blockP null only whether it can: E_OK when every record in
    // use is held here; otherwise the block is lost.
    Errno (*rebuildFn)(void *arg, int64_t first, int n, int recordBytes, char *blockP) = nullptr;
    void *rebuildArg = nullptr;
  };

  enum GbaOption
  {
    gbaMayRead = 0,
    gbaCachedOnly = 1,
  };

  // ---- Identity
  StripeGroup *sgP;
  const StripeGroupDesc *sgDescP;
  int32_t inodeNum;  // -1 until opened or created
  int32_t snapId;
  LLOpenFile *inode0FileP;  // the open inode file, through which the inode is read and written
  RepDiskAddr llInode0DA;   // inode 0 only: where the inode of the inode file lies

  // ---- The inode
  Buffer *inodeBufP;
  Inode *inodeP;
  LLCachedRecAddr inodeRecAddr;   // the inode's record in the inode file
  UpdateLogger inodeUpdateLogger;

  // ---- Geometry
  int32_t subblocksPerFileBlock;
  int32_t sectorsPerFileBlock;
  int32_t dataBytesPerFileBlock;
  int32_t dataPtrsPerInode;
  int32_t indPtrsPerInode;
  int32_t dataBlocksPerIndirectBlock;
  int32_t indPtrsPerIndirectBlock;
  int32_t recordSize;
  int32_t recordSectors;
  int32_t recordsPerBlock;
  int32_t maxDataReplicas;
  int32_t maxMetadataReplicas;
  // The block type of the file's records, whose write check every record
  // write runs with the record's length (bcOther: none; an inode's write
  // is known by its kind).  Its owner sets it.
  BlockCheckType recordCheckType = bcOther;

  // ---- The indirect-block cache
  uint32_t indBlockHashKey1;
  // The anchor of the circular list of attached descriptors, shaped like
  // a descriptor's links (LLindBlockListP()); placed so that the
  // descriptor it stands for would be aligned as one.
  struct alignas(8) IndListAnchor
  {
    uint32_t pad;
    SXPtr<indBlockDesc> nextIndBlockP;
    SXPtr<indBlockDesc> prevIndBlockP;
  } indAnchor;
  int32_t LLindListChangeCount;
  int32_t LLindStealCount;
  SXPtr<indBlockDesc> pseudoIbdP;
  StaticThMutex indListMutex;   // "LL file ind block desc list mutex"
  StaticThMutex indCacheMutex;  // "LL indirect cache"

  // ---- Growth
  StaticThMutex appendTruncMutex;  // "LL append/trunc"
  FileAllocator *metadataAllocP;
  BaseAllocMap *baseAllocP;
  int64_t lastAllocLsn;
  int32_t deferInode0BlockFree;

  // ---- Record locks and cached record addresses
  StaticThMutex rangeLockMutex;  // "LL range lock"
  StaticThCond rangeLockCond;
  LLCachedRecAddr *cachedRecAddrListP;
  int64_t migratingBlockBgn;
  int64_t migratingBlockEnd;
  int32_t N_read;
  int32_t N_write;
  int32_t WantLock;
  int32_t WantUpdate;
  uint32_t asyncUpdateTick;
  uint32_t lastMigrateUpdateTick;
  uint32_t lastOutOfBandUpdateTick;
  // Until then the last migration's update counts as recent: cached
  // addresses handed out meanwhile keep the tick from before it.
  HiResTime migrateUpdateLingerTime;
  int64_t inodeBlockCopyPending;
  int32_t inodeCopiedSnapId;
  int32_t isValid;
  // The file system manager's locks as mirrored on this node (under
  // rangeLockMutex): the record range [lockFrom, lockTo) held by
  // lockRangeNode (-1: none; the range 0 to 0 while a migration is being
  // prepared) and the set of lockSetSize records at lockSetP (daemon heap)
  // held by lockSetNode (-1: none).
  NodeAddr lockRangeNode;
  uint32_t lockFrom;
  uint32_t lockTo;
  NodeAddr lockSetNode;
  int32_t lockSetSize;
  uint32_t *lockSetP;

  // Block address lookups done (getBlockAddr), for the tests of the
  // cached record address.
  uint32_t nLookups;

  // ---- Life
  // A new object in the shared heap: null when there is no memory; *errP
  // 12 also when the object exists without its inode buffer.
  static LLOpenFile *New(StripeGroup *sgP, Errno *errP);
  // A new object with file inodeNum of the active file system opened
  // through inodeFileP and, when allocP is not null, allocating through
  // it; nothing is kept on failure (*filePP stays unset).
  [[nodiscard]] static Errno openWithAllocator(StripeGroup *sgP, LLOpenFile *inodeFileP, int inodeNum, int recordSize,
                                               BaseAllocMap *allocP, LLOpenFile **filePP);
  LLOpenFile(StripeGroup *sgP, Errno *errP);
  ~LLOpenFile();
  LLOpenFile(const LLOpenFile &) = delete;
  LLOpenFile &operator=(const LLOpenFile &) = delete;
  static void *operator new(size_t len);
  static void operator delete(void *p);

  // Reads the inode (inode 0 at the descriptor's address or, for a
  // snapshot, at inode0DAP; any other through inode0FileP) and sets the
  // geometry; recSize -1: one record per block.
  [[nodiscard]] Errno open(int inodeNum, int snapId, int recSize, const RepDiskAddr *inode0DAP);
  // Gives an opened file its allocator over allocP.
  [[nodiscard]] Errno useAllocator(BaseAllocMap *allocP);
  void dump() const;
  int getInodeNum() const { return inodeNum; }
  static const char *inodeToName(int inodeNum);

  // ---- Records and blocks
  [[nodiscard]] Errno readRecord(int recordNum, Buffer *bufP, int offset, int len,
                                 Errno (*validator)(const char *, void *), void *argP, LLCachedRecAddr *recdaP);
  // behind: the record is written behind (qx/disk/DiskFlush.h).
  [[nodiscard]] Errno writeRecord(int recordNum, Buffer *bufP, int len, LLCachedRecAddr *recdaP,
                                  UpdateLogger *loggerP, DiskBlockType what, unsigned reserved, bool behind = false);
  [[nodiscard]] Errno setCachedRecAddr(int recordNum, int len, unsigned cookie, LLCachedRecAddr *recdaP);
  // A record of the inode file or the fileset metadata file, which in a
  // snapshot that has no copy of it is the next newer version's (in the
  // inode file only while that inode was not changed after the snapshot,
  // and then in its snapshot form); E_HOLE where no version has one,
  // E_VALIDATE (logged) for a newer inode that should have been copied.
  [[nodiscard]] Errno readDittoRecord(int recordNum, Buffer *bufP, int offset, int len,
                                      Errno (*validator)(const char *, void *), void *argP, LLCachedRecAddr *recdaP);
  // A block of the fileset metadata file, which in a snapshot that has no
  // copy of it is the next newer version's; E_HOLE where no version has
  // one.  The inode file's blocks are refused (22): its images are read
  // one by one (readDittoRecord), to be given their snapshot form.
  [[nodiscard]] Errno readDittoBlock(int64_t blockNum, Buffer *bufP, Errno (*validator)(const char *, void *),
                                     void *argP);
  // readDittoRecord of inode recordNum's image, validated when asked.
  [[nodiscard]] Errno readInodeRecord(int recordNum, Buffer *bufP, int offset, bool validate, LLCachedRecAddr *recdaP);
  // Records firstRecord .. firstRecord + nRecords - 1, all in one block,
  // into bufP in one transfer (each record's sectors after the last's),
  // unchecked; E_HOLE for a block the file has no space for.
  [[nodiscard]] Errno readRecordRun(int firstRecord, int nRecords, Buffer *bufP);
  [[nodiscard]] Errno readBlock(int64_t blockNum, Buffer *bufP, int options,
                                Errno (*validator)(const char *, void *), void *argP);
  [[nodiscard]] Errno writeBlock(int64_t blockNum, Buffer *bufP);
  [[nodiscard]] Errno readAndValidateBlock(const RepDiskAddr &blkDA, Buffer *bufP, void *argP);
  // Blocks of the file (file size / block bytes).
  int64_t nBlocks() const
  {
    if (inodeP == nullptr || dataBytesPerFileBlock <= 0)
      return 0;
    return static_cast<int64_t>(inodeP->fileSize.get()) / dataBytesPerFileBlock;
  }

  // ---- Block addresses
  [[nodiscard]] Errno getBlockAddr(int64_t blockNum, RepDiskAddr *daP, GbaOption option);
  // The cached look-up under the read (or write) lock, fetching without it
  // when the address is not cached (LLRecordIO.C).
  [[nodiscard]] Errno lockedBlockAddr(int64_t blockNum, RepDiskAddr *daP, bool *retryP, bool writeLocked = false);
  // Of a snapshot's inode file: 0 when block blockNum is a block of its
  // own (copied from the newer version before that one changed), E_HOLE
  // (238) when it is ditto or a hole (nothing in it changed since), or
  // the error of the look-up (SnapInodeCopy.C).
  [[nodiscard]] Errno wasBlockCopied(int64_t blockNum);
  // From any node: whether, by the manager's map, the block holding record
  // recordNum has an address of its own in this file (0, also past the
  // file's end) or not (E_HOLE), answered once a copy of that block under
  // way has ended (LLDittoRecord.C).
  [[nodiscard]] Errno checkInodeAddrAtSGMgr(int64_t recordNum);
  // ---- Snapshot copies of a metadata file other than the inode file
  // (SnapMetaFileCopy.C; the manager makes them, whichever node asks).
  // Of the active file: the block holding record recordNum copied into
  // the newest snapshot's copy unless it has one (filesetId for traces).
  [[nodiscard]] Errno copyBlockToSnapshot(int64_t recordNum, int32_t filesetId);
  // Of a snapshot's copy being deleted: the block holding record
  // recordNum handed to dstP, the next older snapshot's copy, where that
  // one has a hole.
  [[nodiscard]] Errno moveBlockToSnapshot(int64_t recordNum, LLOpenFile *dstP);
  // The block of the inode file holding this file's inode copied into the
  // previous snapshot (inodeCopiedSnapId and isValid set on success).
  [[nodiscard]] Errno copyInodeToPrevSnapshot();
  bool copyInodeToPrevSnapshotNeeded() const;
  [[nodiscard]] Errno getBlockAddrs(int64_t firstBlock, int64_t *indIndexP, int count, RepDiskAddr *addrsP);
  [[nodiscard]] Errno putBlockAddr(int64_t blockNum, const RepDiskAddr &da, LLMsgIndBlockUpdate *msgP);
  // The first write of block blockNum just allocated at *daP, which
  // nothing names yet.  A replica that cannot be written (its disk down)
  // leaves *daP and is freed, and the file is marked ill-replicated in
  // memory (the caller writes the inode): an address naming a replica
  // without these bytes would be read once the other disk is gone, and
  // nothing would repair it.  0 once a replica holds the block; 217 when
  // none does, *daP unchanged.
  [[nodiscard]] Errno writeFreshBlock(fsDiskAddr *daP, int nSectors, Buffer *bufP, int ioFlags, int64_t blockNum);
  [[nodiscard]] Errno clearBlockAddr(int64_t blockNum, const RepDiskAddr &da);
  [[nodiscard]] Errno updateChildPointer(int indLevel, int64_t indIndex, const RepDiskAddr &da);
  // The file-id search's walk: every block of addresses of every level,
  // the inode's own at the top, offered to matchP (the search's check,
  // which reports a match itself) with its entry count and the sectors
  // each address covers.  0, or the first error of the walk or of matchP.
  using AddrMatchFn = Errno (*)(void *ctxP, int32_t inodeNum, int32_t snapId, int nEntries, int sectorsPerAddr,
                                const char *entriesP, int daSize);
  [[nodiscard]] Errno traverseIndBlock(AddrMatchFn matchP, void *ctxP);

  // ---- The indirect-block cache
  [[nodiscard]] Errno getIndirectDescriptor(int level, int64_t index, int create, indBlockDesc **ibdPP,
                                            unsigned *createdP);
  [[nodiscard]] Errno makePseudoIndirect(int level, GenNum gen, unsigned fill);
  void initIndCache();
  void discardIndirects();
  // Whether a cached indirect block is dirty with every replica on disks
  // deleted as lost: a flush leaves it for the repair.
  bool anyIndirectKeptForRepair();
  void deleteIndirectBlock(indBlockDesc *ibdP);
  [[nodiscard]] Errno getIndirectBuffer(indBlockDesc *ibdP, unsigned init, unsigned regular);
  [[nodiscard]] Errno makeIndBufferValid(indBlockDesc *ibdP);
  [[nodiscard]] Errno flushIndirect(indBlockDesc *ibdP);
  [[nodiscard]] Errno flushIndirects();
  [[nodiscard]] Errno writeIndirect(indBlockDesc *ibdP, unsigned reserved);
  indBlockDesc *LLindBlockListP();
  bool indBlockListEmpty() { return indAnchor.nextIndBlockP.get() == LLindBlockListP(); }

  // ---- The tree
  [[nodiscard]] Errno accessIndirectBlock(int64_t blockNum, int flags, indBlockDesc **ibdPP,
                                          LLMsgIndBlockUpdate *msgP);
  [[nodiscard]] Errno accessParentIndBlock(int parentLevel, int64_t number, int flags, indBlockDesc **ibdPP,
                                           LLMsgIndBlockUpdate *msgP);
  [[nodiscard]] Errno accessNextIndBlock(int level, int64_t start, int direction, indBlockDesc **ibdPP);
  [[nodiscard]] Errno createIndirectBlock(int level, int64_t index, fsDiskAddr *daP);
  [[nodiscard]] Errno allocIndirect(fsDiskAddr *daP);
  // An address given with fewer replicas than wanted (219 or 220 at
  // strictness 0) marks the file ill-replicated.
  void markWeakPlacement(Errno allocErr, const fsDiskAddr &da, int wanted);
  [[nodiscard]] Errno increaseIndirectionLevel(LLMsgIndBlockUpdate *msgP);
  [[nodiscard]] Errno fixIndirects();
  // fan(l) of the current tree, and the data blocks it can map.
  int fanout(int level) const;
  int64_t capacity() const;

  // ---- Creating, growing, shrinking
  [[nodiscard]] Errno create(int inodeNum, int snapId, BaseAllocMap *allocP, int subblocksPerBlock,
                             int currentReplicas, int maxReplicas, int indirectionLevel, int restrictedAllocationDisk);
  [[nodiscard]] Errno append(Buffer *bufP, RepDiskAddr *daP);
  [[nodiscard]] Errno trunc();
  [[nodiscard]] Errno destroy();
  [[nodiscard]] Errno writeInode(unsigned reserved);
  [[nodiscard]] Errno sync();
  void getInode(Inode *outP) const;
  // Repairs the replicas of every block of the file as whatToFix asks
  // (0x08 exposed, 0x10 replication, 0x20 balance; narrowed by the
  // inode's and the descriptor's flags), on the file system manager:
  // new replicas are written, the parent block or inode rewritten with
  // the new addresses, which every mounting node learns, the old
  // replicas freed.  *allFixedP is cleared when the inode could not be
  // written after its flags changed; *metadataLostP set when a block lost
  // every replica.  fileIndex of nFiles and *lastPctP are the progress
  // count of a series, printed on cmdSock.  0, the most severe of 218-222
  // and 226 met, 666 when a mounting node refused a change (the file
  // system is panicked), or the error that stopped the repair.
  [[nodiscard]] Errno repairFile(int whatToFix, LLRepairHelpers *recCheckP, unsigned *allFixedP,
                                 unsigned *metadataLostP, int fileIndex, int nFiles, int *lastPctP, int cmdSock);

  // ---- Record locks (LLRecordLocks.C)
  void readLockAcquire();
  void readLockRelease();
  // Waits while a lock is being taken here or the manager's range or set
  // lock covers a record of [firstRecord, lastRecord] (both included).
  void writeLockAcquire(int firstRecord, int lastRecord);
  void writeLockRelease();
  // The write lock without waiting (the caller does not say which
  // records): false while an update of the block addresses is wanted, a
  // lock is being taken, or the manager holds a range or set lock.
  bool tryWriteLock();
  // Takes the manager `node`'s range (setSize < 0, setP {first, end}) or
  // set (setSize records at setP) in this node's copy, then waits until
  // no write is in progress; with migrate, the range of the migration
  // prepareMigrate marked.  rangeLockMutex held.  A request that does not
  // match what is held (another holder, another range or set, a range
  // while none was prepared) is refused with 22 and changes nothing; 12
  // when the set cannot be copied.  Repeating a request is a no-op.
  [[nodiscard]] Errno LocalLock(NodeAddr node, int setSize, const uint32_t *setP, bool migrate);
  // Drops the range or the set; with outOfBandUpdates the records of the
  // locks held count as changed behind this node: asyncUpdateTick
  // advances and their cached addresses are flagged.  rangeLockMutex
  // held.
  void LocalUnlock(NodeAddr node, int setSize, const uint32_t *setP, bool outOfBandUpdates);
  // When a new manager took over (and this node recorded it): the set
  // lock of the previous one dropped, its records counted as changed out
  // of band.  231 when newMgr failed or is not the manager this node
  // knows; nothing changes then.  A range lock stays: the new manager
  // ends an interrupted migration itself.
  [[nodiscard]] Errno ClearSetLock(const NodeIncarnation &newMgr);
  // Marks the blocks of [recFrom, recTo) as migrating for `node`, has the
  // pending logged updates written and the log forced.  Entered and left
  // with rangeLockMutex held; released meanwhile.  117 when the lock was
  // dropped in between; 22 for a request that does not match the range
  // held or a migration under way.
  [[nodiscard]] Errno prepareMigrate(NodeAddr node, uint32_t recFrom, uint32_t recTo);
  // On the file system manager (LLLockSet.C): takes the range (setSize < 0,
  // setP {first, end}; with migrate its blocks move) or the set here and
  // on every other mounting node.  A node that fails meanwhile is not
  // waited for, except under migrate: then the range is unlocked
  // everywhere, the node's recovery awaited and the lock taken again.  666
  // when the file system panicked here or a node answered otherwise; 12
  // without memory for the broadcast.
  [[nodiscard]] Errno LockSet(int setSize, const uint32_t *setP, bool migrate);
  // Releases what LockSet took, given the same range or set; a set may
  // report its records as changed out of band on every node.
  [[nodiscard]] Errno UnlockSet(int setSize, const uint32_t *setP, bool outOfBandUpdates);
  // At open, while the file system's lock hint is set on a node that is
  // not the manager: the manager's locks of this file copied into this
  // node's.  A manager that failed clears the hint; any other error of
  // the query is the open's.
  [[nodiscard]] Errno queryLockState();
  // Waits while the block lies in the range a repair is moving (inline:
  // the stripe group's services wait through it from below this library).
  void waitForMigrate(int64_t blockNum)
  {
    rangeLockMutex.acquire();
    while (blockNum >= migratingBlockBgn && blockNum < migratingBlockEnd)
      (void)rangeLockCond.wait(0, "LL migrate");
    rangeLockMutex.release();
  }
  // Whether a migration of the file's blocks is under way here, with its
  // block range [*fromP, *toP).
  bool getLLMigrateRange(int64_t *fromP, int64_t *toP);
  // Fills and attaches a cached address of a record read at readTick (the
  // module's inode reads), under a reader share so that no migration of
  // the file's blocks starts meanwhile.  201 when a migration ended after
  // the read: the address is stale and the cached address stays detached.
  [[nodiscard]] Errno kSetCachedRecAddr(int32_t recordNum, int32_t recordLen, const RepDiskAddr &recordDA,
                                        uint32_t readTick, LLCachedRecAddr *recdaP);
  // The update lock: one change of the file's cached block addresses at
  // a time, begun once no record read is in progress.
  void updateLockAcquire();
  void updateLockRelease();

  // ---- The manager's changes told to every mounting node (LLPropagate.C)
  // On the manager, after data block blockNum moved to da: the change of
  // a higher-level pointer putBlockAddr left in *msgP (indLevel -1: none)
  // and then the level-1 change, to every mounting node and this one.
  // 12 without memory, sync's error, or 666 when a node answered
  // otherwise than with success or its own failure (the file system is
  // panicked here then).
  [[nodiscard]] Errno sendIndBlockUpdate(int64_t blockNum, const RepDiskAddr &da, LLMsgIndBlockUpdate *msgP);
  // On the manager, after a repair stored new addresses of nUpdates slots
  // of block (level, indIndex) (a level-1 block's slots: data blocks
  // whose records this node holds range-locked): this node's cached
  // records or children follow, then every other mounting node is told.
  // 22 when the records are not locked here; 12, or 666 as above.
  [[nodiscard]] Errno announceMovedSlots(int level, int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP);
  // On the manager, after a repair changed the inode's flags or replica
  // counts: every other mounting node is told (type 1); 12, or 666 as
  // above.
  [[nodiscard]] Errno sendInodeStatUpdate();
  // The receivers of the manager's address change (type 0), inode flags
  // (type 1) and re-read inode (type 2); a message from a failed node or
  // from another than the manager changes nothing.  22 for entries that
  // do not fit the file or records this node does not hold locked for the
  // manager: nothing is changed then.
  [[nodiscard]] Errno indBlockUpdate(const NodeIncarnation &sender, const rpc_llMsgIndBlockUpdate &m);
  void inodeStatUpdate(const NodeIncarnation &sender, const rpc_llMsgInodeStatUpdate &m);
  [[nodiscard]] Errno failureUpdate(const NodeIncarnation &sender, const rpc_llMsgFailureUpdate &m);
  // The cached record addresses of the records of nUpdates level-1 slots
  // of indirect block indIndex follow them.  Update lock and
  // rangeLockMutex held; 22 when the range lock does not cover them
  // (nothing changed).
  [[nodiscard]] Errno updateCachedRecAddrs(int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP);
  // On the manager: the inode re-read, the cached indirect blocks
  // dropped, and every other mounting node told to do the same; with
  // imFlags LLIMAddrsUpdated the current addresses of blocks
  // [firstBlock, endBlock) (within one level-1 block) go along, with
  // LLIMKeepRangeLock a range lock held stays.
  [[nodiscard]] Errno updateOrInvalidateMetadata(int imFlags, int64_t firstBlock, int64_t endBlock);
  // Drops the cached indirect blocks unless the new manager failed.
  void invalidateIndCache(const NodeIncarnation &newMgr);

 private:
  // The inode read again from disk into the cached image.
  [[nodiscard]] Errno rereadInode();
  bool fromLiveManager(const NodeIncarnation &sender) const;
  // The update lock and indCacheMutex taken for a message of sender;
  // false (nothing held) when it is not the live manager.
  bool beginUpdateFrom(const NodeIncarnation &sender);
  // The entries stored into the cached block (level, index), when its
  // buffer is valid (LLTree.C).
  void patchCachedIndBlock(int level, int64_t index, int nUpdates, const LLAddrUpdate *updatesP);
  // The cached children of block (level, index) learn their new addresses.
  void moveCachedChildren(int level, int64_t index, int nUpdates, const LLAddrUpdate *updatesP);
  // Drops a range lock held here; with outOfBand its records count as
  // changed behind this node.  rangeLockMutex held.
  void dropRangeLock(bool outOfBand);
  bool entriesFit(int level, int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP) const;
  bool inodeFits(const char *imageP) const;
  // The cached records (level 1) or children of the slots follow them.
  // The update lock and indCacheMutex held; indCacheMutex released.
  [[nodiscard]] Errno moveCachedCopies(int level, int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP);
  [[nodiscard]] Errno sendIndUpdateMessage(LLBroadcast *bP, int level, int64_t indIndex, int nUpdates,
                                           const LLAddrUpdate *updatesP);
  // Sends a message of the manager's to the destinations; 666 (and the
  // file system panicked) when a node answered otherwise than with
  // success or its own failure.
  [[nodiscard]] Errno broadcastChecked(LLBroadcast *bP, int type, size_t len, char *msgP);
  [[nodiscard]] Errno sendFailureUpdate(LLBroadcast *bP, int imFlags, int64_t indIndex, int nUpdates,
                                        const LLAddrUpdate *updatesP);
  [[nodiscard]] Errno currentBlockAddrs(int64_t firstBlock, int64_t endBlock, int64_t *indIndexP,
                                        std::unique_ptr<LLAddrUpdate[]> *upsP);
  char *pseudoEntries() const;
  int slotReplicas(int level) const;
  Errno strictness() const;
  int indSectors() const;
  void lockDesc(indBlockDesc *ibdP);
};

// The object of a metadata file of an open file system: null with 228
// (inode 0) or 2 when there is none.
LLOpenFile *InodeToOpenFile(StripeGroup *sgP, int inodeNum, int snapId, int flag, Errno *errP);
// The open map file the allocation set holds for the storage pool in a
// descriptor slot, or null; set by the file system layer at start-up
// (null: pools other than 0 have no map file found here).
extern LLOpenFile *(*poolMapFileHookP)(StripeGroup *sgP, int poolSlot);

// Whether a record is one of the set of n records at setP; whether one of
// them lies in [from, to] (unsigned comparisons).
bool isInLockSet(uint32_t record, int n, const uint32_t *setP);
bool intersectsLockSet(uint32_t from, uint32_t to, int n, const uint32_t *setP);

// The steal routine of metadata-file indirect-block buffers (entry 8 of
// the page pool's table).
class CacheObj;
int StealLLIndBlockBufferCallback(Buffer *bufP, CacheObj *ownerP, int cleanOnly, int noHistory, unsigned short *seqP);
// Fills the steal slot (once at the file system layer's start).
// The root block of a destroyed snapshot inode file (the block its
// record named), freed once that record is gone, the free on disk when it
// returns.  A null or broken address frees nothing.
[[nodiscard]] Errno freeSnapshotInodeFileRoot(StripeGroup *sgP, const RepDiskAddr &rootDA);

void LLOpenFile_Init();

#endif
