// The allocation summary file of a pool (AllocSummaryFile.h).  status and
// the statistics change only under the allocation manager mutex, which is
// given up during file I/O; every return to ASumIdle wakes the threads
// waiting to destroy the file.
#include "qx/fs/alloc/AllocSummaryFile.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Trace.h"

static_assert(sizeof(AllocSumFileRecord) == AllocSumRecordLen);

int32_t allocSumFileReads = 0;
void (*allocSumFileReadWatchP)(AllocManager *amP, int32_t poolId) = nullptr;
AllocSumFileIO *allocSumFileIOP = nullptr;

namespace {

const ThreadName AllocSummaryFileWorker = 250;  // "Alloc summary file worker"
const int MaxSumWorkers = 8;
// Passes of a write that finds the file's size wrong before it gives up.
const int MaxSumWritePasses = 3;

AllocSumFileIO *io()
{
  if (allocSumFileIOP != nullptr)
    return allocSumFileIOP;
  return allocSumFileIO();
}

int64_t managerSeconds() { return static_cast<int64_t>(allocMgrRealTime()); }

// One block per step, each worker with its own use of the manager.  A
// block that fails does not keep the others from being done: its error is
// kept for the end instead of stopping the hand-out.
class AllocSummaryWork : public MultiThreadWork
{
 public:
  AllocSummaryWork(StripeGroup *sgP, AllocSummaryFile *fileP, void *handle, int write, int force)
    : MultiThreadWork(sgP, -1), sgP(sgP), fileP(fileP), handle(handle), write(write), force(force)
  {
  }

 protected:
  Errno doOneStep(int blockNum) override
  {
    Errno err;
    if (accessAllocManager(sgP, 0, &err) == nullptr)
      return err;
    err = write ? fileP->writeAllocSumBlock(handle, blockNum, force) : fileP->readAllocSumBlock(handle, blockNum);
    releaseAllocManager(sgP, 0);
    Errno none = E_OK;
    (void)__atomic_compare_exchange_n(&firstErr, &none, err, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return E_OK;
  }

 public:
  Errno firstErr = E_OK;

 private:
  StripeGroup *sgP;
  AllocSummaryFile *fileP;
  void *handle;
  int write, force;
};

}  // namespace

const char *AllocSumStatusName(int status)
{
  switch (status)
  {
    case ASumIdle:
      return "Idle";
    case ASumReading:
      return "Reading";
    case ASumWriting:
      return "Writing";
    case ASumDestroying:
      return "Destroying";
    default:
      return "Invalid";
  }
}

void encodeAllocSumHeader(const AllocSumBlockHeader &h, char *p)
{
  auto *d = reinterpret_cast<AllocSumBlockDisk *>(p);
  d->magic.set(h.magic);
  d->blockNum.set(h.blockNum);
  memcpy(d->writerIp, &h.writerIp, sizeof d->writerIp);
  d->time.set(h.time);
  d->inodeSummary.set(static_cast<uint64_t>(h.inodeSummary));
  d->nRegions.set(h.nRegions);
  d->checksum.set(h.checksum);
}

void decodeAllocSumHeader(const char *p, AllocSumBlockHeader *hP)
{
  const auto *d = reinterpret_cast<const AllocSumBlockDisk *>(p);
  hP->magic = d->magic.get();
  hP->blockNum = d->blockNum.get();
  memcpy(&hP->writerIp, d->writerIp, sizeof hP->writerIp);
  hP->time = d->time.get();
  hP->inodeSummary = static_cast<int64_t>(d->inodeSummary.get());
  hP->nRegions = d->nRegions.get();
  hP->checksum = d->checksum.get();
}

Errno checkAllocSumBlock(const char *p, int len, uint32_t blockNum, uint32_t nRegions)
{
  if (len < AllocSumHeaderLen)
    return E_INVAL;
  AllocSumBlockHeader h;
  decodeAllocSumHeader(p, &h);
  if (h.magic != AllocSumMagic || h.nRegions != nRegions || h.blockNum != blockNum)
    return E_INVAL;
  if (h.checksum != AllocSumNoChecksum && h.checksum != CalcChecksum(p, len, offsetof(AllocSumBlockDisk, checksum)))
    return E_INVAL;
  return E_OK;
}

void sealAllocSumBlock(char *p, int len)
{
  reinterpret_cast<AllocSumBlockDisk *>(p)->checksum.set(CalcChecksum(p, len, offsetof(AllocSumBlockDisk, checksum)));
}

Errno allocSumBlockReadCheck(const char *p, void *argsP)
{
  const auto *a = static_cast<const AllocSumCheckArgs *>(argsP);
  Errno err = checkAllocSumBlock(p, a->len, a->blockNum, a->nRegions);
  if (err != E_OK)
    return err;
  const int64_t perBlock = (a->len - AllocSumHeaderLen) / AllocSumRecordLen;
  const int64_t first = static_cast<int64_t>(a->blockNum) * perBlock;
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(perBlock, static_cast<int64_t>(a->nRegions) - first));
  for (int64_t i = 0; i < n; i++)
  {
    const auto *recP = reinterpret_cast<const AllocSumFileRecord *>(p + AllocSumHeaderLen) + i;
    if (static_cast<int64_t>(LoadBe64(&recP->freeDataBe)) < 0 || static_cast<int64_t>(LoadBe64(&recP->freeMetaBe)) < 0)
      return E_INVAL;
  }
  return E_OK;
}

