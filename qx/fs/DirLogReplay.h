// The directory and file-inode log records bound to the recovery log:
// their registration, the replay routines the log calls for them, the
// flush hook of the directory blocks those routines change, and the
// reading of a record's fields from the log.  Daemon only.
#ifndef QX_FS_DIRLOGREPLAY_H
#define QX_FS_DIRLOGREPLAY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/DirRecovery.h"
#include "qx/log/LogFile.h"
#include "qx/log/LogRecovery.h"

// Registers the eleven record types with the recovery log; once, at the
// start of the file system layer.  The first error is returned.
[[nodiscard]] Errno InitDir();

// The replay routines (LogRecoverRtn).  A replay that adds inodes to the
// recovery's inode list needs an InodeRecoveryList as its caller argument.
Errno RecoverDirEntry(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                      int *eofP);
Errno RecoverFileInode(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                       int pass, int *eofP);
Errno RecoverDirInit(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                     int *eofP);

// The flush hook of every directory block the replay reads: before the
// write the block's lists are rebuilt and checked (dirBlockFlushHook);
// after it the replicated-block hook takes over.
Errno DirBlockFlushCallback(StripeGroup *sgP, LogRecovery *recP, LogRecovery::FlushCBReason reason, Buffer *bufP,
                            void *handle, Errno status, void *flushArg);

// The variable parts of one record as read from the log.
struct DirLogRecordBytes
{
  char header[128];
  char var[MAX_LOG_RECORD_BYTES];
};

// Reads the fields of the current record, of `type`, from the log being
// replayed into *recP (whose pointers then point into *bytesP).  The log's
// errors and end are returned as the log reports them; a name that is
// empty or longer than 255 bytes gives 22.
[[nodiscard]] Errno readDirLogRecord(StripeGroup *sgP, LogFile *lfP, int type, DirLogRecord *recP,
                                     DirLogRecordBytes *bytesP, int *eofP);

#endif
