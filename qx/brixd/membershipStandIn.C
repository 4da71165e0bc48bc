// STAND-IN until membership, quorum and leases exist (see
// membershipStandIn.h).
#include "qx/brixd/membershipStandIn.h"

#include <stdlib.h>

#include "qx/brixd/standInKnob.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcLink.h"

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

void ClusterConfiguration::ProbeCluster()
{
  NodeAddr joined[MAX_NODES];
  int n = 0;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->local)
    {
      p->status = NodeInfo::nodeUp;
      if (p->naddr != myAddr && n < MAX_NODES)
        joined[n++] = p->naddr;
    }
  nodeTableMutex.release();
  // As a join does: connections made while the nodes were not up yet may
  // carry them again.
  for (int i = 0; i < n; i++)
    llc_clear_error(this, joined[i]);
}