Errno allocSumBlockBeforeWrite(char *p, void *argsP)
{
  const auto *a = static_cast<const AllocSumCheckArgs *>(argsP);
  if (a->len < AllocSumHeaderLen)
    return E_INVAL;
  sealAllocSumBlock(p, a->len);
  return allocSumBlockReadCheck(p, argsP);
}

void allocSumClassInit()
{
  registerBlockCheck(bcAllocSummary,
                     {"allocation summary block", vkOther, allocSumBlockReadCheck, allocSumBlockBeforeWrite});
}

StripeGroup *AllocSummaryFile::sg() const { return amP->sgP; }

int32_t AllocSummaryFile::descInode() const
{
  const StripeGroupDesc &desc = sg()->sgDesc;
  if (desc.curFmtVersion <= 900)
    return (poolId & 0xFFFF) == 0 ? desc.sumFileInode : -1;
  int idx = poolId & 0xFFFF;
  if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems)
    return -1;
  const SGPoolData &p = desc.poolDataP[idx];
  return p.poolId == poolId && p.poolStatus != PoolNotInUse ? p.allocSumInode : -1;
}

int32_t AllocSummaryFile::descRegions() const
{
  const StripeGroupDesc &desc = sg()->sgDesc;
  if (desc.curFmtVersion <= 900)
    return (poolId & 0xFFFF) == 0 ? std::max(desc.nAllocRegions, 0) : 0;
  int idx = poolId & 0xFFFF;
  if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems)
    return 0;
  const SGPoolData &p = desc.poolDataP[idx];
  return p.poolId == poolId && p.poolStatus != PoolNotInUse ? std::max(p.nAllocRegions, 0) : 0;
}

void AllocSummaryFile::resetAllocSumFile()
{
  const StripeGroupDesc &desc = sg()->sgDesc;
  status = ASumIdle;
  nRegions = descRegions();
  inodeNum = descInode();
  size = desc.dataBytesPerFullBlock;
  subsPerBlk = desc.subblocksPerFullBlock;
  regsPerBlk = size > AllocSumHeaderLen ? (size - AllocSumHeaderLen) / AllocSumRecordLen : 0;
  nBlocks = regsPerBlk > 0 ? (nRegions + regsPerBlk - 1) / regsPerBlk : 0;
  lastRead = ReadStats();
  lastWrite = WriteStats();
}

namespace {

// Reading and writing are skipped on old formats, during an offline
// check, away from the manager and after a panic.
bool skipSummary(StripeGroup *sgP)
{
  return sgP->sgDesc.curFmtVersion < 801 || sgP->isOfflineFsckRunning() || sgP->allocManagerP.get() == nullptr ||
         sgP->isPanicked();
}

}  // namespace

Errno AllocSummaryFile::allBlocks(void *handle, int write, int force)
{
  if (nBlocks == 1)
    return write ? writeAllocSumBlock(handle, 0, force) : readAllocSumBlock(handle, 0);
  AllocSummaryWork work(sg(), this, handle, write, force);
  work.init(0, nBlocks, 0);
  Errno err = work.doit(std::min(nBlocks, MaxSumWorkers), AllocSummaryFileWorker);
  return err != E_OK ? err : work.firstErr;
}

