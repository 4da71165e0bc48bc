// The check's per-disk geometry snapshot (FsckDiskInfo.h).
#include "qx/pfsck/FsckDiskInfo.h"

#include <algorithm>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

FsckDiskInfo::FsckDiskInfo(StripeGroup *sgP_, Errno *errP) : sgP(sgP_)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  subblocksPerBlock = desc.subblocksPerFullBlock;
  sectorsPerSubblock = desc.sectorsPerSubblock;
  inodeRegions = desc.imapLayout.nRegions;
  nDisks = std::max(desc.nDiskDataItems, 0);
  *errP = E_OK;
  disksP.reset(new (std::nothrow) Disk[nDisks > 0 ? nDisks : 1]);
  if (disksP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  for (int j = 0; j < nDisks; j++)
    addDisk(j);
  buildSortTable();
  if (sortP == nullptr)
    *errP = E_NOMEM;
}

FsckDiskInfo::~FsckDiskInfo() = default;

int FsckDiskInfo::poolSlot(int32_t poolId)
{
  return poolId >= 0 && (poolId & 0xFFFF) < MaxPools ? (poolId & 0xFFFF) : -1;
}

bool FsckDiskInfo::deletedStatus(int32_t status)
{
  switch (status)
  {
    case NotInUse:
    case BeingFormatted:
    case BeingAdded:
    case BeingDeleted:
    case BeingDeletedP:
    case ReferencesBeingRemoved:
      return true;
    default:
      return false;
  }
}

// Slot j (disk j + 1): its copy, its slice offset in its pool's observed
// map, and its share of the pool's region width and the total.
void FsckDiskInfo::addDisk(int j)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = desc.getDiskData(j + 1);
  Disk &d = disksP[j];
  d = Disk{};
  if (ddP == nullptr)
  {
    // An empty slot holds nothing and is never in use.
    d.status = NotInUse;
    d.availability = DiskUnavailable;
    d.poolId = -1;
    return;
  }
  d.status = ddP->status;
  d.availability = ddP->availability;
  d.poolId = desc.diskPoolId(ddP);
  d.subblocks = sectorsPerSubblock > 0
                  ? static_cast<uint64_t>(ddP->nSectors) / static_cast<uint64_t>(sectorsPerSubblock) : 0;
  d.subblocksPerRegion = ddP->allocBitsPerRegion;
  d.allocSegOffset = static_cast<int32_t>(ddP->allocSegOffset);
  d.bytesPerAllocRegion = ddP->allocRegionLen;
  d.allocSegNum = ddP->allocSegNum;
  d.alignSectors = static_cast<int32_t>(ddP->alignSectors);
  int slot = poolSlot(d.poolId);
  if (slot < 0)
  {
    d.unavailSubblocks = static_cast<int64_t>(d.subblocks);
    d.bitmapOffset = 0;
    return;
  }
  // The subblocks the pool's map covers on this disk beyond its end.
  uint32_t regions = static_cast<uint32_t>(SGAllocSet::poolRegions(sgP, j + 1));
  uint32_t covered = regions * d.subblocksPerRegion;
  d.unavailSubblocks = static_cast<int64_t>(covered) - static_cast<int64_t>(d.subblocks);
  d.bitmapOffset = static_cast<uint64_t>(poolWidth[slot]);
  if (!deletedStatus(d.status))
  {
    poolWidth[slot] += d.subblocksPerRegion;
    totalSubblocks += static_cast<int64_t>(d.subblocks);
  }
}

void FsckDiskInfo::buildSortTable()
{
  sortP.reset(new (std::nothrow) int32_t[nDisks > 0 ? nDisks : 1]);
  if (sortP == nullptr)
    return;
  for (int i = 0; i < nDisks; i++)
    sortP[i] = i + 1;
  const Disk *dP = disksP.get();
  std::stable_sort(sortP.get(), sortP.get() + nDisks, [dP](int32_t a, int32_t b) {
    const Disk &x = dP[a - 1], &y = dP[b - 1];
    if (x.poolId != y.poolId)
      return x.poolId < y.poolId;
    return x.allocSegNum < y.allocSegNum;
  });
}

const FsckDiskInfo::Disk &FsckDiskInfo::rec(int disk) const
{
  LOGASSERT(disksP != nullptr);
  if (disk < 1 || disk > nDisks)
    LOGASSERT_TEXT(0, "invalid disk number in FsckDiskInfo");
  return disksP[disk - 1];
}

int FsckDiskInfo::isDiskAvailable(int disk) const
{
  return valid(disk) && disksP[disk - 1].availability != DiskUnavailable ? 1 : 0;
}

int FsckDiskInfo::isDiskDeleted(int disk) const
{
  return valid(disk) && deletedStatus(disksP[disk - 1].status) ? 1 : 0;
}

int FsckDiskInfo::isDiskSuspended(int disk) const
{
  return valid(disk) && disksP[disk - 1].status == Suspended ? 1 : 0;
}

int FsckDiskInfo::isDiskAddrFeasible(int disk, int64_t sector) const
{
  if (!valid(disk) || sector <= 0 || sectorsPerSubblock <= 0)
    return 0;
  const Disk &d = disksP[disk - 1];
  // In 128 bits: a disk record read from disk may give any size.
  __int128 limit = static_cast<__int128>(sectorsPerSubblock) * d.subblocks - d.alignSectors;
  if (sector >= limit)
    return 0;
  return (static_cast<__int128>(sector) + d.alignSectors) % sectorsPerSubblock == 0 ? 1 : 0;
}

