// The counts of the performance monitor, by the module and the daemon:
// each event goes into its file system's record and the node's
// (GlobalFS), without locks.
#ifndef QX_FS_BXPMONCOUNT_H
#define QX_FS_BXPMONCOUNT_H

#include <stdint.h>

#include "qx/fs/GlobalFS.h"
#include "qx/pagemgr/PerfMonEntry.h"
#include "qx/stripe/BxpmonFSStats.h"
#include "qx/stripe/StripeGroup.h"

// Adds n to the counter `field` (and `bytes` to the byte counter
// `bytesField`, when given) of sgP's record and the node's.
inline void bxpmonCount(StripeGroup *sgP, uint32_t Bxpmon_FS_Statistics::*field,
                          uint64_t Bxpmon_FS_Statistics::*bytesField = nullptr, uint64_t bytes = 0)
{
  GlobalFS *gP = gblFS();
  Bxpmon_FS_Statistics *recs[2] = {sgP != nullptr ? &sgP->bxpmonStats : nullptr,
                                   gP != nullptr ? &gP->bxpmonStats : nullptr};
  for (Bxpmon_FS_Statistics *r : recs)
  {
    if (r == nullptr)
      continue;
    Bxpmon_FS_Statistics::add(&(r->*field));
    if (bytesField != nullptr)
      Bxpmon_FS_Statistics::add(&(r->*bytesField), bytes);
  }
}

// A write that succeeded: one write of its bytes, and one write call when
// an application made it.
inline void bxpmonCountWrite(StripeGroup *sgP, bool appCall, int64_t bytes)
{
  if (appCall)
    bxpmonCount(sgP, &Bxpmon_FS_Statistics::writeCalls);
  bxpmonCount(sgP, &Bxpmon_FS_Statistics::writes, &Bxpmon_FS_Statistics::bytesWritten,
                bytes > 0 ? uint64_t(bytes) : 0);
  if (sgP != nullptr && bytes > 0)
    perfMonAdd64(sgP->pmonBytesWritten.get(), bytes);
}

// A block's bytes that a read took from the cache (hit) or had read from
// disk, in the file system's performance items.
inline void pmonCountBlockRead(StripeGroup *sgP, bool hit, uint64_t bytes)
{
  if (sgP != nullptr)
    perfMonAdd64(hit ? sgP->pmonBytesCache.get() : sgP->pmonBytesRead.get(), int64_t(bytes));
}

// A read or write call entering the file system, counted whatever its end.
inline void pmonCountCall(StripeGroup *sgP, bool isWrite)
{
  if (sgP != nullptr)
    perfMonAdd32(isWrite ? sgP->pmonWrites.get() : sgP->pmonReads.get(), 1);
}

#endif
