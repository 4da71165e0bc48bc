// The debugger's displays of metadata files with formats of their own: a
// quota file's records, a node's recovery log, and the allocation
// segments of a storage pool's block allocation map.
#ifndef QX_DEBUG_DBFILES_H
#define QX_DEBUG_DBFILES_H

class Buffer;
class StripeGroup;
struct inode0_file_info;

// Shows the 128-byte records in the first `valid` bytes of bufP, bringing
// them to host order in place.
void DumpQuota(int fd, Buffer *bufP, int valid);
void DoQuota(int fd, StripeGroup *sgP, int inodeNum, int snapId, int count, inode0_file_info *tableP);
void DoLog(int fd, int inodeNum, StripeGroup *sgP, int terse, int count, inode0_file_info *tableP);
void DoASeg(int fd, StripeGroup *sgP, int poolId, int region, int segment, int terse, int summary);
void DoASegSum(int fd, StripeGroup *sgP, int poolId, int firstRegion, int lastRegion, int terse);

#endif
