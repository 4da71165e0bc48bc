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
// A node that writes a new record, or clears unreferenced marks, tells
// every mounting node through the file system manager (AclMsgs.h); the
// receivers change their cached blocks in place, never marking them
// dirty (the writer wrote them), and follow in their tables.  Records
// are freed only by the collection on the manager (AclCollect.C).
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
class OpenFile;
class StripeGroup;
struct ACL;
struct AclDeleteInfo;
struct AclRefHash;
struct AclStoreInfo;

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

  // Registers the file's message service (AclMsgs.h) at daemon start:
  // the register's refusal (E_NOTREADY without node messaging).
  [[nodiscard]] static Errno classInit();
  // After node failures, on the manager: every other mounting node drops
  // its cached blocks and tables of the file (aclMsgFailureUpdate).
  [[nodiscard]] static Errno UpdateOrInvalidateAclData(StripeGroup *sgP, int update);
  // Sends message `type` of the service (the file system's id, then the
  // two pieces) to the mounting nodes, this one only when withSelf.
  // Failed nodes are left out; any other failure panics the file system
  // here: 666.
  [[nodiscard]] static Errno sendToMounting(StripeGroup *sgP, int type, bool withSelf, const void *aP, int aLen,
                                            const void *bP, int bLen);

  // The tables dropped (rebuilt by the next store).
  void discardAclInfo();

  // ---- Another node's change, applied here (AclMsgApply.C): cached
  // blocks changed in place, the counts and tables followed.  214 for a
  // message that contradicts a cached block or names a record outside
  // one; the error of locking a block.
  [[nodiscard]] Errno mhAclStore(const AclStoreInfo &info, uint32_t len, const char *imageP);
  [[nodiscard]] Errno mhAclReferenced(uint32_t n, const uint32_t *indexesP);
  [[nodiscard]] Errno mhAclAllUnref();
  [[nodiscard]] Errno mhAclDelete(const AclDeleteInfo &info, uint32_t k, const AclRefHash *pairsP);
  // Every cached block of the file dropped, and the tables.
  [[nodiscard]] Errno mhAclFailureUpdate();

  // ---- Collection (AclCollect.C), on the file system manager: every
  // record marked, every node's dirty inodes written, the marks of the
  // records an inode of the file system or of a snapshot names cleared,
  // the records still marked freed.  The first error met.
  [[nodiscard]] Errno garbageCollector();
  // Clears the unreferenced mark of the n records (ascending; repeats
  // skipped) and tells the other nodes; the first entries of the array
  // then hold the indexes whose mark was cleared.  Without an operation
  // the file is locked wa here; with one the caller holds it so.  214 for
  // an index that names no record in use.
  [[nodiscard]] Errno markAclsReferenced(uint32_t n, uint32_t *indexesP, FSOperation *opP);

  // For tests and the dump: units in use as this node knows them, and as
  // the last collection counted them.
  int32_t usageCount() const { return usageCount_; }
  int32_t collectedCount() const { return collectedCount_; }

 private:
  class MutexHold
  {
   public:
    explicit MutexHold(ThMutex &m);
    ~MutexHold();
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

   private:
    ThMutex &m_;
  };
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
  // A new record written: *newP tells where.
  [[nodiscard]] Errno storeInNewBlock(FSOperation *opP, int64_t block, const char *imageP, uint32_t len,
                                      uint32_t hash, uint32_t *indexP, AclStoreInfo *newP);
  [[nodiscard]] Errno storeInBlock(FSOperation *opP, int64_t block, const char *imageP, uint32_t len,
                                   uint32_t hash, uint32_t *indexP, bool *placedP, AclStoreInfo *newP);
  // The usage is past two blocks' worth and twice the last collection's.
  bool wantsCollection();
  void loadBlock(int64_t block, const char *dataP);
  int64_t lastBlock(FSOperation *opP) const;
  // The news of a store or of cleared marks sent to every mounting node,
  // through the manager (AclMsgService.C).
  [[nodiscard]] Errno tellStore(const AclStoreInfo &info, const char *imageP, uint32_t len);
  [[nodiscard]] Errno tellReferenced(uint32_t n, const uint32_t *indexesP);
  // The file's cached object, held (no lock): false when not cached.
  bool holdFile(OpenFile **ofPP);
  void releaseFile(OpenFile *ofP);
  // Block `block` locked xw in the operation when cached here and valid
  // (*cachedP), without reading it.
  [[nodiscard]] Errno lockAclBuffer(FSOperation *opP, OpenFile *ofP, int64_t block, bool *cachedP);
  [[nodiscard]] Errno applyStore(char *dataP, int64_t block, uint32_t off, const AclStoreInfo &info, uint32_t len,
                                 const char *imageP, uint32_t hash, bool *presentP);
  [[nodiscard]] Errno applyDelete(char *dataP, const AclDeleteInfo &info, uint32_t k, const AclRefHash *pairsP);
  // Collection steps (AclCollect.C).
  [[nodiscard]] Errno markAll();
  [[nodiscard]] Errno syncEveryNode();
  [[nodiscard]] Errno findReferences();
  [[nodiscard]] Errno sweep(uint32_t *freedP);
  [[nodiscard]] Errno sweepBlock(FSOperation *opP, int64_t block, int32_t *keptP, uint32_t *freedP);
  [[nodiscard]] Errno markInBlock(FSOperation *opP, int64_t block, uint32_t *indexesP, uint32_t from, uint32_t to,
                                  uint32_t *clearedP);
  [[nodiscard]] Errno writeBlock(FSOperation *opP, int64_t block, const char *newP, bool extend);
  // Writes the file's inode (and indirect blocks) after a block was added.
  [[nodiscard]] Errno writeGrownInode(FSOperation *opP);
  void hashInsert(uint32_t hash, uint32_t index);
  void hashDelete(uint32_t hash, uint32_t index);
  // Inserts unless the index's bucket holds it already.
  void hashInsertOnce(uint32_t hash, uint32_t index);
  void setFreeEntry(int64_t block, uint32_t largest);
  // The block's free-table entry after a record of usedLen bytes was
  // taken from its space: largest when known (>= 0), else recomputed from
  // the block's data when given, else left.
  void updateFreeStats(int64_t block, const char *dataP, uint32_t usedLen, int32_t largest = -1);
  // Under the info mutex: the entry of the block, -1 when it has none.
  int32_t freeEntryOf(int64_t block) const;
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
