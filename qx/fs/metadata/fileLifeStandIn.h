// What creating and destroying a file ask of layers above or not built
// yet: dropping a file's cached data buffers (`OpenFile::DiscardData`, the
// open-file layer's, which installs it with its hooks; the default does
// nothing), clearing its extended attributes (`PVXClearXAttrs`, not
// built: no file has extended attributes until they exist, so the clear
// has nothing to do and answers 0) and giving up the attribute file's
// byte-range tokens of a batch of cleaned files (`relinquishAttrByteRange`:
// no attribute file and no such token exist yet, so there is nothing to
// give back).  Tests steer all three.
#ifndef QX_FS_METADATA_FILELIFESTANDIN_H
#define QX_FS_METADATA_FILELIFESTANDIN_H

#include "qx/classes/basic/Errno.h"

#include <stdint.h>

class FileMetadata;
class OpenFile;
class StripeGroup;

struct FileLifeStandIn
{
  void (*DiscardData)(OpenFile *ofP, int options);
  Errno (*PVXClearXAttrs)(FileMetadata *fmP);
  // The 64 inode numbers sorted ascending.
  void (*relinquishAttrByteRange)(StripeGroup *sgP, const int32_t *inodesP);
};
extern FileLifeStandIn fileLifeStandIn;
void resetFileLifeStandIn();

#endif
