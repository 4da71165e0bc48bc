// The quota manager object: its life, its quota file tests and its dump
// (see QuotaMgr.h).
#include "qx/fs/quota/QuotaMgr.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const MutexName QuotaFilePosMutexName = 22;       // "Quota file pos"
const MutexName OnlineQuotacheckMutexName = 74;   // "Online Manager Quotacheck"
const MutexName ComputeShareMutexName = 75;       // "Compute Share"
const CondvarName ComputeShareCondName = 40;      // "wait for compute share"

// The descriptor's quota file of a type (-1 or 0: none).
int32_t descQuotaInode(StripeGroup *sgP, int type)
{
  return type >= 0 && type < MAXQUOTAS ? *quotaDescSlot(sgP, type) : -1;
}

}  // namespace

int32_t *quotaDescSlot(StripeGroup *sgP, int type)
{
  LOGASSERT_TEXT(type >= 0 && type < MAXQUOTAS, "((type) == 0 || (type) == 1 || (type) == 2)");
  StripeGroupDesc &d = sgP->sgDesc;
  return type == USRQUOTA ? &d.userQFInode : type == GRPQUOTA ? &d.groupQFInode : &d.filesetQFInode;
}

QuotaMgr::QuotaMgr(StripeGroup *sgArgP, Errno *errP)
    : posMutex(QuotaFilePosMutexName),
      sgP(sgArgP),
      computeShareMutex(ComputeShareMutexName),
      computeShareCond(&computeShareMutex, ComputeShareCondName),
      onlineCheckMutex(OnlineQuotacheckMutexName)
{
  *errP = E_OK;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    blockGracePeriod[t] = inodeGracePeriod[t] = DefaultQuotaGracePeriod;
    entryTab[t] = new (std::nothrow) QuotaHashTab(QuotaHashBuckets);
    if (entryTab[t] == nullptr)
      *errP = E_NOMEM;
  }
}

QuotaMgr::~QuotaMgr()
{
  LOGASSERT_TEXT(clean || sgP->isPanicked(), "clean || sgP->isPanicked()");
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    delete entryTab[t];
    entryTab[t] = nullptr;
    delete shadowTab[t];
    shadowTab[t] = nullptr;
    oiQFP[t] = nullptr;
    RootQuotaEntryP[t] = nullptr;
  }
}

bool QuotaMgr::isQuotaFile(int inode, int snapId) const
{
  bool isQF = false;
  if (snapId != 0)
    isQF = sgP->isSnapQuotaFile(inode, snapId);
  else if (inode != -1)
    for (int t = 0; t < MAXQUOTAS; t++)
      isQF = isQF || descQuotaInode(sgP, t) == inode;
  LOGASSERT_TEXT(!isQF || quotaInstalled[0] || quotaInstalled[1] || quotaInstalled[2],
                 "!isQF || quotaInstalled[0] || quotaInstalled[1] || quotaInstalled[2]");
  return isQF;
}

bool QuotaMgr::isQuotaFile(int inode, int snapId, int type) const
{
  if (type < 0 || type >= MAXQUOTAS || !quotaInstalled[type])
    return false;
  if (snapId != 0)
    return sgP->isSnapQuotaFile(inode, snapId, type);
  return inode != -1 && descQuotaInode(sgP, type) == inode;
}

void QuotaMgr::dump(int cede) const
{
  dprintf("\nDump Quota Manager for SG %s\n", sgP->getName());
  dprintf("  onlineQuotacheckRunning %d; waitersToCSandCom %d; numInCSandCom %d\n",
          static_cast<int>(onlineQuotacheckRunning), waitersToCSandCom, numInCSandCom);
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    dprintf("  quota type %d: enabled %d; on %d; default quotas %d\n", t, static_cast<int>(quotaInstalled[t]),
            static_cast<int>(quotaOn[t]), static_cast<int>(defaultQuotaOn[t]));
    if (RootQuotaEntryP[t] != nullptr)
      dprintf("     root quota entry quotaId %d\n", static_cast<int>(RootQuotaEntryP[t]->quotaId));
    else
      dprintf("     root quota entry is NULL\n");
    if (oiQFP[t] != nullptr && !oiQFP[t]->ofP.isNull())
      dprintf("                 %s quota file inode %d\n", quotaTypeLabel(t),
              static_cast<int>(oiQFP[t]->ofP.get()->getInodeNum()));
    else
      dprintf("                 %s inode quota file not avail.\n", quotaTypeLabel(t));
    dprintf("\n      quota entry table:\n");
    if (entryTab[t] != nullptr)
      entryTab[t]->dump(1, cede);
    if (shadowTab[t] != nullptr)
    {
      dprintf("\n      quota shadow entry table:\n");
      shadowTab[t]->dump(1, cede);
    }
  }
}
