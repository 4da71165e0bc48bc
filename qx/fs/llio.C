// Cached record addresses of reserved metadata files: attaching them to
// their file's list, the migration test the update logger relies on, and
// filling one from a record read without the file's lock.
#include "qx/classes/basic/SectorSize.h"
#include "qx/fs/LLCachedRecAddr.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/RecAddrCalls.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/stripe/SGServices.h"

namespace {

const int WaitLLReadForUpdate = 8249;  // "ll::read waiting for update"
// A cached address read before the file's last migration.
const Errno E_STALE_RECADDR = 201;

}  // namespace

// The update logger asks the addresses through these.
RecAddrCalls recAddrCalls = {
    [](LLCachedRecAddr *recP) { return &recP->recDA; },
    [](const LLCachedRecAddr *recP) { return static_cast<int>(recP->nSectors); },
    [](const LLCachedRecAddr *recP) { return recP->isMigrating(); },
    [](LLCachedRecAddr *recP) { recP->waitForMigrate(); },
};

LLCachedRecAddr::LLCachedRecAddr()
{
  llfP = nullptr;
  recordNum = 0;
  recDA.setNULL();
  nSectors = 0;
  outOfBandUpdate = 0;
  nextP = nullptr;
  prevP = nullptr;
}

LLCachedRecAddr::~LLCachedRecAddr()
{
  setToNULL();
  outOfBandUpdate = 0;
}

#ifdef KOVA_TEST_HOOKS
void (*LLCachedRecAddr::beforeFileMutexHook)(LLCachedRecAddr *p) = nullptr;
#endif

void LLCachedRecAddr::linkLocked(LLOpenFile *fileP)
{
  llfP = fileP;
  prevP = nullptr;
  nextP = fileP->cachedRecAddrListP;
  if (fileP->cachedRecAddrListP != nullptr)
    fileP->cachedRecAddrListP->prevP = this;
  fileP->cachedRecAddrListP = this;
}

void LLCachedRecAddr::attach(LLOpenFile *fileP)
{
  LOGASSERT_TEXT(fileP != nullptr, "llfP != NULL");
  for (;;)
  {
    detach();
#ifdef KOVA_TEST_HOOKS
    if (beforeFileMutexHook != nullptr)
      beforeFileMutexHook(this);
#endif
    fileP->rangeLockMutex.acquire();
    LLOpenFile *nowP = llfP.get();
    if (nowP == nullptr)
      linkLocked(fileP);
    fileP->rangeLockMutex.release();
    // Another user attached it meanwhile: to this file it stays as it is
    // (linked once); from another file it is taken away again.
    if (nowP == nullptr || nowP == fileP)
      return;
  }
}

void LLCachedRecAddr::detach()
{
  for (;;)
  {
    LLOpenFile *fileP = llfP.get();
    if (fileP == nullptr)
      return;
#ifdef KOVA_TEST_HOOKS
    if (beforeFileMutexHook != nullptr)
      beforeFileMutexHook(this);
#endif
    fileP->rangeLockMutex.acquire();
    if (llfP.get() != fileP)
    {
      // Another user detached it (or moved it to another file) while this
      // one waited for the mutex: its links are no longer this file's.
      fileP->rangeLockMutex.release();
      continue;
    }
    LLCachedRecAddr *p = prevP.get();
    LLCachedRecAddr *n = nextP.get();
    if (p == nullptr)
    {
      LOGASSERT_TEXT(fileP->cachedRecAddrListP == this, "llfP->cachedRecAddrListP == this");
      fileP->cachedRecAddrListP = n;
    }
    else
    {
      LOGASSERT_TEXT(p->nextP.get() == this, "prevP->nextP == this");
      p->nextP = n;
    }
    if (n != nullptr)
    {
      LOGASSERT_TEXT(n->prevP.get() == this, "nextP->prevP == this");
      n->prevP = p;
    }
    llfP = nullptr;
    nextP = nullptr;
    prevP = nullptr;
    fileP->rangeLockMutex.release();
    return;
  }
}

