// STAND-IN until the quorum disks exist: the start-up call of that part of
// membership.  It succeeds unless the failure knob (standInKnob.h) names
// it; no quorum disk is used.
#ifndef QX_BRIXD_MEMBERSHIPSTANDIN_H
#define QX_BRIXD_MEMBERSHIPSTANDIN_H

#include "qx/classes/basic/Errno.h"

// The file-backed quorum disk.  Knob: 118:pxFileInit.
class PaxosDiskFile
{
 public:
  [[nodiscard]] static Errno pxFileInit();
};

#endif
