// The stripe group's hold on its traversal (StripeGroup.h, pitP).
#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"

Errno StripeGroup::pitCreate(int cmdSock, NodeAddr master, HiResTime time, const SGPoolIdList &repairPools,
                             const SGPoolIdList &deletePools, int pitWhat, int userWhat, int priority,
                             int maxNodesWorking, ErrorDetails *totErrorsP, PitManager **pitPP, uint32_t filesetId)
{
  *pitPP = nullptr;
  pitMutex.acquire();
  const bool exists = pitP.get() != nullptr;
  pitMutex.release();
  if (exists)
    return E_BUSY;
  auto *newP = new (std::nothrow) PitManager(this);
  if (newP == nullptr)
    return E_NOMEM;
  // The set-up reads the file system's inode files: not under pitMutex.
  newP->initialize(cmdSock, master, time, repairPools, deletePools, pitWhat, userWhat, priority, maxNodesWorking,
                   totErrorsP, filesetId);
  pitMutex.acquire();
  const bool raced = pitP.get() != nullptr;
  if (!raced)
    pitP = newP;
  pitMutex.release();
  if (raced)
  {
    delete newP;
    return E_BUSY;
  }
  *pitPP = newP;
  return E_OK;
}

PitManager *StripeGroup::pitAcquire()
{
  pitMutex.acquire();
  PitManager *p = pitP.get();
  if (p != nullptr)
    p->holdCount++;
  pitMutex.release();
  return p;
}

void StripeGroup::pitRelease(PitManager *p)
{
  pitMutex.acquire();
  LOGASSERT_TEXT(p != nullptr && p == pitP.get() && p->holdCount > 0, "pitRelease of a held traversal");
  const bool last = --p->holdCount == 0;
  if (last)
    pitP = nullptr;
  pitMutex.release();
  if (!last)
    return;
  // A worker of a file-id search run drops the address lists its start
  // made (they wait for the last walker).
  if (p->fiduListsMade && sgMgrDataP != nullptr)
    SGMgrData::of(this)->destroyFIDUDiskAddrList();
  delete p;
}

Errno StripeGroup::pitContinue()
{
  if (isPanicked())
    return E_PANIC;
  pitMutex.acquire();
  PitManager *p = pitP.get();
  const Errno err = p != nullptr ? p->error.load() : E_NOENT;
  pitMutex.release();
  return err;
}
