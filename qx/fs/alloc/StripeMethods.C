// The stripe methods of a file allocator (StripeMethods.h).
#include "qx/fs/alloc/StripeMethods.h"

#include <math.h>

#include <new>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/RandomDraw.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

const double TwoPow31 = 2147483648.0;
const int64_t RandMax = 2147483647;

inline void count(int32_t *c) { __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }

// Bitmaps of the method have one bit per disk, and at least one.
inline int bitsFor(int nDisks) { return nDisks > 0 ? nDisks : 1; }

void invalidWeight(const BaseStripeMethod *m, int d)
{
  const RestripeDiskData *e = d >= 0 && d < m->resDataP->nEntries ? &m->resDataP->diskP[d] : nullptr;
  TRACE_X(TRACE_alloc, 1, 0x4A1C0301, "getRandomTargetDisk 0x%lX invalid disk %d prob %f seq %f\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m)), d, e != nullptr ? e->diskProb : -666.0,
          e != nullptr ? e->seqProb : -666.0);
  LOGASSERT_RC(false, d, 0);
}

}  // namespace

BaseStripeMethod *newStripeMethod(FileAllocator *faP, StripeMethod method, unsigned, int restrictedDisk)
{
  LOGASSERT_TEXT(((method != StripeRestricted) && (restrictedDisk == -1)) ||
                   ((method == StripeRestricted) && (restrictedDisk != -1)),
                 "((stripeMethod != StripeRestricted) && (restrictedAllocationDisk == -1)) || ((stripeMethod == "
                 "StripeRestricted) && (restrictedAllocationDisk != -1))");
  BaseStripeMethod *m = nullptr;
  if (method == StripeRestricted)
  {
    auto *r = new (std::nothrow) RestrictedStripeMethod;
    if (r != nullptr)
      r->restrictedAllocationDisk = restrictedDisk;
    m = r;
  }
  else if (method >= StripeBalancedRandom && method <= StripeBalancedRandomCapacity)
    m = new (std::nothrow) RoundRobinStripeMethod;
  if (m != nullptr)
    m->faP = faP;
  return m;
}

// ---- The base: restripe data

BaseStripeMethod::~BaseStripeMethod()
{
  discardRestripeData();
}

void BaseStripeMethod::discardRestripeData()
{
  if (resDataP == nullptr)
    return;
  delete[] resDataP->diskP;
  delete resDataP;
  resDataP = nullptr;
}

Errno BaseStripeMethod::resetBaseStripeMethod(StripeMethod method)
{
  if (resDataP != nullptr)
  {
    Errno err = resetRestripeData(method);
    if (err != E_OK)
      return err;
  }
  nDisks = faP->getSGCacheP()->getNDisks();
  return E_OK;
}

Errno BaseStripeMethod::resetRestripeData(StripeMethod method)
{
  StripeGroup *sgP = faP->sgP;
  count(resDataP == nullptr ? &sgP->restripeAllocCreates : &sgP->restripeAllocResets);
  const int n = faP->getSGCacheP()->getNDisks();
  if (resDataP != nullptr && resDataP->nEntries != n)
    discardRestripeData();
  if (resDataP == nullptr)
  {
    resDataP = new (std::nothrow) RestripeData();
    if (resDataP == nullptr)
      return E_NOMEM;
    resDataP->diskP = new (std::nothrow) RestripeDiskData[static_cast<size_t>(bitsFor(n))]();
    if (resDataP->diskP == nullptr)
    {
      discardRestripeData();
      return E_NOMEM;
    }
    resDataP->nEntries = n;
  }
  nDisks = n;
  resDataP->totAlloc = resDataP->totCap = resDataP->toMov = 0;
  resDataP->maxSeq = resDataP->curSeq = 0;
  getPerDiskAllocCounts();
  Errno err = initDiskProbability(method);
  if (err != E_OK)
    discardRestripeData();
  return err;
}

void BaseStripeMethod::cleanStripeMethod()
{
  if (resDataP == nullptr)
    return;
  count(&faP->sgP->restripeAllocDeletes);
  discardRestripeData();
}

