#include "qx/tasking/Trace.h"

#include "qx/classes/basic/BasicTrace.h"

const TraceName TraceNamesP[TRACE_CLASS_COUNT + 1] = {
#define TRACE_CLASS_NAME(name, desc) {#name, desc},
  TRACE_CLASS_TABLE(TRACE_CLASS_NAME)
#undef TRACE_CLASS_NAME
  {nullptr, nullptr},
};

signed char PrivateTraceFlagsArray[TRACE_CLASS_COUNT];
signed char *TraceFlagsP = PrivateTraceFlagsArray;

namespace {

// The basic classes' trace points record here too, in every program with
// this trace facility (qx/classes/basic/BasicTrace.h).
const bool basicTraceInstalled = [] {
  basicTraceCalls.levelsPP = &TraceFlagsP;
  basicTraceCalls.words = _STraceV;
  basicTraceCalls.text = _XTraceV;
  return true;
}();

}  // namespace
