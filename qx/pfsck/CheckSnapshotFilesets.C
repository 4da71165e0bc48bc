// The fileset table a snapshot's directories are checked against (Fsck.h):
// the filesets the snapshot's own fileset file records, not the active
// file system's.  A fileset deleted or unlinked since the snapshot was
// taken is still a fileset there, with its root directory; the active
// table would make every such root's flag look wrong.  While the
// snapshot's passes run its table stands in the place of the active one,
// which comes back afterwards.
#include <new>

#include "qx/fs/FilesetRecord.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckFileset.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Blocks are read whole and each record checked on its own as it is
// taken (one bad record does not hide the others).
Errno eachRecordOnItsOwn(const char *, void *)
{
  return E_OK;
}

}  // namespace

Errno Fsck::readSnapshotFilesets(int snapId)
{
  Errno err = E_OK;
  LLOpenFile *fP = sgP->getFilesetFileP(snapId, 1, &err);
  if (fP == nullptr)
    return err != E_OK ? err : E_NOENT;
  const int len = fP->dataBytesPerFileBlock;
  const int perBlock = len / FILESET_RECORD_SIZE;
  if (len % FILESET_RECORD_SIZE != 0 || perBlock <= FILESET_FIRST_RECORD_SLOT)
    return E_VALIDATE;
  Buffer *bufP = newUMALLOCBuffer(len, btMetadata);
  if (bufP == nullptr)
    return E_NOMEM;
  const int64_t n = fP->nBlocks();
  for (int64_t b = 0; b < n && err == E_OK; b++)
  {
    // A block the snapshot holds no copy of reads as the newer version's.
    err = fP->readDittoBlock(b, bufP, eachRecordOnItsOwn, nullptr);
    if (err == E_OK)
      takeFilesetRecords(reinterpret_cast<const uint8_t *>(dataOf(bufP)), b, perBlock);
  }
  delete bufP;
  return n < 1 && err == E_OK ? E_NOSPC : err;
}

Errno Fsck::useSnapshotFilesets(int snapId)
{
  if (!hasFilesets() || filesetArray == nullptr || activeFilesets != nullptr)
    return E_OK;
  auto **tableP = new (std::nothrow) FsckFileset *[FilesetTableLen]();
  if (tableP == nullptr)
    return E_NOMEM;
  activeFilesets = filesetArray;
  activeMaxFilesetId = maxFilesetId;
  activeFilesetCount = filesetCount;
  filesetArray = tableP;
  maxFilesetId = -1;
  filesetCount = 0;
  const Errno err = readSnapshotFilesets(snapId);
  if (err != E_OK)
  {
    useActiveFilesets();
    return err;
  }
  snapshotFilesetsRead = true;
  return E_OK;
}

void Fsck::useActiveFilesets()
{
  snapshotFilesetsRead = false;
  if (activeFilesets == nullptr)
    return;
  for (int i = 0; i < FilesetTableLen; i++)
    delete filesetArray[i];
  delete[] filesetArray;
  filesetArray = activeFilesets;
  maxFilesetId = activeMaxFilesetId;
  filesetCount = activeFilesetCount;
  activeFilesets = nullptr;
}
