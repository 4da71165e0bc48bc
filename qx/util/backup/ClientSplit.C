// The balanced and the even split of a work list (ClientRun.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/ClientRun.h"
#include "qx/util/backup/RecordFile.h"

namespace backup {

namespace {

// A record may overfill a list by this much before it goes to another.
const int64_t kOverfill = 8192;

// The client work lists of one split, open for appending.
struct Lists
{
  explicit Lists(BackupRun &runArg) : run(runArg) {}
  BackupRun &run;
  std::vector<int> fds;
  int in = -1;
  int64_t records = 0;

  ~Lists()
  {
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
    if (in >= 0)
      close(in);
  }
};

int listCount(const BackupRun &run)
{
  return run.ctl->numberOfClients * run.ctl->processesPerClient;
}

// L = 1: the work list is list 0.  0, or 2.
int renameWhole(BackupRun &run)
{
  const std::string from = run.path(kTransName), to = run.path(kTransName, 0);
  const int rc = rename(from.c_str(), to.c_str());
  if (rc != 0)
  {
    say("rename(%s, %s) returned rc = %d\n", from.c_str(), to.c_str(), rc);
    return 2;
  }
  run.ctl->listsUsed = 1;
  return 0;
}

// Creates the L lists and opens the work list at its start.
int openLists(Lists &ls, int L)
{
  for (int i = 0; i < L; i++)
  {
    const std::string p = ls.run.path(kTransName, i);
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
    {
      say("Cannot create %s\n", p.c_str());
      return 2;
    }
    ls.fds.push_back(fd);
  }
  const std::string work = ls.run.path(kTransName);
  struct stat st;
  if (stat(work.c_str(), &st) != 0)
  {
    say("Could not stat file '%s', errno=%d\n", work.c_str(), errno);
    return 2;
  }
  ls.records = st.st_size / kTransRecLen;
  if ((ls.in = open(work.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
  {
    say("Cannot open %s\n", work.c_str());
    return 2;
  }
  return 0;
}

// Closes the lists and removes the ones no record went to.
int closeLists(Lists &ls, int used)
{
  int rc = 0;
  for (size_t i = 0; i < ls.fds.size(); i++)
  {
    const std::string p = ls.run.path(kTransName, static_cast<int>(i));
    if (close(ls.fds[i]) != 0)
    {
      say("Cannot close file %s.\n", p.c_str());
      rc = 2;
    }
    ls.fds[i] = -1;
    if (static_cast<int>(i) >= used)
      unlink(p.c_str());
  }
  ls.run.ctl->listsUsed = used;
  return rc;
}

// The list to fill next: the first empty one, else the one with the
// smallest total, a later one winning a tie.
int chooseNext(const std::vector<int64_t> &totals)
{
  int best = 0;
  for (size_t i = 0; i < totals.size(); i++)
  {
    if (totals[i] == 0)
      return static_cast<int>(i);
    if (totals[i] <= totals[best])
      best = static_cast<int>(i);
  }
  return best;
}

// The sum of the work list's record sizes (a resume run's total).
int sumSizes(Lists &ls, int64_t *sumP)
{
  RecordReader r(ls.in, kTransRecLen);
  *sumP = 0;
  for (int64_t i = 0; i < ls.records; i++)
  {
    const char *recP = r.next();
    if (recP == nullptr)
    {
      say("Error reading file %s\n", ls.run.path(kTransName).c_str());
      return 2;
    }
    *sumP += transSize(recP);
  }
  if (lseek(ls.in, 0, SEEK_SET) != 0)
  {
    say("Cannot seek to %lld in %s\n", 0LL, ls.run.path(kTransName).c_str());
    return 2;
  }
  return 0;
}

int flushTo(Lists &ls, RecordBuffer &buf, int c, const char *who)
{
  const int rc = buf.flush(ls.fds[static_cast<size_t>(c)]);
  if (rc != 0)
    say("%s: writeBuffer() returned rc = %d\n", who, rc);
  return rc;
}

}  // namespace

int createClientFilelists(BackupRun &run)
{
  BACKUP_ENTER(run);
  const int L = listCount(run);
  if (L == 1)
    return renameWhole(run);
  Lists ls(run);
  if (openLists(ls, L) != 0)
    return 2;
  if (run.type == RunType::resume)
  {
    int64_t sum = 0;
    if (sumSizes(ls, &sum) != 0)
      return 2;
    run.ctl->totalSize = sum;
  }
  BACKUP_POINT(run);
  const int64_t target = run.ctl->totalSize / L;
  std::vector<int64_t> totals(static_cast<size_t>(L), 0);
  RecordReader reader(ls.in, kTransRecLen);
  RecordBuffer buf(kTransRecLen);
  int c = 0, highest = 0;
  int64_t base = 0, B = 0;
  bool switchList = false;
  for (int64_t i = 0; i < ls.records; i++)
  {
    const char *recP = reader.next();
    if (recP == nullptr)
    {
      say("Error reading file %s\n", run.path(kTransName).c_str());
      return 2;
    }
    const int64_t s = transSize(recP);
    if (base + B + s > target + kOverfill)
    {
      // The record would overfill the list: what is gathered goes to it,
      // the record starts the next one.
      if (!buf.empty())
      {
        if (flushTo(ls, buf, c, "createClientFilelists()") != 0)
          return 2;
        totals[static_cast<size_t>(c)] = base + B;
        highest = std::max(highest, c);
        switchList = true;
      }
      buf.add(recP);
      B = s;
      if (switchList)
      {
        c = chooseNext(totals);
        base = totals[static_cast<size_t>(c)];
        switchList = false;
      }
    }
    else if (base + B + s >= target)
    {
      buf.add(recP);
      B += s;
      if (flushTo(ls, buf, c, "createClientFilelists()") != 0)
        return 2;
      totals[static_cast<size_t>(c)] = base + B;
      highest = std::max(highest, c);
      B = 0;
      c = chooseNext(totals);
      base = totals[static_cast<size_t>(c)];
      switchList = false;
    }
    else
    {
      buf.add(recP);
      B += s;
      if (buf.records() == kRecordsPerWrite)
      {
        if (flushTo(ls, buf, c, "createClientFilelists") != 0)
          return 2;
        base += B;
        B = 0;
        totals[static_cast<size_t>(c)] = base;
        highest = std::max(highest, c);
        switchList = true;
      }
    }
  }
  if (!buf.empty())
  {
    if (flushTo(ls, buf, c, "createClientFilelists") != 0)
      return 2;
    highest = std::max(highest, c);
  }
  BACKUP_POINT(run);
  const int rc = closeLists(ls, highest + 1);
  if (rc == 0)
    BACKUP_EXIT(run);
  return rc;
}

int createClientFilelists2(BackupRun &run)
{
  BACKUP_ENTER(run);
  const int L = listCount(run);
  if (L == 1)
    return renameWhole(run);
  Lists ls(run);
  if (openLists(ls, L) != 0)
    return 2;
  BACKUP_POINT(run);
  // The lists used by the last split divide the work; none stored: all.
  const int64_t divisor = run.ctl->listsUsed > 0 ? run.ctl->listsUsed : L;
  const int64_t per = ls.records / divisor;
  RecordReader reader(ls.in, kTransRecLen);
  RecordBuffer buf(kTransRecLen);
  int c = 0, last = 0;
  int64_t n = 0;
  bool switchList = false;
  for (int64_t i = 0; i < ls.records; i++)
  {
    const char *recP = reader.next();
    if (recP == nullptr)
    {
      say("Error reading file %s\n", run.path(kTransName).c_str());
      return 2;
    }
    n++;
    if (c == L - 1 || n < per)
    {
      buf.add(recP);
      if (buf.records() == kRecordsPerWrite)
      {
        if (flushTo(ls, buf, c, "createClientFilelists2") != 0)
          return 2;
        last = c;
        switchList = true;
      }
      continue;
    }
    if (!buf.empty())
    {
      if (flushTo(ls, buf, c, "createClientFilelists2()") != 0)
        return 2;
      last = c;
      switchList = true;
    }
    buf.add(recP);
    if (switchList)
    {
      c++;
      n = 0;
      switchList = false;
    }
  }
  if (!buf.empty())
  {
    if (flushTo(ls, buf, c, "createClientFilelists2") != 0)
      return 2;
    last = c;
  }
  BACKUP_POINT(run);
  const int rc = closeLists(ls, last + 1);
  if (rc == 0)
    BACKUP_EXIT(run);
  return rc;
}

}  // namespace backup
