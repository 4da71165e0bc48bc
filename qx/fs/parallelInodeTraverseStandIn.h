// STAND-IN for the parallel inode traversal (`ParallelInodeTraverse`),
// which spreads the blocks of inodes of a file system over the nodes of a
// node list, each node's workers repairing (or walking) the user files of
// their blocks, and merges the workers' results and broken-address
// reports.  Here the command's node walks the active file system's inode
// file alone, block after block in inode order, calling RepairInodeRange
// for each with the flags and 0x4000; the node list is not used, large
// files are never handed back, snapshots' inode files are not walked, and
// the broken-address report only collects on this node.
#ifndef QX_FS_PARALLELINODETRAVERSESTANDIN_H
#define QX_FS_PARALLELINODETRAVERSESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ErrorDetails;
class SGPoolIdList;
class StripeGroup;

// The purpose of a traversal that repairs or walks every user file.
const int PitForRestripe = 1;

// The broken addresses a walk found, for the traversal master: here only
// counted on this node.
class BrokenAddrMsg
{
 public:
  int32_t nBroken = 0;
};

// Whether a worker goes on with its block of inodes: 0 (the traversal is
// never stopped from elsewhere here).
[[nodiscard]] Errno pitContinue(StripeGroup *sgP);

// What every mounting node does before a traversal (finish its
// replicated writes, flush its new inodes, so that the inode file on disk
// holds every file): here this node's share, a sync of the file system.
[[nodiscard]] Errno waitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP);

// Repairs every user file of the active file system with the flags (and
// 0x4000), each block's results counted in *detailsP.  0, or what stopped
// the walk: 228 without the inode file, 12 without a buffer, 666 once the
// file system panicked.  The nodes and the priority are not used.
[[nodiscard]] Errno ParallelInodeTraverse(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                                          int purpose, int repairFlags, const NodeAddr *nodes, int nNodes,
                                          int priority, ErrorDetails *detailsP);

#endif