void BaseStripeMethod::getPerDiskAllocCounts()
{
  RestripeData &r = *resDataP;
  StripeGroup *sgP = faP->sgP;
  // Capacities from the descriptor first; the block allocator is asked
  // without the descriptor mutex.
  sgP->descMutex.acquire();
  const StripeGroupDesc &desc = sgP->sgDesc;
  const int64_t sectorsPerSubblock = desc.sectorSize > 0 ? desc.subblockSize / desc.sectorSize : 0;
  for (int i = 0; i < r.nEntries; i++)
  {
    const SGDiskData *dP = desc.getDiskData(i + 1);
    r.diskP[i].cap = dP != nullptr && sectorsPerSubblock > 0 ? dP->nSectors / sectorsPerSubblock : 0;
  }
  sgP->descMutex.release();

  r.totAlloc = r.totCap = 0;
  r.maxSeq = 0;
  for (int i = 0; i < r.nEntries; i++)
  {
    RestripeDiskData &e = r.diskP[i];
    const int64_t free = faP->blockAllocP->getDiskFreeSpace(i);
    if (!faP->availDisksBitmapP->testBit(i))
    {
      e.alloc = e.cap = 0;
      continue;
    }
    if (e.cap <= 0)
      e.cap = e.alloc = 0;
    else if (free > 0 && free < e.cap)
      e.alloc = e.cap - free;
    else
      e.alloc = free >= e.cap ? 0 : e.cap;
    r.maxSeq++;
    r.totAlloc += e.alloc;
    r.totCap += e.cap;
  }
}

Errno BaseStripeMethod::initDiskProbability(StripeMethod method)
{
  RestripeData &r = *resDataP;
  const int n = r.maxSeq;
  if (n < 1 || r.totAlloc >= r.totCap)
    return E_OK;

  double T = 0;
  const bool equalShare =
    method == StripeRandom || method == StripeRoundRobin || method == StripeBalancedRoundRobin;
  if (equalShare)
  {
    // The small disks are filled first; the rest share what is left.
    T = static_cast<double>(r.totAlloc) / n;
    double prev = 0;
    int counted = 0;
    int64_t capSum = 0;
    for (;;)
    {
      int added = 0;
      for (int i = 0; i < r.nEntries; i++)
        if (prev < r.diskP[i].cap && r.diskP[i].cap <= T)
        {
          added++;
          capSum += r.diskP[i].cap;
        }
      counted += added;
      if (added == 0)
        break;
      if (r.totAlloc <= capSum || counted >= n)
        return E_OK;
      prev = T;
      T = static_cast<double>(r.totAlloc - capSum) / (n - counted);
    }
  }
  auto want = [&](const RestripeDiskData &e) {
    return equalShare ? T : static_cast<double>(e.cap) * r.totAlloc / r.totCap;
  };

  r.toMov = 0;
  for (int i = 0; i < r.nEntries; i++)
  {
    int64_t above = r.diskP[i].alloc - static_cast<int64_t>(want(r.diskP[i]));
    if (above > 0)
      r.toMov += above;
  }
  for (int i = 0; i < r.nEntries; i++)
  {
    RestripeDiskData &e = r.diskP[i];
    const double w = want(e);
    if (e.cap <= 0)
      e.diskProb = 0;
    else if (e.alloc > w)
      e.diskProb = static_cast<float>(static_cast<double>(e.alloc - static_cast<int64_t>(w)) / e.alloc);
    else if (r.toMov <= 0)
      e.diskProb = 0;  // every disk stands on its target: nothing to receive
    else
    {
      const int64_t target = w >= e.cap ? e.cap : static_cast<int64_t>(w);
      e.diskProb = static_cast<float>(static_cast<double>(e.alloc - target) / r.toMov);
    }
  }
  return E_OK;
}

int64_t BaseStripeMethod::contribution(int d) const
{
  const RestripeDiskData &e = resDataP->diskP[d];
  if (e.diskProb > 0)
    return static_cast<int64_t>(e.alloc * static_cast<double>(e.diskProb));
  return static_cast<int64_t>(resDataP->toMov * static_cast<double>(e.diskProb));
}

