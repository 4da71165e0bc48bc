// A file's access time in its cached inode, a directory's last readdir
// time and the snapshot test of the time setters: shared code the module
// builds as well, since its reads and listings set them under the inode
// lock they hold.  The access time goes to disk with the next inode
// write; a file of a snapshot keeps its time.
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

void FileMetadata::ipsReaddirDone(const HiResTime &t)
{
  fetchStats.lastReaddirSecs = t.tv_sec;
  fetchStats.lastReaddirNsecs = t.tv_nsec;
}
