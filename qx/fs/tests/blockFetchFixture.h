// The fixtures of the block read, modify and write tests and of the
// prefetch and write-behind workers, shared with the fetch benchmark: two
// file-backed disks with two replicas of every data block and the recovery
// log open, the module's fetch of a descriptor (by the file and through an
// open instance), and the workers started as the daemon starts them, with
// every disk transfer counted by the thread that made it.
#ifndef QX_FS_TESTS_BLOCKFETCHFIXTURE_H
#define QX_FS_TESTS_BLOCKFETCHFIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/fs/PrefetchWorkers.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/SyncFile.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/fs/tests/globalFSTestSetup.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/tm/ClientToken.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace blockmaptest;

const int kSub = 512;  // subblock and sector size
const int kSubs = kBlock / kSub;

// One disk transfer of a buffer as the write path saw it, with the log's
// state at that moment.
struct IOEvent
{
  int isWrite;
  RepDiskAddr target;
  int nSectors;
  int bufOffset;
  int64_t forcedLsn;
  int64_t lastLsn;
  ThreadName threadName;  // of the thread that made the transfer
};
std::vector<IOEvent> ioEvents;
LogFile *hookLog = nullptr;
// The stripe group loses its log during the next data write: the write
// ends, but an address change after it cannot be logged.
bool loseLogInWrite = false;

void recordIO(BufferDesc *bdP, int isWrite, const RepDiskAddr &target, int nSectors, int bufOffset)
{
  Thread *thP = Thread::currentThP();
  ioEvents.push_back({isWrite, target, nSectors, bufOffset, hookLog->getForceLsn(), hookLog->getLastLsn(),
                      thP != nullptr ? thP->name : ThreadName(0)});
  if (isWrite && loseLogInWrite)
  {
    bdP->sgP.get()->logFileP = nullptr;
    loseLogInWrite = false;
  }
}

// Data buffers full of a pattern, so that bytes nobody zeroed show.
Buffer *dirtyPoolBuffer(int bytes, uint32_t, int, CacheObj *)
{
  return testBuffer(bytes, 0xEE);
}
void freeTestBuffer(Buffer *b)
{
  delete b;
}

// Replay: the types of the write path's records in log order.
std::vector<int> replayedTypes;
LogRecoverRtn savedRtn[MAX_LOG_RECORD_TYPE + 1];
Errno recordingReplay(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                      int *eofP)
{
  if (pass == 1)
    replayedTypes.push_back(type);
  return savedRtn[type](sgP, recP, lfP, type, lsn, pass, eofP);
}

