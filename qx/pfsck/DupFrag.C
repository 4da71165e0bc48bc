// The list of multiply referenced fragments (DupFrag.h).
#include "qx/pfsck/DupFrag.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

int DupFrag::compare(const DupFrag &a, const DupFrag &b)
{
  if (a.region != b.region)
    return a.region < b.region ? -1 : 1;
  if (a.disk != b.disk)
    return a.disk < b.disk ? -1 : 1;
  if (a.subblock != b.subblock)
    return a.subblock < b.subblock ? -1 : 1;
  return 0;
}

void DupFrag::swap()
{
  disk = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(disk)));
  region = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(region)));
  subblock = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(subblock)));
  length = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(length)));
  refCount = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(refCount)));
}

void cnvDupFrag(DupFrag *fP)
{
  fP->swap();
}

DupFragList::DupFragList(StripeGroup *sgP, Errno *errP)
{
  int blockSize = sgP->sgDesc.fullBlockSize;
  capacity = blockSize > 0 ? blockSize / static_cast<int>(sizeof(DupFrag)) : 0;
  entriesP.reset(new (std::nothrow) DupFrag[capacity > 0 ? capacity : 1]);
  *errP = entriesP != nullptr ? E_OK : E_NOMEM;
  if (entriesP == nullptr)
    capacity = 0;
  reinit();
}

DupFragList::~DupFragList() = default;

void DupFragList::reinit()
{
  mutex.acquire();
  overflow = sorted = used = hint = 0;
  suppress = 0;
  if (entriesP != nullptr)
    memset(static_cast<void *>(entriesP.get()), 0, sizeof(DupFrag) * static_cast<size_t>(capacity));
  mutex.release();
}

void DupFragList::sortDupFrags()
{
  if (sorted == used)
    return;
  hint = 0;
  // Stable: entries of equal keys keep the order they came in.
  std::stable_sort(entriesP.get(), entriesP.get() + used,
                   [](const DupFrag &a, const DupFrag &b) { return DupFrag::compare(a, b) < 0; });
  int out = 0;
  for (int i = 1; i < used; i++)
  {
    DupFrag &cur = entriesP[out];
    const DupFrag &next = entriesP[i];
    const int64_t curEnd = static_cast<int64_t>(cur.subblock) + cur.length;
    const int64_t merged = std::max<int64_t>(curEnd, static_cast<int64_t>(next.subblock) + next.length) - cur.subblock;
    // A run whose merged length would not fit its 16 bits stays apart.
    if (next.disk == cur.disk && next.region == cur.region && next.subblock < curEnd && merged <= INT16_MAX)
    {
      cur.length = static_cast<int16_t>(merged);
      // A count past 16 bits stays at the largest: the run is then never
      // freed by its references going, which leaks rather than reuses.
      cur.refCount = static_cast<int16_t>(std::min<int32_t>(int32_t{cur.refCount} + next.refCount, INT16_MAX));
    }
    else
      entriesP[++out] = next;
  }
  if (used > 0)
    used = out + 1;
  sorted = used;
}

void DupFragList::newDupFrag(int disk, int region, int subblock, int length, int force)
{
  if (__atomic_load_n(&suppress, __ATOMIC_RELAXED) != 0 && force == 0)
    return;
  mutex.acquire();
  if (used == capacity && sorted != used)
    sortDupFrags();
  if (used == capacity)
    overflow = 1;
  else
  {
    entriesP[used] = DupFrag{static_cast<int16_t>(disk), static_cast<int16_t>(region), subblock,
                             static_cast<int16_t>(length), 1};
    used++;
  }
  mutex.release();
}

void DupFragList::clearRefs()
{
  mutex.acquire();
  sortDupFrags();
  for (int i = 0; i < used; i++)
    entriesP[i].refCount = 0;
  mutex.release();
}

