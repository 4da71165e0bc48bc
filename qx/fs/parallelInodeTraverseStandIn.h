// STAND-IN for the parallel inode traversal (`ParallelInodeTraverse`),
// which spreads the blocks of inodes of a file system over the nodes of a
// node list, each node's workers repairing (or walking) the user files of
// their blocks, and merges the workers' results and broken-address
// reports.  Here the command's node walks the active file system's inode
// file and then each snapshot's, block after block in inode order,
// calling RepairInodeRange for each with the flags and 0x4000; the node
// list is not used and large files are never handed back.
// The broken-address report of a block goes to this node's own printing
// instead of a message to the master: in a file-id search the files that
// hold searched addresses are printed at the command's tool; outside one
// the blocks a repair gave up as unreadable are printed there, a line per
// replica.
#ifndef QX_FS_PARALLELINODETRAVERSESTANDIN_H
#define QX_FS_PARALLELINODETRAVERSESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/fsDiskAddr.h"

class ErrorDetails;
class SGPoolIdList;
class StripeGroup;

// The purpose of a traversal that repairs or walks every user file.
const int PitForRestripe = 1;

// The broken (or, in a file-id search, found) addresses a walk found, for
// the traversal master: in a repair, the old addresses of the blocks it
// gave up as unreadable.  Here the master is this node: sendReport prints
// what was collected on the command's tool.
class BrokenAddrMsg
{
 public:
  BrokenAddrMsg(StripeGroup *sgP, int fd, bool fileIdRun) : sgP(sgP), fd(fd), fileIdRun(fileIdRun) {}
  ~BrokenAddrMsg() { (void)sendReport(); }
  BrokenAddrMsg(const BrokenAddrMsg &) = delete;
  BrokenAddrMsg &operator=(const BrokenAddrMsg &) = delete;

  // One address of the file (block -1: not known), with the file's inode
  // status; a full report is sent first.
  [[nodiscard]] Errno addDA(int32_t inodeNum, int32_t snapId, int status, int64_t block, const RepDiskAddr &da);
  // What was collected, printed and forgotten; 0 whatever the printing.
  Errno sendReport();

  // Broken addresses (in a file-id search) or blocks given up (in a
  // repair) collected.
  int32_t nBroken = 0;

 private:
  struct Entry
  {
    int32_t inodeNum, snapId, status;
    int64_t block;
    RepDiskAddr da;
  };
  void print(const Entry &e);
  void printUnreadable(const Entry &e);

  // As many as a report message holds.
  static const int MaxEntries = 24;
  StripeGroup *sgP;
  int fd;
  bool fileIdRun;
  Entry entries[MaxEntries];
  int nEntries = 0;
};

// Whether a worker goes on with its block of inodes: 0 (the traversal is
// never stopped from elsewhere here).
[[nodiscard]] Errno pitContinue(StripeGroup *sgP);

// What every mounting node does before a traversal (finish its
// replicated writes, flush its new inodes, so that the inode file on disk
// holds every file): this node's share, a sync of the file system, and on
// the manager the other mounting nodes' (their logs wrapped).
[[nodiscard]] Errno waitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP);

// Repairs (with 0x0800: walks) every user file of the active file system
// with the flags (and 0x4000), each block's results counted in *detailsP,
// the reports printed on fd.  0, or what stopped the walk: 228 without the
// inode file, 12 without a buffer, 666 once the file system panicked.  The
// nodes and the priority are not used.
[[nodiscard]] Errno ParallelInodeTraverse(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                                          int purpose, int repairFlags, const NodeAddr *nodes, int nNodes,
                                          int priority, ErrorDetails *detailsP, int fd);

#endif
