// STAND-INS for the subsystems the shut-down calls (see
// cleanupCallsStandIn.h).
#include "qx/tasking/cleanupCallsStandIn.h"

#include "qx/tasking/Trace.h"

void (*cleanupCallsStandInHookP)(const char *name) = nullptr;

namespace {

const unsigned kHookStandIn = 0x305C3101;

void called(const char *name)
{
  TRACE_X(TRACE_cleanup, 2, kHookStandIn, "stand-in %s called", name);
  if (cleanupCallsStandInHookP != nullptr)
    cleanupCallsStandInHookP(name);
}

}  // namespace

void EventsExporterAnchor_term()
{
  called("EventsExporterAnchor::term");
}
