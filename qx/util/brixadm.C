// brixadm: the daemon administration tool (qx/util/brixadm/BrixAdm.h).
// "brixadm COMMAND [ARGS]" runs one command; without one, or with an
// argument "-debug", it reads commands from standard input.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

// The interrupt ends the program with the signal's number; _exit is safe
// in a handler, and nothing is left to flush that matters.
void onInterrupt(int sig)
{
  _exit(sig);
}

const char *baseName(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Reads one line of at most kAdmMaxLine characters without its newline
// into *lineP; a longer one is read to its end and refused.  False at the
// end of input.
bool readLine(const AdmContext &ctx, std::string *lineP)
{
  char buf[kAdmMaxLine + 2];
  if (fgets(buf, sizeof buf, stdin) == nullptr)
    return false;
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n')
  {
    buf[--n] = '\0';
    *lineP = buf;
    return true;
  }
  if (n <= kAdmMaxLine)
  {
    *lineP = buf;  // the last line, without a newline
    return true;
  }
  int c;
  while ((c = getchar()) != EOF && c != '\n')
  {
  }
  fprintf(stderr, "%s: a command line may have %zu characters at most; nothing was run.\n", ctx.progName,
          kAdmMaxLine);
  lineP->clear();
  return true;
}

int interactive(const AdmContext &ctx)
{
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  printf("\nEnter commands (type \"help\" or \"?\" for help):");
  std::string line;
  for (;;)
  {
    fflush(stderr);
    printf("\n%s> ", ctx.progName);
    fflush(stdout);
    if (!readLine(ctx, &line))
      return 0;
    runAdmLine(ctx, line.c_str());
  }
}

}  // namespace

int main(int argc, char **argv)
{
  toolProgramName = argv[0];
  InitPelixNLS();
  AdmContext ctx;
  ctx.progName = baseName(argv[0]);
  ctx.root = getuid() == 0;
  std::string line;
  bool debug = false;
  for (int i = 1; i < argc; i++)
  {
    debug = debug || strcmp(argv[i], "-debug") == 0;
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  if (debug || line.empty())
    return interactive(ctx);
  if (line.size() > kAdmMaxLine)
  {
    fprintf(stderr, "%s: a command line may have %zu characters at most; nothing was run.\n", ctx.progName,
            kAdmMaxLine);
    return 22;
  }
  runAdmLine(ctx, line.c_str());
  return 0;
}
