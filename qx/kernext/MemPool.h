// A small-block allocator of the module's own pinned memory: blocks are
// carved from 128 KB regions and recycled through one free list per block
// size, found through a hash table of sizes.
#ifndef QX_KERNEXT_MEMPOOL_H
#define QX_KERNEXT_MEMPOOL_H

#include <stdint.h>

#include "qx/cxi/cxi.h"

class MemPool
{
 public:
  // Pinned memory lies below 4 GB, so the records link through 32-bit
  // addresses and keep their sizes: region and size records of 12 bytes,
  // block headers of 16.
  struct Region
  {
    uint32_t nextFreeP;
    int32_t remaining;
    uint32_t nextP;
  };
  struct freelistNode
  {
    uint32_t n_magic;
    uint32_t nextP;
    int16_t isfree;
    int16_t pad;
    uint32_t sizeP;
  };
  struct sizetableNode
  {
    uint32_t size;
    uint32_t freeListP;
    uint32_t nextP;
  };

  static const uint32_t kMagic = 0xFFC59AAD;
  static const int kInitialBuckets = 43;

  // Explicit construction and destruction, in the module's static order.
  void construct();
  void destruct() {}

  void Init();
  void *BlockAlloc(uint32_t size);
  int BlockFree(void *p);
  int CheckConsistency();
  void ShowSizetable();
  void Cleanup();

  int tableLength() const { return nBuckets; }
  bool isInitialized() const { return initialized != 0; }

 private:
  void *GetBlockFromPool(sizetableNode *st);
  int AddPool();
  int ExpandSizetable(int n);

  int32_t regionSize;
  int16_t regionError;
  int16_t headerSize;
  cxiBlockingMutex_t lock;
  int16_t initialized;
  uint32_t regionsP;
  uint32_t tableP;
  int32_t nBuckets;
};

extern MemPool pool;

#endif
