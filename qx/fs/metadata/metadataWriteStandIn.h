// What the descriptor cache and the file metadata call of code that is not
// built yet: the resolution of a ditto address through the snapshot chain
// (`FileMetadata::getSnapDataBlockDiskAddr`), the copy of an inode into
// the previous snapshot before it changes
// (`FileMetadata::copyInodeToPrevSnapshot`) and the open file's
// memory-mapped-for-writing flag (`OpenFile::mappedRW`).
// Each answers "not supported" (109), or false for the flag, until the
// real code replaces it; tests steer them.  The inode copy is real for a
// file that has no older snapshot: it is marked copied at once.
#ifndef QX_FS_METADATA_METADATAWRITESTANDIN_H
#define QX_FS_METADATA_METADATAWRITESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class OpenFile;
class fsDiskAddr;
class indBlockDesc;

const Errno E_METADATA_NOT_SUPPORTED = 109;

struct MetadataWriteStandIn
{
  bool (*mappedRW)(OpenFile *ofP);
  Errno (*getSnapDataBlockDiskAddr)(FileMetadata *fmP, indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                    fsDiskAddr *daP, int32_t *limitP);
  Errno (*copyInodeToPrevSnapshot)(FileMetadata *fmP);
};
extern MetadataWriteStandIn metadataWriteStandIn;
void resetMetadataWriteStandIn();

#endif
