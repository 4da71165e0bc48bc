// The storage-pool table (PoolTable.h).
#include "qx/util/migrate/PoolTable.h"

#include <errno.h>

#include <vector>

#include "qx/libkova/libkova.h"

int loadPoolTable(PoolTable &table, const char *rootPath)
{
  int cursor = 0;
  int count = 0;
  if (kova_statfspool(rootPath, &cursor, 0, &count, nullptr) != 0)
    return errno != 0 ? errno : EIO;
  if (count <= 0)
    return 0;
  std::vector<kova_statfspool_rec> recs(static_cast<size_t>(count));
  cursor = 0;
  int got = count;
  if (kova_statfspool(rootPath, &cursor, 0, &got, recs.data()) != 0)
    return errno != 0 ? errno : EIO;
  if (got < 0 || got > count)
    got = count;
  for (int i = 0; i < got; i++)
  {
    const kova_statfspool_rec &r = recs[static_cast<size_t>(i)];
    char name[256] = {};
    std::string poolName = kova_getpoolname(rootPath, r.poolId, name, sizeof name) == 0 && name[0] != '\0'
                               ? std::string(name)
                               : std::to_string(r.poolId);
    const uint64_t factor = r.blockSize / 1024;
    PoolFigures &f = table[poolName];
    f.total = r.totalDataBlocks * factor;
    f.used = static_cast<int64_t>(f.total - r.freeDataBlocks * factor);
    f.dataPool = (r.flags & kPoolHoldsData) != 0;
  }
  return 0;
}

double poolOccupancy(const PoolFigures &f)
{
  if (f.total == 0)
    return 0;
  return static_cast<double>(f.used) * 100.0 / static_cast<double>(f.total);
}

void printPoolTable(const PoolTable &table, FILE *out)
{
  for (const auto &[name, f] : table)
    if (f.dataPool)
      fprintf(out, "%s\t%lld\t%lld\t%f%%\n", name.c_str(), static_cast<long long>(f.used),
              static_cast<long long>(f.total), poolOccupancy(f));
}
