// STAND-IN until the file system manager exists (see stripeGroupStandIn.h).
#include "qx/brixd/stripeGroupStandIn.h"

#include "qx/brixd/standInKnob.h"

Errno StripeGroupCfg::init()
{
  return standInResult(121, "StripeGroupCfg::init");
}
