// The block map's log records: a new indirect block, a changed pointer in
// an indirect block or in the inode, a batch of pointer changes in one
// indirect block, a new file size and a new indirection level.  Each is
// written ahead into the recovery log before the changed block reaches the
// disk; replay applies a record only when its LSN is above the done LSN of
// its block, and changes an inode only when the inode's object version is
// below the logged one, so a block ends as if the change was made once.
//
// Field letters (the log's): r replicated address, 2/4/8 integers in the
// writer's byte order, g a generation as stored, v a length and bytes.
#ifndef QX_FS_METADATA_BLOCKMAPLOG_H
#define QX_FS_METADATA_BLOCKMAPLOG_H

#include "qx/classes/basic/Errno.h"
#include "qx/log/LogFile.h"

class LogRecovery;
class StripeGroup;

enum : LogRecordType
{
  IndirectCreateLogRec = 30,
  IndirectPtrChange1LogRec = 31,
  FilePtrChange1LogRec = 32,
  IndirectPtrChange2LogRec = 33,
  FilePtrChange2LogRec = 34,
  FileSizeChangeLogRec = 35,
  FileIndLevelChangeLogRec = 36,
  SnapIndirectCreateLogRec = 39,
  SnapIndirectPtrChange1LogRec = 40,
  SnapIndirectPtrChange2LogRec = 41,
  SnapFileSizeChangeLogRec = 43,
  SnapIndirectBatchPtrChangeLogRec = 49,
};

// Bytes of the entries of a batch record at most.
const int BLOCKMAP_BATCH_MAX_BYTES = 4096;
// Subblocks of a block at most.
const int BLOCKMAP_MAX_SUBBLOCKS = 128;

struct BlockMapLogFormat
{
  LogRecordType type;
  const char *name;
  const char *layout;
  int flags;
  LogRecoverRtn routine;
};
// In the order they are registered.
extern const BlockMapLogFormat BlockMapLogFormats[12];
const BlockMapLogFormat *blockMapLogFormat(LogRecordType type);

// Registers the twelve record types with the log: 0, or the registry's
// error.
[[nodiscard]] Errno InitBlockMapLog();

// The replay routines (LogRecoverRtn).  A field outside its range ends the
// replay with 214 in either pass.
Errno RecoverIndirectCreate(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);
Errno RecoverSnapIndirectCreate(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);
Errno RecoverIndirectPtrChange(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);
Errno RecoverSnapIndirectPtrChange(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);
Errno RecoverSnapIndirectBatchPtrChange(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int,
                                        int *);
Errno RecoverFilePtrChange(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);
Errno RecoverFileSizeChange(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);
Errno RecoverFileIndLevelChange(StripeGroup *, LogRecovery *, LogFile *, LogRecordType, int64_t, int, int *);

// The identity check of an indirect block read during replay: level byte,
// block number and inode number as expected (magic and checksum are not
// looked at); 214 otherwise.
struct IndBlockIdentity
{
  uint32_t inodeNum;
  int level;
  int64_t blockNum;
};
Errno ValidateIndBlock(const char *dataP, void *identityP);

#endif
