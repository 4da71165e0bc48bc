#include "qx/log/tests/logMgrDouble.h"

#include <map>
#include <mutex>

#include "qx/stripe/SGMgrRequests.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MaxSpares = 16;

struct LogGroupRecord
{
  RepDiskAddr assigned;
  DiskAddr96 spares[MaxSpares];
  int nSpares = 0;
  // Files of the group the manager's list no longer holds.
  DiskAddr96 dropped[MaxSpares];
  int nDropped = 0;
};

bool droppedIn(const LogGroupRecord &rec, const DiskAddr96 &a)
{
  for (int i = 0; i < rec.nDropped; i++)
    if (rec.dropped[i] == a)
      return true;
  return false;
}

std::mutex tableLock;
std::map<StripeGroup *, LogGroupRecord> table;

bool realAddr(const DiskAddr96 &a)
{
  return !a.isMarker() && !(a == *DiskAddr96::invalidDiskAddrP);
}

template <typename F> Errno withRecord(StripeGroup *sgP, F f)
{
  std::lock_guard<std::mutex> g(tableLock);
  return f(table[sgP]);
}

// The first pooled spare on a disk other than those of the log group, or
// none (the manager's answer when it has no spare).
Errno getSpare(StripeGroup *sgP, int, DiskAddr96 oldAddr, DiskAddr96 *newP)
{
  *newP = *DiskAddr96::invalidDiskAddrP;
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    // The old replica is no longer in the group.
    if (droppedIn(rec, oldAddr))
      return E_CONFIGCHANGE;
    for (int i = 0; i < rec.nSpares; i++)
    {
      bool clash = false;
      for (int r = 0; r < rec.assigned.nValidDiskAddrs; r++)
        clash = clash || rec.assigned.extract(r).getDiskNum() == rec.spares[i].getDiskNum();
      if (clash)
        continue;
      *newP = rec.spares[i];
      rec.spares[i] = rec.spares[--rec.nSpares];
      return E_OK;
    }
    return E_OK;
  });
}

Errno releaseSpare(StripeGroup *sgP, DiskAddr96 spare)
{
  return logMgrAddSpare(sgP, spare);
}

Errno changeGroup(StripeGroup *sgP, DiskAddr96 oldAddr, DiskAddr96 newAddr)
{
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    bool haveOld = realAddr(oldAddr), haveNew = realAddr(newAddr);
    if (!haveOld && !haveNew)
      return E_INVAL;
    int at = -1;
    for (int r = rec.assigned.nValidDiskAddrs - 1; haveOld && r >= 0 && at < 0; r--)
      if (rec.assigned.extract(r) == oldAddr)
        at = r;
    if (haveOld && at < 0)
      return E_CONFIGCHANGE;
    // A dropped file leaving the group: the manager finds that made.
    if (haveOld && !haveNew && droppedIn(rec, oldAddr))
    {
      rec.assigned.remove(at);
      return E_OK;
    }
    if (!haveOld)
    {
      if (rec.assigned.nValidDiskAddrs >= RepDiskAddr::MAX_REPLICAS)
        return E_CONFIGCHANGE;
      rec.assigned.append(newAddr);
    }
    else if (haveNew)
      rec.assigned.replace(at, newAddr);
    else
      rec.assigned.remove(at);
    return E_OK;
  });
}

}  // namespace

void installLogMgrDouble()
{
  sgMgrRequests.getSpareLogFile = getSpare;
  sgMgrRequests.releaseSpareLogFile = releaseSpare;
  sgMgrRequests.changeLogGroup = changeGroup;
  sgMgrRequests.logGroupAddr = logMgrAssignedLogAddr;
}

RepDiskAddr logMgrAssignedLogAddr(StripeGroup *sgP)
{
  RepDiskAddr out;
  (void)withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    out = rec.assigned;
    return E_OK;
  });
  return out;
}

void logMgrAssignLog(StripeGroup *sgP, const RepDiskAddr &addr)
{
  (void)withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    rec.assigned = addr;
    return E_OK;
  });
}

Errno logMgrDropFile(StripeGroup *sgP, DiskAddr96 file)
{
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    if (rec.nDropped == MaxSpares)
      return E_NOMEM;
    rec.dropped[rec.nDropped++] = file;
    return E_OK;
  });
}

Errno logMgrAddSpare(StripeGroup *sgP, DiskAddr96 spare)
{
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    if (rec.nSpares == MaxSpares)
      return E_NOMEM;
    rec.spares[rec.nSpares++] = spare;
    return E_OK;
  });
}

void logMgrForget(StripeGroup *sgP)
{
  std::lock_guard<std::mutex> g(tableLock);
  table.erase(sgP);
}
