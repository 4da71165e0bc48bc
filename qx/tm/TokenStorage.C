// How full the token storage is (see TokenServer.h): the share of the
// pool in use, of it the share that byte ranges take and the share that
// tokens take, against pctTokenMgrStorageUse (S); and which token domain
// would give back ranges or should change its file cache share.
#include <stdlib.h>

#include <algorithm>

#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"

namespace {

// The watermark mode's record of the last check.
struct Watermarks
{
  int lastCheck = 0;
  int storagePct = 0;
  int tokensPct = 0;
  int rangeTokensPct = 0;
  int clientRangePct = 0;
} wm;

int64_t subpoolBytes(int i, bool owned)
{
  const MemorySubpool &sp = shSeg()->subpools[i];
  return static_cast<int64_t>(owned ? sp.total : sp.inUse) * sp.objSize;
}

int64_t subpoolFree(int i)
{
  return subpoolBytes(i, true) - subpoolBytes(i, false);
}

double subpoolUse(int i)
{
  const MemorySubpool &sp = shSeg()->subpools[i];
  return sp.total > 0 ? static_cast<double>(sp.inUse) / sp.total : 0.0;
}

// The absolute maximum of a pool as the thresholds see it.
int64_t absoluteMax(const MemoryPool &p)
{
  int64_t f = p.allocatorP.get() != nullptr ? p.allocatorP->absoluteMaxBytes : 0;
  if (tmStorageLimitBytes > 0 && (f == 0 || tmStorageLimitBytes < f))
    f = tmStorageLimitBytes;
  return f;
}

const int rangeSubpools[4] = {spServerBRTree, spServerBRTreeNode, spServerHolderBitmap, spServerHolderList};
const int tokenSubpools[2] = {spServerSuperToken, spServerClientObject};

TmStorageUse measure(bool client)
{
  SharedSeg *segP = shSeg();
  int64_t f, e, d, c = 0;
  if (client)
  {
    const MemoryPool &p = segP->unpinnedMallocPool;
    f = absoluteMax(p);
    d = subpoolBytes(spClientBRTree, false) + subpoolBytes(spClientBRTreeNode, false);
    e = p.bytesInUse - subpoolFree(spClientBRTree) - subpoolFree(spClientBRTreeNode);
  }
  else
  {
    const MemoryPool &p = segP->tmMallocPool;
    f = absoluteMax(p);
    e = p.bytesInUse;
    d = p.bytesInUseByUse[muTmBitmap];
    c = p.bytesInUseByUse[muTmTokens];
    if (e < p.memUsageLimit)
    {
      for (int i : rangeSubpools)
        d += subpoolBytes(i, false);
      for (int i : tokenSubpools)
        c += subpoolBytes(i, false);
      for (int i : rangeSubpools)
        e -= subpoolFree(i);
      for (int i : tokenSubpools)
        e -= subpoolFree(i);
    }
    else
    {
      // Near the limit the subpools' free objects are weighed by how
      // full the fullest subpool of each kind is.
      double r = 0, t = 0;
      for (int i : rangeSubpools)
        r = std::max(r, subpoolUse(i));
      for (int i : tokenSubpools)
        t = std::max(t, subpoolUse(i));
      double rest = 1.0 - std::max(r, t);
      for (int i : rangeSubpools)
        d += static_cast<int64_t>(static_cast<double>(subpoolBytes(i, true)) * r);
      for (int i : tokenSubpools)
        c += static_cast<int64_t>(static_cast<double>(subpoolBytes(i, true)) * t);
      for (int i : rangeSubpools)
        e -= static_cast<int64_t>(static_cast<double>(subpoolBytes(i, true)) * rest);
      for (int i : tokenSubpools)
        e -= static_cast<int64_t>(static_cast<double>(subpoolBytes(i, true)) * rest);
    }
  }
  int64_t g = f / 100;
  if (g <= 0)
    return TmStorageUse{0, 0, 0};
  return TmStorageUse{static_cast<int>(e / g), static_cast<int>(d / g), static_cast<int>(c / g)};
}

}  // namespace

