// The patch command's directory entry form ('patch dir inode# name
// entryInodeNum|isJunction value'): one entry of the directory's block 0
// made to name another inode, or its junction flag set; under spatch the
// directory as the snapshot holds it (its own copy of the block).
#ifndef QX_DEBUG_DBPATCHDIR_H
#define QX_DEBUG_DBPATCHDIR_H

class StripeGroup;
struct inode0_file_info;

void patchDir(int fd, StripeGroup *sgP, int snapId, const char *const w[7], int count, inode0_file_info *tableP);

#endif
