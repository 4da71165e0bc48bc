// STAND-INS for what the buffer cache asks of a file's block map for data
// blocks, until data block allocation and address updates exist, under
// the names of what they stand for:
// `FileMetadata::allocDataBlock` (new space of n subblocks with the
// file's data replication: here the stripe group's file allocator of the
// file's data pool through `StripeGroup::allocBlock`, without the inode
// flag and reservation handling of the real one) and
// `FileMetadata::updateDataBlockDiskAddr` (the block map's entry for a
// data block changed from the old address to the new one: "not
// supported" here).  Tests steer both.
#ifndef QX_FS_DATABLOCKMAPSTANDIN_H
#define QX_FS_DATABLOCKMAPSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class fsDiskAddr;
class indBlockDesc;

// A commit that was asked not to wait would have had to.
const Errno E_COMMIT_WOULD_WAIT = 308;

struct DataBlockMapStandIn
{
  Errno (*allocDataBlock)(FileMetadata *fmP, int nSubblocks, fsDiskAddr *newDAP);
  Errno (*updateDataBlockDiskAddr)(FileMetadata *fmP, int64_t blockNum, const fsDiskAddr &oldDA,
                                   const fsDiskAddr &newDA, int flags, indBlockDesc *ibdP);
};
extern DataBlockMapStandIn dataBlockMapStandIn;
void resetDataBlockMapStandIn();

#endif
