// The client processes of one step and their pending work (ClientRun.h).
#include "qx/util/backup/ClientRun.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qx/util/backup/BackupCommands.h"
#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/RecordFile.h"

namespace backup {

namespace {

const int kResultBytes = 2048;

struct ListResult
{
  bool started = false;
  std::string line;  // the first output line, without its newline
};

const char *clientOf(const BackupRun &run, int j)
{
  return run.ctl->clients[j % run.ctl->numberOfClients].name;
}

std::vector<std::string> clientCommand(const BackupRun &run, const char *operation, int j)
{
  return {run.bin("bxcommon"), "on1long", clientOf(run, j), "execStorvanecommand", run.mount, operation, "filelist",
          run.path(kTransName, j), run.host, std::to_string(run.pid), std::to_string(j), run.ctl->serverName,
          std::to_string(run.ioRate)};
}

// Runs lists first to end (at most kMaxProcesses at a time) in parallel
// and keeps each one's first output line.  0, or 2 when a list could not
// be kept as pending work.
int runWave(BackupRun &run, const char *operation, const char *pendingName, int first, int end,
            std::vector<ListResult> *resultsP, bool *failureP)
{
  std::vector<FILE *> streams(static_cast<size_t>(end - first), nullptr);
  std::vector<pid_t> pids(streams.size(), -1);
  int rc = 0;
  for (int j = first; j < end; j++)
  {
    const size_t k = static_cast<size_t>(j - first);
    streams[k] = pipeOpen(run, clientCommand(run, operation, j), &pids[k]);
    if (streams[k] != nullptr)
    {
      (*resultsP)[static_cast<size_t>(j)].started = true;
      continue;
    }
    if (renameOrSay(run.path(kTransName, j), run.path(pendingName, j)) != 0)
      rc = 2;
    say("processFilelist(): pipeOpen() returned filePtr[%d] = NULL\n", j);
    *failureP = true;
  }
  for (int j = first; j < end; j++)
  {
    const size_t k = static_cast<size_t>(j - first);
    if (streams[k] == nullptr)
      continue;
    char line[kResultBytes];
    if (fgets(line, sizeof line, streams[k]) == nullptr)
    {
      if (renameOrSay(run.path(kTransName, j), run.path(pendingName, j)) != 0)
        rc = 2;
      say("processFilelist(): no output received from client process %d\n", j);
      *failureP = true;
    }
    else
    {
      line[strcspn(line, "\n")] = '\0';
      (*resultsP)[static_cast<size_t>(j)].line = line;
      // The rest of the output is read, so that the client is never
      // stopped by a closed pipe before it has finished.
      while (fgets(line, sizeof line, streams[k]) != nullptr)
      {
      }
    }
    pipeClose(run, streams[k], pids[k]);
  }
  return rc;
}

// Looks at the result line of list j: 0, or 2 for a line without any
// keyword (or a list that could not be kept as pending work).
int examine(BackupRun &run, const char *pendingName, int j, const std::string &line, bool *successP, bool *failureP)
{
  const char *client = clientOf(run, j);
  if (line.find("Operation_Success") != std::string::npos)
  {
    *successP = true;
    if (run.trace)
      say("Process %d on client %s successfully processed its list of files.\n", j, client);
    unlink(run.path(kTransName, j).c_str());
    return 0;
  }
  if (line.find("Operation_Partial_Success") != std::string::npos)
  {
    *successP = *failureP = true;
    say("Process %d on client %s had partial success in processing its list of files.\n", j, client);
    unlink(run.path(kTransName, j).c_str());
    return 0;
  }
  if (line.find("Operation_Failure") != std::string::npos || line.find("Already_running") != std::string::npos)
  {
    if (renameOrSay(run.path(kTransName, j), run.path(pendingName, j)) != 0)
      return 2;
    const size_t colon = line.find(':');
    const std::string text = colon == std::string::npos || colon + 2 > line.size() ? "" : line.substr(colon + 2);
    say("\n%s\n", text.c_str());
    say("Process %d on client %s failed in processing its list of files.\n", j, client);
    *failureP = true;
    return 0;
  }
  say("Process %d on client %s returned unexpected results: %s\n", j, client, line.c_str());
  return 2;
}

}  // namespace

int processFilelist(BackupRun &run, const char *operation, bool balanced)
{
  BACKUP_ENTER(run);
  const std::string trans = run.path(kTransName);
  if ((balanced ? createClientFilelists(run) : createClientFilelists2(run)) != 0)
  {
    say("processFilelist(): createClientFilelists() returned %d\n", 2);
    return 2;
  }
  unlink(trans.c_str());
  const int U = run.ctl->listsUsed;
  const bool expire = strcmp(operation, "expire") == 0;
  const char *pendingName = expire ? kPendingDelsName : kPendingChgsName;
  std::vector<ListResult> results(static_cast<size_t>(U));
  bool success = false, failure = false;
  // Waves of at most kMaxProcesses processes, each started before the
  // first result of its wave is read.
  for (int first = 0; first < U && !gInterrupted; first += kMaxProcesses)
  {
    const int end = std::min(U, first + kMaxProcesses);
    if (runWave(run, operation, pendingName, first, end, &results, &failure) != 0)
      return 2;
  }
  for (int j = 0; j < U; j++)
    if (examine(run, pendingName, j, results[static_cast<size_t>(j)].line, &success, &failure) != 0)
      return 2;
  if (success && !failure)
  {
    BACKUP_EXIT(run);
    return 0;
  }
  if (success)
  {
    const int rc = createPendingFile(run, pendingName, run.path(pendingName));
    if (rc != 0)
    {
      say("createPendingFile() failed with rc = %d\n", rc);
      return 2;
    }
    BACKUP_EXIT(run);
    return 1;
  }
  for (int j = 0; j < U; j++)
  {
    unlink(run.path(kTransName, j).c_str());
    unlink(run.path(pendingName, j).c_str());
  }
  return 2;
}

int createPendingFile(BackupRun &run, const std::string &pendingName, const std::string &pendingPath)
{
  BACKUP_ENTER(run);
  const int L = run.ctl->numberOfClients * run.ctl->processesPerClient;
  struct stat st;
  if (L == 1)
  {
    const std::string part = run.path(pendingName.c_str(), 0);
    if (stat(part.c_str(), &st) != 0)
    {
      if (errno == ENOENT)
        say("File %s does not exist.\n", part.c_str());
      else
        say("Could not stat file '%s', errno=%d\n", part.c_str(), errno);
      return 2;
    }
    return renameOrSay(part, pendingPath);
  }
  std::vector<std::string> parts;
  for (int j = 0; j < L; j++)
  {
    const std::string part = run.path(pendingName.c_str(), j);
    if (stat(part.c_str(), &st) == 0)
      parts.push_back(part);
    else if (errno != ENOENT)
    {
      say("Could not stat file '%s', errno=%d\n", part.c_str(), errno);
      return 2;
    }
  }
  BACKUP_POINT(run);
  if (parts.empty())
    return 0;
  const int out = open(pendingPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0)
  {
    say("Cannot create %s\n", pendingPath.c_str());
    return 2;
  }
  int rc = 0;
  for (const std::string &p : parts)
    if (rc == 0)
      rc = appendFile(out, p);
  if (close(out) != 0 && rc == 0)
    rc = 2;
  if (rc != 0)
    return 2;
  for (const std::string &p : parts)
    unlink(p.c_str());
  BACKUP_EXIT(run);
  return 0;
}

}  // namespace backup
