// The record locks of a metadata file on this node: readers and writers of
// records, and this node's copy of the file system manager's record-range
// and record-set locks, with the preparation of a migration of the blocks
// that hold a range.
//
// Readers count in N_read and wait while an update of the block addresses
// is in progress; writers count in N_write and wait while a lock is being
// taken (WantLock) or the manager's range or set covers one of their
// records.  A lock is in place once the writes that were in progress when
// it was taken have ended.  All under rangeLockMutex and its condition.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {
const uint32_t btLLMigrate = 9;  // the page-pool buffer of a migration's flush
}  // namespace

bool isInLockSet(uint32_t record, int n, const uint32_t *setP)
{
  for (int i = 0; i < n; i++)
    if (setP[i] == record)
      return true;
  return false;
}

bool intersectsLockSet(uint32_t from, uint32_t to, int n, const uint32_t *setP)
{
  for (int i = 0; i < n; i++)
    if (from <= setP[i] && setP[i] <= to)
      return true;
  return false;
}

void LLOpenFile::readLockAcquire()
{
  rangeLockMutex.acquire();
  while (WantUpdate)
    (void)rangeLockCond.wait(0, "ll::read waiting for update");
  N_read++;
  rangeLockMutex.release();
}

void LLOpenFile::readLockRelease()
{
  rangeLockMutex.acquire();
  LOGASSERT_TEXT(N_read > 0, "N_read > 0");
  if (--N_read == 0)
    rangeLockCond.broadcast(E_OK);
  rangeLockMutex.release();
}

void LLOpenFile::writeLockAcquire(int firstRecord, int lastRecord)
{
  const uint32_t from = static_cast<uint32_t>(firstRecord), to = static_cast<uint32_t>(lastRecord);
  rangeLockMutex.acquire();
  for (;;)
  {
    bool inRange = lockRangeNode != NodeAddr() && lockFrom <= to && from < lockTo;
    bool inSet = lockSetNode != NodeAddr() && intersectsLockSet(from, to, lockSetSize, lockSetP);
    if (!WantUpdate && !WantLock && !inRange && !inSet)
      break;
    (void)rangeLockCond.wait(0, "write waiting for lock release");
  }
  N_write++;
  rangeLockMutex.release();
}

bool LLOpenFile::tryWriteLock()
{
  rangeLockMutex.acquire();
  const bool got = !WantUpdate && !WantLock && lockRangeNode == NodeAddr() && lockSetNode == NodeAddr();
  if (got)
    N_write++;
  rangeLockMutex.release();
  return got;
}

void LLOpenFile::writeLockRelease()
{
  rangeLockMutex.acquire();
  LOGASSERT_TEXT(N_write > 0, "N_write > 0");
  if (--N_write == 0)
    rangeLockCond.broadcast(E_OK);
  rangeLockMutex.release();
}

void LLOpenFile::updateLockAcquire()
{
  rangeLockMutex.acquire();
  while (WantUpdate)
    (void)rangeLockCond.wait(0, "ll::update waiting for other update to complete");
  WantUpdate = 1;
  while (N_read > 0)
    (void)rangeLockCond.wait(0, "ll::update waiting for reads to complete");
  rangeLockMutex.release();
}

void LLOpenFile::updateLockRelease()
{
  rangeLockMutex.acquire();
  LOGASSERT_TEXT(WantUpdate, "WantUpdate");
  WantUpdate = 0;
  rangeLockCond.broadcast(E_OK);
  rangeLockMutex.release();
}

Errno LLOpenFile::LocalLock(NodeAddr node, int setSize, const uint32_t *setP, bool migrate)
{
  if (setSize < 0)
  {
    if (lockRangeNode == NodeAddr())
    {
      if (migrate || lockFrom != 0 || lockTo != 0)
        return E_INVAL;
      lockFrom = setP[0];
      lockTo = setP[1];
      lockRangeNode = node;
    }
    else if (lockRangeNode != node)
      return E_INVAL;
    else if (migrate)
    {
      // prepareMigrate named the holder and left the range 0 to 0.
      if (lockFrom != 0 || lockTo != 0)
        return E_INVAL;
      lockFrom = setP[0];
      lockTo = setP[1];
    }
    else if (lockFrom != setP[0] || lockTo != setP[1])
      return E_INVAL;
  }
  else if (lockSetNode == NodeAddr())
  {
    if (lockSetP != nullptr || migrate)
      return E_INVAL;
    uint32_t *copyP = new (std::nothrow) uint32_t[setSize > 0 ? static_cast<size_t>(setSize) : 1];
    if (copyP == nullptr)
      return E_NOMEM;
    for (int i = 0; i < setSize; i++)
      copyP[i] = setP[i];
    lockSetP = copyP;
    lockSetSize = setSize;
    lockSetNode = node;
  }
  else
  {
    if (lockSetNode != node || lockSetSize != setSize)
      return E_INVAL;
    for (int i = 0; i < setSize; i++)
      if (lockSetP[i] != setP[i])
        return E_INVAL;
  }
  WantLock = 1;
  while (N_write > 0)
    (void)rangeLockCond.wait(0, "Waiting for existing range lock to release");
  WantLock = 0;
  rangeLockCond.broadcast(E_OK);
  return E_OK;
}

