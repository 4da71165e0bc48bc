// What creating and destroying a file call in the layers above the
// metadata library, through one table that tests replace:
// - dropping a file's cached data buffers (`OpenFile::DiscardData`), the
//   open-file layer's, put in with the open-file cache's hooks;
// - clearing a destroyed file's extended attributes (`PVXClearXAttrs`) and
//   giving up the attribute file's byte-range tokens of a batch of cleaned
//   files (`relinquishAttrByteRange`), the attribute layer's, put in by
//   its start (`InitXAttr`).
// A program built without those layers has no cached data buffers and no
// attribute file: the defaults have nothing to do, and do nothing.
#ifndef QX_FS_METADATA_FILELIFECALLS_H
#define QX_FS_METADATA_FILELIFECALLS_H

#include "qx/classes/basic/Errno.h"

#include <stdint.h>

class FileMetadata;
class OpenFile;
class StripeGroup;

struct FileLifeCalls
{
  void (*DiscardData)(OpenFile *ofP, int options);
  Errno (*PVXClearXAttrs)(FileMetadata *fmP);
  // The 64 inode numbers sorted ascending.
  void (*relinquishAttrByteRange)(StripeGroup *sgP, const int32_t *inodesP);
};
extern FileLifeCalls fileLifeCalls;
// Puts the defaults back.
void resetFileLifeCalls();

#endif
