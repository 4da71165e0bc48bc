// The walk of a file's block map that dm_get_allocinfo answers with: the
// file from an offset as runs of allocated data and of holes, each an
// extent record, as many as the caller has room for, and the offset to go
// on from.
//
// The walk visits the blocks that map data blocks (the indirect blocks of
// level 1, or for a file whose inode maps its data blocks itself the
// inode's slots, which count as the one such block of index 0): a block
// of them that does not exist is a hole over all the data blocks it would
// map, and is not read.  A data block whose address is null is a hole;
// any other address (a broken one too) is data.
#ifndef QX_DMAPI_DMALLOCWALK_H
#define QX_DMAPI_DMALLOCWALK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class FileMetadata;

// Extent types.
const uint32_t DM_EXTENT_RES = 1;   // allocated data
const uint32_t DM_EXTENT_HOLE = 2;  // no data

// From *offsetP, up to nelem extents (nelem >= 1) into extentsP, their
// number in *countP.  *offsetP becomes the end of the last extent when
// the room ran out before the file's end, else 0.  On an error the
// extents made so far stay counted and *offsetP is where the walk stood.
// The caller holds the file locked with its inode valid.
[[nodiscard]] Errno dmGetMultindAllocinfo(FileMetadata &m, int64_t *offsetP, dmExtent *extentsP, uint32_t nelem,
                                          uint32_t *countP);

#endif
