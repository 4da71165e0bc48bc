// The data-shipping state records (DataShipState.h).
#include "qx/fs/DataShipState.h"

#include <string.h>

const char *DataShippingModeName(int mode)
{
  switch (mode)
  {
    case notDataShipping:
      return "notDS";
    case enteringP1DataShipping:
      return "enteringP1";
    case enteringP2DataShipping:
      return "enteringP2";
    case inDataShipping:
      return "inDS";
    case exitingDataShipping:
      return "exiting";
    default:
      return "unknown";
  }
}

const char *dsInstanceTypeName(int type)
{
  switch (type)
  {
    case nonDS:
      return "nonDS";
    case dsClient:
      return "dsClient";
    case dsAgent:
      return "dsAgent";
    default:
      return "unknown";
  }
}

int64_t DataShipMapping::slotOf(int64_t offset) const
{
  if (dsPartitionSize == 0 || nDSMapSlots == 0 || offset < 0)
    return -1;
  uint64_t partition = static_cast<uint64_t>(offset) / dsPartitionSize;
  return static_cast<int64_t>(partition % nDSMapSlots);
}

void DataShipOpenFileState::init()
{
  dsMode = notDataShipping;
  dataShipID = DiskUID{{0, 0}};
  dsInterrupted = 0;
  openFlags = 1;
  dsAgentMapP = nullptr;
  dsMNodeAddr = NodeAddr(-1);
  dsMNodeFailCount = 0;
  dsAgentOiP = nullptr;
}

void DataShipOpenInstState::init()
{
  dsInstanceType = nonDS;
  localDataShipID = DiskUID{{0, 0}};
  dsStale = 0;
  refnum = 0;
  openFlags = 0;
  dsResultRC = -1;
}

void DataShipMetaNodeState::init()
{
  dsMNStateLocked = 0;
  dsNumInstances = 0;
  nHintsRemaining = 0;
  totalHints = 0;
  for (DataShipParticipant &p : participants)
    p = DataShipParticipant{NodeAddr(-1), 0, 0, 0};
  nParticipants = 0;
  mnDataShipID = DiskUID{{0, 0}};
  mnDSMode = notDataShipping;
  mnDSAgentMappingP = nullptr;
}
