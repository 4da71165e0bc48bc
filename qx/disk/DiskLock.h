// DiskLock: the hold a daemon keeps on every disk it opens locally, so
// that two clusters never write the same disk without knowing.  Nodes on
// one machine reach their disks through the same files and block device
// nodes; this platform has no device reservations, so the hold is a set of
// open-file-description locks on the disk, far past its end, on an open of
// it that only the hold uses.  Such a lock belongs to the daemon's own
// descriptor: it ends when the daemon lets go of the disk or dies (kill -9
// included), never with another process (the host, which does the block
// devices' transfers, takes none).
//
// The nodes of one cluster share their disks (NSD servers, directly
// attached nodes): a hold for a cluster is shared by every node that holds
// it for the same cluster id, and refused to a node that would hold it for
// another.  A single-node cluster has no other node to share with: its
// hold is exclusive.
//
// Within a daemon one lock per disk serves every holder (a Disk, or a
// stripe group, which keeps it from its first descriptor read until it is
// cleaned up, so that no other cluster slips in between the reads and the
// opens of a mount).
#ifndef QX_DISK_DISKLOCK_H
#define QX_DISK_DISKLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// Whom a hold is for.
struct DiskLockOwner
{
  bool exclusive;      // a single-node cluster's node: nobody shares
  uint64_t clusterId;  // the cluster that owns the disk
  bool operator==(const DiskLockOwner &o) const { return exclusive == o.exclusive && clusterId == o.clusterId; }
};

// What a refused hold learns of the one that holds the disk, as far as
// the locks tell.
struct DiskLockHolder
{
  bool seen = false;  // false: it let go before it could be seen
  bool exclusive = false;
  bool clusterIdSeen = false;
  uint64_t clusterId = 0;
  int pid = 0;  // the holding daemon's process, 0 when not seen
  bool thisDaemon = false;  // held here, for another owner
};
// The holder in words ("the node of single-node cluster 1, process 4242").
void describeDiskLockHolder(const DiskLockHolder &h, char *buf, size_t len);

class DiskLock
{
 public:
  // Holds the disk open on fd, at path, for `holder` (a tag: a Disk or a
  // stripe group; holding again counts nothing more).  0; E_BUSY when
  // another cluster's node holds it (*heldByP says who); 19 when path no
  // longer names the disk open on fd; or the host error of an open or a
  // lock call.
  [[nodiscard]] static Errno hold(int fd, const char *path, DiskLockOwner owner, const void *holder,
                                  DiskLockHolder *heldByP);
  // Ends every hold of `holder`; a disk no longer held is let go.
  static void releaseAll(const void *holder);
  // How many disks this daemon holds (tests).
  static int nHeld();
};

#endif
