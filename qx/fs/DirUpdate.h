// The directory update protocol: one change of a directory entry carried
// from its preparation (where exactly it lands, nothing changed) through
// its log record to its application (the same bytes at the logged place),
// and the lookups, growth, deletes, replaces and merges around it.
//
// The directory's file, its blocks, its lock and the recovery log are
// reached through DirFile, one small interface, so that the operation code
// does not depend on how blocks are cached and written.  Calling order of
// one logged change:
//   1. accessHashBucket (the block that serves the name)
//   2. prepInsertDir / prepDeleteDir / prepChangeDotDot fill a descriptor;
//      54 means: raise the directory lock to *neededP and start again
//   3. logInsertDir / logDeleteDir / logReplaceDir (one record each)
//   4. applyInsertDir / applyDeleteDir / applyReplaceDir
// Growth (a subblock more, a split, an overflow block) is written and its
// block addresses committed inside the prepare step, before anything is
// logged, so a record only ever describes a change inside one block that
// exists on disk.  Once a record is logged, the log and apply steps answer
// 0 or 666 (the file system is panicked) and nothing else.  Daemon only.
#ifndef QX_FS_DIRUPDATE_H
#define QX_FS_DIRUPDATE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/DirRecovery.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/log/LogFile.h"
#include "qx/tm/Conflict.h"

class Buffer;

// A block of the directory as the operation holds it.  The buffer holds at
// least the block's assigned subblocks.
struct DirBlock
{
  int64_t blockNum = -1;
  char *dataP = nullptr;
  int dataLen = 0;         // bytes of the buffer
  int subblocks = 0;       // subblocks of the assigned address
  RepDiskAddr assigned;    // where the block is written next
  bool addrDirty = false;  // assigned differs from the block map's address
  bool dataDirty = false;
};

// The directory file as the update protocol sees it.
class DirFile
{
 public:
  virtual ~DirFile() = default;

  // ---- The directory's inode and its file system
  virtual FileUID uid() const = 0;
  virtual bool isDirectory() const = 0;
  virtual int64_t fileSize() const = 0;
  // The highest logical block number (L).
  virtual int64_t lastDataBlock() const = 0;
  virtual int maxHashLevel() const = 0;
  // Subblocks of the last block: 0 or subblocksPerFileBlock when it is a
  // full block.
  virtual int lastBlockSubblocks() const = 0;
  virtual int subblocksPerFileBlock() const = 0;
  virtual int subblockSize() const = 0;
  virtual int sectorsPerSubblock() const = 0;
  virtual const DirLayout *layout() const = 0;
  virtual int fmtVersion() const = 0;
  // The file system, for the fileset lookups of entries that lead into
  // another fileset (a junction, ".." of a fileset's root); null where
  // none is to be asked, such an entry's fileset then left to its inode.
  virtual StripeGroup *stripeGroup() const { return nullptr; }
  // Whether the directory is a fileset's root (also the file system's
  // root directory): its ".." leads into the parent fileset.
  virtual bool isFilesetRoot() const { return false; }
  // The replicated address of the directory's inode record.
  virtual RepDiskAddr inodeAddr() const = 0;
  // New size and last block; the inode is marked dirty.  A smaller size
  // is set only under the flush flag.
  virtual void setSize(int64_t size, int64_t lastBlock) = 0;
  // Modification and change times become now.
  virtual void setTimes() = 0;
  virtual void addLinks(int delta) = 0;

  // ---- The directory lock (LockModeEnum values)
  virtual int lockMode() const = 0;
  // Changes the directory lock without waiting: 0, or 54 when it would
  // wait.
  [[nodiscard]] virtual Errno changeLockNoWait(int mode) = 0;
  // Keeps other flushes of the directory away while blocks move.
  [[nodiscard]] virtual Errno acquireFlushFlag() = 0;
  // 0 when the operation holds the whole directory's byte range, so that
  // no block's own range is waited for; otherwise the error that has the
  // caller take the whole range and start again.
  [[nodiscard]] virtual Errno wholeRangeHeld() const = 0;
  // Takes the whole directory's byte range for the operation, which holds
  // no block then; 0 or the error.  A file whose range cannot be taken
  // here answers what wholeRangeHeld answers.
  [[nodiscard]] virtual Errno lockWholeRange() { return wholeRangeHeld(); }
  virtual void releaseFlushFlag() = 0;

