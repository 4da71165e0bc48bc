// What creating and destroying a file ask of layers above or not built
// yet: dropping a file's cached data buffers (`OpenFile::DiscardData`, the
// open-file layer's, which installs it with its hooks; the default does
// nothing) and clearing its extended attributes (`PVXClearXAttrs`, not
// built: no file has extended attributes until they exist, so the clear
// has nothing to do and answers 0).  Tests steer both.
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
