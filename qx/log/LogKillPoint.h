// The end of a test kill point of a step that must survive the daemon's
// death: what the stripe group's log holds so far is made durable before
// the daemon stops, as the harshest death finds it.
#ifndef QX_LOG_LOGKILLPOINT_H
#define QX_LOG_LOGKILLPOINT_H

class StripeGroup;
class TriggerPoint;

// The log of sgP (if open) forced through its last record, then the
// daemon stopped at tp, naming file and line.
[[noreturn]] void logForceAndAbort(StripeGroup *sgP, TriggerPoint &tp, const char *file, int line);

#endif
