// STAND-IN until membership, quorum and leases exist: the start-up calls
// of that subsystem.  Each succeeds unless the failure knob
// (standInKnob.h) names it; nothing is probed, pinged or leased, and the
// cluster manager is never found by joining (TryServerReady finds it for
// a single node).  The ClusterConfiguration members diskLeaseInit and
// ProbeCluster are defined here: joining counts every node of the node
// list as up, so that the link layer talks to them and hears them.
#ifndef QX_BRIXD_MEMBERSHIPSTANDIN_H
#define QX_BRIXD_MEMBERSHIPSTANDIN_H

#include <stddef.h>

#include "qx/classes/basic/Errno.h"

// The file-backed quorum disk.  Knob: 118:pxFileInit.
class PaxosDiskFile
{
 public:
  [[nodiscard]] static Errno pxFileInit();
};

// The ICMP pinger (80 bytes): its constructor reports an error (knob
// 120:Pinger); no receiver thread.
class Pinger
{
 public:
  explicit Pinger(Errno *errP);
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p);

 private:
  unsigned char state[80] = {};
};
extern Pinger *pingerP;

#endif
