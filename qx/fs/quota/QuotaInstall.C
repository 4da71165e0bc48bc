// The quota manager behind the calls of the file system layer and its
// manager, and the dump's "quota" section (see QuotaMgr.h).
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/sgMgrStandIn.h"
#include "qx/fs/fsOpenStandIn.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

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
  Errno err = RemoveDeinstalledQuotaFiles(sgP, enabled);
  return err != E_OK ? err : ProcessQuotas(sgP, enabled);
}

Errno endQuotaMgr(StripeGroup *sgP)
{
  QuotaMgr *mgrP = mgrOf(sgP);
  if (mgrP == nullptr)
    return E_OK;
  Errno err = mgrP->EndQuotaMgr();
  if (err != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  mgrP->DeleteOpenInstances();
  sgP->quMgrP = nullptr;
  delete mgrP;
  return err;
}

// The role resigned: the manager's files closed, then the pointer
// cleared under the table's mutex, which the dump holds while it reads
// the manager.
void deleteQuotaMgr(StripeGroup *sgP)
{
  QuotaMgr *mgrP = mgrOf(sgP);
  if (mgrP == nullptr)
    return;
  mgrP->DeleteOpenInstances();
  SGTableMutex().acquire();
  sgP->quMgrP = nullptr;
  SGTableMutex().release();
  delete mgrP;
}

void quotaDump(int cede)
{
  SGTableMutex().acquire();
  for (StripeGroup *sgP : StripeGroupCfg::stripeGroupP)
    if (sgP != nullptr && mgrOf(sgP) != nullptr)
      mgrOf(sgP)->dump(cede);
  SGTableMutex().release();
}

}  // namespace

void installQuotaManager()
{
  quotaRecordClassInit();
  sgMgrStandIns.removeDeinstalledQuotaFiles = [](StripeGroup *sgP) {
    unsigned enabled[MAXQUOTAS] = {};
    return RemoveDeinstalledQuotaFiles(sgP, enabled);
  };
  sgMgrStandIns.processQuotas = processQuotas;
  sgMgrStandIns.syncQuotaMgr = [](StripeGroup *sgP, int final) {
    QuotaMgr *mgrP = mgrOf(sgP);
    return mgrP != nullptr ? mgrP->SyncQuotaMgr(final != 0) : E_OK;
  };
  sgMgrStandIns.quotaMgrNeedsClean = [](StripeGroup *sgP) {
    QuotaMgr *mgrP = mgrOf(sgP);
    return mgrP != nullptr && !mgrP->clean;
  };
  sgMgrStandIns.deleteQuotaMgr = deleteQuotaMgr;
  fsOpenStandIns.endQuotaMgr = endQuotaMgr;
  quotaDumpP = quotaDump;
  installQuotaMsgHandlers();
}
