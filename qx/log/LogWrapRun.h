// Small blocks that a log wrap writes back, inode records above all, lie
// side by side on disk: a busy log names thousands of inodes of a few
// inode blocks.  A wrap pass stages their images here and writes them as
// runs, each a stretch of blocks that follow each other on every replica,
// in one transfer per replica, instead of one transfer per block.
//
// A staged block is not on disk until writeOut has written its run; its
// owner learns the result through its finish routine and the result word
// it gave, and the pass takes the block's logger off the logged-update
// list only for a run that was written.  One pass owns one run; nothing
// in it is shared.
#ifndef QX_LOG_LOGWRAPRUN_H
#define QX_LOG_LOGWRAPRUN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class Buffer;
class StripeGroup;

// Where b lies after a, in sectors, when both name the same disks in the
// same order and b starts at the same distance from a on every replica;
// -1 otherwise.
int64_t sectorOffsetIn(const RepDiskAddr &a, const RepDiskAddr &b);

class LogWrapRun
{
 public:
  typedef void (*FinishRtn)(void *argP, const char *imageP, uint64_t cookie, Errno err);
  typedef bool (*AcquireRtn)(void *keyP);
  typedef void (*ReleaseRtn)(void *keyP);

  // Images staged before a write-out, and the longest run written.
  static const int stageBytes = 512 << 10;
  static const int maxRunBytes = 512 << 10;
  static const int maxBlocks = 2048;

  explicit LogWrapRun(StripeGroup *sgP);
  ~LogWrapRun();
  LogWrapRun(const LogWrapRun &) = delete;
  LogWrapRun &operator=(const LogWrapRun &) = delete;

  // Room for the image of a block of nSectors, after writing out what is
  // staged when it is full; null without memory or for a block larger
  // than a run.
  char *room(int nSectors);
  // A lock the staged blocks need until they are written (at most one
  // at a time: staging under another key writes out first).  False when
  // tryAcquire refuses; never waits.
  bool hold(void *keyP, AcquireRtn tryAcquire, ReleaseRtn release);
  // The image at the last room is the block at repDA: written by the next
  // writeOut, which stores the write's result in *resultP and then calls
  // finish with the image.
  void add(const RepDiskAddr &repDA, int nSectors, FinishRtn finish, void *argP, uint64_t cookie, Errno *resultP);
  // Writes every staged block and releases the held lock: E_OK or the
  // first write error.  A replica on an unavailable disk counts as
  // written, as for a single record.
  [[nodiscard]] Errno writeOut();
  int staged() const { return nBlocks; }
  // The bytes of a sector in room's count.
  int sectorBytes() const { return sectorSize; }

  // Statistics: transfers written (one per run, for all its replicas) and
  // the blocks they carried.
  static uint64_t nRunWrites;
  static uint64_t nRunBlocks;

 private:
  struct Block
  {
    RepDiskAddr repDA;
    int nSectors;
    int offset;  // of the image in the stage buffer, in bytes
    FinishRtn finish;
    void *argP;
    uint64_t cookie;
    Errno *resultP;
  };
  [[nodiscard]] Errno writeRun(int first, int count, int nSectors);
  void releaseHold();

  StripeGroup *sgP;
  int sectorSize;
  Buffer *stageP = nullptr;
  Buffer *runP = nullptr;
  int used = 0;
  Block *blocksP = nullptr;
  int *orderP = nullptr;
  int nBlocks = 0;
  void *holdKeyP = nullptr;
  ReleaseRtn holdRelease = nullptr;
};

#endif
