// The inode scan of the file-control entry: GET_INODE_BLOCK (32) returns
// the attribute records of the inodes of one inode-file block per call.
#ifndef QX_KERNEXT_KXINODESCAN_H
#define QX_KERNEXT_KXINODESCAN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/records/kxFattrRecords.h"

class KernelOperation;
class StripeGroup;

// The next block of the scan the caller's kova_iscan at dataP describes:
// 22 for no record, 190 for a bad snapshot identity, 12 for a buffer that
// cannot take the block's records (the record left as it was), the
// daemon's error for a block it could not read (the scan then goes on
// after that block).
[[nodiscard]] Errno inodeBlockScan(KernelOperation *kopP, void *dataP);
// The attribute record of one inode image (its first bytes, big-endian)
// of the scanned snapshot, checksum last.
void inode2iattr(const StripeGroup *sgP, uint32_t inodeNum, int32_t snapId, const char *inodeP, kova_iattr *iaP);

#endif
