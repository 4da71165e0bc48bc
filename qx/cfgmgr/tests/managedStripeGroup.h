// A stripe group in use in the stripe group table that this node manages,
// with several token servers wanted, for tests of what tells the stripe
// groups that the token-server configuration or the manager nodes changed:
// such a change leaves a token-server adjustment pending on it.
#ifndef QX_CFGMGR_TESTS_MANAGEDSTRIPEGROUP_H
#define QX_CFGMGR_TESTS_MANAGEDSTRIPEGROUP_H

#include <gtest/gtest.h>

#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"

class ManagedStripeGroup
{
 public:
  ManagedStripeGroup()
  {
    Errno err = E_OK;
    sgP = new StripeGroup("fs1", nullptr, &err);
    EXPECT_NE(sgP, nullptr);
    EXPECT_EQ(err, E_OK);
    if (sgP == nullptr)
      return;
    // Made without a cluster, it has no address of its own: give it one,
    // as a mounted stripe group has.
    sgP->myAddr = NodeAddr(1);
    sgP->useCount = 1;
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[0] = sgP;
    StripeGroupCfg::nStripeGroups = 1;
    SGTableMutex().release();
    sgServices.getMgrAddr = [](StripeGroup *p) { return p->myAddr; };
    sgServices.mgrMultiTMWanted = [](StripeGroup *) { return true; };
  }
  ~ManagedStripeGroup()
  {
    resetSGServices();
    if (sgP == nullptr)
      return;
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[0] = nullptr;
    StripeGroupCfg::nStripeGroups = 0;
    SGTableMutex().release();
    sgP->useCount = 0;
    delete sgP;
  }
  ManagedStripeGroup(const ManagedStripeGroup &) = delete;
  ManagedStripeGroup &operator=(const ManagedStripeGroup &) = delete;

  // Whether an adjustment was raised since the last look.
  bool adjustRaised()
  {
    SGTableMutex().acquire();
    bool raised = sgP->needsExceptionProcessing[sgExceptionAdjustServeTM] != 0;
    sgP->needsExceptionProcessing[sgExceptionAdjustServeTM] = 0;
    SGTableMutex().release();
    return raised;
  }

  StripeGroup *sgP = nullptr;
};

#endif
