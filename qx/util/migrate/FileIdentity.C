// The identity check of a decision's file (FileIdentity.h).
#include "qx/util/migrate/FileIdentity.h"

#include <errno.h>
#include <sys/stat.h>

FileIdentity::~FileIdentity()
{
  if (scan != nullptr)
    kova_close_inodescan(scan);
  if (handle != nullptr)
    kova_free_fssnaphandle(handle);
}

int FileIdentity::generationOf(uint32_t inode, uint32_t &gen)
{
  if (handle == nullptr)
  {
    handle = kova_get_fssnaphandle_by_path(root.c_str());
    if (handle == nullptr)
      return errno != 0 ? errno : EIO;
  }
  if (scan == nullptr)
  {
    scan = kova_open_inodescan(handle, nullptr, nullptr);
    if (scan == nullptr)
      return errno != 0 ? errno : EIO;
  }
  if (kova_seek_inode(scan, inode) != 0)
    return errno != 0 ? errno : EIO;
  const kova_iattr *a = nullptr;
  if (kova_next_inode(scan, 0, &a) != 0)
    return errno != 0 ? errno : EIO;
  if (a == nullptr || a->ia_inode != inode)
    return ENOENT;
  gen = a->ia_gen;
  return 0;
}

int FileIdentity::check(int fd, const char *path, uint32_t inode, uint32_t gen)
{
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : lstat(path, &st)) != 0)
    return errno;
  if (st.st_ino != inode)
    return ENOENT;
  uint32_t now = 0;
  if (const int rc = generationOf(inode, now); rc != 0)
    return rc;
  return now == gen ? 0 : ENOENT;
}
