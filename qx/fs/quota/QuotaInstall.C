// The quota manager behind the calls of the file system layer and its
// manager, and the dump's "quota" section (see QuotaMgr.h).
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FSOpenCalls.h"
#include "qx/fs/quota/CheckQuotaCmd.h"
#include "qx/fs/quota/EditQuota.h"
#include "qx/fs/quota/ListQuotaCmd.h"
#include "qx/fs/quota/QuotaControl.h"
#include "qx/fs/quota/QuotaOnOffCmd.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"

namespace {

QuotaMgr *mgrOf(StripeGroup *sgP)
{
  return sgP->quMgrP.get();
}

Errno processQuotas(StripeGroup *sgP)
{
  // The types as the recovery's step before found them; the files of
  // dropped types are ordinary files by now, so the call changes nothing.
  unsigned enabled[MAXQUOTAS] = {};
  // The quota files are opened and made as a job of the daemon's, from
  // the manager's recovery or a new use of the file system.
  DaemonJobOpContext job;
  Errno err = RemoveDeinstalledQuotaFiles(sgP, enabled);
  return err != E_OK ? err : ProcessQuotas(sgP, enabled);
}

// The quota manager that the first half of a close ended, started again
// as the manager's recovery started it, when a new use made that close
// step aside and this node still manages the open file system: without
// it, every quota request of that use (and of the other nodes meanwhile)
// would be answered that quotas are off.
void resumeQuotaMgr(StripeGroup *sgP)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  const char *optsP = sgP->mountOptionsP.get();
  if (mgrDataP == nullptr || !sgP->quMgrP.isNull() || optsP == nullptr || strstr(optsP, "quota=") == nullptr)
    return;
  mgrDataP->mgrMutex.acquire();
  const bool wasStarted = mgrDataP->mgrAddr == sgP->myAddr && mgrDataP->quotasStarted != 0;
  mgrDataP->mgrMutex.release();
  if (!wasStarted)
    return;
  // A failure is logged by the start itself; requests then find no manager.
  (void)processQuotas(sgP);
}

// The manager's files closed, then the pointer cleared under the table's
// mutex, which the dump holds while it reads the manager, and the manager
// deleted: the end at the close and the deletion at the role's
// resignation alike.  Neither runs with the table's mutex held.
void detachQuotaMgr(StripeGroup *sgP, QuotaMgr *mgrP)
{
  mgrP->DeleteOpenInstances();
  SGTableMutex().acquire();
  sgP->quMgrP = nullptr;
  SGTableMutex().release();
  delete mgrP;
}

Errno endQuotaMgr(StripeGroup *sgP)
{
  QuotaMgr *mgrP = mgrOf(sgP);
  if (mgrP == nullptr)
    return E_OK;
  Errno err = mgrP->EndQuotaMgr();
  if (err != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  detachQuotaMgr(sgP, mgrP);
  return err;
}

void deleteQuotaMgr(StripeGroup *sgP)
{
  QuotaMgr *mgrP = mgrOf(sgP);
  if (mgrP != nullptr)
    detachQuotaMgr(sgP, mgrP);
}

// StripeGroup::startQuotaClient: the client made, attached and started
// with the manager's query; a failed start leaves no client.
Errno startQuotaClient(StripeGroup *sgP)
{
  if (!sgP->quClientP.isNull())
    return E_ALREADY_REGISTERED;
  Errno err = E_OK;
  auto *qcP = new (std::nothrow) QuotaClt(sgP, &err);
  if (qcP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    SGTableMutex().acquire();
    sgP->quClientP = qcP;
    SGTableMutex().release();
    err = qcP->startQuotaClient();
  }
  if (err != E_OK)
  {
    SGTableMutex().acquire();
    sgP->quClientP = nullptr;
    SGTableMutex().release();
    delete qcP;
    return err;
  }
  const SharedSeg *segP = shSeg();
  if (segP != nullptr && segP->enableTreeBasedQuotas != 0 && qcP->quotaInstalled[GRPQUOTA] && qcP->quotaOn[GRPQUOTA])
    sgP->treeQuotas = 1;
  if (sgMgrLayerCalls.eventsExporterActive())
  {
    char id[64] = "", node[IPADDR_STRLEN] = "", text[512];
    (void)sgP->sgUid.asString(id, sizeof id);
    (void)snprintf(text, sizeof text, "_event_ QuoCltIsBorn _node_ %s _sg_ %s _sgId_ %s\n", sgP->myAddr.tostring(node),
                   sgP->getFullName(), id);
    sgMgrLayerCalls.exportEvent(text);
  }
  return E_OK;
}

// QuotaClient::endQuotaClient, then the client gone.  A failed end (the
// close panics the file system with its error) drops the client's
// accounts with it.
Errno endQuotaClient(StripeGroup *sgP)
{
  auto *qcP = static_cast<QuotaClt *>(sgP->quClientP.get());
  if (qcP == nullptr)
    return E_OK;
  Errno err = qcP->endQuotaClient();
  SGTableMutex().acquire();
  sgP->quClientP = nullptr;
  SGTableMutex().release();
  delete qcP;
  return err;
}

void quotaDump(int cede)
{
  SGTableMutex().acquire();
  for (StripeGroup *sgP : StripeGroupCfg::stripeGroupP)
  {
    if (sgP != nullptr && mgrOf(sgP) != nullptr)
      mgrOf(sgP)->dump(cede);
    if (sgP != nullptr && !sgP->quClientP.isNull())
      static_cast<const QuotaClt *>(sgP->quClientP.get())->dump(cede);
  }
  SGTableMutex().release();
}

}  // namespace

void installQuotaManager()
{
  quotaRecordClassInit();
  sgMgrLayerCalls.removeDeinstalledQuotaFiles = [](StripeGroup *sgP) {
    unsigned enabled[MAXQUOTAS] = {};
    return RemoveDeinstalledQuotaFiles(sgP, enabled);
  };
  sgMgrLayerCalls.processQuotas = processQuotas;
  sgMgrLayerCalls.syncQuotaMgr = [](StripeGroup *sgP, int final) {
    QuotaMgr *mgrP = mgrOf(sgP);
    return mgrP != nullptr ? mgrP->SyncQuotaMgr(final != 0) : E_OK;
  };
  sgMgrLayerCalls.quotaMgrNeedsClean = [](StripeGroup *sgP) {
    QuotaMgr *mgrP = mgrOf(sgP);
    return mgrP != nullptr && !mgrP->clean;
  };
  sgMgrLayerCalls.deleteQuotaMgr = deleteQuotaMgr;
  fsOpenCalls.endQuotaMgr = endQuotaMgr;
  StripeGroup::closeFSResumeP = resumeQuotaMgr;
  quotaClientCalls.start = startQuotaClient;
  quotaClientCalls.end = endQuotaClient;
  quotaDumpP = quotaDump;
  quotaNodeFailureHookP = [](QuotaMgr *mgrP) { mgrP->handleNodeFailurePhase1(); };
  installQuotaMsgHandlers();
  installEditQuotaCommands();
  installQuotaOnOffCommands();
  installListQuotaCommands();
  installCheckQuotaCommand();
  registerQuotactlHandler();
}
