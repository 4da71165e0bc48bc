// The DMAPI dump (dmDump.h).
#include "qx/dmapi/dmDump.h"

#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmCachedRights.h"
#include "qx/dmapi/dmDisp.h"
#include "qx/dmapi/dmDispMsgs.h"
#include "qx/dmapi/dmEventBoxDump.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmReturnOnDestroy.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/dmapiTicks.h"

const char *const DmapiVersionString = "Kova DMAPI 2.20";

namespace {

// One file system record of the session manager.
void dumpSGInfo(const SGInfo *p)
{
  char id[64];
  char mgr[IPADDR_STRLEN + 16];
  (void)p->id.asString(id, sizeof id);
  dprintf("   \"%s\"  id %s  SG mgr %s\n", p->name, id,
          p->sgMgr == NONE_APPOINTED ? "not appointed" : p->sgMgr == MGR_UNKNOWN ? "failed" : p->sgMgr.tostring(mgr));
  if (p->dispP != nullptr)
    dmDispDump(p->dispP);
  else
    dprintf("    No event dispositions\n");
}

void dumpSessionManager(ClusterConfiguration *cfgP)
{
  char buf[IPADDR_STRLEN + 16];
  NodeAddr mgr = cfgP != nullptr ? cfgP->cfgMgrAddr : NodeAddr();
  if (cfgP == nullptr || mgr == NodeAddr())
  {
    dprintf("  There is no session manager\n");
    return;
  }
  dprintf("  Session manager is %s (%s node)\n", mgr.tostring(buf), mgr == myNodeAddr ? "this" : "other");
  if (mgr != myNodeAddr)
    return;
  cfgP->cfgMutex.acquire();
  if (const dmSessionsAtNode *regP = dmSessMgrRegistry())
  {
    dprintf("  Sessions known at session manager (this node):\n");
    regP->dump();
    dprintf("\n");
  }
  if (cfgP->sgiListP == nullptr)
    dprintf("  No event dispositions known at session manager (this node)\n");
  else
    dprintf("  Event dispositions known at session manager (this node):\n");
  for (const SGInfo *p = cfgP->sgiListP; p != nullptr; p = p->next)
    dumpSGInfo(p);
  cfgP->cfgMutex.release();
}

// An address as the dump gives a manager: "unknown or not yet assigned"
// while there is none, and whose node it is (no manager is not this
// node).
void dumpManagerLine(const char *form, NodeAddr mgr)
{
  char buf[IPADDR_STRLEN + 16];
  const bool none = mgr == NONE_APPOINTED || mgr == MGR_UNKNOWN;
  dprintf(form, none ? "unknown or not yet assigned" : mgr.tostring(buf),
          !none && mgr == myNodeAddr ? " (this node)" : "(other node)");
}

void dumpStripeGroup(StripeGroup *sgP)
{
  char id[64];
  (void)sgP->sgUid.asString(id, sizeof id);
  dprintf("  \"%s\" id %s \n", sgP->getName(), id);
  SGMgrData *mgrP = SGMgrData::of(sgP);
  dumpManagerLine("    Stripe group manager is %s%s\n", mgrP->isSGMgr() ? myNodeAddr : mgrP->mgrAddr);
  ClusterConfiguration *homeP = sgP->homeClusterP.get();
  dumpManagerLine("    Session manager for this Stripe group is %s%s\n",
                  homeP != nullptr ? homeP->cfgMgrAddr : NONE_APPOINTED);
  if (sgP->sgOpen == 0)
  {
    dprintf("    Stripe group is closed\n");
    return;
  }
  dprintf("    Stripe group %s mounted at this node\n", sgP->mountedHere != 0 ? "is" : "is not");
  const char *mp = sgP->mountPointP.get();
  dprintf("    Mount point from /etc/filesystems: \"%s\"\n", mp != nullptr ? mp : "(not yet read)");
  dprintf("    DMAPI is %s for the stripe group\n", sgP->dmapiIsEnabled() ? "enabled" : "disabled");
  dmDumpSgmgrDisp(mgrP);
  dmDumpDmAttr(mgrP);
  dprintf("    Number of held DMAPI access rights: %d\n", __atomic_load_n(&sgP->nDmAccessRights, __ATOMIC_SEQ_CST));
  sgP->descMutex.acquire();
  const bool descDmapi = sgP->sgDesc.EnableDmapi != 0;
  const uint32_t list = sgP->sgDesc.dmSGEventList;
  sgP->descMutex.release();
  dprintf("    Stripe group descriptor:\n");
  dprintf("      EnableDmapi: %s\n", descDmapi ? "yes" : "no");
  dprintf("      dmSGEventList: 0x%08X\n", list);
}

// Every stripe group of the node in use, with this node's table of each.
void dumpStripeGroups()
{
  StripeGroup **sgs = nullptr;
  int n = 0;
  if (StripeGroupCfg::takeSGTableSnapshot(nullptr, &sgs, &n) != E_OK || n == 0)
  {
    delete[] sgs;
    dprintf("\n  No stripe groups at this node\n");
    return;
  }
  dprintf("\n  Stripe groups at this node:\n");
  for (int i = 0; i < n; i++)
  {
    dumpStripeGroup(sgs[i]);
    sgs[i]->EndUse();
  }
  delete[] sgs;
}

void dumpNodeEntry(GlobalFS *gP, const dmSessionLocatorAndInfo &e, const char *form)
{
  char node[IPADDR_STRLEN + 16];
  char info[sizeof e.info + 1] = {};
  memcpy(info, e.info, sizeof e.info);
  char ticks[16];
  if (e.cleanupTicks == dmInactiveCleanupTicks())
    snprintf(ticks, sizeof ticks, "inactive");
  else
    snprintf(ticks, sizeof ticks, "%d", e.cleanupTicks);
  dprintf(form, static_cast<unsigned long long>(e.sid.get()));
  dprintf("          Node:%s, partial_info:%s, CleanupTicks:%s\n", NodeAddr(static_cast<int32_t>(e.node)).tostring(node),
          info, ticks);
  dmDumpCachedTokensOf(gP, e.sid.get());
}

// Every session this node knows of, the registered ones first.
void dumpNodeSessions(GlobalFS *gP)
{
  gP->dmSessionMutex.acquire();
  const dmSessionLocatorAndInfo *listP = gP->dmSessList.get();
  const int n = listP != nullptr ? gP->dmNumSess : 0;
  const int nReg = listP != nullptr ? gP->dmNumSessRegForMount : 0;
  if (n == 0)
    dprintf("  No sessions known at this node\n");
  else
  {
    dprintf("  Sessions known at this node:\n");
    dprintf("    Sessions registered for mount: %d\n", nReg);
    for (int i = 0; i < nReg; i++)
      dumpNodeEntry(gP, listP[i], "      sessid: %llX\n");
    dprintf("    Sessions not registered for mount: %d\n", n - nReg);
    for (int i = nReg; i < n; i++)
      dumpNodeEntry(gP, listP[i], "      sessid:%llX:\n");
  }
  dmDumpCachedRights(gP);
  gP->dmSessionMutex.release();
}

}  // namespace

