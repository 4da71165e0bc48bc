// STAND-IN until the update logger exists: `UpdateLogger::LogWrapRtn`, the
// flush pass of a log wrap over the log's list of update loggers with
// logged, unwritten changes.  No update logger exists yet, so no block has
// a logged change that is not on disk: the main pass finds nothing below
// any new tail (0) and a helping pass finds nothing it could flush
// (EINPROGRESS), which is what the real pass answers for an empty list.
#ifndef QX_LOG_UPDATELOGGERSTANDIN_H
#define QX_LOG_UPDATELOGGERSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
class LogFile;

class UpdateLogger
{
 public:
  [[nodiscard]] static Errno LogWrapRtn(LogFile *lfP, int64_t newTailLsn, Buffer *bufP, unsigned helperMode);
};

#endif
