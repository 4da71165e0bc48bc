// The dump form of disk addresses (fsDiskAddr.h), for the daemon's dumps.
#include <stdio.h>
#include <string.h>

#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/DebugOutput.h"

void RepDiskAddr::dump(const char *prefix) const
{
  if (prefix == nullptr)
    prefix = "";
  dprintf("%s", prefix);
  if (isNULL())
  {
    dprintf(" NULL\n");
    return;
  }
  if (isBroken())
  {
    dprintf(" BROKEN\n");
    return;
  }
  if (isDITTO())
  {
    dprintf(" DITTO\n");
    return;
  }
  dprintf(" DiskAddrs:");
  // Long addresses wrap past column 70, continuing under the prefix's end.
  const int indent = static_cast<int>(strlen(prefix));
  int col = indent + 11;
  const int n = nValidDiskAddrs <= MAX_REPLICAS ? nValidDiskAddrs : MAX_REPLICAS;
  for (int i = 0; i < n; i++)
  {
    if (col == 0)
    {
      dprintf("%*s", indent, "");
      col = indent;
    }
    const DiskAddr96 &d = da[i];
    const bool marker = d.isMarker();
    dprintf(" %s%s%d:%lld", !marker && (d.getFlags() & DA_FLAG_PREALLOC) != 0 ? "P " : "",
            !marker && (d.getFlags() & DA_FLAG_SAN) != 0 ? "S " : "", marker ? -1 : d.getDiskNum(),
            static_cast<long long>(d.getSector()));
    col += 9;
    if (col > 70)
    {
      dprintf("\n");
      col = 0;
    }
  }
  if (col != 0)
    dprintf("\n");
}

void fsDiskAddr::dump(const char *prefix) const
{
  char text[128];
  snprintf(text, sizeof text, "%s %d subblocks,", prefix != nullptr ? prefix : "", nSubblocks);
  RepDiskAddr::dump(text);
}
