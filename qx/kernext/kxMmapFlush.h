// The write-back and removal of a file's mapped pages (`mmFlushseg`,
// `mmInvalidate`) for the module's other paths: the daemon's flush
// (command 68), byte-range locks and revokes, closes and mappings.
#ifndef QX_KERNEXT_KXMMAPFLUSH_H
#define QX_KERNEXT_KXMMAPFLUSH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class kovaNode_t;
struct BRIXVInfo;

// `MmflushOption`.
enum : int
{
  MMFLUSH_WRITE_BACK = 0,     // the range's pages written back
  MMFLUSH_CANCEL = 1,         // queued buffers cancelled, pagers purged
  MMFLUSH_ALL = 2,            // written back, then as 1
  MMFLUSH_LOCKED = 3,         // under the node's flush lock: written back and removed
  MMFLUSH_LOCKED_NOWAIT = 4,  // as 3, but 54 while a page-in holds the node
};
const int MMAP_FLUSH_LAST_OPTION = MMFLUSH_LOCKED_NOWAIT;
// With option 3 or 4: the range's token leaves this node once the flush
// returns (a revoke's).  A dirty page the kernel writes back only later
// holds bytes from before the token went; the layer refuses it.
const int MMFLUSH_TOKEN_LEAVES = 0x100;

// The option on the node's pages over [first, last]; with vinfoP, options
// 1 and 2 cancel only that open's buffers.  MMFLUSH_TOKEN_LEAVES with any
// other option than 3 or 4 is refused (22).  The layer keeps a mapping's
// pages whether or not the pager pool runs, so the write-back and removal
// are done without it too; the cancel and purge, which need its queue,
// answer 0 at once while the pool is not started.  An Errno.
int mmFlushseg(kovaNode_t *nodeP, BRIXVInfo *vinfoP, uint64_t first, uint64_t last, int option);
// Every page of the node taken out of its mappings (dirty ones written
// back first).
int mmInvalidate(kovaNode_t *nodeP);

#endif
