// STAND-INS for what byte-range locks and range revokes use of the open
// file until open files exist: where a cached file keeps its BRL and its
// metanode lock, its block size, and the open file's byte-range token
// calls `OpenFile::acquireBRT`, `OpenFile::releaseBRT` and
// `OpenFile::relinquishBRT` as thin wrappers over BRL::AcquireBRToken.
// Files of the lock manager's tests and of the daemon's test commands say
// where their BRL lies through the hooks; a cached file without one holds
// no byte-range locks, and a range revoke of it is answered 2.  No file is
// memory-mapped before open files exist, so nothing is flushed.
#ifndef QX_LOCKMGR_BR_OPENFILEBRTSTANDIN_H
#define QX_LOCKMGR_BR_OPENFILEBRTSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tm/Conflict.h"

class BRL;
class CacheObj;
class LkObj;
struct RevokeReq;

struct OpenFileBRTStandIn
{
  // The open file's embedded BRL (default: none).
  BRL *(*brlOf)(CacheObj *cP);
  // The open file's metanode lock `mnodeLk` (default: none).
  LkObj *(*mnodeLkOf)(CacheObj *cP);
  // `dataBytesPerFileBlock` of the file's metadata, or -1 while the inode
  // is not valid (default: -1).
  int64_t (*dataBytesPerFileBlock)(CacheObj *cP);
};
extern OpenFileBRTStandIn openFileBRTStandIn;
void resetOpenFileBRTStandIn();

// `OpenFile::acquireBRT`: the file's byte-range token in `mode` over at
// least `required`, within `desired`; called without the file's mutex.
[[nodiscard]] Errno acquireBRT(CacheObj *cP, ByteRange required, ByteRange desired, int mode);
// `OpenFile::releaseBRT`: a release lock over the range, then the range
// token given back over it.
[[nodiscard]] Errno releaseBRT(CacheObj *cP, ByteRange range, int flag);
// `OpenFile::relinquishBRT`: the range token down to ro (mode 1) or nl
// (mode 2) over the granted range when one is given, else over
// `required`, answering the revoke request.
[[nodiscard]] Errno relinquishBRT(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                                  const ByteRange *grantedP);

#endif
