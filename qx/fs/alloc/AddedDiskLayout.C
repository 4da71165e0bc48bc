// The sections of disks added to a file system (SGAllocSet.h): new pools
// get their whole map, and each new disk of an existing pool goes in the
// first gap of the pool's region space that holds its section, or in a
// segment added to every region.  A disk's size here is the open disk's,
// not the descriptor's.
#include <memory>
#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/disk/Disk.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MsgSetAlloc = 8;
const int MsgDiskTooLarge = 182;

// The pool of a disk record.
int32_t poolOfDisk(const StripeGroupDesc &desc, const SGDiskData *dP)
{
  return desc.curFmtVersion <= 900 ? 0 : dP->storagePoolId;
}

// A new disk's blocks per region in its pool of nRegions regions, from
// the open disk: its sectors, counted from the full block its start lies
// in, in whole subblocks rounded up to full blocks.  22 when the disk is
// not open, the geometry names nothing, or no block results.
Errno addedDiskBlocksPerRegion(StripeGroup *sgP, int diskIndex, int64_t nRegions, int64_t *bP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const Disk *dk = sgP->getDisk(diskIndex);
  const int64_t sps = desc.sectorsPerSubblock, spfb = desc.subblocksPerFullBlock;
  if (dk == nullptr || dk->diskSize <= 0 || dk->startPhysicalSector < 0 || sps <= 0 || spfb <= 0 || nRegions <= 0)
    return E_INVAL;
  const uint64_t subblocks =
    (static_cast<uint64_t>(dk->diskSize) + static_cast<uint64_t>(dk->startPhysicalSector % (sps * spfb))) /
    static_cast<uint64_t>(sps);
  const uint64_t blocks = (subblocks + static_cast<uint64_t>(spfb) - 1) / static_cast<uint64_t>(spfb);
  const uint64_t b = (blocks + static_cast<uint64_t>(nRegions) - 1) / static_cast<uint64_t>(nRegions);
  if (b < 1 || b > 4294967294ULL)
    return E_INVAL;
  *bP = static_cast<int64_t>(b);
  return E_OK;
}

}  // namespace