void DmapiDump(unsigned)
{
  SharedSeg *segP = shSeg();
  const bool enabled = segP->dmapiEnable != 0;
  dprintf("  DMAPI is %s at this node (Shared.EnableDmapi==%s)\n\n", enabled ? "enabled" : "disabled",
          enabled ? "true" : "false");
  dprintf("  DMAPI version string at this node: %s \n\n", DmapiVersionString);
  if (!enabled || segP->gblFSP.get() == nullptr)
    return;
  char buf[IPADDR_STRLEN + 16];
  GlobalFS *gP = static_cast<GlobalFS *>(segP->gblFSP.get());
  gP->dmSessionMutex.acquire();
  if (const auto *regP = static_cast<const dmSessionsAtNode *>(gP->dmSessionsP.get()))
  {
    dprintf("  Sessions created at this node (%s):\n", myNodeAddr.tostring(buf));
    regP->dump();
  }
  else
    dprintf("  No sessions created at this node (%s)\n", myNodeAddr.tostring(buf));
  gP->dmSessionMutex.release();
  dprintf("\n");
  dumpNodeSessions(gP);
  dprintf("\n");
  dumpSessionManager(segP->clusterCfg.get());
  dumpStripeGroups();
  dprintf("\n");
  dmDumpEventboxSystem();
}

void dmRegisterDump()
{
  dmapiDumpP = DmapiDump;
}
