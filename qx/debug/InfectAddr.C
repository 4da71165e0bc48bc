// The fault injector's address menu and the block-tree helpers of its
// menus (Infect.h, InfectTree.h): disk addresses of an inode or of one of
// its indirect blocks overwritten in memory, and written on "commit".
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbSector.h"
#include "qx/debug/Infect.h"
#include "qx/debug/InfectTree.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int AddrLineLen = 1024;

const Inode *inodeOf(Buffer *bufP)
{
  return reinterpret_cast<const Inode *>(dataOf(bufP));
}

// The words of an address line: kind, start (ends at '-'), end, disk
// (ends at ':') and sector.
struct AddrWords
{
  char kind[64] = "";
  char start[64] = "";
  char end[64] = "";
  char disk[64] = "";
  char sector[64] = "";
};

const char *word(const char *p, const char *stops, char *out, size_t size)
{
  while (*p == ' ' || *p == '\t')
    p++;
  size_t n = 0;
  while (*p != '\0' && strchr(stops, *p) == nullptr && n + 1 < size)
    out[n++] = *p++;
  out[n] = '\0';
  if (*p != '\0' && strchr(stops, *p) != nullptr)
    p++;
  return p;
}

AddrWords split(const char *line)
{
  AddrWords w;
  const char *p = word(line, " \t", w.kind, sizeof w.kind);
  p = word(p, " \t-", w.start, sizeof w.start);
  p = word(p, " \t", w.end, sizeof w.end);
  p = word(p, " \t:", w.disk, sizeof w.disk);
  (void)word(p, " \t", w.sector, sizeof w.sector);
  return w;
}

bool number64(const char *w, bool hexAllowed, int64_t *vP)
{
  if (w == nullptr || *w == '\0')
    return false;
  const bool hex = hexAllowed && w[0] == '0' && w[1] == 'x';
  const char *p = hex ? w + 2 : w;
  char *end = nullptr;
  const long long v = hex ? static_cast<long long>(strtoull(p, &end, 16)) : strtoll(p, &end, 10);
  if (end == p || *end != '\0')
    return false;
  *vP = v;
  return true;
}

// The menu's state.
struct AddrMenu
{
  int fd;
  int inodeNum;
  StripeGroup *sgP;
  Buffer *inoBufP = nullptr;
  LLCachedRecAddr recda;
  Buffer *indBufP = nullptr;
  DiskAddr96 indDA = *DiskAddr96::invalidDiskAddrP;
  RepDiskAddr indRDA;
  bool indLoaded = false;

  AddrMenu(int fd_, int inodeNum_, StripeGroup *sgP_) : fd(fd_), inodeNum(inodeNum_), sgP(sgP_) {}
  AddrMenu(const AddrMenu &) = delete;
  AddrMenu &operator=(const AddrMenu &) = delete;
  ~AddrMenu()
  {
    delete inoBufP;
    delete indBufP;
  }
  void show();
  void commit();
  void change(const AddrWords &w);
};

void AddrMenu::show()
{
  if (indLoaded && indDA == *DiskAddr96::invalidDiskAddrP)
  {
    (void)cprintf(fd, 0, 0, "Invalid indirect block Address\n");
    infect::prtInode(fd, dataOf(inoBufP), sgP);
  }
  else if (indLoaded)
    infect::prtIndirect(fd, indDA, sgP, indBufP);
  else
    infect::prtInode(fd, dataOf(inoBufP), sgP);
}

