// The ranking of repair results and their counts (RepairResult.h).
#include "qx/fs/RepairResult.h"

#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

struct RepairRank
{
  Errno code;
  int severity;
};

// Every result that is not fatal; anything else ranks 7.
const RepairRank RepairRanks[] = {
  {E_OK, 0}, {219, 1}, {220, 2}, {221, 3}, {E_NOBALAVAIL, 4}, {226 /* lost */, 5}, {218, 6},
};

const int FatalSeverity = 7;

}  // namespace

int ErrorSeverity(int, Errno err)
{
  for (const RepairRank &r : RepairRanks)
    if (r.code == err)
      return r.severity;
  return FatalSeverity;
}

bool IsFatalRepairError(int repairFlags, Errno err, Errno *worstP)
{
  const int sev = ErrorSeverity(repairFlags, err);
  if (sev > ErrorSeverity(repairFlags, *worstP))
    *worstP = err;
  return sev == FatalSeverity;
}

bool IsSevereRepairError(int repairFlags, Errno err) { return ErrorSeverity(repairFlags, err) > 5; }

bool ErrorDetails::update(int32_t inodeNum, int32_t snapId, Errno result)
{
  TRACE_X(TRACE_fs, 3, 0x52504455, "ErrorDetails::update: inode %d snap %d result %d\n", inodeNum, snapId,
          static_cast<int>(result));
  total++;
  switch (result)
  {
    case E_OK: ok++; break;
    case 218: avail++; break;
    case 226 /* lost */: brok++; break;
    case 219: repg++; break;
    case 220: reps++; break;
    case 221:
    case E_NOBALAVAIL: bal++; break;
    default: other++; break;
  }
  return IsFatalRepairError(0, result, &err);
}

bool ErrorDetails::merge(const ErrorDetails &o)
{
  avail += o.avail;
  brok += o.brok;
  repg += o.repg;
  reps += o.reps;
  bal += o.bal;
  other += o.other;
  ok += o.ok;
  total += o.total;
  return IsFatalRepairError(0, o.err, &err);
}

void ErrorDetails::display() const
{
  dprintf("total %d: OK %d avail %d brok %d repg %d reps %d bal %d other %d, err %d\n", total, ok, avail, brok, repg,
          reps, bal, other, static_cast<int>(err));
}
