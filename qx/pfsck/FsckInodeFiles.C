// The inode files of a check (FsckInodeFiles.h).
#include "qx/pfsck/FsckInodeFiles.h"

#include "qx/fs/metadata/LLOpenFile.h"

FsckInodeFiles::~FsckInodeFiles()
{
  clear();
}

bool FsckInodeFiles::add(int snapId, LLOpenFile *fileP, bool owned)
{
  if (fileP == nullptr || nFiles >= MaxFiles || find(snapId) != nullptr)
    return false;
  files[nFiles++] = Entry{snapId, fileP, owned};
  return true;
}

LLOpenFile *FsckInodeFiles::find(int snapId) const
{
  for (int i = 0; i < nFiles; i++)
    if (files[i].snapId == snapId)
      return files[i].fileP;
  return nullptr;
}

LLOpenFile *FsckInodeFiles::newer(int snapId) const
{
  if (snapId == SNAPID_ROOT || find(snapId) == nullptr)
    return nullptr;
  const Entry *bestP = nullptr;
  for (int i = 0; i < nFiles; i++)
  {
    const Entry &e = files[i];
    if (e.snapId > snapId && (bestP == nullptr || e.snapId < bestP->snapId))
      bestP = &e;
  }
  return bestP != nullptr ? bestP->fileP : find(SNAPID_ROOT);
}

void FsckInodeFiles::clear()
{
  for (int i = 0; i < nFiles; i++)
    if (files[i].owned)
      delete files[i].fileP;
  nFiles = 0;
}
