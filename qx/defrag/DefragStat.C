// The fragment counters of a pass's scan (DefragStat.h).
#include "qx/defrag/DefragStat.h"

#include <limits.h>

#include "qx/cfgmgr/CmdTerminal.h"

void defragStat::add(int *counterP, int64_t n)
{
  if (n <= 0)
    return;
  const int64_t sum = static_cast<int64_t>(*counterP) + n;
  *counterP = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

int defragStat::total() const
{
  const int64_t sum = static_cast<int64_t>(nDataFragms) + nDirBlocks + nIndBlocks;
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

void defragStat::display(int sock) const
{
  (void)cprintf(sock, -1, -1, "\n*** File System Fragmentation Statistics ***\n");
  (void)cprintf(sock, -1, -1, "nTotalFragms %d = %d (data) + %d (dir) + %d (indBlk)\n", total(), nDataFragms,
                nDirBlocks, nIndBlocks);
}
