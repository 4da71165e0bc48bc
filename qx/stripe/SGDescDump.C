// The file system descriptor as text: every header value, the derived
// parameters, the snapshots, the storage pools, the disks and the logs,
// in the layout the dump command and the descriptor display tool show.
#include <stdio.h>
#include <time.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"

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

const char *mapTypeName(int t)
{
  return t == 0 ? "scatter" : t == 1 ? "cluster" : "???";
}

const char *fileStateName(int v)
{
  return v == 0 ? "none" : v == 1 ? "some" : v == 2 ? "all" : "??";
}

const char *aclName(int v)
{
  switch (v)
  {
    case 0: return "traditional";
    case 1: return "posix";
    case 2: return "nfs4";
    case 0x7FFFFFFF: return "all";
    default: return "unknown";
  }
}

const char *dumpStatusName(int s)
{
  switch (s)
  {
    case -1: return "Unchanged";
    case 1: return "NotInUse";
    case 2: return "InUse";
    case 3: return "Suspended";
    case 4: return "BeingFormatted";
    case 5: return "BeingAdded";
    case 6: return "BeingEmptied";
    case 7: return "BeingDeleted";
    case 8: return "BeingDeleted-p";
    case 9: return "ReferencesBeingRemoved";
    case 10: return "BeingReplaced";
    case 11: return "Replacement";
    default: return "??";
  }
}

const char *dumpAvailName(int a)
{
  switch (a)
  {
    case -1: return "Unchanged";
    case 1: return "OK";
    case 2: return "Unavailable";
    case 3: return "Recovering";
    default: return "??";
  }
}

const char *snapStatusText(int s)
{
  switch (s)
  {
    case -1: return "Invalid";
    case 0: return "NotInUse";
    case 1: return "BeingAdded";
    case 2: return "Valid";
    case 3: return "BeingEmptied";
    case 4: return "BeingDeleted";
    case 5: return "Restoring";
    default: return "???";
  }
}

const char *poolStatusText(int s)
{
  switch (s)
  {
    case -1: return "Invalid";
    case 0: return "NotInUse";
    case 1: return "BeingAdded";
    case 2: return "Valid";
    case 3: return "BeingDeleted";
    default: return "???";
  }
}

const char *holdsText(int data, int meta)
{
  if (data && meta)
    return "data and metadata";
  if (data)
    return "data only";
  if (meta)
    return "metadata only";
  return "nothing";
}

// The low 32 bits of a big-endian 8-byte field kept as stored.
int32_t low32(const uint8_t b[8])
{
  return static_cast<int32_t>(static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                              static_cast<uint32_t>(b[6]) << 8 | b[7]);
}

