// The ACL data file of a file system (reserved inode 4): every access
// control list its files use, stored once each; the records are read and
// written through AclBlock.h.
//
// One object per mounted file system on each node, opened at mount.  The
// in-memory tables (a hash of every record in use by its image's hash, and
// per block the largest free run seen) are built by the first store and
// let a store find an equal image, or a block with room, without reading
// every block.  Records are only freed by a collection.
//
// Locks: the file's inode lock rf for lookups and reads, wa for a store;
// blocks ro to read and xw to change.  The info mutex guards the tables
// and counts and is never held across a block read or an inode lock.
//
// A file system formatted before the file had a header has a zeroed block
// 0: it reads as an empty file, and the first store formats it.
//
// Stores are mirrored into no other node's cache yet: a store that would
// write a new record while another node mounts the file system (or on a
// node that is not the file system manager) answers "not supported".
#ifndef QX_FS_ACL_ACLDATAFILE_H
#define QX_FS_ACL_ACLDATAFILE_H

#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/AclSource.h"
#include "qx/tasking/synch.h"

class Buffer;
class BufferDesc;
class FSOperation;
class LLOpenFile;
class StripeGroup;
struct ACL;

class AclDataFile : public AclSource
{
 public:
  explicit AclDataFile(StripeGroup *sgP);
  ~AclDataFile() override;
  AclDataFile(const AclDataFile &) = delete;
  AclDataFile &operator=(const AclDataFile &) = delete;

  // Formats block 0 of a new ACL data file (the header and one free run)
  // in the buffer and appends it to the file.  22 for a buffer smaller
  // than the file's block or a block too small for the header.
  [[nodiscard]] static Errno initFile(StripeGroup *sgP, LLOpenFile *fileP, Buffer *bufP);

  // Reads block 0 at mount: 214 a wrong magic, 236 a wrong version.
  // Once; later calls answer 0.
  [[nodiscard]] Errno initAclFile();
  // The file's data bytes per block (0 before initAclFile).
  int32_t dataBytesPerBlock() const { return blockBytes_; }

  // Stores the image (local byte order, checked whole by the caller) and
  // names its record in *indexP: an equal image's record when there is
  // one.  22 for an image over 15360 bytes, one that does not convert or
  // whose record would not fit in a block of the file.
  [[nodiscard]] Errno storeAcl(uint32_t len, const ACL *aclP, uint32_t *indexP) override;
  // The record of index, checked, its block held ro in *accessP until
  // releaseAcl: 214 for index 0, a free or damaged record, or an index
  // past the file.  Read through an operation of its own.
  [[nodiscard]] Errno retrieveAcl(uint32_t index, AclAccess *accessP) override;
  void releaseAcl(AclAccess *accessP) override;
  // Block `block` of the file valid and handed out locked in mode (ro
  // only, else 22) for the module's fetch; the caller releases the
  // operation's other locks.
  [[nodiscard]] Errno fetchAclBuffer(int64_t block, int mode, FSOperation *opP) override;

  // The tables dropped (rebuilt by the next store).
  void discardAclInfo();

  // For tests and the dump: units in use as this node knows them, and as
  // the last collection counted them.
  int32_t usageCount() const { return usageCount_; }
  int32_t collectedCount() const { return collectedCount_; }

 private:
  struct HashNode
  {
    uint32_t next;  // 1 + the node's position, 0 ends a chain
    uint32_t index;
  };
  static constexpr uint32_t maxHashNodes = 2000000;
  static constexpr uint32_t maxFreeEntries = 500000;

  [[nodiscard]] Errno lockFile(FSOperation *opP, int mode);
  [[nodiscard]] Errno accessAcl(FSOperation *opP, int64_t block, int mode);
  [[nodiscard]] Errno initAclInfo(FSOperation *opP);
  [[nodiscard]] Errno formatIfZeroed(FSOperation *opP);
  [[nodiscard]] Errno readRecord(FSOperation *opP, uint32_t index, AclAccess *accessP);
  [[nodiscard]] Errno findAcl(FSOperation *opP, uint32_t hash, uint32_t len, const char *imageP, uint32_t *indexP,
                              bool *unrefP);
  [[nodiscard]] Errno clearUnref(FSOperation *opP, uint32_t index);
  [[nodiscard]] Errno storeInNewBlock(FSOperation *opP, int64_t block, const char *imageP, uint32_t len,
                                      uint32_t hash, uint32_t *indexP);
  [[nodiscard]] Errno storeInBlock(FSOperation *opP, int64_t block, const char *imageP, uint32_t len,
                                   uint32_t hash, uint32_t *indexP, bool *placedP);
  void loadBlock(int64_t block, const char *dataP);
  int64_t lastBlock(FSOperation *opP) const;
  [[nodiscard]] Errno mayWriteNewRecord();
  [[nodiscard]] Errno writeBlock(FSOperation *opP, int64_t block, const char *newP, bool extend);
  // Writes the file's inode (and indirect blocks) after a block was added.
  [[nodiscard]] Errno writeGrownInode(FSOperation *opP);
  void hashInsert(uint32_t hash, uint32_t index);
  void hashDelete(uint32_t hash, uint32_t index);
  void setFreeEntry(int64_t block, uint32_t largest);
  void updateFreeStats(int64_t block, const char *dataP, uint32_t usedLen);
  int64_t chooseBlock(uint32_t need, int64_t lastBlock) const;

  ThMutex initMutex_;
  StripeGroup *sgP_;
  bool opened_ = false;
  bool zeroedHeader_ = false;  // block 0 of an older format, still zero
  int32_t blockBytes_ = 0;     // B
  uint32_t usable_ = 0;        // U
  ThMutex infoMutex_;
  int32_t collectedCount_ = 0;
  int32_t usageCount_ = 0;
  std::unique_ptr<int32_t[]> freeTable_;
  uint32_t nFree_ = 0;
  std::unique_ptr<uint32_t[]> buckets_;
  uint32_t nHash_ = 0;
  std::unique_ptr<HashNode[]> nodes_;
  uint32_t nNodes_ = 0;      // nodes in use or on the free list
  uint32_t nodeRoom_ = 0;    // nodes allocated
  uint32_t freeNodes_ = 0;   // 1 + the first free node, 0 none
  uint64_t insertCounter_ = 0;
};

#endif
