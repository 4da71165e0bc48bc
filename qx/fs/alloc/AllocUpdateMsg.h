// An update, declare or relinquish report to the allocation manager as this
// node gathers it: up to 128 region records, all with the same number of
// per-disk entries, and the figures that go with them.  The request that
// sends it lays it out for the wire; the sizes below are what one message
// may take there, so a report is cut where the wire message would be.
#ifndef QX_FS_ALLOC_ALLOCUPDATEMSG_H
#define QX_FS_ALLOC_ALLOCUPDATEMSG_H

#include <stdint.h>

#include "qx/fs/alloc/allocM.h"

struct AllocUpdateMsg
{
  static const int MaxRecords = 128;
  static const int BufBytes = 33792;  // one message's buffer
  static const int FixedBytes = 48;   // header, client status, counts, pool id
  static const int OldFixedBytes = 40;
  static const int RecordBytes = 48;  // a record without its per-disk entries
  static const int PerDiskBytes = 16;
  static const int MaxPerDisk = (BufBytes - FixedBytes - RecordBytes) / PerDiskBytes;

  int32_t msgType = 0;
  AMTime amTime = 0;
  allocCStatus cStatus = {};
  int32_t poolId = 0;
  int32_t n = 0;
  int32_t nDisks = 0;  // per-disk entries of every record
  AllocRegionInfo records[MaxRecords] = {};
  // Record i's entries start at i * nDisks.
  freeInfoPerDisk perDisk[MaxPerDisk] = {};
  // Not sent.  Per record: the local changes of free space its figures
  // hold, taken out of its region's count when it was gathered; and
  // whether the manager took its figures (the send sets it).  Changes the
  // manager did not take stay this node's to count.
  int64_t carriedData[MaxRecords] = {};
  int64_t carriedMeta[MaxRecords] = {};
  bool taken[MaxRecords] = {};

  void begin(int32_t type, int32_t pool)
  {
    msgType = type;
    poolId = pool;
    amTime = 0;
    cStatus = {};
    n = 0;
    nDisks = 0;
    for (int i = 0; i < MaxRecords; i++)
    {
      carriedData[i] = carriedMeta[i] = 0;
      taken[i] = false;
    }
  }
  bool oldForm() const { return msgType >= 5 && msgType <= 7; }
  int64_t recordBytes() const { return RecordBytes + static_cast<int64_t>(PerDiskBytes) * nDisks; }
  int64_t bytes() const { return (oldForm() ? OldFixedBytes : FixedBytes) + n * recordBytes(); }
  bool roomForAnother() const { return n < MaxRecords && bytes() + recordBytes() <= BufBytes; }
};

#endif