class BlockRMW : public BlockMapRoad
{
 protected:
  std::vector<BufferDesc *> descs;
  std::vector<BufferDesc *> attached;  // by the open file, from the table
  FSOperation op;
  OpenFile *fileP = nullptr;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    // The layer's global state as far as descriptors use it (its tables
    // are the metadata files' own here) and the buffer table, for blocks an
    // open file finds or attaches.
    ASSERT_NO_FATAL_FAILURE(makeBufferTableForTests());
    gblFS()->bufferDescLimit = 1000;
    dataBufferSource.alloc = dirtyPoolBuffer;
    dataBufferSource.free = freeTestBuffer;
    ioEvents.clear();
    hookLog = lf;
    loseLogInWrite = false;
    bufferDiskIOWatchP = recordIO;
    op.bufLock = lm_xw;
  }

  void TearDown() override
  {
    for (BufferDesc *b : attached)
      detach(b);
    attached.clear();
    for (BufferDesc *b : descs)
      drop(b);
    descs.clear();
    // The operation lent the tests its mode only; it holds no lock.
    op.bufLock = lm_nl;
    bufferDiskIOWatchP = nullptr;
    resetDataBufferSource();
    d.sg->logFileP = lf;
    releaseAllocators();
    BlockMapRoad::TearDown();
  }

  // The files' data allocators go back before the files leave.
  void releaseAllocators()
  {
    for (OpenFile *fP : opened)
      fP->metadata.clearFileAllocators();
  }

  // A file of size bytes whose data blocks have two replicas, this thread
  // holding its flush flag.
  FileMetadata &twoReplicaFile(int64_t size = 0)
  {
    std::string img = inodeImage(1, {}, size);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->currentDataReplicas = 2;
    t->maxDataReplicas = 2;
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    return openStored();
  }

  // The file opened from what its inode on disk holds now.
  FileMetadata &openStored()
  {
    FileMetadata &m = reopen();
    fileP = opened.back();
    return m;
  }

  // The address the file's block map holds for block n.
  fsDiskAddr mapped(int64_t n)
  {
    fsDiskAddr a;
    a.setNULL();
    a.nSubblocks = 0;
    EXPECT_EQ(fileP->metadata.retrieveDataBlockDiskAddr(n, nullptr, &a, nullptr, 0), E_OK);
    return a;
  }

  static bool sameAddr(const fsDiskAddr &a, const fsDiskAddr &b) { return a.nSubblocks == b.nSubblocks && a.compAddr(b); }

  // A descriptor of block n with the address the map holds for it.
  BufferDesc *desc(int64_t n)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BufferDesc), mdPermanent, muGeneral, nullptr, "test desc");
    auto *b = new (p) BufferDesc();
    b->sgP = d.sg;
    b->ofP = fileP;
    b->bufferdataBlockNum = n;
    (void)b->setAddr(mapped(n));
    descs.push_back(b);
    return b;
  }

  // What cleaning a descriptor off its file does: unlinked, uncounted and
  // its attachment hold given back.
  void detach(BufferDesc *b)
  {
    OpenFile *fP = b->ofP.get();
    fP->mutex.acquire();
    BufferDesc *nextP = b->nextBgOnOpenFileP.get();
    BufferDesc *prevP = b->prevBgOnOpenFileP.get();
    if (prevP != nullptr)
      prevP->nextBgOnOpenFileP = nextP;
    else
      fP->firstBufferP = nextP;
    if (nextP != nullptr)
      nextP->prevBgOnOpenFileP = prevP;
    b->nextBgOnOpenFileP = nullptr;
    b->prevBgOnOpenFileP = nullptr;
    fP->bufferListChangeCount++;
    fP->mutex.release();
    b->mutex.acquire();
    b->discardBuffer();
    b->cached = 0;
    b->ofP = nullptr;
    b->addrValid = 0;
    __atomic_sub_fetch(&gblFS()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
    b->cacheObjReleM();
  }

  void drop(BufferDesc *b)
  {
    b->discardBuffer();
    b->dataUpdate.cleanup(1);
    b->~BufferDesc();
    shSeg()->unpinnedMallocPool.shFree(b, muGeneral);
  }

  Errno write(BufferDesc *b, int64_t fileOffset, const std::string &bytes, int flags = 0)
  {
    FilePosition pos{fileOffset, fileOffset / kBlock, static_cast<int32_t>(fileOffset % kBlock)};
    return b->modifyBuffer(&op, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, flags);
  }

  // The bytes of replica r of a block address on its disk.
  std::string onDisk(const RepDiskAddr &a, int r, int sectors = kSubs)
  {
    return d.readSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()), sectors);
  }

  std::string bufBytes(BufferDesc *b, int blockOff, int len)
  {
    return std::string(dataOf(b->dataBufP.get()) + (blockOff - b->blockOffset), static_cast<size_t>(len));
  }

  int writes() const
  {
    int n = 0;
    for (const IOEvent &e : ioEvents)
      n += e.isWrite;
    return n;
  }
  int reads() const { return static_cast<int>(ioEvents.size()) - writes(); }

  // Block 0 written and committed with `bytes` at 1000, on both replicas.
  fsDiskAddr committedBlock(const std::string &bytes)
  {
    BufferDesc *b = desc(0);
    EXPECT_EQ(write(b, 1000, bytes), E_OK);
    EXPECT_EQ(b->flushBuffer(1), E_OK);
    fsDiskAddr a = b->synched;
    a.nSubblocks = b->synched.nSubblocks;
    return a;
  }

  // The log replayed (it is closed first): the record types in log order.
  std::vector<int> replayWriteRecords()
  {
    EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    for (BufferDesc *b : descs)
      drop(b);
    descs.clear();
    for (int t : {static_cast<int>(BeginRepDataWriteLogRec), static_cast<int>(UpdateDoneLogRec), 14})
    {
      savedRtn[t] = LogConfig::typeDesc[t].recoverRtnP;
      LogConfig::typeDesc[t].recoverRtnP = recordingReplay;
    }
    replayedTypes.clear();
    releaseAllocators();
    for (OpenFile *fP : opened)
      dropFile(fP);
    opened.clear();
    closeLog(d.sg, lf);
    lf = nullptr;
    ReplayResult r = replayLog(d.sg, d.logAddr(metaDisks), true);
    EXPECT_EQ(r.openErr, E_OK);
    EXPECT_EQ(r.recoverErr, E_OK);
    for (int t : {static_cast<int>(BeginRepDataWriteLogRec), static_cast<int>(UpdateDoneLogRec), 14})
      LogConfig::typeDesc[t].recoverRtnP = savedRtn[t];
    return replayedTypes;
  }
};

