#include "qx/tasking/ShutdownNoRestart.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"

namespace {
const char kRestartMarker[] = "/var/brix/gen/rerunbrixFile";
}  // namespace

void ShutdownNoRestart()
{
  char path[256];
  snprintf(path, sizeof(path), "%s/bin/bxshutdown", BRIX_INSTALL_DIR);
  if (access(path, X_OK) == 0)
  {
    pid_t child = fork();
    if (child == 0)
    {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char *const args[] = {path, nullptr};
      execvp(path, args);
      int e = errno;
      fprintf(stderr, "%s: %s\n", path, strerror(e));
      _exit(e);
    }
    if (child > 0)
    {
      Thread *thP = Thread::currentThP();
      if (thP != nullptr)
      {
        thP->waitStart = HiResTime::now();
        thP->waitingFor = "bxshutdown to finish";
      }
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR)
      {
      }
      if (thP != nullptr)
        thP->waitingFor = nullptr;
    }
  }
  unlink(kRestartMarker);
  logShutdownCalled(6, __FILE__, __LINE__, E_OK, 0, 0);
}

