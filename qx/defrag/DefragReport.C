// The printed tables of the defragmentation command (DefragRun.h): the
// per-disk fragmentation table of -i, the results of an iteration and the
// run's description of -v.
#include <algorithm>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/defrag/DefragRun.h"
#include "qx/disk/Disk.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// A disk slot the tables list: in use, or suspended, being emptied or
// replaced, or the replacement.
bool listed(int32_t status)
{
  return status == InUse || status == Suspended || status == BeingEmptied || status == BeingReplaced ||
         status == Replacement;
}

const char *diskName(StripeGroup *sgP, int j)
{
  Disk *diskP = sgP->getDisk(j);
  return diskP != nullptr && diskP->getName() != nullptr ? diskP->getName() : "";
}

}  // namespace

std::vector<int> DefragRun::reportOrder() const
{
  std::vector<int> order;
  for (int j = 0; j < nDisk; j++)
    order.push_back(j);
  auto fg = [&](int j) {
    const SGDiskData *ddP = sgP->sgDesc.getDiskData(j + 1);
    return ddP != nullptr ? ddP->failureGroupId : 0;
  };
  // A selection sort over the index array, as the tables always listed
  // the disks.
  for (size_t i = 0; i + 1 < order.size(); i++)
  {
    size_t m = i;
    for (size_t k = i + 1; k < order.size(); k++)
      if (fg(order[k]) < fg(order[m]))
        m = k;
    std::swap(order[i], order[m]);
  }
  return order;
}

void DefragRun::printDiskStatusLine(int j) const
{
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(j + 1);
  (void)cprintf(sock, DefragMsgSet, 28, "%-15s DISK \"%s\"\n", diskName(sgP, j),
                ddP->availability != DiskAvailable && (ddP->status == InUse || ddP->status == Replacement)
                  ? DiskAvailabilityName(ddP->availability)
                  : DiskConfigStatusName(ddP->status));
}

bool DefragRun::tableRow(int j) const
{
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(j + 1);
  if (ddP == nullptr || !listed(ddP->status))
    return false;
  if (!isEligible(j))
  {
    printDiskStatusLine(j);
    return false;
  }
  return true;
}

void DefragRun::print_perdisk_info(const freeInfoPerDisk *infoP)
{
  (void)cprintf(sock, DefragMsgSet, 26,
                "                         free subblk    free \n"
                "disk            disk size  in full  subblk in      %%       %%\n"
                "name          in nSubblk   blocks   fragments free blk blk util\n"
                "--------------- --------- --------- --------- --------  -------\n");
  long long sumS = 0, sumF = 0, sumG = 0;
  long double sumUtil = 0;
  int n = 0;
  for (int j : reportOrder())
  {
    if (!tableRow(j))
      continue;
    const long long S = static_cast<long long>(diskInfoP->getSubblocks(j + 1));
    const long long F = infoP[j].fullblocks, G = infoP[j].subblocks;
    const long double u = getDiskUtil(infoP, j);
    (void)cprintf(sock, DefragMsgSet, 27, "%-15s %9lld %9lld %9lld   %5.3f   %5.3f\n", diskName(sgP, j), S, F, G,
                  static_cast<double>(getPctFreeBlks(infoP, j)), static_cast<double>(u));
    sumS += S, sumF += F, sumG += G, sumUtil += u, n++;
  }
  (void)cprintf(sock, DefragMsgSet, 29,
                "                --------- --------- ---------           -------\n"
                "(total)         %9lld %9lld %9lld            %5.3f\n",
                sumS, sumF, sumG, n > 0 ? static_cast<double>(sumUtil / n) : 0.0);
  (void)cprintf(sock, DefragMsgSet, 6, "\n");
}

