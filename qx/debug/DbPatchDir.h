// The patch command's directory entry form ('patch dir inode# name
// entryInodeNum|isJunction value'): one entry of the directory's block 0
// made to name another inode, or its junction flag set.
#ifndef QX_DEBUG_DBPATCHDIR_H
#define QX_DEBUG_DBPATCHDIR_H

class StripeGroup;
struct inode0_file_info;

void patchDir(int fd, StripeGroup *sgP, const char *const w[7], int count, inode0_file_info *tableP);

#endif
