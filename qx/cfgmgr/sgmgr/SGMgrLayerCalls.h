// What the file system manager calls in the layers above it, through one
// table that tests replace:
// - the deletion of half-made snapshots at recovery
//   (`PVXCompleteDeleteSnapItems`), put in by the snapshot commands'
//   registration (qx/fs/SnapshotCreate.C); without them nothing is left
//   to delete (0);
// - what the recovery, the syncs and the quiesce ask of the quota manager
//   (`StripeGroup::RemoveDeinstalledQuotaFiles`,
//   `StripeGroup::ProcessQuotas`, `QuotaMgr::SyncQuotaMgr`, whether the
//   manager must be cleaned, and its deletion when the role is resigned),
//   put in by the quota layer's start (qx/fs/quota/QuotaInstall.C);
//   without it no quota file is deinstalled, a mount with "quota=" fails
//   its recovery ("not supported"), no manager needs cleaning, its sync
//   is "not supported" and none exists to delete;
// - the creation of the file system's token domain over a server list
//   and its teardown (`CreateTMDomain`, `DeleteTMDomain`, SGMgrTM.C);
// - `SGInodeMap::Expand` of the mounted file system, put in by the
//   open-file layer's start-up (GlobalFS.C); "not supported" without it;
// - the events exporter's activity and its events (the exporter's own).
#ifndef QX_CFGMGR_SGMGR_SGMGRLAYERCALLS_H
#define QX_CFGMGR_SGMGR_SGMGRLAYERCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class SGMgrData;
class StripeGroup;
class TokenClass;

struct SGMgrLayerCalls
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

extern SGMgrLayerCalls sgMgrLayerCalls;
// Puts the defaults back.
void resetSGMgrLayerCalls();

#endif
