// The storage-pool table of a run: every pool's size and occupancy in KB,
// from kova_statfspool; the decision scan moves the occupancy as it
// chooses files, so the table printed after it is the prediction.
#ifndef QX_UTIL_MIGRATE_POOLTABLE_H
#define QX_UTIL_MIGRATE_POOLTABLE_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>

struct PoolFigures
{
  uint64_t total = 0;  // KB
  int64_t used = 0;    // KB
  bool dataPool = false;
};

using PoolTable = std::map<std::string, PoolFigures>;

// 0, or the errno of kova_statfspool.
int loadPoolTable(PoolTable &table, const char *rootPath);
// One line per data pool in name order: name, used, total, percent.
void printPoolTable(const PoolTable &table, FILE *out);
// used * 100 / total; 0 for a pool of no size.
double poolOccupancy(const PoolFigures &f);

#endif
