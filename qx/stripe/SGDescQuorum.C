// Which disks hold the counted replicas of the file system descriptor and
// how many of them a read and a write must reach.  Replicas go first to
// reachable in-use disks, one failure group after the other (groups and
// disks holding metadata first, then the lowest index); spare disks fill
// the set up to the write quorum; beyond it, in-use disks that cannot be
// reached now are preferred to spares, again one failure group at a time.
// Every read quorum then meets every write quorum.
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

namespace {

enum : uint8_t
{
  NotCandidate = 0,
  Primary = 1,  // reachable and in use
  Spare = 2,    // reachable, not in use
  Absent = 3,   // in use, not reachable
};

bool reachable(const SGDiskData *d)
{
  return d->availability != DiskUnavailable && d->status != BeingDeleted && d->status != BeingDeletedP &&
         d->status != ReferencesBeingRemoved;
}

bool inUse(const SGDiskData *d)
{
  return d->status == InUse || d->status == Replacement;
}

// The work arrays of one assignment, freed on every path.
struct QuorumWork
{
  uint8_t *cls = nullptr;        // per disk
  uint8_t *taken = nullptr;      // per disk: holds a replica
  uint8_t *groupMeta = nullptr;  // per group: a disk holds metadata
  uint8_t *passP = nullptr;      // per group: in the primary pass
  uint8_t *passA = nullptr;      // per group: in the absent pass
  bool ok = false;

  QuorumWork(int nDisks, int nGroups)
  {
    size_t d = static_cast<size_t>(nDisks > 0 ? nDisks : 1);
    size_t g = static_cast<size_t>(nGroups > 0 ? nGroups : 1);
    cls = static_cast<uint8_t *>(calloc(d, 1));
    taken = static_cast<uint8_t *>(calloc(d, 1));
    groupMeta = static_cast<uint8_t *>(calloc(g, 1));
    passP = static_cast<uint8_t *>(calloc(g, 1));
    passA = static_cast<uint8_t *>(calloc(g, 1));
    ok = cls != nullptr && taken != nullptr && groupMeta != nullptr && passP != nullptr && passA != nullptr;
  }
  ~QuorumWork()
  {
    free(cls);
    free(taken);
    free(groupMeta);
    free(passP);
    free(passA);
  }
  QuorumWork(const QuorumWork &) = delete;
  QuorumWork &operator=(const QuorumWork &) = delete;
};

}  // namespace