uint64_t tmTokenSpaceInUse()
{
  const MemoryPool &p = shSeg()->tmMallocPool;
  int64_t n = p.bytesInUseByUse[muTmBitmap] + p.bytesInUseByUse[muTmTokens];
  for (int i : rangeSubpools)
    n += subpoolBytes(i, false);
  for (int i : tokenSubpools)
    n += subpoolBytes(i, false);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

namespace {

bool within1(int a, int b)
{
  return abs(a - b) <= 1;
}

// Chooses the range domain and the token domain among the live ones.
void chooseDomains(int result, int flags, TokenClass **rtcP, TokenClass **tcP)
{
  TokenClass *r = nullptr, *t = nullptr;
  bool client = (flags & TM_CHECK_CLIENT) != 0;
  bool fewest = (flags & TM_CHECK_ROOM) != 0;
  bool tryOnly = (flags & TM_CHECK_TRY_SLOTS) != 0;
  if (TokenClassTableP != nullptr)
  {
    int used = __atomic_load_n(&TokenClassSlotsUsed, __ATOMIC_ACQUIRE);
    for (int i = 0; i < used; i++)
    {
      TCSlot *sP = &TokenClassTableP[i];
      // A slot held exclusively is a domain being revived or torn down:
      // no choice for a reclaim, and its holder may be the allocation
      // that asked for this check.
      if (tryOnly ? !sP->lock.tryShared() : sP->lock.acquireShared() != E_OK)
        continue;
      TokenClass *d = sP->tcP;
      if (d != nullptr && d->tcRecoveryState == DOMAIN_NORMAL)
      {
        if (r == nullptr)
          r = d;
        else if (fewest ? d->tcNRanges < r->tcNRanges
                        : d->tcNRanges > r->tcNRanges ||
                            (client && d->tcNRanges >= r->tcNRanges && d->tcClientNRanges > r->tcClientNRanges))
          r = d;
        if (t == nullptr)
          t = d;
        else if (result & TM_CHECK_BIT_ROOM)
        {
          if (d->tcPctMaxFilesToCache < t->tcPctMaxFilesToCache ||
              (d->tcPctMaxFilesToCache == t->tcPctMaxFilesToCache && d->tcTokenCount < t->tcTokenCount))
            t = d;
          // A domain at the most it may cache is no choice for more.
          if (t->tcPctMaxFilesToCache == 100)
            t = nullptr;
        }
        else if (result & TM_CHECK_BIT_LESS)
        {
          if (d->tcPctMaxFilesToCache > t->tcPctMaxFilesToCache ||
              (d->tcPctMaxFilesToCache == t->tcPctMaxFilesToCache && d->tcTokenCount > t->tcTokenCount))
            t = d;
        }
      }
      sP->lock.releaseShared();
    }
  }
  *rtcP = r;
  *tcP = t;
}

}  // namespace

int64_t tmStorageLimitBytes = 0;

TmStorageUse (*tmStorageMeasureP)(bool client) = measure;

int tmPoolUsePct(bool client)
{
  const MemoryPool &p = client ? shSeg()->unpinnedMallocPool : shSeg()->tmMallocPool;
  int64_t g = absoluteMax(p) / 100;
  return g > 0 ? static_cast<int>(p.bytesInUse / g) : 0;
}

int tmThresholdBits(TmStorageUse u, int S)
{
  int sum = u.tokenPct + u.rangePct;
  if (u.storagePct < 70 && sum < S)
    return u.tokenPct < S / 2 ? TM_CHECK_BIT_ROOM : 0;
  int rc = 0;
  if (u.storagePct >= 80 && sum >= S - 1)
  {
    if (u.rangePct > S / 3)
      rc |= TM_CHECK_BIT_RANGES;
    if (u.tokenPct > S / 2)
      rc |= TM_CHECK_BIT_LESS;
  }
  if ((u.storagePct > 90 && sum >= S / 10) || (sum >= S && (rc & (TM_CHECK_BIT_RANGES | TM_CHECK_BIT_LESS))))
  {
    if (u.rangePct > S / 10)
      rc |= TM_CHECK_BIT_RANGES | TM_CHECK_BIT_RANGES_HARD;
    if (u.tokenPct > S / 10)
      rc |= TM_CHECK_BIT_LESS | TM_CHECK_BIT_LESS_URGENT;
  }
  return rc;
}

int CheckThresholds(TokenClass **rtcOut, TokenClass **tcOut, int flags)
{
  *rtcOut = nullptr;
  *tcOut = nullptr;
  const bool client = (flags & TM_CHECK_CLIENT) != 0;
  const bool watermark = (flags & TM_CHECK_WATERMARK) != 0;
  TmStorageUse u = tmStorageMeasureP(client);
  int &rangeWM = client ? wm.clientRangePct : wm.rangeTokensPct;
  int rc = 0;
  if (watermark)
  {
    if ((wm.lastCheck & TM_CHECK_BIT_RANGES) && within1(u.storagePct, wm.storagePct) && within1(u.rangePct, rangeWM))
      rc = TM_CHECK_BIT_NO_PROGRESS;
    if (wm.lastCheck == 0 && within1(u.storagePct, wm.storagePct) && within1(u.tokenPct, wm.tokensPct))
      rc |= TM_CHECK_BIT_STEADY;
  }
  rc |= tmThresholdBits(u, TokenMgrStorageUse);
  bool choose = (flags & TM_CHECK_CHOOSE) || ((flags & TM_CHECK_ROOM) && (rc & TM_CHECK_BIT_ROOM)) ||
                ((flags & TM_CHECK_PRESSURE) && (rc & (TM_CHECK_BIT_RANGES | TM_CHECK_BIT_LESS))) ||
                ((flags & TM_CHECK_URGENT) && (rc & (TM_CHECK_BIT_RANGES_HARD | TM_CHECK_BIT_LESS_URGENT)));
  if (choose)
  {
    chooseDomains(rc, flags, rtcOut, tcOut);
    if (*rtcOut == nullptr)
      rc &= ~0x0F;
    if (*tcOut == nullptr)
      rc &= ~0xF0;
    if (watermark && *tcOut != nullptr &&
        (((rc & TM_CHECK_BIT_LESS_URGENT) && !(rc & TM_CHECK_BIT_STEADY) && (*tcOut)->tcPctMaxFilesToCache == 10) ||
         ((rc & TM_CHECK_BIT_ROOM) && (*tcOut)->tcPctMaxFilesToCache == 100)))
      rc |= TM_CHECK_BIT_STEADY;
  }
  if (watermark)
  {
    wm.lastCheck = rc;
    wm.storagePct = u.storagePct;
    if (!(rc & TM_CHECK_BIT_STEADY))
      wm.tokensPct = u.tokenPct;
    if (!(rc & TM_CHECK_BIT_NO_PROGRESS))
      rangeWM = u.rangePct;
  }
  // A client gives back ranges; it does not change cache shares.
  if (client)
    rc &= 0x0E;
  TRACE_X(TRACE_tm, 2, 0x3612800C, "CheckThresholds: rc 0x%X rtcP = 0x%lX tcP = 0x%lX", rc,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*rtcOut)),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*tcOut)));
  return rc;
}

void tmResetStorageWatermarks()
{
  wm = Watermarks{};
}
