// The file system descriptor: construction, recycling, encoding, sizing,
// decoding with its checks and defaults, and comparison.
#include "qx/stripe/StripeGroupDesc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/tasking/Logger.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/tasking/Trace.h"

static const char SnapshotsDirName[] = ".snapshots";

// Catalogue set 28 of the stripe group messages.
static const int SGMsgSet = 28;
static const char MsgIncompatible[] =
  "Incompatible file system descriptor version or not formatted.\n";
static const char MsgBadDesc[] = "Bad file system descriptor.\n";
static const char MsgQuorum[] =
  "Inconsistent file system quorum. readQuorum=%d writeQuorum=%d quorumSize=%d.\n";

void StripeGroupDesc::recycle()
{
  free(sgdNameP);
  for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (diskDataPP[i] != nullptr)
    {
      destroyDiskData(diskDataPP[i]);
      sgSharedFree(diskDataPP[i]);
    }
  free(logDataP);
  if (snapDataP != nullptr)
  {
    for (int i = 0; i < maxSGSnapItems; i++)
      freeSharedName(snapDataP[i].snapDirNameP);
    freeSnapData(snapDataP);
  }
  freeSharedName(snapDirLatestP);
  freeSharedName(snaplinkNameP);
  if (poolDataP != nullptr)
  {
    for (int i = 0; i < maxSGPoolItems; i++)
    {
      freeSharedName(poolDataP[i].poolNameP);
      delete poolDataP[i].dataDisksBitmapP;
      delete poolDataP[i].metadataDisksBitmapP;
    }
    sgSharedFree(poolDataP);
  }
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
    delete failureGroupBitmapP[i];
  delete dataDisksBitmapP;
  delete metadataDisksBitmapP;
  memset(static_cast<void *>(this), 0, sizeof(*this));
}

static int strlenOrZero(const char *s)
{
  return s == nullptr ? 0 : (int)strlen(s);
}

// The stored length of the snapshot directory name: 0 for the default.
static int snaplinkStoredLen(const char *s)
{
  if (s == nullptr || strcmp(s, SnapshotsDirName) == 0)
    return 0;
  return (int)strlen(s) + 1;
}

int StripeGroupDesc::calcSize(unsigned omitLogData) const
{
  int64_t n = SGDescHeaderSize;
  if (sgdNameP != nullptr)
    n += strlen(sgdNameP) + 1;
  n += (int64_t)inode0Addr.nValidDiskAddrs * diskAddrSize;
  for (int i = 0; i < nDiskDataItems; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr)
      continue;
    n += 78 + strlenOrZero(d->devNameHintP) + strlenOrZero(d->driverTypeP);
    if (diskAddrSize == 12)
      n += 4;
  }
  if (omitLogData == 0)
    n += (int64_t)nLogDataItems * logDataSize(diskAddrSize);
  if (curFmtVersion < 1000 && snapDataP != nullptr)
    for (int i = 0; i < nSGSnapItems; i++)
    {
      n += (int64_t)diskAddrSize * defaultMaxMetadataReplicas + 51 +
           strlenOrZero(snapDataP[i].snapDirNameP);
      if (curFmtVersion > 902)
        n += 4;
    }
  if (snapDirLatestP != nullptr)
    n += strlen(snapDirLatestP) + 1;
  n += snaplinkStoredLen(snaplinkNameP);
  if (poolDataP != nullptr)
    for (int i = 0; i < maxSGPoolItems; i++)
      n += poolDataSize(&poolDataP[i]);
  return (int)((n + 3) & ~(int64_t)3);
}