Errno AllocSummaryFile::readAllocSumFile()
{
  StripeGroup *sgP = sg();
  assertAllocManagerMutexHeld(sgP);
  __atomic_add_fetch(&allocSumFileReads, 1, __ATOMIC_RELAXED);
  if (allocSumFileReadWatchP != nullptr)
    allocSumFileReadWatchP(amP, poolId);
  if (skipSummary(sgP))
    return E_OK;
  TRACE_X(TRACE_allocmgr, 3, 0x41535246, "readAllocSumFile sg %s poolId %d inode %d status %s", sgP->getName(),
          poolId, inodeNum, AllocSumStatusName(status));
  if (status == ASumIdle && (inodeNum == -1 || inodeNum != descInode()))
    resetAllocSumFile();
  if (inodeNum == -1 || nBlocks == 0 || status != ASumIdle)
    return E_OK;
  status = ASumReading;
  lastRead = ReadStats();
  lastRead.start = managerSeconds();
  sgP->allocMgrMutex.release();

  void *handle = nullptr;
  Errno err = io()->open(sgP, inodeNum, 1, size, &handle);
  if (err == E_OK)
    err = allBlocks(handle, 0, 0);

  sgP->allocMgrMutex.acquire();
  if (handle != nullptr)
    io()->close(handle);
  status = ASumIdle;
  amP->signalAllocSumAccess(poolId);
  return err;
}

Errno AllocSummaryFile::readAllocSumBlock(void *handle, int blockNum)
{
  StripeGroup *sgP = sg();
  char *bufP = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
  if (bufP == nullptr)
    return E_NOMEM;
  const AllocSumCheckArgs check{size, static_cast<uint32_t>(blockNum), static_cast<uint32_t>(nRegions)};
  Errno err = io()->readBlock(handle, blockNum, bufP, size, &check);
  const int first = blockNum * regsPerBlk;
  const int n = std::max(0, std::min(regsPerBlk, nRegions - first));
  if (err != E_OK)
  {
    free(bufP);
    return err;
  }
  AllocSumBlockHeader h;
  decodeAllocSumHeader(bufP, &h);

  sgP->allocMgrMutex.acquire();
  if (amP->recoveryState == RecoveryTerminated)
  {
    sgP->allocMgrMutex.release();
    free(bufP);
    return E_NOT_MANAGER;
  }
  amP->updateInodeSumRecord(h.inodeSummary);
  for (int i = 0; i < n; i++)
  {
    const auto *recP = reinterpret_cast<const AllocSumFileRecord *>(bufP + AllocSumHeaderLen) + i;
    AllocFlags flags;
    memcpy(&flags.image, &recP->status, sizeof flags.image);
    const int64_t data = static_cast<int64_t>(LoadBe64(&recP->freeDataBe));
    const int64_t meta = static_cast<int64_t>(LoadBe64(&recP->freeMetaBe));
    amP->updateAllocSumRecord(poolId, static_cast<RegionId>(first + i), flags, data, meta);
    lastRead.data += data;
    lastRead.meta += meta;
  }
  lastRead.inodes = h.inodeSummary;
  sgP->allocMgrMutex.release();
  free(bufP);
  return E_OK;
}

