// The inode-file blocks a snapshot's inode file receives: a block of the
// newer inode file whose inodes keep their contents and sizes, with every
// disk address ditto (the newer version holds the data), copied into the
// snapshot's inode file by the file system manager.
#ifndef QX_FS_METADATA_SNAPINODEBLOCK_H
#define QX_FS_METADATA_SNAPINODEBLOCK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class LLOpenFile;
class StripeGroup;

// Every address of every inode of an inode-file block of inodeFileP
// ditto, the inodes' checksums marked not to be checked.
void makeInodesDitto(StripeGroup *sgP, const LLOpenFile *inodeFileP, char *blockP);

// On the manager: block blockNum of snapshot targetId's inode file gets
// its own copy of that block of newerP (the next newer inode file), its
// addresses ditto, unless it has one already.  228 without the target's
// inode file; E_HOLE (238), nothing copied, when newerP has no block of
// its own there either.
[[nodiscard]] Errno copyInodeBlockToSnapshot(StripeGroup *sgP, LLOpenFile *newerP, int64_t blockNum,
                                             int32_t targetId);

#endif
