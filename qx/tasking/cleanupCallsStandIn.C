// STAND-INS for the subsystems the shut-down calls (see
// cleanupCallsStandIn.h).
#include "qx/tasking/cleanupCallsStandIn.h"

#include <execinfo.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include "qx/tasking/Trace.h"

void (*cleanupCallsStandInHookP)(const char *name) = nullptr;

namespace {

const unsigned kHookStandIn = 0x305C3101;

void called(const char *name)
{
  TRACE_X(TRACE_cleanup, 2, kHookStandIn, "stand-in %s called", name);
  if (cleanupCallsStandInHookP != nullptr)
    cleanupCallsStandInHookP(name);
}

}  // namespace

void GroupLeader_stopChgThread()
{
  called("GroupLeader::stopChgThread");
}

void PVXShutdownFS()
{
  called("PVXShutdownFS");
}

void LogWrapHelper_classTerm()
{
  called("LogWrapHelper::classTerm");
}

void nsdTerm()
{
  called("nsdTerm");
}

void EventsExporterAnchor_term()
{
  called("EventsExporterAnchor::term");
}

void PrintInternalDataStructures(const char *, const char *)
{
  called("PrintInternalDataStructures");
}

void PrintRegisters(void *contextP)
{
  called("PrintRegisters");
  if (contextP == nullptr)
    return;
  const greg_t *r = static_cast<ucontext_t *>(contextP)->uc_mcontext.gregs;
  fprintf(stderr, "rip 0x%llX rsp 0x%llX rbp 0x%llX rax 0x%llX\n",
          static_cast<unsigned long long>(r[REG_RIP]), static_cast<unsigned long long>(r[REG_RSP]),
          static_cast<unsigned long long>(r[REG_RBP]), static_cast<unsigned long long>(r[REG_RAX]));
}

void PrintTraceback(void *)
{
  called("PrintTraceback");
  fputs("Traceback:\n", stderr);
  fflush(stderr);
  void *frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}
