// The file-id search's lists of ranges in the manager data: made by the
// search before any walker starts (one slot per disk slot of the file
// system, a slot filled for each disk with ranges), read by the walkers,
// each counted in fiduRefUseCount while it walks, and destroyed once no
// walker is left.  Their mutex is a leaf lock.
#include <new>

#include "qx/cfgmgr/sgmgr/FiduRanges.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Trace.h"

namespace {

const int WaitZeroFidu = 8 * 1024 + 60;  // "Waiting for zero fidu use count"

// The last sector of nSectors from sector, clipped at the largest one.
int64_t lastSector(int64_t sector, int64_t nSectors)
{
  if (nSectors < 1)
    nSectors = 1;
  return sector > INT64_MAX - (nSectors - 1) ? INT64_MAX : sector + (nSectors - 1);
}

}  // namespace

Errno SGMgrData::createFIDUDiskAddrList(int nSlots)
{
  if (nSlots < 1)
    return E_INVAL;
  fiduMutex.acquire();
  Errno err = E_OK;
  if (fiduDiskAddrListP != nullptr)
    err = E_ALREADY_REGISTERED;
  else if ((fiduDiskAddrListP = new (std::nothrow) FIDUDiskAddr *[nSlots]()) == nullptr)
    err = E_NOMEM;
  else
    fiduDiskAddrCount = nSlots;
  fiduMutex.release();
  return err;
}

FIDUDiskAddr *SGMgrData::getFIDUReference(int disk)
{
  LOGASSERT_TEXT(fiduDiskAddrListP != nullptr, "diskListPP != NULL");
  if (disk < 1 || disk > fiduDiskAddrCount)
    return nullptr;
  FIDUDiskAddr *&slot = fiduDiskAddrListP[disk - 1];
  if (slot == nullptr)
    slot = new (std::nothrow) FIDUDiskAddr(disk);
  return slot;
}

void SGMgrData::destroyFIDUDiskAddrList()
{
  fiduMutex.acquire();
  while (fiduRefUseCount > 0)
    (void)fiduCond.wait(WaitZeroFidu, "Waiting for zero fidu use count");
  // Held from here on: no walker can count itself in before the lists go.
  FIDUDiskAddr **listPP = fiduDiskAddrListP;
  const int n = fiduDiskAddrCount;
  fiduDiskAddrListP = nullptr;
  fiduDiskAddrCount = 0;
  fiduMutex.release();
  if (listPP == nullptr)
    return;
  for (int i = 0; i < n; i++)
    delete listPP[i];
  delete[] listPP;
}

Errno SGMgrData::CheckDiskAddress(const diskAddr_par *parP, fsDiskAddr *foundP)
{
  LOGASSERT_TEXT(fiduDiskAddrListP != nullptr, "diskListPP != NULL");
  DiskAddrContainer addrs = parP->addrs;
  for (int i = 0; i < parP->count; i++)
  {
    const DiskAddr96 e = addrs[i];
    if (e == realInvDiskAddr96 || e == realDittoDiskAddr96)
      continue;
    if (e == realBrknDiskAddr96)
    {
      if (!fiduAnyDisk)
        continue;
      foundP->setBroken();
      foundP->nSubblocks = 0;
      return E_FIDU_MATCH;
    }
    if (parP->limited && i == parP->limitIndex)
      return E_OK;
    const int disk = e.getDiskNum();
    if (disk < 1 || disk > fiduDiskAddrCount || fiduDiskAddrListP[disk - 1] == nullptr)
      continue;
    const int64_t sector = static_cast<int64_t>(e.getSector());
    if (fiduDiskAddrListP[disk - 1]->rangeTree.findInRange(sector, lastSector(sector, parP->sectorsPerAddr)) !=
        E_FIDU_MATCH)
      continue;
    foundP->getFromArray(&addrs, i, 1);
    foundP->nSubblocks = foundP->isOK() && !foundP->isDITTO() ? 1 : 0;
    TRACE_X(TRACE_fs, 3, 0x46494443, "CheckDiskAddress: owner %d entry %d disk %d sector %lld\n", parP->owner, i,
            disk, static_cast<long long>(sector));
    return E_FIDU_MATCH;
  }
  return E_OK;
}

Errno SGMgrData::CheckDiskAddress(int32_t owner, int disk, int64_t sector, int64_t nSectors)
{
  LOGASSERT_TEXT(fiduDiskAddrListP != nullptr, "diskListPP != NULL");
  if (disk < 1 || disk > fiduDiskAddrCount || fiduDiskAddrListP[disk - 1] == nullptr)
    return E_OK;
  const Errno err = fiduDiskAddrListP[disk - 1]->rangeTree.findInRange(sector, lastSector(sector, nSectors));
  if (err == E_FIDU_MATCH)
    TRACE_X(TRACE_fs, 3, 0x46494446, "CheckDiskAddress: owner %d disk %d sector %lld\n", owner, disk,
            static_cast<long long>(sector));
  return err;
}
