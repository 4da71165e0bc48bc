// The file system descriptor on the debug output: the header values, the
// disks (all or one), the logs, the snapshots and the storage pools.
#include <stdio.h>

#include "qx/classes/basic/basicStandIns.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

const char *archName(uint32_t flags)
{
  switch (flags >> 24)
  {
    case 0: return "Power/PC";
    case 1: return "IA32";
    case 2: return "IA64";
    case 3: return "PPC64";
    case 4: return "X86_64";
    default: return "unknown";
  }
}

const char *osName(uint32_t flags)
{
  switch ((flags >> 8) & 0xFF)
  {
    case 0: return "Vorix";
    case 1: return "Linux";
    default: return "unknown";
  }
}

const char *str(const char *s)
{
  return s != nullptr ? s : "(none)";
}

void dumpDisk(const StripeGroupDesc &d, int i)
{
  const SGDiskData *dP = d.diskDataPP[i];
  if (dP == nullptr)
  {
    dprintf("  disk %d: no record\n", i);
    return;
  }
  char uid[32];
  dP->uid.asString(uid, sizeof uid);
  dprintf("  disk %d (%d): name %s driver %s uid %s\n", i, i + 1, str(dP->devNameHintP), str(dP->driverTypeP), uid);
  dprintf("    status %s availability %s failureConfigVersion %u holds %s\n", DiskConfigStatusName(dP->status),
          DiskAvailabilityName(dP->availability), static_cast<unsigned>(dP->failureConfigVersion),
          DiskHoldsName(dP->holdsData, dP->holdsMetadata));
  dprintf("    sectors %lld sectorSize %d alignSectors %u failureGroup %d (index %d) pool %d\n",
          static_cast<long long>(dP->nSectors), dP->pSectorSize, dP->alignSectors, dP->failureGroupId, dP->fgIndex,
          dP->storagePoolId);
  dprintf("    quorumWeight %d/%d inode0Sector %u allocBitsPerRegion %u allocSeg %u/%u\n", dP->quorumWeight[0],
          dP->quorumWeight[1], dP->inode0Sector, dP->allocBitsPerRegion, dP->allocSegOffset, dP->allocSegNum);
}

}  // namespace

const char *StripeMethodName(int method)
{
  static const char *const names[] = {"Restricted", "BalancedRandom", "Random", "RoundRobin", "BalancedRoundRobin",
                                      "BalancedRandomCapacity"};
  return method >= 0 && method < 6 ? names[method] : "??";
}

void StripeGroupDesc::dump(int diskIndex) const
{
  char uidText[32];
  uid.asString(uidText, sizeof uidText);
  dprintf("File system descriptor %s uid %s:\n", str(sgdNameP), uidText);
  dprintf("  format version %d (created %d on %s %s %s-endian) sgmgr %d helper %d mnode %d\n", curFmtVersion,
          origFmtVersion, archName(origFmtSysFlags), osName(origFmtSysFlags),
          (origFmtSysFlags & 1) ? "little" : "big", curSGMgrVersion, curHelperVersion, curMNodeVersion);
  dprintf("  configVersion %d sgState %d descArea %d bytes migratePending %d\n", configVersion, sgState,
          sgDescAreaSize, descMigratePending);
  dprintf("  quorum read %d/%d write %d/%d weight %d/%d\n", readQuorum[0], readQuorum[1], writeQuorum[0],
          writeQuorum[1], catQuorumWeight[0], catQuorumWeight[1]);
  dprintf("  sectorSize %d subblockSize %d subblocksPerFullBlock %d fullBlockSize %d inodeSize %d "
          "indirectBlockSize %d diskAddrSize %d\n",
          sectorSize, subblockSize, subblocksPerFullBlock, fullBlockSize, inodeSize, indirectBlockSize,
          diskAddrSize);
  dprintf("  stripeMethod %s replicas metadata %d (max %d) data %d (max %d) maxAllowed %d\n",
          StripeMethodName(stripeMethod), defaultMetadataReplicas, defaultMaxMetadataReplicas, defaultDataReplicas,
          defaultMaxDataReplicas, maxAllowedReplicas);
  dprintf("  nNodes %d avgFileSize %d nInodes %d maxInodes %d logFileSize %d\n", nNodes, avgFileSize, nInodes,
          maxInodes, logFileSize);
  dprintf("  allocRegions %d segmentsPerRegion %d bytesPerAllocSegment %d blockMapType %d\n", nAllocRegions,
          nSegmentsPerRegion, bytesPerAllocSegment, blockMapType);
  dprintf("  disks %d (in use %d) failureGroups %d fullBlocks %lld metadataFullBlocks %lld\n", nDiskDataItems,
          nDisksInUse, nFailureGroups, static_cast<long long>(nFullBlocks), static_cast<long long>(nMFullBlocks));
  if (diskIndex >= 0)
  {
    if (diskIndex < nDiskDataItems && diskIndex < MAX_DISKS_PER_SG)
      dumpDisk(*this, diskIndex);
    else
      dprintf("  disk %d: no such disk\n", diskIndex);
    return;
  }
  for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    dumpDisk(*this, i);
  dprintf("  logs %d (maxLogGroupNum %d):\n", nLogDataItems, maxLogGroupNum);
  for (int i = 0; i < nLogDataItems && logDataP != nullptr; i++)
  {
    const SGLogData &l = logDataP[i];
    unsigned gen = static_cast<unsigned>(l.logGenNum[0]) << 24 | static_cast<unsigned>(l.logGenNum[1]) << 16 |
                   static_cast<unsigned>(l.logGenNum[2]) << 8 | l.logGenNum[3];
    dprintf("     group %2d, addr %d:%lld, sectors %d, inode %4d, genNum 0x%X\n", l.logGroupNum, l.da.getDiskNum(),
            static_cast<long long>(l.da.getSector()), l.nSectors, l.logInodeNum, gen);
  }
  dprintf("  snapshots %d of %d (maxSGSnapId %d):\n", nSGSnapItems, maxSGSnapItems, maxSGSnapId);
  for (int i = 0; i < nSGSnapItems && snapDataP != nullptr; i++)
  {
    const SGSnapData &s = snapDataP[i];
    dprintf("    id %d mountId %d %s name %s\n", s.snapId, s.snapMountId, SnapStatusName(s.snapStatus),
            str(s.snapDirNameP));
  }
  dprintf("  pools %d slots:\n", maxSGPoolItems);
  for (int i = 0; i < maxSGPoolItems && poolDataP != nullptr; i++)
  {
    const SGPoolData &p = poolDataP[i];
    if (p.poolId == -1)
      continue;
    dprintf("    pool %d %s %s disks %d (data %d metadata %d)\n", p.poolId, str(p.poolNameP),
            PoolStatusName(p.poolStatus), p.nDisks, p.nDataDisks, p.nMetadataDisks);
  }
}
