// The load statistics a node reports to the cluster manager, which
// weighs them when it chooses a file system's manager: those of one file
// system as its token-serving node sees them, and those of one node.
// Both travel in service-1 messages in the sender's byte order.
#ifndef QX_CFGMGR_LOADSTATS_H
#define QX_CFGMGR_LOADSTATS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"

// Load statistics of one file system as its token-serving node sees them.
struct SgNewHomeStats
{
  DiskUID id;
  uint64_t tmSpace;    // token memory the file system's tokens take
  uint64_t freeSpace;  // free token memory of the reporting node
  uint32_t tmRequests;
  uint32_t cpuUsage;   // percent
  uint32_t totalTmRequests;
  uint32_t pad;
};
static_assert(sizeof(SgNewHomeStats) == 40);
static_assert(offsetof(SgNewHomeStats, tmSpace) == 8 && offsetof(SgNewHomeStats, freeSpace) == 16);
static_assert(offsetof(SgNewHomeStats, tmRequests) == 24 && offsetof(SgNewHomeStats, cpuUsage) == 28);
static_assert(offsetof(SgNewHomeStats, totalTmRequests) == 32);

// Load statistics of one node.  `grade` is 0 when sent; the cluster
// manager's scratch while it chooses a manager.
struct newHomeStats
{
  uint64_t freeSpace;
  uint32_t pctFreeSpace;
  uint32_t cpuUsage;
  uint32_t totalTmRequests;
  uint32_t grade;
  uint64_t totalTmSpace;
};
static_assert(sizeof(newHomeStats) == 32);
static_assert(offsetof(newHomeStats, pctFreeSpace) == 8 && offsetof(newHomeStats, cpuUsage) == 12);
static_assert(offsetof(newHomeStats, totalTmRequests) == 16 && offsetof(newHomeStats, grade) == 20);
static_assert(offsetof(newHomeStats, totalTmSpace) == 24);

#endif
