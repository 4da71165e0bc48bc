// STAND-IN for what the file system manager's skeleton asks of manager
// parts not built yet, each through a table that tests replace:
// - what the recovery asks of snapshots: `PVXCompleteDeleteSnapItems`
//   is the snapshot commands' own, put in by their registration
//   (qx/fs/SnapshotCreate.C); a program without them answers 0;
// - what the recovery, the syncs and the quiesce ask of the quota
//   manager (`StripeGroup::RemoveDeinstalledQuotaFiles`,
//   `StripeGroup::ProcessQuotas`, `QuotaMgr::SyncQuotaMgr`, whether
//   the manager must be cleaned, and its deletion when the role is
//   resigned): the quota layer's start puts its own in
//   (qx/fs/quota/QuotaInstall.C); without it no quota file is
//   deinstalled, a mount with "quota=" fails its recovery ("not
//   supported"), no manager needs cleaning, its sync is "not
//   supported" and none exists to delete;
// - the creation of the file system's token domain over a server list
//   and its teardown: the entries are the real `CreateTMDomain` and
//   `DeleteTMDomain` (SGMgrTM.C), kept in this table only so that tests
//   can replace them;
// - `SGInodeMap::Expand` of the mounted file system: "not supported"
//   until the open-file layer's start-up sets it to its own (GlobalFS.C);
// - the events exporter: none runs, so no event is exported.
#ifndef QX_CFGMGR_SGMGR_SGMGRSTANDIN_H
#define QX_CFGMGR_SGMGR_SGMGRSTANDIN_H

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
  Errno (*expandInodes)(StripeGroup *sgP, uint32_t nInodes);
  bool (*eventsExporterActive)();
  void (*exportEvent)(const char *text);
  Errno (*syncQuotaMgr)(StripeGroup *sgP, int final);
  Errno (*removeDeinstalledQuotaFiles)(StripeGroup *sgP);
  Errno (*processQuotas)(StripeGroup *sgP);
  // Closes the quota manager's files and deletes it, clean (or the file
  // system panicked); none: nothing.
  void (*deleteQuotaMgr)(StripeGroup *sgP);
  Errno (*completeDeleteSnapItems)(int cmdHandle, StripeGroup *sgP);
};

extern SGMgrStandIns sgMgrStandIns;
// Puts the defaults back.
void resetSGMgrStandIns();

#endif
