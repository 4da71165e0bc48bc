#include "qx/cfgmgr/StripeGroupTableCalls.h"

#include "qx/classes/basic/logAssert.h"

namespace {
const StripeGroupTableCalls *tableCallsP = nullptr;
}

void setStripeGroupTableCalls(const StripeGroupTableCalls *callsP)
{
  tableCallsP = callsP;
}

const StripeGroupTableCalls &stripeGroupTable()
{
  LOGASSERT_TEXT(tableCallsP != nullptr, "the stripe group table's calls are not registered");
  return *tableCallsP;
}
