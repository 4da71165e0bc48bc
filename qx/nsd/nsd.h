// The NSD layer's start and stop, the client's calls and the recovery
// steps at node join and leave.
#ifndef QX_NSD_NSD_H
#define QX_NSD_NSD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class Buffer;
class ClusterConfiguration;
class NodeArray;
class NsdClientDisk;
class StripeGroup;

// The waiting budget of one mount for NSD servers that are not up yet.
struct NsdServerWaitNugget
{
  int checkInterval = 10;
  unsigned waitWindow = 600;
  StripeGroup *sgP = nullptr;
  int waitTimeForMount = 300;

  void basicInit(StripeGroup *sg);
  explicit NsdServerWaitNugget(StripeGroup *sg) { basicInit(sg); }
  NsdServerWaitNugget(const NsdServerWaitNugget *srcP);
};

[[nodiscard]] Errno nsdOpen(ClusterConfiguration *ccP, const char *name, NsdClientDisk **clientPP, int wantLocal);
void nsdClose(NsdClientDisk *clientP);
[[nodiscard]] Errno nsdDoIO(NsdClientDisk *clientP, int op, int diskNum, int64_t sector, int nBytes, Buffer *bufP,
                            char *dataP, uint32_t xmem, int bufOffset, int tag32, int64_t tag64, uint32_t *serverP);
[[nodiscard]] Errno getNsdInfo(NsdClientDisk *clientP, int64_t *totalSectorsP, int64_t *startPhysicalSectorP,
                               int *sectorSizeP, int waitForServer, NsdServerWaitNugget *nuggetP);
int chooseNsdServer(ClusterConfiguration *ccP, const NodeAddr *list, int n);
// The client's lines of its disk's display: the NSD's table line, then
// the server of the last request that succeeded, when there is one.
void ncDump(const NsdClientDisk *clientP);

// Waits of a mount (results: 0 waited, 2 or 16 no wait applies).
[[nodiscard]] Errno generalizedWaitForServer(NsdClientDisk *clientP, NsdServerWaitNugget *nuggetP);
[[nodiscard]] Errno waitOnServersThatFailed(NsdClientDisk *clientP, NsdServerWaitNugget *nuggetP);
[[nodiscard]] Errno waitOnServersIfClusterJustStarted(NsdClientDisk *clientP, NsdServerWaitNugget *nuggetP);
// Where the waits sleep; tests replace it.
extern void (*nsdSleepP)(int seconds);
// The half-second pause before a request goes to the same server again;
// tests replace it.
extern void (*nsdTakeoverPauseP)();

[[nodiscard]] Errno nsdInit();
void nsdTerm();
[[nodiscard]] Errno NsdNodeJoinPhaseOne(const NodeArray *nodes);
void NsdNodeJoinPhaseTwo(const NodeArray *nodes);
[[nodiscard]] Errno NsdNodeJoinSinglePhase(const NodeArray *nodes);
void NsdNodeLeavePhaseOne(const NodeArray *nodes);
void doNsdServerTakeover(NodeAddr failed);
// This node has joined its cluster: the server takes requests and opens
// its disks.
void nsdThisNodeJoined();
// The server dump of the daemon's dump command ("dump nsd").
void nsdDump();
// One NSD fence message to a server (the disk fencing's fenceNsdOps).
[[nodiscard]] Errno nsdSendFence(NodeAddr server, int n, const uint8_t (*ids)[8], int nUnfence,
                                 const NodeAddr *unfence, Errno *results);

#endif