Errno AllocSummaryFile::writeAllocSumFile()
{
  StripeGroup *sgP = sg();
  Errno destroyErr = E_OK;
  for (int pass = 0;; pass++)
  {
    TRACE_X(TRACE_allocmgr, 3, 0x41535746, "writeAllocSumFile sg %s poolId %d inode %d retry %d status %s",
            sgP->getName(), poolId, inodeNum, pass, AllocSumStatusName(status));
    if (skipSummary(sgP))
      return E_OK;
    if (pass == MaxSumWritePasses)
      return destroyErr != E_OK ? destroyErr : E_IO;
    sgP->allocMgrMutex.acquire();
    if (status == ASumIdle && (inodeNum == -1 || inodeNum != descInode()))
      resetAllocSumFile();
    if (status != ASumIdle)
    {
      sgP->allocMgrMutex.release();
      return E_OK;
    }
    status = ASumWriting;
    lastWrite = WriteStats();
    lastWrite.start = managerSeconds();
    sgP->allocMgrMutex.release();

    Errno err = E_OK;
    int created = 0;
    void *handle = nullptr;
    if (inodeNum == -1)
    {
      err = createAllocSumFile();
      created = 1;
    }
    if (err == E_OK)
      err = io()->open(sgP, inodeNum, 2, size, &handle);
    if (err == E_OK && !created)
    {
      int64_t fullBlocks = 0;
      int replicas = 0;
      err = io()->fileBlocks(handle, &fullBlocks, &replicas);
      if (err == E_OK && fullBlocks != static_cast<int64_t>(nBlocks) * replicas)
      {
        // Made for another region count: destroyed, and made again by
        // the next pass (which finds it again when it could not go).
        io()->close(handle);
        sgP->allocMgrMutex.acquire();
        status = ASumIdle;
        amP->signalAllocSumAccess(poolId);
        if (descInode() == inodeNum)
          destroyErr = destroyAllocSumFile();
        sgP->allocMgrMutex.release();
        continue;
      }
    }
    if (err == E_OK)
      err = io()->setTimes(handle);
    if (err == E_OK)
      err = allBlocks(handle, 1, created);
    if (handle != nullptr)
      io()->close(handle);
    sgP->allocMgrMutex.acquire();
    status = ASumIdle;
    amP->signalAllocSumAccess(poolId);
    sgP->allocMgrMutex.release();
    return err;
  }
}

Errno AllocSummaryFile::writeAllocSumBlock(void *handle, int blockNum, int force)
{
  StripeGroup *sgP = sg();
  char *bufP = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
  if (bufP == nullptr)
    return E_NOMEM;
  AllocSumBlockHeader h{};
  h.magic = AllocSumMagic;
  h.blockNum = static_cast<uint32_t>(blockNum);
  h.writerIp = sgP->myIpAddr.value();
  h.nRegions = static_cast<uint32_t>(nRegions);
  // No inode allocation server keeps a free-inode total yet.
  h.inodeSummary = 0;

  sgP->allocMgrMutex.acquire();
  if (amP->recoveryState == RecoveryTerminated)
  {
    sgP->allocMgrMutex.release();
    free(bufP);
    return E_NOT_MANAGER;
  }
  if (amP->recoveryState != RecoveryComplete)
  {
    sgP->allocMgrMutex.release();
    free(bufP);
    return E_OK;
  }
  const int first = blockNum * regsPerBlk;
  const int n = std::max(0, std::min(regsPerBlk, nRegions - first));
  int nRecs = 0, anyDirty = 0;
  int64_t data = 0, meta = 0;
  int32_t nDirty = 0;
  Errno err = amP->getAllocSumRecords(poolId, static_cast<RegionId>(first), n,
                                      reinterpret_cast<AllocSumFileRecord *>(bufP + AllocSumHeaderLen), &nRecs, &data,
                                      &meta, &nDirty, &anyDirty);
  const bool writeIt = err == E_OK && (anyDirty || force);
  if (err == E_OK)
  {
    lastWrite.data += data;
    lastWrite.meta += meta;
    lastWrite.nRegs += nDirty;
    lastWrite.inodes = h.inodeSummary;
    if (writeIt)
      lastWrite.nBlks++;
  }
  sgP->allocMgrMutex.release();
  if (writeIt)
  {
    h.time = static_cast<uint32_t>(managerSeconds());
    encodeAllocSumHeader(h, bufP);
    AllocSumCheckArgs check{size, h.blockNum, h.nRegions};
    err = runBlockWriteCheck(bcAllocSummary, bufP, &check, sgP->getFullName(), *DiskAddr96::invalidDiskAddrP);
    if (err == E_OK)
      err = io()->writeBlock(handle, blockNum, bufP, size);
  }
  free(bufP);
  return err;
}

