// What the block map asks of the snapshots' copy-on-write, which sits
// above it with the file layer (qx/fs/SnapDitto.C, installed by
// SnapCopy_Init()): the resolution of a snapshot file's ditto block
// address through the newer copies of the file, which locks those copies
// as file operations do.  A program of the metadata files alone opens no
// copies: it answers 109.
#ifndef QX_FS_METADATA_SNAPCOPYCALLS_H
#define QX_FS_METADATA_SNAPCOPYCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class StripeGroup;
class fsDiskAddr;
class indBlockDesc;

const Errno E_SNAP_LAYER_ABSENT = 109;

struct SnapCopyCalls
{
  // FileMetadata::getSnapDataBlockDiskAddr (SnapDitto.h).
  Errno (*getSnapDataBlockDiskAddr)(FileMetadata *fmP, indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                    fsDiskAddr *daP, int32_t *limitP);
  // PVXPushSnapshotFile (SnapPush.h): inode inodeNum's copy pushed out of
  // snapshot snapId, being emptied, into the older snapshot olderId.
  Errno (*pushSnapshotFile)(StripeGroup *sgP, int32_t inodeNum, int32_t snapId, int32_t olderId);
};
extern SnapCopyCalls snapCopyCalls;
// Back to what a program of the metadata files alone answers.
void resetSnapCopyCalls();

#endif