Errno SGAllocSet::layoutAllocMapsForAddedDisks(int cmdFd, int *nPoolsP, int32_t *poolIds, int32_t *segsPerRegion)
{
  StripeGroupDesc &desc = sgP->sgDesc;
  *nPoolsP = 0;
  std::unique_ptr<AllocIntervalList> list(new (std::nothrow) AllocIntervalList);
  if (list == nullptr)
    return E_NOMEM;
  const int nDisks = desc.nDiskDataItems < MAX_DISKS_PER_SG ? desc.nDiskDataItems : MAX_DISKS_PER_SG;

  // Every new disk is looked at before anything changes.
  int n = 0;
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *dP = desc.diskDataPP[i];
    if (dP == nullptr || dP->status != BeingFormatted)
      continue;
    const int32_t poolId = poolOfDisk(desc, dP);
    const int32_t status = poolStatusOf(desc, poolId);
    if (status != PoolBeingAdded && status != PoolValid)
      return E_INVAL;  // a new disk of a pool that cannot take it
    int k = 0;
    while (k < n && poolIds[k] != poolId)
      k++;
    if (k == n)
    {
      if (n >= MaxAllocPools)
        return E_INVAL;
      poolIds[n++] = poolId;
    }
    if (status == PoolBeingAdded)
      continue;
    int32_t regions, segs, segBytes;
    poolMapGeometry(desc, poolId, &regions, &segs, &segBytes);
    int64_t b;
    Errno err = addedDiskBlocksPerRegion(sgP, i, regions, &b);
    if (err != E_OK)
      return err;
    if (8 * b + 72 > static_cast<int64_t>(segBytes) - 48 || b * desc.subblocksPerFullBlock > MaxAllocBitsPerRegion)
    {
      const int64_t fullBlockBytes = static_cast<int64_t>(desc.subblockSize) * desc.subblocksPerFullBlock;
      const int64_t maxMB =
        (static_cast<int64_t>(regions) * ((static_cast<int64_t>(segBytes) - 120) / 8) - 2) * fullBlockBytes / 1048576;
      const char *poolName = sgP->getStoragePoolName(poolId);
      const Disk *dk = sgP->getDisk(i);
      (void)eprintf(cmdFd, MsgSetAlloc, MsgDiskTooLarge,
                    "Disk %s cannot be added to storage pool '%s'.\n"
                    "Allocation map cannot accommodate disks larger than %lld MB.\n",
                    dk->getName(), poolName != nullptr ? poolName : "", static_cast<long long>(maxMB));
      return E_NOMEM;
    }
  }

  // New pools are laid out whole by their creation.
  int kept = 0;
  for (int k = 0; k < n; k++)
  {
    if (poolStatusOf(desc, poolIds[k]) == PoolBeingAdded)
    {
      Errno err = createAllocMap(cmdFd, poolIds[k]);
      if (err != E_OK)
      {
        *nPoolsP = kept;
        return err;
      }
      continue;
    }
    poolIds[kept++] = poolIds[k];
  }
  n = kept;
  *nPoolsP = n;

  for (int k = 0; k < n; k++)
  {
    const int32_t poolId = poolIds[k];
    int32_t regions, s32, z32;
    poolMapGeometry(desc, poolId, &regions, &s32, &z32);
    const int64_t z = z32;
    int64_t s = s32;
    if (z <= 48 || s < 1)
      return E_VALIDATE;
    AllocIntervalList &l = *list;
    l.lastUsed = -1;
    Errno err = E_OK;
    for (int64_t g = 0; g < s && err == E_OK; g++)
    {
      err = l.insertValues(g * z, g * z + 48);
      if (err == E_OK)
        err = l.insertValues((g + 1) * z, (g + 1) * z);
    }
    // The sections in use, as the descriptor read from disk gives them:
    // each must lie within one of the pool's segments, apart from the
    // others.
    for (int i = 0; i < nDisks && err == E_OK; i++)
    {
      const SGDiskData *dP = desc.diskDataPP[i];
      if (dP == nullptr || poolOfDisk(desc, dP) != poolId || dP->allocSegNum == 0xFFFFFFFFu ||
          dP->status == NotInUse || dP->status == BeingFormatted)
        continue;
      const int64_t start = static_cast<int64_t>(dP->allocSegNum) * z + dP->allocSegOffset;
      const int64_t end = start + dP->allocRegionLen;
      if (static_cast<int64_t>(dP->allocSegNum) >= s || dP->allocSegOffset < 48 || dP->allocRegionLen <= 0 ||
          static_cast<int64_t>(dP->allocSegOffset) + dP->allocRegionLen > z || l.overlaps(start, end))
        return E_VALIDATE;
      err = l.insertValues(start, end);
    }
    for (int i = 0; i < nDisks && err == E_OK; i++)
    {
      SGDiskData *dP = desc.diskDataPP[i];
      if (dP == nullptr || dP->status != BeingFormatted || poolOfDisk(desc, dP) != poolId)
        continue;
      int64_t b;
      if ((err = addedDiskBlocksPerRegion(sgP, i, regions, &b)) != E_OK)
        break;
      const int64_t len = 8 * b + 72;
      int64_t q = l.findGap(len);
      if (q < 0)
      {
        // A new segment in every region, the section at its start.
        q = s * z + 48;
        err = l.insertValues(s * z, s * z + 48);
        if (err == E_OK)
          err = l.insertValues(q, q + len);
        if (err == E_OK)
          err = l.insertValues((s + 1) * z, (s + 1) * z);
        s++;
      }
      else
        err = l.insertValues(q, q + len);
      if (err != E_OK)
        break;
      sgP->descMutex.acquire();
      desc.diskDataVersion++;
      placeSection(desc, dP, static_cast<uint64_t>(b), static_cast<uint32_t>(q % z), static_cast<uint32_t>(q / z));
      sgP->descMutex.release();
    }
    if (err != E_OK)
      return err;
    segsPerRegion[k] = static_cast<int32_t>(s);
  }
  return E_OK;
}
