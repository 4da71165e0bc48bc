// brixadm's commands on the attached daemon: the relayed ones, and those
// that read or write words of the shared segment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CommandObj.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/traceCommand.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

// The configuration directory's text in the segment, checked to lie
// there and to end there; null when it does not.
const char *configDirText()
{
  const kxKernAddr_t k = shSeg()->configDirP.kernelForm();
  if (k == 0 || k < 0xC0000000u)
    return nullptr;
  const char *p = shSeg()->configDirP.get();
  const char *base = SharedSegmentBase;
  const size_t bytes = static_cast<size_t>(shSeg()->memMapping[0].kBytes) * 1024;
  if (p < base || p >= base + bytes)
    return nullptr;
  return memchr(p, '\0', static_cast<size_t>(base + bytes - p)) != nullptr ? p : nullptr;
}

}  // namespace

void admRelay(const AdmContext &, const char *name, const char *args)
{
  char word[kAdmMaxWord + 16];
  snprintf(word, sizeof word, "%s", strcmp(name, "resume") == 0 ? "resumethread" : name);
  char text[kAdmMaxLine + 1];
  snprintf(text, sizeof text, "%s", args);
  char *argv[] = {word, text, nullptr};
  CommandObj cmd;
  // The daemon's status is its own: the tool's exit code stays.
  (void)cmd.runCommand(14, "", 2, argv, nullptr, nullptr, 0);
}

void admShowTrace(const AdmContext &, const char *, const char *)
{
  printf("Current trace levels:\n");
  for (int i = 0; i < TRACE_CLASS_COUNT; i++)
    printf("%12s : %2d   (%s)\n", TraceNamesP[i].name, shSeg()->traceLevels[i], TraceNamesP[i].desc);
}

void admShowProcs(const AdmContext &, const char *, const char *)
{
  const SharedSeg *segP = shSeg();
  printf("Daemon process %s pinned\n\n", segP->pinWord == -1 ? "is not" : "should be");
  printf("PID  Name              Pin  Stack(KB) Data(KB)\n");
  if (segP->daemonPid > 0)
  {
    char name[17];
    memcpy(name, segP->programName, 16);
    name[16] = '\0';
    char pin[16];
    const int state = segP->word468;
    if (state == 0 || state == 1 || state == -1)
      snprintf(pin, sizeof pin, "%s", state == 0 ? "T" : state == 1 ? "P" : "U");
    else
      snprintf(pin, sizeof pin, "%2d", state);
    printf("%6d  %-16s   %-2s   %6d  %6d\n", segP->daemonPid, name, pin, segP->pinStackKB, segP->pinDataKB);
  }
  if (segP->processToEnd > 0)
    printf("%6d  %-16s\n", segP->processToEnd, "watchdog");
  printf("\nKernel count of shared segment maps %d\n", kxGetMapCount());
}

void admShowCfgValue(const AdmContext &ctx, const char *name, const char *args)
{
  const SharedSeg *segP = shSeg();
  if (args[0] == '\0')
    printf("missing parameter \n");
  else if (strcmp(args, "maxblocksize") == 0)
    printf("%d\n", segP->maxblocksize);
  else if (strcmp(args, "watchdogtimeout") == 0)
    printf("%d\n", segP->watchdogtimeout);
  else if (strcmp(args, "dmapiEnable") == 0)
    printf("%d\n", segP->dmapiEnable);
  else if (strcmp(args, "configDir") == 0)
  {
    const char *dir = configDirText();
    printf("%s\n", dir != nullptr ? dir : "");
  }
  else if (strcmp(args, "pinmaster") == 0)
    printf("%d %d\n", segP->pinDataKB, segP->pinStackKB);
  else
    admRelay(ctx, name, args);
}

void admTrace(const AdmContext &, const char *, const char *args)
{
  (void)traceCommand(args);
}

void admErrlog(const AdmContext &, const char *, const char *args)
{
  SharedSeg *segP = shSeg();
  if (args[0] == '\0')
    printf("missing errlog command argument\n");
  else if (strcmp(args, "on") == 0)
    __atomic_store_n(&segP->errLogEnabled, 1, __ATOMIC_SEQ_CST);
  else if (strcmp(args, "off") == 0)
    __atomic_store_n(&segP->errLogEnabled, 0, __ATOMIC_SEQ_CST);
  else if (strcmp(args, "query") == 0)
  {
    printf("******** Error logging information ********\n");
    printf("  Logging is %s.\n", segP->errLogEnabled != 0 ? "active" : "inactive");
    printf("  %d error log records written.\n", segP->errLogWritten);
    printf("  %d error log records lost.\n", segP->errLogRefused);
  }
  else
    printf("invalid errlog command argument '%s'\n", args);
}

// quiesce 2, nomessages 0, resume 1; resume with an argument resumes a
// thread of the daemon.
void admCommState(const AdmContext &ctx, const char *name, const char *args)
{
  if (strcmp(name, "resume") == 0 && args[0] != '\0')
  {
    admRelay(ctx, name, args);
    return;
  }
  const int state = strcmp(name, "quiesce") == 0 ? 2 : strcmp(name, "nomessages") == 0 ? 0 : 1;
  __atomic_store_n(&shSeg()->acceptingNewSessions, state, __ATOMIC_SEQ_CST);
}
