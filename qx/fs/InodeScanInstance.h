// The read-ahead of the module's inode scans: for every running scan an
// instance that remembers where the scan is and reads the following
// blocks of the inode file ahead of it into page-pool buffers, each block
// by a short-lived thread of its own.  How far it reads ahead follows the
// scanner: a quick one deepens it by a block per request, a slow one
// halves it.  Daemon-private: only the buffers are shared with the module,
// which receives them with request 8 and gives them back with request 9.
#ifndef QX_FS_INODESCANINSTANCE_H
#define QX_FS_INODESCANINSTANCE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

class Buffer;
class CacheObj;
class LLOpenFile;
class StripeGroup;

// The page-pool buffer type of an inode-scan block.
const uint32_t btIScan = 18;

// One read-ahead slot: the block of slot s is the one of nextBlockNo to
// nextBlockNo + 15 whose number is s modulo 16.
struct InodeBlock
{
  enum Status : int32_t
  {
    ibsEmpty = 0,
    ibsFetching = 1,
    ibsReady = 2,
  };
  int32_t ibStatus = ibsEmpty;
  Buffer *ibBufP = nullptr;
  Errno ibErr = E_OK;
};
const char *inodeBlockStatusName(int32_t status);

class InodeScanInstance
{
 public:
  static const int N_SLOTS = 16;

  int64_t scanId = 0;
  StripeGroup *sgP = nullptr;
  int32_t snapId = 0;
  LLOpenFile *inodeFileP = nullptr;
  int64_t nextBlockNo = 0;
  int64_t fileSizeInBlocks = 0;
  int32_t prefetchDepth = 0;
  int32_t blockSize = 0;
  HiResTime lastFetch;
  int32_t busy = 0;
  InodeScanInstance *nextIsiP = nullptr;
  InodeBlock prefetchedBlocksP[N_SLOTS];

  // ---- Class state, all under ibsMutex.
  static InodeScanInstance *isiListP;
  static StaticThMutex ibsMutex;
  static StaticThCond ibsCond;
  static int maxPrefetchDepth;
  static int maxPrefetchThreads;
  static HiResTime maxThinkTime;
  static HiResTime maxIdleTime;
  static int nPrefetchThreads;
  static int nStart, nReset, nFastFetch, nSlowFetch, nPrefetch;
  static int nFetchSync, nFetchWait, nFetchReady, nStealCalls, nStolen;

  // At file-system-layer start: the mutex, the condition, the limits and
  // the steal routine of the scan buffers.
  static void ClassInit();
  // Depth limited to 16; a negative thread count is twice the depth.
  static void SetPrefetch(int depth, int threads);
  static void ResetStats();
  // 0 with the instance busy and ibsMutex held, or the error (2 no inode
  // file for the snapshot, 12 no memory) with neither.
  [[nodiscard]] static Errno getInstance(StripeGroup *sgP, int32_t snapId, int64_t scanId,
                                         InodeScanInstance **isiPP);
  // Discards idle instances (not busy, no read in flight, no request for
  // longer than maxIdleTime).
  static void RecycleStaleInstances();
  // 16 while an instance of the file system exists, else 0.
  static Errno checkCleanupForSG(StripeGroup *sgP);
  // Removes every instance of the file system, waiting for busy ones.
  static void cleanupForSG(StripeGroup *sgP);
  // The page pool's steal routine of the scan buffers: 0 when the buffer
  // may be taken, 16 when not.
  static int StealCallback(Buffer *bufP, CacheObj *ownerP, int stealFlags, int pass, unsigned short *seqOut);
  static void DumpAll();

  // A buffer handed to the module with request 8 and not given back yet:
  // taken off the list (so that it can be given back only once) and true,
  // or false for any other word.
  static bool takeHandedOut(uint32_t kernelWord, Buffer **bufPP);
  // Buffers handed to the module and not given back.
  static int nHandedOut();

  // ---- Instance operations, ibsMutex held on entry and return.
  // 0 with the block's buffer (kernel form) and length, or 0 with neither
  // at the end of the inode file, or the error of the block.
  [[nodiscard]] Errno getNextBlock(int64_t blockNo, uint32_t *bufKernelP, int *lenP);
  // Ends one use; with final 0 the mutex is released, otherwise kept and
  // the instance deleted.
  void releaseInstance(unsigned final);
  void dump() const;

  InodeScanInstance() = default;
  ~InodeScanInstance();
  InodeScanInstance(const InodeScanInstance &) = delete;
  InodeScanInstance &operator=(const InodeScanInstance &) = delete;

  static int slotNo(int64_t blockNo) { return static_cast<int>(blockNo % N_SLOTS); }

 private:
  void resetPrefetch(int64_t blockNo);
  void fetchBlock();
  void readBlock(int64_t blockNo, int slot);
  // The block as the scanned snapshot holds it: a block its inode file has
  // not copied is the next newer snapshot's, or the active file's.
  Errno readScannedBlock(int64_t blockNo, Buffer *bufP);
  void startPrefetch(int64_t blockNo);
  InodeScanInstance *removeInstance();
  static void WorkerThreadBody(void *itemP);
};

#endif
