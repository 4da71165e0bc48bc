// Decision records in work files (WorkRecords.h), and the outside sort
// that orders them in place.
#ifndef QX_UTIL_MIGRATE_PDRFILELIST_H
#define QX_UTIL_MIGRATE_PDRFILELIST_H

#include <string>

#include "qx/util/migrate/PDRWriter.h"
#include "qx/util/migrate/WorkFile.h"

class PDRFileListWriter : public PDRWriter, public WorkFile
{
 public:
  // A work file created for writing.
  PDRFileListWriter(const char *path, bool owned, bool fatal, char terminator);
  // A stream on a socket (the helper service): flushed after each record.
  PDRFileListWriter(int fd, const char *label, char terminator);
  const char *type() const override { return "PDRFileListWriter"; }
  void cleanup() override { removeIfOwned(); }
  // The record and its terminator in one write; an error prints message
  // 182 and goes to handle_error.
  int write(const PdrRecord &r) override;
  void close() override { closeFile(); }

 private:
  char terminator;
  bool flushEach = false;
};

class PDRFileListReader : public PDRReader, public WorkFile
{
 public:
  PDRFileListReader(const char *path, bool fatal, char terminator);
  PDRFileListReader(int fd, const char *label, char terminator);
  const char *type() const override { return "PDRFileListReader"; }
  void cleanup() override { removeIfOwned(); }
  // 0, 42 at the end, 71 after a malformed record (message 183).
  int read(PdrRecord &r) override;

 private:
  char terminator;
};

// Runs the sort command on the file in place: prefix, the keys, " -T "
// and the quoted directory (when given), " -o " and the quoted file twice.
// The system() status; a failure prints message 187.
int sort_file(const char *path, const char *sortCommand, const char *keys, const char *workDir);
// A text as one shell word, in single quotes.
std::string shellQuote(const char *text);

#endif
