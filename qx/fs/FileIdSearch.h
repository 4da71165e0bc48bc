// The file-id search (PVXCheckFS): which files hold given sector ranges
// of a file system's disks.  The ranges go into the manager data's search
// lists; the reserved metadata files are walked here, each match printed
// at the command's tool; then every user file (log files included) is
// walked by the inode traversal with 0x0800, whose report names the
// files.  The request (PitWorkerPacket) is what the file-id command fills
// and what the traversal hands to the nodes that take part.
#ifndef QX_FS_FILEIDSEARCH_H
#define QX_FS_FILEIDSEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class StripeGroup;

const int MAX_FIDU_DISK_ADDRESSES = 256;
// The disk of a range that asks for every broken address.
const int32_t FiduBrokenDisk = -1;

struct FiduRange
{
  int32_t disk;  // 1-based disk number, or FiduBrokenDisk
  int32_t unused;
  int64_t start;  // first sector
  int64_t end;    // last sector, inclusive
};
static_assert(sizeof(FiduRange) == 24);
static_assert(offsetof(FiduRange, start) == 8 && offsetof(FiduRange, end) == 16);

struct PitWorkerPacket
{
  int32_t nDiskAddr;
  int32_t unused;
  FiduRange ranges[MAX_FIDU_DISK_ADDRESSES];
};
static_assert(sizeof(PitWorkerPacket) == 6152);
static_assert(offsetof(PitWorkerPacket, ranges) == 8);

// Checks the request against the file system: at most 256 ranges, each
// on a disk of the file system (or FiduBrokenDisk) with start <= end; 0,
// or 22 after a message on fd naming the range.
[[nodiscard]] Errno CheckFiduRequest(StripeGroup *sgP, const PitWorkerPacket *reqP, int fd);

// The search over the file system with the repair flags (0x0800), its
// output on the command connection fd; the nodes take part in the walk of
// user files.  0, 56 while another search runs, or what ended the search.
[[nodiscard]] Errno PVXCheckFS(StripeGroup *sgP, int repairFlags, int fd, const NodeAddr *nodes, int nNodes,
                               const PitWorkerPacket *reqP);

#endif