bool LLCachedRecAddr::isMigrating() const
{
  const LLOpenFile *fileP = llfP.get();
  if (fileP == nullptr || fileP->recordsPerBlock <= 0)
    return false;
  int64_t block = recordNum / fileP->recordsPerBlock;
  return block >= fileP->migratingBlockBgn && block < fileP->migratingBlockEnd;
}

void LLCachedRecAddr::setToNULL()
{
  detach();
  recordNum = 0;
  recDA.setNULL();
  nSectors = 0;
}

void LLCachedRecAddr::waitForMigrate()
{
  LLOpenFile *fileP = llfP.get();
  LOGASSERT_TEXT(fileP != nullptr, "llfP != NULL");
  if (fileP->recordsPerBlock <= 0)
    return;
  sgServices.waitForMigrate(fileP, recordNum / fileP->recordsPerBlock);
}

uint32_t LLCachedRecAddr::getOutOfBandUpdateCookie() const
{
  LLOpenFile *fileP = llfP.get();
  if (fileP == nullptr)
    return 0;
  if (outOfBandUpdate)
    return fileP->lastOutOfBandUpdateTick - 1;
  // Migrations end with lastMigrateUpdateTick; the file's tick catches up
  // under its range lock mutex once the last address update stopped
  // lingering.
  const HiResTime now = HiResTime::now();
  fileP->rangeLockMutex.acquire();
  if (fileP->asyncUpdateTick < fileP->lastMigrateUpdateTick && !(now < fileP->migrateUpdateLingerTime))
    fileP->asyncUpdateTick = fileP->lastMigrateUpdateTick;
  uint32_t tick = fileP->asyncUpdateTick;
  fileP->rangeLockMutex.release();
  return tick;
}

Errno LLOpenFile::kSetCachedRecAddr(int32_t recNum, int32_t recordLen, const RepDiskAddr &recordDA,
                                    uint32_t readTick, LLCachedRecAddr *recdaP)
{
  if (recdaP->llfP.get() != nullptr)
    recdaP->detach();

  // A reader share for the duration: no migration starts meanwhile.
  rangeLockMutex.acquire();
  while (WantUpdate)
  {
    Errno err = rangeLockCond.wait(WaitLLReadForUpdate, "ll::read waiting for update");
    if (err == E_DAEMON_DEATH)
    {
      rangeLockMutex.release();
      return err;
    }
  }
  N_read++;

  Errno result = E_OK;
  if (lastMigrateUpdateTick > readTick)
    result = E_STALE_RECADDR;  // read before the last migration
  else
  {
    int16_t sectors = 0;
    if (!recordDA.isNULL())
    {
      int ss = sgDescP != nullptr ? sectorSizeOrDefault(sgDescP->sectorSize) : DefaultSectorSize;
      sectors = static_cast<int16_t>((static_cast<int64_t>(recordLen) + ss - 1) / ss);
    }
    else
      LOGASSERT_TEXT(snapId != 0, "snapId != ((SGSnapId) 0)");

    if (recdaP->llfP.get() == nullptr)
    {
      recdaP->linkLocked(this);
      recdaP->recDA = recordDA;
      recdaP->nSectors = sectors;
      recdaP->recordNum = recNum;
    }
    else
    {
      // Another thread attached it meanwhile, to the same record.
      LOGASSERT_TEXT(recdaP->llfP.get() == this, "recdaP->llfP == this");
      LOGASSERT_TEXT(recdaP->recDA == recordDA || recdaP->isMigrating(),
                     "recdaP->recDA == recordDA || recdaP->isMigrating()");
      LOGASSERT_TEXT(recdaP->recordNum == recNum, "recdaP->recordNum == recordNum");
      recdaP->nSectors = sectors;
    }
    recdaP->outOfBandUpdate = lastOutOfBandUpdateTick > readTick ? 1 : 0;
  }

  N_read--;
  rangeLockCond.broadcast(E_OK);
  rangeLockMutex.release();
  return result;
}
