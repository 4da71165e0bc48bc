// qxmigrate's command line (MigCommandLine.h).
#include "qx/util/migrate/MigCommandLine.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/OptionChecks.h"
#include "qx/util/migrate/MigMessages.h"

namespace {

const int kOut = 2;
const int kUsageExit = 22;

// A whole decimal (or, with base 0, hex or octal) number in [lo, hi].
bool wholeNumber(const char *text, int base, long lo, long hi, int *outP)
{
  if (text == nullptr || text[0] == '\0')
    return false;
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
    return false;
  *outP = static_cast<int>(v);
  return true;
}

const char *baseName(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// One option: true when its value passed its check.
bool takeOption(int c, const char *value, MigCommandLine &out)
{
  switch (c)
  {
    case 'P': out.policyFile = value; return true;
    case 'I':
    {
      int index = -1;
      if (validate_and_cvt_str_choice(kOut, "-I", value, &index, "yes", "defer", "test", nullptr) != E_OK)
        return false;
      out.choice = index == 0 ? MigChoice::Yes : index == 1 ? MigChoice::Defer : MigChoice::Test;
      return true;
    }
    case 'L':
      return validate_and_cvt_int(kOut, "-L", value, &out.verbosityLevel, 0, 1, 0, INT_MAX, 1) == E_OK;
    case 'D':
      out.haveDate = true;
      out.dateText = value;
      return true;
    case 's': out.workDir = value; return true;
    case 'm': return wholeNumber(value, 10, 1, INT_MAX, &out.threads);
    case 'N':
      out.haveNodes = true;
      out.nodes = value;
      return true;
    case 'x': return wholeNumber(value, 10, 0, 65535, &out.port);
    case 'X':
      out.haveHost = true;
      out.host = value;
      return true;
    case 'd': return wholeNumber(value, 0, 0, INT_MAX, &out.debugFlags);
    default: return false;
  }
}

}  // namespace

void printMigUsage(const char *program)
{
  fprintf(stderr,
          migMsg(86, "Usage: %s\n    { Device | Directory } \n    [ -P { - | PolicyFile }] \n    [ -I { yes | defer | "
                     "test }] \n    [-L verbosityLevel ] \n    [-D YYYY-MM-DD[@HH:MM[:SS]] ] \n    [-s WorkDirectory ] "
                     "\n    [-m multiThreadingLevel ] \n"),
          program);
}

int parseMigCommandLine(int argc, char **argv, MigCommandLine &out)
{
  if (argc > 0 && argv[0] != nullptr)
  {
    // The first word of the command line names the program.
    std::string first = argv[0];
    out.program = baseName(first.substr(0, first.find(' ')).c_str());
  }
  if (argc < 2)
  {
    printMigUsage(out.program.c_str());
    return kUsageExit;
  }
  out.device = argv[1];
  optind = 2;
  opterr = 1;
  for (int c; (c = getopt(argc, argv, "d:L:m:s:I:P:D:N:x:X:")) != -1;)
    if (c == '?' || c == ':' || !takeOption(c, optarg, out))
    {
      printMigUsage(out.program.c_str());
      return kUsageExit;
    }
  if (optind < argc)
  {
    // A word that is no option: nothing takes it.
    printMigUsage(out.program.c_str());
    return kUsageExit;
  }
  return 0;
}

int parseCurrentTimestamp(const char *text, time_t *outP)
{
  char buf[52];
  const char *date = nullptr;
  const char *time = nullptr;
  std::string copy = text != nullptr ? text : "";
  char *save = nullptr;
  date = strtok_r(copy.data(), " @\t\n\r", &save);
  if (date != nullptr)
    time = strtok_r(nullptr, " @\t\n\r", &save);
  int n = -1;
  if (date != nullptr)
    n = time != nullptr ? snprintf(buf, sizeof buf, "%s@%s:00", date, time) : snprintf(buf, sizeof buf, "%s@00:00:00", date);
  struct tm tm = {};
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf || strptime(buf, "%Y-%m-%d@%H:%M:%S", &tm) == nullptr)
  {
    fprintf(stderr, migMsg(155, "Error: incorrect Date@Time (YYYY-MM-DD@HH:MM:SS) specification: %s\n"),
            text != nullptr ? text : "");
    return kUsageExit;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  tm.tm_isdst = 0;
  *outP = mktime(&tm);
  return 0;
}
