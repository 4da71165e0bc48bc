// What a node asks of its file system manager for its recovery log and
// its failed disks, a test operation and the reload of the mount options:
// every request goes through the common request loop (the manager found
// again after it failed or moved), calling the manager directly when it
// is this node.  The client mutex guards this node's log group, its
// replica list and the spare it holds; it is not held while a request
// travels.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/SGMgrRequests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"

namespace {

const int WaitSpareRetry = 1 * 1024 + 60;  // "wait to retry acquiring a spare log file"
const int WaitTestOp = 1 * 1024 + 61;      // "delayed"
const int SpareRetrySeconds = 5;

// Errors after which a manager is being replaced: a request that need not
// be repeated is dropped.
bool managerGone(Errno err)
{
  return err == 215 || err == E_NOT_MANAGER || err == E_NODE_FAILED || err == 323 || err == E_PANIC;
}

bool isRealAddr(const DiskAddr96 &a)
{
  return !a.isMarker() && a != *DiskAddr96::invalidDiskAddrP;
}

// Waits `seconds` on the client condition (clientMutex held).
void clientWait(SGMgrData *mgrP, int seconds, int reason, const char *text)
{
  HiResTime left(static_cast<uint32_t>(seconds), 0u);
  while (mgrP->clientCond.waitTimed(reason, text, &left) != E_TIMEDOUT)
  {
  }
}


}  // namespace

// ---- Spare log files and the log group

Errno SGGetSpareLogFile(StripeGroup *sgP, int flags, DiskAddr96 addr, DiskAddr96 *outP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->clientMutex.acquire();
  LOGASSERT_TEXT(!isRealAddr(mgrP->spareLogFileDA), "spareLogFileDA == NULL_DISKADDR");
  const int32_t groupNum = mgrP->logGroupNum;
  mgrP->clientMutex.release();
  struct Ctx
  {
    int32_t groupNum;
    int flags;
    DiskAddr96 addr;
    DiskAddr96 *outP;
  } ctx{groupNum, flags, addr, outP};
  SgmSpareRecord rec{groupNum, flags, addr};
  DiskAddr96 answer;
  SgmRequest req;
  req.msgType = 3;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.rpcFlags = SgmRpcWaitLogRecovery;
  req.ctxP = &ctx;
  req.localP = [](SGMgrData *m, NodeIncarnation self, void *c) {
    auto *x = static_cast<Ctx *>(c);
    Errno e = m->get_spare_log_file(self, x->groupNum, x->flags, x->addr, x->outP);
    if (e == E_NO_LOG)
    {
      *x->outP = *DiskAddr96::invalidDiskAddrP;
      e = E_OK;
    }
    return e;
  };
  req.replyP = &answer;
  req.replyLen = static_cast<int>(sizeof answer);
  for (;;)
  {
    *outP = *DiskAddr96::invalidDiskAddrP;
    int32_t changeCount = 0;
    Errno err = E_OK;
    NodeAddr mgr;
    // The manager on another node is asked twice for a spare it may not
    // have yet; the local call answers at once.
    for (int attempt = 0; attempt < 2; attempt++)
    {
      err = sgmRequestLoop(sgP, req, &changeCount);
      if (err != E_OK)
        return err;
      mgrP->clientMutex.acquire();
      mgr = mgrP->mgrAddr;
      mgrP->clientMutex.release();
      if (mgr == sgP->myAddr)
        break;
      *outP = answer;
      if (isRealAddr(*outP) || attempt == 1)
        break;
      mgrP->clientMutex.acquire();
      clientWait(mgrP, SpareRetrySeconds, WaitSpareRetry, "wait to retry acquiring a spare log file");
      mgrP->clientMutex.release();
    }
    mgrP->clientMutex.acquire();
    if (mgrP->mgrChangeCount == changeCount)
    {
      mgrP->spareLogFileDA = *outP;
      mgrP->clientMutex.release();
      return E_OK;
    }
    // A new manager was found meanwhile: its predecessor's answer is not
    // trusted.
    mgrP->clientMutex.release();
  }
}

