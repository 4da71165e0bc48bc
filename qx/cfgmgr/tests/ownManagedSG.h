// A stripe group "fs1" of a test cluster that this node (`self`) manages,
// with the services reporting the manager address its manager data holds.
#ifndef QX_CFGMGR_TESTS_OWNMANAGEDSG_H
#define QX_CFGMGR_TESTS_OWNMANAGEDSG_H

#include <gtest/gtest.h>

#include <memory>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

// Null, with a failure recorded, when the stripe group cannot be built.
inline std::unique_ptr<StripeGroup> ownManagedSG(TestCluster &t, int self, SGMgrData **mgrPP)
{
  Errno err = E_OK;
  std::unique_ptr<StripeGroup> sg(new StripeGroup("fs1", t.cc, &err));
  EXPECT_EQ(err, E_OK);
  if (err != E_OK)
    return nullptr;
  sg->myAddr = naddr(self);
  sg->homeClusterP = t.cc;
  *mgrPP = SGMgrData::of(sg.get());
  EXPECT_NE(*mgrPP, nullptr);
  if (*mgrPP != nullptr)
    (*mgrPP)->mgrAddr = naddr(self);
  sgServices.getMgrAddr = [](StripeGroup *p) { return SGMgrData::of(p)->mgrAddr; };
  return sg;
}

#endif
