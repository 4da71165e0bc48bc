#include "qx/kernext/MemPool.h"

#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/linux/swapd.h"

MemPool pool;

static_assert(sizeof(MemPool::Region) == 12);
static_assert(sizeof(MemPool::sizetableNode) == 12);
static_assert(sizeof(MemPool::freelistNode) == 16);

namespace {

using Region = MemPool::Region;
using sizetableNode = MemPool::sizetableNode;
using freelistNode = MemPool::freelistNode;

// Blocks hold pointers: keep every block 8-byte aligned.
uint32_t roundSize(uint32_t size)
{
  return (size + 7) & ~7u;
}

uint32_t *table(uint32_t t)
{
  return kPtr<uint32_t>(t);
}

}  // namespace

void MemPool::construct()
{
  regionSize = 0x20000;
  regionError = 0;
  headerSize = sizeof(freelistNode);
  initialized = 0;
  regionsP = 0;
  tableP = 0;
  nBuckets = 0;
}

void MemPool::Init()
{
  regionsP = 0;
  headerSize = sizeof(freelistNode);
  regionSize = 0x20000;
  regionError = 0;
  nBuckets = 0;
  tableP = 0;
  initialized = 0;
  cxiBlockingMutexInit(&lock, kLockMemPool);
}

int MemPool::AddPool()
{
  char *mem = static_cast<char *>(cxiMallocPinned(regionSize));
  Region *r = static_cast<Region *>(cxiMallocPinned(sizeof(Region)));
  if (mem == nullptr || r == nullptr)
  {
    cxiFreePinned(mem);
    cxiFreePinned(r);
    return -1;
  }
  r->nextFreeP = kAddr(mem);
  r->remaining = regionSize;
  r->nextP = regionsP;
  regionsP = kAddr(r);
  return 0;
}

int MemPool::ExpandSizetable(int n)
{
  auto *t = static_cast<uint32_t *>(cxiMallocPinned(sizeof(uint32_t) * n));
  if (t == nullptr)
    return -1;
  for (int i = 0; i < n; i++)
    t[i] = 0;
  for (int b = 0; b < nBuckets; b++)
  {
    uint32_t sa = table(tableP)[b];
    while (sa != 0)
    {
      sizetableNode *st = kPtr<sizetableNode>(sa);
      uint32_t next = st->nextP;
      int nb = static_cast<int>(st->size % static_cast<uint32_t>(n));
      st->nextP = t[nb];
      t[nb] = sa;
      sa = next;
    }
  }
  cxiFreePinned(kPtr<void>(tableP));
  tableP = kAddr(t);
  nBuckets = n;
  return 0;
}

void *MemPool::GetBlockFromPool(sizetableNode *st)
{
  uint32_t need = st->size + headerSize;
  // A block larger than a region can never be carved.
  if (need > static_cast<uint32_t>(regionSize))
    return nullptr;
  if (regionsP == 0 || kPtr<Region>(regionsP)->remaining < static_cast<int32_t>(need))
    regionError = static_cast<int16_t>(AddPool());
  if (regionError != 0)
    return nullptr;
  Region *r = kPtr<Region>(regionsP);
  auto *h = kPtr<freelistNode>(r->nextFreeP);
  h->n_magic = kMagic;
  h->nextP = 0;
  h->isfree = 0;
  h->pad = 0;
  h->sizeP = kAddr(st);
  r->nextFreeP += need;
  r->remaining -= need;
  return h + 1;
}

void *MemPool::BlockAlloc(uint32_t size)
{
  size = roundSize(size);
  cxiBlockingMutexAcquire(&lock);
  if (!initialized)
  {
    auto *t = static_cast<uint32_t *>(cxiMallocPinned(sizeof(uint32_t) * kInitialBuckets));
    if (t == nullptr)
    {
      cxiBlockingMutexRelease(&lock);
      return nullptr;
    }
    for (int i = 0; i < kInitialBuckets; i++)
      t[i] = 0;
    tableP = kAddr(t);
    nBuckets = kInitialBuckets;
    if (AddPool() != 0)
    {
      cxiFreePinned(t);
      tableP = 0;
      nBuckets = 0;
      cxiBlockingMutexRelease(&lock);
      return nullptr;
    }
    initialized = 1;
  }
  int b = static_cast<int>(size % static_cast<uint32_t>(nBuckets));
  int passed = 0;
  sizetableNode *st = kPtr<sizetableNode>(table(tableP)[b]);
  while (st != nullptr && st->size != size)
  {
    passed++;
    st = kPtr<sizetableNode>(st->nextP);
  }
  if (passed > 3)
  {
    ExpandSizetable(nBuckets * 2);
    b = static_cast<int>(size % static_cast<uint32_t>(nBuckets));
  }
  void *p = nullptr;
  if (st != nullptr && st->freeListP != 0)
  {
    freelistNode *h = kPtr<freelistNode>(st->freeListP);
    st->freeListP = h->nextP;
    h->isfree = 0;
    p = h + 1;
  }
  else if (st != nullptr)
    p = GetBlockFromPool(st);
  else
  {
    st = static_cast<sizetableNode *>(cxiMallocPinned(sizeof(sizetableNode)));
    if (st != nullptr)
    {
      st->size = size;
      st->freeListP = 0;
      st->nextP = table(tableP)[b];
      table(tableP)[b] = kAddr(st);
      p = GetBlockFromPool(st);
    }
  }
  cxiBlockingMutexRelease(&lock);
  return p;
}

