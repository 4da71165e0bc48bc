// Whether a path still names the file a decision was made for: the same
// inode number and the same generation.  An inode freed and reused since
// the walk has a new generation; its decision must not be carried out on
// the new file.  Each execution thread has its own checker (its own file
// system handle and inode scan).
#ifndef QX_UTIL_MIGRATE_FILEIDENTITY_H
#define QX_UTIL_MIGRATE_FILEIDENTITY_H

#include <stdint.h>

#include <string>

#include "qx/libkova/libkova.h"

class FileIdentity
{
 public:
  explicit FileIdentity(const char *root) : root(root != nullptr ? root : "") {}
  ~FileIdentity();
  FileIdentity(const FileIdentity &) = delete;
  FileIdentity &operator=(const FileIdentity &) = delete;

  // 0 when the open descriptor (fd >= 0) or else the path is inode
  // `inode` of generation `gen`; 2 (ENOENT) when not; else the error
  // that kept it from being checked.
  int check(int fd, const char *path, uint32_t inode, uint32_t gen);

 private:
  int generationOf(uint32_t inode, uint32_t &gen);

  std::string root;
  kova_fssnap_handle_t *handle = nullptr;
  kova_iscan_t *scan = nullptr;
};

#endif
