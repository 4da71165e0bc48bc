// The 24-byte key of a file in node messages, the same layout in memory
// and on the wire: the file system's unique id (8 opaque bytes), the
// inode number (64 bits, the high word 0), the snapshot id (0 for the
// live file system) and the fileset id.
#ifndef QX_FS_FILEKEY_H
#define QX_FS_FILEKEY_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tm/Conflict.h"

class OpenFile;

struct FileKey
{
  uint32_t sgUid[2];
  uint64_t inodeNum;
  int32_t snapId;
  int32_t filesetId;

  FileKey() = default;
  // From a cached file: its object key's words and its fileset id.
  explicit FileKey(const OpenFile *ofP);
  // From an object key (file system id, inode number, snapshot id) and a
  // fileset id.
  FileKey(const ObjKey &key, int32_t filesetIdArg)
    : sgUid{key.w[0], key.w[1]}, inodeNum(key.w[2]), snapId(static_cast<int32_t>(key.w[3])), filesetId(filesetIdArg)
  {
  }
  // The object key back; false (nothing set) for a key whose inode number
  // does not fit in 32 bits, which no file has: a key from another node
  // is refused with it.
  [[nodiscard]] bool toObjKey(ObjKey *keyP) const
  {
    if ((inodeNum >> 32) != 0)
      return false;
    *keyP = ObjKey{{sgUid[0], sgUid[1], static_cast<uint32_t>(inodeNum), static_cast<uint32_t>(snapId)}};
    return true;
  }
};
static_assert(sizeof(FileKey) == 24);
static_assert(offsetof(FileKey, inodeNum) == 8);
static_assert(offsetof(FileKey, snapId) == 16);
static_assert(offsetof(FileKey, filesetId) == 20);

#endif
