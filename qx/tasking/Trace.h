// Trace classes, their levels and trace points.
//
// A trace point of class c at level L records when the class's level is at
// least L.  The test is made at the point itself, before any argument is
// computed, so a disabled point costs one byte compare.
#ifndef QX_TASKING_TRACE_H
#define QX_TASKING_TRACE_H

#include "qx/classes/basic/TraceClass.h"
#include "qx/tasking/linux/kovalinux.h"
#include "qx/cxi/traceRecord.h"

static_assert(TRACE_bxpmon + 1 == TRACE_CLASS_COUNT);

// The class table, ended by a pair of nulls.
extern const TraceName TraceNamesP[TRACE_CLASS_COUNT + 1];

// The level array: the process's own until the shared segment exists,
// then the segment's copy; trace points always read through the pointer.
extern signed char PrivateTraceFlagsArray[TRACE_CLASS_COUNT];
extern signed char *TraceFlagsP;

inline bool traceEnabled(int traceClass, int level)
{
  return TraceFlagsP[traceClass] >= level;
}

// Trace points: a record of words (and at most one string) and a text
// record.  Arguments are evaluated only when the point is enabled.
#define TRACE_S(cls, level, hook, nWords, pos, ...)                          \
  do                                                                         \
  {                                                                          \
    if (traceEnabled((cls), (level)))                                        \
      _STrace((hook), (nWords), (pos) __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)

#define TRACE_X(cls, level, hook, ...)                                       \
  do                                                                         \
  {                                                                          \
    if (traceEnabled((cls), (level)))                                        \
      _XTrace((hook), __VA_ARGS__);                                          \
  } while (0)

#endif