Errno StripeGroupDesc::writeToBuf(char *buf, int size, int clearLen, unsigned omitLogData) const
{
  TRACE_X(TRACE_fs, 5, 0x305C3510, "writeToBuf buf %p size %d clearLen %d\n", buf, size, clearLen);
  if (size < 1)
    size = calcSize(0);
  if (clearLen > 0)
    memset(buf, 0, clearLen);
  if (size < SGDescHeaderSize)
    return E_SGDESC_SHORT;
  // No writer of this system produces these; an image of them could not
  // be read back as written.
  if (curFmtVersion < SGDescMinVersion || (curFmtVersion < 700 && nSGSnapItems > 0) ||
      (diskAddrSize != 6 && diskAddrSize != 12))
    return E_INVAL;

  SGDescHeader h;
  memset(static_cast<void *>(&h), 0, sizeof(h));
  h.curFmtVersion.set(curFmtVersion);
  h.configVersion.set(configVersion);
  memcpy(h.uid, &uid, 8);
  for (int q = 0; q < 2; q++)
  {
    h.readQuorum[q].set(readQuorum[q]);
    h.writeQuorum[q].set(writeQuorum[q]);
    h.catQuorumWeight[q].set(catQuorumWeight[q]);
  }
  h.sgState.set(sgState);
  h.nameLen.set(sgdNameP != nullptr ? strlen(sgdNameP) + 1 : 0);
  h.sgDescAreaSize.set(sgDescAreaSize);
  h.snaplinkEnabled = (uint8_t)snaplinkEnabled;
  h.SMBCIFSSemantic = SMBCIFSSemantic != 0 ? 1 : 0;
  h.descMigratePending = descMigratePending != 0 ? 2 : 1;
  h.snaplinkAllDirs = (uint8_t)snaplinkAllDirs;
  h.prefetchBuffers.set(prefetchBuffers);
  h.snaplinkMTime.set(snaplinkMTime);
  h.AclSupport.set(AclSupport);
  h.sgnameChgInProgress.set(sgnameChgInProgress);
  h.maxSGPoolItems.set(maxSGPoolItems);
  h.filesetMetadataFileInode.set(filesetMetadataFileInode);
  h.sectorSize.set(sectorSize);
  h.subblockSize.set(subblockSize);
  h.subblocksPerFullBlock.set(subblocksPerFullBlock);
  h.inodeSize.set(inodeSize);
  h.indirectBlockSize.set(indirectBlockSize);
  h.always2.set(2);
  h.stripeMethod.set(stripeMethod);
  h.longIOWarnMs.set(longIOWarnLen.tv_sec * 1000 + longIOWarnLen.tv_nsec / 1000000);
  h.defaultMetadataReplicas.set(defaultMetadataReplicas);
  h.defaultMaxMetadataReplicas.set(defaultMaxMetadataReplicas);
  h.defaultDataReplicas.set(defaultDataReplicas);
  h.defaultMaxDataReplicas.set(defaultMaxDataReplicas);
  h.nNodes.set(nNodes);
  h.avgFileSize.set(avgFileSize);
  h.AllocBlockTime.set(AllocBlockTime);
  h.ioParallelism.set(ioParallelism);
  h.metadataAtomicSectorSize.set(metadataAtomicSectorSize);
  h.subblocksPerDirBlock.set(subblocksPerDirBlock);
  h.dirAlignmentShift.set(dirAlignmentShift);
  h.subblocksPerInodeBlock.set(subblocksPerInodeBlock);
  h.subblocksPerAllocMapBlock.set(subblocksPerAllocMapBlock);
  h.subblocksPerIAllocMapBlock.set(subblocksPerIAllocMapBlock);
  h.logFileSize.set(logFileSize);
  h.origFmtVersion.set(origFmtVersion);
  h.origFmtSysFlags.set(origFmtSysFlags);
  h.diskAddrSize.set(diskAddrSize);
  h.curSGMgrVersion.set(curSGMgrVersion);
  h.curHelperVersion.set(curHelperVersion);
  h.curMNodeVersion.set(curMNodeVersion);
  h.qxchfsVersion.set(qxchfsVersion);
  h.nReservedInodes.set(nReservedInodes);
  h.bytesPerAllocSegment.set(bytesPerAllocSegment);
  h.nAllocRegions.set(nAllocRegions);
  h.nSegmentsPerRegion.set(nSegmentsPerRegion);
  h.nInodes.set(nInodes);
  const int32_t flags[6] = {userFilesUnbalanced,    metaFilesUnbalanced, userFilesIllReplicated,
                            metaFilesIllReplicated, userFilesExposed,    metaFilesExposed};
  for (int i = 0; i < 6; i++)
    h.healthFlags[i].set(flags[i]);
  h.maxInodes.set(maxInodes);
  h.surplusInodes.set(surplusInodes);
  h.imapNBitsPerSegment.set(imapLayout.nBitsPerSegment);
  h.nSegmentsPerIRegion.set(nSegmentsPerIRegion);
  h.dmSGEventList.set(dmSGEventList);
  h.EnableDmapi.set(EnableDmapi);
  h.tokenPrefetchLevel.set(tokenPrefetchLevel);
  h.maxAllowedReplicas.set(maxAllowedReplicas);
  h.imapNRegions.set(imapLayout.nRegions);
  h.EnableFluxar.set(EnableFluxar);
  h.imType.set(imapLayout.imType);
  h.blockMapType.set(blockMapType);
  h.imapNBitsPerSubsegment.set(imapLayout.nBitsPerSubsegment);
  h.nAddReservedInodes.set(nAddReservedInodes);
  h.addReservedInodeNum.set(addReservedInodeNum);
  h.policyInode.set(policyInode);
  h.nInode0Addrs.set(inode0Addr.nValidDiskAddrs);
  h.diskDataVersion.set(diskDataVersion);
  h.always80.set(80);
  h.nDiskDataItems.set(nDiskDataItems);
  int nLogs = omitLogData != 0 ? 0 : nLogDataItems;
  if (omitLogData == 0)
  {
    h.maxLogGroupNum.set(maxLogGroupNum);
    h.logDataVersion.set(logDataVersion);
    h.always28.set(28);
    h.nLogDataItems.set(nLogDataItems);
  }
  h.userQFInode.set(userQFInode);
  h.groupQFInode.set(groupQFInode);
  h.xAttrFileInode.set(xAttrFileInode);
  h.sumFileInode.set(sumFileInode);
  h.snapDataVersion.set(snapDataVersion);
  h.nSGSnapItems.set(nSGSnapItems);
  h.maxSGSnapItems.set(maxSGSnapItems);
  h.always68.set(68);
  h.maxSGSnapId.set(maxSGSnapId);
  memcpy(h.resIdVersion, resIdVersion, 4);
  memcpy(h.resIdSnapId, resIdSnapId, 8);
  memcpy(h.resIdStripeId, &resIdStripeId, 8);
  memcpy(h.resIdTime, resIdTime, 8);
  h.resIdFlags.set(resIdFlags);
  int linkLen = snaplinkStoredLen(snaplinkNameP);
  int latestLen = snapDirLatestP != nullptr ? (int)strlen(snapDirLatestP) + 1 : 0;
  h.snaplinkNameLen.set((uint16_t)linkLen);
  h.snapDirLatestLen.set((uint16_t)latestLen);
  h.diskConfigVersion.set(diskConfigVersion);
  h.filesetQFInode.set(filesetQFInode);
  memcpy(buf, &h, sizeof(h));

  SGDescCursor c = {buf + SGDescHeaderSize, buf + size};
  if (sgdNameP != nullptr)
    SGD_TRY(c.putBytes(sgdNameP, (int)strlen(sgdNameP) + 1));
  int nAddrs = inode0Addr.nValidDiskAddrs;
  if (nAddrs > 0)
  {
    if (!c.fits((int64_t)nAddrs * diskAddrSize))
      return E_SGDESC_SHORT;
    DiskAddr96 tmp[RepDiskAddr::MAX_REPLICAS];
    inode0Addr.putIntoArray(tmp, 0, nAddrs, diskAddrSize);
    SGD_TRY(c.putBytes(tmp, nAddrs * diskAddrSize));
  }
  for (int i = 0; i < nDiskDataItems; i++)
    if (diskDataPP[i] != nullptr)
      SGD_TRY(encodeDiskData(&c, diskDataPP[i], curFmtVersion, diskAddrSize));
  for (int i = 0; i < nLogs; i++)
    SGD_TRY(encodeLogData(&c, &logDataP[i], diskAddrSize));
  if (curFmtVersion < 1000 && snapDataP != nullptr)
    for (int i = 0; i < nSGSnapItems; i++)
      SGD_TRY(encodeSnapData(&c, &snapDataP[i], curFmtVersion, diskAddrSize,
                             defaultMaxMetadataReplicas));
  if (latestLen > 0)
    SGD_TRY(c.putBytes(snapDirLatestP, latestLen));
  if (linkLen > 0)
    SGD_TRY(c.putBytes(snaplinkNameP, linkLen));
  if (curFmtVersion > 900 && poolDataP != nullptr)
    for (int i = 0; i < maxSGPoolItems; i++)
      SGD_TRY(encodePoolData(&c, &poolDataP[i]));
  memset(c.p, 0, c.end - c.p);

  SGDescHeader *hp = reinterpret_cast<SGDescHeader *>(buf);
  hp->magic.set(SGDescMagic);
  hp->totalSize.set(size);
  hp->writeTime.set((uint32_t)time(nullptr));
  hp->checksum.set(CalcChecksum(buf, size, SGDescHeader::checksumOffset));
  return E_OK;
}

