// A chained hash table of records keyed by a 32-bit number.  The table
// does not own its records and has no lock: its owner guards it.
#ifndef QX_CLASSES_BASIC_HASHTAB_H
#define QX_CLASSES_BASIC_HASHTAB_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// The head of every record kept in a HashTab.
struct HashObj
{
  uint32_t key;
  HashObj *next;
};

// The sum of the four bytes of key, modulo n.
unsigned hash_func(unsigned key, unsigned n);

class HashTab
{
 public:
  // n empty buckets; *errP is E_NOMEM when they cannot be allocated and
  // E_INVAL for no bucket at all.
  HashTab(unsigned n, Errno *errP);
  ~HashTab();
  HashTab(const HashTab &) = delete;
  HashTab &operator=(const HashTab &) = delete;

  // At the head of its bucket; returns the bucket index.  Equal keys are
  // not checked.
  int insert(HashObj *obj);
  // The most recently inserted record with the key, or null.
  HashObj *find(unsigned key) const;
  // Unlinks the first record with the key: 0, or -1 when there is none.
  int remove(unsigned key);

 private:
  unsigned nBuckets;
  HashObj **buckets;
};

#endif
