// cxihost: the portability layer of one node.  It owns kernel memory, serves
// the control device, loads the module and outlives daemon crashes.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/cxi/AdminServer.h"
#include "qx/cxi/CtlServer.h"
#include "qx/cxi/FuseSession.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/ProcWatch.h"
#include "qx/cxi/SharedMem.h"
#include "qx/cxi/TraceReader.h"
#include "qx/cxi/ctlFrame.h"
#include "qx/cxi/traceRecord.h"

using namespace cxi;

// A fault in module or layer code: say so in the log before the default
// action ends the process.
static void onFatalSignal(int sig)
{
  static const char msg[] = "cxihost: fatal signal, host ends\n";
  if (write(2, msg, sizeof(msg) - 1) < 0)
  {
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

static void usage()
{
  fprintf(stderr, "usage: cxihost [--module PATH] [--device PATH] [--admin PATH] [--trace PATH] [--kernel-range-mb N]\n"
                  "               [--mount-helper PATH]\n");
}

int main(int argc, char **argv)
{
  std::string module, device = CTL_DEVICE_PATH, admin = CXI_ADMIN_PATH, trace = TRACE_DEVICE_PATH;
  unsigned kernelRangeMB = 0;
  for (int i = 1; i < argc; i++)
  {
    std::string a = argv[i];
    if (a == "--kernel-range-mb" && i + 1 < argc)
    {
      char *end = nullptr;
      unsigned long v = strtoul(argv[++i], &end, 10);
      if (*end != '\0' || v == 0 || v > 1024)
      {
        usage();
        return 2;
      }
      kernelRangeMB = static_cast<unsigned>(v);
    }
    else if (a == "--mount-helper" && i + 1 < argc)
      cxi::vfsSetMountHelper(argv[++i]);
    else if ((a == "--module" || a == "--device" || a == "--admin" || a == "--trace") && i + 1 < argc)
    {
      std::string &dst = a == "--module"   ? module
                         : a == "--device" ? device
                         : a == "--admin"  ? admin
                                           : trace;
      dst = argv[++i];
    }
    else
    {
      usage();
      return 2;
    }
  }
  if (geteuid() != 0)
  {
    fprintf(stderr, "cxihost: must run as root\n");
    return 1;
  }

  // Every thread inherits this mask; the main thread alone takes the
  // stopping signals.  SIGPIPE: a dead client is noticed by its socket.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    signal(sig, onFatalSignal);
  // Every control-device client holds a descriptor here: take as many as
  // the host may have.
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max)
  {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  if (!memoryInit() || !sharedMemInit(kernelRangeMB) || !procWatchStart() || !ctlServerStart(device) || !adminServerStart(admin))
  {
    fprintf(stderr, "cxihost: start-up failed\n");
    return 1;
  }
  // Without the trace FIFO the node runs untraced.
  traceReaderStart(trace);
  hostLog("serving %s, admin %s", device.c_str(), admin.c_str());
  if (!module.empty())
  {
    std::string msg;
    int rc = moduleManager().load(module, msg);
    if (rc != 0)
      hostLog("load %s: %s", module.c_str(), msg.c_str());
  }
  hostLog("ready");

  int sig = 0;
  sigwait(&stopSet, &sig);
  hostLog("stopping on signal %d", sig);
  if (moduleManager().loaded())
  {
    std::string msg;
    int rc = moduleManager().unload(msg);
    if (rc != 0)
      hostLog("unload at stop: %s", msg.c_str());
  }
  unlink(device.c_str());
  unlink(admin.c_str());
  hostLog("stopped");
  // Server threads still wait on their condition variables; destroying
  // those at exit would block, so leave without static destruction.
  fflush(nullptr);
  _exit(0);
}
