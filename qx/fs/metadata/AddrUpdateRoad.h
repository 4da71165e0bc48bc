// What the single, batched and paired data block address updates share
// (daemon only): the update options and the no-wait error, the begin of
// the logged updates of an indirect block and its inode, the size record
// that closes a compound record, the full-block count and the queue for
// the metanode.
#ifndef QX_FS_METADATA_ADDRUPDATEROAD_H
#define QX_FS_METADATA_ADDRUPDATEROAD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class LogFile;
class OpenFile;
class StripeGroup;
class TriggerPoint;
class RepDiskAddr;
class fsDiskAddr;
class indBlockDesc;

// A call asked not to wait would have had to read a block or wait for a
// buffer or mutex.
const Errno E_NEED_IO = 308;

// Options of updateDataBlockDiskAddr.
enum : int
{
  // Authoritative: mark dirty even off the metanode, never queue for it,
  // log unless the file is deleted; the access acts as the metanode.
  AU_AUTHORITATIVE = 0x04,
  // Where a buffer or the queue's mutex would be waited for: 308.
  AU_NOWAIT = 0x08,
};

// While one lives on this thread, the new space of file ofP's blocks is
// taken in memory only and a commit of it into the block map leaves its
// allocation unlogged: the scope's owner logs it in the compound record
// that gives the file its existence (a new directory's first block, whose
// allocation mkdir logs with the directory's create through
// AllocWithChange), and logs what that could not take before the scope
// ends.
class NewSpaceLoggedByCaller
{
 public:
  explicit NewSpaceLoggedByCaller(const OpenFile *ofP);
  ~NewSpaceLoggedByCaller();
  NewSpaceLoggedByCaller(const NewSpaceLoggedByCaller &) = delete;
  NewSpaceLoggedByCaller &operator=(const NewSpaceLoggedByCaller &) = delete;
  static bool covers(const OpenFile *ofP);

 private:
  const OpenFile *prevP;
};

// While one lives on a thread, the refresh of the module's copy of this
// file that each block address update makes (a call into the module) is
// made once, when it ends, for all of them: a direct pass that gives
// several blocks their space refreshes the file once.
class OSNodeRefreshDeferral
{
 public:
  explicit OSNodeRefreshDeferral(FileMetadata *fmP);
  ~OSNodeRefreshDeferral();
  OSNodeRefreshDeferral(const OSNodeRefreshDeferral &) = delete;
  OSNodeRefreshDeferral &operator=(const OSNodeRefreshDeferral &) = delete;

 private:
  FileMetadata *fmP;
  FileMetadata *prevP;
  bool prevOwed;
};

// While one lives on a thread, the block address updates of this file
// refresh no copy of the module's: for a file no entry names yet (a
// directory being made, before its entry goes in), of which the module
// can hold no node, so that the refresh would be a call into the module
// answered with nothing.
class OSNodeRefreshUnneeded
{
 public:
  explicit OSNodeRefreshUnneeded(FileMetadata *fmP);
  ~OSNodeRefreshUnneeded();
  OSNodeRefreshUnneeded(const OSNodeRefreshUnneeded &) = delete;
  OSNodeRefreshUnneeded &operator=(const OSNodeRefreshUnneeded &) = delete;

 private:
  FileMetadata *prevP;
  bool prevOwed;
};

// Allocated: at least one replica, not broken, not ditto.
bool addrIsAllocated(const RepDiskAddr &a);
bool isActiveMetanode(FileMetadata *fmP);
// Once a change storing da is logged (err 0), no replica of da may lie in
// space taken in memory only (an assertion).
void checkNoNewSpaceNamed(StripeGroup *sgP, const fsDiskAddr &da, Errno err);

// Whether da names space taken in memory only while the trigger point
// holdAddrChangeAfterNewSpace is armed; the change storing it then forces
// the log and waits (holdAfterNewSpace, wasNew) once its new space is
// prepared, before its records, until the point is disarmed.
bool namedNewSpaceForHold(StripeGroup *sgP, const fsDiskAddr &da);
void holdAfterNewSpace(LogFile *logP, bool wasNew);

// Begins the logged updates a pointer change needs: the inode's alone for
// a file whose pointers are in the inode; else the indirect block's, then
// the inode's, starting over while either answers that the record is
// being migrated.  *indBegunP: the indirect block's update was begun.
[[nodiscard]] Errno beginIndUpdates(FileMetadata *fmP, LogFile *logP, indBlockDesc *ibdP, bool *indBegunP);

// Indirect block 0 still on the heap buffer the inode's slots came in
// gets a page-pool buffer before a block beyond the inode's slots is
// stored in it (308 with AU_NOWAIT).
[[nodiscard]] Errno makeBlock0PagePool(FileMetadata *fmP, indBlockDesc *ibdP, int64_t blockNum, int options);

// Appends the inode's size record (size as given) with the compound kind;
// its position, and the first position recorded for a file changed after
// its latest snapshot.
int64_t appendSizeRecord(FileMetadata *fmP, LogFile *logP, int compKind, int64_t size, Errno *errP);

// The live file's count of full blocks after a slot went from oldDA to
// newDA; fragments are not counted.
void countFullBlocks(FileMetadata *fmP, const fsDiskAddr &oldDA, const fsDiskAddr &newDA);

// Queues a change for the file's metanode (12 without memory, 308 with
// AU_NOWAIT when the queue's mutex is busy).
[[nodiscard]] Errno pushIndirectUpdate(FileMetadata *fmP, int64_t blockNum, const fsDiskAddr &newDA, int options);

// Forces the log up to lsn (when known) and stops the daemon at the point.
[[noreturn]] void forceAndKill(LogFile *logP, int64_t lsn, TriggerPoint *tpP, const char *file, int line);
// When the standing point goes off, forces the log to its end and holds
// the calling thread there until the point is disarmed, waiting for
// reason (what a dump of the threads shows).
void forceAndHold(LogFile *logP, TriggerPoint *tpP, const char *reason);

#endif
