// What the lock manager reaches of the open file, which sits above it in
// the file layer: where a cached file keeps its byte-range lock state and
// its metanode lock, its block size, and the open file's byte-range token
// calls `OpenFile::acquireBRT`, `OpenFile::releaseBRT` and
// `OpenFile::relinquishBRT`.  The file layer registers its own when it
// builds the open-file cache (installFileCacheHooks).  Before that a cached
// object keeps no BRL: its token calls answer 109 and a range revoke of it
// is answered 2.  The lock manager's own test objects register where their
// BRL lies and keep the plain token calls below, which give and take the
// range token with no file data behind it to write back.
#ifndef QX_LOCKMGR_BR_OPENFILEBRT_H
#define QX_LOCKMGR_BR_OPENFILEBRT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tm/Conflict.h"

class BRL;
class CacheObj;
class LkObj;
struct RevokeReq;

struct OpenFileBRTCalls
{
  // The object's embedded BRL (default: none).
  BRL *(*brlOf)(CacheObj *cP);
  // The object's metanode lock `mnodeLk` (default: none).
  LkObj *(*mnodeLkOf)(CacheObj *cP);
  // `dataBytesPerFileBlock` of the file's metadata, or -1 while the inode
  // is not valid (default: -1).
  int64_t (*dataBytesPerFileBlock)(CacheObj *cP);
  // The three token calls, as below.
  Errno (*acquireBRT)(CacheObj *cP, ByteRange required, ByteRange desired, int mode);
  Errno (*releaseBRT)(CacheObj *cP, ByteRange range, int flag);
  Errno (*relinquishBRT)(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                         const ByteRange *grantedP);
  // Whether a process of this node may map the file's pages (default:
  // never), and the write-back and removal of its mapped pages over a
  // range (default: none to do); tokenLeaves: a revoke's, after which the
  // range's token goes.
  bool (*pagesMayBeMapped)(CacheObj *cP);
  Errno (*flushMappedPages)(CacheObj *cP, ByteRange range, bool tokenLeaves);
};
extern OpenFileBRTCalls openFileBRT;
void resetOpenFileBRT();

// `OpenFile::acquireBRT`: the file's byte-range token in `mode` over at
// least `required`, within `desired`; called without the file's mutex.
[[nodiscard]] Errno acquireBRT(CacheObj *cP, ByteRange required, ByteRange desired, int mode);
// `OpenFile::releaseBRT`: a release lock over the range (brFlags `flag`
// besides), then the range token given back over it.
[[nodiscard]] Errno releaseBRT(CacheObj *cP, ByteRange range, int flag);
// `OpenFile::relinquishBRT`: the range token down to ro (mode 1) or nl
// (mode 2) over the granted range when one is given, else over
// `required`, answering the revoke request.
[[nodiscard]] Errno relinquishBRT(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                                  const ByteRange *grantedP);

// The plain token calls of an object with a BRL and no file data.
[[nodiscard]] Errno plainAcquireBRT(CacheObj *cP, ByteRange required, ByteRange desired, int mode);
[[nodiscard]] Errno plainReleaseBRT(CacheObj *cP, ByteRange range, int flag);
[[nodiscard]] Errno plainRelinquishBRT(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                                       const ByteRange *grantedP);

#endif