  // ---- Blocks
  // Holds block b with its data valid; 238 when it has no disk address.
  [[nodiscard]] virtual Errno acquire(int64_t b, bool forUpdate, DirBlock **bPP) = 0;
  // As acquire; a block that has lost its data buffer is read into the
  // caller's spare buffer (*spareBufPP, which must be there; it is null
  // afterwards when the block took it).  A file whose blocks never lose
  // their buffers while held leaves the spare alone.
  [[nodiscard]] virtual Errno acquireWithSpare(int64_t b, bool forUpdate, DirBlock **bPP, Buffer **spareBufPP)
  {
    (void)spareBufPP;
    return acquire(b, forUpdate, bPP);
  }
  // The last step of an apply step given a spare: when the block took the
  // spare and flushSpare is set, the block's buffer becomes the caller's
  // new spare (written first when dirty).  0, or 666 with the file system
  // panicked.
  [[nodiscard]] virtual Errno releaseSpare(DirBlock *bP, Buffer **spareBufPP, unsigned flushSpare)
  {
    (void)bP;
    (void)spareBufPP;
    (void)flushSpare;
    return E_OK;
  }
  // Holds block b with a zeroed buffer of `bytes` and no disk address.
  [[nodiscard]] virtual Errno acquireNew(int64_t b, int bytes, DirBlock **bPP) = 0;
  virtual void release(DirBlock *bP) = 0;
  // A fresh disk place for the block's next write: `subblocks` long, or
  // as long as now for 0; the buffer grows with it.  addrDirty is set.
  [[nodiscard]] virtual Errno newDiskBlock(DirBlock *bP, int subblocks) = 0;
  // Gives back an uncommitted fresh place (addrDirty); nothing otherwise.
  virtual void deallocSurplus(DirBlock *bP) = 0;
  virtual void markDirty(DirBlock *bP) = 0;
  // Writes the block to its assigned place.
  [[nodiscard]] virtual Errno writeBlock(DirBlock *bP) = 0;
  // The same of a block newDiskBlock gave a fresh place, which nothing on
  // disk names before commitAddrs: a file whose disks count such writes
  // apart makes it without a flush of its own (qx/disk/DiskFlush.h).
  [[nodiscard]] virtual Errno writeNewBlock(DirBlock *bP) { return writeBlock(bP); }
  // Both block-map entries change to the blocks' assigned addresses as
  // one change (the directory's metanode's double address update); a new
  // block beyond the end makes it the last block, the file a whole number
  // of full blocks.  235: the metanode moved, ask again.
  [[nodiscard]] virtual Errno commitAddrs(DirBlock *newP, DirBlock *curP) = 0;
  // Writes every changed block of the directory and commits its address.
  [[nodiscard]] virtual Errno flushDir() = 0;
  // The block map's address of block b (null for a hole or beyond the end).
  [[nodiscard]] virtual Errno blockMapAddr(int64_t b, RepDiskAddr *daP) = 0;
  // Frees the held block's disk place and forgets the block (its DirBlock
  // is gone then, also for 16: the place is being freed already).
  [[nodiscard]] virtual Errno deallocBlock(DirBlock *bP) = 0;

  // ---- Recovery log and panic
  [[nodiscard]] virtual Errno logRecord(const DirLogRecord &rec, int kind, int64_t *lsnP) = 0;
  // Panics the file system on this node (the error-log entry names the
  // line and the error).
  virtual void panic(int line, Errno err) = 0;
  // The file system's name in error-log entries.
  virtual const char *errLogName() const = 0;
};

