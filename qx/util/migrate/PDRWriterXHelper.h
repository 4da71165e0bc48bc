// The decision writers that need a file's full path (the test display and
// the execution): `pathFor` joins the root, the directory (its recorded
// path, else the name reader's path of the directory inode) and the name.
#ifndef QX_UTIL_MIGRATE_PDRWRITERXHELPER_H
#define QX_UTIL_MIGRATE_PDRWRITERXHELPER_H

#include <stdio.h>

#include <string>

#include "qx/util/migrate/Inode2Name.h"
#include "qx/util/migrate/PDRWriter.h"

class PDRWriterXHelper : public PDRWriter
{
 public:
  // names may be null (the one-pass mode and helpers have none).
  PDRWriterXHelper(const char *root, Inode2NameDBReader *names) : root(root != nullptr ? root : ""), names(names) {}
  // Valid until the next call on this writer.
  const std::string &pathFor(uint32_t dirInode, uint32_t dirGen, const std::string &dirPath, const std::string &name);

 protected:
  std::string root;
  Inode2NameDBReader *names;
  std::string fullPath;
  std::string dirWork;
};

// The decisions of test mode, one line each at verbosity bit 0x02.
class PDRWriterDisplay : public PDRWriterXHelper
{
 public:
  PDRWriterDisplay(const char *root, Inode2NameDBReader *names, FILE *out) : PDRWriterXHelper(root, names), out(out) {}
  const char *type() const override { return "PDRWriterDisplay"; }
  int write(const PdrRecord &r) override;
  void close() override {}

 private:
  FILE *out;
};

#endif
