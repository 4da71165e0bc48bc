// What the namespace operations share inside the file layer: their log
// reservations given back at the end unless a record took them, the
// log forced for the synchronous flag and at a kill point, and the record
// type of a directory insert.  Daemon only.
#ifndef QX_FS_NAMESPACEFRAME_H
#define QX_FS_NAMESPACEFRAME_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/DirRecovery.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"

class CachedDirFile;
class DirOp;
struct DirBlock;
class LockTab;
class FSOperation;
class FileMetadata;
class OpenFile;
struct FileUID;
class RepDiskAddr;
class TriggerPoint;
struct DirUpdateDesc;

// A fileset root that a caller asks to remove.
constexpr Errno E_FILESET_ROOT = 730;
// The symbolic link failed on purpose at its trigger point.
constexpr Errno E_SYMLINK_FAIL = 39;

// The flags of the lock table's entries: a directory gaining or losing a
// name, a parent whose link count changes, a new inode, an existing file
// that gains a name or moves, a file being removed or replaced.
constexpr int nsDirEntryFlags = 0xb002000;
constexpr int nsParentFlags = 0xb000000;
constexpr int nsNewInodeFlags = 0x5000000;
constexpr int nsExistingFileFlags = 0x9000000;
constexpr int nsTargetFlags = 0x6000000;
// getInode: the generation the caller names must match.
constexpr int nsReadExactGen = 0x20;

// What an insert's preparation answered asks of the loop around it: 54
// (the directory's lock is weaker than the insert needs) takes it in the
// needed mode and relocks everything (relock set), 240 takes the
// directory's whole byte range xw; both give the directory back first and
// go round again, or stop when taking the lock failed (err set).  Any
// other answer goes on, nothing done.
enum class NsInsertRetry
{
  proceed,
  again,
  stop
};
NsInsertRetry nsRetryInsert(Errno &err, DirOp &dop, LockTab &lt, StripeGroup *sgP, int dirIno, int needed,
                            FSOperation &dirOp, bool &relock);

// Locks the directory block's descriptor, then begins the block's update
// and the inode's, waiting while either inode record is being moved: when
// one fails, nothing of the two stays begun (the caller releases the
// block locks).
[[nodiscard]] Errno nsBeginEntryAndInode(DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &fm);

// The log reservations of one operation: each kind is reserved once and
// taken by the record of that kind that is appended; what no record took
// goes back when the set goes.
class NsReservations
{
 public:
  explicit NsReservations(LogFile *lfP) : lf(lfP) {}
  ~NsReservations() { releaseAll(); }
  NsReservations(const NsReservations &) = delete;
  NsReservations &operator=(const NsReservations &) = delete;

  [[nodiscard]] Errno reserve(LogRecordType type, int varLen);
  // The record of that kind was appended.
  void consumed(LogRecordType type);
  void releaseAll();

 private:
  static const int maxKinds = 8;
  struct Kind
  {
    LogRecordType type;
    int varLen;
    int left;
  };
  LogFile *lf;
  Kind kinds[maxKinds] = {};
  int nKinds = 0;
};

// The insert record's type for the file system's entry form.
inline LogRecordType nsInsertRecType(const StripeGroup *sgP)
{
  return sgP->sgDesc.diskAddrSize == 12 ? DirEntryInsertLogRecInum64 : DirEntryInsertLogRecInum32;
}
// An insert record's variable length: the name's length made even.
inline int nsNameVarLen(const char *name)
{
  int n = static_cast<int>(__builtin_strlen(name));
  return n + (n & 1);
}

// Reads the locked file's inode (FileMetadata::getInode): read under its
// lock, the inode the lock guards is valid from then on.
[[nodiscard]] Errno nsReadInode(OpenFile *ofP, uint32_t gen, int flags);

// The locked file's inode record goes to the newest snapshot older than
// the file's copy before its first change after that snapshot was taken
// (FileMetadata::copyInodeToPrevSnapshot), a free inode's as well as a
// file's: without it the snapshot would read the changed record.
[[nodiscard]] Errno nsCopyInodeToSnapshot(StripeGroup *sgP, OpenFile *ofP);

