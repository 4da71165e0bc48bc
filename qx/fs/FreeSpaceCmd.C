// The free-space report (qxdf): the command's options, the disk report of
// the allocation set and the inode lines of the inode map.  Sizes and free
// counts are subblocks; the free figures are the allocation manager's, so
// they are checked like any peer data: a count beyond the disk's size or
// below zero is shown as it came but never overflows the arithmetic.
#include "qx/fs/FSReportCmds.h"

#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/disk/Disk.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MsgSet = FreeSpaceMsgSet;
// More arguments than the command takes.
const Errno E_TOO_MANY_ARGS = 7;

// Running sums in subblocks; an addition that would overflow stays at the
// limit.
struct FreeTotals
{
  int64_t size = 0, full = 0, frag = 0;

  static int64_t sum(int64_t a, int64_t b)
  {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
      return b < 0 ? INT64_MIN : INT64_MAX;
    return r;
  }
  void add(int64_t s, const freeInfoPerDisk &f)
  {
    size = sum(size, s);
    full = sum(full, f.fullblocks);
    frag = sum(frag, f.subblocks);
  }
};

// Subblocks as KB (truncated, limited to the 64-bit range).
int64_t toKB(int64_t subblocks, int32_t subblockSize)
{
  __int128 kb = static_cast<__int128>(subblocks) * subblockSize / 1024;
  if (kb > INT64_MAX)
    return INT64_MAX;
  if (kb < INT64_MIN)
    return INT64_MIN;
  return static_cast<int64_t>(kb);
}

// Free count as a percentage of the size, single precision; 0 for an
// empty size.
double percent(int64_t freeCount, int64_t size)
{
  if (size <= 0)
    return 0.0;
  float p = static_cast<float>(freeCount) * 100.0f / static_cast<float>(size);
  return static_cast<double>(p);
}

bool isListed(int32_t status)
{
  return status == InUse || status == Suspended || status == BeingEmptied || status == BeingReplaced ||
         status == Replacement;
}

bool isCounted(int32_t status)
{
  return status == InUse || status == Replacement;
}

// The pool slots the report goes over: one pass for pool 0 without pool
// headings up to format 900; else every slot in use, or the one asked for.
int passesOf(const StripeGroupDesc &g, int poolId, int *slots, bool *withPoolsP)
{
  *withPoolsP = g.curFmtVersion > 900;
  if (!*withPoolsP)
  {
    slots[0] = -1;
    return 1;
  }
  int n = 0;
  for (int s = 0; g.poolDataP != nullptr && s < g.maxSGPoolItems && n < MaxAllocPools; s++)
  {
    const SGPoolData &p = g.poolDataP[s];
    if (p.poolStatus == PoolNotInUse)
      continue;
    if (poolId != AllPoolsId && p.poolId != poolId)
      continue;
    slots[n++] = s;
  }
  return n;
}

void printTotals(int fd, int number, const char *format, const FreeTotals &t, int32_t sbSize)
{
  (void)cprintf(fd, MsgSet, number, format, static_cast<long long>(toKB(t.size, sbSize)),
                static_cast<long long>(toKB(t.full, sbSize)), percent(t.full, t.size),
                static_cast<long long>(toKB(t.frag, sbSize)), percent(t.frag, t.size));
}

const char *const TotalsSeparator =
    "                -------------                         -------------------- -------------------\n";
const char *const SummarySeparator =
    "                =============                         ==================== ===================\n";

}  // namespace

