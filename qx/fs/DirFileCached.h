// The directory update protocol's view of a real directory: the open file
// of an operation's directory (its inode, block map and lock) and its
// blocks held in the operation's buffer slots through the buffer cache,
// read from and written to the file system's disks, the records appended
// to the stripe group's recovery log.  Daemon only.
#ifndef QX_FS_DIRFILECACHED_H
#define QX_FS_DIRFILECACHED_H

#include "qx/fs/DirLayout.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/FSOperation.h"

class Buffer;
class BufferDesc;
class FileMetadata;
class OpenFile;

class CachedDirFile : public DirFile
{
 public:
  // The operation's file (fsOfP), locked by the operation, its inode read.
  explicit CachedDirFile(FSOperation *opP);
  ~CachedDirFile() override;
  CachedDirFile(const CachedDirFile &) = delete;
  CachedDirFile &operator=(const CachedDirFile &) = delete;

  FileUID uid() const override;
  bool isDirectory() const override;
  int64_t fileSize() const override;
  int64_t lastDataBlock() const override;
  int maxHashLevel() const override;
  int lastBlockSubblocks() const override;
  int subblocksPerFileBlock() const override;
  int subblockSize() const override;
  int sectorsPerSubblock() const override;
  const DirLayout *layout() const override;
  int fmtVersion() const override;
  StripeGroup *stripeGroup() const override;
  bool isFilesetRoot() const override;
  RepDiskAddr inodeAddr() const override;
  void setSize(int64_t size, int64_t lastBlock) override;
  void setTimes() override;
  void addLinks(int delta) override;
  int lockMode() const override;
  [[nodiscard]] Errno changeLockNoWait(int mode) override;
  [[nodiscard]] Errno acquireFlushFlag() override;
  [[nodiscard]] Errno wholeRangeHeld() const override;
  [[nodiscard]] Errno lockWholeRange() override;
  void releaseFlushFlag() override;
  [[nodiscard]] Errno acquire(int64_t b, bool forUpdate, DirBlock **bPP) override;
  [[nodiscard]] Errno acquireWithSpare(int64_t b, bool forUpdate, DirBlock **bPP, Buffer **spareBufPP) override;
  [[nodiscard]] Errno releaseSpare(DirBlock *bP, Buffer **spareBufPP, unsigned flushSpare) override;
  [[nodiscard]] Errno acquireNew(int64_t b, int bytes, DirBlock **bPP) override;
  void release(DirBlock *bP) override;
  [[nodiscard]] Errno newDiskBlock(DirBlock *bP, int subblocks) override;
  void deallocSurplus(DirBlock *bP) override;
  void markDirty(DirBlock *bP) override;
  [[nodiscard]] Errno writeBlock(DirBlock *bP) override;
  [[nodiscard]] Errno writeNewBlock(DirBlock *bP) override;
  [[nodiscard]] Errno commitAddrs(DirBlock *newP, DirBlock *curP) override;
  [[nodiscard]] Errno flushDir() override;
  [[nodiscard]] Errno blockMapAddr(int64_t b, RepDiskAddr *daP) override;
  [[nodiscard]] Errno deallocBlock(DirBlock *bP) override;
  [[nodiscard]] Errno logRecord(const DirLogRecord &rec, int kind, int64_t *lsnP) override;
  void panic(int line, Errno err) override;
  const char *errLogName() const override;

  // ---- The update bracket of a prepared descriptor's block, the
  // write-ahead rule of the log: opened before the change's records are
  // logged (0, or 52 while the directory's inode record moves), closed
  // after the apply step with the first and last record position, so
  // that the log is forced through them before the block is written; or
  // cancelled when the change is given up before the apply step.
  [[nodiscard]] Errno beginUpdate(const DirUpdateDesc *dudP);
  void endUpdate(const DirUpdateDesc *dudP, int64_t firstLsn, int64_t lastLsn);
  void cancelUpdate(const DirUpdateDesc *dudP);

  // The brackets of one logged change opened as one unit: the block's,
  // the inode's of the file the entry names (fileMP, or null) and, with
  // dirInodeToo, the directory's own inode's.  Waits while the
  // directory's or the file's inode record is being moved and opens them
  // again; a failure leaves none of them open.  The ends close the same
  // brackets in the same order.
  [[nodiscard]] Errno beginUpdates(const DirUpdateDesc *dudP, FileMetadata *fileMP, bool dirInodeToo);
  void endUpdates(const DirUpdateDesc *dudP, int64_t firstLsn, int64_t lastLsn, FileMetadata *fileMP,
                  bool dirInodeToo);
  void cancelUpdates(const DirUpdateDesc *dudP, FileMetadata *fileMP, bool dirInodeToo);
  // The block's bracket alone around a change that is not logged: opened
  // once the directory's inode record is not being moved, closed without
  // record positions.
  [[nodiscard]] Errno beginDirUpdate(const DirUpdateDesc *dudP);
  void endDirUpdate(const DirUpdateDesc *dudP) { cancelUpdate(dudP); }

  // The buffer descriptor behind a held block (null when not held).
  BufferDesc *descOf(const DirBlock *bP) const;

  // The write of a new directory's first block, at new space nothing on
  // disk names until a later flush point's write (the record of the
  // directory's creation, its inode): as writeBlock, made fresh
  // (qx/disk/DiskFlush.h), without a flush of its own.
  [[nodiscard]] Errno writeFirstBlock(DirBlock *bP);

  // Writes a held block and gives its data buffer back to the pool, as a
  // buffer steal would, so that the next access must read it into a
  // spare: rename's UseSpare point.  0 or the write's error.
  [[nodiscard]] Errno dropDataBuffer(DirBlock *bP);

 private:
  struct Held : DirBlock
  {
    BufferDesc *bdP = nullptr;
  };
  FSOperation *opP;
  OpenFile *ofP;
  const DirLayout *dlP;
  // The layout of a directory whose block size has no shared one.
  DirLayout ownLayout;
  Held held[FSOperation::nSlots];

  Held *slotFor(int64_t b);
  Held *asHeld(DirBlock *bP);
  Errno take(int64_t b, int flags, Held **hPP);
  Errno acquireBlock(int64_t b, bool forUpdate, DirBlock **bPP, Buffer **spareBufPP);
  Errno writeHeld(DirBlock *bP, int writeFlags);
  // The descriptor's buffer and address as the protocol sees them.
  static void sync(Held *hP);
};

// The last step of a directory apply step that may have used the caller's
// spare data buffer (*spareBufPP null then): with flushSpare, the block's
// own data buffer becomes the caller's new spare, the block written first
// when dirty (the log forced through its last record before), the block's
// data and address no longer valid.  0 without a change when there is no
// spare pointer, the spare is unused or flushSpare is 0; 666 with the file
// system panicked when the force or the write fails.
[[nodiscard]] Errno releaseSpareBuffer(BufferDesc *bdP, Buffer **spareBufPP, unsigned flushSpare);

// Waits while the inode record of the file is being moved.
void waitForInodeRecord(FileMetadata *mP);

#endif
