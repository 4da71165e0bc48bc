// qxmigrate's main program: the command line, the environment, the order
// of the phases (walk, inode scan, evaluation, sorts, decision scan,
// execution), the helper role, signals and the exit status.
#ifndef QX_UTIL_MIGRATE_MIGDRIVER_H
#define QX_UTIL_MIGRATE_MIGDRIVER_H

#include <string>

// The work files and outside commands of a run, from the options and the
// environment.
struct MigEnvironment
{
  std::string workDir;
  std::string inodeList;
  std::string weightedList;
  std::string chosenList;
  std::string sortCommand;
  char terminator = '\0';
  std::string dshCommand;
  std::string migrateCommand;
};

// workDirOption: -s (empty: absent); pid: this process.
MigEnvironment migEnvironment(const std::string &workDirOption, long pid);
// The root of the walk for a device or directory: 0, or 22 after message
// 151, 152 or 153.
int resolveFileSystemPath(const char *name, std::string &root);
// The exit status of a system() status: the command's own exit code, or
// 128 + the signal that ended it; never 0 for a failure.
int statusToExit(int status);

int qxmigrateMain(int argc, char **argv);

#endif
