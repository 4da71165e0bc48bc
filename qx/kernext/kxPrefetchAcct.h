// The bookkeeping a full read or write keeps for the daemon's prefetch and
// write-behind workers: the instance's access history and activation, the
// buffers it claims, and the buffers it is done with, which go on to the
// done or write-behind list and let the workers read ahead or write
// behind.  Every call takes the node's "Prefetch list" mutex for a short
// section and never holds it across a wait or a daemon request.
#ifndef QX_KERNEXT_KXPREFETCHACCT_H
#define QX_KERNEXT_KXPREFETCHACCT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"

class BufferDesc;
class OpenInstance;

struct KxPrefetchAcct
{
  OpenInstance *oiP = nullptr;
  int32_t blockSize = 0;
  int shift = 0;
  HiResTime start;
  int32_t pattern = 0;
  // The instance takes part in prefetching; a random access of at least
  // three blocks; the predicted next access of a strided pattern.
  bool isActive = false;
  bool large = false;
  int64_t nextFirstBlock = 0;
  int64_t nextNBlocks = 0;
  // A buffer was handed on: a worker is woken once the buffer is released.
  bool wakeDue = false;
};

// Records the access [offset, + count) unless recordHistory is false, sets
// up the strategy when the pattern changed or the access is large, and
// activates the instance (fileLastBlock: the block of the file's last
// byte).  *hintP: the read-ahead length the history suggests (0 none).
// The mutex's error (the daemon is gone) or that of giving up the
// instance's buffers.
[[nodiscard]] Errno kxPrefetchAccess(KxPrefetchAcct *aP, bool isRead, bool recordHistory, int64_t offset,
                                     int64_t count, int64_t fileLastBlock, int32_t *hintP);
// The locked buffer becomes the active instance's own when another owns it.
[[nodiscard]] Errno kxPrefetchClaim(KxPrefetchAcct *aP, BufferDesc *bdP);
// After the copy into or out of the locked buffer of `block`: by the
// access pattern, the instance is done with it (blockFinished: the copy
// reached the end of the block).
[[nodiscard]] Errno kxPrefetchBlockDone(KxPrefetchAcct *aP, BufferDesc *bdP, int64_t block, bool blockFinished,
                                        int64_t fileSize);
// After the buffer was released: wakes a worker when one is due.
void kxPrefetchWake(KxPrefetchAcct *aP);
// At the end of the call: a large random access leaves the instance
// random and inactive.
void kxPrefetchEnd(KxPrefetchAcct *aP);
// The access of a fast-path read or write, [offset, + len) from `block`,
// becomes the instance's latest (the one before it moves back), so that
// a full-path access after fast ones is judged against where they ended.
void kxFastPathAccess(OpenInstance *oiP, bool isRead, int64_t offset, int64_t block, int64_t len);

#endif
