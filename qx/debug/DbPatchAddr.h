// The patch command's block address form ('patch addr ...'), which
// changes the address of a range of blocks at one level of a file's block
// tree, and its data form ('patch data ...'), which only checks its words.
#ifndef QX_DEBUG_DBPATCHADDR_H
#define QX_DEBUG_DBPATCHADDR_H

class StripeGroup;
struct inode0_file_info;

void patchAddr(int fd, StripeGroup *sgP, int snapId, const char *const w[7], int count, inode0_file_info *tableP);
void patchData(int fd, StripeGroup *sgP, int snapId, const char *const w[7], int count, inode0_file_info *tableP);

#endif