uint32_t be32(const uint8_t b[4])
{
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// ctime_r text of t, its newline included.
void ctimeText(time_t t, char *buf)
{
  if (ctime_r(&t, buf) == nullptr)
    snprintf(buf, 26, "?\n");
}

// " %d:%lld" for each valid replica; the disk number without its flags.
void dumpReplicas(int ch, const RepDiskAddr &r)
{
  for (int i = 0; i < r.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    dcprintf(ch, " %d:%lld", r.da[i].getDiskNum(), static_cast<long long>(r.da[i].getSector()));
}

void dumpBitmap(int ch, const Bitmap *b)
{
  if (b != nullptr)
    b->dump(ch);
  else
    dcprintf(ch, "NULL\n");
}

const char *orNull(const char *s)
{
  return s != nullptr ? s : "NULL";
}

const char *orEmpty(const char *s)
{
  return s != nullptr ? s : "";
}

const char *orNotDefined(const char *s)
{
  return s != nullptr ? s : "NotDefined";
}

// Bytes of one inode-allocation segment for n inodes: two bits an inode.
int imapSegmentBytes(int n)
{
  return 40 + 4 * static_cast<int>((2 * static_cast<int64_t>(n) + 31) / 32);
}

}  // namespace

const char *StripeMethodName(int method)
{
  static const char *const names[] = {"Restricted", "BalancedRandom", "Random", "RoundRobin", "BalancedRoundRobin",
                                      "BalancedRandomCapacity"};
  return method >= 0 && method < 6 ? names[method] : "??";
}

void StripeGroupDesc::dump(int ch) const
{
  char text[64];
  char info[96];
  uid.asString(text, sizeof text);
  dcprintf(ch, "    uid %s, name \"%s\", config version %d\n", text, orEmpty(sgdNameP), configVersion);
  if (uid.info(info, sizeof info) != 0)
    info[0] = '\0';
  dcprintf(ch, "    created on %s\n", info);
  dcprintf(ch, "    formatting system: architecture=%s, OS=%s, %s-endian\n", archName(origFmtSysFlags),
           osName(origFmtSysFlags), (origFmtSysFlags & 1) ? "little" : "big");
  dcprintf(ch, "    original format version %d, cur version %d (sgmgr %d, helper %d, mnode %d)\n", origFmtVersion,
           curFmtVersion, curSGMgrVersion, curHelperVersion, curMNodeVersion);
  int total[2] = {catQuorumWeight[0], catQuorumWeight[1]};
  for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (diskDataPP[i] != nullptr)
      for (int k = 0; k < 2; k++)
        total[k] += diskDataPP[i]->quorumWeight[k];
  dcprintf(ch, "    read quorum {%d,%d}, write quorum {%d,%d} (out of {%d,%d}) migrate %s\n", readQuorum[0],
           readQuorum[1], writeQuorum[0], writeQuorum[1], total[0], total[1],
           descMigratePending != 0 ? "pending" : "complete");
  dcprintf(ch, "    stripe group state%s\n", (sgState & 1) ? " NeedsRepair" : "");
  dcprintf(ch, "    desc area size: reserved %d = %dk, currently used %d\n", sgDescAreaSize, sgDescAreaSize / 1024,
           calcSize(0));
  // Set means the share checks of nfs4 locking, as the format and list
  // commands name it.
  dcprintf(ch, "    deny write|all lock semantic: %s\n", SMBCIFSSemantic != 0 ? "nfs4" : "posix");
  dcprintf(ch, "    prefetch buffers %d\n", prefetchBuffers);
  dcprintf(ch, "    sector size %d, metadataAtomicSectorSize %d, subblocksPerFullBlock %d\n", sectorSize,
           metadataAtomicSectorSize, subblocksPerFullBlock);
  dcprintf(ch, "    subblock size %d (%d sectors), full block size %d (%d sectors)\n", subblockSize,
           sectorsPerSubblock, fullBlockSize, sectorsPerFullBlock);
  dcprintf(ch, "    inode file block size %d subblks, alloc map %d, inode alloc map %d\n", subblocksPerInodeBlock,
           subblocksPerAllocMapBlock, subblocksPerIAllocMapBlock);
  dcprintf(ch, "    inodes: size %d (%d sectors), inodes per block %d, disk addrs %d\n", inodeSize,
           sectorSize != 0 ? inodeSize / sectorSize : 0, inodesPerBlock, diskAddrsPerInode);
  dcprintf(ch, "    indirect blocks: size %d (%d sectors), disk addrs %d\n", indirectBlockSize, sectorsPerIndBlock,
           diskAddrsPerIndBlock);
  dcprintf(ch, "    dataBytesPerFullBlock: %d\n", dataBytesPerFullBlock);
  dcprintf(ch, "    log files: %d data bytes\n", logFileSize);
  dcprintf(ch, "    alloc map: type '%s', regns %d, segmnts per regn %d, segmnt size %d bytes\n",
           mapTypeName(blockMapType), nAllocRegions, nSegmentsPerRegion, bytesPerAllocSegment);
  dcprintf(ch, "    ialloc map: type '%s', regns %d, segmnts per regn %d, segmnt size %d bytes (%d pages)\n",
           mapTypeName(imapLayout.imType), imapLayout.nRegions, nSegmentsPerIRegion,
           imapSegmentBytes(imapLayout.nBitsPerSegment), imapSegmentPages);
  dcprintf(ch, "    inodes per ialloc subsegment %d, segment %d (active %d)\n", imapLayout.nBitsPerSubsegment,
           imapLayout.nBitsPerSegment, activeInodesPerISegment);
  dcprintf(ch, "    max allowed replication factor: %d\n", maxAllowedReplicas);
  dcprintf(ch, "    disk address size: %d\n", diskAddrSize);
  dcprintf(ch, "    default replication factors: metadata %d (max %d), data %d (max %d)\n", defaultMetadataReplicas,
           defaultMaxMetadataReplicas, defaultDataReplicas, defaultMaxDataReplicas);
  dcprintf(ch, "    stripe method %s\n", StripeMethodName(stripeMethod));
  dcprintf(ch, "    disk I/O parallelism %d\n", ioParallelism);
  dcprintf(ch, "    dir block size %d (%d subblks), dir alignment %d\n", subblocksPerDirBlock * subblockSize,
           subblocksPerDirBlock, dirAlignmentShift >= 0 && dirAlignmentShift < 31 ? 1 << dirAlignmentShift : 0);
  dcprintf(ch, "    longIOWarnLen %f sec\n", longIOWarnLen.tv_sec + longIOWarnLen.tv_nsec / 1e9);
  dcprintf(ch, "    nNodes %d, avgFileSize %d, total no of inodes %d, reserved %d\n", nNodes, avgFileSize, nInodes,
           nReservedInodes);
  dcprintf(ch, "    maxInodes %d, surplusInodes %d addReservedInodes %d Num %d\n", maxInodes, surplusInodes,
           nAddReservedInodes, addReservedInodeNum);
  dcprintf(ch, "    nFullBlocks %lld, nMFullBlocks %lld\n", static_cast<long long>(nFullBlocks),
           static_cast<long long>(nMFullBlocks));
  dcprintf(ch, "    unbalanced user files: %s, metadata files: %s\n", fileStateName(userFilesUnbalanced),
           fileStateName(metaFilesUnbalanced));
  dcprintf(ch, "    improper replication of user files: %s, metadata files: %s\n",
           fileStateName(userFilesIllReplicated), fileStateName(metaFilesIllReplicated));
  dcprintf(ch, "    exposed user files: %s, metadata files: %s\n", fileStateName(userFilesExposed),
           fileStateName(metaFilesExposed));
  dcprintf(ch, "    no of unsuspended failure groups: total %d, data %d, metadata %d\n", nFailureGroups,
           nDataFailureGroups, nMetadataFailureGroups);
  dcprintf(ch, "    supported ACL semantics: %s\n", aclName(AclSupport));
  for (int i = 0; i < nFailureGroups && i < MAX_DISKS_PER_SG; i++)
    if (failureGroupBitmapP[i] != nullptr)
    {
      dcprintf(ch, "    failureGroupBitmapP[%d]: ", i);
      failureGroupBitmapP[i]->dump(ch);
    }
  dcprintf(ch, "    dataDisksBitmapP: ");
  dumpBitmap(ch, dataDisksBitmapP);
  dcprintf(ch, "    metadataDisksBitmapP: ");
  dumpBitmap(ch, metadataDisksBitmapP);
  dcprintf(ch, "    quota file inodes: user quota %d, group quota %d fileset quota %d\n", userQFInode, groupQFInode,
           filesetQFInode);
  dcprintf(ch, "    extended attribute file inode: %d\n", xAttrFileInode);
  dcprintf(ch, "    allocation summary file inode: %d\n", sumFileInode);
  dcprintf(ch, "    fileset metadata file inode: %u\n", static_cast<unsigned>(filesetMetadataFileInode));
  dcprintf(ch, "    policy file inode: %d\n", policyInode);
  dcprintf(ch, "    Aggressiveness level of tokens prefetch: %d\n", tokenPrefetchLevel);
  dcprintf(ch, "    EnableDmapi: %s\n", EnableDmapi ? "yes" : "no");
  dcprintf(ch, "    dmSGEventList: 0x%08X\n", dmSGEventList);
  dcprintf(ch, "    EnableFluxar %s\n", EnableFluxar ? "yes" : "no");
  dcprintf(ch, "    diskConfigVersion %d\n", diskConfigVersion);
  dcprintf(ch, "    sgnameChgInProgress %d\n", sgnameChgInProgress);
  dcprintf(ch, "    inode 0:");
  if (inode0Addr.isNULL())
    dcprintf(ch, " INVALID");
  else
    dumpReplicas(ch, inode0Addr);
  dcprintf(ch, "\n");

  char when[32];
  ctimeText(static_cast<time_t>(snaplinkMTime), when);
  dcprintf(ch, "    snapshot: version %d nItem %d max %d maxId %d mtime %s", snapDataVersion, nSGSnapItems,
           maxSGSnapItems, maxSGSnapId, when);
  dcprintf(ch, "    snapdir \"%s\" %s (%s) latest \"%s\"\n", orNotDefined(snaplinkNameP),
           snaplinkEnabled ? "enabled" : "disabled", snaplinkAllDirs ? "all directories" : "rootdir only",
           orNotDefined(snapDirLatestP));
  dcprintf(ch, "    restore: flags %X%s%s%s resIdSnapId %d resIdVersion %d\n", resIdFlags,
           (resIdFlags & 0x100) ? " Clean" : " Dirty", (resIdFlags & 1) ? " Enabled" : "",
           (resIdFlags & 0x10) ? " Started" : "", low32(resIdSnapId), static_cast<int32_t>(be32(resIdVersion)));
  resIdStripeId.asString(text, sizeof text);
  dcprintf(ch, "             resIdStripeId %s resIdTime %d\n", text, low32(resIdTime));
  if (!isFilesetsV2FS())
    for (int i = 0; i < nSGSnapItems && snapDataP != nullptr; i++)
    {
      const SGSnapData &s = snapDataP[i];
      dcprintf(ch, "     id %-5d short-id %-2d status %-12s exec %d open %d reopen %d addr", s.snapId,
               s.snapMountId, snapStatusText(s.snapStatus), s.snapExec, s.snapInode0FileOpen,
               s.snapInode0FileReopen);
      dumpReplicas(ch, s.snapInodeDA);
      dcprintf(ch, " name \"%s\"\n", orEmpty(s.snapDirNameP));
      s.resIdStripeId.asString(text, sizeof text);
      ctimeText(static_cast<time_t>(static_cast<uint32_t>(be32(s.snapTime))), when);
      dcprintf(ch, "       resIdSnapId %d resIdStripeId %s created %s", low32(s.resIdSnapId), text, when);
      dcprintf(ch, "       xattrInode %d userQuotaInode %d groupQuotaInode %d\n", s.snapXAttrFileInode,
               s.snapUserQFInode, s.snapGroupQFInode);
      dcprintf(ch, "       filesetQuotaInode %d\n", s.snapFilesetQFInode);
      if (s.filesetFileP.get() != nullptr)
        llFileCalls.dumpLLFile(s.filesetFileP.get());
    }

  dcprintf(ch, "    storage pools: max %d\n", maxSGPoolItems);
  for (int i = 0; poolDataP != nullptr && i < maxSGPoolItems; i++)
  {
    const SGPoolData &p = poolDataP[i];
    if (p.poolStatus == 0)
    {
      dcprintf(ch, "      %2d: not in use\n", i);
      continue;
    }
    dcprintf(ch, "      %2d: name '%s' %s nDisks %d nInUse %d type '%s'\n", i, orNull(p.poolNameP),
             poolStatusText(p.poolStatus), p.nDisks, p.nInUse, mapTypeName(p.blockMapType));
    dcprintf(ch, "           regns %d segs %d size %d FBlks %lld MBlks %lld\n", p.nAllocRegions,
             p.nSegmentsPerRegion, p.bytesPerAllocSegment, static_cast<long long>(p.nFullBlocks),
             static_cast<long long>(p.nMFullBlocks));
    dcprintf(ch, "           alloc map inode %d sum inode %d\n", p.allocMapInode, p.allocSumInode);
    dcprintf(ch, "           data %d nFGs %d disks: ", p.nDataDisks, p.nDataFGs);
    dumpBitmap(ch, p.dataDisksBitmapP);
    dcprintf(ch, "           meta %d nFGs %d disks: ", p.nMetadataDisks, p.nMetadataFGs);
    dumpBitmap(ch, p.metadataDisksBitmapP);
  }

  dcprintf(ch, "    qxchfsVersion %d\n", qxchfsVersion);
  dcprintf(ch, "    disks: version %d, no of items %d, in use %d\n", diskDataVersion, nDiskDataItems, nDisksInUse);
  dcprintf(ch, "      catQuorumWeight {%d,%d}\n", catQuorumWeight[0], catQuorumWeight[1]);
  for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr)
      continue;
    d->uid.asString(text, sizeof text);
    dcprintf(ch, "     %4d: %s: uid %s, status %s, availability %s, \n", i + 1, orNull(d->devNameHintP), text,
             dumpStatusName(d->status), dumpAvailName(d->availability));
    if (d->uid.info(info, sizeof info) != 0)
      info[0] = '\0';
    dcprintf(ch, "             created on %s\n", info);
    dcprintf(ch, "             type '%s', sector size %d, failureConfigVersion %d\n", orNull(d->driverTypeP),
             d->pSectorSize, d->failureConfigVersion);
    dcprintf(ch, "             quorum weight {%d,%d}, failure group: id %d, fg index %d\n", d->quorumWeight[0],
             d->quorumWeight[1], d->failureGroupId, d->fgIndex);
    int perMB = d->pSectorSize > 0 ? 1048576 / d->pSectorSize : 0;
    long long mb = perMB > 0 ? d->nSectors / perMB : 0;
    dcprintf(ch, "             nSectors %lld (%X:%X) (%lld MB), inode0Sector %d\n",
             static_cast<long long>(d->nSectors), d->nSectors_high32, d->nSectors_low32, mb,
             static_cast<int32_t>(d->inode0Sector));
    dcprintf(ch, "             alloc region: no of bits %d, seg num %d, offset %d, len %d\n",
             static_cast<int32_t>(d->allocBitsPerRegion), static_cast<int32_t>(d->allocSegNum),
             static_cast<int32_t>(d->allocSegOffset), d->allocRegionLen);
    if (d->suballoc.subMagic == SubMagicValid)
      d->suballoc.displayFixed(ch);
    dcprintf(ch, "             storage pool: %d\n", d->storagePoolId);
    dcprintf(ch, "             holds %s\n", holdsText(d->holdsData, d->holdsMetadata));
    dcprintf(ch, "             sectors past efficient device boundary: %d\n", static_cast<int32_t>(d->alignSectors));
    dcprintf(ch, "             isFenced: %d\n", d->isFenced);
  }
  dcprintf(ch, "    logs: version %d, no of items %d, maxLogGroupNum %d\n", logDataVersion, nLogDataItems,
           maxLogGroupNum);
  for (int i = 0; i < nLogDataItems && logDataP != nullptr; i++)
  {
    const SGLogData &l = logDataP[i];
    dcprintf(ch, "     group %2d, addr %d:%lld, sectors %d, inode %4d, genNum 0x%X\n", l.logGroupNum,
             l.da.getDiskNum(), static_cast<long long>(l.da.getSector()), l.nSectors, l.logInodeNum,
             be32(l.logGenNum));
  }
  dcflush(ch);
}