Errno AllocSummaryFile::setDescInode(int32_t inode)
{
  StripeGroup *sgP = sg();
  StripeGroupDesc &desc = sgP->sgDesc;
  // The manager's mutex comes before the descriptor's.
  sgP->allocMgrMutex.acquire();
  sgP->descMutex.acquire();
  if (desc.curFmtVersion <= 900)
  {
    desc.sumFileInode = inode;
    desc.qxchfsVersion++;
  }
  else
  {
    int idx = poolId & 0xFFFF;
    if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems || desc.poolDataP[idx].poolId != poolId)
    {
      sgP->descMutex.release();
      sgP->allocMgrMutex.release();
      return E_INVAL;
    }
    desc.poolDataP[idx].allocSumInode = inode;
    // The other nodes take a pool record only with a new disk data
    // version, which is also the allocation data's: the manager itself
    // must not take its own record for a change of disks or pools, or
    // every first summary write would cost a full region recovery.
    const int32_t before = sgP->getAllocDataVersion(1);
    desc.diskDataVersion++;
    if (amP != nullptr)
      amP->adoptOwnDescChange(before, sgP->getAllocDataVersion(1));
  }
  sgP->allocMgrMutex.release();
  Errno err = sgServices.writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  return err;
}

Errno AllocSummaryFile::createAllocSumFile()
{
  StripeGroup *sgP = sg();
  int32_t inode = -1;
  int64_t lsn = 0;
  Errno err = io()->create(sgP, nBlocks, size, &inode, &lsn);
  if (err != E_OK)
    return err;
  err = setDescInode(inode);
  if (err == E_OK)
    err = io()->finishAllocation(sgP, inode, lsn);
  if (err != E_OK)
  {
    if (descInode() == inode)
    {
      // The descriptor names a file that is not whole.
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      return err;
    }
    io()->discard(sgP, inode);
    return err;
  }
  inodeNum = inode;
  return E_OK;
}

Errno AllocSummaryFile::destroyAllocSumFile()
{
  StripeGroup *sgP = sg();
  assertAllocManagerMutexHeld(sgP);
  if (inodeNum == -1 && status == ASumIdle)
    resetAllocSumFile();
  if (inodeNum == -1)
    return E_OK;
  while (status == ASumReading || status == ASumWriting)
  {
    Errno err = amP->waitAllocSumAccess(poolId);
    if (err != E_OK)
      return err;
  }
  if (status == ASumDestroying)
    return E_OK;
  status = ASumDestroying;
  const int32_t inode = inodeNum;
  sgP->allocMgrMutex.release();

  void *handle = nullptr;
  Errno err = io()->open(sgP, inode, 3, size, &handle);
  if (err == E_OK)
    err = io()->markToBeDeleted(handle);
  if (err == E_OK)
  {
    // getLastLsn takes the log's mutex itself: asked under it, it would
    // find the caller already holding it.
    LogFile *lfP = sgP->logFileP.get();
    const int64_t last = lfP != nullptr ? lfP->getLastLsn() : 0;
    if (last > 0)
      err = lfP->force(last);
  }
  if (err == E_OK)
    err = setDescInode(-1);
  if (handle != nullptr)
  {
    if (err == E_OK)
      io()->unlink(handle);
    io()->close(handle);
  }

  sgP->allocMgrMutex.acquire();
  if (err == E_OK)
    inodeNum = -1;
  status = ASumIdle;
  amP->signalAllocSumAccess(poolId);
  return err;
}

void AllocSummaryFile::display(int isStale) const
{
  char t1[64], t2[64];
  dprintf("\nAllocSummaryFile for sg %s poolId %d\n", sg()->getName(), poolId);
  dprintf("  status %s inodeNum %d (sg %d) nRegions %d (%d) isStale %d\n", AllocSumStatusName(status), inodeNum,
          descInode(), nRegions, descRegions(), isStale);
  dprintf("  nBlocks %d size %d subsPerBlk %d regsPerBlk %d\n", nBlocks, size, subsPerBlk, regsPerBlk);
  dprintf("  lastRead %s data %lld meta %lld inodes %lld\n", printAMRealTime(lastRead.start, t1, sizeof t1),
          static_cast<long long>(lastRead.data), static_cast<long long>(lastRead.meta),
          static_cast<long long>(lastRead.inodes));
  dprintf("  lastWrite %s data %lld meta %lld inodes %lld nRegs %d nBlks %d\n",
          printAMRealTime(lastWrite.start, t2, sizeof t2), static_cast<long long>(lastWrite.data),
          static_cast<long long>(lastWrite.meta), static_cast<long long>(lastWrite.inodes), lastWrite.nRegs,
          lastWrite.nBlks);
}
