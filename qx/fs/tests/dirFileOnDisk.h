// A directory file for the update protocol's tests: its blocks on a disk
// that is a regular file (disk number 1, 512-byte sectors and subblocks,
// 4096-byte file blocks), its block map, inode fields, lock and flush flag
// in memory, its log records kept in order (and appended to a recovery
// log when one is given), and a cache of the blocks the operation changed
// that is written only when the protocol writes or flushes.
#ifndef QX_FS_TESTS_DIRFILEONDISK_H
#define QX_FS_TESTS_DIRFILEONDISK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx/fs/DirUpdate.h"
#include "qx/stripe/StripeGroupDesc.h"

class DirFileOnDisk : public DirFile
{
 public:
  static const int SubblockSize = 512;
  static const int SubblocksPerBlock = 8;
  static const int BlockBytes = SubblockSize * SubblocksPerBlock;

  // A directory on the file at path (made when missing), its blocks placed
  // from sector firstSector on; 64-bit entries when wide.
  DirFileOnDisk(const std::string &path, bool wide, int maxHashLevel, int64_t firstSector = 8);
  ~DirFileOnDisk() override;

  // ---- Making directories by hand
  // A new directory: block 0 of `subblocks` subblocks holding "..".
  void mkdir(int subblocks, FileUID parent);
  // Block b written as an empty block of hash-tree level `level` (a full
  // block, ".." in block 0), mapped, and the file extended to cover it.
  void putBlock(int64_t b, int level, int64_t overflow = -1);
  // An entry put into block b as it lies on disk (no log record).
  void putName(int64_t b, const std::string &name, uint32_t inodeNum);
  // Block b loses its disk address.
  void makeHole(int64_t b);
  void setLast(int64_t L);

  // ---- What the tests look at
  struct Logged
  {
    DirLogRecord rec;
    int kind;
    int64_t lsn;
  };
  std::vector<Logged> logged;
  LogFile *lfP = nullptr;  // when set, records are appended here as well
  int lock = lm_xw;
  bool raiseWaits = false;
  std::vector<int> raisedTo;
  Errno commitAnswer = E_OK;  // every double address update answers this
  Errno rangeAnswer = E_OK;   // what wholeRangeHeld answers
  Errno lockRangeAnswer = E_OK;  // what lockWholeRange answers
  int rangeLocks = 0;
  int commitCalls = 0;
  int acquires = 0;
  int flushFlagHeld = 0;
  int shrinksWithoutFlushFlag = 0;
  bool panicked = false;
  Errno panicErr = E_OK;
  int timesSet = 0;
  int links = 2;
  // The file system the views name for the fileset lookups (none by
  // default), its format, and the directory's fileset and root flag.
  StripeGroup *sgP = nullptr;
  int fmt = DirFmtTypeCodes;
  bool filesetRootDir = false;
  void setFileset(int32_t id) { dirUid.filesetId = id; }
  int heldBlocks() const;
  // The bytes of block b as the disk holds them at its mapped address,
  // and as the operation sees them (its cached buffer, else the disk).
  std::string onDisk(int64_t b) const;
  std::string live(int64_t b) const;
  bool mapped(int64_t b) const { return map.count(b) != 0 && map.at(b).addr.isOK(); }
  RepDiskAddr addrOf(int64_t b) const;
  // Bytes at a disk address.
  std::string readAt(const RepDiskAddr &a, int bytes) const;
  void writeAt(const RepDiskAddr &a, const std::string &bytes) const;
  // Drops every cached buffer (what a crash does).
  void dropCache();

  // ---- DirFile
  FileUID uid() const override { return dirUid; }
  bool isDirectory() const override { return true; }
  int64_t fileSize() const override { return size; }
  int64_t lastDataBlock() const override { return last; }
  int maxHashLevel() const override { return maxLevel; }
  int lastBlockSubblocks() const override;
  int subblocksPerFileBlock() const override { return SubblocksPerBlock; }
  int subblockSize() const override { return SubblockSize; }
  int sectorsPerSubblock() const override { return 1; }
  const DirLayout *layout() const override { return &dl; }
  int fmtVersion() const override { return fmt; }
  StripeGroup *stripeGroup() const override { return sgP; }
  bool isFilesetRoot() const override { return filesetRootDir; }
  RepDiskAddr inodeAddr() const override;
  void setSize(int64_t newSize, int64_t lastBlock) override;
  void setTimes() override { timesSet++; }
  void addLinks(int delta) override { links += delta; }
  int lockMode() const override { return lock; }
  Errno changeLockNoWait(int mode) override;
  Errno acquireFlushFlag() override;
  // The file has no byte ranges: held unless a test says otherwise.
  Errno wholeRangeHeld() const override { return rangeAnswer; }
  // Taking the range makes it held; a failure to take it is asked for
  // with lockRangeAnswer.
  Errno lockWholeRange() override
  {
    rangeLocks++;
    if (lockRangeAnswer == E_OK)
      rangeAnswer = E_OK;
    return lockRangeAnswer;
  }
  void releaseFlushFlag() override;
  Errno acquire(int64_t b, bool forUpdate, DirBlock **bPP) override;
  Errno acquireNew(int64_t b, int bytes, DirBlock **bPP) override;
  void release(DirBlock *bP) override;
  Errno newDiskBlock(DirBlock *bP, int subblocks) override;
  void deallocSurplus(DirBlock *bP) override;
  void markDirty(DirBlock *bP) override { bP->dataDirty = true; }
  Errno writeBlock(DirBlock *bP) override;
  Errno commitAddrs(DirBlock *newP, DirBlock *curP) override;
  Errno flushDir() override;
  Errno blockMapAddr(int64_t b, RepDiskAddr *daP) override;
  Errno deallocBlock(DirBlock *bP) override;
  Errno logRecord(const DirLogRecord &rec, int kind, int64_t *lsnP) override;
  void panic(int line, Errno err) override;
  const char *errLogName() const override { return "dirfs"; }

  StripeGroupDesc desc;
  DirLayout dl;

 private:
  struct Mapped
  {
    RepDiskAddr addr;
    int subblocks = 0;
  };
  struct Cached : DirBlock
  {
    std::vector<char> buf;
    bool held = false;
  };
  std::string path;
  int fd = -1;
  FileUID dirUid;
  int maxLevel;
  int64_t size = 0;
  int64_t last = 0;
  int64_t nextSector;
  int64_t lsnNow = 0;
  std::map<int64_t, Mapped> map;
  std::map<int64_t, std::unique_ptr<Cached>> cache;

  RepDiskAddr allocate(int subblocks);
  void setBuf(Cached *cP, int bytes);
};

// A block with its free lists and hash table rebuilt, as the replay
// rebuilds every block it changed before writing it.
std::string rebuiltDirBlock(const DirLayout *dlP, const std::string &bytes);
// Two blocks hold the same bytes everywhere a reader looks: the header,
// every entry, every free area's head and end tag, the hash table and what
// lies behind it.  The inside of a free area is whatever its bytes held
// before (a delete leaves the old entry's bytes there, a replayed delete
// those of the stale block), so it is not compared.
bool sameDirBlock(const DirLayout *dlP, std::string a, const std::string &b);

#endif