int BaseStripeMethod::getRandomTargetDisk(int useDiskProb, const Bitmap *candP)
{
  LOGASSERT_TEXT(resDataP != nullptr, "resDataP != __null");
  LOGASSERT_TEXT(resDataP->diskP != nullptr, "resDataP->diskP != __null");
  const int n = candP->size < resDataP->nEntries ? candP->size : resDataP->nEntries;
  auto weight = [&](int d) { return useDiskProb ? resDataP->diskP[d].diskProb : resDataP->diskP[d].seqProb; };

  float s = 0;
  int k = 0;
  int first = -1;
  for (int d = 0; d < n; d++)
  {
    if (!candP->testBit(d))
      continue;
    const float w = weight(d);
    if (w < -1 || w > 1)
      invalidWeight(this, d);
    if (w < 0)
      s += -w;
    k++;
    if (first < 0)
      first = d;
  }
  if (k == 0)
    return -1;

  if (s > 0)
  {
    // Negative weights: the disks that should receive, by their share.
    const int64_t range = s >= 1 ? RandMax : static_cast<int64_t>(s * TwoPow31);
    if (range <= 0)
      return first;  // weights too small to draw between
    float move = static_cast<float>((randomDraw() % range) / TwoPow31);
    int last = -1;
    for (int d = 0; d < n; d++)
    {
      const float w = weight(d);
      if (!candP->testBit(d) || w >= 0)
        continue;
      last = d;
      if (move <= -w)
        return d;
      move += w;
    }
    return last;  // rounding ran past the end
  }

  const float share = 1.0f / static_cast<float>(k);
  float sum = 0;
  for (int d = 0; d < n; d++)
    if (candP->testBit(d))
      sum += weight(d) + share;
  const int64_t maxInt = RandMax / (2 * bitsFor(nDisks));
  LOGASSERT_TEXT((sum >= 0.0f) && (sum <= maxInt), "(sumProb >= 0.0) && (sumProb <= maxInt)");
  const int64_t range = static_cast<int64_t>(sum * maxInt);
  if (range <= 0)
    return first;
  float move = static_cast<float>(randomDraw() % range) / static_cast<float>(maxInt);
  int last = -1;
  for (int d = 0; d < n; d++)
  {
    if (!candP->testBit(d))
      continue;
    last = d;
    const float p = weight(d) + share;
    if (move < p)
      return d;
    move -= p;
  }
  // Only rounding gets here: the draw lies below the sum.
  LOGASSERT_TEXT(last >= 0 && last < nDisks, "diskIndex < nDisks");
  return last;
}

