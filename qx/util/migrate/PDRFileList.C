// Decision records in work files (PDRFileList.h).
#include "qx/util/migrate/PDRFileList.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"

PDRFileListWriter::PDRFileListWriter(const char *path, bool owned, bool fatal, char terminator)
  : WorkFile(path, "w", owned, fatal), terminator(terminator)
{
}

PDRFileListWriter::PDRFileListWriter(int fd, const char *label, char terminator)
  : WorkFile(fd, label, "w", false), terminator(terminator), flushEach(true)
{
}

int PDRFileListWriter::write(const PdrRecord &r)
{
  const std::string line = formatPdrRecord(r, terminator);
  // One fwrite holds the stream's lock for the whole record, so records
  // of several threads never interleave.
  errno = 0;
  bool ok = fileP != nullptr && fwrite(line.data(), 1, line.size(), fileP) == line.size();
  if (ok && flushEach)
    ok = fflush(fileP) == 0;
  if (!ok)
  {
    const int err = errno != 0 ? errno : EIO;
    fprintf(stderr, migMsg(182, "Error writing to work file %s: %s\n"), path(), strerror(err));
    (void)handle_error(err);
    return -1;
  }
  recordsWritten++;
  return 0;
}

PDRFileListReader::PDRFileListReader(const char *path, bool fatal, char terminator)
  : WorkFile(path, "r", false, fatal), terminator(terminator)
{
}

PDRFileListReader::PDRFileListReader(int fd, const char *label, char terminator)
  : WorkFile(fd, label, "r", false), terminator(terminator)
{
}

int PDRFileListReader::read(PdrRecord &r)
{
  if (fileP == nullptr)
    return EBADF;
  const int rc = parsePdrRecord(fileP, terminator, r);
  if (rc == kMigEndOfList)
    return rc;
  if (rc != 0)
  {
    fprintf(stderr, migMsg(183, "Error parsing work file %s: code %d\n"), path(), rc);
    return handle_error(kMigBadRecord);
  }
  recordsRead++;
  return 0;
}

std::string shellQuote(const char *text)
{
  std::string out = "'";
  for (const char *p = text; *p != '\0'; p++)
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  out += '\'';
  return out;
}

int sort_file(const char *path, const char *sortCommand, const char *keys, const char *workDir)
{
  std::string cmd = sortCommand;
  cmd += " ";
  cmd += keys;
  if (workDir != nullptr && workDir[0] != '\0')
  {
    cmd += " -T ";
    cmd += shellQuote(workDir);
  }
  cmd += " -o ";
  cmd += shellQuote(path);
  cmd += " ";
  cmd += shellQuote(path);
  if (migOptions().trace)
    fprintf(stderr, "sort_file: %s\n", cmd.c_str());
  const int status = system(cmd.c_str());
  if (status != 0)
    fprintf(stderr, migMsg(187, "Error on system(%s): rc=%d\n"), cmd.c_str(), status);
  return status;
}