Errno StripeGroupDesc::assignQuorums(short *readQP, short *writeQP, short *extraWeightP, short *weights) const
{
  int nDisks = nDiskDataItems < 0 ? 0 : nDiskDataItems > MAX_DISKS_PER_SG ? MAX_DISKS_PER_SG : nDiskDataItems;
  int nGroups = nFailureGroups < 0 ? 0 : nFailureGroups > MAX_DISKS_PER_SG ? MAX_DISKS_PER_SG : nFailureGroups;
  QuorumWork w(nDisks, nGroups);
  if (!w.ok)
    return E_NOMEM;

  auto holdsMeta = [&](int i) {
    Bit b = ZeroBit;
    return metadataDisksBitmapP != nullptr && metadataDisksBitmapP->getValue(i, &b) == E_OK && b == OneBit;
  };
  auto groupOf = [&](int i) { return diskDataPP[i]->fgIndex; };

  // 1. Classify.
  int p = 0, s = 0, a = 0, gp = 0, ga = 0;
  for (int i = 0; i < nDisks; i++)
  {
    weights[i] = 0;
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr || d->status == NotInUse)
      continue;
    int g = d->fgIndex;
    bool grouped = g >= 0 && g < nGroups;
    if (reachable(d) && inUse(d) && grouped)
    {
      w.cls[i] = Primary;
      p++;
      gp += !w.passP[g];
      w.passP[g] = 1;
    }
    else if (reachable(d) && !inUse(d))
    {
      w.cls[i] = Spare;
      s++;
    }
    else if (!reachable(d) && inUse(d) && grouped)
    {
      w.cls[i] = Absent;
      a++;
      ga += !w.passA[g];
      w.passA[g] = 1;
    }
    if (grouped && holdsMeta(i))
      w.groupMeta[g] = 1;
  }

  // 2. The size of the set and its quorums.
  int r = p + s;
  int n, rq, wq;
  if (gp + ga >= 10 && gp >= 4)
    n = 6, rq = 3, wq = 4;
  else if (gp + ga >= 5 && gp >= 3)
    n = 5, rq = 3, wq = 3;
  else if (r + a >= 3 && r >= 2)
    n = 3, rq = 2, wq = 2;
  else if (r >= 1)
    n = rq = wq = r;
  else
    return E_NO_REPLICA;

  // 3. Assign.
  auto unassignedIn = [&](int g, uint8_t kind) {
    for (int i = 0; i < nDisks; i++)
      if (w.cls[i] == kind && !w.taken[i] && groupOf(i) == g)
        return true;
    return false;
  };
  auto refill = [&](uint8_t *pass, uint8_t kind) {
    bool any = false;
    for (int g = 0; g < nGroups; g++)
    {
      pass[g] = unassignedIn(g, kind) ? 1 : 0;
      any = any || pass[g];
    }
    return any;
  };
  auto pickGroup = [&](uint8_t *pass, bool metaFirst) {
    int found = -1;
    for (int g = 0; g < nGroups; g++)
      if (pass[g] && (found < 0 || (metaFirst && w.groupMeta[g] && !w.groupMeta[found])))
        found = g;
    if (found >= 0)
      pass[found] = 0;
    return found;
  };
  auto countUnassigned = [&](uint8_t kind) {
    int c = 0;
    for (int i = 0; i < nDisks; i++)
      c += w.cls[i] == kind && !w.taken[i];
    return c;
  };

  int assigned = 0, sinceRestart = 0;
  bool absentUsable = a > 0;
  while (assigned < n)
  {
    uint8_t kind = NotCandidate;
    int group = -1;  // -1: every disk of the kind
    bool haveSet = true;
    bool anyPassP = false;
    for (int g = 0; g < nGroups && !anyPassP; g++)
      anyPassP = w.passP[g] != 0;
    if (anyPassP)
    {
      kind = Primary;
      group = pickGroup(w.passP, true);
    }
    else if (assigned < p)
    {
      refill(w.passP, Primary);
      continue;
    }
    else if (assigned < wq || !absentUsable || countUnassigned(Absent) == 0)
      kind = Spare;
    else
    {
      kind = Absent;
      group = pickGroup(w.passA, false);
      haveSet = group >= 0;
    }

    int chosen = -1;
    if (haveSet)
      for (int i = 0; i < nDisks; i++)
        if (w.cls[i] == kind && !w.taken[i] && (group < 0 || groupOf(i) == group) &&
            (chosen < 0 || (holdsMeta(i) && !holdsMeta(chosen))))
          chosen = i;
    if (chosen >= 0)
    {
      w.taken[chosen] = 1;
      weights[chosen] = 1;
      assigned++;
      sinceRestart++;
      continue;
    }
    // No candidate: a new pass over both kinds.
    LOGASSERT(sinceRestart > 0);
    sinceRestart = 0;
    refill(w.passP, Primary);
    if (!refill(w.passA, Absent))
      absentUsable = false;
  }
  *readQP = static_cast<short>(rq);
  *writeQP = static_cast<short>(wq);
  *extraWeightP = 0;
  return E_OK;
}

Errno StripeGroupDesc::assignQuorums()
{
  short *weights = static_cast<short *>(calloc(MAX_DISKS_PER_SG, sizeof(short)));
  if (weights == nullptr)
    return E_NOMEM;
  short rq = 0, wq = 0, extra = 0;
  Errno err = assignQuorums(&rq, &wq, &extra, weights);
  if (err == E_OK)
  {
    readQuorum[0] = readQuorum[1] = rq;
    writeQuorum[0] = writeQuorum[1] = wq;
    catQuorumWeight[0] = catQuorumWeight[1] = extra;
    for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
      if (diskDataPP[i] != nullptr)
        diskDataPP[i]->quorumWeight[0] = diskDataPP[i]->quorumWeight[1] = weights[i];
  }
  free(weights);
  return err;
}
