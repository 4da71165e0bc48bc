// What creating and destroying a file ask of subsystems not built yet:
// dropping a file's cached data buffers (`OpenFile::DiscardData`, the
// open-file layer) and clearing its extended attributes (`PVXClearXAttrs`).
// No file has extended attributes until they exist, so the clear has
// nothing to do and answers 0; a file being created has no data buffers
// until the buffer cache caches file data, so the discard does nothing.
// Tests steer both.
#ifndef QX_FS_METADATA_FILELIFESTANDIN_H
#define QX_FS_METADATA_FILELIFESTANDIN_H

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class OpenFile;

struct FileLifeStandIn
{
  void (*DiscardData)(OpenFile *ofP, int options);
  Errno (*PVXClearXAttrs)(FileMetadata *fmP);
};
extern FileLifeStandIn fileLifeStandIn;
void resetFileLifeStandIn();

#endif
