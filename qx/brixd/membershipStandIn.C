// STAND-IN until membership, quorum and leases exist (see
// membershipStandIn.h).
#include "qx/brixd/membershipStandIn.h"

#include <stdlib.h>

#include "qx/brixd/standInKnob.h"
#include "qx/cfgmgr/cfgmgr.h"

Pinger *pingerP = nullptr;

Errno PaxosDiskFile::pxFileInit()
{
  return standInResult(118, "pxFileInit");
}

Pinger::Pinger(Errno *errP)
{
  *errP = standInResult(120, "Pinger");
}

void *Pinger::operator new(size_t size) noexcept
{
  return calloc(1, size);
}

void Pinger::operator delete(void *p)
{
  free(p);
}

Errno ClusterConfiguration::diskLeaseInit()
{
  return standInResult(122, "diskLeaseInit");
}

