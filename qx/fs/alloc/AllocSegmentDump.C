// The dumps of an allocation segment (AllocSegment.h).
#include <string.h>
#include <time.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The writer and time words of a header as text.
struct WriterText
{
  char node[IPADDR_STRLEN];
  char when[64];
  uint32_t seconds;
};

WriterText writerOf(const char *h)
{
  WriterText w;
  const AllocSegHeader *hP = AllocSegHeader::of(h);
  uint32_t word;
  memcpy(&word, hP->writerIp, sizeof word);
  IpAddr::tostring(IpAddr(word), w.node);
  w.seconds = hP->writeTime.get();
  time_t t = static_cast<time_t>(w.seconds);
  struct tm tmv;
  if (gmtime_r(&t, &tmv) == nullptr || strftime(w.when, sizeof w.when, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    strcpy(w.when, "?");
  return w;
}

void printAddr(int client, const LLCachedRecAddr &rec)
{
  if (rec.recDA.nValidDiskAddrs == 0)
  {
    dcprintf(client, " has NoValidAddrs");
    return;
  }
  for (int r = 0; r < rec.recDA.nValidDiskAddrs; r++)
    dcprintf(client, " %d:%lld", static_cast<int>(rec.recDA.da[r].getDiskNum()),
             static_cast<long long>(rec.recDA.da[r].getSector()));
}

}  // namespace

void AllocSegment::dump(int level)
{
  const int c = -1;
  dcprintf(c, "\n  AllocSegment: ");
  dcprintf(c, "  regNo %d segNo %d recordNo %d dataValid %d addr 0x%lX\n", static_cast<int>(regNo), segNo, recordNo,
           dataValid, reinterpret_cast<unsigned long>(this));
  dcprintf(c, "  activeBytes %d bufSize %d recDA", activeBytes, bufSize);
  printAddr(c, recDA);
  dcprintf(c, "\n");
  logger.dump("  ");
  if (level < 1)
    return;
  if (dataP == nullptr || dataP->bufP == nullptr)
  {
    dcprintf(c, "  No data cached; free space summmary: %d total, %d unfragmented\n\n", totalSpace, unfragSpace);
    return;
  }
  if (!dataValid)
    dcprintf(c, "  WARNING: Cached data is INVALID.\n");
  const char *h = image();
  const AllocSegHeader *hP = AllocSegHeader::of(h);
  dcprintf(c, "  modified %d updateLsn 0x%X doneLsn 0x%X version %lld\n", dataP->modified,
           static_cast<unsigned>(static_cast<int64_t>(logger.lastUpdateLsn)),
           static_cast<unsigned>(static_cast<int64_t>(logger.doneLsn)),
           static_cast<long long>(hP->objectVersion.get()));
  WriterText w = writerOf(h);
  dcprintf(c, "  written by Node=%s at=%u (%s) reserved=%d %d\n", w.node, w.seconds, w.when,
           static_cast<int>(hP->reserved[0].get()), static_cast<int>(hP->reserved[1].get()));
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  const int spfb = desc.subblocksPerFullBlock > 0 ? desc.subblocksPerFullBlock : 1;
  for (int i = 0; i < dataP->nDisks; i++)
  {
    if (!hasAllocInfoForDisk(i))
      continue;
    const SGDiskData *ddP = desc.diskDataPP[i];
    const SuballocData *area = reinterpret_cast<const SuballocData *>(h);
    if (dataValid)
    {
      int U = 0, F = 0, L = 0;
      ddP->suballoc.getTotalFreeSpace(area, &U, &F, &L);
      dcprintf(c, "\n  Disk %d: %d free blocks, %d subblocks, %d fragmented\n", i, U / spfb, U + F, F);
    }
    else
      dcprintf(c, "\n  Disk %d: -- free blocks, -- subblocks, -- fragmented\n", i);
    bool inside = static_cast<int64_t>(ddP->allocSegOffset) + 4 <= activeBytes;
    uint32_t tag = inside ? LoadBe32(h + ddP->allocSegOffset) : 0;
    dcprintf(c, "    hdrP 0x%lX +off 0x%lX magic 0x%lX=0x%lX (%s) bits %d\n", reinterpret_cast<unsigned long>(h),
             static_cast<unsigned long>(ddP->allocSegOffset), static_cast<unsigned long>(tag),
             static_cast<unsigned long>(allocSegTag(i)), tag == allocSegTag(i) ? "OK" : "INVALID",
             static_cast<int>(ddP->allocBitsPerRegion));
    if (tag == allocSegTag(i))
      ddP->suballoc.display(area, c, 0);
  }
}

void AllocSegment::dbfs_dump(int client, int level)
{
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  const int spfb = desc.subblocksPerFullBlock > 0 ? desc.subblocksPerFullBlock : 1;
  const char *h = dataP != nullptr ? image() : nullptr;
  const AllocSegHeader *hP = h != nullptr ? AllocSegHeader::of(h) : nullptr;
  const bool magicOK = hP != nullptr && hP->magic.get() == AllocSegMagic;
  uint32_t dataLen = hP != nullptr ? hP->dataLen.get() : 0;
  uint32_t sum = hP != nullptr ? hP->checksum.get() : 0;
  const bool lenOK = dataLen >= static_cast<uint32_t>(AllocSegHeaderLen) && dataLen <= static_cast<uint32_t>(activeBytes);
  const bool sumOK = hP != nullptr && lenOK && hP->checksumOK();
  long long unfragTotal = 0, fragTotal = 0;
  int nDisks = 0;

  if (level <= 0)
  {
    dcprintf(client, "poolId %d regNo %d segNo %d:", amP->poolId, static_cast<int>(regNo), segNo);
    if (h == nullptr)
    {
      dcprintf(client, " No data cached\n");
      return;
    }
    dcprintf(client, " %s", !magicOK ? "BadMagic" : sumOK ? "OK" : "BadCksm");
    WriterText w = writerOf(h);
    dcprintf(client, " written %s by %s", w.when, w.node);
    for (int i = 0; i < dataP->nDisks; i++)
    {
      if (!hasAllocInfoForDisk(i))
        continue;
      const SGDiskData *ddP = desc.diskDataPP[i];
      bool inside = static_cast<int64_t>(ddP->allocSegOffset) + 4 <= activeBytes;
      if (!inside || LoadBe32(h + ddP->allocSegOffset) != allocSegTag(i))
      {
        dcprintf(client, " BadMagic(%d)", i);
        continue;
      }
      int U = 0, F = 0, L = 0;
      ddP->suballoc.getTotalFreeSpace(reinterpret_cast<const SuballocData *>(h), &U, &F, &L);
      unfragTotal += U;
      fragTotal += F;
      nDisks++;
    }
    dcprintf(client, "  nDisks %d unfrag %lld frag %lld\n", nDisks, unfragTotal, fragTotal);
    return;
  }

  dcprintf(client, "AllocSegment: poolId %d regNo %d segNo %d recordNo %d recDA", amP->poolId, static_cast<int>(regNo),
           segNo, recordNo);
  printAddr(client, recDA);
  dcprintf(client, "\n  activeBytes %d, bufSize %d dataValid %d\n", activeBytes, bufSize, dataValid);
  dcprintf(client, "  totalSpace %d unfragSpace %d changeCount %d unforcedFreeLsn %lld\n", totalSpace, unfragSpace,
           changeCount, static_cast<long long>(unforcedFreeLsn));
  if (dataP == nullptr)
  {
    dcprintf(client, "  No data cached\n");
    return;
  }
  if (!dataValid)
    dcprintf(client, "  WARNING: Cached data is not valid.\n");
  if (h == nullptr)
  {
    dcprintf(client, "  No alloc segment header\n");
    return;
  }
  dcprintf(client, "  magic=0x%X (%s) format=%d dataLen=%d checksum=0x%X (%s)\n", hP->magic.get(),
           magicOK ? "OK" : "BadMagic", static_cast<int>(hP->format.get()), static_cast<int>(dataLen), sum,
           sum == AllocSegNoChecksum ? "Override" : sumOK ? "OK" : "BadCksm");
  dcprintf(client, "  objectVersion=%lld totalSpace=%d totalUnfragSpace=%d\n",
           static_cast<long long>(hP->objectVersion.get()), static_cast<int>(hP->totalSpace.get()),
           static_cast<int>(hP->totalUnfragSpace.get()));
  WriterText w = writerOf(h);
  dcprintf(client, "  written by Node=%s at=%u (%s) reserved=%d %d\n", w.node, w.seconds, w.when,
           static_cast<int>(hP->reserved[0].get()), static_cast<int>(hP->reserved[1].get()));
  for (int i = 0; i < dataP->nDisks; i++)
  {
    if (!hasAllocInfoForDisk(i))
      continue;
    const SGDiskData *ddP = desc.diskDataPP[i];
    const SuballocData *area = reinterpret_cast<const SuballocData *>(h);
    bool inside = static_cast<int64_t>(ddP->allocSegOffset) + 4 <= activeBytes;
    uint32_t tag = inside ? LoadBe32(h + ddP->allocSegOffset) : 0;
    int U = 0, F = 0, L = 0;
    if (tag == allocSegTag(i))
      ddP->suballoc.getTotalFreeSpace(area, &U, &F, &L);
    dcprintf(client, "\n  Disk %d: %d free blocks, %d subblocks, %d frags\n", i, U / spfb, U + F, F);
    dcprintf(client, "    hdrP 0x%lX +off 0x%lX magic 0x%lX=0x%lX (%s) bits %d\n", reinterpret_cast<unsigned long>(h),
             static_cast<unsigned long>(ddP->allocSegOffset), static_cast<unsigned long>(tag),
             static_cast<unsigned long>(allocSegTag(i)), tag == allocSegTag(i) ? "OK" : "INVALID",
             static_cast<int>(ddP->allocBitsPerRegion));
    if (level == 1)
      dcprintf(client, "    totalUnfragmentedSpace %d, totalFragmentedSpace %d\n", U, F);
    else if (tag == allocSegTag(i))
      ddP->suballoc.display(area, client, 0);
    unfragTotal += U;
    fragTotal += F;
    nDisks++;
  }
  dcprintf(client, "\n  Total: %d nDisks, %lld unfrag + %lld frag subblocks\n", nDisks, unfragTotal, fragTotal);
}
