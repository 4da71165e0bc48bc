#include "qx/lockmgr/ShHash/TokenClientCalls.h"

#include "qx/classes/basic/logAssert.h"

namespace {
const TokenClientCalls *clientCallsP = nullptr;
}

void setTokenClientCalls(const TokenClientCalls *callsP)
{
  clientCallsP = callsP;
}

const TokenClientCalls &tokenClient()
{
  LOGASSERT_TEXT(clientCallsP != nullptr, "the token client's calls are not registered");
  return *clientCallsP;
}