// A rejected descriptor: the message to the requester and one error-log
// entry that names the cause.
[[nodiscard]] static Errno rejectDesc(Errno err, int msgDest, int msgNum, const char *why)
{
  (void)eprintf(msgDest, SGMsgSet, msgNum, msgNum == 1 ? MsgIncompatible : MsgBadDesc);
  logGenIF(0, __FILE__, __LINE__, err, msgNum, "file system descriptor rejected", why, 0);
  return err;
}

Errno StripeGroupDesc::checkCounts(const SGDescHeader *h, int bufLen, int msgDest) const
{
  // Every table the header claims must describe a file system and fit in
  // the bytes present, before anything is allocated for it.
  int64_t room = (int64_t)bufLen - SGDescHeaderSize;
  int64_t daSize = diskAddrSize;
  int64_t need = 0;
  const char *why = nullptr;
  uint32_t nameLen = h->nameLen.get();
  uint32_t nAddrs = h->nInode0Addrs.get();
  if (daSize != 6 && daSize != 12)
    why = "diskAddrSize";
  else if (nDiskDataItems < 0 || nDiskDataItems > MAX_DISKS_PER_SG)
    why = "nDiskDataItems";
  else if (nAddrs > (uint32_t)RepDiskAddr::MAX_REPLICAS)
    why = "inode0Addr";
  else if (nLogDataItems < 0 || maxSGSnapItems < 0 || maxSGSnapItems > MaxSGSnapItems ||
           nSGSnapItems < 0 || nSGSnapItems > maxSGSnapItems)
    why = "nSGSnapItems";
  else if (nSGSnapItems > 0 && curFmtVersion < 500)
    why = "snapshots";
  else if (maxSGPoolItems < 0 || maxSGPoolItems > MaxSGPoolItems)
    why = "maxSGPoolItems";
  else if (imapLayout.imType != 0 && imapLayout.imType != 1)
    why = "imType";
  else if (nSGSnapItems > 0 &&
           (defaultMaxMetadataReplicas < 0 ||
            defaultMaxMetadataReplicas > RepDiskAddr::MAX_REPLICAS))
    why = "snapshot replicas";
  else
  {
    need = (int64_t)nameLen + nAddrs * daSize + (int64_t)nDiskDataItems * (74 + (daSize == 12 ? 4 : 0)) +
           (int64_t)nLogDataItems * (20 + daSize) +
           (int64_t)nSGSnapItems * (51 + defaultMaxMetadataReplicas * daSize);
    if (curFmtVersion > 900)
      need += (int64_t)maxSGPoolItems * 35;
    if (need > room)
      why = "counts beyond the image";
  }
  if (why == nullptr)
    return E_OK;
  TRACE_X(TRACE_fs, 1, 0x305C3511, "readFromBuf: bad %s (need %lld of %lld bytes)\n", why,
                (long long)need, (long long)room);
  return rejectDesc(E_INVAL, msgDest, 2, why);
}

