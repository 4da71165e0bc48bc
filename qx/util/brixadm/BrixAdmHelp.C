// brixadm's help text, and the commands that need nothing of the daemon:
// help, quit and sleep.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/tasking/Trace.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

const char kFirstBlock[] =
    "dump what           Dump data structures and statistics, where 'what' can be: addr, alloc, alloc all, "
    "allocmgr, brt, buffers, cfgmgr,\n"
    "                      condvar, config, DACspy, dealloc, disk, domains, dmapi,\n"
    "                      eventsExporter, files, fs, fsck, ialloc, ialloc all,\n"
    "                      indblocks, instances, iocounters, iohist, kthread, llfile,\n"
    "                      lock, log, lstat, malloc, mb, mmap, mutex, perfmon,\n"
    "                      pg, pgalloc, quorumState, reclock, reclockSleepers,\n"
    "                      res, fluxar,\n"
    "                      stripe, sxlock, quota, thread,\n"
    "                      thread all, threadstacks, threadstats, qxcomm, tokenmgr,\n"
    "                      updatelogger, version, vfstats, waiters, or all\n"
    "saferdump what      Like the dump command but with safety locks. (Might hang)\n"
    "eventsExporter      Control event exporter\n"
    "showCfgValue parm   Show the value of the requested parameter\n"
    "showtrace           Show current trace levels and trace flag settings\n"
    "showprocs           Display the process table\n"
    "vfsstats [keyword]  Display vfs statistics.  Keywords are enable, disable,\n"
    "                      reset, show\n";

const char kTraceLine[] =
    "\ntrace class n       Set level for given trace class to n, where \"class\" can be:";

const char kSecondBlock[] =
    "shutdown -or- sd    Shutdown the system\n"
    "cleanup             Clean up the shared segment, etc.\n"
    "\n"
    "quorum reset or n   Set quorum to value n or reset\n"
    "tokenmgr            Token manager command\n"
    "dumpmem addr [len] [width]\n"
    "                    Dump memory at address addr (hex) for length len (decimal)\n"
    "                    using given word width\n"
    "test what           Invoke test routine in brixd.  The \"what\" string is\n"
    "                    interpreted by the daemon\n"
    "errlog on/off       Activate or deactivate error logging\n"
    "errlog query        Display error logging info\n"
    "quiesce             Disable new sessions\n"
    "resume              Enable new sessions\n"
    "nomessages          Accept no session messages at all\n"
    "resume thread       Resume the thread with the given address\n"
    "signalcond cond     Signal the condition variable with the given address\n"
    "sleep n.m           Sleep for requested number of seconds (floating point\n"
    "                    number, so fractional seconds are allowed.)  Sleeps the\n"
    "                    brixadm command parser, not the daemon.\n";

const int kListIndent = 22;
const int kListWidth = 80;

}  // namespace

void printTraceClassList()
{
  const char sep[] = ",";
  const int sepLen = static_cast<int>(strlen(sep));
  printf("\n%*s", kListIndent, "");
  int column = kListIndent;
  for (int i = 0; i <= TRACE_CLASS_COUNT; i++)
  {
    const char *name = i < TRACE_CLASS_COUNT ? TraceNamesP[i].name : "or all";
    const int len = static_cast<int>(strlen(name));
    if (i == 0)
      column += printf("%s", name);
    else if (column + len + 2 * sepLen + 1 < kListWidth)
      column += printf("%s %s", sep, name);
    else
    {
      printf("%s\n%*s%s", sep, kListIndent, "", name);
      column = kListIndent + len;
    }
  }
  printf("\n");
}

void printAdmHelp(const AdmContext &ctx)
{
  fputs(kFirstBlock, stdout);
  if (ctx.root)
  {
    fputs(kTraceLine, stdout);
    printTraceClassList();
    fputs(kSecondBlock, stdout);
  }
  fputs("\nexit, quit -or- q   Terminate this program\n", stdout);
}

void admHelp(const AdmContext &ctx, const char *, const char *)
{
  printAdmHelp(ctx);
}

void admQuit(const AdmContext &, const char *, const char *)
{
  fflush(stdout);
  exit(0);
}

void admSleep(const AdmContext &ctx, const char *, const char *args)
{
  char *end = nullptr;
  const double seconds = strtod(args, &end);
  // A time the tool cannot sleep is refused rather than slept as another.
  if (end == args || *end != '\0' || !(seconds >= 0) || seconds > 86400.0 * 365)
  {
    fprintf(stderr, "%s: sleep needs a number of seconds from 0 to 31536000, not \"%s\"\n", ctx.progName, args);
    return;
  }
  printf("sleeping for %f seconds\n", seconds);
  fflush(stdout);
  const unsigned long long us = static_cast<unsigned long long>(seconds * 1000000);
  struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR)
  {
  }
}
