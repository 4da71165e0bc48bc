// The trace points of the basic classes.  They record through the thread
// library's trace facility (qx/tasking/Trace.h), which puts in its level
// array and its record writers when a program links it; until then, and in
// a program without it, every point is off.
#ifndef QX_CLASSES_BASIC_BASICTRACE_H
#define QX_CLASSES_BASIC_BASICTRACE_H

#include <stdarg.h>

#include "qx/classes/basic/TraceClass.h"

struct BasicTraceCalls
{
  // The trace facility's pointer to its level array, which moves to the
  // shared segment when that exists.
  signed char *const *levelsPP = nullptr;
  // A record of words and a text record, as _STrace and _XTrace.
  void (*words)(unsigned int hookId, int nWords, int pos, va_list ap) = nullptr;
  void (*text)(unsigned int hookId, const char *fmt, va_list ap) = nullptr;
};
extern BasicTraceCalls basicTraceCalls;

inline bool basicTraceEnabled(int traceClass, int level)
{
  return basicTraceCalls.levelsPP != nullptr && (*basicTraceCalls.levelsPP)[traceClass] >= level;
}

void basicTraceWords(unsigned int hookId, int nWords, int pos, ...);
void basicTraceText(unsigned int hookId, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// As TRACE_S and TRACE_X: arguments are evaluated only when the point is
// enabled.
#define BASIC_TRACE_S(cls, level, hook, nWords, pos, ...)                    \
  do                                                                         \
  {                                                                          \
    if (basicTraceEnabled((cls), (level)))                                   \
      basicTraceWords((hook), (nWords), (pos) __VA_OPT__(, ) __VA_ARGS__);   \
  } while (0)

#define BASIC_TRACE_X(cls, level, hook, ...)                                 \
  do                                                                         \
  {                                                                          \
    if (basicTraceEnabled((cls), (level)))                                   \
      basicTraceText((hook), __VA_ARGS__);                                   \
  } while (0)

#endif
