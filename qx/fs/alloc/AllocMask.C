// A set of up to 32 failure groups or cursor slots: setting, clearing and
// printing its members.

#include <stdio.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/allocM.h"

void AllocMask::setBitTrue(int i)
{
  LOGASSERT_TEXT((i >= 0) && (i < 32), "(i >= 0) && (i < 32)");
  mask |= 1u << i;
}

void AllocMask::setBitFalse(int i)
{
  LOGASSERT_TEXT((i >= 0) && (i < 32), "(i >= 0) && (i < 32)");
  mask &= ~(1u << i);
}

char *AllocMask::printValue(char *buf, int bufLen) const
{
  static thread_local char own[12];
  if (buf == nullptr)
  {
    buf = own;
    bufLen = sizeof own;
  }
  LOGASSERT_TEXT(bufLen >= 12, "sLen >= 12");
  snprintf(buf, static_cast<size_t>(bufLen), "0x%08X", mask);
  return buf;
}
