// The command line and the start of qxbackup (BackupMain.h).
#include "qx/util/backup/BackupMain.h"

#include <errno.h>
#include <getopt.h>
#include <libgen.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Catalog.h"
#include "qx/util/backup/BackupCommands.h"
#include "qx/util/backup/BackupFlows.h"

namespace backup {

const char kSnapName[] = ".bxbuSnapshot";
const char kCtlName[] = ".bxbuControl";
const char kShadowName[] = ".bxbuShadow";
const char kShadowCheckName[] = ".bxbuShadowCheck";
const char kFilesizesName[] = ".bxbuFilesizes";
const char kTransName[] = ".bxbuTrans";
const char kPendingDelsName[] = ".bxbuPendingDels";
const char kPendingChgsName[] = ".bxbuPendingChgs";
const char kDeletionsName[] = ".bxbuDeletions";
const char kChangesName[] = ".bxbuChanges";

volatile sig_atomic_t gInterrupted = 0;

FILE *&errStream()
{
  static FILE *f = stderr;
  return f;
}

FILE *&outStream()
{
  static FILE *f = stdout;
  return f;
}

void say(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(errStream(), fmt, ap);
  va_end(ap);
}

void sayOut(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(outStream(), fmt, ap);
  va_end(ap);
}

void traceLine(const BackupRun &run, int line, const char *what, const char *routine)
{
  if (!run.trace)
    return;
  char when[64] = "";
  const time_t now = time(nullptr);
  struct tm tmv;
  if (localtime_r(&now, &tmv) != nullptr)
    strftime(when, sizeof when, "%X", &tmv);
  if (what != nullptr)
    say("Trace: time %s, %s, line %d: %s %s()\n", when, "qxbackup", line, what, routine);
  else
    say("Trace: time %s, %s, line %d, %s()\n", when, "qxbackup", line, routine);
}

namespace {

const size_t kMaxPathArg = 1023;

void interruptHandler(int)
{
  gInterrupted = 1;
}

int usage(const char *argv0)
{
  std::string copy = argv0;
  const char *base = basename(copy.data());
  say("Usage:\n %s Device MountPoint -n ControlFile [-t {full | incremental}] [-r IOrate] [-s sortdir]\n    or\n"
      " %s Device MountPoint -R [-r IOrate] [-s sortdir]\n",
      base, base);
  return 2;
}

// A path option that fits the run's 1024-byte buffers: false after the
// message.
bool pathFits(const char *what, const char *value)
{
  if (strlen(value) <= kMaxPathArg)
    return true;
  say("The %s name %s is longer than %zu characters.\n", what, value, kMaxPathArg);
  return false;
}

int parseOptions(int argc, char **argv, BackupRun *runP)
{
  // The options follow the two positional arguments; the option parser
  // gets the program name in place of the second one.
  std::vector<char *> args(argv + 2, argv + argc);
  args[0] = argv[0];
  args.push_back(nullptr);
  // 0: the parser starts afresh, as for a first call.
  optind = 0;
  int c;
  while ((c = getopt(static_cast<int>(args.size() - 1), args.data(), "n:r:Rt:Ts:")) != -1)
  {
    switch (c)
    {
      case 'n':
      {
        if (runP->type == RunType::resume)
        {
          say("Invalid combination: -n and -R\n");
          return usage(argv[0]);
        }
        if (!pathFits("control file", optarg))
          return 2;
        struct stat st;
        if (stat(optarg, &st) != 0)
        {
          say("Control file %s does not exist, errno=%d\n", optarg, errno);
          return 2;
        }
        runP->ctlFile = optarg;
        break;
      }
      case 't':
        if (runP->type == RunType::resume)
        {
          say("Invalid combination: -t and -R\n");
          return usage(argv[0]);
        }
        if (strcmp(optarg, "full") == 0 || strcmp(optarg, "Full") == 0)
          runP->type = RunType::full;
        else if (strcmp(optarg, "incremental") == 0 || strcmp(optarg, "Incremental") == 0)
          runP->type = RunType::incremental;
        else
        {
          say("The value (%s) specified for the -t flag is not valid.\n", optarg);
          return usage(argv[0]);
        }
        break;
      case 'R':
        if (!runP->ctlFile.empty() || runP->type != RunType::none)
        {
          say(runP->ctlFile.empty() ? "Invalid combination: -t and -R\n" : "Invalid combination: -n and -R\n");
          return usage(argv[0]);
        }
        runP->type = RunType::resume;
        break;
      case 'r':
      {
        char *endP = nullptr;
        errno = 0;
        const long v = strtol(optarg, &endP, 10);
        if (errno != 0 || endP == optarg || *endP != '\0' || v < 1 || v > 100)
        {
          say("An incorrect value (%d) was specified for IOrate.\nSpecify a value between 0 and 100.\n",
              v > 1000000 || v < -1000000 ? -1 : static_cast<int>(v));
          return usage(argv[0]);
        }
        runP->ioRate = static_cast<int>(v);
        break;
      }
      case 's':
        if (!pathFits("sort directory", optarg))
          return 2;
        runP->sortDir = optarg;
        break;
      case 'T':
        runP->trace = true;
        break;
      default:
        return usage(argv[0]);
    }
  }
  return -1;
}

}  // namespace

int parseCommandLine(int argc, char **argv, BackupRun *runP)
{
  if (argc < 3)
  {
    say("An incorrect number of parameters was passed.\n");
    return usage(argc > 0 ? argv[0] : "qxbackup");
  }
  if (strncmp(argv[1], "/dev/", 5) != 0 || argv[1][5] == '\0')
  {
    say("An incorrect parameter (%s) was specified for the device.\nThe value must begin with /dev/.\n", argv[1]);
    return usage(argv[0]);
  }
  if (argv[2][0] != '/' || argv[2][1] == '\0')
  {
    say("An incorrect parameter (%s) was specified for the mountpoint.\nThe value must begin with a /.\n", argv[2]);
    return usage(argv[0]);
  }
  if (!pathFits("device", argv[1]) || !pathFits("mount point", argv[2]))
    return 2;
  runP->device = argv[1];
  runP->mount = argv[2];
  const int rc = parseOptions(argc, argv, runP);
  if (rc >= 0)
    return rc;
  if (runP->type == RunType::none)
  {
    say("Invalid parms: specify full, incremental, or resume.\n");
    errno = EINVAL;
    return usage(argv[0]);
  }
  return -1;
}

namespace {

// The result line of the run and the final result.
int report(RunType type, int r, const std::string &resumeType)
{
  const char *kind = type == RunType::full ? "full" : "incremental";
  if (type == RunType::resume)
  {
    if (r == 0)
      sayOut("qxbackup: resume of %s backup finished with complete success, rc = %d\n", resumeType.c_str(), r);
    else if (r == 1)
      say("qxbackup: resume of %s backup finished with partial success, rc = %d\n", resumeType.c_str(), r);
    else
    {
      if (r != 2)
        say("doFSResumeBackup() returned unexpected rc = %d\n", r);
      r = 2;
      say("qxbackup: resume of %s backup failed, rc = %d\n", resumeType.c_str(), r);
    }
    return r;
  }
  const char *routine = type == RunType::full ? "doFSFullBackup" : "doFSIncrementalBackup";
  if (r == 0)
    sayOut("qxbackup: %s backup finished with complete success, rc = %d\n", kind, r);
  else if (r == 1)
    say("qxbackup: %s backup finished with partial success, rc = %d\n", kind, r);
  else
  {
    say(r == 2 || type == RunType::full ? "%s() returned rc = %d\n" : "%s() returned unexpected rc = %d\n", routine, r);
    r = 2;
    say("qxbackup: %s backup failed, rc = %d\n", kind, r);
  }
  return r;
}

}  // namespace

int qxbackupMain(int argc, char **argv)
{
  struct sigaction sa = {};
  sa.sa_handler = interruptHandler;
  // Reads and waits go on; the run looks at the flag between its steps.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0)
    sayOut("qxbackup: Unable to set signal handler for SIGINT.\n");
  InitPelixNLS();
  BackupRun run;
  const int parsed = parseCommandLine(argc, argv, &run);
  if (parsed >= 0)
    return parsed;
  BACKUP_ENTER(run);
  char host[257] = {};
  if (gethostname(host, 256) != 0)
  {
    say("gethostname() failed; unable to obtain the name of the invoking node.\n");
    return 2;
  }
  run.host = host;
  run.pid = static_cast<long>(getpid());
  int r;
  std::string resumeType = "unknown type";
  checkInterrupt(run);
  if (run.type == RunType::full)
    r = doFSFullBackup(run);
  else if (run.type == RunType::incremental)
    r = doFSIncrementalBackup(run);
  else
    r = doFSResumeBackup(run, &resumeType);
  checkInterrupt(run);
  r = report(run.type, r, resumeType);
  stopStatusProcess(run);
  BACKUP_EXIT(run);
  fflush(outStream());
  // A complete run says whether its walk met an error.
  if (r == 0)
    r = run.walkError.load();
  // Exit codes are one byte.
  return r > 255 ? 255 : r;
}

}  // namespace backup
