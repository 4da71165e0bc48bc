// qxmigrate's main program (MigDriver.h).
#include "qx/util/migrate/MigDriver.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/cfgmgr/kovaStat.h"
#include "qx/libkova/libkova.h"
#include "qx/util/migrate/Laundry.h"
#include "qx/util/migrate/MigCommandLine.h"
#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigPhases.h"
#include "qx/util/migrate/MigRuntime.h"

namespace {

std::string envOr(const char *name, const std::string &fallback)
{
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

void installHandlers()
{
  // The list exists before the handler is registered, so that it is
  // destroyed only after the handler ran.
  Laundry::classInit();
  (void)atexit(cleanLaundryAtExit);
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  InitPelixNLS();
}

}  // namespace

MigEnvironment migEnvironment(const std::string &workDirOption, long pid)
{
  MigEnvironment e;
  e.workDir = !workDirOption.empty() ? workDirOption : envOr("BX_TMP_DIR", "/tmp");
  const std::string suffix = "." + std::to_string(pid);
  e.inodeList = envOr("BX_INODELIST_FILE", e.workDir + "/qxmigrate.inodelist" + suffix);
  e.weightedList = envOr("BX_WGHTDLIST_FILE", e.workDir + "/qxmigrate.wghtdlist" + suffix);
  e.chosenList = envOr("BX_CHOSNLIST_FILE", e.workDir + "/qxmigrate.chosnlist" + suffix);
  e.sortCommand = envOr("BX_SORT_CMD", "LC_ALL=C /bin/sort -z");
  // Taken even when empty: its first character (then NUL) ends records.
  const char *eor = getenv("BX_SORT_EOR");
  e.terminator = eor != nullptr ? eor[0] : '\0';
  e.dshCommand = envOr("BX_DSH_CMD", "bxdsh -N");
  e.migrateCommand = envOr("BX_QXMIGRATE_CMD", "qxmigrate");
  return e;
}

int resolveFileSystemPath(const char *nameIn, std::string &root)
{
  std::string name = nameIn;
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  if (kova_fssnap_handle_t *h = kova_get_fssnaphandle_by_name(name.c_str(), nullptr); h != nullptr)
  {
    const char *p = kova_get_pathname_from_fssnaphandle(h);
    const int err = errno;
    if (p == nullptr || p[0] == '\0')
    {
      fprintf(stderr,
              migMsg(152, "Error on kova_get_pathname_from_fssnaphandle(%1$s): %2$s. Is %1$s a Kova file system "
                          "device?\n"),
              name.c_str(), strerror(err != 0 ? err : ENOENT));
      kova_free_fssnaphandle(h);
      return 22;
    }
    root = p;
    kova_free_fssnaphandle(h);
    return 0;
  }
  if (name[0] == '/')
    root = name;
  else
  {
    char cwd[4097];
    if (getcwd(cwd, sizeof cwd) == nullptr)
    {
      fprintf(stderr, migMsg(151, "Error on getcwd(): %2$s. Try an absolute path instead of just %1$s\n"),
              name.c_str(), strerror(errno));
      return 22;
    }
    root = cwd;
    if (root.back() != '/')
      root += '/';
    root += name;
  }
  struct stat st;
  if (kova_stat(root.c_str(), &st) != 0)
  {
    fprintf(stderr, migMsg(153, "Error on kova_stat(%1$s): %2$s. Is %1$s a path into a Kova filesystem?\n"),
            root.c_str(), strerror(errno));
    return 22;
  }
  return 0;
}

int statusToExit(int status)
{
  if (status == 0)
    return 0;
  if (status == -1)
    return errno != 0 ? errno : 1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  if (WIFSIGNALED(status))
  {
    // A Ctrl-C reaches the sort too; the run ends as interrupted.
    if (WTERMSIG(status) == SIGINT)
      gMigInterrupted = 1;
    return 128 + WTERMSIG(status);
  }
  return 1;
}

int qxmigrateMain(int argc, char **argv)
{
  installHandlers();
  MigCommandLine cl;
  if (const int rc = parseMigCommandLine(argc, argv, cl); rc != 0)
    return rc;
  MigOptions &o = migOptions();
  o.clockTicks = sysconf(_SC_CLK_TCK);
  o.threads = cl.threads;
  o.verbosityLevel = cl.verbosityLevel;
  o.verbosity = verbosityBitsFor(cl.verbosityLevel);
  applyDebugFlags(o, cl.debugFlags);
  if (cl.debugFlags != 0)
    fprintf(stderr, "qxmigrate: policy apply command, work file format 1\n");
  if (cl.helper())
    return runHelperRole(cl);
  return runMaster(cl);
}