Errno StripeGroupDesc::readFromBuf(char *buf, int bufLen, int *consumed, int msgDest,
                                   StripeGroup *)
{
  if (bufLen < SGDescHeaderSize)
  {
    // Too short to hold a header: nothing in it can be trusted.
    if (bufLen >= 4 && LoadBe32(buf) != SGDescMagic)
      return rejectDesc(E_SGDESC_NOTFMT, msgDest, 1, "magic");
    return rejectDesc(E_INVAL, msgDest, 2, "short image");
  }
  SGDescHeader h;
  memcpy(&h, buf, sizeof(h));
  if (h.magic.get() != SGDescMagic)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3512, "readFromBuf: bad magic 0x%08X\n", h.magic.get());
    return rejectDesc(E_SGDESC_NOTFMT, msgDest, 1, "magic");
  }
  uint32_t total = h.totalSize.get();
  if (total > (uint32_t)bufLen)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3513, "readFromBuf: size %u above %d\n", total, bufLen);
    return rejectDesc(E_INVAL, msgDest, 2, "total size");
  }
  uint32_t sum = h.checksum.get();
  if (sum != SGDescNoChecksum && sum != CalcChecksum(buf, (int)total, SGDescHeader::checksumOffset))
  {
    TRACE_X(TRACE_fs, 1, 0x305C3514, "readFromBuf: bad checksum 0x%08X\n", sum);
    return rejectDesc(E_INVAL, msgDest, 2, "checksum");
  }
  uint32_t version = h.curFmtVersion.get();
  if (version < (uint32_t)SGDescMinVersion || version > (uint32_t)SGDescMaxVersion)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3515, "readFromBuf: version %u sgState 0x%X\n", version,
                  h.sgState.get());
    return rejectDesc(E_SGDESC_VERSION, msgDest, 1, "version");
  }
  if (h.reserved098.get() != 0)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3516, "readFromBuf: reserved word 0x%X\n", h.reserved098.get());
    return rejectDesc(E_SGDESC_VERSION, msgDest, 1, "reserved word");
  }

  // The header's fields with the defaults of older writers.
  auto orDefault = [](uint32_t v, int32_t dflt) { return v == 0 ? dflt : (int32_t)v; };
  curFmtVersion = (int32_t)version;
  configVersion = (int32_t)h.configVersion.get();
  memcpy(&uid, h.uid, 8);
  for (int q = 0; q < 2; q++)
  {
    readQuorum[q] = (int16_t)h.readQuorum[q].get();
    writeQuorum[q] = (int16_t)h.writeQuorum[q].get();
    catQuorumWeight[q] = (int16_t)h.catQuorumWeight[q].get();
  }
  sgState = (int32_t)h.sgState.get();
  sgDescAreaSize = orDefault(h.sgDescAreaSize.get(), 65536);
  snaplinkEnabled = h.snaplinkEnabled;
  SMBCIFSSemantic = h.SMBCIFSSemantic == 1;
  descMigratePending = h.descMigratePending == 0 || h.descMigratePending == 2;
  snaplinkAllDirs = h.snaplinkAllDirs;
  prefetchBuffers = (int32_t)h.prefetchBuffers.get();
  snaplinkMTime = (int32_t)h.snaplinkMTime.get();
  AclSupport = (int32_t)h.AclSupport.get();
  sgnameChgInProgress = (int32_t)h.sgnameChgInProgress.get();
  maxSGPoolItems = (int32_t)h.maxSGPoolItems.get();
  filesetMetadataFileInode = orDefault(h.filesetMetadataFileInode.get(), -1);
  sectorSize = (int32_t)h.sectorSize.get();
  subblockSize = (int32_t)h.subblockSize.get();
  subblocksPerFullBlock = (int32_t)h.subblocksPerFullBlock.get();
  inodeSize = (int32_t)h.inodeSize.get();
  indirectBlockSize = (int32_t)h.indirectBlockSize.get();
  stripeMethod = (int32_t)h.stripeMethod.get();
  uint32_t ms = h.longIOWarnMs.get();
  longIOWarnLen = HiResTime(ms / 1000, (ms % 1000) * 1000000);
  clearedWord = 0;
  defaultMetadataReplicas = (int32_t)h.defaultMetadataReplicas.get();
  defaultMaxMetadataReplicas = (int32_t)h.defaultMaxMetadataReplicas.get();
  defaultDataReplicas = (int32_t)h.defaultDataReplicas.get();
  defaultMaxDataReplicas = (int32_t)h.defaultMaxDataReplicas.get();
  nNodes = (int32_t)h.nNodes.get();
  avgFileSize = (int32_t)h.avgFileSize.get();
  AllocBlockTime = (int32_t)h.AllocBlockTime.get();
  ioParallelism = orDefault(h.ioParallelism.get(), 1);
  metadataAtomicSectorSize = orDefault(h.metadataAtomicSectorSize.get(), 512);
  subblocksPerDirBlock = orDefault(h.subblocksPerDirBlock.get(), subblocksPerFullBlock);
  dirAlignmentShift = orDefault(h.dirAlignmentShift.get(), 4);
  subblocksPerInodeBlock = orDefault(h.subblocksPerInodeBlock.get(), subblocksPerFullBlock);
  subblocksPerAllocMapBlock = orDefault(h.subblocksPerAllocMapBlock.get(), subblocksPerFullBlock);
  subblocksPerIAllocMapBlock = orDefault(h.subblocksPerIAllocMapBlock.get(), subblocksPerFullBlock);
  logFileSize = orDefault(h.logFileSize.get(), 245760);
  origFmtVersion = (int32_t)h.origFmtVersion.get();
  origFmtSysFlags = h.origFmtSysFlags.get();
  diskAddrSize = orDefault(h.diskAddrSize.get(), 6);
  curSGMgrVersion = orDefault(h.curSGMgrVersion.get(), curFmtVersion);
  curHelperVersion = orDefault(h.curHelperVersion.get(), curFmtVersion);
  curMNodeVersion = orDefault(h.curMNodeVersion.get(), curFmtVersion);
  qxchfsVersion = (int32_t)h.qxchfsVersion.get();
  nReservedInodes = (int32_t)h.nReservedInodes.get();
  bytesPerAllocSegment = (int32_t)h.bytesPerAllocSegment.get();
  nAllocRegions = (int32_t)h.nAllocRegions.get();
  nSegmentsPerRegion = (int32_t)h.nSegmentsPerRegion.get();
  nInodes = (int32_t)h.nInodes.get();
  int32_t *flags[6] = {&userFilesUnbalanced,    &metaFilesUnbalanced, &userFilesIllReplicated,
                       &metaFilesIllReplicated, &userFilesExposed,    &metaFilesExposed};
  for (int i = 0; i < 6; i++)
    *flags[i] = (int16_t)h.healthFlags[i].get();
  maxInodes = (int32_t)h.maxInodes.get();
  if (maxInodes < 1)
    maxInodes = nInodes;
  surplusInodes = (int32_t)h.surplusInodes.get();
  if (surplusInodes < 1)
    surplusInodes = 0;
  imapLayout.nRegions = (int32_t)h.imapNRegions.get();
  if (imapLayout.nRegions < 1)
    imapLayout.nRegions = nAllocRegions;
  imapLayout.nBitsPerSegment = (int32_t)h.imapNBitsPerSegment.get();
  if (imapLayout.nBitsPerSegment < 1)
    imapLayout.nBitsPerSegment =
      imapLayout.nRegions > 0
        ? (int32_t)(((int64_t)nInodes + imapLayout.nRegions - 1) / imapLayout.nRegions)
        : 0;
  nSegmentsPerIRegion = (int32_t)h.nSegmentsPerIRegion.get();
  if (nSegmentsPerIRegion < 1)
    nSegmentsPerIRegion = 1;
  dmSGEventList = h.dmSGEventList.get();
  EnableDmapi = (int32_t)h.EnableDmapi.get();
  tokenPrefetchLevel = (int32_t)h.tokenPrefetchLevel.get();
  maxAllowedReplicas = (int32_t)h.maxAllowedReplicas.get();
  EnableFluxar = (int32_t)h.EnableFluxar.get();
  imapLayout.imType = (int16_t)h.imType.get();
  blockMapType = (int16_t)h.blockMapType.get();
  imapLayout.nBitsPerSubsegment = (int32_t)h.imapNBitsPerSubsegment.get();
  nAddReservedInodes = (int32_t)h.nAddReservedInodes.get();
  addReservedInodeNum = orDefault(h.addReservedInodeNum.get(), -1);
  policyInode = orDefault(h.policyInode.get(), -1);
  diskDataVersion = (int32_t)h.diskDataVersion.get();
  nDiskDataItems = (int32_t)h.nDiskDataItems.get();
  maxLogGroupNum = (int32_t)h.maxLogGroupNum.get();
  logDataVersion = (int32_t)h.logDataVersion.get();
  nLogDataItems = (int32_t)h.nLogDataItems.get();
  userQFInode = (int32_t)h.userQFInode.get();
  groupQFInode = (int32_t)h.groupQFInode.get();
  xAttrFileInode = orDefault(h.xAttrFileInode.get(), -1);
  sumFileInode = orDefault(h.sumFileInode.get(), -1);
  snapDataVersion = (int32_t)h.snapDataVersion.get();
  nSGSnapItems = (int32_t)h.nSGSnapItems.get();
  maxSGSnapItems = (int32_t)h.maxSGSnapItems.get();
  maxSGSnapId = (int32_t)h.maxSGSnapId.get();
  memcpy(resIdVersion, h.resIdVersion, 4);
  memcpy(resIdSnapId, h.resIdSnapId, 8);
  memcpy(&resIdStripeId, h.resIdStripeId, 8);
  memcpy(resIdTime, h.resIdTime, 8);
  resIdFlags = h.resIdFlags.get();
  diskConfigVersion = (int32_t)h.diskConfigVersion.get();
  filesetQFInode = (int32_t)h.filesetQFInode.get();
  sgdNameP = nullptr;
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
    diskDataPP[i] = nullptr;
  logDataP = nullptr;
  snapDataP = nullptr;
  snapDirLatestP = nullptr;
  snaplinkNameP = nullptr;
  if (nSGSnapItems > 0)
    snaplinkEnabled = 1;

  Errno err = checkCounts(&h, bufLen, msgDest);
  if (err != E_OK)
  {
    // Nothing was allocated: keep the descriptor safe to recycle.
    nDiskDataItems = 0;
    nSGSnapItems = maxSGSnapItems = 0;
    maxSGPoolItems = 0;
    return err;
  }
  err = calcStripeGroupParms1(msgDest);
  if (err != E_OK)
    return err;

  // Allocation, from counts already checked against the bytes present.
  uint32_t nameLen = h.nameLen.get();
  int16_t latestLen = (int16_t)h.snapDirLatestLen.get();
  int16_t linkLen = (int16_t)h.snaplinkNameLen.get();
  if (nameLen > 0 && (sgdNameP = static_cast<char *>(malloc(nameLen))) == nullptr)
    return E_NOMEM;
  for (int i = 0; i < nDiskDataItems; i++)
  {
    diskDataPP[i] = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
    if (diskDataPP[i] == nullptr)
      return E_NOMEM;
    memset(static_cast<void *>(diskDataPP[i]), 0, sizeof(SGDiskData));
  }
  if (nLogDataItems > 0)
  {
    logDataP = static_cast<SGLogData *>(calloc(nLogDataItems, sizeof(SGLogData)));
    if (logDataP == nullptr)
      return E_NOMEM;
  }
  if (maxSGSnapItems > 0)
  {
    snapDataP = allocSnapData(maxSGSnapItems);
    if (snapDataP == nullptr)
      return E_NOMEM;
    memset(static_cast<void *>(snapDataP), 0, maxSGSnapItems * sizeof(SGSnapData));
  }
  if (maxSGPoolItems > 0)
  {
    err = allocPoolDataItems();
    if (err != E_OK)
      return err;
  }

  // The walk, bounded by the bytes present.
  SGDescCursor c = {buf + SGDescHeaderSize, buf + bufLen};
  if (nameLen > 0)
  {
    SGD_TRY(c.getBytes(sgdNameP, (int)nameLen));
    sgdNameP[nameLen - 1] = 0;
  }
  int nAddrs = (int)h.nInode0Addrs.get();
  if (nAddrs > 0)
  {
    DiskAddr96 tmp[RepDiskAddr::MAX_REPLICAS];
    SGD_TRY(c.getBytes(tmp, nAddrs * diskAddrSize));
    inode0Addr.getFromArray(tmp, 0, nAddrs, diskAddrSize);
  }
  for (int i = 0; i < nDiskDataItems; i++)
  {
    err = decodeDiskData(&c, diskDataPP[i], curFmtVersion, diskAddrSize, subblocksPerFullBlock,
                         blockMapType);
    if (err == E_INVAL)
      return rejectDesc(E_INVAL, msgDest, 2, "disk record");
    if (err != E_OK)
      return err;
  }
  for (int i = 0; i < nLogDataItems; i++)
    SGD_TRY(decodeLogData(&c, &logDataP[i], diskAddrSize));
  if (curFmtVersion < 1000)
    for (int i = 0; i < nSGSnapItems; i++)
      SGD_TRY(decodeSnapData(&c, &snapDataP[i], curFmtVersion, diskAddrSize,
                             defaultMaxMetadataReplicas));
  char **names[2] = {&snapDirLatestP, &snaplinkNameP};
  int16_t lens[2] = {latestLen, linkLen};
  for (int k = 0; k < 2; k++)
    if (lens[k] > 0)
    {
      if (!c.fits(lens[k]))
        return E_SGDESC_SHORT;
      char *s = allocSharedName(nullptr, lens[k]);
      if (s == nullptr)
        return E_NOMEM;
      memcpy(s, c.p, lens[k]);
      s[lens[k] - 1] = 0;
      *names[k] = s;
      c.p += lens[k];
    }
  if (linkLen <= 0 && curFmtVersion >= 500)
  {
    snaplinkNameP = allocSharedName(SnapshotsDirName, 0);
  }
  // Only the slots the image holds: a table that the derived parameters
  // just created for a descriptor stored without one stays free.
  int storedPoolItems = (int)h.maxSGPoolItems.get();
  if (curFmtVersion > 900)
    for (int i = 0; i < storedPoolItems && i < maxSGPoolItems; i++)
    {
      err = decodePoolData(&c, &poolDataP[i], i);
      if (err == E_INVAL)
      {
        TRACE_X(TRACE_fs, 1, 0x305C3517, "readFromBuf: pool slot %d id 0x%X\n", i,
                      poolDataP[i].poolId);
        return rejectDesc(E_INVAL, msgDest, 2, "pool id");
      }
      if (err != E_OK)
        return err;
    }

  for (int i = 0; i < 6; i++)
    reportedStateFlags[i] = *flags[i];
  quorumReadWord = 0;
  err = calcStripeGroupParms2(1);
  if (err != E_OK)
    return err;

  for (int q = 0; q < 2; q++)
  {
    int total = catQuorumWeight[q];
    for (int i = 0; i < nDiskDataItems; i++)
      total += diskDataPP[i]->quorumWeight[q];
    if (readQuorum[q] > total || writeQuorum[q] > total ||
        (total > 0 && readQuorum[q] + writeQuorum[q] <= total))
    {
      TRACE_X(TRACE_fs, 1, 0x305C3518, "readFromBuf: quorum %d read %d write %d total %d\n", q,
                    readQuorum[q], writeQuorum[q], total);
      (void)eprintf(msgDest, SGMsgSet, 3, MsgQuorum, readQuorum[q], writeQuorum[q], total);
      logGenIF(0, __FILE__, __LINE__, E_INVAL, 3, "file system descriptor rejected", "quorum",
               0);
      return E_INVAL;
    }
  }
  if (consumed != nullptr)
    *consumed = (int)(c.p - buf);
  return E_OK;
}