void SGAllocSet::displayFree(int fd, int poolId, unsigned showData, unsigned showMetadata, unsigned quick)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const int32_t changes = __atomic_load_n(&sgP->nDiskStatusChanges, __ATOMIC_ACQUIRE);
  int nSlots = g.nDiskDataItems;
  if (nSlots < 0 || nSlots > MAX_DISKS_PER_SG)
    nSlots = 0;
  Errno err = E_OK;
  freeInfoPerDisk *freeP = new (std::nothrow) freeInfoPerDisk[nSlots > 0 ? nSlots : 1];
  int *orderP = new (std::nothrow) int[nSlots > 0 ? nSlots : 1];
  char *yes = nullptr, *no = nullptr;
  SGPoolIdList pools;
  AMRealTime when = 0;
  int32_t broken = 0;
  if (freeP == nullptr || orderP == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
  {
    memset(static_cast<void *>(freeP), 0, sizeof(freeInfoPerDisk) * static_cast<size_t>(nSlots > 0 ? nSlots : 1));
    for (int i = 0; i < nSlots; i++)
      orderP[i] = i;
    err = pools.addToList(poolId);
  }
  if (err == E_OK)
  {
    int held = nSlots;
    err = getFreeInfoForAllDisks(pools, &held, freeP, &when, &broken, quick ? 0 : 1, quick ? 1 : 0);
    if (err == E_AGAIN && quick)
    {
      (void)cprintf(fd, MsgSet, 223,
                    "The free space data is not available.\n"
                    "Reissue the command without the -q option to collect it.\n");
      delete[] freeP;
      delete[] orderP;
      return;
    }
  }
  auto fgOf = [&](int slot) {
    const SGDiskData *d = g.getDiskData(slot + 1);
    return d != nullptr ? d->failureGroupId : INT32_MAX;
  };
  if (err == E_OK)
  {
    for (int i = 0; i < nSlots; i++)
      for (int j = nSlots - 1; j > i; j--)
        if (fgOf(orderP[j]) < fgOf(orderP[i]))
        {
          int t = orderP[i];
          orderP[i] = orderP[j];
          orderP[j] = t;
        }
    err = cprintf(fd, MsgSet, 53,
                  "disk                disk size  failure holds    holds              free KB             free KB\n"
                  "name                    in KB    group metadata data        in full blocks        in fragments\n"
                  "--------------- ------------- -------- -------- ----- -------------------- -------------------\n");
  }
  if (err == E_OK)
    err = get_std_nls_str(fd, YESSTR, &yes);
  if (err == E_OK)
    err = get_std_nls_str(fd, NOSTR, &no);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    free(yes);
    delete[] freeP;
    delete[] orderP;
    return;
  }

  const int32_t sbSize = g.subblockSize;
  const int32_t sps = g.sectorsPerSubblock > 0 ? g.sectorsPerSubblock : 1;
  bool withPools = false;
  int slots[MaxAllocPools];
  const int nPasses = passesOf(g, poolId, slots, &withPools);
  FreeTotals all, data, meta;
  bool mixed = false;
  int64_t regions = 0;
  for (int k = 0; k < nPasses; k++)
  {
    FreeTotals pool;
    const SGPoolData *pP = withPools ? &g.poolDataP[slots[k]] : nullptr;
    if (pP != nullptr)
    {
      (void)cprintf(fd, MsgSet, 62, "Disks in storage pool: %s\n", pP->poolNameP != nullptr ? pP->poolNameP : "");
      regions += pP->nAllocRegions;
    }
    else
      regions += g.nAllocRegions;
    for (int i = 0; i < nSlots; i++)
    {
      const int slot = orderP[i];
      const SGDiskData *d = g.getDiskData(slot + 1);
      if (d == nullptr || !isListed(d->status))
        continue;
      if (pP != nullptr && d->storagePoolId != pP->poolId)
        continue;
      if (showData && !showMetadata && !d->holdsData)
        continue;
      if (showMetadata && !showData && !d->holdsMetadata)
        continue;
      const int64_t size = d->nSectors / sps;
      const freeInfoPerDisk &f = freeP[slot];
      Disk *diskP = sgP->getDisk(slot);
      const char *name = diskP != nullptr && diskP->getName() != nullptr ? diskP->getName() : "";
      (void)cprintf(fd, MsgSet, 54, "%-15s %13lld %8d %-8s %-5s %13lld (%3.0f%%) %13lld (%2.0f%%) %s\n", name,
                    static_cast<long long>(toKB(size, sbSize)), d->failureGroupId, d->holdsMetadata ? yes : no,
                    d->holdsData ? yes : no, static_cast<long long>(toKB(f.fullblocks, sbSize)),
                    percent(f.fullblocks, size), static_cast<long long>(toKB(f.subblocks, sbSize)),
                    percent(f.subblocks, size), d->status == InUse || d->status == Replacement ? "" : "*");
      if (isCounted(d->status))
      {
        pool.add(size, f);
        all.add(size, f);
        if (d->holdsData)
          data.add(size, f);
        if (d->holdsMetadata)
          meta.add(size, f);
      }
      if ((d->holdsMetadata != 0) != (d->holdsData != 0))
        mixed = true;
    }
    if (pP != nullptr)
      printTotals(fd, 63,
                  "                -------------                         -------------------- -------------------\n"
                  "(pool total)    %13lld                         %13lld (%3.0f%%) %13lld (%2.0f%%)\n\n",
                  pool, sbSize);
  }
  if (poolId == AllPoolsId)
  {
    if (mixed)
    {
      if (withPools)
        (void)cprintf(fd, MsgSet, 64, "%s", SummarySeparator);
      else
        (void)cprintf(fd, MsgSet, 55, "%s", TotalsSeparator);
      printTotals(fd, 56, "(data)          %13lld                         %13lld (%3.0f%%) %13lld (%2.0f%%)\n", data,
                  sbSize);
      printTotals(fd, 57, "(metadata)      %13lld                         %13lld (%3.0f%%) %13lld (%2.0f%%)\n", meta,
                  sbSize);
    }
    if (withPools)
      printTotals(fd, 65,
                  "                =============                         ==================== ===================\n"
                  "(total)         %13lld                         %13lld (%3.0f%%) %13lld (%2.0f%%)\n",
                  all, sbSize);
    else
      printTotals(fd, 58,
                  "                -------------                         -------------------- -------------------\n"
                  "(total)         %13lld                         %13lld (%3.0f%%) %13lld (%2.0f%%)\n",
                  all, sbSize);
  }
  if (__atomic_load_n(&sgP->nDiskStatusChanges, __ATOMIC_ACQUIRE) != changes)
    (void)cprintf(fd, MsgSet, 221, "Attention: Disk configuration for %s has changed while qxdf was running.\n",
                  sgP->getFullName());
  if (broken > 0)
    (void)cprintf(fd, MsgSet, 222, "Attention: %d of %d regions in %s were unavailable for free space\n", broken,
                  static_cast<int>(regions > INT32_MAX ? INT32_MAX : regions), sgP->getFullName());
  if (quick && when != 0)
  {
    char text[64] = "";
    time_t t = when;
    if (ctime_r(&t, text) != nullptr)
    {
      char *nl = strchr(text, '\n');
      if (nl != nullptr)
        *nl = '\0';
      (void)cprintf(fd, MsgSet, 61, "Available disk space as of: %s\n", text);
    }
  }
  free(yes);
  free(no);
  delete[] freeP;
  delete[] orderP;
}

