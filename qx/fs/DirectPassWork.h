// The disk transfers of one direct request's blocks, in flight together.
// A direct request covers up to a whole FUSE request (1 MiB), several
// blocks on several disks; moved one after the other, each waits for the
// one before it, and a single stream gets one disk's latency per block.
// The pass gathers the blocks it moves in place (reads, and rewrites of
// allocated blocks of one replica), or the transfers of the writes it
// prepared under their descriptors, and moves them on the calling thread
// and up to DirectPassThreads - 1 helpers, each with its own transfer to
// the disks.  What counts as moved is the run of blocks from the first
// that all succeeded: the first failure in file order is the pass's
// answer, as when they moved in turn.
#ifndef QX_FS_DIRECTPASSWORK_H
#define QX_FS_DIRECTPASSWORK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/MultiThreadWork.h"

class StripeGroup;
struct cxiXmem_t;

// The threads of a pass, the caller included, and the blocks it gathers
// before it moves them (a pass of more moves them a batch at a time).
const int DirectPassThreads = 8;
const int DirectPassMaxBlocks = 64;
// The result of a block that did not move: a failure of one before it
// stopped the pass.
const Errno E_NOT_MOVED = E_IO;

class DirectPassWork : public MultiThreadWork
{
 public:
  DirectPassWork(StripeGroup *sgP, int isRead, cxiXmem_t *xmemP, int inodeNum);

  // Whether the batch has room for one more block.
  bool full() const { return nBlocks == DirectPassMaxBlocks; }
  int count() const { return nBlocks; }
  void add(const RepDiskAddr &rda, int nSectors, char *bufP, uint32_t bytes, int64_t blockNum);
  // Moves the gathered blocks and empties the batch; the bytes of the
  // leading blocks that moved are added to *bytesDoneP, and the first
  // failure in file order is the result.
  [[nodiscard]] Errno run(uint32_t *bytesDoneP);
  // Moves the gathered blocks and keeps them, with each one's result
  // (resultOf: E_NOT_MOVED for a block a failure before it kept from
  // moving), until clear.
  void moveAll();
  [[nodiscard]] Errno resultOf(int index) const { return blocks[index].err; }
  void clear() { nBlocks = 0; }

  // Asked before each block's transfer with its place in the batch (null:
  // nobody; the tests watch the blocks in flight and fail one): a nonzero
  // result fails that block with it.
  static Errno (*blockGateP)(int index);

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;

 private:
  struct Block
  {
    RepDiskAddr rda;
    char *bufP;
    int64_t blockNum;
    uint32_t bytes;
    int32_t nSectors;
    Errno err;
  };
  StripeGroup *sgP;
  cxiXmem_t *xmemP;
  int32_t isRead;
  int32_t inodeNum;
  int32_t nBlocks = 0;
  Block blocks[DirectPassMaxBlocks];
};

#endif
