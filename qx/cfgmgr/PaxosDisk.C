#include "qx/cfgmgr/PaxosDisk.h"

#include "qx/classes/basic/logAssert.h"

Errno PaxosDisk::pxGetMySector(PaxosSector **sPP, uint8_t *buf, Errno *rememberP)
{
  if (slot < 0)
  {
    Errno err = pxReadAllSectors(buf, rememberP);
    if (err != E_OK)
      return err;
  }
  LOGASSERT(slot >= 0 && slot < PAXOS_VOTERS);
  *sPP = &mySector;
  return E_OK;
}

Errno PaxosDisk::pxFindMySector(const uint8_t *buf)
{
  slot = -1;
  for (int i = 0; i < PAXOS_VOTERS; i++)
  {
    PaxosSector s;
    Errno err = decodePaxosSector(buf + i * PAXOS_SECTOR_SIZE, &s);
    if (s.nn != myNode)
      continue;
    if (err != E_OK)
      return err;
    mySector = s;
    slot = i;
    return E_OK;
  }
  return E_INVAL;
}

void PaxosDisk::pxMarshalMySector(uint8_t *buf) const
{
  LOGASSERT(slot >= 0 && slot < PAXOS_VOTERS);
  encodePaxosSector(mySector, buf);
}

PaxosDisk *(*newTiebreakerDiskP)(const char *name, int32_t myNode, Errno *errP) = nullptr;
Errno (*unfenceQuorumDisksP)(const char *const *devices, int n, NodeAddr me) = nullptr;
