// ccStringHeap: zero-terminated copies of texts carved from a memory pool,
// all released together by reset or the destructor.
#ifndef QX_PC_FC_CCSTRINGHEAP_H
#define QX_PC_FC_CCSTRINGHEAP_H

#include "qx/pc/fc/fcMemoryPool.h"

class ccStringHeap
{
 public:
  ccStringHeap(int initialSize, int autoExtension) : pool(initialSize, autoExtension) {}

  // n bytes and a terminating zero; a null text or negative n stores "".
  const char *store(const char *text, int n);
  const char *store(const char *text);

  // Invalidates every text stored before.
  void reset(int n) { pool.reset(n); }
  void setAutoExtension(int n) { pool.setAutoExtension(n); }
  int autoExtension() const { return pool.autoExtension(); }
  void usage(int *totalP, int *usedP) const { pool.usage(totalP, usedP); }

 private:
  fcMemoryPool pool;
};

#endif