void AddrMenu::commit()
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (indLoaded)
  {
    indLoaded = false;
    if (indDA == *DiskAddr96::invalidDiskAddrP)
    {
      (void)cprintf(fd, 0, 0, "Invalid indirect block Address\n");
      infect::prtInode(fd, dataOf(inoBufP), sgP);
      return;
    }
    infect::prtIndirect(fd, indDA, sgP, indBufP);
    for (int r = 0; r < indRDA.nValidDiskAddrs; r++)
      if (!dbWritable(fd, sgP, indRDA.da[r], d.getSectorsPerIndBlock()))
        return;
    Errno err = sgP->writeRepDA(indRDA, d.getSectorsPerIndBlock(), indBufP, 0);
    if (err != E_OK)
      (void)cprintf(fd, 0, 0, "RC=%d writing indirect block at sector %d:%lld\n", err, shownDiskNum(indDA),
                    static_cast<long long>(indDA.getSector()));
    return;
  }
  infect::prtInode(fd, dataOf(inoBufP), sgP);
  const int sectors = d.inodeSize / dbSectorSize(sgP) > 0 ? d.inodeSize / dbSectorSize(sgP) : 1;
  for (int r = 0; r < recda.recDA.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
  {
    const DiskAddr96 &da = recda.recDA.da[r];
    Errno err = dbWritable(fd, sgP, da, sectors) ? sgP->writeDA(da, sectors, inoBufP, 0) : 19;
    if (err != E_OK)
      (void)cprintf(fd, 0, 0, "RC=%d writing inode %d at sector %d:%lld\n", err, inodeNum, shownDiskNum(da),
                    static_cast<long long>(da.getSector()));
  }
}

void AddrMenu::change(const AddrWords &w)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Inode *ip = reinterpret_cast<Inode *>(dataOf(inoBufP));
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  const int dataReps = ip->maxDataReplicas;
  const int metaReps = ip->maxMetadataReplicas;
  int64_t S = 0;
  if (!number64(w.start, true, &S) || S < 0 || dataReps < 1 || metaReps < 1)
  {
    (void)cprintf(fd, 0, 0, "bad block number\n");
    return;
  }
  DiskAddrContainer dac;
  int64_t F = infect::dataSlotsPerIndirect(sgP, dataOf(inoBufP));
  int entries = 0;
  int reps = 0;
  int step = 1;
  bool inIndirect = false;
  if (strcmp(w.kind, "data") == 0)
  {
    reps = dataReps;
    step = dataReps - ip->currentDataReplicas + 1;
    if (level == 2 && F > 0)
    {
      if (!infect::loadIndirect(fd, sgP, inoBufP, S / F, &indBufP, &indDA, &indRDA))
        return;
      indLoaded = true;
      inIndirect = true;
      dac.init(reinterpret_cast<IndirectBlock *>(dataOf(indBufP)), &d);
      entries = d.getDiskAddrsPerIndBlock();
    }
    else if (level == 1)
    {
      dac.init(ip, &d);
      entries = d.getDiskAddrsPerInode();
      if (S > entries / dataReps)
      {
        (void)cprintf(fd, 0, 0, "bad block number\n");
        infect::prtInode(fd, dataOf(inoBufP), sgP);
        return;
      }
    }
    else
    {
      (void)cprintf(fd, 0, 0, "No data pointers in the inode, indirection is Inode\n");
      infect::prtInode(fd, dataOf(inoBufP), sgP);
      return;
    }
  }
  else if (strcmp(w.kind, "ind") == 0)
  {
    if (level != 2)
    {
      (void)cprintf(fd, 0, 0, "Inode indirection level is not indirect\n");
      infect::addrUsage(fd);
      return;
    }
    reps = metaReps;
    step = metaReps - ip->currentMetadataReplicas + 1;
    dac.init(ip, &d);
    entries = d.getDiskAddrsPerInode();
  }
  else
    return;
  if (step < 1)
    step = 1;
  auto slotOf = [&](int64_t b) { return (inIndirect ? b % F : b) * reps; };
  DiskAddr96 now;
  int64_t E = 0;
  int64_t disk = 0;
  int64_t sector = 0;
  if (w.sector[0] != '\0')
  {
    if (!number64(w.end, false, &E) || !number64(w.disk, false, &disk) || !number64(w.sector, false, &sector) ||
        disk < 0 || disk > UINT32_MAX ||
        (d.diskAddrSize == 6 && (((disk & DA_DISK_MASK) >= 4096) || static_cast<uint64_t>(sector) > UINT32_MAX)))
    {
      (void)cprintf(fd, 0, 0, "invalid address value: %s:%s\n", w.disk, w.sector);
      return;
    }
    now = DiskAddr96(static_cast<uint32_t>(disk), static_cast<uint64_t>(sector));
  }
  else if (strcmp(w.disk, "broken") == 0 || strcmp(w.disk, "null") == 0)
  {
    if (!number64(w.end, false, &E))
    {
      (void)cprintf(fd, 0, 0, "invalid address value: %s\n", w.end);
      return;
    }
    now = w.disk[0] == 'b' ? *DiskAddr96::brokenDiskAddrP : *DiskAddr96::invalidDiskAddrP;
  }
  else if (strcmp(w.end, "broken") == 0 || strcmp(w.end, "null") == 0)
    now = w.end[0] == 'b' ? *DiskAddr96::brokenDiskAddrP : *DiskAddr96::invalidDiskAddrP;
  else
  {
    (void)cprintf(fd, 0, 0, "invalid address value: %s\n", w.end);
    return;
  }
  const int64_t first = slotOf(S);
  if (E != 0 && E < S)
  {
    (void)cprintf(fd, 0, 0, "Bad block number range specified\n");
    infect::addrUsage(fd);
    return;
  }
  const int64_t last = E == 0 ? first : slotOf(E);
  if (first < 0 || last >= entries || first >= entries)
  {
    (void)cprintf(fd, 0, 0, "Blocknumber too large\n");
    infect::prtInode(fd, dataOf(inoBufP), sgP);
    return;
  }
  for (int64_t e = first; e <= last; e += step)
    dac.setDA(static_cast<int>(e), now);
}

}  // namespace

