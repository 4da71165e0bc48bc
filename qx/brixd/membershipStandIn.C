// STAND-IN until the quorum disks exist (see membershipStandIn.h).
#include "qx/brixd/membershipStandIn.h"

#include "qx/brixd/standInKnob.h"

Errno PaxosDiskFile::pxFileInit()
{
  return standInResult(118, "pxFileInit");
}