void DefragRun::print_defragResults()
{
  (void)cprintf(sock, DefragMsgSet, 10,
                "\n               free subblk              free\n"
                "disk            in full                subblk in          %%             %%\n"
                "name            blocks        blk      fragments        free blk     blk util\n"
                "             before    after freed   before    after before after before after\n"
                "---------- ----------------------- ----------------- ------------ ------------\n");
  long long sumFb = 0, sumFa = 0, sumFreed = 0, sumGb = 0, sumGa = 0;
  long double sumUb = 0, sumUa = 0;
  double lowestAfter = 100.0;
  int n = 0;
  for (int j : reportOrder())
  {
    if (!tableRow(j))
      continue;
    const long long Fb = freeInfoBefore[j].fullblocks, Fa = freeInfoNow[j].fullblocks;
    const long long Gb = freeInfoBefore[j].subblocks, Ga = freeInfoNow[j].subblocks;
    const long long freed = (Fa - Fb) / 32;
    const long double ub = getDiskUtil(freeInfoBefore, j), ua = getDiskUtil(freeInfoNow, j);
    (void)cprintf(sock, DefragMsgSet, 9, "%-10s %8lld %8lld %5lld %8lld %8lld  %5.2f %5.2f  %5.2f %5.2f\n",
                  diskName(sgP, j), Fb, Fa, freed, Gb, Ga, static_cast<double>(getPctFreeBlks(freeInfoBefore, j)),
                  static_cast<double>(getPctFreeBlks(freeInfoNow, j)), static_cast<double>(ub),
                  static_cast<double>(ua));
    sumFb += Fb, sumFa += Fa, sumFreed += freed, sumGb += Gb, sumGa += Ga, sumUb += ub, sumUa += ua, n++;
    lowestAfter = std::min(lowestAfter, static_cast<double>(ua));
  }
  (void)cprintf(sock, DefragMsgSet, 11,
                "           ----------------------- -----------------               ------------\n"
                "(total)    %8lld %8lld %5lld %8lld %8lld               %5.2f %5.2f\n\n",
                sumFb, sumFa, sumFreed, sumGb, sumGa, n > 0 ? static_cast<double>(sumUb / n) : 0.0,
                n > 0 ? static_cast<double>(sumUa / n) : 0.0);
  minUtilAfter = lowestAfter;
}

void DefragRun::print_FSDefragStat(int kind, const char *title)
{
  if (title != nullptr)
    (void)cprintf(sock, DefragMsgSet, 12, "\n%s\n", title);
  if (kind == DefragReportFragmentation)
  {
    int64_t freeInodes = 0;
    FileSystem *fsP = sgP->fsP.get();
    if (fsP != nullptr && fsP->inodeMapP != nullptr)
    {
      Errno err = fsP->inodeMapP->getTotalNumberOfFreeInodes(&freeInodes);
      if (err != E_OK)
        (void)printErrnoMsg(sock, err, sgP);
    }
    (void)cprintf(sock, DefragMsgSet, 13, "\"%s\" %8d inodes:    %d allocated / %d free\n\n", sgP->getName(), nInode,
                  nInodeInUse, static_cast<int>(freeInodes));
    defrag_getFreeSpaceInfo(freeInfoNow);
    print_perdisk_info(freeInfoNow);
  }
  else if (kind == DefragReportResults)
  {
    defrag_getFreeSpaceInfo(freeInfoNow);
    print_defragResults();
    resultsPrinted = true;
  }
}

void DefragRun::print_defragData()
{
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int j = 0; j < nDisk; j++)
  {
    const SGDiskData *ddP = d.getDiskData(j + 1);
    if (ddP == nullptr)
      continue;
    (void)cprintf(sock, DefragMsgSet, 19,
                  "[%d] fgid=%d, allocBitsPerRegion=%d, allocSegOffset=%d, allocSegNum=%d, bytesPerAllocRegion=%d, "
                  "alignSectors=%d\n\n",
                  j, ddP->fgIndex, static_cast<int>(ddP->allocBitsPerRegion), static_cast<int>(ddP->allocSegOffset),
                  static_cast<int>(ddP->allocSegNum), ddP->allocRegionLen, static_cast<int>(ddP->alignSectors));
  }
  (void)cprintf(sock, DefragMsgSet, 20,
                "SG DESCRIPTOR: nReservedInodes %d, bytesPerAllocSegment %d\n\tnAllocRegions %d, nSegmentsPerRegion "
                "%d, nInodes %d, maxInodes %d\n\n",
                d.nReservedInodes, d.bytesPerAllocSegment, d.nAllocRegions, d.nSegmentsPerRegion, d.nInodes,
                d.maxInodes);
  (void)cprintf(sock, DefragMsgSet, 21, "nInode = %d, nInodeInUse = %d, nSubblk = %lld, nInodesPerInodeBlock = %d\n",
                nInode, nInodeInUse, static_cast<long long>(diskInfoP->getTotalSubblocks()), nInodesPerInodeBlock);
  (void)cprintf(sock, DefragMsgSet, 22, "inodeSize = %d, nDisk = %d\n", inodeSize, nDisk);
  (void)cprintf(sock, DefragMsgSet, 23, "nByteSubblk = %d, nSecSubblk = %d, nSecIndBlk = %d, nSubblkIndBlk = %d\n",
                nByteSubblk, nSecSubblk, nSecIndBlk, nSubblkIndBlk);
  int64_t regionSubblk = 0;
  for (int j = 0; j < nDisk; j++)
    if (d.getDiskData(j + 1) != nullptr)
      regionSubblk += d.getDiskData(j + 1)->allocBitsPerRegion;
  (void)cprintf(sock, DefragMsgSet, 24, "nSubblkBlk = %d, nSubblkRegion = %lld\n", nSubblkBlk,
                static_cast<long long>(regionSubblk));
  if (sgP->fsP.get() != nullptr)
    print_FSDefragStat(DefragReportFragmentation);
}
