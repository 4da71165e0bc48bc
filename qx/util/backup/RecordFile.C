// Fixed-length record files (RecordFile.h).
#include "qx/util/backup/RecordFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/BackupRun.h"

namespace backup {

int renameOrSay(const std::string &from, const std::string &to)
{
  const int rc = rename(from.c_str(), to.c_str());
  if (rc != 0)
    say("rename(%s, %s) returned %d\n", from.c_str(), to.c_str(), rc);
  return rc == 0 ? 0 : 2;
}

int writeBuffer(int fd, const char *dataP, size_t len)
{
  size_t done = 0;
  while (done < len)
  {
    const ssize_t n = write(fd, dataP + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      say("Error writing to %d; wrote %d bytes, not %d\n", fd, static_cast<int>(done), static_cast<int>(len));
      return 2;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Appends the file at path to fd: 0, or 2 after a message.
int appendFile(int fd, const std::string &path)
{
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
  {
    say("Cannot open %s\n", path.c_str());
    return 2;
  }
  char buf[65536];
  ssize_t n;
  int rc = 0;
  while (rc == 0 && (n = read(in, buf, sizeof buf)) != 0)
  {
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      say("Error reading file %s\n", path.c_str());
      rc = 2;
      break;
    }
    rc = writeBuffer(fd, buf, static_cast<size_t>(n));
  }
  close(in);
  return rc;
}

const char *RecordReader::next()
{
  if (bad)
    return nullptr;
  if (at + static_cast<size_t>(recLen) > have)
  {
    // Keep a partial record's bytes and read on after them.
    const size_t left = have - at;
    if (buf.empty())
      buf.resize(static_cast<size_t>(recLen) * kRecordsPerWrite);
    for (size_t i = 0; i < left; i++)
      buf[i] = buf[at + i];
    have = left;
    at = 0;
    while (have < static_cast<size_t>(recLen))
    {
      const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
      {
        bad = true;
        return nullptr;
      }
      if (n == 0)
      {
        bad = have != 0;
        return nullptr;
      }
      have += static_cast<size_t>(n);
    }
  }
  const char *recP = buf.data() + at;
  at += static_cast<size_t>(recLen);
  return recP;
}

int RecordBuffer::flush(int fd)
{
  const int rc = data.empty() ? 0 : writeBuffer(fd, data.data(), data.size());
  data.clear();
  return rc;
}

}  // namespace backup
