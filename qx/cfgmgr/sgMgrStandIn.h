// STAND-IN for what the file system manager's skeleton asks of manager
// parts not built yet, each through a table that tests replace:
// - what the recovery asks of quotas and snapshots:
//   `StripeGroup::RemoveDeinstalledQuotaFiles` and
//   `PVXCompleteDeleteSnapItems` answer 0, as no quota file can be
//   deinstalled and no snapshot deleted before those exist;
//   `StripeGroup::ProcessQuotas` (a mount with "quota=") answers "not
//   supported", so such a recovery fails;
// - `AclDataFile::UpdateOrInvalidateAclData` of an open ACL data file
//   (none is open yet, see below): "not supported";
// - `SGMgrData::bcast_takeover_query`, the question a new manager asks
//   every node after the previous manager failed: "not supported", so the
//   initialisation of a takeover fails;
// - the creation of the file system's token domain over a server list:
//   the entry is the real `CreateTMDomain` (SGMgrTM.C), kept in this
//   table only so that tests can replace it;
// - whether the quota manager must be cleaned: there is none, never;
// - `SGMgrData::HandleTakeover` started at once by an appointment (the
//   takeover thread): "not supported", the appointment is refused;
// - `SGInodeMap::Expand` of the mounted file system: "not supported"
//   until the open-file layer's start-up sets it to its own (GlobalFS.C);
// - the ACL data file of the mounted file system (`AclDataFile`): none is
//   open, so a collection request answers 2; its `garbageCollector` does
//   nothing;
// - `QuotaMgr::SyncQuotaMgr`: "not supported";
// - the events exporter: none runs, so no event is exported;
// - `DeleteTMDomain` of the manager's token domain: nothing, as none is
//   ever built yet.
#ifndef QX_CFGMGR_SGMGRSTANDIN_H
#define QX_CFGMGR_SGMGRSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class SGMgrData;
class StripeGroup;
class TokenClass;

struct SGMgrStandIns
{
  Errno (*CreateTMDomain)(StripeGroup *sgP, int n, const NodeAddr *listP, TokenClass **domainPP);
  bool (*quotaMgrNeedsClean)(StripeGroup *sgP);
  void (*deleteTMDomain)(SGMgrData *mgrP);
  Errno (*startTakeover)(SGMgrData *mgrP);
  Errno (*expandInodes)(StripeGroup *sgP, uint32_t nInodes);
  bool (*aclFileOpen)(StripeGroup *sgP);
  void (*aclGarbageCollector)(StripeGroup *sgP);
  bool (*eventsExporterActive)();
  void (*exportEvent)(const char *text);
  Errno (*syncQuotaMgr)(StripeGroup *sgP);
  Errno (*bcastTakeoverQuery)(SGMgrData *mgrP);
  Errno (*removeDeinstalledQuotaFiles)(StripeGroup *sgP);
  Errno (*processQuotas)(StripeGroup *sgP);
  Errno (*completeDeleteSnapItems)(int cmdHandle, StripeGroup *sgP);
  Errno (*updateOrInvalidateAclData)(StripeGroup *sgP, int update);
};

extern SGMgrStandIns sgMgrStandIns;
// Puts the defaults back.
void resetSGMgrStandIns();

#endif
