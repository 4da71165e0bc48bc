// The identity of a file, passed by value: inode number (-1 for no file),
// generation word (kept in disk byte order; -1 means any), snapshot id (0
// is the active file system) and fileset id.
#ifndef QX_FS_FILEUID_H
#define QX_FS_FILEUID_H

#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/GenNum.h"

// The generation word that matches whatever generation the inode has.
inline constexpr Be32 AnyFileGen(AnyGeneration);

struct FileUID
{
  int32_t inodeNum = -1;
  Be32 gen;  // as the inode stores it
  int32_t snapId = 0;
  int32_t filesetId = 0;

  // Inode `ino` whatever its generation: by default of the active file
  // system, its fileset not known (so not checked).
  static constexpr FileUID anyGeneration(int32_t ino, int32_t snap = 0, int32_t fileset = -1)
  {
    FileUID u;
    u.inodeNum = ino;
    u.gen = AnyFileGen;
    u.snapId = snap;
    u.filesetId = fileset;
    return u;
  }

  bool operator==(const FileUID &o) const
  {
    return inodeNum == o.inodeNum && gen == o.gen && snapId == o.snapId && filesetId == o.filesetId;
  }
};
static_assert(sizeof(FileUID) == 16);

#endif
