// The debugger's quota, log and allocation-segment displays (DbFiles.h).
#include "qx/debug/DbFiles.h"

#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbInode.h"
#include "qx/debug/DbSector.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// Regions and segments per region of a pool's map: the descriptor's up to
// format 900, else the pool slot's; 0 for a pool the table does not hold.
void poolGeometry(const StripeGroupDesc &d, int poolId, int *regionsP, int *segmentsP, int *indexP)
{
  *regionsP = *segmentsP = 0;
  *indexP = -1;
  if (d.curFmtVersion <= 900)
  {
    if (poolId == 0)
      *regionsP = d.nAllocRegions, *segmentsP = d.nSegmentsPerRegion, *indexP = 0;
    return;
  }
  const int slot = poolId & 0xFFFF;
  if (poolId < 0 || d.poolDataP == nullptr || slot >= d.maxSGPoolItems || d.poolDataP[slot].poolId != poolId ||
      d.poolDataP[slot].poolStatus == PoolNotInUse)
    return;
  *regionsP = d.poolDataP[slot].nAllocRegions;
  *segmentsP = d.poolDataP[slot].nSegmentsPerRegion;
  *indexP = slot;
}

// The quota file's blocks shown from the inode at ip.
void showQuotaBlocks(int fd, StripeGroup *sgP, const Inode *ip, Buffer *dataBufP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int r = ip->maxDataReplicas;
  int64_t left = static_cast<int64_t>(ip->fileSize.get());
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(ip), &d);
  int shown = 0;
  for (int i = 0; i + r <= d.getDiskAddrsPerInode() && left > 0; i += r, left -= d.fullBlockSize)
  {
    DiskAddr96 use[2];
    int n = 0;
    for (int k = 0; k < r; k++)
      if (!isDbMarkerAddr(dac[i + k]))
        use[n++] = dac[i + k];
    if (n == 0)
      continue;
    (void)cprintf(fd, 0, 0, "  data block %4d:", i);
    for (int k = 0; k < r; k++)
      printSlotAddr(fd, dac[i + k]);
    (void)cprintf(fd, 0, 0, "\n");
    for (int k = 0; k < n; k++)
    {
      Errno err = sgP->readDA(use[k], d.sectorsPerFullBlock, dataBufP, 0);
      if (err != E_OK)
      {
        (void)cprintf(fd, 0, 0, "Error %d reading sector %d:%lld\n", err, shownDiskNum(use[k]),
                      static_cast<long long>(use[k].getSector()));
        continue;
      }
      DumpQuota(fd, dataBufP, static_cast<int>(left < d.fullBlockSize ? left : d.fullBlockSize));
      shown++;
      break;
    }
  }
  if (shown == 0)
    (void)cprintf(fd, 0, 0, "  All data block ptrs either NULL, DITTO or BROKEN\n");
}

}  // namespace

void DumpQuota(int fd, Buffer *bufP, int valid)
{
  char *dataP = dataOf(bufP);
  const int recLen = static_cast<int>(QuotaRecordSize);
  static const char zeros[QuotaRecordSize] = {};
  // A record that starts in the valid bytes is shown even when the file
  // ends inside it; the buffer always holds it whole.
  for (int off = 0; off < valid && off + recLen <= bufP->getDataLen(); off += recLen)
  {
    char *recP = dataP + off;
    if (memcmp(recP, zeros, QuotaRecordSize) == 0)
      continue;
    const Errno check = checkQuotaRecord(recP);
    const DiskQuotaInfo q = decodeQuotaRecord(recP);
    memcpy(recP, &q, sizeof q);
    (void)cprintf(fd, 0, 0, "%8d: id %d checksum 0x%08X flags %d%s%s%s %s err %d\n", off / recLen,
                  static_cast<int>(q.quotaId), q.checksum, static_cast<int>(q.flags),
                  (q.flags & QUOTA_FLAG_OFF) ? " QuotaOFF" : " QuotaON", (q.flags & QUOTA_FLAG_MODIFIED) ? " Modified" : "",
                  (q.flags & QUOTA_FLAG_RESERVED) ? " Unused" : "", check == E_OK ? "valid" : "invalid", check);
    (void)cprintf(fd, 0, 0, "          block limit %lld/%lld inuse %lld indoubt %lld grace %d\n",
                  static_cast<long long>(q.blockHardLimit), static_cast<long long>(q.blockSoftLimit),
                  static_cast<long long>(q.blockUsage), static_cast<long long>(q.blockInDoubt),
                  static_cast<int>(q.blockGraceTime));
    (void)cprintf(fd, 0, 0, "          inode limit %lld/%lld inuse %lld indoubt %lld grace %d\n",
                  static_cast<long long>(q.inodeHardLimit), static_cast<long long>(q.inodeSoftLimit),
                  static_cast<long long>(q.inodeUsage), static_cast<long long>(q.inodeInDoubt),
                  static_cast<int>(q.inodeGraceTime));
  }
}