std::string pattern(int n, int seed)
{
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; i++)
    s[static_cast<size_t>(i)] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

// The module's fetch of a descriptor it looked up itself: the table's
// fetch decodes the request record, reads the block and leaves the
// buffer locked in the requested mode; every refusal and failure leaves
// the buffer unlocked.
class ModuleFetch : public BlockRMW
{
 protected:
  std::vector<BufferDesc *> moduleHeld;
  ClusterConfiguration *cluster = nullptr;

  void SetUp() override
  {
    BlockRMW::SetUp();
    // The stripe group is in use as a mounted one is.
    d.sg->formatted = 1;
    d.sg->sgOpen = 1;
    d.sg->fsP = fs;
    // A stripe group in use keeps its home cluster in use; the fixture's
    // own use keeps the group alive across the operations' uses.
    cluster = new ClusterConfiguration(0, 100);
    cluster->ccUseCount = 1;
    d.sg->homeClusterP = cluster;
    d.sg->useCount++;
  }

  void TearDown() override
  {
    // Off the file first: the module's hold is the last one.
    for (BufferDesc *b : attached)
      detach(b);
    attached.clear();
    for (BufferDesc *b : moduleHeld)
    {
      b->mutex.acquire();
      b->cacheObjReleM();
    }
    moduleHeld.clear();
    d.sg->useCount--;
    d.sg->homeClusterP = nullptr;
    delete cluster;
    BlockRMW::TearDown();
  }

  // The module's lookup of block n of the file: a held descriptor.
  BufferDesc *moduleLookup(int64_t n)
  {
    CacheObj *cP = nullptr;
    EXPECT_EQ(gblFS()->BufferHTP->lookupAndHold(&cP, bufferDescKey(fileP->key, static_cast<uint16_t>(d.sg->localSGId), n),
                                                d.sg, LO_CREAT),
              E_OK);
    auto *b = static_cast<BufferDesc *>(cP);
    b->mutex.release();  // the lookup returns it held
    moduleHeld.push_back(b);
    return b;
  }

  static BufferReq request(uint32_t type, const OpenFile *ofP, int64_t block, int64_t offset, uint32_t n)
  {
    BufferReq r{};
    r.reqType = type;
    r.ofP = sxForm(ofP);
    r.dataBlockNumLo = static_cast<uint32_t>(block);
    r.dataBlockNumHi = static_cast<uint32_t>(static_cast<uint64_t>(block) >> 32);
    r.fileOffsetLo = static_cast<uint32_t>(offset);
    r.fileOffsetHi = static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32);
    r.nBytes = n;
    r.quotaFlags = 7;
    return r;
  }

  Errno fetch(BufferDesc *b, BufferReq r, int mode, int len = static_cast<int>(sizeof(BufferReq)))
  {
    Errno err = gblFS()->BufferHTP->fetch(b, objTypeData, mode, 0, &r, len);
    if (b->isCached() && std::find(attached.begin(), attached.end(), b) == attached.end())
      attached.push_back(b);
    return err;
  }

  // Another thread may lock block n in xw without waiting: nobody holds it.
  bool freeForOthers(int64_t n)
  {
    static OpenFile *file;
    static int64_t block;
    static Errno err;
    static BufferDesc *found;
    file = fileP;
    block = n;
    found = nullptr;
    Job j([] {
      BufferDesc *p = nullptr;
      int m = lm_xw;
      err = file->acquireBuffer(block, &p, &m, LK_NOWAIT);
      found = p;
      if (err == E_OK)
        p->bufLk.unlock_pelix(p, m);
    });
    EXPECT_NE(j.start(), nullptr);
    j.done.wait();
    if (found != nullptr && found->isCached() && std::find(attached.begin(), attached.end(), found) == attached.end())
      attached.push_back(found);
    return err == E_OK;
  }
};