DupFrag *DupFragList::findDupFrag(int disk, int region, int subblock, int)
{
  if (used == 0)
    return nullptr;
  sortDupFrags();
  if (hint < used && entriesP[hint].holds(disk, region, subblock))
    return &entriesP[hint];
  const DupFrag key{static_cast<int16_t>(disk), static_cast<int16_t>(region), subblock, 0, 0};
  int lo = 0, hi = used - 1;
  while (lo <= hi)
  {
    int mid = lo + (hi - lo) / 2;
    const DupFrag &m = entriesP[mid];
    if (DupFrag::compare(key, m) < 0)
      hi = mid - 1;
    else if (m.holds(disk, region, subblock))
    {
      hint = mid;
      return &entriesP[mid];
    }
    else
      lo = mid + 1;
  }
  return nullptr;
}

int DupFragList::intersects(int disk, int region, int *subblockP, int *lengthP)
{
  mutex.acquire();
  DupFrag *fP = findDupFrag(disk, region, *subblockP, 0);
  if (fP != nullptr)
  {
    *subblockP = fP->subblock;
    *lengthP = fP->length;
  }
  mutex.release();
  return fP != nullptr ? 1 : 0;
}

int DupFragList::decrementRef(int disk, int region, int subblock, int length)
{
  mutex.acquire();
  DupFrag *fP = findDupFrag(disk, region, subblock, length);
  LOGASSERT(fP != nullptr);
  LOGASSERT(fP->refCount > 0);
  int n = --fP->refCount;
  mutex.release();
  return n;
}

Errno DupFragList::Export(int bufLen, int *outLenP, char *bufP)
{
  mutex.acquire();
  sortDupFrags();
  const int need = used * static_cast<int>(sizeof(DupFrag));
  *outLenP = need;
  Errno err = E_OK;
  if (bufLen < need)
    err = E_NOSPC;
  else if (need > 0)
    memcpy(bufP, entriesP.get(), static_cast<size_t>(need));
  mutex.release();
  return err;
}

namespace {

bool validEntry(const DupFrag &f)
{
  return f.disk >= 1 && f.region >= 0 && f.subblock >= 0 && f.length > 0 && f.refCount >= 0 &&
         static_cast<int64_t>(f.subblock) + f.length <= INT32_MAX;
}

}  // namespace

Errno DupFragList::import(const NodeChar *peerP, int length, const char *dataP)
{
  const int size = static_cast<int>(sizeof(DupFrag));
  if (length < 0 || length % size != 0 || (length > 0 && dataP == nullptr))
    return E_INVAL;
  const bool swap = peerP != nullptr && peerP->otherByteOrder != 0;
  const int n = length / size;
  for (int i = 0; i < n; i++)
  {
    DupFrag f;
    memcpy(&f, dataP + i * size, sizeof(f));
    if (swap)
      cnvDupFrag(&f);
    if (!validEntry(f))
      return E_INVAL;
  }
  mutex.acquire();
  sortDupFrags();
  const int take = std::min(n, capacity - used);
  for (int i = 0; i < take; i++)
  {
    DupFrag &f = entriesP[used + i];
    memcpy(&f, dataP + i * size, sizeof(f));
    if (swap)
      cnvDupFrag(&f);
  }
  used += take;
  Errno err = E_OK;
  if (take < n)
  {
    overflow = 1;
    err = E_NOSPC;
  }
  sortDupFrags();
  mutex.release();
  return err;
}

void DupFragList::dump(int client)
{
  mutex.acquire();
  if (used > 0)
  {
    sortDupFrags();
    dcprintf(client, "\n  DupFragList: %d entries\n", used);
    dcprintf(client, "  disk   region subblock   length count\n  ------ ------ ---------- ------ ------\n");
    for (int i = 0; i < used; i++)
    {
      const DupFrag &f = entriesP[i];
      dcprintf(client, "  %6d %6d 0x%08X %6d %6d\n", f.disk, f.region, static_cast<unsigned>(f.subblock), f.length,
               f.refCount);
    }
  }
  mutex.release();
}