void SGInodeMap::displayFree(int fd, unsigned quick)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  int64_t freeCount = 0;
  if (quick)
    freeCount = serverP != nullptr ? __atomic_load_n(&serverP->total_free_inodes, __ATOMIC_RELAXED) : 0;
  else
  {
    Errno err = getTotalNumberOfFreeInodes(&freeCount);
    if (err != E_OK)
    {
      (void)printErrnoMsg(fd, err, sgP);
      return;
    }
  }
  int64_t shown = static_cast<int64_t>(g.maxInodes) + freeCount - g.nInodes;
  if (shown > g.maxInodes)
    shown = g.maxInodes;
  if (shown < 0)
    shown = 0;
  (void)cprintf(fd, MsgSet, 59, "Inode Information\n------------------\n");
  (void)cprintf(fd, MsgSet, 60, "Total number of inodes: %d\nTotal number of free inodes: %d\n", g.maxInodes,
                static_cast<int>(shown));
}

void qxdfUsage(StripeGroup *, int fd, const char *progPath)
{
  const char *slash = progPath != nullptr ? strrchr(progPath, '/') : nullptr;
  (void)eprintf(fd, MsgSet, 8, "Usage: %s Device [-m|-d|-F] [-q] [-P poolName]\n",
                slash != nullptr ? slash + 1 : progPath != nullptr ? progPath : "");
}

Errno runQXDf(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "qxdf";
  auto usage = [](int sock, const char *progPath) { qxdfUsage(nullptr, sock, progPath); };
  if (Errno err = deviceArgsCheck(fd, sgP, argc, 0, usage, prog); err != E_OK)
    return err;
  if (argc > 6)
  {
    qxdfUsage(sgP, fd, prog);
    return E_TOO_MANY_ARGS;
  }
  char only = 0;  // 'm', 'd' or 'F'
  bool quick = false;
  const char *poolName = nullptr;
  int poolId = AllPoolsId;
  for (int i = 2; i < argc; i++)
  {
    const char *a = argv[i];
    if (strcmp(a, "-m") == 0 || strcmp(a, "-d") == 0 || strcmp(a, "-F") == 0)
    {
      if (only != 0)
      {
        qxdfUsage(sgP, fd, prog);
        return E_INVAL;
      }
      only = a[1];
    }
    else if (strcmp(a, "-q") == 0 && !quick)
      quick = true;
    else if (strcmp(a, "-P") == 0 && poolName == nullptr)
    {
      if (sgP->sgDesc.curFmtVersion <= 900)
      {
        (void)eprintf(fd, MsgSet, 164, "Storage pools have not been enabled for file system '%s'.\n",
                      sgP->getFullName());
        return 236;
      }
      if (i + 1 >= argc)
      {
        (void)printCLEM(fd, CLEM_VALUE_MISSING, "-P");
        return E_INVAL;
      }
      poolName = argv[++i];
      poolId = sgP->sgDesc.getStoragePoolId(poolName);
      if (poolId < 0)
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, poolName, "-P");
        return E_INVAL;
      }
    }
    else
    {
      qxdfUsage(sgP, fd, prog);
      return E_INVAL;
    }
  }
  if (!quick)
  {
    Errno err = getPermissionToRun(sgP, fd, RunReqQxdf);
    if (err != E_OK)
      return err;
  }
  const bool disks = only != 'F';
  const bool inodes = only != 'm' && only != 'd' && poolName == nullptr;
  Errno err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  FileSystem *fsP = sgP->fsP.get();
  if (err == E_OK &&
      (fsP == nullptr || (disks && sgP->allocSetP.isNull()) || (inodes && fsP->inodeMapP == nullptr)))
    err = E_INVAL;
  if (err == E_OK)
  {
    if (disks)
      sgP->allocSetP->displayFree(fd, poolId, only != 'm', only != 'd', quick);
    if (disks && inodes)
      (void)cprintf(fd, 0, 0, "\n");
    if (inodes)
      fsP->inodeMapP->displayFree(fd, quick);
  }
  if (!quick)
    relPermissionToRun(sgP, fd, RunReqQxdf);
  return err;
}

void registerFSReportCommands()
{
  setCmdHandler(CMD_DF, sgCmdHandler<runQXDf>);
  setCmdHandler(CMD_LIST_FS, sgCmdHandler<runQXListFS>);
}
