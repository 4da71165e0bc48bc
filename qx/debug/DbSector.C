// The debugger's sector commands (DbSector.h).
#include "qx/debug/DbSector.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/DumpMemory.h"
#include "qx/debug/DbFormat.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// Two rounds of the pool's search: a debugger short of memory says so
// rather than wait for buffers the caches hold.
const int SearchPasses = 6;
// The largest stretch one compare or copy handles.
const int MaxStretchBytes = 16 << 20;

void dumpLine(void *context, const char *line)
{
  (void)dumpCprintf(context, line);
}

const char *widthName(int width)
{
  switch (width)
  {
    case 1: return "width1";
    case 2: return "width2";
    case 4: return "width4";
    case 8: return "width8";
    case DbWidthAll: return "widthAll";
    default: return "width??";
  }
}

int memoryDumpFlags(int width)
{
  int f = 0;
  if (width & 2)
    f |= DUMPMEM_HALVES;
  if (width & 4)
    f |= DUMPMEM_WORDS;
  if (width & 8)
    f |= DUMPMEM_DWORDS;
  return f;
}

void dumpBuffer(int fd, Buffer *bufP, int len, int width)
{
  int ctx = fd;
  DumpMemory(dumpLine, &ctx, dataOf(bufP), len, 0, memoryDumpFlags(width));
}

long long sectorOf(const DiskAddr96 &da)
{
  return static_cast<long long>(da.getSector());
}

unsigned hexDisk(const DiskAddr96 &da)
{
  return static_cast<unsigned>(shownDiskNum(da));
}

void readFailed(int fd, Errno err, const DiskAddr96 &da)
{
  (void)cprintf(fd, 0, 0, "RC=%d reading sector %d:%lld\n", err, shownDiskNum(da), sectorOf(da));
}

void writeFailed(int fd, Errno err, const DiskAddr96 &da)
{
  (void)cprintf(fd, 0, 0, "RC=%d writing sector %d:%lld\n", err, shownDiskNum(da), sectorOf(da));
}

// Bytes of count sectors, 0 when the count is below 1 or the stretch is
// larger than one command may hold.
int stretchBytes(int fd, int count, int sectorSize)
{
  if (count < 1 || static_cast<int64_t>(count) * sectorSize > MaxStretchBytes)
  {
    (void)cprintf(fd, 0, 0, "Invalid sector count %d: it must lie in 1 to %d.\n", count,
                  MaxStretchBytes / sectorSize);
    return 0;
  }
  return count * sectorSize;
}

// The editor's help, one text.
const char EditHelp[] =
    "Edit commands:\n"
    "  decimal offset new-val  - change word at decimal offset to new decimal value\n"
    "  hex offset new-val      - change word at hex offset to new hex value\n"
    "  show                    - display sector buffer\n"
    "  write                   - write out sector buffer\n"
    "  quit                    - leave edit without writing\n";

// An operand of the editor in base 10 or 16, the whole word a number.
bool editOperand(const char *tok, int base, long long *valP)
{
  if (tok == nullptr || *tok == '\0')
    return false;
  char *end = nullptr;
  long long v = base == 16 ? static_cast<long long>(strtoull(tok, &end, 16)) : strtoll(tok, &end, 10);
  if (*end != '\0')
    return false;
  *valP = v;
  return true;
}

// One change of the editor: the word at the offset replaced; false (with
// the reason printed) when an operand is missing, not a number, or the
// offset is outside the sector.
void editWord(int fd, char *dataP, int sectorSize, const char *offTok, const char *valTok, int base)
{
  long long off = 0;
  long long val = 0;
  if (!editOperand(offTok, base, &off) || !editOperand(valTok, base, &val))
  {
    (void)cprintf(fd, 0, 0, "The offset and the new value must both be %s numbers.\n",
                  base == 16 ? "hexadecimal" : "decimal");
    return;
  }
  if (off < 0 || off > sectorSize - 4)
  {
    (void)cprintf(fd, 0, 0, "Offset %lld is outside the sector: it must lie in 0 to %d.\n", off, sectorSize - 4);
    return;
  }
  if (base == 10 ? (val < INT32_MIN || val > INT32_MAX) : (val < 0 || val > UINT32_MAX))
  {
    (void)cprintf(fd, 0, 0, "Value %s does not fit in a 32-bit word.\n", valTok);
    return;
  }
  const int word = static_cast<int>(off / 4);
  int32_t old = 0;
  memcpy(&old, dataP + word * 4, 4);
  const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(val));
  memcpy(dataP + word * 4, &now, 4);
  (void)cprintf(fd, 0, 0, "Changed %d(0x%08X) to %d(0x%08X) at offset %d(0x%X)\n", old, static_cast<uint32_t>(old),
                now, static_cast<uint32_t>(now), static_cast<int>(off), static_cast<unsigned>(off));
}

}  // namespace

