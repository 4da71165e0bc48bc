// Fencing the disks of a file system: before a recovery, a mount or a
// descriptor read the nodes that failed are cut off from its disks, and
// the live nodes let back in.  Disks kept by disk leases need nothing here
// (the leases keep failed nodes off) but count as fenced with the stripe
// group's fenceIncomplete left set, so that a recovery waits for the lease
// period.  A virtual shared disk is fenced by one of its NSD servers
// through an NSD fence message; this platform has no virtual shared disk
// product, so the local operations answer 109.
//
// What fencing asks of the NSD layer goes through fenceNsdOps, which the
// NSD layer fills in; until then no fence message can be sent and every
// disk that would need one ends unfenced (19).
#ifndef QX_DISK_FENCING_H
#define QX_DISK_FENCING_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class StripeGroup;

const int MaxFenceNodes = 4096;
const int MaxFenceDisks = 2048;
// Node counts of a fence list that ask for the list to be filled: the
// failed nodes (fence list), the live nodes of the local cluster (unfence
// list; -2 and -3 mean the same here).
const int FenceListUnfilled = -1;
const int FenceListLiveNodes = -2;
const int FenceListAllLiveNodes = -3;
// The virtual-shared-disk operations do not exist on this platform.
const Errno E_NO_WEXD = 109;
// The per-disk results of a virtual-shared-disk call tell.
const Errno E_WEXD_PER_DISK = 728;

struct FenceList
{
  int32_t NoNodes;
  NodeAddr NodeAddrs[MaxFenceNodes];

  FenceList() : NoNodes(FenceListUnfilled) {}
};

// The disks of one fence call.  Names are borrowed from the caller.
struct Disklist
{
  int32_t ndisks = 0;
  const char *names[MaxFenceDisks] = {};
  int32_t driverTypes[MaxFenceDisks] = {};
  Errno results[MaxFenceDisks] = {};
  int32_t markDown = 0;
  FenceList fence;
  FenceList unfence;

  // Appends a disk (false when the list is full).
  bool add(const char *name, int driverType)
  {
    if (ndisks >= MaxFenceDisks)
      return false;
    names[ndisks] = name;
    driverTypes[ndisks] = driverType;
    results[ndisks] = 0;
    ndisks++;
    return true;
  }
};

// The NSD layer's part of fencing.
struct FenceNsdOps
{
  // A disk-open phase of the NSD table.
  void (*beginOpen)();
  void (*endOpen)();
  // One NSD fence message to `server`: the n NSD ids (all-zero ones are
  // settled), the nodes to unfence; results gets one Errno per id.  The
  // message's status (the reply's, or why it failed).
  Errno (*sendFence)(NodeAddr server, int n, const uint8_t (*ids)[8], int nUnfence, const NodeAddr *unfence,
                     Errno *results);
};
extern FenceNsdOps fenceNsdOps;
void resetFenceNsdOps();

// The cluster's node lists as fencing reads them; tests replace them.
struct FenceClusterOps
{
  // The local cluster's nodes that are down or failed.
  void (*failedLocalNodes)(NodeAddr *out, int *countP);
  // The local cluster's nodes that are up or of unknown status, this node
  // included.
  void (*liveLocalNodes)(NodeAddr *out, int *countP);
  bool (*anyRemoteNodeFailed)();
  // This node's address.
  NodeAddr (*myAddr)();
};
extern FenceClusterOps fenceClusterOps;
void resetFenceClusterOps();

// Fills the fence and unfence lists and fences the disks of `list`
// (their NSD names) for the stripe group sgP (may be null); mode goes to
// the virtual-shared-disk operations.  0, 12, an open error that ended
// the call, or the status of the last fence message.
[[nodiscard]] Errno FenceDisk(Disklist *list, StripeGroup *sgP, int mode);
[[nodiscard]] Errno lcFence(Disklist *list, FenceList *fence, FenceList *unfence, int mode, StripeGroup *sgP);
[[nodiscard]] Errno nWexdfence(Disklist *list, FenceList *fence, FenceList *unfence, int mode, StripeGroup *sgP);
[[nodiscard]] Errno Wexdfence(Disklist *list, FenceList *fence, FenceList *unfence, int mode, StripeGroup *sgP);
// Reports every entry with a nonzero result as a failed disk of sgP.
void MarkDiskDown(Disklist *list, StripeGroup *sgP, int flag);
// No minor numbers on this platform: *out = -1, 0.
[[nodiscard]] Errno getMinorNumber(const char *devName, const char *devType, StripeGroup *sgP, int32_t *out);

#endif
