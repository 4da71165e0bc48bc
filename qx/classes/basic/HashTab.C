#include "qx/classes/basic/HashTab.h"

#include <new>

unsigned hash_func(unsigned key, unsigned n)
{
  return ((key & 0xFF) + ((key >> 8) & 0xFF) + ((key >> 16) & 0xFF) + (key >> 24)) % n;
}

HashTab::HashTab(unsigned n, Errno *errP) : nBuckets(0), buckets(nullptr)
{
  if (n == 0)
  {
    *errP = E_INVAL;
    return;
  }
  buckets = static_cast<HashObj **>(::operator new(n * sizeof(HashObj *), std::nothrow));
  if (buckets == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  nBuckets = n;
  for (unsigned i = 0; i < n; i++)
    buckets[i] = nullptr;
  *errP = E_OK;
}

HashTab::~HashTab()
{
  ::operator delete(buckets);
}

int HashTab::insert(HashObj *obj)
{
  unsigned b = hash_func(obj->key, nBuckets);
  obj->next = buckets[b];
  buckets[b] = obj;
  return static_cast<int>(b);
}

HashObj *HashTab::find(unsigned key) const
{
  for (HashObj *o = buckets[hash_func(key, nBuckets)]; o != nullptr; o = o->next)
    if (o->key == key)
      return o;
  return nullptr;
}

int HashTab::remove(unsigned key)
{
  for (HashObj **pp = &buckets[hash_func(key, nBuckets)]; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->key == key)
    {
      HashObj *o = *pp;
      *pp = o->next;
      o->next = nullptr;
      return 0;
    }
  return -1;
}