// A file that no directory names, found and locked by the caller in an
// operation of its own, about to be entered into a directory.
class DirOrphan
{
 public:
  virtual ~DirOrphan() = default;
  virtual FileUID uid() const = 0;
  virtual uint32_t mode() const = 0;
  // Reads the orphan's inode: 0 or the read's error.
  [[nodiscard]] virtual Errno readInode() = 0;
  virtual void setLinks(int n) = 0;
  // The orphan's own directory file when it is a directory, else null.
  virtual DirFile *directory() = 0;
};

// Appends a directory entry record to the log with its fields in their
// on-disk order: types 17 and 46 (insert) and 18 (delete).  The result of
// the append.
[[nodiscard]] Errno appendDirEntryRecord(LogFile *lfP, const DirLogRecord &rec, int kind, int64_t *lsnP);

// One directory change from preparation to application.
struct DirUpdateDesc
{
  int64_t blockNum = -1;  // -1: not in use
  DirBlock *bdP = nullptr;
  int32_t hashTreeLevel = -1;
  const char *nameP = nullptr;
  uint32_t nameFold = 0;
  uint32_t targetInodeWord[2] = {0xFFFFFFFFu, 0};  // the entry's inode word(s) as on disk
  GenNum targetGen;
  uint16_t areaOffset = 0xFFFF;  // alignment units
  int16_t areaLen = -1;          // bytes
  int16_t entryLen = -1;         // bytes
};

// The directory part of one file system operation on one directory.
class DirOp
{
 public:
  explicit DirOp(DirFile *fileP) : dfP(fileP) {}

  // ---- Access and lookup
  // With a spare (*spareBufPP not null), a block whose data buffer is gone
  // is read into the spare.
  [[nodiscard]] Errno accessDir(int64_t b, bool forUpdate, DirBlock **bPP, Direct *dP, bool checkHeader,
                                Buffer **spareBufPP = nullptr);
  // *levelP (when given): the hash-tree level of the block found.
  [[nodiscard]] Errno accessHashBucket(uint32_t fold, int64_t *blockP, int *neededP, int *levelP = nullptr);
  // The block that serves the names of hashExternal value `hash`.
  [[nodiscard]] Errno accessHashBucketByHash(uint32_t hash, int64_t *blockP, int *neededP, int *levelP = nullptr);
  // 0 and the entry's id; with a descriptor the block holding it stays held.
  // b is the bucket accessHashBucket found; one split or merged since
  // (its range is let go in between) is found again.
  [[nodiscard]] Errno lookupDirEntry(const char *name, uint32_t fold, int64_t b, FileUID *uidP, int *neededP,
                                     DirUpdateDesc *dudP);

  // ---- Insert
  [[nodiscard]] Errno prepInsertDir(const char *name, uint32_t fold, int64_t b, DirUpdateDesc *dudP, int *neededP,
                                    bool release);
  // Merges with `otherP`'s area when both touch one sector of one block.
  // With junction set the entry is a fileset's junction (or the ".." of an
  // unlinked fileset's root).
  [[nodiscard]] Errno logInsertDir(DirUpdateDesc *dudP, uint32_t inodeNum, uint32_t mode, GenNum gen, int kind,
                                   int64_t *lsnP, DirUpdateDesc *otherP, int junction = 0);
  // The apply steps take the block again, through the spare when its data
  // buffer is gone, and with flushSpare hand the caller a spare back.
  [[nodiscard]] Errno applyInsertDir(DirUpdateDesc *dudP, Buffer **spareBufPP = nullptr, unsigned flushSpare = 0);

