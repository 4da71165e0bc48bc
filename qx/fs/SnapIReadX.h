// The incremental read between two snapshots: which byte ranges of a file
// changed from an older snapshot to a newer one, found from the block
// addresses alone (a block of the older copy that stays ditto up to the
// newer snapshot did not change), for a backup program through the
// module's KOVA_IREADX (request 110).  No data block is read.
#ifndef QX_FS_SNAPIREADX_H
#define QX_FS_SNAPIREADX_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"
#include "qx/kernext/records/SnapDeltaRecord.h"

class StripeGroup;

// The changed ranges of file fileId (in snapshot fileId.snapId, newer
// than prevSnapId) from byte startOffset (a multiple of the block size)
// up to *offsetP: at most bufSize / 20 records into recsP, in ascending
// order, each inside the request, and two that touch differ in `hole`;
// ranges no record covers did not change.  An older snapshot that is not
// valid (or 0), or does not hold the inode, counts as absent: everything
// of the newer version is reported.  *countP gets the number of records, *offsetP the offset the
// next call starts at (INT64_MAX past the end of the file).  21 for a
// directory; a lock, inode or address error is returned with no record
// and *offsetP unchanged.
[[nodiscard]] Errno PVXIReadX(StripeGroup *sgP, const FileUID &fileId, int32_t prevSnapId, int64_t startOffset,
                              int64_t *offsetP, kova_idelta_t *recsP, int32_t bufSize, int32_t *countP);

// The daemon's handler of request 110.
void registerSnapIReadXHandler();

#endif