// The module's copy into a buffer it fetched for writing: the bytes at
// the block offset, the buffer dirty, the file grown; its xw lock given
// back.
void moduleCopy(BufferDesc *b, FileMetadata &m, int64_t fileOffset, const std::string &bytes)
{
  const int32_t blockOff = static_cast<int32_t>(fileOffset % kBlock);
  ASSERT_GE(blockOff, b->blockOffset + b->bufferOffset);
  ASSERT_LE(blockOff + static_cast<int32_t>(bytes.size()), b->blockOffset + b->bufferOffset + b->validBufferLength);
  FilePosition pos{fileOffset, b->bufferdataBlockNum, blockOff};
  b->copyToBuffer(&pos, bytes.data(), static_cast<int32_t>(bytes.size()));
  b->becameDirty();
  (void)m.setFileSizeIfBigger(fileOffset + static_cast<int64_t>(bytes.size()), b->bufferdataBlockNum, 1);
  b->bufLk.unlock_pelix(b, lm_xw);
}

// The module's read fetch through an open instance: an inactive
// instance's claimed buffer goes back at once, an active sequential
// reader gets the whole block and owns the buffer; whatever the path, the
// file system's count of buffers in use matches the instances' usage.
class InstanceFetch : public ModuleFetch
{
 protected:
  OpenInstance *instP = nullptr;

  void TearDown() override
  {
    if (instP != nullptr)
    {
      GlobalFS *g = gblFS();
      g->prefetchListMutex.acquire();
      for (BufferDesc *b : moduleHeld)
        if (b->ownerInstP.get() == instP)
          b->breakInstanceOwnershipM(0);
      if (instP->active)
        instP->deactivateM();
      g->prefetchListMutex.release();
      delete instP;
    }
    ModuleFetch::TearDown();
  }

  OpenInstance *instance(bool active)
  {
    instP = new OpenInstance();
    instP->vinfoP = 1;  // a kernel record the daemon only tests for 0
    instP->reinit();
    instP->ofP = fileP;
    if (active)
    {
      instP->active = 1;
      instP->pre.prefetchStrategy = preBlockUp;
      instP->pre.nBuffersCouldUse = 8;
      fs->nActiveInstances++;
    }
    return instP;
  }

  static BufferReq readReq(const OpenInstance *oiP, int64_t block, int64_t offset, uint32_t n)
  {
    BufferReq r = request(brFileBlockRead, nullptr, block, offset, n);
    r.oiP = sxForm(oiP);
    return r;
  }

  int usage() const { return instP->getCurrentBufferUsage(); }
};

// Disk transfers by thread: those of the test's own thread are the
// synchronous ones of a reader or writer, the others the workers'.
std::atomic<int> syncReads{0}, workerReads{0}, workerWrites{0};
// Transfers made while their thread held the "Prefetch list" mutex, and
// the most workers seen prefetching at once.
std::atomic<int> ioUnderPrefetchList{0}, maxPrefetching{0};
pthread_t testThread;

void countIO(BufferDesc *, int isWrite, const RepDiskAddr &, int, int)
{
  const bool mine = pthread_equal(pthread_self(), testThread) != 0;
  if (isWrite)
    workerWrites += mine ? 0 : 1;
  else
    (mine ? syncReads : workerReads)++;
  GlobalFS *g = gblFS();
  if (g->prefetchListMutex.isLockedByCaller())
  {
    ioUnderPrefetchList++;
    return;
  }
  g->prefetchListMutex.acquire();
  if (g->nPrefetchThreadsPrefetching > maxPrefetching)
    maxPrefetching = g->nPrefetchThreadsPrefetching;
  g->prefetchListMutex.release();
}

