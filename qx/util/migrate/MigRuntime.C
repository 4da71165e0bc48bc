// The process-wide state of a run (MigRuntime.h).
#include "qx/util/migrate/MigRuntime.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qx/util/migrate/MigMessages.h"

volatile sig_atomic_t gMigInterrupted = 0;

namespace {

std::atomic<int> gFatalStatus{0};

}  // namespace

MigOptions &migOptions()
{
  static MigOptions o;
  return o;
}

int verbosityBitsFor(int level)
{
  int bits = 0;
  if (level >= 1)
    bits |= 0x01;
  if (level >= 2)
    bits |= 0x42;
  if (level >= 3)
    bits |= 0x04;
  if (level >= 4)
    bits |= 0x08;
  if (level >= 5)
    bits |= 0x10;
  if (level >= 6)
    bits |= 0x20;
  return bits;
}

void applyDebugFlags(MigOptions &o, int flags)
{
  o.debugFlags = flags;
  o.trace = (flags & kDbgTrace) != 0;
  o.timing = (flags & kDbgTiming) != 0;
  o.threadStats = (flags & kDbgThreadStats) != 0;
  o.keepWorkFiles = (flags & kDbgKeepFiles) != 0;
  o.display = (flags & kDbgDisplay) != 0;
  o.skipFcntl = (flags & kDbgSkipFcntl) != 0;
}

int setFatalStatus(int code)
{
  gFatalStatus.store(code);
  return code;
}

int fatalStatus()
{
  return gFatalStatus.load();
}

int chk_fatal(int code)
{
  if (code == ESTALE)
    gFatalStatus.store(ESTALE);
  if (const int status = gFatalStatus.load(); status != 0)
  {
    if (migOptions().trace)
      fprintf(stderr, "Exiting via chk_fatal(%d)\n", status);
    exit(status);
  }
  return code;
}

void onInterrupt(int)
{
  gMigInterrupted = 1;
}

void exitIfInterrupted()
{
  if (gMigInterrupted != 0)
    exit(2);
}

int createThreadBlocked(pthread_t *t, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &saved);
  const int rc = pthread_create(t, attr, routine, arg);
  (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return rc;
}

void migLock(pthread_mutex_t *m)
{
  if (const int rc = pthread_mutex_lock(m); rc != 0)
    fprintf(stderr, migMsg(175, "Error on pthread_mutex_lock: %s\n"), strerror(rc));
}

void migUnlock(pthread_mutex_t *m)
{
  if (const int rc = pthread_mutex_unlock(m); rc != 0)
    fprintf(stderr, migMsg(176, "Error on pthread_mutex_unlock: %s\n"), strerror(rc));
}
