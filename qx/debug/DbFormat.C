// The debugger's shared texts (DbFormat.h).
#include "qx/debug/DbFormat.h"

#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"

namespace {

enum class Special
{
  None,
  Null,
  Broken,
  Ditto,
};

Special specialOf(const DiskAddr96 &da)
{
  if (da == *DiskAddr96::invalidDiskAddrP)
    return Special::Null;
  if (da == *DiskAddr96::brokenDiskAddrP)
    return Special::Broken;
  if (da == *DiskAddr96::dittoDiskAddrP)
    return Special::Ditto;
  return Special::None;
}

// "P " and "S " for the preallocated and SAN flags; none on a marker.
const char *flagP(const DiskAddr96 &da)
{
  return !da.isMarker() && (da.diskNum.get() & DA_FLAG_PREALLOC) != 0 ? "P " : "";
}
const char *flagS(const DiskAddr96 &da)
{
  return !da.isMarker() && (da.diskNum.get() & DA_FLAG_SAN) != 0 ? "S " : "";
}

char permBit(unsigned mode, unsigned bit, char c)
{
  return (mode & bit) != 0 ? c : '-';
}

char execBit(unsigned mode, unsigned special, unsigned exec, char both, char onlySpecial)
{
  if ((mode & special) != 0)
    return (mode & exec) != 0 ? both : onlySpecial;
  return (mode & exec) != 0 ? 'x' : '-';
}

// One field of the terse listing or one line of the verbose one.
void printEntry(int fd, int index, const DiskAddr96 &da, int terse)
{
  const long long sector = static_cast<long long>(da.getSector());
  switch (specialOf(da))
  {
    case Special::Null:
      (void)cprintf(fd, 0, 0, terse ? " %4d: (null)  " : "index %4d: (null)\n", index);
      return;
    case Special::Broken:
      (void)cprintf(fd, 0, 0, terse ? " %4d: (broken)" : "index %4d: (broken)\n", index);
      return;
    case Special::Ditto:
      (void)cprintf(fd, 0, 0, terse ? " %4d: (ditto) " : "index %4d: (ditto)\n", index);
      return;
    case Special::None:
      break;
  }
  if (terse)
    (void)cprintf(fd, 0, 0, " %4d: %s%s%d:%-6lld", index, flagP(da), flagS(da), shownDiskNum(da), sector);
  else
    (void)cprintf(fd, 0, 0, "index %4d: %s%s %2d:%-7lld = 0x%04X:%08llX\n", index, flagP(da)[0] ? "P" : " ",
                  flagS(da)[0] ? "S" : " ", shownDiskNum(da), sector, static_cast<unsigned>(shownDiskNum(da)),
                  static_cast<unsigned long long>(sector));
}

}  // namespace

bool isDbMarkerAddr(const DiskAddr96 &da)
{
  return specialOf(da) != Special::None;
}

void printSlotAddr(int fd, const DiskAddr96 &da)
{
  switch (specialOf(da))
  {
    case Special::Null:
      (void)cprintf(fd, 0, 0, " (null)");
      return;
    case Special::Ditto:
      (void)cprintf(fd, 0, 0, " (ditto)");
      return;
    case Special::Broken:
      (void)cprintf(fd, 0, 0, " (broken)");
      return;
    case Special::None:
      break;
  }
  (void)cprintf(fd, 0, 0, " %s%s%d:%-6lld", (da.diskNum.get() & DA_FLAG_PREALLOC) ? "P " : "",
                (da.diskNum.get() & DA_FLAG_SAN) ? "S " : "", shownDiskNum(da),
                static_cast<long long>(da.getSector()));
}

int shownDiskNum(const DiskAddr96 &da)
{
  const uint32_t w = da.diskNum.get();
  return w == 0xFFFFFFFFu ? -1 : static_cast<int>(w & DA_DISK_MASK);
}

char *pmode(unsigned mode, char *buf)
{
  switch (mode & 0xF000u)
  {
    case 0x8000u: buf[0] = '-'; break;
    case 0x4000u: buf[0] = 'd'; break;
    case 0xA000u: buf[0] = 'l'; break;
    case 0x1000u: buf[0] = 'p'; break;
    case 0x2000u: buf[0] = 'c'; break;
    case 0x6000u: buf[0] = 'b'; break;
    case 0xC000u: buf[0] = 's'; break;
    default: buf[0] = '?'; break;
  }
  buf[1] = permBit(mode, 0400, 'r');
  buf[2] = permBit(mode, 0200, 'w');
  buf[3] = execBit(mode, 04000, 0100, 's', 'S');
  buf[4] = permBit(mode, 040, 'r');
  buf[5] = permBit(mode, 020, 'w');
  buf[6] = execBit(mode, 02000, 010, 's', 'S');
  buf[7] = permBit(mode, 04, 'r');
  buf[8] = permBit(mode, 02, 'w');
  buf[9] = execBit(mode, 01000, 01, 't', 'T');
  buf[10] = '\0';
  return buf;
}

char *printRepDA(RepDiskAddr rda, char *buf)
{
  if (rda.isBroken())
    return strcpy(buf, "Broken");
  if (rda.isDITTO())
    return strcpy(buf, "Ditto");
  const int n = rda.nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS ? RepDiskAddr::MAX_REPLICAS : rda.nValidDiskAddrs;
  if (n == 0)
    return strcpy(buf, "Null");
  int len = snprintf(buf, RepDATextLen, "Ok N=%d", n);
  for (int i = 0; i < n && len > 0 && len < RepDATextLen; i++)
  {
    const DiskAddr96 &da = rda.da[i];
    const Special s = specialOf(da);
    if (s == Special::None)
      len += snprintf(buf + len, RepDATextLen - len, " %s%s%d:%-6lld", flagP(da), flagS(da), shownDiskNum(da),
                      static_cast<long long>(da.getSector()));
    else
      len += snprintf(buf + len, RepDATextLen - len, "%s",
                      s == Special::Null ? "null" : s == Special::Ditto ? "ditto" : "broken");
  }
  return buf;
}

void DumpDiskAddrs(int fd, DiskAddrContainer dac, int count, int terse)
{
  int onLine = 0;
  bool skipping = false;
  DiskAddr96 last;
  bool haveLast = false;
  auto endField = [&] {
    if (terse && ++onLine == 4)
    {
      (void)cprintf(fd, 0, 0, "\n");
      onLine = 0;
    }
  };
  for (int i = 0; i < count; i++)
  {
    const DiskAddr96 da = dac[i];
    // A member of a run is left out when the one after it is equal too;
    // the first left out shows as an ellipsis.
    if (haveLast && da == last && i + 1 < count && dac[i + 1] == da)
    {
      if (!skipping)
      {
        (void)cprintf(fd, 0, 0, terse ? "       ...     " : "            ...\n");
        endField();
      }
      skipping = true;
      continue;
    }
    skipping = false;
    printEntry(fd, i, da, terse);
    endField();
    last = da;
    haveLast = true;
  }
  if (terse && onLine != 0)
    (void)cprintf(fd, 0, 0, "\n");
}
