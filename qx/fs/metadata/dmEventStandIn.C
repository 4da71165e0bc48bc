// The defaults of the data-management events not built yet
// (dmEventStandIn.h).
#include "qx/fs/metadata/dmEventStandIn.h"

namespace {

bool attributeEventSupported()
{
  return false;
}

void dmGenerateAttributeEvent(FileMetadata *) {}

bool destroyEventSupported()
{
  return false;
}

void dmGenerateDestroyEvent(FileMetadata *) {}

}  // namespace

DmEventStandIn dmEventStandIn = {attributeEventSupported, dmGenerateAttributeEvent, destroyEventSupported, dmGenerateDestroyEvent};

void resetDmEventStandIn()
{
  dmEventStandIn = DmEventStandIn{attributeEventSupported, dmGenerateAttributeEvent, destroyEventSupported, dmGenerateDestroyEvent};
}