namespace infect
{

void addrUsage(int fd)
{
  (void)cprintf(fd, 0, 0, "Address Commands: \n  data|ind block#-block# disk#:sector#|null|broken\n");
}

void prtIndirect(int fd, const DiskAddr96 &da, StripeGroup *sgP, Buffer *bufP)
{
  IndirectBlock *ibP = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
  (void)cprintf(fd, 0, 0, "Indirect block starting in sector %d:%lld:\n", shownDiskNum(da),
                static_cast<long long>(da.getSector()));
  (void)cprintf(fd, 0, 0, "  generation=%d blockNum=%lld inodeNum=%d\n", static_cast<int>(ibP->ibGeneration.get()),
                static_cast<long long>(ibP->ibBlockNum.get()), static_cast<int>(ibP->ibInodeNum.get()));
  (void)cprintf(fd, 0, 0, "  checksum=0x%X\n", ibP->checksum.get());
  (void)cprintf(fd, 0, 0, "  Data pointers:\n");
  DiskAddrContainer dac;
  dac.init(ibP, &sgP->sgDesc);
  DumpDiskAddrs(fd, dac, sgP->sgDesc.getDiskAddrsPerIndBlock());
}

int dataSlotsPerIndirect(const StripeGroup *sgP, const char *inodeP)
{
  const int reps = reinterpret_cast<const Inode *>(inodeP)->maxDataReplicas;
  return reps > 0 ? sgP->sgDesc.getDiskAddrsPerIndBlock() / reps : 0;
}

bool loadIndirect(int fd, StripeGroup *sgP, Buffer *inoBufP, int64_t j, Buffer **bufPP, DiskAddr96 *daP,
                  RepDiskAddr *rdaP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const Inode *ip = inodeOf(inoBufP);
  const int metaReps = ip->maxMetadataReplicas;
  if (metaReps < 1 || j < 0 || j * metaReps >= d.getDiskAddrsPerInode())
  {
    (void)cprintf(fd, 0, 0, "bad block number\n");
    infect::prtInode(fd, dataOf(inoBufP), sgP);
    return false;
  }
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(ip), &d);
  *daP = dac[static_cast<int>(j * metaReps)];
  rdaP->setNULL();
  for (int r = 0; r < metaReps && rdaP->nValidDiskAddrs < RepDiskAddr::MAX_REPLICAS; r++)
  {
    const DiskAddr96 a = dac[static_cast<int>(j * metaReps) + r];
    if (a != *DiskAddr96::invalidDiskAddrP && a != *DiskAddr96::brokenDiskAddrP)
      rdaP->da[rdaP->nValidDiskAddrs++] = a;
  }
  delete *bufPP;
  *bufPP = newDbBuffer(d.indirectBlockSize, DbBufIndBlock);
  if (*bufPP == nullptr)
    return false;
  memset(dataOf(*bufPP), 0, d.indirectBlockSize);
  Errno err = daP->isMarker() ? E_INVAL : sgP->readDA(*daP, d.getSectorsPerIndBlock(), *bufPP, 0);
  if (err != E_OK)
  {
    (void)cprintf(fd, 0, 0, "RC=%d reading sector %d:%lld\n", err, shownDiskNum(*daP),
                  static_cast<long long>(daP->getSector()));
    // Not the disk's contents: such a block is never written.
    *daP = *DiskAddr96::invalidDiskAddrP;
  }
  return true;
}

