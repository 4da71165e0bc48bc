// DiskIOHistory: the daemon's ring of its most recent recorded disk
// requests, for problem analysis (printed by the dump command).  A ring of
// N slots holds the last N - 1 requests; the slot at `next` is never part
// of the history.
#ifndef QX_DISK_DISKIOHISTORY_H
#define QX_DISK_DISKIOHISTORY_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/DiskIOParms.h"
#include "qx/tasking/synch.h"

// Flag bits of an entry besides the caller's.
const uint16_t IOH_WRITE = 0x8000;
const uint16_t IOH_NSD_CLIENT = 0x1000;

struct DiskIOHistoryEntry
{
  uint16_t flags;
  uint16_t bufType;
  int32_t diskNum;
  int64_t sector;
  HiResTime startTime;
  HiResTime duration;
  int16_t nSectors;
  int16_t err;
  int32_t tag32;
  int64_t tag64;
  DiskUID diskUID;
  uint32_t nsdServerIp;
};

class DiskIOHistory
{
 public:
  DiskIOHistory(int size, Errno *errP);
  ~DiskIOHistory();
  DiskIOHistory(const DiskIOHistory &) = delete;
  DiskIOHistory &operator=(const DiskIOHistory &) = delete;

  Errno changeSize(int newSize);
  void emptyQueue();
  void addIO(int ioFlags, const MBDoDiskIOParms *doioP);
  void printQueue();

  // The daemon's history (created by Disk::classInit).
  static DiskIOHistory *theHistoryP;

 private:
  int tableSize;
  DiskIOHistoryEntry *table;
  DiskIOHistoryEntry *tableEnd;
  DiskIOHistoryEntry *next;
  DiskIOHistoryEntry *oldest;
  ThMutex mutex;
};

#endif
