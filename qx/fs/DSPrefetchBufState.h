// What a buffer has asked the agents of a data-shipping run to prefetch
// along with it (BufferDesc::dspbsP), so that a block is asked for once
// per buffer: up to 16 block numbers, a full record replacing the entry
// in slot (block mod 16).  From the segment's unpinned heap; it lives
// until the buffer's file leaves data shipping or the buffer is stolen.
#ifndef QX_FS_DSPREFETCHBUFSTATE_H
#define QX_FS_DSPREFETCHBUFSTATE_H

#include <stddef.h>
#include <stdint.h>

const int32_t DS_PREFETCH_BUF_BLOCKS = 16;

class DSPrefetchBufState
{
 public:
  int32_t nBlocks;
  int32_t rsvd;
  int64_t blocks[DS_PREFETCH_BUF_BLOCKS];

  DSPrefetchBufState() : nBlocks(0), rsvd(0) {}
  // Null (traced) when the heap has no room.
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);

  // Whether block b is recorded; recorded now when it is not.
  bool lookupAndAdd(int64_t b);
};
static_assert(offsetof(DSPrefetchBufState, blocks) == 8);
static_assert(sizeof(DSPrefetchBufState) == 136);

class SharedHashTab;

// What the agent's window of prefetched and shipped blocks
// (DSPrefetchAgent.C) needs of its side, defined by the daemon there and
// by the module in qx/kernext/kxDataShipLocal.C: the table of buffer
// descriptors (null when there is none), and the file size to pass a
// reader's done buffer so that it is discarded.
SharedHashTab *dsWindowBufferTable();
int64_t dsWindowDiscardSize();

#endif