// The fileset of a locked file whose inode is read: the request's id when
// it names one, the inode's when the asking node has not learnt it (-1).
uint32_t nsFilesetOf(const FileUID &id, OpenFile *ofP);

// A new file's inode from the map: on a failure freed with its quota
// charge, unless the map handed out an inode in use on disk, which stays
// allocated; on success its allocation finished with the record that
// made it reachable.
struct NsNewInode
{
  StripeGroup *sgP;
  int32_t ino = -1;
  int64_t allocLsn = 0;
  bool quotaCharged = false;
  bool inUse = false;
  uint32_t uid = 0, gid = 0;
  int32_t filesetId = 0;

  // 0, 28 for no free inode, or the map's error.
  [[nodiscard]] Errno alloc();
  // The new file's owner and fileset from its locked parent directory,
  // whose inode is read: the caller's owner and group (the directory's
  // group when it has the set-group-id bit), and the fileset the
  // directory's inode names, never the asking node's id of the directory,
  // which may not know it (-1).  Before the quota charge.
  void takeParent(const OpenFile *dirOfP, const struct ext_cred_t *credP);
  // Charges the owner once per operation (the charge survives retries).
  [[nodiscard]] Errno chargeQuota();
  // Reads the locked new inode: 214 when its record is in use.  The free
  // record goes to the newest snapshot first (nsCopyInodeToSnapshot).
  [[nodiscard]] Errno read(OpenFile *ofP);
  void giveBack(Errno result, int64_t insertLsn);
};

// Appends a new file's record as part `kind` of the compound record: the
// inode's record address, its image and varLen bytes (21 dir create and 22
// symlink create: the exported address of the first block; 19 and 24 the
// create's inode: nothing, or the device number).
[[nodiscard]] Errno nsLogCreate(OpenFile *ofP, LogRecordType type, int kind, int varLen, const char *varP,
                                int64_t *lsnP);
// Once an operation's records are logged only a panicked file system
// fails it: any other error panics the file system; 666.
[[nodiscard]] Errno nsPanicAfterRecords(StripeGroup *sgP, Errno err, int line);

// The text (len bytes, at least 1) written as block 0 of the new file the
// operation holds xw, the block shrunk to fit and flushed; *addrP its
// address.
[[nodiscard]] Errno nsWriteFirstBlock(FSOperation &fileOp, OpenFile *ofP, const char *text, int32_t len,
                                      RepDiskAddr *addrP);
// The first block of the new directory the operation holds xw, with ".."
// naming parent (no entry at all for a parent of inode -1), written and
// its address committed, the directory as long as it; its address and
// sectors.
[[nodiscard]] Errno nsInitDirBlock(StripeGroup *sgP, FSOperation &fileOp, const FileUID &newId,
                                   const FileUID &parent, RepDiskAddr *addrP, int *sectorsP);
// The same built in ndf (a view of the new directory's operation): now,
// written as above; withRecords, left dirty and held (*heldPP), its
// first write fresh, for the caller to bracket with the records of the
// directory's creation, whose replay builds it again (on an error it is
// released as with now, *heldPP null).
enum class FirstBlockWrite
{
  now,
  withRecords,
};
[[nodiscard]] Errno nsBuildDirBlock(StripeGroup *sgP, CachedDirFile &ndf, const FileUID &newId,
                                    const FileUID &parent, FirstBlockWrite when, DirBlock **heldPP,
                                    RepDiskAddr *addrP, int *sectorsP);

// Forces the log through lsn (nothing for 0) under the log's mutex.
[[nodiscard]] Errno nsForceLog(LogFile *lfP, int64_t lsn);
// At a kill point: when the point goes off, the log is forced through
// lsn and the daemon stops.
void nsKillPoint(TriggerPoint &tp, LogFile *lfP, int64_t lsn, int line);

#endif