[[maybe_unused]] int threadsNamed(ThreadName name)
{
  int n = 0;
  TH.stateMutex.acquire();
  for (Thread *thP = TH.allThreads; thP != nullptr; thP = thP->next)
    n += thP->name == name && thP->body != nullptr ? 1 : 0;
  TH.stateMutex.release();
  return n;
}

class BlockFetchWorkers : public InstanceFetch
{
 protected:
  void SetUp() override
  {
    InstanceFetch::SetUp();
    shSeg()->writebehindThreshhold = 524288;
    shSeg()->seqDiscardThreshhold = 1048576;
    testThread = pthread_self();
    syncReads = workerReads = workerWrites = 0;
    ioUnderPrefetchList = maxPrefetching = 0;
    savedMaxPrefetchThreads = MaxPrefetchThreads;
    bufferDiskIOWatchP = countIO;
    // Buffers of the page pool: the prefetch, write-behind and done marks
    // queue them there.
    resetDataBufferSource();
    // The pool's prefetch and hot queues get the shares of its pages the
    // daemon's pool gives them ("prefetchPct", "hotListPct"); the test
    // pool starts with none, and a prefetch queue of no pages sends every
    // block read ahead to the end of the cold queue, whose buffers are
    // stolen first: once the pool is full a reader finds blocks read
    // ahead for it gone and reads them again.  The shares are of the
    // pages the pool holds, not of the memory mapped for it: shares of
    // more pages than there are let read-ahead fill the pool, and the
    // file's indirect blocks, the only other buffers of its block size,
    // are stolen under the workers' lookups.
    PageAllocator *poolP = PagePoolP;
    poolP->mutex.acquire();
    savedPoolShares = {poolP->maxPrefetchPages, poolP->curPrefetchPct, poolP->maxHotListPages, poolP->curHotListPct};
    const int32_t poolPages = static_cast<int32_t>(diskTestPoolBytes() / 4096);
    poolP->curPrefetchPct = PrefetchPct;
    poolP->maxPrefetchPages = PrefetchPct * poolPages / 100;
    poolP->curHotListPct = HotListPct;
    poolP->maxHotListPages = HotListPct * poolPages / 100;
    poolP->mutex.release();
    // The open file's lock objects, as the daemon registers them at start:
    // a prefetch locks the file itself.
    ClientToken::registerLockManagerCalls();
    static bool types = false;
    if (!types)
    {
      ASSERT_EQ(registerOpenFileObjTypes(), E_OK);
      types = true;
    }
    gblFS()->prefetchInit();
  }

  void TearDown() override
  {
    prefetchWorkersStop();
    MaxPrefetchThreads = savedMaxPrefetchThreads;
    PageAllocator *poolP = PagePoolP;
    poolP->mutex.acquire();
    poolP->maxPrefetchPages = savedPoolShares.maxPrefetchPages;
    poolP->curPrefetchPct = savedPoolShares.prefetchPct;
    poolP->maxHotListPages = savedPoolShares.maxHotListPages;
    poolP->curHotListPct = savedPoolShares.hotListPct;
    poolP->mutex.release();
    EXPECT_EQ(ioUnderPrefetchList.load(), 0) << "I/O under the \"Prefetch list\" mutex";
    EXPECT_LE(maxPrefetching.load(), MaxPrefetchThreads - 1);
    GlobalFS *g = gblFS();
    // Every block the workers or the tests attached goes with the file,
    // off the global lists first.
    g->prefetchListMutex.acquire();
    for (OpenFile *fP : opened)
      for (BufferDesc *b = fP->firstBufferP.get(); b != nullptr; b = b->nextBgOnOpenFileP.get())
      {
        b->breakInstanceOwnershipM(0);
        b->removeFromDoneOrWritebehindM();
        b->dataUpdate.cleanup(1);
        if (Buffer *dataP = b->dataBufP.get())
        {
          dataP->setPrefetch(0);
          dataP->setDone(0);
        }
        if (std::find(attached.begin(), attached.end(), b) == attached.end())
          attached.push_back(b);
      }
    g->prefetchListMutex.release();
    // Blocks thrown out of the cache left their file already.
    attached.erase(std::remove_if(attached.begin(), attached.end(), [](BufferDesc *b) { return !b->isCached(); }),
                   attached.end());
    InstanceFetch::TearDown();
  }