Errno SGReleaseSpareLogFile(StripeGroup *sgP, DiskAddr96 da)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  NodeAddr mgr;
  int32_t changeCount = 0;
  mgrP->clientMutex.acquire();
  Errno err = mgrP->sgm_rpc_start(&mgr, &changeCount, E_OK, 0x10);
  if (err != E_OK)
  {
    mgrP->clientMutex.release();
    return err;
  }
  LOGASSERT_TEXT(mgrP->spareLogFileDA == da, "spareLogFileDA == logFileInodeDA");
  mgrP->spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
  mgrP->clientMutex.release();
  if (mgr == sgP->myAddr)
  {
    NodeIncarnation self;
    self.init(sgP->homeClusterP.get(), sgP->myAddr);
    mgrP->release_spare(self, da);
    return E_OK;
  }
  SgmRequest req;
  req.msgType = 4;
  req.recP = &da;
  req.recLen = static_cast<int>(sizeof da);
  bool answered = false;
  err = sgmSendToMgr(sgP, mgr, req, &answered);
  // A new manager rebuilds its list of spares.
  return managerGone(err) ? E_OK : err;
}

Errno SGChangeLogGroup(StripeGroup *sgP, DiskAddr96 oldDA, DiskAddr96 newDA)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  LOGASSERT_TEXT(isRealAddr(oldDA) || isRealAddr(newDA),
                 "oldLogFileInodeDA != NULL_DISKADDR || newLogFileInodeDA != NULL_DISKADDR");
  mgrP->clientMutex.acquire();
  SgmLogGroupChangeRecord rec{mgrP->logGroupNum, oldDA, newDA};
  RepDiskAddr replicas = mgrP->logGroupDA;
  mgrP->clientMutex.release();
  int found = -1;
  for (int r = replicas.nValidDiskAddrs - 1; r >= 0 && found < 0; r--)
    if (replicas.extract(r) == oldDA)
      found = r;
  LOGASSERT_TEXT((found >= 0) == isRealAddr(oldDA), "(found) == (oldLogFileInodeDA != NULL_DISKADDR)");
  if (!isRealAddr(oldDA) && replicas.nValidDiskAddrs >= RepDiskAddr::MAX_REPLICAS)
    return E_CONFIGCHANGE;
  SgmRequest req;
  req.msgType = 5;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.ctxP = &rec;
  req.localP = [](SGMgrData *m, NodeIncarnation self, void *c) {
    auto *x = static_cast<SgmLogGroupChangeRecord *>(c);
    return m->change_log_group(self, x->logGroupNum, x->oldDA, x->newDA);
  };
  Errno err = sgmRequestLoop(sgP, req, nullptr);
  if (err != E_OK)
    return err;
  if (!isRealAddr(oldDA))
    replicas.append(newDA);
  else if (!isRealAddr(newDA))
    replicas.remove(found);
  else
    replicas.replace(found, newDA);
  mgrP->clientMutex.acquire();
  mgrP->logGroupNum = rec.logGroupNum;
  mgrP->logGroupDA = replicas;
  // The spare now belongs to the log group.
  if (isRealAddr(newDA))
    mgrP->spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
  mgrP->clientMutex.release();
  return E_OK;
}

Errno SGDissolveLogGroup(StripeGroup *sgP, int lgn, int isRecovery)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  NodeIncarnation self;
  self.init(sgP->homeClusterP.get(), sgP->myAddr);
  if (isRecovery)
    return mgrP->dissolve_log_group(self, lgn, 0);
  int32_t rec = lgn;
  SgmRequest req;
  req.msgType = 6;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.rpcFlags = 0x10;
  req.ctxP = &rec;
  req.localP = [](SGMgrData *m, NodeIncarnation me, void *c) {
    return m->dissolve_log_group(me, *static_cast<int32_t *>(c), 0);
  };
  mgrP->clientMutex.acquire();
  LOGASSERT_TEXT(lgn == mgrP->logGroupNum, "lgn == logGroupNum");
  // The group is this node's no longer, whatever the manager answers.
  mgrP->logGroupNum = -1;
  mgrP->logGroupDA.setNULL();
  mgrP->clientMutex.release();
  return sgmRequestLoop(sgP, req, nullptr);
}

// ---- Failed disks

