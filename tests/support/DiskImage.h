// Reading and damaging the disk files of a node whose daemon is stopped:
// the whole-system tests that find a metadata block of a file on its disk
// (by its header's words) and change bytes of it in place.
#ifndef TESTS_SUPPORT_DISKIMAGE_H
#define TESTS_SUPPORT_DISKIMAGE_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "qx/fs/format/IndirectBlock.h"

inline uint32_t imageBe32(const unsigned char *p)
{
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The whole file at PATH; false when it cannot be read.
inline bool readImage(const std::string &path, std::string *outP)
{
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
  {
    if (fd >= 0)
      close(fd);
    return false;
  }
  outP->assign(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < outP->size())
  {
    const ssize_t n = pread(fd, &(*outP)[have], outP->size() - have, static_cast<off_t>(have));
    if (n <= 0)
      break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  return have == outP->size();
}

// The offset of the first 512-byte sector of IMAGE whose bytes (with the
// room left to the image's end) satisfy `is`; -1 when none does.
inline long long findSector(const std::string &image, const std::function<bool(const unsigned char *, size_t)> &is)
{
  const auto *p = reinterpret_cast<const unsigned char *>(image.data());
  for (size_t at = 0; at + 512 <= image.size(); at += 512)
    if (is(p + at, image.size() - at))
      return static_cast<long long>(at);
  return -1;
}

// BYTES written over the file at PATH from OFFSET, the rest kept.
inline bool patchImage(const std::string &path, long long offset, const std::string &bytes)
{
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0)
    return false;
  const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

// The offset in IMAGE of a level-1 indirect block of inode INO (its
// header's magic, inode number and level byte), -1 when none.
inline long long indirectBlockIn(const std::string &image, uint32_t ino)
{
  return findSector(image, [ino](const unsigned char *p, size_t room) {
    return room >= sizeof(IndirectBlock) && imageBe32(p) == IndBlockMagic &&
           imageBe32(p + offsetof(IndirectBlock, ibInodeNum)) == ino && p[offsetof(IndirectBlock, ibLevel)] == 0;
  });
}

// The same in the disk file at PATH.
inline long long indirectBlockOnDisk(const std::string &path, uint32_t ino)
{
  std::string image;
  return readImage(path, &image) ? indirectBlockIn(image, ino) : -1;
}

#endif