  int savedMaxPrefetchThreads = 0;
  struct PoolShares
  {
    int32_t maxPrefetchPages, prefetchPct, maxHotListPages, hotListPct;
  } savedPoolShares{};

  // A file of this node alone: its lock's token covers every mode, as the
  // token server grants it to the only node.
  FileMetadata &ownFile()
  {
    FileMetadata &m = twoReplicaFile();
    fileP->inodeLk.new_token_mode = lm_xw;
    return m;
  }

  // The file system's prefetch grant as the page pool divides its
  // prefetch pages among the mounts, this one the only one: the buffers
  // asked for, or as many as the pool's prefetch share holds.
  int32_t grantPrefetch(int32_t wanted)
  {
    MountList ml(nullptr);
    int bytes = kBlock;
    ml.add(fs, DiskUID{}, AllocSizeToIndex(&bytes), wanted);
    PagePoolP->mutex.acquire();
    (void)dividePrefetchShares(&ml, PagePoolP->maxPrefetchPages);
    PagePoolP->mutex.release();
    const int32_t granted = ml.elementsP[0].prefetchBufs;
    fs->setBuffsForPrefetch(granted);
    return granted;
  }

  // One access as the module's read or write path records it.
  void access(OpenInstance *oiP, bool isRead, int64_t offset, int64_t len)
  {
    GlobalFS *g = gblFS();
    g->prefetchListMutex.acquire();
    int32_t predicted = 0;
    if (oiP->pre.updateAccessHistoryM(isRead, offset, offset / kBlock, len, kBlock, &predicted))
    {
      // A reader that turned random gives up what it owns.
      if (oiP->pre.getAccessPattern() == accRandom)
      {
        EXPECT_EQ(oiP->releaseOwnedBuffersM(true), E_OK);
      }
      oiP->pre.initPrefetchStrategyM(kBlock, 14);
    }
    const bool large = !isRead && oiP->pre.isLastAccessLargeWriteM(kBlock, 14);
    const int64_t size = fileP->metadata.getFileSize();
    oiP->changeActiveM(HiResTime::now(), large, size == 0 ? 0 : (size - 1) / kBlock);
    g->prefetchListMutex.release();
  }

  // The module is done with block b.
  void done(OpenInstance *oiP, BufferDesc *b)
  {
    GlobalFS *g = gblFS();
    g->prefetchListMutex.acquire();
    if (b->ownerInstP.get() == oiP)
      oiP->doneWithBufferM(b, fileP->metadata.getFileSize(), true);
    g->prefetchListMutex.release();
  }

  // What must hold whenever the mutex is free: the workers' counts add up,
  // and the buffers in use are the instance's.
  void checkCounts(const char *where)
  {
    GlobalFS *g = gblFS();
    g->prefetchListMutex.acquire();
    EXPECT_EQ(g->nPrefetchThreadsWaiting + g->nPrefetchThreadsLooking + g->nPrefetchThreadsPrefetching +
                  g->nPrefetchThreadsWriting,
              g->nPrefetchThreadsTotal)
        << where;
    EXPECT_EQ(fs->totalBuffersInUse, instP == nullptr ? 0 : instP->getCurrentBufferUsage()) << where;
    g->prefetchListMutex.release();
  }

  // Both queues empty and every worker idle.
  bool quiet()
  {
    GlobalFS *g = gblFS();
    g->prefetchListMutex.acquire();
    const bool q = g->prefetchWaitHeadP.isNull() && g->wbListHeadP.isNull() &&
                   g->nPrefetchThreadsWaiting == g->nPrefetchThreadsTotal;
    g->prefetchListMutex.release();
    return q;
  }
  void waitQuiet(const char *where) { ASSERT_TRUE(eventually([this] { return quiet(); })) << where; }

