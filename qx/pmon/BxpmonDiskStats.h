// The disk statistics requests: "ds" and "dst" (per disk, with a filter),
// "fs" (per file system) and "ns" (the node), from the disks of the file
// systems mounted here.
#ifndef QX_PMON_BXPMONDISKSTATS_H
#define QX_PMON_BXPMONDISKSTATS_H

#include <string>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/pmon/DiskFSFilters.h"
#include "qx/pmon/exporter/EEReply.h"

class Bxpmon_Disk_Statistics;
struct BxpmonNodeNugget;

const double kBxpmonNoTime = 1e308;  // a shortest time never set

// One disk's figures as an answer shows them, or the sum over several.
struct BxpmonDiskFigures
{
  std::string name = "*";
  double tw[2] = {0, 0}, qt[2] = {0, 0}, ltw[2] = {0, 0}, lqt[2] = {0, 0};
  double stw[2] = {kBxpmonNoTime, kBxpmonNoTime}, sqt[2] = {kBxpmonNoTime, kBxpmonNoTime};
  unsigned long long bytes[2] = {0, 0};
  unsigned ops[2] = {0, 0};

  static double seconds(const HiResTime &t, bool shortest);
  void read(const char *diskName, const Bxpmon_Disk_Statistics &s);
  void combine(const BxpmonDiskFigures &o);
};

// The three lines of one disk answer (two numbers a direction with
// bxpmonShortDisk); `ident` is the disk's identification after the time
// fields, beginning with a blank.
[[nodiscard]] Errno bxpmonDiskAnswer(const char *request, const BxpmonNodeNugget &me, const char *ident,
                                     const BxpmonDiskFigures &d, unsigned flags, EEReply *replyP);

// kind 0 per disk, 1 per file system, 2 per node; filterP for kind 0 only.
[[nodiscard]] Errno processBxpmon_nodeStats(int kind, const char *request, unsigned flags, EEReply *replyP,
                                            const Disk_FS_Filters *filterP);

#endif
