// Cached record addresses of reserved metadata files: attaching them to
// their file's list and the migration test the update logger relies on.
#include "qx/fs/LLCachedRecAddr.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/sgServicesStandIn.h"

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

void LLCachedRecAddr::attach(LLOpenFile *fileP)
{
  detach();
  LOGASSERT_TEXT(fileP != nullptr, "llfP != NULL");
  fileP->rangeLockMutex.acquire();
  llfP = fileP;
  prevP = nullptr;
  nextP = fileP->cachedRecAddrListP;
  if (fileP->cachedRecAddrListP != nullptr)
    fileP->cachedRecAddrListP->prevP = this;
  fileP->cachedRecAddrListP = this;
  fileP->rangeLockMutex.release();
}

void LLCachedRecAddr::detach()
{
  LLOpenFile *fileP = llfP.get();
  if (fileP == nullptr)
    return;
  fileP->rangeLockMutex.acquire();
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
