// The set's flushes of listed pools as the tests see them: test builds
// record each (`flushDeallocQueueTestHookP`) and can answer in place of
// the maps once `scripted` is set.
#ifndef QX_FS_ALLOC_ALLOCSETFLUSHRECORD_H
#define QX_FS_ALLOC_ALLOCSETFLUSHRECORD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SGPoolIdList.h"

struct AllocSetFlushRecord
{
  int flushCalls = 0;
  int flushOptions = 0;
  int flushNPools = 0;
  SGPoolId flushPools[SGPoolIdList::MaxPools] = {};
#ifdef KOVA_TEST_HOOKS
  bool scripted = false;
  Errno flushAnswer = E_OK;
#endif
};

extern AllocSetFlushRecord allocSetFlushRecord;
// Clears the record (the tests, between cases).
void resetAllocSetFlushRecord();

#endif
