// The resolution of a snapshot file's ditto block addresses through the
// newer copies of the file (FileMetadata::getSnapDataBlockDiskAddr), and
// the rule it checks each newer copy by.
#ifndef QX_FS_SNAPDITTO_H
#define QX_FS_SNAPDITTO_H

#include <stdint.h>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"

// What the resolution compares of two copies of a file.
struct SnapCopyKey
{
  uint32_t generation;  // host order
  int status;           // the inode status (INODE_*)
  bool quotaFile;       // a quota file of its copy's snapshot
};

// Whether a newer copy of a file is the same file as an older one: the
// generations name the same file and the statuses are equal, except that
// a quota file of one snapshot may be a user file in the other.
constexpr bool snapCopiesConsistent(const SnapCopyKey &older, const SnapCopyKey &newer)
{
  if (!genSame(older.generation, newer.generation))
    return false;
  if (older.status == newer.status)
    return true;
  if (newer.status == INODE_USERFILE && older.status == INODE_RESERVED && older.quotaFile)
    return true;
  return newer.status == INODE_RESERVED && newer.quotaFile && older.status == INODE_USERFILE;
}

// Installs the resolution for the block map (SnapCopyCalls.h).
void SnapCopy_Init();

#endif
