// The node address of a session locator received from a peer, after its
// byte order was converted (dmConvert.h), in this node's numbering of the
// sender's cluster (reserved addresses stay).
#ifndef QX_DMAPI_DMSETCI_H
#define QX_DMAPI_DMSETCI_H

#include "qx/dmapi/shared/dmRecords.h"

struct NodeChar;

void dmSetci(dmSessionLocator &r, const NodeChar *senderP);
void dmSetci(dmSessionLocatorAndInfo &r, const NodeChar *senderP);

#endif
