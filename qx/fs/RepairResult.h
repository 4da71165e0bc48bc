// The results of a repair and their ranking.  Every repair step (of one
// block, one file, a reserved metadata file, a whole file system) ends in
// an Errno; steps are merged by severity, the most severe result is kept,
// and only a fatal one stops a walk.
#ifndef QX_FS_REPAIRRESULT_H
#define QX_FS_REPAIRRESULT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The results ranked (besides 0): 219 the wanted replication exceeds the
// failure groups available, 220 not enough space for the wanted replicas,
// 221 not enough space or disks to balance, 222 (E_NOBALAVAIL) no
// balanced placement, 226 data or metadata lost, 218 too many disks
// unavailable; every other code is fatal.  226 is E_DATA_LOST and 218
// E_NO_REPLICA of the stripe group's I/O.
// Vital metadata (the inode file's inode, a snapshot's entry) cannot be
// reached.
const Errno E_VITAL_LOST = 228;

// The severity of a result, 0 (done) to 7 (any code outside the ranking);
// the repair flags play no part.
int ErrorSeverity(int repairFlags, Errno err);
// Replaces *worstP by err when err is strictly more severe; whether err is
// fatal (severity 7).
bool IsFatalRepairError(int repairFlags, Errno err, Errno *worstP);
// Whether err is severe (above 5): the commands that restripe, change,
// delete or replace disks test a file system repair's result with it.
bool IsSevereRepairError(int repairFlags, Errno err);

// The counts of one repair run by result category, and its most severe
// result.  All zero at the start of a run.
class ErrorDetails
{
 public:
  int32_t avail = 0;  // 218
  int32_t brok = 0;   // 226
  int32_t repg = 0;   // 219
  int32_t reps = 0;   // 220
  int32_t bal = 0;    // 221, 222
  int32_t other = 0;  // any other nonzero result
  int32_t ok = 0;     // 0
  int32_t total = 0;  // every result
  Errno err = E_OK;   // the most severe result seen

  // Counts one result of the inode (-2 a failed block read, -3 a failed
  // log force) of the snapshot; whether the result is fatal.
  bool update(int32_t inodeNum, int32_t snapId, Errno result);
  // Adds the other record's counters and keeps the more severe err;
  // whether the other's err is fatal.
  bool merge(const ErrorDetails &o);
  // "total %d: OK %d avail %d brok %d repg %d reps %d bal %d other %d,
  // err %d\n" on the debug output.
  void display() const;
  // The run's report on the command tool (RepairReport.C): success, or
  // the failed files' headline (the attention wording when asked and no
  // data is unavailable or unreadable) and a line per category, with its
  // count unless it holds every failed file; err's text after the last.
  // The first failure of the connection.
  [[nodiscard]] Errno print(int sock, StripeGroup *sgP, bool attention) const;
};

// "%5d file:  " or "%5d files: " on the tool's error output.
[[nodiscard]] Errno PrintFileCount(int sock, int count);

#endif
