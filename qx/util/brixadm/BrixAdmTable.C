// The command table of brixadm and the running of one command line.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

const unsigned A = kAdmAttach;
const unsigned R = kAdmRoot;

const AdmCommand kCommands[] = {
    {"help", admHelp, 0},
    {"--help", admHelp, 0},
    {"-h", admHelp, 0},
    {"?", admHelp, 0},
    {"-?", admHelp, 0},
    {"q", admQuit, 0},
    {"quit", admQuit, 0},
    {"exit", admQuit, 0},
    {"vfsstats", admVfsStats, 0},
    {"dump", admRelay, A},
    {"saferdump", admRelay, A},
    {"resetstats", admRelay, A},
    {"eventsExporter", admRelay, A},
    {"showtrace", admShowTrace, A},
    {"showprocs", admShowProcs, A},
    {"showCfgValue", admShowCfgValue, A},
    {"trace", admTrace, A | R},
    {"shutdown", admShutdown, R},
    {"sd", admShutdown, R},
    {"cleanup", admCleanup, A | R},
    {"quorum", admRelay, A | R},
    {"dumpmem", admDumpMem, A | R},
    {"test", admRelay, A | R},
    {"errlog", admErrlog, A | R},
    {"tokenmgr", admRelay, A | R},
    {"quiesce", admCommState, A | R},
    {"resume", admCommState, A | R},
    {"signalcond", admRelay, A | R},
    {"nomessages", admCommState, A | R},
    {"debughook", admDebugHook, R},
    {"debug", admDebugHook, R},
    {"sleep", admSleep, 0},
};

bool blank(char c)
{
  return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

const AdmCommand *findAdmCommand(const char *name)
{
  for (const AdmCommand &c : kCommands)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
}

bool admAttach(const AdmContext &ctx)
{
  const Errno err = attachDaemon();
  if (err == E_OK)
    return true;
  if (err == E_NOENT)
    fprintf(stderr, "%s: brix daemon not running\n", ctx.progName);
  else
    fprintf(stderr, "%s: %s\n", ctx.progName, strerror(KovaToSystemErrno(err)));
  return false;
}

void runAdmLine(const AdmContext &ctx, const char *line)
{
  if (strlen(line) > kAdmMaxLine)
  {
    fprintf(stderr, "%s: a command line may have %zu characters at most; nothing was run.\n", ctx.progName,
            kAdmMaxLine);
    return;
  }
  while (blank(*line))
    line++;
  if (*line == '\0')
    return;
  const char *end = line;
  while (*end != '\0' && !blank(*end))
    end++;
  if (static_cast<size_t>(end - line) > kAdmMaxWord)
  {
    fprintf(stderr, "%s: a command word may have %zu characters at most; nothing was run.\n", ctx.progName,
            kAdmMaxWord);
    return;
  }
  const std::string word(line, end);
  std::string args(end);
  const size_t first = args.find_first_not_of(" \t\n\r\f\v");
  args = first == std::string::npos ? std::string() : args.substr(first);
  while (!args.empty() && blank(args.back()))
    args.pop_back();
  const AdmCommand *cmdP = findAdmCommand(word.c_str());
  if (cmdP == nullptr)
  {
    fprintf(stderr, "Invalid command \"%s\".\n", word.c_str());
    fprintf(stderr, "Type \"help\" or \"?\" for help.\n");
    return;
  }
  if ((cmdP->flags & kAdmRoot) != 0 && !ctx.root)
  {
    fprintf(stderr, "Not authorized to do \"%s\".\n", word.c_str());
    return;
  }
  // The clean-up attaches on its own: it is for the segment of a daemon
  // that has ended, which an ordinary attach refuses.
  const bool attach = (cmdP->flags & kAdmAttach) != 0 && cmdP->handler != admCleanup;
  if (attach && !admAttach(ctx))
    return;
  cmdP->handler(ctx, word.c_str(), args.c_str());
  if (attach)
    detachDaemon();
}