  // ---- Delete, replace, parent change
  [[nodiscard]] Errno prepDeleteDir(const char *name, uint32_t fold, int64_t b, DirUpdateDesc *dudP, FileUID *uidP,
                                    int *neededP, bool release);
  [[nodiscard]] Errno adjustDeleteDir(DirUpdateDesc *dudP);
  [[nodiscard]] Errno logDeleteDir(DirUpdateDesc *dudP, int kind, int64_t *lsnP);
  [[nodiscard]] Errno applyDeleteDir(DirUpdateDesc *dudP, int *emptiedP, Buffer **spareBufPP = nullptr,
                                     unsigned flushSpare = 0);
  [[nodiscard]] Errno logReplaceDir(DirUpdateDesc *dudP, uint32_t inodeNum, uint32_t mode, GenNum gen, int kind,
                                    int64_t *lsnP, DirUpdateDesc *otherP, int junction = 0)
  {
    return logInsertDir(dudP, inodeNum, mode, gen, kind, lsnP, otherP, junction);
  }
  [[nodiscard]] Errno applyReplaceDir(DirUpdateDesc *dudP, Buffer **spareBufPP = nullptr, unsigned flushSpare = 0);
  [[nodiscard]] Errno prepChangeDotDot(FileUID oldParent, DirUpdateDesc *dudP, bool release);
  // Takes the block again for the brackets of a prepared descriptor.
  [[nodiscard]] Errno lockBufDesc(DirUpdateDesc *dudP);

  // ---- Merging emptied blocks, orphans
  // Merges emptied block b with its buddy, and on down; before the first
  // change of a merge, unless the operation holds the directory's whole
  // range, the error that has the caller take it and call again.
  [[nodiscard]] Errno compactDir(int64_t b);
  // Enters the orphan under its inode number in decimal, without a log
  // record; a directory orphan's ".." then names `parent` (this
  // directory), which gains a link.  A full block grows the directory as
  // any insert does, under the whole range, taken here when the insert
  // asks for it.  The entry's block stays held.
  [[nodiscard]] Errno insertOrphan(DirOrphan *orphanP, FileUID parent);

  // ---- Listing (DirRead.C)
  // Hands the entries from the offset *offsetP on to fillP until it has
  // no room or the directory ends; *offsetP then is where the next call
  // continues (DirReadEnd at the end).  Offsets stay valid while other
  // calls split and merge blocks: a split block is read as the image of
  // the blocks that now hold its names, a merged one as the part of it
  // that held the offset's names.  0 (also when fillP had no room); 22 for
  // an offset that names no place a listing hands out; 12 when the merged
  // image gets no memory; 214 for a directory that contradicts itself (an
  // error-log entry written); 54 when a stronger lock is needed
  // (*neededP).  Blocks are held only during the call.
  [[nodiscard]] Errno readDir(DirFiller *fillP, uint64_t *offsetP, int *neededP);

  // Releases every block the operation holds.
  void releaseAll();

 private:
  DirFile *dfP;
  static const int MaxHeld = 4;
  DirBlock *held[MaxHeld] = {};

  void hold(DirBlock *bP);
  void release(DirBlock *bP);
  // Drops a block the file has forgotten (given back) without releasing it.
  void forget(DirBlock *bP);
  Errno bind(DirBlock *bP, Direct *dP, bool checkHeader);
  Errno raiseLock(int mode, int *neededP);
  bool strongerThanRo() const;
  Errno accessBucket(uint32_t hash, int64_t *blockP, bool forUpdate, DirBlock **bPP, Direct *dP, int *neededP);
  Errno applyFail(int line, Errno err);
  void entryTarget(const DirUpdateDesc *dudP, FileUID *uidP, uint32_t *modeP, int *junctionP) const;
  Errno commitGrowth(DirBlock *newP, DirBlock *curP);
  Errno dropBlock(int64_t dead);
  // The steps of prepInsertDir (DirInsert.C): false when the walk ends
  // (its error set, or begun again at the bucket block).
  struct InsertWalk;
  bool insertBegin(InsertWalk &w);
  void insertReserve(InsertWalk &w, DirUpdateDesc *dudP);
  void insertSettle(InsertWalk &w);
  bool insertFlushFlag(InsertWalk &w);
  bool insertFollow(InsertWalk &w, int64_t ov);
  bool insertGrowInPlace(InsertWalk &w);
  bool insertNewBlock(InsertWalk &w, bool split, int64_t *newBlockP);
  bool insertGrow(InsertWalk &w);
  Errno insertEnd(InsertWalk &w, DirUpdateDesc *dudP, bool releaseBlock);
};

#endif
