// Preallocation of a new allocation map file (block or inode map): the
// blocks that hold a number of fixed-size records, each record in whole
// sectors and none across a block, appended to the empty file.
#ifndef QX_FS_ALLOCI_INODEMAPFILE_H
#define QX_FS_ALLOCI_INODEMAPFILE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;
class StripeGroupDesc;

// Blocks of subblocksPerFileBlock subblocks that nRecords records of
// recordBytes take: 22 when not one record fits a block or a size is not
// positive.
[[nodiscard]] Errno mapFileBlocksFor(const StripeGroupDesc &desc, int subblocksPerFileBlock, int64_t nRecords,
                                     int32_t recordBytes, int64_t *blocksP);
// Appends to fileP as many blocks as nRecords records of recordBytes take
// (bufP the work buffer handed to each append): mapFileBlocksFor's error,
// else the first append's error (the blocks appended before it stay),
// else 0.  No record: nothing appended.
[[nodiscard]] Errno preallocMapFile(const StripeGroupDesc &desc, LLOpenFile *fileP, int64_t nRecords,
                                    int32_t recordBytes, Buffer *bufP);

#endif
