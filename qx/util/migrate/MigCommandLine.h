// qxmigrate's command line: the device or directory first, then the
// options (parsed from the second argument on, so an option given first is
// taken as the device); and the -D text as seconds since the epoch in UTC.
#ifndef QX_UTIL_MIGRATE_MIGCOMMANDLINE_H
#define QX_UTIL_MIGRATE_MIGCOMMANDLINE_H

#include <time.h>

#include <string>

// The -I choices.
enum class MigChoice
{
  Yes,
  Defer,
  Test,
};

struct MigCommandLine
{
  std::string program = "qxmigrate";
  std::string device;
  std::string policyFile = "-";
  MigChoice choice = MigChoice::Yes;
  bool haveDate = false;
  std::string dateText;
  std::string workDir;  // empty: BX_TMP_DIR, else /tmp
  int threads = 24;
  int verbosityLevel = 1;
  int debugFlags = 0;
  bool haveNodes = false;
  std::string nodes;
  int port = 0;
  bool haveHost = false;
  std::string host;

  // A helper: -X and a non-zero -x without -N.
  bool helper() const { return haveHost && port != 0 && !haveNodes; }
};

// Message 86 on standard error.
void printMigUsage(const char *program);
// 0, or 22 after the check's message and the usage.
int parseMigCommandLine(int argc, char **argv, MigCommandLine &out);
// "YYYY-MM-DD[@HH:MM[:SS]]" (a blank may replace "@") in UTC: 0 with *outP
// set, or 22 after message 155.  Puts TZ=UTC into the environment, which
// stays for the whole run.
int parseCurrentTimestamp(const char *text, time_t *outP);

#endif
