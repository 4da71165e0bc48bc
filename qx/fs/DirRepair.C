// Removing a name from a directory block held in a buffer, for the file
// system check, which repairs blocks in place and leaves them to the
// buffer cache to write.
#include "qx/fs/BufferDesc.h"
#include "qx/fs/Direct.h"
#include "qx/fs/OpenInstance.h"

Errno Direct::deleteDirEntry(BufferDesc *bdP, const char *name)
{
  uint32_t fold = foldName(name);
  DirEntryRef start = 0;
  int elen = 0;
  int merged = 0;
  // A missing name, or one whose entry the block cannot account for,
  // is left as it is: the check judges the block again afterwards.
  if (dquery(name, fold, nullptr, &start, &elen, &merged, nullptr) == E_OK)
    (void)ddelete(name, fold, start, merged);
  if (!bdP->markDataDirty())
    return E_OK;
  if (OpenFile *ofP = bdP->ofP.get())
    ofP->metadata.incDirtyDataBufs();
  return bdP->becomesDirty();
}