int MemPool::BlockFree(void *p)
{
  if (p == nullptr)
    return -1;
  freelistNode *h = static_cast<freelistNode *>(p) - 1;
  if (h->n_magic != kMagic)
    kAssertFailed("qx/kernext/MemPool", __LINE__, "lnk->n_magic == 0xffc59aad");
  if (h->isfree)
    kAssertFailed("qx/kernext/MemPool", __LINE__, "!lnk->isfree");
  h->isfree = 1;
  cxiBlockingMutexAcquire(&lock);
  sizetableNode *st = kPtr<sizetableNode>(h->sizeP);
  h->nextP = st->freeListP;
  st->freeListP = kAddr(h);
  cxiBlockingMutexRelease(&lock);
  return 0;
}

int MemPool::CheckConsistency()
{
  if (!initialized)
    return 0;
  int code = 0;
  cxiBlockingMutexAcquire(&lock);
  if (headerSize == 0 || headerSize >= regionSize || nBuckets <= 0)
    code = 1;
  else if (regionsP == 0)
    code = 2;
  for (Region *r = kPtr<Region>(regionsP); code == 0 && r != nullptr; r = kPtr<Region>(r->nextP))
  {
    if (r->nextFreeP == 0)
      code = 3;
    else if (r->remaining < 0 || r->remaining > regionSize)
      code = 4;
  }
  if (code == 0 && tableP == 0)
    code = 5;
  for (int b = 0; code == 0 && b < nBuckets; b++)
    for (auto *st = kPtr<sizetableNode>(table(tableP)[b]); code == 0 && st != nullptr;
         st = kPtr<sizetableNode>(st->nextP))
    {
      if (static_cast<int>(st->size % static_cast<uint32_t>(nBuckets)) != b)
        code = 6;
      for (auto *h = kPtr<freelistNode>(st->freeListP); code == 0 && h != nullptr;
           h = kPtr<freelistNode>(h->nextP))
      {
        if (h->n_magic != kMagic)
          code = 7;
        else if (!h->isfree)
          code = 8;
        else if (h->sizeP != kAddr(st))
          code = 9;
      }
    }
  cxiBlockingMutexRelease(&lock);
  if (code != 0)
    printk("MemPool::CheckConsistency: finding %d\n", code);
  return code == 0 ? 0 : -1;
}

void MemPool::ShowSizetable()
{
  cxiBlockingMutexAcquire(&lock);
  for (int b = 0; b < nBuckets; b++)
  {
    int n = 0;
    for (auto *st = kPtr<sizetableNode>(table(tableP)[b]); st != nullptr; st = kPtr<sizetableNode>(st->nextP))
      n++;
    char bar[8] = {};
    for (int i = 0; i < n && i < 4; i++)
      bar[i] = '*';
    printk("MemPool bucket %d: %s\n", b, n > 4 ? "too many!" : bar);
  }
  cxiBlockingMutexRelease(&lock);
}

void MemPool::Cleanup()
{
  cxiBlockingMutexAcquire(&lock);
  while (regionsP != 0)
  {
    Region *r = kPtr<Region>(regionsP);
    regionsP = r->nextP;
    cxiFreePinned(kPtr<char>(r->nextFreeP) - (regionSize - r->remaining));
    cxiFreePinned(r);
  }
  for (int b = 0; b < nBuckets; b++)
  {
    uint32_t sa = table(tableP)[b];
    while (sa != 0)
    {
      uint32_t next = kPtr<sizetableNode>(sa)->nextP;
      cxiFreePinned(kPtr<void>(sa));
      sa = next;
    }
  }
  cxiFreePinned(kPtr<void>(tableP));
  tableP = 0;
  nBuckets = 0;
  initialized = 0;
  regionError = 0;
  cxiBlockingMutexRelease(&lock);
  cxiBlockingMutexTerm(&lock);
}
