// The group leader's lease record of one node (the `lease` field of a
// NodeInfo), and the tick-time arithmetic of the lease code.
//
// Tick times: 0 is none, the largest value (tickNever) never or an
// unlimited lease.  Times are compared and moved as one 64-bit count
// (wraps above ticks).
#ifndef QX_CFGMGR_NODELEASESTATE_H
#define QX_CFGMGR_NODELEASESTATE_H

#include <stdint.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/TickTime.h"
#include "qx/tasking/SXPtr.h"

class NodeInfo;
class MyLeaseState;

inline uint64_t tickCount(TickTime t)
{
  return static_cast<uint64_t>(t.wraps) << 32 | t.ticks;
}
inline TickTime tickFromCount(uint64_t c)
{
  return TickTime{static_cast<uint32_t>(c), static_cast<uint32_t>(c >> 32)};
}
inline TickTime tickNever()
{
  return TickTime{UINT32_MAX, UINT32_MAX};
}
inline bool tickIsZero(TickTime t)
{
  return t.ticks == 0 && t.wraps == 0;
}
inline bool tickIsNever(TickTime t)
{
  return t == tickNever();
}
inline uint32_t tickRate()
{
  return TickTime::ticksPerSecond != 0 ? TickTime::ticksPerSecond : 100;
}
// t moved by `seconds` (negative: back), kept between 0 and just below
// never; never stays never.
TickTime tickAddSecs(TickTime t, double seconds);
// (a - b) in seconds.
double tickDiffSecs(TickTime a, TickTime b);
// The current tick time.
TickTime tickNow();
// A tick time in whole seconds, as the lease messages and checks count it.
inline uint32_t tickWholeSecs(TickTime t)
{
  return static_cast<uint32_t>(tickCount(t) / tickRate());
}

class NodeLeaseState
{
 public:
  TickTime heartbeatReceived = {};  // the node's last lease request (or join, probe)
  TickTime renewalSent = {};        // estimated send time of its latest renewal, leader's clock
  TickTime renewalProcessed = {};   // when its previous request was processed
  TickTime lastLeaseGranted = {};
  SXPtr<NodeInfo> renewalNext = {};  // the renewal list, newest first
  int32_t pingsSent = 0;
  int32_t pingsMissed = 0;

  // Records a request sent `seconds` after the requester's previous
  // reply: the drift check, then the renewal sent time.
  void leaseRequestReceived(int32_t seconds, TickTime now, MyLeaseState *lsP, IpAddr nodeIp);
  // Ends a pinging episode: cancels the ping of `nodeIp` and clears the
  // counts.
  void stopPing(IpAddr nodeIp);
  // The dump's four lease columns, exactly 32 characters, into out (33).
  char *sdump(char *out) const;
};

#endif
