// Address lists (see IpArray.h).
#include "qx/classes/basic/IpArray.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/DumpOutput.h"

namespace {

// An array IPARRAY_GROWTH entries larger holding the first n of `old`, the
// new entries zeroed; null without memory (old is kept).
template <class T>
T *grown(T *old, int n, int room)
{
  T *p = static_cast<T *>(calloc(static_cast<size_t>(room + IPARRAY_GROWTH), sizeof(T)));
  if (p == nullptr)
    return nullptr;
  if (n > 0)
    memcpy(static_cast<void *>(p), old, static_cast<size_t>(n) * sizeof(T));
  free(old);
  return p;
}

}  // namespace

IpArray::~IpArray()
{
  free(addrs);
}

int IpArray::find(IpAddr addr) const
{
  for (int i = 0; i < n; i++)
    if (addrs[i] == addr)
      return i;
  return -1;
}

Errno IpArray::addip(IpAddr addr)
{
  if (find(addr) >= 0)
    return E_OK;
  if (n == room)
  {
    IpAddr *p = grown(addrs, n, room);
    if (p == nullptr)
      return E_NOMEM;
    addrs = p;
    room += IPARRAY_GROWTH;
  }
  addrs[n++] = addr;
  return E_OK;
}

Errno IpArray::removeip(IpAddr addr)
{
  int i = find(addr);
  if (i < 0)
    return E_NOENT;
  memmove(static_cast<void *>(&addrs[i]), &addrs[i + 1], static_cast<size_t>(n - i - 1) * sizeof(IpAddr));
  n--;
  return E_OK;
}

void IpArray::dump(const char *title) const
{
  dumpPrintf("%s  %d node%s", title, n, n == 0 ? "s" : n == 1 ? ":" : "s:");
  if (n > 4)
    dumpPrintf("\n  ");
  char text[IPADDR_STRLEN];
  for (int i = 0; i < n; i++)
  {
    dumpPrintf("  %s", IpAddr::tostring(addrs[i], text));
    if ((i + 1) % 5 == 0)
      dumpPrintf("\n  ");
  }
  dumpPrintf("\n");
}

IpArrayX::~IpArrayX()
{
  free(pairs);
}

int IpArrayX::find(IpAddr addr) const
{
  for (int i = 0; i < n; i++)
    if (pairs[i].addr == addr)
      return i;
  return -1;
}

int IpArrayX::match(IpAddr addr) const
{
  for (int i = 0; i < n; i++)
    if (((addr.value() ^ pairs[i].addr.value()) & pairs[i].mask.value()) == 0)
      return i;
  return -1;
}

Errno IpArrayX::addip(IpAddr addr, IpAddr netmask)
{
  if (find(addr) >= 0)
    return E_OK;
  if (n == room)
  {
    Pair *p = grown(pairs, n, room);
    if (p == nullptr)
      return E_NOMEM;
    pairs = p;
    room += IPARRAY_GROWTH;
  }
  pairs[n].addr = addr;
  pairs[n].mask = netmask;
  n++;
  return E_OK;
}

void IpArrayX::clear()
{
  free(pairs);
  pairs = nullptr;
  n = room = 0;
}

void IpArrayX::dump(const char *title) const
{
  dumpPrintf("%s", title);
  if (n > 4)
    dumpPrintf("\n  ");
  char a[IPADDR_STRLEN], m[IPADDR_STRLEN];
  for (int i = 0; i < n; i++)
  {
    dumpPrintf("  %s/%s", IpAddr::tostring(pairs[i].addr, a), IpAddr::tostring(pairs[i].mask, m));
    if ((i + 1) % 3 == 0)
      dumpPrintf("\n  ");
  }
  dumpPrintf("\n");
}
