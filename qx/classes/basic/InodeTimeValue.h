// An on-disk time: seconds and nanoseconds, each a big-endian 32-bit word.
// Built into the module as well: compiler built-ins only.
#ifndef QX_CLASSES_BASIC_INODETIMEVALUE_H
#define QX_CLASSES_BASIC_INODETIMEVALUE_H

#include "qx/classes/basic/BigEndian.h"

struct InodeTimeValue
{
  Be32 seconds;
  Be32 nanoseconds;

  // The current time of day (in the module, the layer's clock).
  void now();
};
static_assert(sizeof(InodeTimeValue) == 8);

#endif
