// Timed condition waits (ThCond::waitTimed) are served by one watcher
// thread: each timed wait registers a record with its deadline, and the
// watcher broadcasts E_TIMEDOUT on the condition variable of every record
// that falls due.  The broadcast wakes every waiter of that condition
// variable, timed or not.  A deadline registered while the watcher sleeps
// until a later one wakes it, so that every deadline fires on time.
#ifndef QX_TASKING_TIMEOUTWATCHER_H
#define QX_TASKING_TIMEOUTWATCHER_H

// During start-up, before any timed wait; a failure to start the thread is
// an orderly shut-down.
void StartTimeoutWatcherThread();
// The watcher ends at its next walk.
void StopTimeoutWatcherThread();

#endif
