// A file's access time in its cached inode and the snapshot test of the
// time setters: shared code the module builds as well, since its reads
// set the access time under the inode lock they hold.  The time goes to
// disk with the next inode write; a file of a snapshot keeps its time.
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"

bool FileMetadata::inSnapshot() const
{
  return ofP->getSnapId() != 0;
}

void FileMetadata::setAtime(const HiResTime &t)
{
  if (inSnapshot())
    return;
  inode.atimeSecs = t.tv_sec;
  inode.atimeNsecs = t.tv_nsec;
  atimeDirty = 1;
}
