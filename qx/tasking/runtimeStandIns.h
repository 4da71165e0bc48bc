// STAND-INS for pieces of the daemon core that do not exist yet, used by
// the configuration reader and the trigger points.  Each says what replaces
// it; replacing one changes no caller except for the include and, where
// the real name differs, the name at the call.
#ifndef QX_TASKING_RUNTIMESTANDINS_H
#define QX_TASKING_RUNTIMESTANDINS_H

#include <pthread.h>
#include <stdint.h>

// Start-up's shut-down flag (`DaemonShuttingDown`), shared with threads.
#include "qx/tasking/daemonGlobals.h"

// A daemon-memory `ThMutex` with its mutex name number (threads and locks).
// Trivially destructible, so that objects destroyed at exit may still take
// it.
class ThMutexStandIn
{
 public:
  void init(int mutexName) { name = mutexName; }
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int name = 0;
};

#endif
