// Directory inodes back to path names, and the reader of the name entries
// the directory walk collected: the inode list (SimpFileList.h) or the
// in-memory stash (NameStash.h).
#ifndef QX_UTIL_MIGRATE_INODE2NAME_H
#define QX_UTIL_MIGRATE_INODE2NAME_H

#include <stdint.h>

#include <string>

#include "qx/util/migrate/Laundry.h"

// The readers' codes beside 0: a directory the reader does not know, and
// an operation the reader does not offer.
constexpr int kNameUnknownDirectory = 42;
constexpr int kNameNotSupported = 38;

class Inode2DirPathname
{
 public:
  virtual ~Inode2DirPathname() {}
  // The directory's path, relative to the root of the walk or absolute.
  virtual int dirPathname(uint32_t dirInode, uint32_t dirGen, std::string &out);
  // 0 when known, 42 when the directory is unknown, 38 by default.
  virtual int parentOf(uint32_t dirInode, uint32_t dirGen, uint32_t &parentInode, uint32_t &parentGen,
                       std::string &name);
};

class Inode2NameDBReader : public Inode2DirPathname, public virtual Cleanable
{
 public:
  virtual const char *errorText() = 0;
  virtual int rewind(int a, int b) = 0;
  // The next entry; 42 at the end.
  virtual int next(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
                   uint16_t *entryType) = 0;
  virtual int nextWithPath(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
                           std::string *dirPath, uint16_t *entryType) = 0;
  virtual long entryCount() { return -1; }
};

#endif
