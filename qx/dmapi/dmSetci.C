#include "qx/dmapi/dmSetci.h"

#include "qx/classes/qxcomm/RpcContext.h"

void dmSetci(dmSessionLocator &r, const NodeChar *senderP)
{
  r.node = rewriteNodeAddr(NodeAddr((int32_t)r.node), senderP).value();
}

void dmSetci(dmSessionLocatorAndInfo &r, const NodeChar *senderP)
{
  r.node = rewriteNodeAddr(NodeAddr((int32_t)r.node), senderP).value();
}