Buffer *newDbBuffer(int bytes, uint32_t type)
{
  return bytes > 0 ? newBuffer(bytes, type, 1, nullptr, 0, SearchPasses) : nullptr;
}

Errno dbAcceptAll(char *, void *)
{
  return E_OK;
}

int dbSectorSize(const StripeGroup *sgP)
{
  const int s = sgP->sgDesc.sectorSize;
  return s == -1 || s <= 0 ? 512 : s;
}

bool dbWritable(int fd, StripeGroup *sgP, const DiskAddr96 &da, int nSectors)
{
  const int dn = da.getDiskNum();
  if (sgP->sgDesc.getDiskData(dn) == nullptr || sgP->getDisk(dn - 1) == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Disk %d is not a disk of this file system open on this node: nothing written.\n",
                  shownDiskNum(da));
    return false;
  }
  if (!sgP->sgDesc.diskHoldsRun(da, nSectors))
  {
    (void)cprintf(fd, 0, 0, "Sectors %d:%lld to %lld lie beyond the disk: nothing written.\n", shownDiskNum(da),
                  sectorOf(da), sectorOf(da) + nSectors - 1);
    return false;
  }
  return true;
}

DiskAddr96 dbAdvance(const DiskAddr96 &da, int64_t n)
{
  DiskAddr96 r = da;
  r.setSector(da.getSector() + static_cast<uint64_t>(n));
  return r;
}

int dumpCprintf(void *context, const char *text)
{
  // The memory dump doubles every '%' of a line for a printf that takes
  // the line as its format; the terminal gets the line as an argument.
  char line[512];
  size_t o = 0;
  for (const char *p = text; *p != '\0' && o + 1 < sizeof line; p++)
  {
    line[o++] = *p;
    if (p[0] == '%' && p[1] == '%')
      p++;
  }
  line[o] = '\0';
  return cprintf(*static_cast<int *>(context), 0, 0, "%s", line);
}

void DoDesc(int fd, StripeGroup *sgP)
{
  (void)cprintf(fd, 0, 0, "Contents of stripe group descriptor:\n");
  dprintfInit(fd);
  sgP->sgDesc.dump(fd);
  dprintfTerm();
  const StripeGroupDesc &d = sgP->sgDesc;
  const int64_t A = d.getDiskAddrsPerInode();
  const int64_t B = d.getDiskAddrsPerIndBlock();
  const int64_t C = d.dataBytesPerFullBlock;
  (void)cprintf(fd, 0, 0, "\nFile sizes based on disk parameters\n  File requiring:\n");
  auto K = [](int64_t x) { return static_cast<long long>((x + 512) / 1024); };
  auto M = [](int64_t x) { return static_cast<long long>((x + 524288) / 1048576); };
  auto G = [](int64_t x) { return static_cast<long long>((x + 536870912) / 1073741824); };
  // The levels a tree of fan-out f needs before its product reaches
  // 2^59; a fan-out below 2 never gets there, so it counts one level.
  auto levels = [](int64_t s, int64_t f) {
    int L = 1;
    while (f >= 2 && s >= 1 && s < (int64_t{1} << 59))
    {
      L++;
      // A product past 64 bits is past 2^59 too.
      if (__builtin_mul_overflow(s, f, &s))
        break;
    }
    return L;
  };
  int64_t x = A * 1 * C;
  (void)cprintf(fd, 0, 0, "    no ind blocks:      %2d x %4d x %6d = %15lld = %8lldK = %5lldM\n", static_cast<int>(A), 1,
                static_cast<int>(C), static_cast<long long>(x), K(x), M(x));
  x = 1 * B * C;
  (void)cprintf(fd, 0, 0, "    one ind block:      %2d x %4d x %6d = %15lld = %8lldK = %5lldM\n", 1, static_cast<int>(B),
                static_cast<int>(C), static_cast<long long>(x), K(x), M(x));
  x = A * B * C;
  (void)cprintf(fd, 0, 0,
                "    one level (norepl): %2d x %4d x %6d = %15lld = %8lldK = %5lldM = %5lldG (max levels %d)\n",
                static_cast<int>(A), static_cast<int>(B), static_cast<int>(C), static_cast<long long>(x), K(x), M(x),
                G(x), levels(x, B));
  x = (A / 2) * (B / 2) * C;
  (void)cprintf(fd, 0, 0,
                "    one level (repl):   %2d x %4d x %6d = %15lld = %8lldK = %5lldM = %5lldG (max levels %d)\n",
                static_cast<int>(A / 2), static_cast<int>(B / 2), static_cast<int>(C), static_cast<long long>(x), K(x),
                M(x), G(x), levels(x, B / 2));
}

