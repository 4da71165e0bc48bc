#include "qx/log/logMgrStandIn.h"

#include <map>
#include <mutex>

#include "qx/stripe/StripeGroup.h"

namespace {

const int MaxSpares = 16;

struct LogGroupRecord
{
  RepDiskAddr assigned;
  DiskAddr96 spares[MaxSpares];
  int nSpares = 0;
};

// The records of every stripe group.  Entries are created on first use and
// never move while the map lock is held; the fields are guarded by the
// stripe group's descMutex, taken inside the map lock (a leaf lock).
std::mutex tableLock;
std::map<StripeGroup *, LogGroupRecord> table;

bool standInRealAddr(const DiskAddr96 &a)
{
  return !a.isMarker() && !(a == *DiskAddr96::invalidDiskAddrP);
}

// Runs f on the stripe group's record under both locks.
template <typename F> Errno withRecord(StripeGroup *sgP, F f)
{
  std::lock_guard<std::mutex> g(tableLock);
  LogGroupRecord &rec = table[sgP];
  sgP->descMutex.acquire();
  Errno err = f(rec);
  sgP->descMutex.release();
  return err;
}

}  // namespace

Errno SGGetSpareLogFile(StripeGroup *sgP, int flags, DiskAddr96 oldAddr, DiskAddr96 *newP)
{
  (void)flags;
  (void)oldAddr;
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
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
    return E_NO_SPARE_LOG;
  });
}

Errno SGReleaseSpareLogFile(StripeGroup *sgP, DiskAddr96 spare)
{
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    if (rec.nSpares == MaxSpares)
      return E_NOMEM;
    rec.spares[rec.nSpares++] = spare;
    return E_OK;
  });
}

Errno SGChangeLogGroup(StripeGroup *sgP, DiskAddr96 oldAddr, DiskAddr96 newAddr)
{
  return withRecord(sgP, [&](LogGroupRecord &rec) -> Errno {
    bool haveOld = standInRealAddr(oldAddr), haveNew = standInRealAddr(newAddr);
    if (!haveOld && !haveNew)
      return E_INVAL;
    int at = -1;
    for (int r = rec.assigned.nValidDiskAddrs - 1; haveOld && r >= 0 && at < 0; r--)
      if (rec.assigned.extract(r) == oldAddr)
        at = r;
    if (haveOld && at < 0)
      return E_CONFIGCHANGE;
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

Errno logMgrAddSpare(StripeGroup *sgP, DiskAddr96 spare)
{
  return SGReleaseSpareLogFile(sgP, spare);
}

void logMgrForget(StripeGroup *sgP)
{
  std::lock_guard<std::mutex> g(tableLock);
  table.erase(sgP);
}