  // Block n of a sequential writer: fetched for a write and filled by the
  // module's copy with pattern n; null when the fetch failed.
  BufferDesc *writeNextBlock(OpenInstance *oiP, FileMetadata &m, int n)
  {
    const int64_t off = int64_t{n} * kBlock;
    access(oiP, false, off, kBlock);
    BufferDesc *b = moduleLookup(n);
    BufferReq r = readReq(oiP, n, off, kBlock);
    r.reqType = brFileBlockWrite;
    Errno err = fetch(b, r, lm_xw);
    EXPECT_EQ(err, E_OK);
    if (err != E_OK)
      return nullptr;
    moduleCopy(b, m, off, pattern(kBlock, n));
    return b;
  }
  // Block n's pattern on both replicas of the buffer's disk address.
  void expectOnBothReplicas(BufferDesc *b, int n)
  {
    EXPECT_TRUE(onDisk(b->readAddr(), 0) == pattern(kBlock, n)) << "replica 0";
    EXPECT_TRUE(onDisk(b->readAddr(), 1) == pattern(kBlock, n)) << "replica 1";
  }

  // A sequential reader of nBlocks stored blocks, its file system granted
  // the prefetch buffers it wants as far as the pool's share holds them:
  // after its first blocks every block it reaches was read ahead by a
  // worker and is owned by its instance; the pool never takes the file's
  // indirect block from under the workers' lookups; nothing is left to
  // read ahead at the end.
  void readSequentially(int nBlocks, int32_t wantedBuffers = 16)
  {
    ownFile();
    ASSERT_NO_FATAL_FAILURE(storedBlocks(nBlocks));
    ASSERT_GT(grantPrefetch(wantedBuffers), 0);
    OpenInstance *oiP = instance(false);
    syncReads = workerReads = 0;
    const int32_t indStolen = PagePoolP->nStolen[IndBlockStealIndex];
    int hits = 0;
    for (int n = 0; n < nBlocks; n++)
    {
      SCOPED_TRACE(n);
      access(oiP, true, int64_t{n} * kBlock, kBlock);
      BufferDesc *b = moduleLookup(n);
      if (b->dataValid)
      {
        hits++;
        EXPECT_EQ(b->ownerInstP.get(), oiP);
        EXPECT_TRUE(b->isPrefetch());
      }
      else
      {
        ASSERT_EQ(fetch(b, readReq(oiP, n, int64_t{n} * kBlock, kBlock), lm_ro), E_OK);
        b->bufLk.unlock_pelix(b, lm_ro);
      }
      EXPECT_TRUE(bufBytes(b, 0, kBlock) == pattern(kBlock, n));
      done(oiP, b);
      ASSERT_NO_FATAL_FAILURE(waitQuiet("after a block"));
      checkCounts("after a block");
    }
    EXPECT_LT(syncReads.load(), nBlocks / 8);
    EXPECT_GE(hits, nBlocks - nBlocks / 8);
    EXPECT_EQ(PagePoolP->nStolen[IndBlockStealIndex] - indStolen, 0) << "indirect blocks stolen";
    EXPECT_GT(workerReads.load(), 0);
    gblFS()->prefetchListMutex.acquire();
    EXPECT_EQ(oiP->whichInstList, ineligibleInstList);
    EXPECT_EQ(oiP->nBuffersAssignedToPrefetchThreads, 0);
    gblFS()->prefetchListMutex.release();
  }

  // nBlocks full blocks of the file written by random write fetches,
  // block n with pattern(kBlock, n), synced and thrown out of the cache:
  // a read finds them on disk only.
  void storedBlocks(int nBlocks)
  {
    FileMetadata &m = fileP->metadata;
    const int32_t me = fileP->inodeFlushHolder;
    fileP->inodeFlushHolder = 0;
    for (int n = 0; n < nBlocks; n++)
    {
      BufferDesc *b = moduleLookup(n);
      ASSERT_EQ(fetch(b, request(brFileBlockRandomWrite, fileP, n, int64_t{n} * kBlock, kBlock), lm_xw), E_OK);
      moduleCopy(b, m, int64_t{n} * kBlock, pattern(kBlock, n));
    }
    ASSERT_EQ(syncLockedFile(fileP, 0, {0, static_cast<uint64_t>(nBlocks) * kBlock - 1}), E_OK);
    fileP->inodeFlushHolder = me;
    for (BufferDesc *b = fileP->firstBufferP.get(); b != nullptr; b = b->nextBgOnOpenFileP.get())
    {
      ASSERT_EQ(b->dataDirty, 0u);
      b->dataUpdate.cleanup(1);
      b->mutex.acquire();
      b->discardBuffer();
      b->mutex.release();
    }
  }
};

}  // namespace

#endif
