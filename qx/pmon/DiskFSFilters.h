// The cluster, file system and disk filter of the disk requests ("ds f",
// "dst f"): up to three pairs of keyword ("cl", "fs", "d") and value.
#ifndef QX_PMON_DISKFSFILTERS_H
#define QX_PMON_DISKFSFILTERS_H

#include <string>

#include "qx/classes/basic/Errno.h"

struct Disk_FS_Filters
{
  std::string cluster;  // empty: any
  std::string fs;
  std::string disk;
  bool hasCluster = false, hasFs = false, hasDisk = false;

  // 0, or 216 for more than six words, a keyword without value or an
  // unknown keyword.  A keyword given twice keeps its last value.
  [[nodiscard]] Errno populate(const char *text);
};

#endif
