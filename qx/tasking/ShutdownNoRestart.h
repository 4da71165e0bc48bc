// The end of the daemon for good, so that the scripts that start it do not
// start it again: used when memory is short or the page pool cannot be
// pinned.  Runs "/opt/brix/bin/bxshutdown" when it is executable and
// waits for it, removes the restart marker "/var/brix/gen/rerunbrixFile"
// and stops the daemon through logShutdownCalled (exit 116).
#ifndef QX_TASKING_SHUTDOWNNORESTART_H
#define QX_TASKING_SHUTDOWNNORESTART_H

[[noreturn]] void ShutdownNoRestart();

#endif
