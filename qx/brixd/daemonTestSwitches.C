// The daemon's test switches of its environment, installed before main in
// the seams they stand for.  CMake adds this source to the daemon only in
// test trees, so an installation's daemon reads none of them:
//   KOVA_HANDSHAKE_SECS=N   an accepted socket's deadline for its connect
//                           message is N seconds (1 to the full deadline;
//                           any other value leaves the full one)
//   KOVA_UNUSED_CLUSTER_SECS=N  a remote cluster unused for N seconds (1
//                           to 300) is left, instead of 300
//   KOVA_DM_CLEANUP_SECS=N  sessions of failed nodes are kept N seconds (1
//                           to 86400) before they expire, instead of a day
//   KOVA_STARTUP_FAIL=...   the start-up steps it names fail as though
//                           they had (daemonTestSwitches.h); 133 the SAN
//                           service's start, as without its thread
//   KOVA_CMD_TEST_HOOK=1    every command runs here, on this node, and
//                           argv[1] picks what its terminal I/O does, for
//                           the tests that drive the real tools:
//     print WORD   "%s has %d disks\n" on standard output, typed numbers on
//                  standard error
//     ask          a yes/no question; gets: a prompt for a line;
//     read N       N bytes of the tool's input; status N: ends with N;
//     wait         ends with 0 once the tool has gone (50)
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/daemonTestSwitches.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/TcpConnTab.h"
#include "qx/fluxar/sanInit.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"

namespace {

int handshakeSecs = 0;

int handshakeDeadline()
{
  return handshakeSecs;
}

bool testHookOn()
{
  const char *hook = getenv("KOVA_CMD_TEST_HOOK");
  return hook != nullptr && strcmp(hook, "1") == 0;
}

Errno terminalTestHandler(CmdRun &run)
{
  int fd = *run.fdP, argc = run.argc;
  char **argv = run.argv;
  const char *what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "print") == 0)
  {
    Errno err = cprintf(fd, -1, -1, "%s has %d disks\n", argc > 2 ? argv[2] : "", argc);
    if (err == E_OK)
      err = eprintf(fd, -1, -1, "%ld|%lld|%.1f|%x%%\n", -1L, 1LL << 40, 2.5, 255u);
    return err;
  }
  if (strcmp(what, "ask") == 0)
  {
    int answer = -1;
    Errno err = cgetyesno(&answer, fd, -1, -1, "Go on? ");
    return err != E_OK ? err : cprintf(fd, -1, -1, "answer %d\n", answer);
  }
  if (strcmp(what, "gets") == 0)
  {
    char line[64];
    Errno err = cgets(line, sizeof line, fd, -1, -1, "Name: ");
    return err != E_OK ? err : cprintf(fd, -1, -1, "line %s", line);
  }
  if (strcmp(what, "read") == 0 && argc > 2)
  {
    int n = atoi(argv[2]);
    if (n < 0 || n > 4000)
      return E_INVAL;
    char buf[4001];
    Errno err = creads(buf, n, fd);
    buf[n] = '\0';
    return err != E_OK ? err : cprintf(fd, -1, -1, "read %s\n", buf);
  }
  if (strcmp(what, "status") == 0 && argc > 2)
    return atoi(argv[2]);
  if (strcmp(what, "wait") == 0)
  {
    Errno err;
    while ((err = chk_for_client_term(fd)) == E_OK)
      Thread::delayFor(HiResTime(0, 10000000), 0, "waiting for the tool to go");
    return err == 50 ? E_OK : err;
  }
  return E_INVAL;
}

// Before main, while the daemon has no threads: the seams are null until
// here.
bool installTestSwitches()
{
  const char *text = getenv("KOVA_HANDSHAKE_SECS");
  if (text != nullptr)
  {
    char *end = nullptr;
    long secs = strtol(text, &end, 10);
    if (end != text && *end == '\0' && secs >= 1 && secs <= connectTimeout)
    {
      handshakeSecs = int(secs);
      TcpConnTab::acceptDeadlineSecsP = handshakeDeadline;
    }
  }
  text = getenv("KOVA_UNUSED_CLUSTER_SECS");
  if (text != nullptr)
  {
    char *end = nullptr;
    long secs = strtol(text, &end, 10);
    if (end != text && *end == '\0' && secs >= 1 && secs <= 300)
      ClusterConfiguration::unusedLeaveSecs = int(secs);
  }
  text = getenv("KOVA_DM_CLEANUP_SECS");
  if (text != nullptr)
  {
    char *end = nullptr;
    long secs = strtol(text, &end, 10);
    if (end != text && *end == '\0' && secs >= 1 && secs <= 86400)
      MaxDmSessionCleanupTimeout = int(secs);
  }
  // The SAN service's start fails as when its thread cannot be had.
  if (startupStepFailTestHook(133, "sanInitFluxar"))
    sanNewThreadP = [](ThreadName, ThreadBody, void *, ThreadPoolName) -> Thread * { return nullptr; };
  if (testHookOn())
    everyCommandHandlerP = terminalTestHandler;
  return true;
}

const bool installed = installTestSwitches();

}  // namespace

// The switch's text names the exit code, and the step after a colon.
bool startupStepFailTestHook(int exitCode, const char *step)
{
  const char *text = getenv("KOVA_STARTUP_FAIL");
  if (text == nullptr || *text == '\0')
    return false;
  char *end = nullptr;
  long code = strtol(text, &end, 10);
  if (end == text || code != exitCode)
    return false;
  return *end == '\0' || (*end == ':' && strcmp(end + 1, step) == 0);
}
