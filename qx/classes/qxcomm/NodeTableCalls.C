#include "qx/classes/qxcomm/NodeTableCalls.h"

#include "qx/classes/basic/logAssert.h"

namespace {
const NodeTableCalls *nodeTableCallsP = nullptr;
}

void setNodeTableCalls(const NodeTableCalls *callsP)
{
  nodeTableCallsP = callsP;
}

const NodeTableCalls &nodeTable()
{
  LOGASSERT_TEXT(nodeTableCallsP != nullptr, "the node table's calls are not registered");
  return *nodeTableCallsP;
}