int failureGroupsHit(const StripeGroupDesc &d, const int *listP, int n, int panicOnDiskFailSetting)
{
  auto *marked = static_cast<uint8_t *>(calloc(MAX_DISKS_PER_SG, 1));
  if (marked == nullptr)
    return -1;
  int nMarked = 0;
  const int nDisks = d.nDiskDataItems < MAX_DISKS_PER_SG ? d.nDiskDataItems : MAX_DISKS_PER_SG;
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *dP = d.diskDataPP[i];
    if (dP == nullptr || dP->status == NotInUse)
      continue;
    bool listed = false;
    for (int k = 0; k < n && !listed; k++)
      listed = listP[k] == i;
    if (!listed && dP->availability != DiskUnavailable)
      continue;
    if (!(dP->holdsMetadata || (dP->holdsData && panicOnDiskFailSetting != PanicOnMetadataOnly)))
      continue;
    const int g = dP->fgIndex;
    if (g >= 0 && g < MAX_DISKS_PER_SG && !marked[g])
    {
      marked[g] = 1;
      nMarked++;
    }
  }
  free(marked);
  return nMarked;
}

int metadataReplicationOf(const StripeGroupDesc &d)
{
  return d.maxAllowedReplicas != 0 ? d.maxAllowedReplicas : d.inode0Addr.nValidDiskAddrs;
}

Errno SGDiskFailed(StripeGroup *sgP, int n, const int *indices, const Errno *rcs)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (n <= 0 || n > MAX_DISKS_PER_SG)
    return E_INVAL;
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *dP = sgP->sgDesc.getDiskData(indices[i] + 1);
    const char *name = dP != nullptr && dP->devNameHintP != nullptr ? dP->devNameHintP : "";
    consprintf(stdout, CatGets(1, 273, "Disk failure.  Volume %s. rc = %d. Physical volume %s.\n"),
               sgP->getFullName(), rcs[i], name);
    (void)LOGSPECIFIC(1, BRIX_DISKFAIL, logGetTag(), "Disk failure.  Volume %s. rc = %d. Physical volume %s",
                      sgP->getFullName(), rcs[i], name);
  }
  if ((mgrP->mountFlags & SgMountRestricted) || (mgrP->isSGMgr() && mgrP->mgrRestricted))
    return E_OK;
  if (panicOnDiskFail == PanicOnAnyDisk)
    return rcs[0];
  sgP->descMutex.acquire();
  const int hit = failureGroupsHit(sgP->sgDesc, indices, n, panicOnDiskFail);
  // The replicas metadata is written with: a failure that reaches as many
  // failure groups may have taken every copy of some of it.
  const int replication = sgP->sgDesc.defaultMetadataReplicas;
  const int nGroups = sgP->sgDesc.nFailureGroups;
  sgP->descMutex.release();
  if (hit < 0)
    return E_NOMEM;
  if (hit >= replication || hit >= nGroups)
    return rcs[0];
  struct Ctx
  {
    int n;
    const int *indices;
  } ctx{n, indices};
  const size_t recLen = sizeof(SgmDiskFailHead) + sizeof(int32_t) * static_cast<size_t>(n);
  auto *recP = static_cast<char *>(malloc(recLen));
  if (recP == nullptr)
    return E_NOMEM;
  const SgmDiskFailHead head{0, n};
  memcpy(recP, &head, sizeof head);
  for (int i = 0; i < n; i++)
  {
    const int32_t k = indices[i];
    memcpy(recP + sizeof head + sizeof k * static_cast<size_t>(i), &k, sizeof k);
  }
  SgmRequest req;
  req.msgType = 7;
  req.recP = recP;
  req.recLen = static_cast<int>(recLen);
  req.ctxP = &ctx;
  req.localP = [](SGMgrData *m, NodeIncarnation, void *c) {
    auto *x = static_cast<Ctx *>(c);
    return sgServices.changeDiskStates(m->sgP, x->n, x->indices, DiskStatusUnchanged, DiskUnavailable, 0);
  };
  Errno err = sgmRequestLoop(sgP, req, nullptr);
  free(recP);
  return err;
}

// ---- Test operation and mount options

Errno SGTestOp(StripeGroup *sgP, int pri, int delay)
{
  static int32_t nextTestId = 0;
  SgmTestOpRecord rec{__atomic_add_fetch(&nextTestId, 1, __ATOMIC_RELAXED), pri, delay};
  printf("START SGTestOp id-%d\n", rec.testId);
  SgmRequest req;
  req.msgType = 0;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.ctxP = &rec;
  req.passP = [](void *c, int pass) {
    if (pass > 0)
      printf("RETRY SGTestOp id-%d  retry %d\n", static_cast<SgmTestOpRecord *>(c)->testId, pass);
  };
  req.localP = [](SGMgrData *m, NodeIncarnation, void *c) {
    auto *x = static_cast<SgmTestOpRecord *>(c);
    return m->sg_test_op(x->testId, x->priority, x->delay);
  };
  Errno err = sgmRequestLoop(sgP, req, nullptr);
  printf("END   SGTestOp id-%d  err %d\n", rec.testId, err);
  return err;
}

