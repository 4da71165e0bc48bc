// STAND-IN until stripe groups exist (see stripeGroupStandIn.h).
#include "qx/brixd/stripeGroupStandIn.h"

#include "qx/brixd/standInKnob.h"

int StripeGroupCfg::nRemounts = 0;

Errno StripeGroupCfg::init()
{
  return standInResult(121, "StripeGroupCfg::init");
}

void StripeGroupCfg::RemountFS(uint64_t)
{
  nRemounts++;
}
