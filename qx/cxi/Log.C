#include "qx/cxi/Log.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/ProcWatch.h"
#include "qx/cxi/cxi.h"

namespace cxi {

namespace {

std::mutex logLock;

void vlog(const char *prefix, const char *fmt, va_list ap)
{
  char text[1024];
  vsnprintf(text, sizeof(text), fmt, ap);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> g(logLock);
  size_t n = 0;
  while (text[n] != '\0')
    n++;
  bool nl = n > 0 && text[n - 1] == '\n';
  fprintf(stderr, "%s.%06ld %s%s%s", stamp, static_cast<long>(tv.tv_usec), prefix, text,
          nl ? "" : "\n");
  fflush(stderr);
}

}  // namespace

void hostLog(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vlog("cxihost: ", fmt, ap);
  va_end(ap);
}

}  // namespace cxi

signed char traceLevels[CXI_TRACE_CLASSES];
signed char *TraceFlagsP = traceLevels;

extern "C" int printk(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  cxi::vlog("kernel: ", fmt, ap);
  va_end(ap);
  return 0;
}

extern "C" void cxiPanic(const char *msg)
{
  cxi::hostLog("PANIC: %s", msg);
  cxi::moduleManager().dumpSymbols(stderr);
  // End the node's I/O: the daemon's process group goes first.
  cxi::killWatchedProcesses();
  fflush(stderr);
  abort();
}
