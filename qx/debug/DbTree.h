// The debugger's view of a file's block tree and of directories: one
// indirect block shown, the slot holding any block's address at any level
// found (for the patch command), one directory block shown by address and
// the blocks of a directory by inode number.
#ifndef QX_DEBUG_DBTREE_H
#define QX_DEBUG_DBTREE_H

#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"

class Buffer;
class Inode;
class StripeGroup;
struct inode0_file_info;

void DoIndirect(int fd, DiskAddr96 da, StripeGroup *sgP, int terse);
// Replica addresses in one slot at `level`: the maximum data replicas at
// level 1 (and in an inode of level 1), else the maximum metadata ones.
int getNReplicas(const Inode *inodeP, int level);
// The slot of slotNum at `level` (1 to the inode's indirection level):
// *dacP positioned at its first replica address (in the inode image or in
// bufP, which holds at least an indirect block), *holderP the address of
// the indirect block holding it (no replicas: the inode).  0; 2 for a slot
// outside its block, an empty, broken or ditto address on the way, or an
// inode whose replica counts give no fan-out; or the read's error.
[[nodiscard]] Errno getBlockAddr(int fd, StripeGroup *sgP, Inode *inodeP, int64_t slotNum, int level, Buffer *bufP,
                                 RepDiskAddr *holderP, DiskAddrContainer *dacP);
void DoDirectory(int fd, DiskAddr96 da, StripeGroup *sgP, int terse);
void DoLSDirectory(int fd, StripeGroup *sgP, int inodeNum, int snapId, int count, inode0_file_info *tableP);

#endif
