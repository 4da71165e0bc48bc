#include "qx/tasking/Trace.h"

const TraceName TraceNamesP[TRACE_CLASS_COUNT + 1] = {
#define TRACE_CLASS_NAME(name, desc) {#name, desc},
  TRACE_CLASS_TABLE(TRACE_CLASS_NAME)
#undef TRACE_CLASS_NAME
  {nullptr, nullptr},
};

signed char PrivateTraceFlagsArray[TRACE_CLASS_COUNT];
signed char *TraceFlagsP = PrivateTraceFlagsArray;
