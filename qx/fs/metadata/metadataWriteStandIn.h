// What the descriptor cache calls of code that is not built yet: the open
// file's memory-mapped-for-writing flag (`OpenFile::mappedRW`), false
// until the real code replaces it; tests steer it.
#ifndef QX_FS_METADATA_METADATAWRITESTANDIN_H
#define QX_FS_METADATA_METADATAWRITESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;

const Errno E_METADATA_NOT_SUPPORTED = 109;

struct MetadataWriteStandIn
{
  bool (*mappedRW)(OpenFile *ofP);
};
extern MetadataWriteStandIn metadataWriteStandIn;
void resetMetadataWriteStandIn();

#endif
