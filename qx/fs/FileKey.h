// The 24-byte key of a file in node messages, the same layout in memory
// and on the wire: the file system's unique id (8 opaque bytes), the
// inode number (64 bits, the high word 0), the snapshot id (0 for the
// live file system) and the fileset id.
#ifndef QX_FS_FILEKEY_H
#define QX_FS_FILEKEY_H

#include <stddef.h>
#include <stdint.h>

class OpenFile;

struct FileKey
{
  uint32_t sgUid[2];
  uint64_t inodeNum;
  int32_t snapId;
  int32_t filesetId;

  // From a cached file: its object key's words and its fileset id.
  explicit FileKey(const OpenFile *ofP);
};
static_assert(sizeof(FileKey) == 24);
static_assert(offsetof(FileKey, inodeNum) == 8);
static_assert(offsetof(FileKey, snapId) == 16);
static_assert(offsetof(FileKey, filesetId) == 20);

#endif
