// The set's flushes of listed pools as the tests see them: a program that
// includes this records each (`poolQueueFlusherP`, installed as it
// starts) and can answer in place of the maps once `scripted` is set.
#ifndef QX_FS_ALLOC_TESTS_ALLOCSETFLUSHRECORD_H
#define QX_FS_ALLOC_TESTS_ALLOCSETFLUSHRECORD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/SGAllocSet.h"

struct AllocSetFlushRecord
{
  AllocSetFlushRecord();
  int flushCalls = 0;
  int flushOptions = 0;
  int flushNPools = 0;
  SGPoolId flushPools[SGPoolIdList::MaxPools] = {};
  bool scripted = false;
  Errno flushAnswer = E_OK;
};

inline AllocSetFlushRecord allocSetFlushRecord;

// Clears the record (the tests, between cases).
inline void resetAllocSetFlushRecord()
{
  AllocSetFlushRecord &rec = allocSetFlushRecord;
  rec.flushCalls = 0;
  rec.flushOptions = 0;
  rec.flushNPools = 0;
  rec.scripted = false;
  rec.flushAnswer = E_OK;
}

// Records every flush of listed pools; a scripted one answers in place of
// the maps.
inline bool recordedAllocSetFlush(SGAllocSet *, const SGPoolIdList &pools, int options, Errno *errP)
{
  AllocSetFlushRecord &rec = allocSetFlushRecord;
  rec.flushCalls++;
  rec.flushOptions = options;
  rec.flushNPools = pools.nPools;
  for (int i = 0; i < pools.nPools && i < SGPoolIdList::MaxPools; i++)
    rec.flushPools[i] = pools.poolIdsP[i];
  if (!rec.scripted)
    return false;
  *errP = rec.flushAnswer;
  return true;
}

inline AllocSetFlushRecord::AllocSetFlushRecord()
{
  poolQueueFlusherP = recordedAllocSetFlush;
}

#endif
