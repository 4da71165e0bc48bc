// STAND-IN until start-up and clean-up exist: the daemon's shut-down flag.
// Clean-up sets `DaemonShuttingDown` first; from then on threads do not
// start their bodies, lock operations return at once and condition waits
// park their thread for good.  The real flag is a plain int of the
// start-up code; replacing this pair of files changes no caller.
#ifndef QX_TASKING_SHUTDOWNSTANDIN_H
#define QX_TASKING_SHUTDOWNSTANDIN_H

extern int DaemonShuttingDown;

// Read by any thread while another may set it.
inline bool daemonShuttingDown()
{
  return __atomic_load_n(&DaemonShuttingDown, __ATOMIC_RELAXED) != 0;
}

#endif
