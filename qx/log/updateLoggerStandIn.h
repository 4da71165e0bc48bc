// STAND-IN until the update logger exists: `UpdateLogger::LogWrapRtn`, the
// flush pass of a log wrap over the log's list of update loggers with
// logged, unwritten changes.  No update logger exists yet, so no block has
// a logged change that is not on disk: the main pass finds nothing below
// any new tail (0) and a helping pass finds nothing it could flush
// (EINPROGRESS), which is what the real pass answers for an empty list.
// `UpdateLogger::RepBlockFlushCallback` is real (repblockflush.C).
#ifndef QX_LOG_UPDATELOGGERSTANDIN_H
#define QX_LOG_UPDATELOGGERSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/log/LogRecovery.h"

class Buffer;
class LogFile;

class UpdateLogger
{
 public:
  [[nodiscard]] static Errno LogWrapRtn(LogFile *lfP, int64_t newTailLsn, Buffer *bufP, unsigned helperMode);
  // The replay's flush hook of a replicated block: after a write that
  // reached only some replicas (E_DISK_UNAVAIL), the block's inode (its
  // auxiliary data) goes on the replay's InodeRecoveryList (the caller
  // argument of recP), to be marked as having missed a metadata update
  // when flushArg is set (an indirect block), else a data update.  Any
  // other reason or status is returned as it is.
  [[nodiscard]] static Errno RepBlockFlushCallback(StripeGroup *sgP, LogRecovery *recP,
                                                   LogRecovery::FlushCBReason reason, Buffer *bufP, void *handle,
                                                   Errno status, void *flushArg);
};

#endif