// ---- comparison ----

void TraceSGDescDiff(const char *name, int width, const void *mine, const void *other)
{
  switch (width)
  {
    case 1:
      TRACE_X(TRACE_fs, 1, 0x305C3519, "sgDesc diff %s: %u %u\n", name,
                    *static_cast<const uint8_t *>(mine), *static_cast<const uint8_t *>(other));
      break;
    case 2:
      TRACE_X(TRACE_fs, 1, 0x305C351A, "sgDesc diff %s: %d %d\n", name,
                    *static_cast<const int16_t *>(mine), *static_cast<const int16_t *>(other));
      break;
    case 4:
      TRACE_X(TRACE_fs, 1, 0x305C351B, "sgDesc diff %s: %d %d\n", name,
                    *static_cast<const int32_t *>(mine), *static_cast<const int32_t *>(other));
      break;
    case -1:
      TRACE_X(TRACE_fs, 1, 0x305C351C, "sgDesc diff %s:\n", name);
      TRACE_X(TRACE_fs, 1, 0x305C351D, "  %s\n", mine ? static_cast<const char *>(mine) : "");
      TRACE_X(TRACE_fs, 1, 0x305C351E, "  %s\n", other ? static_cast<const char *>(other) : "");
      break;
    default:
    {
      uint32_t a[2], b[2];
      memcpy(a, mine, 8);
      memcpy(b, other, 8);
      TRACE_X(TRACE_fs, 1, 0x305C351F, "sgDesc diff %08X%08X %08X%08X %s\n", a[0], a[1], b[0], b[1],
                    name);
      break;
    }
  }
}

