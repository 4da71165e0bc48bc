// Assertions and trace points of the heap pools and subpools, in the one
// form that both the daemon and the module build: the daemon reports a
// failed check through logAssertFailed and writes trace records of the
// class "malloc" through the trace device; the module halts the node
// through kAssertFailed and writes into the layer's trace ring.
#ifndef QX_PAGEMGR_POOLS_POOLDEBUG_H
#define QX_PAGEMGR_POOLS_POOLDEBUG_H

#include <stdint.h>

#include "qx/tasking/KPtr.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/base/kaddr.h"

#define POOL_ASSERT_RC(expr, text, retCode, reasonCode) \
  do                                                    \
  {                                                     \
    if (!(expr))                                        \
      kAssertFailed(__FILE__, __LINE__, text);          \
  } while (0)

// Trace points 0x100 and up of the module's area.
inline void poolTrace(int level, uint32_t point, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                      uint32_t d = 0)
{
  if (!kTraceOn(kTrcMalloc, level))
    return;
  uint32_t w[4] = {a, b, c, d};
  kTraceWords(kTrcMalloc, level, 0x100 + point, 4, w);
}
#else
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Trace.h"

#define POOL_ASSERT_RC(expr, text, retCode, reasonCode)                                   \
  do                                                                                      \
  {                                                                                       \
    if (!(expr))                                                                          \
      logAssertFailed(2, __FILE__, __LINE__, static_cast<int>(retCode),                   \
                      static_cast<int>(reasonCode), 0, nullptr, text);                    \
  } while (0)

static_assert(TRACE_malloc == 20, "the module traces the pools under the same class");

// Trace points of the pools: hook 0x30310000 + point, four words.
inline void poolTrace(int level, uint32_t point, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                      uint32_t d = 0)
{
  if (traceEnabled(TRACE_malloc, level))
    _STrace(0x30310000u + point, 4, 250, a, b, c, d);
}
#endif

#define POOL_ASSERT(expr, text) POOL_ASSERT_RC(expr, text, 0, 0)

// An address as a trace word.
inline uint32_t trcAddr(const void *p)
{
  return addrLowWord(p);
}

// Trace points.
enum PoolTracePoint : uint32_t
{
  TRC_POOL_ALLOC = 1,        // 2: payload, size, duration, pool id
  TRC_POOL_ALLOC_FAIL = 2,   // 1: need, duration, pool id, error
  TRC_POOL_FREE = 3,         // 2: payload, pool id
  TRC_POOL_LOCK_FAIL = 4,    // 1: pool id, error, 0 alloc / 1 free
  TRC_POOL_ADD_REGION = 5,   // 3: bytes, pool id, error
  TRC_POOL_FORMAT = 6,       // 3: start, length, free length, pool id
  TRC_POOL_EXAMINE = 7,      // 13: block, length, need
  TRC_POOL_SPLIT_LOW = 8,    // 13: block, length, need
  TRC_POOL_SPLIT_HIGH = 9,   // 13
  TRC_POOL_MERGE_PRIOR = 10, // 13: block, merged length
  TRC_POOL_MERGE_NEXT = 11,  // 13
  TRC_POOL_INIT = 12,        // 3: pool id, source, first region
  TRC_POOL_CONTIG_INIT = 13, // 3: start, length, budget
  TRC_POOL_CONTIG = 14,      // 3: bytes, piece, start
  TRC_POOL_DISCONTIG = 15,   // 3: bytes, chunk, start, result
  TRC_POOL_KERNEL_GROW = 16, // 1: need, duration, pool id, result
  TRC_SP_INIT = 32,          // 3: subpool, objSize, chunk size
  TRC_SP_ALLOC = 33,         // 12: subpool, count
  TRC_SP_LIMIT = 34,         // 1: subpool, count, in use, limit
  TRC_SP_ALLOC_DONE = 35,    // 12: count, objSize, first object
  TRC_SP_FREE = 36,          // 2: subpool, count
  TRC_SP_CHUNK = 37,         // 3: subpool, chunk, objects, error
  TRC_PUT_RESERVED = 64,     // 0: buffer, steal-function index
};

#endif
