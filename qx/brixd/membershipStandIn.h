// STAND-IN until the pinger, the quorum disks and disk leases exist: the
// start-up calls of those parts of membership.  Each succeeds unless the
// failure knob (standInKnob.h) names it; nothing is pinged or leased.  The
// ClusterConfiguration member diskLeaseInit is defined here.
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
