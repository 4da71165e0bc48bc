// What the stripe group and the layers under the file system manager read
// and set of a stripe group's manager data (SGMgrData), which sits above
// them: the manager that the data knows, the first error of a recovery
// there, the marks of the move to several token servers, and whether the
// file system is mounted in restricted mode.  The manager
// library registers the calls with its manager data (SGMgr.C), so they are
// there whenever a stripe group has manager data; callers ask them only of
// a stripe group that has some (StripeGroup::sgMgrDataP not null).  The
// registry is part of the run-time library, as are the defaults of the
// stripe group's services that call it.
#ifndef QX_STRIPE_SGMGRDATACALLS_H
#define QX_STRIPE_SGMGRDATACALLS_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class SGMgrData;

struct SGMgrDataCalls
{
  // The file system's manager as this node knows it.
  NodeAddr (*mgrAddr)(const SGMgrData *mgrP);
  // The first error the file system's recovery met on this node (E_OK
  // when none), and into *stepTextP the text of the step that met it
  // (null when no step is known).
  Errno (*recoveryErr)(const SGMgrData *mgrP, const char **stepTextP);
  // Whether the manager wants several token servers, and the mark that
  // the configuration of token servers changed.
  bool (*multiTMWanted)(const SGMgrData *mgrP);
  void (*setMultiTMCfgChange)(SGMgrData *mgrP);
  // This node's mount of the file system is a restricted one, or this
  // node manages it in restricted mode.
  bool (*restrictedMount)(const SGMgrData *mgrP);
};

// Registers the calls; callsP lives as long as the program.
void setSGMgrDataCalls(const SGMgrDataCalls *callsP);
// The registered calls, or, in a program without manager data, calls that
// answer as for none: no manager known, no error, no wish, no restricted
// mount.
const SGMgrDataCalls &sgMgrDataCalls();

#endif
