// The main of the daemon-style tests: the process starts as the daemon
// does (the initial thread moved to its low stack, the trigger list put
// under its mutex, the thread state set up, Thread::classInit, the timeout
// watcher), then runs the tests on the initial thread.  Without the
// trigger list's mutex, Disks made and destroyed on several threads at
// once (their fault points are made at run time) would link and unlink
// points of the one list over each other and leave freed points in it.  The shut-down flag is set before the end, as the
// daemon's clean-up sets it, so that static locks are not checked while
// parked threads still use them.  Like the daemon, the process ends
// without exit handlers or static destructors: daemon threads that the
// tests started (a log's wrap helpers, say) may still be starting, and
// must not find the objects they use destroyed under them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qx/tasking/Thread.h"
#include "qx/tasking/TimeoutWatcher.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

void runTests(int)
{
  StartTimeoutWatcherThread();
  int rc = RUN_ALL_TESTS();
  DaemonShuttingDown = 1;
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}

int testMain(int argc, char **argv)
{
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TriggerInit();
  Thread::classInit(runTests, 0);
}

}  // namespace

int main(int argc, char **argv)
{
  return Thread::runInitialThread(testMain, argc, argv);
}