void LLOpenFile::LocalUnlock(NodeAddr, int setSize, const uint32_t *, bool outOfBandUpdates)
{
  if (outOfBandUpdates)
  {
    asyncUpdateTick++;
    lastOutOfBandUpdateTick = asyncUpdateTick;
    for (LLCachedRecAddr *r = cachedRecAddrListP; r != nullptr; r = r->nextP.get())
    {
      const uint32_t rec = static_cast<uint32_t>(r->recordNum);
      if ((lockRangeNode != NodeAddr() && lockFrom <= rec && rec < lockTo) ||
          (lockSetNode != NodeAddr() && isInLockSet(rec, lockSetSize, lockSetP)))
        r->outOfBandUpdate = 1;
    }
  }
  if (setSize < 0)
  {
    lockFrom = lockTo = 0;
    migratingBlockBgn = migratingBlockEnd = 0;
    lockRangeNode = NodeAddr();
  }
  else
  {
    lockSetSize = 0;
    delete[] lockSetP;
    lockSetP = nullptr;
    lockSetNode = NodeAddr();
  }
  rangeLockCond.broadcast(E_OK);
}

Errno LLOpenFile::ClearSetLock(const NodeIncarnation &newMgr)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  rangeLockMutex.acquire();
  Errno err = E_NOT_MANAGER;
  if ((ccP == nullptr || !newMgr.hasFailed(ccP)) && newMgr.addr != NodeAddr() &&
      newMgr.addr == sgServices.getMgrAddr(sgP))
  {
    if (lockSetNode != NodeAddr())
      LocalUnlock(lockSetNode, lockSetSize, nullptr, true);
    err = E_OK;
  }
  rangeLockMutex.release();
  return err;
}

Errno LLOpenFile::prepareMigrate(NodeAddr node, uint32_t recFrom, uint32_t recTo)
{
  if (recordsPerBlock <= 0 || recTo <= recFrom)
    return E_INVAL;
  if (lockRangeNode != NodeAddr())
  {
    // A repeated migration request starts over.
    if (lockRangeNode != node || lockFrom != recFrom || lockTo != recTo)
      return E_INVAL;
    lockRangeNode = NodeAddr();
    lockFrom = lockTo = 0;
    rangeLockCond.broadcast(E_OK);
  }
  else if (lockFrom != 0 || lockTo != 0)
    return E_INVAL;
  if (migratingBlockBgn != 0 || migratingBlockEnd != 0)
    return E_INVAL;
  rangeLockMutex.release();
  Errno err = E_OK;
  const int blockBytes = sgDescP != nullptr ? sgDescP->fullBlockSize : 0;
  Buffer *bufP = blockBytes > 0 ? newBuffer(blockBytes, btLLMigrate, 0, nullptr, 0, 0) : nullptr;
  if (bufP == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
  {
    const uint32_t perBlock = static_cast<uint32_t>(recordsPerBlock);
    rangeLockMutex.acquire();
    lockRangeNode = node;
    migratingBlockBgn = recFrom / perBlock;
    migratingBlockEnd = (recTo - 1) / perBlock + 1;
    rangeLockMutex.release();
    LogFile *logP = sgP != nullptr ? sgP->logFileP.get() : nullptr;
    int64_t forceLsn = 0;
    if (logP != nullptr)
      err = UpdateLogger::LLMigrateRtn(logP, bufP, &forceLsn);
    if (err == E_OK && forceLsn != 0)
      err = logP->force(forceLsn);
  }
  rangeLockMutex.acquire();
  delete bufP;
  if (err == E_OK)
    return lockRangeNode == node ? E_OK : E_LLLOCK_STALE;
  lockRangeNode = NodeAddr();
  migratingBlockBgn = migratingBlockEnd = 0;
  rangeLockCond.broadcast(E_OK);
  return err;
}
