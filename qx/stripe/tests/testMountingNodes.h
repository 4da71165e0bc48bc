// The other nodes that mount a file system, as the manager's mount list
// gives them, for the tests of what the manager sends to every mounting
// node: put in place for one stripe group (with a stand-in for manager
// data it has none of) and taken out again.  One at a time.
#ifndef QX_STRIPE_TESTS_TESTMOUNTINGNODES_H
#define QX_STRIPE_TESTS_TESTMOUNTINGNODES_H

#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/stripe/StripeGroup.h"

class TestMountingNodes
{
 public:
  // The list, changed by the tests as nodes come and go.
  static inline std::vector<NodeAddr> nodes;

  void install(StripeGroup *sgP, std::vector<NodeAddr> list)
  {
    nodes = std::move(list);
    if (installedP != nullptr)
      return;
    installedP = sgP;
    savedDests = StripeGroup::mgrMountDestsP;
    StripeGroup::mgrMountDestsP = dests;
    savedMgrData = sgP->sgMgrDataP;
    if (sgP->sgMgrDataP == nullptr)
      sgP->sgMgrDataP = reinterpret_cast<SGMgrData *>(&standIn);
  }
  // Before the stripe group goes; nothing when not installed.
  void remove()
  {
    if (installedP == nullptr)
      return;
    installedP->sgMgrDataP = savedMgrData;
    StripeGroup::mgrMountDestsP = savedDests;
    installedP = nullptr;
    nodes.clear();
  }

 private:
  static Errno dests(SGMgrData *, NodeAddr *destsP, int room, int *countP, bool)
  {
    *countP = 0;
    for (NodeAddr a : nodes)
      if (*countP < room)
        destsP[(*countP)++] = a;
    return E_OK;
  }

  StripeGroup *installedP = nullptr;
  Errno (*savedDests)(SGMgrData *, NodeAddr *, int, int *, bool) = nullptr;
  SGMgrData *savedMgrData = nullptr;
  alignas(8) char standIn[8] = {};
};

#endif
