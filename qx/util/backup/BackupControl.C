// The backup control record and the input control file (BackupControl.h).
#include "qx/util/backup/BackupControl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/util/backup/BackupRun.h"

namespace backup {

int checkBackupCtrlFile(const std::string &path)
{
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    if (errno != ENOENT)
      say("Unable to open file %s\n", path.c_str());
    return 2;
  }
  close(fd);
  return 0;
}

int processBackupCtrlFile(const std::string &path, kova_backup_control_t *ctlP)
{
  memset(ctlP, 0, sizeof *ctlP);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    say("processBackupCtrlFile(): open(%s) failure\n", path.c_str());
    return 2;
  }
  int rc = 0;
  if (lseek(fd, 0, SEEK_SET) != 0)
  {
    say("Cannot seek to %lld in %s\n", 0LL, path.c_str());
    rc = 2;
  }
  else if (read(fd, ctlP, sizeof *ctlP) != static_cast<ssize_t>(sizeof *ctlP))
  {
    say("Error reading file %s\n", path.c_str());
    rc = 2;
  }
  close(fd);
  if (rc == 0 && (ctlP->numberOfClients < 1 || ctlP->numberOfClients > kMaxClients ||
                  ctlP->processesPerClient < 1 || ctlP->processesPerClient > kMaxProcessesPerClient ||
                  ctlP->listsUsed < 0 || ctlP->listsUsed > ctlP->numberOfClients * ctlP->processesPerClient))
  {
    // The file is ours, but a damaged one must not size the run's tables.
    say("File %s holds no valid backup control record\n", path.c_str());
    rc = 2;
  }
  if (rc == 0)
  {
    // Every text is used as a C string.
    ctlP->serverName[kNameBytes - 1] = '\0';
    for (kova_backup_client_t &c : ctlP->clients)
      c.name[kNameBytes - 1] = '\0';
    ctlP->snapName[sizeof ctlP->snapName - 1] = '\0';
    ctlP->backupType[sizeof ctlP->backupType - 1] = '\0';
  }
  return rc;
}

int createBackupCtrlFile(const std::string &path, const kova_backup_control_t &ctl)
{
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    say("Cannot open file %s\n", path.c_str());
    return 2;
  }
  int rc = 0;
  if (lseek(fd, 0, SEEK_SET) != 0)
  {
    say("Cannot seek to %lld in %s\n", 0LL, path.c_str());
    rc = 2;
  }
  else if (write(fd, &ctl, sizeof ctl) != static_cast<ssize_t>(sizeof ctl))
  {
    say("Error writing file %s\n", path.c_str());
    rc = 2;
  }
  if (close(fd) != 0 && rc == 0)
  {
    say("Cannot close file descriptor fileHandle = %d\n", fd);
    rc = 2;
  }
  return rc;
}

namespace {

const int kLineBytes = 2048;

struct InputParse
{
  const std::string &file;
  kova_backup_control_t *ctlP;
  int lineNo = 0;
  int clients = 0;
  bool haveServer = false;
  bool haveProcesses = false;
};

// A value that fits its 256-byte field; false after the message.
bool valueFits(const InputParse &p, const char *line, const char *value)
{
  if (strlen(value) < static_cast<size_t>(kNameBytes))
    return true;
  say("File %s line %d:  Value longer than %d characters:\n  %s\n", p.file.c_str(), p.lineNo, kNameBytes - 1, line);
  return false;
}

bool startsWith(const char *line, const char *key)
{
  return strncmp(line, key, strlen(key)) == 0;
}

// One line that is neither empty nor a comment: 0, or 2 after the message.
int parseLine(InputParse &p, const char *line)
{
  const char *eq = strchr(line, '=');
  if (eq == nullptr)
  {
    say("File %s line %d:  No %c character in line\n  %s\n", p.file.c_str(), p.lineNo, '=', line);
    return 2;
  }
  const char *value = eq + 1;
  if (startsWith(line, "serverName"))
  {
    if (p.haveServer)
    {
      say("File %s line %d:  server name was specified more than once:\n  %s\n", p.file.c_str(), p.lineNo, line);
      return 2;
    }
    if (!valueFits(p, line, value))
      return 2;
    p.haveServer = true;
    memset(p.ctlP->serverName, 0, sizeof p.ctlP->serverName);
    strcpy(p.ctlP->serverName, value);
    return 0;
  }
  if (startsWith(line, "numberOfProcessesPerClient"))
  {
    if (p.haveProcesses)
    {
      say("File %s line %d: number of processes per client was specified more than once\n  %s\n", p.file.c_str(),
          p.lineNo, line);
      return 2;
    }
    char *endP = nullptr;
    errno = 0;
    const long n = strtol(value, &endP, 10);
    while (endP != nullptr && *endP == ' ')
      endP++;
    const bool whole = errno == 0 && endP != value && endP != nullptr && *endP == '\0';
    if (!whole || n < 1 || n > kMaxProcessesPerClient)
    {
      const int shown = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
      say("The %s value (%d) specified in file %s is not valid.\n", "numberOfProcessesPerClient", shown,
          p.file.c_str());
      return 2;
    }
    p.haveProcesses = true;
    p.ctlP->processesPerClient = static_cast<int32_t>(n);
    return 0;
  }
  if (startsWith(line, "clientName"))
  {
    if (!valueFits(p, line, value))
      return 2;
    if (p.clients < kMaxClients)
    {
      kova_backup_client_t &c = p.ctlP->clients[p.clients];
      memset(c.name, 0, sizeof c.name);
      strcpy(c.name, value);
      c.index = p.clients;
    }
    p.clients++;
    return 0;
  }
  say("File %s line %d:  Line not recognized:\n  %s\n", p.file.c_str(), p.lineNo, line);
  return 2;
}

}  // namespace

int processInputCtrlFile(const std::string &file, kova_backup_control_t *ctlP)
{
  ctlP->numberOfClients = 0;
  FILE *f = fopen(file.c_str(), "re");
  if (f == nullptr)
  {
    say("processInputCtrlFile(): fopen(%s) failed\n", file.c_str());
    return 2;
  }
  InputParse p{file, ctlP};
  char line[kLineBytes];
  int rc = 0;
  while (rc == 0 && fgets(line, sizeof line, f) != nullptr)
  {
    p.lineNo++;
    size_t len = strlen(line);
    if (len >= static_cast<size_t>(kLineBytes - 1))
    {
      say("File %s line %d:  Line too long: \n  %s\n", file.c_str(), p.lineNo, line);
      rc = 2;
      break;
    }
    if (len > 0 && line[len - 1] == '\n')
      line[--len] = '\0';
    if (len == 0 || line[0] == '#')
      continue;
    rc = parseLine(p, line);
  }
  fclose(f);
  if (rc != 0)
    return rc;
  if (p.clients == 0)
  {
    say("File %s specified 0 clients.\n", file.c_str());
    return 2;
  }
  if (p.clients > kMaxClients)
  {
    say("File %s specified %d clients but only %d are allowed.\n", file.c_str(), p.clients, kMaxClients);
    return 2;
  }
  for (int i = p.clients; i < kMaxClients; i++)
    memset(&ctlP->clients[i], 0, sizeof ctlP->clients[i]);
  ctlP->numberOfClients = p.clients;
  if (!p.haveProcesses)
    ctlP->processesPerClient = 1;
  return 0;
}

}  // namespace backup