void DoSector(int fd, DiskAddr96 da, StripeGroup *sgP, int width)
{
  const int ss = dbSectorSize(sgP);
  Buffer *bufP = newDbBuffer(ss, DbBufTemp);
  if (bufP == nullptr)
    return;
  memset(dataOf(bufP), 0, ss);
  (void)cprintf(fd, 0, 0, "Contents of sector %d:%lld = 0x%X:%llX, %s\n", shownDiskNum(da), sectorOf(da), hexDisk(da),
                static_cast<unsigned long long>(da.getSector()), widthName(width));
  Errno err = sgP->readDA(da, 1, bufP, 0);
  if (err != E_OK)
    readFailed(fd, err, da);
  dumpBuffer(fd, bufP, ss, width);
  delete bufP;
}

void DoEdit(int fd, DiskAddr96 da, StripeGroup *sgP)
{
  const int ss = dbSectorSize(sgP);
  Buffer *bufP = newDbBuffer(ss, DbBufTemp);
  if (bufP == nullptr)
    return;
  char *dataP = dataOf(bufP);
  memset(dataP, 0, ss);
  (void)cprintf(fd, 0, 0, "Contents of sector %d:%lld = 0x%X:%llX\n", shownDiskNum(da), sectorOf(da), hexDisk(da),
                static_cast<unsigned long long>(da.getSector()));
  Errno err = sgP->readDA(da, 1, bufP, 0);
  if (err != E_OK)
    readFailed(fd, err, da);
  // What was not read is not the disk's: such a buffer is never written.
  const bool readOk = err == E_OK;
  bool show = true;
  for (;;)
  {
    if (show)
      dumpBuffer(fd, bufP, ss, 4);
    show = false;
    char line[256];
    if (cgets(line, sizeof line, fd, 0, 0, "Edit> ") != E_OK)
      break;
    line[strcspn(line, "\n")] = '\0';
    char *save = nullptr;
    const char *cmd = strtok_r(line, " \t", &save);
    const char *a1 = cmd != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    const char *a2 = a1 != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    if (cmd == nullptr)
      (void)cprintf(fd, 0, 0, "%s", EditHelp);
    else if (strcmp(cmd, "decimal") == 0 || strcmp(cmd, "hex") == 0)
      editWord(fd, dataP, ss, a1, a2, cmd[0] == 'h' ? 16 : 10);
    else if (strcmp(cmd, "show") == 0)
      show = true;
    else if (strcmp(cmd, "write") == 0)
    {
      if (!readOk)
        (void)cprintf(fd, 0, 0, "The sector could not be read: nothing written.\n");
      else if (dbWritable(fd, sgP, da, 1) && (err = sgP->writeDA(da, 1, bufP, 0)) != E_OK)
        writeFailed(fd, err, da);
      break;
    }
    else if (strcmp(cmd, "quit") == 0)
      break;
    else
      (void)cprintf(fd, 0, 0, "%s", EditHelp);
  }
  delete bufP;
}

