// Fixed-length records read and written 500 at a time.
#ifndef QX_UTIL_BACKUP_RECORDFILE_H
#define QX_UTIL_BACKUP_RECORDFILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace backup {

// Renames a work file: 0, or 2 after "rename(...) returned ...".
int renameOrSay(const std::string &from, const std::string &to);
// Appends the file at path to fd: 0, or 2 after a message.
int appendFile(int fd, const std::string &path);
// Writes the whole buffer: 0, or 2 after "Error writing to ...".
int writeBuffer(int fd, const char *dataP, size_t len);

class RecordReader
{
 public:
  // Reads records of recLen bytes from fd's current offset.
  RecordReader(int fdArg, int recLenArg) : fd(fdArg), recLen(recLenArg) {}
  // The next record, or null at the end; a short record at the end or a
  // read error sets failed().
  const char *next();
  bool failed() const { return bad; }

 private:
  int fd;
  int recLen;
  std::vector<char> buf;
  size_t have = 0;
  size_t at = 0;
  bool bad = false;
};

// Records gathered and written 500 at a time.
class RecordBuffer
{
 public:
  explicit RecordBuffer(int recLenArg) : recLen(recLenArg) {}
  void add(const char *recP) { data.append(recP, static_cast<size_t>(recLen)); }
  int records() const { return static_cast<int>(data.size() / static_cast<size_t>(recLen)); }
  bool empty() const { return data.empty(); }
  // Writes what is gathered to fd and empties the buffer: 0, or 2.
  int flush(int fd);

 private:
  int recLen;
  std::string data;
};

}  // namespace backup

#endif
