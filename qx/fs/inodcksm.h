// Validators of metadata read from disk.  Every read that fills a buffer
// from disk takes an optional validator and its argument and calls it on
// the bytes just read: 0 accepts them, E_VALIDATE rejects them and the
// reader tries the other replica or reports the damage.  Validators only
// compute and compare: they never log, lock, allocate or write the data.
// Built into the module as well.
#ifndef QX_FS_INODCKSM_H
#define QX_FS_INODCKSM_H

#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/fs/format/Inode.h"

struct DirLayout;
class StripeGroupDesc;

typedef Errno (*MetadataValidator)(const char *dataP, void *argP);

// {inode size in bytes, number of inodes}: consecutive inodes of a block.
struct InodeBlockValidateArgs
{
  int inodeSize;
  int nInodes;
};

// What an indirect block must say about itself, and the file system
// whose disks its addresses must name.
struct IndBlockValidateArgs
{
  uint32_t inodeNum;    // host order
  Be32 generation;      // as the inode stores it
  int64_t blockNum;     // index within its level, host order
  int32_t level;        // 1 for a block of data pointers
  const StripeGroupDesc *sgDescP;  // block size, address width and disks
};

// Every inode of the block (0 when nInodes <= 0); the first rejection.
[[nodiscard]] Errno ValidateInodeBlock(const char *dataP, void *argP);
// An indirect block against IndBlockValidateArgs: its magic, its checksum
// word (NoChecksumWord, or the block's checksum), the header's file, block
// and level, and every address entry: a marker, or sectors that a disk of
// the file system in use holds (the indirect block's size for a block of
// indirect pointers, a subblock for a block of data pointers).
[[nodiscard]] Errno ValidateIndirectBlock(const char *dataP, void *argP);
// Directory block header against the DirLayout, or its magic alone when
// the layout is null.
[[nodiscard]] Errno ValidateDirBlock(const char *dataP, void *argP);

// The number a failed validation carries in the error-log sense data.
enum ValidatorKind
{
  vkOther = 0,
  vkInode = 1,
  vkIndirectBlock = 2,
  vkAllocSegment = 3,
  vkInodeAllocSegment = 4,
  vkDirBlock = 5,
  vkFilesetMetadata = 7,
};
// The kind of a validator; vkOther for one this table does not know.
ValidatorKind validatorKind(MetadataValidator v);

#endif
