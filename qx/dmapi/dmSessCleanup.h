// The session clean-up clock: a session whose node failed is kept for a
// while so that an application can take it over; each tick counts down
// the sessions that are not alive (this node's own, its module's copies,
// its list of the cluster's sessions) and, on the cluster manager, ends
// those whose time ran out.
#ifndef QX_DMAPI_DMSESSCLEANUP_H
#define QX_DMAPI_DMSESSCLEANUP_H

// One tick, from the "DM Timeout Watchdog" once per clean-up period.  The
// local copies never remove anything themselves: a node gives a session
// up only when the session manager says so.
void dmHandleSessionCleanupTimeoutTick();

#endif
