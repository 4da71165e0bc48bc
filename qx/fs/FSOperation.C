// The DMAPI lock mode an operation takes (FSOperation.h).
#include "qx/fs/FSOperation.h"

#include "qx/classes/basic/logAssert.h"

int reqDmLockMode(int context, int opLockMode)
{
  LOGASSERT_TEXT(context >= 0 && context < nOpContexts && opLockMode >= 0 && opLockMode <= 2, "dm != inv");
  int dm = reqDmLockTable[context * 3 + opLockMode];
  LOGASSERT_TEXT(dm != lm_inv, "dm != inv");
  return dm;
}

namespace {
thread_local int myOpContext = unknownOp;
}  // namespace

int threadOpContext()
{
  return myOpContext;
}

void setThreadOpContext(int context)
{
  myOpContext = context;
}