namespace {

// Counts and traces the differences of one comparison.
struct DescDiff
{
  int n = 0;

  template <typename T>
  void field(const char *name, const T &a, const T &b)
  {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if (memcmp(&a, &b, sizeof(T)) == 0)
      return;
    n++;
    TraceSGDescDiff(name, (int)sizeof(T), &a, &b);
  }
  void bytes(const char *name, const void *a, const void *b, int len)
  {
    if (memcmp(a, b, len) == 0)
      return;
    n++;
    TraceSGDescDiff(name, len, a, b);
  }
  void str(const char *name, const char *a, const char *b)
  {
    if (strcmpn(a, b) == 0)
      return;
    n++;
    TraceSGDescDiff(name, -1, a, b);
  }
};

// Equal generation numbers: all four bytes, or, when either carries zero
// in its first two bytes, the last two.
bool sameLogGenNum(const uint8_t *a, const uint8_t *b)
{
  if (memcmp(a, b, 4) == 0)
    return true;
  bool shortForm = (a[0] == 0 && a[1] == 0) || (b[0] == 0 && b[1] == 0);
  return shortForm && a[2] == b[2] && a[3] == b[3];
}

}  // namespace

bool StripeGroupDesc::operator==(const StripeGroupDesc &o) const
{
  DescDiff d;
#define SGD_CMP(f) d.field(#f, f, o.f)
  SGD_CMP(origFmtVersion);
  SGD_CMP(origFmtSysFlags);
  SGD_CMP(curFmtVersion);
  SGD_CMP(curSGMgrVersion);
  SGD_CMP(curHelperVersion);
  SGD_CMP(curMNodeVersion);
  d.bytes("uid", &uid, &o.uid, 8);
  if (sgdNameP != nullptr && o.sgdNameP != nullptr)
    d.str("sgdNameP", sgdNameP, o.sgdNameP);
  SGD_CMP(configVersion);
  for (int q = 0; q < 2; q++)
  {
    d.field("readQuorum", readQuorum[q], o.readQuorum[q]);
    d.field("writeQuorum", writeQuorum[q], o.writeQuorum[q]);
    d.field("catQuorumWeight", catQuorumWeight[q], o.catQuorumWeight[q]);
  }
  SGD_CMP(descMigratePending);
  SGD_CMP(sgState);
  SGD_CMP(sgDescAreaSize);
  SGD_CMP(SMBCIFSSemantic);
  SGD_CMP(prefetchBuffers);
  SGD_CMP(sectorSize);
  SGD_CMP(metadataAtomicSectorSize);
  SGD_CMP(subblockSize);
  SGD_CMP(subblocksPerFullBlock);
  SGD_CMP(inodeSize);
  SGD_CMP(indirectBlockSize);
  SGD_CMP(logFileSize);
  SGD_CMP(stripeMethod);
  d.bytes("longIOWarnLen", &longIOWarnLen, &o.longIOWarnLen, 8);
  SGD_CMP(defaultMetadataReplicas);
  SGD_CMP(defaultMaxMetadataReplicas);
  SGD_CMP(defaultDataReplicas);
  SGD_CMP(defaultMaxDataReplicas);
  SGD_CMP(nNodes);
  SGD_CMP(avgFileSize);
  SGD_CMP(ioParallelism);
  SGD_CMP(qxchfsVersion);
  SGD_CMP(nReservedInodes);
  SGD_CMP(nAddReservedInodes);
  SGD_CMP(addReservedInodeNum);
  SGD_CMP(bytesPerAllocSegment);
  SGD_CMP(nAllocRegions);
  SGD_CMP(blockMapType);
  SGD_CMP(nSegmentsPerRegion);
  SGD_CMP(nInodes);
  SGD_CMP(maxInodes);
  SGD_CMP(surplusInodes);
  SGD_CMP(imapLayout.imType);
  SGD_CMP(imapLayout.nRegions);
  SGD_CMP(imapLayout.nBitsPerSegment);
  SGD_CMP(imapLayout.nBitsPerSubsegment);
  SGD_CMP(nSegmentsPerIRegion);
  SGD_CMP(subblocksPerInodeBlock);
  SGD_CMP(subblocksPerAllocMapBlock);
  SGD_CMP(subblocksPerIAllocMapBlock);
  SGD_CMP(subblocksPerDirBlock);
  SGD_CMP(dirAlignmentShift);
  SGD_CMP(AllocBlockTime);
  SGD_CMP(userFilesUnbalanced);
  SGD_CMP(metaFilesUnbalanced);
  SGD_CMP(userFilesIllReplicated);
  SGD_CMP(metaFilesIllReplicated);
  SGD_CMP(userFilesExposed);
  SGD_CMP(metaFilesExposed);
  SGD_CMP(maxAllowedReplicas);
  uint32_t events = dmSGEventList & 0x7FFFFF, oEvents = o.dmSGEventList & 0x7FFFFF;
  d.field("dmSGEventList", events, oEvents);
  SGD_CMP(EnableDmapi);
  SGD_CMP(tokenPrefetchLevel);
  SGD_CMP(diskAddrSize);
  if (inode0Addr != o.inode0Addr)
  {
    d.n++;
    TraceSGDescDiff("inode0Addr", 12, &inode0Addr.da[0], &o.inode0Addr.da[0]);
  }
  SGD_CMP(nDiskDataItems);
  SGD_CMP(diskDataVersion);
  SGD_CMP(maxLogGroupNum);
  SGD_CMP(nLogDataItems);
  SGD_CMP(logDataVersion);
  SGD_CMP(userQFInode);
  SGD_CMP(groupQFInode);
  SGD_CMP(filesetQFInode);
  SGD_CMP(xAttrFileInode);
  SGD_CMP(sumFileInode);
  SGD_CMP(policyInode);
  SGD_CMP(snapDataVersion);
  SGD_CMP(nSGSnapItems);
  SGD_CMP(maxSGSnapItems);
  SGD_CMP(maxSGSnapId);
  d.bytes("resIdVersion", resIdVersion, o.resIdVersion, 4);
  d.bytes("resIdSnapId", resIdSnapId, o.resIdSnapId, 8);
  d.bytes("resIdStripeId", &resIdStripeId, &o.resIdStripeId, 8);
  d.bytes("resIdTime", resIdTime, o.resIdTime, 8);
  SGD_CMP(resIdFlags);
  d.str("snapDirLatestP", snapDirLatestP, o.snapDirLatestP);
  d.str("snaplinkNameP", snaplinkNameP, o.snaplinkNameP);
  SGD_CMP(snaplinkMTime);
  SGD_CMP(snaplinkAllDirs);
  SGD_CMP(snaplinkEnabled);
  SGD_CMP(maxSGPoolItems);
  SGD_CMP(diskConfigVersion);
  SGD_CMP(EnableFluxar);
  SGD_CMP(AclSupport);
  // 0 and -1 both say that there is no fileset metadata file.
  int32_t myFsetInode = filesetMetadataFileInode == 0 ? -1 : filesetMetadataFileInode;
  int32_t otherFsetInode = o.filesetMetadataFileInode == 0 ? -1 : o.filesetMetadataFileInode;
  d.field("filesetMetadataFileInode", myFsetInode, otherFsetInode);
  SGD_CMP(sgnameChgInProgress);
#undef SGD_CMP

  char name[64];
  int nDisks = nDiskDataItems < o.nDiskDataItems ? nDiskDataItems : o.nDiskDataItems;
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *a = diskDataPP[i], *b = o.diskDataPP[i];
    if (a == nullptr || b == nullptr)
    {
      if (a != b)
        d.n++;
      continue;
    }
#define SGD_DCMP(f)                                              \
  do                                                             \
  {                                                              \
    snprintf(name, sizeof(name), "diskDataPP[%d]->" #f, i);      \
    d.field(name, a->f, b->f);                                   \
  } while (0)
    snprintf(name, sizeof(name), "diskDataPP[%d]->uid", i);
    d.bytes(name, &a->uid, &b->uid, 8);
    SGD_DCMP(status);
    SGD_DCMP(availability);
    SGD_DCMP(failureConfigVersion);
    snprintf(name, sizeof(name), "diskDataPP[%d]->devNameHintP", i);
    d.str(name, a->devNameHintP, b->devNameHintP);
    snprintf(name, sizeof(name), "diskDataPP[%d]->driverTypeP", i);
    d.str(name, a->driverTypeP, b->driverTypeP);
    SGD_DCMP(pSectorSize);
    SGD_DCMP(failureGroupId);
    SGD_DCMP(holdsData);
    SGD_DCMP(holdsMetadata);
    SGD_DCMP(nSectors_low32);
    SGD_DCMP(quorumWeight[0]);
    SGD_DCMP(quorumWeight[1]);
    SGD_DCMP(inode0Sector);
    SGD_DCMP(allocBitsPerRegion);
    SGD_DCMP(allocSegOffset);
    SGD_DCMP(allocSegNum);
    SGD_DCMP(alignSectors);
    SGD_DCMP(nSectors_high32);
    SGD_DCMP(storagePoolId);
#undef SGD_DCMP
  }
  int nLogs = nLogDataItems < o.nLogDataItems ? nLogDataItems : o.nLogDataItems;
  for (int i = 0; i < nLogs; i++)
  {
    const SGLogData *a = &logDataP[i], *b = &o.logDataP[i];
    snprintf(name, sizeof(name), "logDataP[%d].logGroupNum", i);
    d.field(name, a->logGroupNum, b->logGroupNum);
    snprintf(name, sizeof(name), "logDataP[%d].da", i);
    d.bytes(name, &a->da, &b->da, 12);
    if (!sameLogGenNum(a->logGenNum, b->logGenNum))
    {
      d.n++;
      snprintf(name, sizeof(name), "logDataP[%d].logGenNum", i);
      TraceSGDescDiff(name, 4, a->logGenNum, b->logGenNum);
    }
    snprintf(name, sizeof(name), "logDataP[%d].logInodeNum", i);
    d.field(name, a->logInodeNum, b->logInodeNum);
    snprintf(name, sizeof(name), "logDataP[%d].nSectors", i);
    d.field(name, a->nSectors, b->nSectors);
  }
  if (curFmtVersion < 1000 && snapDataP != nullptr && o.snapDataP != nullptr)
  {
    int nSnaps = nSGSnapItems < o.nSGSnapItems ? nSGSnapItems : o.nSGSnapItems;
    for (int i = 0; i < nSnaps; i++)
    {
      const SGSnapData *a = &snapDataP[i], *b = &o.snapDataP[i];
      d.field("snapStatus", a->snapStatus, b->snapStatus);
      d.field("snapId", a->snapId, b->snapId);
      if (a->snapInodeDA != b->snapInodeDA)
      {
        d.n++;
        TraceSGDescDiff("snapInodeDA", 12, &a->snapInodeDA.da[0], &b->snapInodeDA.da[0]);
      }
      d.field("snapMountId", a->snapMountId, b->snapMountId);
      d.bytes("resIdSnapId", a->resIdSnapId, b->resIdSnapId, 8);
      d.bytes("resIdStripeId", &a->resIdStripeId, &b->resIdStripeId, 8);
      d.str("snapDirNameP", a->snapDirNameP, b->snapDirNameP);
      d.bytes("snapTime", a->snapTime, b->snapTime, 8);
      d.field("snapXAttrFileInode", a->snapXAttrFileInode, b->snapXAttrFileInode);
      d.field("snapUserQFInode", a->snapUserQFInode, b->snapUserQFInode);
      d.field("snapGroupQFInode", a->snapGroupQFInode, b->snapGroupQFInode);
      d.field("snapFilesetQFInode", a->snapFilesetQFInode, b->snapFilesetQFInode);
    }
  }
  if (poolDataP != nullptr && o.poolDataP != nullptr)
  {
    int nPools = maxSGPoolItems < o.maxSGPoolItems ? maxSGPoolItems : o.maxSGPoolItems;
    for (int i = 0; i < nPools; i++)
    {
      const SGPoolData *a = &poolDataP[i], *b = &o.poolDataP[i];
      d.field("poolId", a->poolId, b->poolId);
      d.str("poolNameP", a->poolNameP, b->poolNameP);
      d.field("nAllocRegions", a->nAllocRegions, b->nAllocRegions);
      d.field("nSegmentsPerRegion", a->nSegmentsPerRegion, b->nSegmentsPerRegion);
      d.field("bytesPerAllocSegment", a->bytesPerAllocSegment, b->bytesPerAllocSegment);
      d.field("blockMapType", a->blockMapType, b->blockMapType);
      d.field("allocMapInode", a->allocMapInode, b->allocMapInode);
      d.field("allocSumInode", a->allocSumInode, b->allocSumInode);
      d.field("poolStatus", a->poolStatus, b->poolStatus);
    }
  }
  return d.n == 0;
}