Errno SGMgrData::sg_test_op(int testId, int pri, int delay)
{
  char prefix[64];
  snprintf(prefix, sizeof prefix, "sg_test_op(id-%d, %d, %d)", testId, pri, delay);
  if (pri < 0 || pri >= sgmOpPriMax || delay < 0)
    return E_INVAL;
  printf("%s acquiring mgr mutex\n", prefix);
  Errno err = acquireMgrMutex();
  printf("%s calling sgm_op_start\n", prefix);
  const int exclusive = pri < 3 ? 1 : 0;
  if (err == E_OK)
    err = sgm_op_start(pri, exclusive);
  if (err == E_OK)
  {
    releaseMgrMutex();
    printf("%s delaying %d sec ...\n", prefix, delay);
    if (delay > 0)
    {
      clientMutex.acquire();
      clientWait(this, delay, WaitTestOp, "delayed");
      clientMutex.release();
    }
    printf("%s resuming\n", prefix);
    (void)acquireMgrMutex();
    printf("%s calling sgm_op_end\n", prefix);
    sgm_op_end(pri, exclusive);
  }
  printf("%s returning %d\n", prefix, err);
  releaseMgrMutex();
  return err;
}

Errno SGResetEFOptions(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  NodeAddr mgr;
  int32_t changeCount = 0;
  mgrP->clientMutex.acquire();
  Errno err = mgrP->sgm_rpc_start(&mgr, &changeCount, E_OK, 0);
  mgrP->clientMutex.release();
  if (err != E_OK)
    return err;
  if (mgr == sgP->myAddr)
    return mgrP->sg_resetEFOptions();
  const char *name = sgP->getFullName();
  SgmRequest req;
  req.msgType = 13;
  req.recP = name;
  req.recLen = static_cast<int>(strlen(name)) + 1;
  req.withUid = false;
  bool answered = false;
  err = sgmSendToMgr(sgP, mgr, req, &answered);
  // A manager that does not know the request, or none, reloads the
  // options at its own start.
  return err == E_BAD_MSG_TYPE || managerGone(err) ? E_OK : err;
}

Errno invalidateEFOptions(int client, int argc, char **argv)
{
  const char *name = argc > 2 ? bypassDevPrefix(argv[2]) : "";
  // Another cluster's file system mounted here: its options are its own
  // cluster's, and by this name it would be made a file system here.
  if (name[0] != '\0' && cmdSGCalls.refuseOtherClustersName != nullptr &&
      cmdSGCalls.refuseOtherClustersName(name, client))
    return 1;
  StripeGroup *sgP = nullptr;
  Errno err = name[0] == '\0' ? ENODEV : StripeGroupCfg::useStripeGroupByName(
                                                &sgP, name, SG_USE_CREATE | SG_USE_WAIT_CLEANUP, nullptr, -1);
  if (err != E_OK)
  {
    (void)printErrnoMsg(client, err, nullptr);
    return err;
  }
  err = SGResetEFOptions(sgP);
  sgP->EndUse();
  return err;
}

Errno SGMgrData::sg_resetEFOptions()
{
  (void)acquireMgrMutex();
  resetEFOptions = 1;
  releaseMgrMutex();
  return E_OK;
}

// ---- The table the stripe group's requests go through

SGMgrRequestCalls sgMgrClientRequests()
{
  return SGMgrRequestCalls{
    SGGetSpareLogFile,
    SGReleaseSpareLogFile,
    SGChangeLogGroup,
    SGDissolveLogGroup,
    SGDiskFailed,
    [](StripeGroup *sgP, int kind) { return SGMgrData::of(sgP)->remove_logs(kind); },
    [](StripeGroup *sgP) {
      SGMgrData *mgrP = SGMgrData::of(sgP);
      mgrP->clientMutex.acquire();
      RepDiskAddr a = mgrP->logGroupDA;
      mgrP->clientMutex.release();
      return a;
    },
  };
}