void BaseStripeMethod::displayBase() const
{
  dprintf("   this 0x%lX ndisks %d\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), nDisks);
  if (resDataP == nullptr)
    return;
  const RestripeData &r = *resDataP;
  dprintf("   totAlloc %lld totCap %lld toMov %lld maxSeq %d curSeq %d\n", static_cast<long long>(r.totAlloc),
          static_cast<long long>(r.totCap), static_cast<long long>(r.toMov), r.maxSeq, r.curSeq);
  for (int i = 0; i < r.nEntries; i++)
  {
    const RestripeDiskData &e = r.diskP[i];
    dprintf("   disk %d alloc %lld/%lld %f%% diskProb %f seqProb %f\n", i, static_cast<long long>(e.alloc),
            static_cast<long long>(e.cap), e.cap > 0 ? static_cast<double>(e.alloc) * 100 / e.cap : 0.0,
            static_cast<double>(e.diskProb), static_cast<double>(e.seqProb));
  }
}

// ---- Round robin

RoundRobinStripeMethod::~RoundRobinStripeMethod()
{
  delete[] origCycle.fgCounter;
  delete[] replCycle.fgCounter;
  delete choosableDisksBitmapP;
  delete allocCycleBitmapP;
  delete upDisksBitmapP;
}

void RoundRobinStripeMethod::resetAllocationCycle(rr_cycle_struct *c, int recompute)
{
  if (recompute)
    Bitmap::AND(faP->availDisksBitmapP, faP->allocDisksBitmapP, allocCycleBitmapP);
  if (recompute == LeaveOutDown)
    leaveOutDownDisks();
  for (int g = 0; g < nFailureGroups; g++)
    c->fgCounter[g] = 0;
}

int RoundRobinStripeMethod::groupsIn(const Bitmap *mapP)
{
  SGDescCache *cacheP = faP->getSGCacheP();
  int n = 0;
  for (int g = 0; g < nFailureGroups; g++)
  {
    Bitmap::AND(cacheP->getFailureGroupBitmap(g), mapP, choosableDisksBitmapP);
    n += choosableDisksBitmapP->numberOfOnes > 0 ? 1 : 0;
  }
  return n;
}

void RoundRobinStripeMethod::leaveOutDownDisks()
{
  // The availability is read from the live descriptor without a lock, as
  // the allocation test of a disk is: a change under it only makes this
  // cycle's choice stale until the next recompute.
  const StripeGroupDesc &desc = faP->getSGCacheP()->sgP->sgDesc;
  Bitmap::COPY(allocCycleBitmapP, upDisksBitmapP);
  bool anyDown = false;
  for (int d = 0; d < allocCycleBitmapP->size && d < desc.nDiskDataItems; d++)
  {
    const SGDiskData *dP = desc.diskDataPP[d];
    if (allocCycleBitmapP->testBit(d) && dP != nullptr && dP->availability == DiskUnavailable)
    {
      Bit old;
      (void)upDisksBitmapP->setToZero(d, &old);
      anyDown = true;
    }
  }
  if (!anyDown)
    return;
  const int all = groupsIn(allocCycleBitmapP);
  const int up = groupsIn(upDisksBitmapP);
  if (up > 0 && up >= (all < 2 ? all : 2))
    Bitmap::COPY(upDisksBitmapP, allocCycleBitmapP);
}

void RoundRobinStripeMethod::groupInCycle(int g)
{
  Bitmap::AND(faP->getSGCacheP()->getFailureGroupBitmap(g), allocCycleBitmapP, choosableDisksBitmapP);
}

bool RoundRobinStripeMethod::usedBefore(int g, int nUsed, const int *usedFGs) const
{
  for (int j = 0; j < nUsed; j++)
    if (usedFGs[j] == g)
      return true;
  return false;
}

int RoundRobinStripeMethod::getFirstDiskInAllocationCycle(rr_cycle_struct *c, int d)
{
  if (d == -1)
  {
    d = allocCycleBitmapP->findRandomOneBit();
    if (d == -1)
      return -1;
  }
  LOGASSERT_TEXT(allocCycleBitmapP->testBit(d), "allocCycleBitmapP->testBit(diskIndex)");
  const int g = faP->getSGCacheP()->getFailureGroupIndex(d);
  // A disk of the cycle outside every failure group: the descriptor names
  // a group it does not count; nothing to position on.
  if (g < 0 || g >= nFailureGroups)
    return -1;
  groupInCycle(g);
  int k = 0;
  for (int i = 0; i < d; i++)
    k += choosableDisksBitmapP->testBit(i) ? 1 : 0;
  LOGASSERT_TEXT(k < choosableDisksBitmapP->numberOfOnes, "index < choosableDisksBitmapP->getNumberOfOneBits()");
  for (int i = 0; i < nFailureGroups; i++)
    c->fgCounter[i] = i <= g ? k + 1 : k;
  c->nextFG = (g + 1) % nFailureGroups;
  return g;
}

int RoundRobinStripeMethod::getNextDiskInAllocationCycle(rr_cycle_struct *c, int recompute, int nUsed, int *usedFGs)
{
  for (int pass = 0; pass < 2 && nFailureGroups > 0; pass++)
  {
    for (int s = 0; s < nFailureGroups; s++)
    {
      const int g = (c->nextFG + s) % nFailureGroups;
      if (usedBefore(g, nUsed, usedFGs))
        continue;
      groupInCycle(g);
      if (c->fgCounter[g] < choosableDisksBitmapP->numberOfOnes)
      {
        const int d = choosableDisksBitmapP->findIthOneBit(c->fgCounter[g]);
        LOGASSERT_TEXT(faP->getSGCacheP()->getFailureGroupIndex(d) == g,
                       "sgCacheP->getFailureGroupIndex(diskIndex) == fg");
        c->fgCounter[g]++;
        c->nextFG = (g + 1) % nFailureGroups;
        usedFGs[nUsed] = g;
        return d;
      }
    }
    if (pass == 0)
      resetAllocationCycle(c, recompute);
  }
  usedFGs[nUsed] = -1;
  return -1;
}

Errno RoundRobinStripeMethod::resetDisk()
{
  Errno err = resetBaseStripeMethod(StripeRoundRobin);
  if (err != E_OK)
    return err;
  SGDescCache *cacheP = faP->getSGCacheP();
  nFailureGroups = cacheP->nFailureGroups;
  choosableDisksBitmapP = reuseBitmap(choosableDisksBitmapP, bitsFor(nDisks), ZeroBit);
  allocCycleBitmapP = reuseBitmap(allocCycleBitmapP, bitsFor(nDisks), ZeroBit);
  upDisksBitmapP = reuseBitmap(upDisksBitmapP, bitsFor(nDisks), ZeroBit);
  delete[] origCycle.fgCounter;
  delete[] replCycle.fgCounter;
  origCycle.fgCounter = new (std::nothrow) int32_t[static_cast<size_t>(nFailureGroups) + 1]();
  replCycle.fgCounter = new (std::nothrow) int32_t[static_cast<size_t>(nFailureGroups) + 1]();
  if (choosableDisksBitmapP == nullptr || allocCycleBitmapP == nullptr || origCycle.fgCounter == nullptr ||
      replCycle.fgCounter == nullptr || choosableDisksBitmapP->bitsP == nullptr || allocCycleBitmapP->bitsP == nullptr ||
      upDisksBitmapP == nullptr || upDisksBitmapP->bitsP == nullptr)
    return E_NOMEM;

  resetAllocationCycle(&origCycle, LeaveOutDown);
  resetAllocationCycle(&replCycle, 0);
  const int g0 = getFirstDiskInAllocationCycle(&origCycle, -1);
  if (g0 == -1)
  {
    origCycle.nextFG = 0;
    replCycle.nextFG = nFailureGroups > 0 ? nFailureGroups - 1 : 0;
    return E_OK;
  }
  // The second replica's walk starts one failure group behind the first's.
  for (int g = (g0 + nFailureGroups - 1) % nFailureGroups; g != g0; g = (g + nFailureGroups - 1) % nFailureGroups)
  {
    groupInCycle(g);
    const int d = choosableDisksBitmapP->findRandomOneBit();
    if (d >= 0)
    {
      (void)getFirstDiskInAllocationCycle(&replCycle, d);
      return E_OK;
    }
  }
  replCycle.nextFG = (origCycle.nextFG + nFailureGroups - 1) % nFailureGroups;
  return E_OK;
}

int RoundRobinStripeMethod::selectDisk(int replica, int *usedFGs)
{
  LOGASSERT_TEXT(nDisks == faP->getSGCacheP()->getNDisks(), "nDisks == faP->getSGCacheP()->getNDisks()");
  return getNextDiskInAllocationCycle(replica == 0 ? &origCycle : &replCycle, LeaveOutDown, replica, usedFGs);
}

void RoundRobinStripeMethod::excludeDisk(int d)
{
  Bit old;
  if (allocCycleBitmapP != nullptr && d >= 0 && d < allocCycleBitmapP->size)
    (void)allocCycleBitmapP->setToZero(d, &old);
}

int RoundRobinStripeMethod::reselectDisk(int oldDisk, int seqLen, int i, int *usedFGs, Errno *errP)
{
  SGDescCache *cacheP = faP->getSGCacheP();
  LOGASSERT_TEXT(nDisks == cacheP->getNDisks(), "nDisks == sgCacheP->getNDisks()");
  *errP = E_OK;
  if (resDataP == nullptr)
  {
    Errno err = resetRestripeData(StripeRoundRobin);
    if (err != E_OK)
    {
      *errP = err;
      return -1;
    }
  }
  RestripeData &r = *resDataP;
  rr_cycle_struct *c = i == 0 ? &origCycle : &replCycle;
  int scratch[2];

  if (seqLen <= r.curSeq)
  {
    // The run goes on: the next disk of the cycle.
    int d = getNextDiskInAllocationCycle(c, 0, i, usedFGs);
    if (d == -1)
      d = getNextDiskInAllocationCycle(c, 1, i, usedFGs);
    return d;
  }

  r.curSeq = seqLen;
  resetAllocationCycle(c, 1);
  bool move = oldDisk < 0 || oldDisk >= allocCycleBitmapP->size || !allocCycleBitmapP->testBit(oldDisk) ||
              usedBefore(cacheP->getFailureGroupIndex(oldDisk), i, usedFGs);
  int result = oldDisk;
  if (!move)
  {
    const int n = allocCycleBitmapP->numberOfOnes;
    const int rem = seqLen % n;
    if (seqLen < 2 * n && rem > 0 && r.toMov > 0)
    {
      // Whether the run's disks are, on balance, above their targets.
      int64_t moves = contribution(oldDisk);
      int64_t allocSum = r.diskP[oldDisk].alloc;
      (void)getFirstDiskInAllocationCycle(c, oldDisk);
      for (int j = 1; j < rem; j++)
      {
        const int d = getNextDiskInAllocationCycle(c, 0, 0, scratch);
        LOGASSERT_TEXT(d >= 0 && faP->availDisksBitmapP->testBit(d) != 0,
                       "faP->availDisksBitmapP->testBit(nextDiskIndex) != 0");
        moves += contribution(d);
        allocSum += r.diskP[d].alloc;
      }
      const float prob = allocSum <= 0 ? -1.0f : static_cast<float>(moves) / static_cast<float>(allocSum);
      const float draw = static_cast<float>((randomDraw() % RandMax) / TwoPow31);
      TRACE_X(TRACE_alloc, 3, 0x4A1C0302, "RR reselectDisk %d seqLen %d/%d  nBlocks %lld/%lld prob %f >= %f %s\n",
              oldDisk, seqLen, n, static_cast<long long>(moves), static_cast<long long>(allocSum),
              static_cast<double>(prob), static_cast<double>(draw), draw > prob ? "leave block" : "MOVE block");
      move = draw <= prob;
    }
  }

  if (move)
  {
    // Candidates: the cycle without the groups earlier replicas took.
    Bitmap *candP = newBitmap(bitsFor(nDisks), ZeroBit);
    if (candP == nullptr || candP->bitsP == nullptr)
    {
      delete candP;
      *errP = E_NOMEM;
      return -1;
    }
    Bitmap::COPY(allocCycleBitmapP, candP);
    for (int j = 0; j < i; j++)
      if (usedFGs[j] >= 0 && usedFGs[j] < nFailureGroups)
        Bitmap::ANDNOT(candP, cacheP->getFailureGroupBitmap(usedFGs[j]), candP);
    if (candP->numberOfOnes == 0)
    {
      Bitmap::COPY(candP, choosableDisksBitmapP);
      delete candP;
      return -1;
    }
    const int rem = seqLen % allocCycleBitmapP->numberOfOnes;
    int nPos = 0, nNeg = 0, nZero = 0;
    double sumPos = 0, sumNeg = 0;
    for (int j = 0; j < r.nEntries; j++)
    {
      RestripeDiskData &e = r.diskP[j];
      if (j >= candP->size || !candP->testBit(j))
      {
        e.seqProb = 0;
        continue;
      }
      // The balance of the run that would start on j.
      int64_t acc = contribution(j);
      resetAllocationCycle(c, 0);
      (void)getFirstDiskInAllocationCycle(c, j);
      for (int t = 1; t < rem; t++)
      {
        const int d = getNextDiskInAllocationCycle(c, 0, 0, scratch);
        LOGASSERT_TEXT(d >= 0 && faP->availDisksBitmapP->testBit(d) != 0,
                       "faP->availDisksBitmapP->testBit(nextDiskIndex) != 0");
        acc += contribution(d);
      }
      double p;
      if (r.toMov > 0)
        p = static_cast<double>(acc) / static_cast<double>(r.toMov);
      else
        p = acc > 0 ? 1 : (acc < 0 ? -1 : 0);
      // Truncated shares can overshoot by a rounding step.
      e.seqProb = static_cast<float>(p < -1 ? -1 : (p > 1 ? 1 : p));
      if (e.seqProb > 0)
        nPos++, sumPos += e.seqProb;
      else if (e.seqProb < 0)
        nNeg++, sumNeg += e.seqProb;
      else
        nZero++;
    }
    TRACE_X(TRACE_alloc, 3, 0x4A1C0303, "initSeqProb pos=%d,%f neg=%d,%f zero=%d nBlocks=%lld\n", nPos, sumPos, nNeg,
            sumNeg, nZero, static_cast<long long>(r.toMov));
    result = getRandomTargetDisk(0, candP);
    Bitmap::COPY(candP, choosableDisksBitmapP);
    delete candP;
    if (result == -1)
      return -1;
  }

  const int fg = getFirstDiskInAllocationCycle(c, result);
  LOGASSERT_TEXT(fg >= 0, "fg >= 0");
  usedFGs[i] = fg;
  return result;
}

void RoundRobinStripeMethod::display() const
{
  dprintf("  RoundRobin fileAllocator:\n");
  dprintf("    Number of failure groups %d, nextOriginal %d nextReplica %d\n", nFailureGroups, origCycle.nextFG,
          replCycle.nextFG);
  for (int g = 0; g < nFailureGroups; g++)
    dprintf("      fg[%d] nextOriginalDisk %d nextReplicaDisk %d\n", g,
            origCycle.fgCounter != nullptr ? origCycle.fgCounter[g] : -1,
            replCycle.fgCounter != nullptr ? replCycle.fgCounter[g] : -1);
  dprintf("    Disks available at start of this allocation cycle:\n");
  if (allocCycleBitmapP != nullptr)
    allocCycleBitmapP->display(0);
  else
    dprintf("     allocCycleBitmapP is NULL\n");
  dprintf("    Choosable disks for last allocation:\n");
  if (choosableDisksBitmapP != nullptr)
    choosableDisksBitmapP->display(0);
  else
    dprintf("     choosableDisksBitmapP is NULL\n");
  displayBase();
}

// ---- Restricted

int RestrictedStripeMethod::selectDisk(int, int *)
{
  const int d = restrictedAllocationDisk;
  const Bitmap *availP = faP->availDisksBitmapP;
  if (availP != nullptr && d >= 0 && d < availP->size && availP->testBit(d) &&
      faP->getSGCacheP()->diskAvailableForAlloc(d))
    return d;
  return -1;
}

int RestrictedStripeMethod::reselectDisk(int, int, int, int *, Errno *errP)
{
  *errP = E_OK;
  return restrictedAllocationDisk;
}

void RestrictedStripeMethod::display() const
{
  const int d = restrictedAllocationDisk;
  const Bitmap *availP = faP->availDisksBitmapP;
  const Bitmap *allocP = faP->allocDisksBitmapP;
  SGDescCache *cacheP = faP->getSGCacheP();
  dprintf("  Restricted fileAllocator\n");
  dprintf("    Restricted Disk = %d avail=%d/%d alloc=%d\n", d,
          availP != nullptr && d >= 0 && d < availP->size ? availP->testBit(d) : -1,
          cacheP != nullptr ? (cacheP->diskAvailableForAlloc(d) ? 1 : 0) : -1,
          allocP != nullptr && d >= 0 && d < allocP->size ? allocP->testBit(d) : -1);
  displayBase();
}