void DoCopy(int fd, DiskAddr96 from, DiskAddr96 to, int count, StripeGroup *sgP)
{
  const int ss = dbSectorSize(sgP);
  (void)cprintf(fd, 0, 0, "Copying %d sectors at %d:%lld = 0x%X:%llX to %d:%lld = 0x%X:%llX:\n", count,
                shownDiskNum(from), sectorOf(from), hexDisk(from), static_cast<unsigned long long>(from.getSector()),
                shownDiskNum(to), sectorOf(to), hexDisk(to), static_cast<unsigned long long>(to.getSector()));
  const int bytes = stretchBytes(fd, count, ss);
  Buffer *bufP = bytes > 0 ? newDbBuffer(bytes, DbBufTemp) : nullptr;
  if (bufP == nullptr)
    return;
  Errno err = sgP->readDA(from, count, bufP, 0);
  if (err != E_OK)
    readFailed(fd, err, from);
  else if (dbWritable(fd, sgP, to, count) && (err = sgP->writeDA(to, count, bufP, 0)) != E_OK)
    writeFailed(fd, err, to);
  delete bufP;
}

void DoCompare(int fd, DiskAddr96 a, DiskAddr96 b, int count, StripeGroup *sgP)
{
  const int ss = dbSectorSize(sgP);
  (void)cprintf(fd, 0, 0, "Comparing %d sectors at %d:%lld = 0x%X:%llX and %d:%lld = 0x%X:%llX:\n", count,
                shownDiskNum(a), sectorOf(a), hexDisk(a), static_cast<unsigned long long>(a.getSector()),
                shownDiskNum(b), sectorOf(b), hexDisk(b), static_cast<unsigned long long>(b.getSector()));
  const int bytes = stretchBytes(fd, count, ss);
  Buffer *aP = bytes > 0 ? newDbBuffer(bytes, DbBufTemp) : nullptr;
  Buffer *bP = aP != nullptr ? newDbBuffer(bytes, DbBufTemp) : nullptr;
  if (bP == nullptr)
  {
    delete aP;
    return;
  }
  memset(dataOf(aP), 0, bytes);
  memset(dataOf(bP), 0, bytes);
  Errno err = sgP->readDA(a, count, aP, 0);
  if (err != E_OK)
    readFailed(fd, err, a);
  if ((err = sgP->readDA(b, count, bP, 0)) != E_OK)
    readFailed(fd, err, b);
  const char *p = dataOf(aP);
  const char *q = dataOf(bP);
  int i = 0;
  while (i < bytes && p[i] == q[i])
    i++;
  if (i == bytes)
    (void)cprintf(fd, 0, 0, "  All sectors identical\n");
  else
  {
    const int k = i / ss;
    const DiskAddr96 ak = dbAdvance(a, k);
    const DiskAddr96 bk = dbAdvance(b, k);
    (void)cprintf(fd, 0, 0, "  Mismatch after %d sectors with ", k);
    (void)cprintf(fd, 0, 0, "mismatch in %d:%lld = 0x%X:%llX and %d:%lld = 0x%X:%llX at byte %d\n", shownDiskNum(ak),
                  sectorOf(ak), hexDisk(ak), static_cast<unsigned long long>(ak.getSector()), shownDiskNum(bk),
                  sectorOf(bk), hexDisk(bk), static_cast<unsigned long long>(bk.getSector()), i % ss);
  }
  delete aP;
  delete bP;
}

void DoBlock(int fd, DiskAddr96 da, int nSubblocks, StripeGroup *sgP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int n = nSubblocks == 0 ? d.subblocksPerFullBlock : nSubblocks;
  if (n < 1 || n > d.subblocksPerFullBlock)
  {
    (void)cprintf(fd, 0, 0, "Invalid subblock count %d: it must lie in 0 to %d.\n", nSubblocks,
                  d.subblocksPerFullBlock);
    return;
  }
  const int ss = dbSectorSize(sgP);
  const int bytes = n * d.subblockSize;
  Buffer *bufP = newDbBuffer(bytes, DbBufData);
  if (bufP == nullptr)
    return;
  memset(dataOf(bufP), 0, bytes);
  (void)cprintf(fd, 0, 0, "Data block %d:%lld:\n", shownDiskNum(da), sectorOf(da));
  Errno err = sgP->readDA(da, bytes / ss, bufP, 0);
  if (err != E_OK)
    readFailed(fd, err, da);
  else
    dumpBuffer(fd, bufP, bytes, 1);
  delete bufP;
}