void DoQuota(int fd, StripeGroup *sgP, int inodeNum, int snapId, int count, inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Buffer *inoBufP = newDbBuffer(d.inodeSize, DbBufInode);
  if (inoBufP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate inode buffer.\n");
    return;
  }
  Buffer *dataBufP = newDbBuffer(d.fullBlockSize, DbBufData);
  if (dataBufP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate data buffer.\n");
    delete inoBufP;
    return;
  }
  RepDiskAddr from;
  const Inode *ip = reinterpret_cast<const Inode *>(dataOf(inoBufP));
  if (ReadInode(fd, sgP, inodeNum, snapId, 0, inoBufP, &from, count, tableP) == E_OK)
  {
    const int r = ip->maxDataReplicas;
    if (IB_status.get(ip->statusLevel) == INODE_DELETED)
      (void)cprintf(fd, 0, 0, "Inode %d snap %d is deleted.\n", inodeNum, snapId);
    else if (IB_indirectionLevel.get(ip->statusLevel) != INDIRECTION_DIRECT)
      (void)cprintf(fd, 0, 0, "Unable to display quota entries for indirection != DIRECT.\n");
    else if (r == 0 || r > 2)
      (void)cprintf(fd, 0, 0, "Inode %d snap %d has invalid maxDataReplicas %d\n", inodeNum, snapId, r);
    else
    {
      (void)cprintf(fd, 0, 0, "Quota entries for inode %d snap %d filesize %lld replicas %d\n", inodeNum, snapId,
                    static_cast<long long>(ip->fileSize.get()), r);
      showQuotaBlocks(fd, sgP, ip, dataBufP);
    }
  }
  delete dataBufP;
  delete inoBufP;
}

void DoLog(int fd, int inodeNum, StripeGroup *sgP, int terse, int count, inode0_file_info *tableP)
{
  Buffer *bufP = newDbBuffer(sgP->sgDesc.inodeSize, DbBufInode);
  if (bufP == nullptr)
    return;
  RepDiskAddr from;
  if (ReadInode(fd, sgP, inodeNum, 0, 0, bufP, &from, count, tableP) == E_OK)
  {
    const Inode *ip = reinterpret_cast<const Inode *>(dataOf(bufP));
    if (IB_status.get(ip->statusLevel) == INODE_LOGFILE)
    {
      dprintfInit(fd);
      LogFile::dump(fd, sgP, inodeNum, dataOf(bufP), terse);
      dprintfTerm();
    }
    else
      (void)cprintf(fd, 0, 0, "Inode %d is not a log file\n", inodeNum);
  }
  delete bufP;
}

void DoASeg(int fd, StripeGroup *sgP, int poolId, int region, int segment, int terse, int summary)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  if (setP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "No alloc segments available\n");
    return;
  }
  int regions = 0;
  int segments = 0;
  int index = -1;
  poolGeometry(sgP->sgDesc, poolId, &regions, &segments, &index);
  if (segment < 0 || segment >= segments)
  {
    segment = 0;
    region++;
  }
  if (region < 0 || region >= regions || index < 0)
  {
    (void)cprintf(fd, 0, 0, "Invalid region number %d in poolId %d [nRegions = %d]\n", region, poolId, regions);
    return;
  }
  Errno err = E_OK;
  SGAllocMap *mapP = setP->accessAllocMapByIndex(index, fShared, &err);
  if (mapP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "No alloc segments available\n");
    return;
  }
  dprintfInit(fd);
  if (summary)
  {
    mapP->dumpSegment(static_cast<RegionId>(region), segment, 0);
    if (!terse)
      mapP->dumpSegment(static_cast<RegionId>(region), segment, 1);
  }
  else
    mapP->dumpSegment(static_cast<RegionId>(region), segment, terse ? 1 : 2);
  dprintfTerm();
  setP->releaseAllocMap(mapP);
}

void DoASegSum(int fd, StripeGroup *sgP, int poolId, int firstRegion, int lastRegion, int terse)
{
  int R = 0;
  int S = 0;
  int index = -1;
  poolGeometry(sgP->sgDesc, poolId, &R, &S, &index);
  int first = firstRegion >= 0 && firstRegion < R ? firstRegion : R - 1;
  int last = R - 1;
  if (lastRegion != 0)
  {
    if (lastRegion < first)
      last = first;
    else if (lastRegion < R)
      last = lastRegion;
  }
  (void)cprintf(fd, 0, 0, "AllocSegment Summary for poolId %d regions %d to %d\n", poolId, first, last);
  for (int r = first < 0 ? 0 : first; r <= last; r++)
    for (int s = 0; s < S; s++)
      DoASeg(fd, sgP, poolId, r, s, terse, 1);
}