int FsckDiskInfo::isFragmentFeasible(int startSubblock, int nSubblocks) const
{
  if (subblocksPerBlock <= 0 || startSubblock < 0 || nSubblocks < 0)
    return 0;
  return startSubblock % subblocksPerBlock + static_cast<int64_t>(nSubblocks) <= subblocksPerBlock ? 1 : 0;
}

int64_t FsckDiskInfo::getPoolRegionWidth(int pool) const
{
  return pool >= 0 && pool < MaxPools ? poolWidth[pool] : 0;
}

int FsckDiskInfo::getSegmentSortedDiskNum(int index) const
{
  LOGASSERT(sortP != nullptr);
  LOGASSERT(index >= 0 && index < nDisks);
  return sortP[index];
}

void FsckDiskInfo::subblock2Disknum(int pool, int subblock, int *diskNumP, int *offsetP) const
{
  LOGASSERT(disksP != nullptr);
  *diskNumP = 0;
  *offsetP = 0;
  int slot = poolSlot(pool);
  if (slot < 0 || subblock < 0)
    return;
  const uint64_t s = static_cast<uint64_t>(subblock);
  for (int j = 0; j < nDisks; j++)
  {
    const Disk &d = disksP[j];
    if (deletedStatus(d.status) || poolSlot(d.poolId) != slot)
      continue;
    if (d.bitmapOffset <= s && s < d.bitmapOffset + d.subblocksPerRegion)
    {
      *diskNumP = j + 1;
      *offsetP = static_cast<int>(s - d.bitmapOffset);
      return;
    }
  }
}

Errno FsckDiskInfo::sector2Subblock(int64_t sector, int disk, int *regionP, int *subblockP, unsigned verify) const
{
  if (!valid(disk) || (verify != 0 && sector <= 0))
    return E_INVAL;
  int pool = 0;
  RegionId region = 0;
  int subblock = 0;
  Errno err = SGAllocSet::diskSector2AllocSubblk(sector, disk, sgP, &pool, &region, &subblock);
  if (err != E_OK)
    return err;
  if (region > 0x7FFFFFFF)
    return E_INVAL;
  if (verify != 0 && SGAllocSet::allocSubblk2DiskSector(region, subblock, disk, sgP) != sector)
    return E_INVAL;
  *regionP = static_cast<int>(region);
  *subblockP = subblock;
  return E_OK;
}

void FsckDiskInfo::dump(int client) const
{
  dcprintf(client, "  Disk Info for nDisks %d\n", nDisks);
  dcprintf(client, "    subblocks per block.....%d\n", subblocksPerBlock);
  dcprintf(client, "    sectors per subblock....%d\n", sectorsPerSubblock);
  dcprintf(client, "    total subblocks.........%lld\n", static_cast<long long>(totalSubblocks));
  dcprintf(client, "    max subblocks...........%lld\n",
           static_cast<long long>(*std::max_element(poolWidth, poolWidth + MaxPools)));
  for (int p = 0; p < MaxPools; p++)
    dcprintf(client, "      pool[%d] subblocks.....%lld\n", p, static_cast<long long>(poolWidth[p]));
  if (disksP == nullptr)
    return;
  for (int j = 0; j < nDisks; j++)
    dumpDisk(client, j);
}

void FsckDiskInfo::dumpDisk(int client, int j) const
{
  const Disk &d = disksP[j];
  // The status and pool as the descriptor has them now.
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(j + 1);
  char pool[256] = "";
  if (ddP == nullptr || sgP->copyStoragePoolName(sgP->sgDesc.diskPoolId(ddP), sizeof(pool), pool) != E_OK)
    pool[0] = '\0';
  dcprintf(client, "  Disk %d\n", j + 1);
  dcprintf(client, "    Status..................%s\n", ddP != nullptr ? DiskConfigStatusName(ddP->status) : "??");
  dcprintf(client, "    Availability............%s\n",
           ddP != nullptr ? DiskAvailabilityName(ddP->availability) : "??");
  dcprintf(client, "    Storage pool............%s\n", pool);
  dcprintf(client, "    Subblocks...............%lld\n", static_cast<long long>(d.subblocks));
  dcprintf(client, "    Subblocks per region....%d\n", static_cast<int>(d.subblocksPerRegion));
  dcprintf(client, "    Subblocks unavail.......%lld\n", static_cast<long long>(d.unavailSubblocks));
  dcprintf(client, "    Bytes per alloc region..%d\n", d.bytesPerAllocRegion);
  dcprintf(client, "    Alloc segment number....%d\n", static_cast<int>(d.allocSegNum));
  dcprintf(client, "    Alloc segment offset....%d\n", d.allocSegOffset);
  dcprintf(client, "    Align sectors...........%d\n", d.alignSectors);
  dcprintf(client, "    fsck bitmap offset......%d\n", static_cast<int>(static_cast<uint32_t>(d.bitmapOffset)));
  if (sortP != nullptr)
    dcprintf(client, "    sort order..............%d\n", sortP[j]);
}