bool dataBlockAddr(int fd, StripeGroup *sgP, Buffer *inoBufP, int64_t block, DiskAddr96 *daP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const Inode *ip = inodeOf(inoBufP);
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  const int reps = ip->maxDataReplicas;
  if (reps < 1)
  {
    (void)cprintf(fd, 0, 0, "bad block number\n");
    return false;
  }
  if (level == 1)
  {
    if (block < 0 || block >= d.getDiskAddrsPerInode() / reps)
    {
      (void)cprintf(fd, 0, 0, "bad block number\n");
      infect::prtInode(fd, dataOf(inoBufP), sgP);
      return false;
    }
    DiskAddrContainer dac;
    dac.init(const_cast<Inode *>(ip), &d);
    *daP = dac[static_cast<int>(block * reps)];
    return true;
  }
  if (level == 2)
  {
    const int64_t F = dataSlotsPerIndirect(sgP, dataOf(inoBufP));
    Buffer *indP = nullptr;
    DiskAddr96 indDA;
    RepDiskAddr rda;
    const bool ok = F > 0 && loadIndirect(fd, sgP, inoBufP, block / F, &indP, &indDA, &rda) &&
                    indDA != *DiskAddr96::invalidDiskAddrP;
    if (ok)
    {
      DiskAddrContainer dac;
      dac.init(reinterpret_cast<IndirectBlock *>(dataOf(indP)), &d);
      *daP = dac[static_cast<int>((block % F) * reps)];
    }
    delete indP;
    return ok;
  }
  (void)cprintf(fd, 0, 0, "Indirection Inode not supported yet\n");
  infect::dataUsage(fd);
  return false;
}

void DoAddr(int fd, int inodeNum, StripeGroup *sgP, const char *kind, const char *rest)
{
  AddrMenu m(fd, inodeNum, sgP);
  if ((m.inoBufP = newDbBuffer(sgP->sgDesc.inodeSize, DbBufInode)) == nullptr)
    return;
  if (readInode(fd, inodeNum, m.inoBufP, sgP, &m.recda) != E_OK)
    return;
  char line[AddrLineLen];
  snprintf(line, sizeof line, "%s %s", kind != nullptr ? kind : "", rest != nullptr ? rest : "");
  for (;;)
  {
    line[strcspn(line, "\n")] = '\0';
    const AddrWords w = split(line);
    if (w.kind[0] == '\0')
      addrUsage(fd);
    else if (strcmp(w.kind, "commit") == 0)
      m.commit();
    else if (strcmp(w.kind, "show") == 0)
      m.show();
    else if (strcmp(w.kind, "quit") == 0)
      return;
    else if (w.start[0] != '\0' && w.end[0] != '\0')
      m.change(w);
    if (cgets(line, sizeof line, fd, 0, 0, "Addr> ") != E_OK)
      return;
  }
}

}  // namespace infect
