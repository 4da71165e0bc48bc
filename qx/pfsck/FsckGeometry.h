// Figures of a file system's layout that the check's caches and checkers
// share: how many inodes one inode allocation segment covers, how many
// children one block of a file's block tree has, and which files hold the
// file system's own metadata.  The figures come from the descriptor and
// from inode images read from disk, so none of them is trusted: a figure
// that cannot be right gives 0 (or false), never a division by zero.
#ifndef QX_PFSCK_FSCKGEOMETRY_H
#define QX_PFSCK_FSCKGEOMETRY_H

#include <stdint.h>

class Inode;
class StripeGroup;

// The map whose segment size is asked for: the inode allocation map.
const int FsckInodeAllocMap = 2;

// With `which` the inode allocation map and the file system's own
// inodes-per-segment figure set: that figure; otherwise the inode count
// over the inode map's regions, taken up.  0 without regions.
int getMaxInodesPerSegment(const StripeGroup *sgP, int which);

// Children of one block at `level` (1: blocks of data addresses) of the
// inode's block tree: address slots (of the inode at its top level, of an
// indirect block below it) over the replicas each child takes.  0 for a
// level outside 1 to the inode's indirection level or an inode keeping no
// replicas.
int getIndFanout(int level, const StripeGroup *sgP, const Inode *inodeP);

// Whether the check treats the file as metadata: for a snapshot its
// attribute and quota files; for the active file system the ACL file,
// the attribute file, the allocation summary files, the policy file, the
// additionally reserved inodes and the quota files; and in either, any
// directory, symbolic link, reserved file or log file.
bool isMetadataFile(const StripeGroup *sgP, int iNum, int snapId, const Inode *inodeP);

#endif
