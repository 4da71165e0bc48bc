// The quota check's bracket and its request on the file system manager
// (see QuotaCheck.h), and the subblock count of an inode.
#include "qx/fs/quota/QuotaCheck.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The request's records: the tool's pid, its call-back address and the
// verbose count.
struct CheckRequest
{
  int32_t toolPid;
  struct sockaddr_in toolAddr;
  int32_t verbose;
};
static_assert(sizeof(CheckRequest) == 24 && offsetof(CheckRequest, toolAddr) == 4 &&
              offsetof(CheckRequest, verbose) == 20);

// The replacement of the quota files of a mounted file system.
const Errno E_FS_MOUNTED = 309;

const int DirectoryModeMask = 0xF000;
const int DirectoryMode = 0x4000;

// A quota manager for an offline check when none runs yet: its types
// from the mount options.
Errno startManager(StripeGroup *sgP)
{
  unsigned enabled[MAXQUOTAS] = {};
  Errno err = RemoveDeinstalledQuotaFiles(sgP, enabled);
  if (err == E_OK)
    err = ProcessQuotas(sgP, enabled);
  if (err == E_ALREADY_REGISTERED)
    err = E_OK;
  if (err == E_OK && sgP->quMgrP.isNull())
    err = E_QUOTA_NOT_ENABLED;
  return err;
}

// A node other than this one mounts the file system, or this one does:
// the manager's own place in the mount list, which its recovery takes,
// is no mount.  Under the manager's mutex.
bool mountedAnywhereLocked(StripeGroup *sgP, SGMgrData *mgrDataP)
{
  int n = mgrDataP->mounts.count;
  if (n > 0 && !sgP->mountedHere && mgrDataP->mounts.find(sgP->myAddr) >= 0)
    n--;
  return n > 0;
}

bool mountedAnywhere(StripeGroup *sgP, SGMgrData *mgrDataP)
{
  mgrDataP->mgrMutex.acquire();
  const bool mounted = mountedAnywhereLocked(sgP, mgrDataP);
  mgrDataP->mgrMutex.release();
  return mounted;
}

}  // namespace

int64_t inodeQuotaSubblocks(const Inode *inodeP)
{
  const int64_t perBlock = int64_t{1} << ((inodeP->flagBits >> 5) & 0x7);
  const int64_t full = static_cast<int64_t>(inodeP->nFullBlocks.get());
  const int64_t last = inodeP->lastBlockSubblocks;
  int64_t usage = perBlock * (full > 0 ? full : 0);
  if (last != perBlock)
  {
    const bool dir = (inodeP->mode.get() & DirectoryModeMask) == DirectoryMode;
    usage += last * (dir ? inodeP->currentMetadataReplicas : inodeP->currentDataReplicas);
  }
  return usage;
}

Errno beginQuotacheck(StripeGroup *sgP, unsigned *onlineP, unsigned *permP)
{
  *onlineP = 0;
  *permP = 0;
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP == nullptr)
    return E_NOT_MANAGER;
  // Marked before the permission is asked for: a second check is refused
  // at once, and no mount starts while an offline check waits for it.
  mgrDataP->mgrMutex.acquire();
  if (mgrDataP->quotacheckRunning)
  {
    mgrDataP->mgrMutex.release();
    return E_ALREADY_REGISTERED;
  }
  // The manager's own place, left from an earlier command's use, would
  // make an unmounted file system's check an online one without clients.
  *onlineP = mountedAnywhereLocked(sgP, mgrDataP) ? 1 : 0;
  mgrDataP->quotacheckRunning = 1;
  mgrDataP->quotacheckWhileMounted = static_cast<int32_t>(*onlineP);
  mgrDataP->mgrMutex.release();
  Errno err = getPermissionToRun(sgP, -1, *onlineP ? RunReqQxcheckquotaOnline : RunReqQxcheckquota);
  if (err == E_OK)
  {
    *permP = 1;
    err = mgrDataP->setupForQuotaOnline(0);
  }
  if (err == E_OK && sgP->quMgrP.isNull())
    err = *onlineP ? E_QUOTA_NOT_ENABLED : startManager(sgP);
  if (err != E_OK)
  {
    endQuotacheck(sgP, *onlineP, *permP);
    *permP = 0;
  }
  return err;
}

void endQuotacheck(StripeGroup *sgP, unsigned online, unsigned perm)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP != nullptr)
  {
    mgrDataP->mgrMutex.acquire();
    mgrDataP->quotacheckRunning = 0;
    mgrDataP->quotacheckWhileMounted = 0;
    mgrDataP->mgrMutex.release();
  }
  if (perm)
    relPermissionToRun(sgP, -1, online ? RunReqQxcheckquotaOnline : RunReqQxcheckquota);
}

Errno serveQuotaCheck(RpcContext *rctxP, StripeGroup *sgP, const char *dataP, size_t len)
{
  if (dataP == nullptr || len < sizeof(CheckRequest))
    return E_INVAL;
  CheckRequest req;
  memcpy(&req, dataP, sizeof req);
  unsigned online = 0, perm = 0;
  Errno err = beginQuotacheck(sgP, &online, &perm);
  if (err != E_OK)
    return err;
  unsigned complete = 1;
  int nDiffs = 0;
  QCheckDiff *diffs = nullptr;
  int nodeFailures = 0;
  int fd = -1;
  if (online)
    err = sgP->quMgrP.get()->OnlineQuotacheck(&fd, req.toolAddr, req.toolPid, req.verbose, &complete, &nDiffs,
                                              &diffs, &nodeFailures);
  else
    err = sgP->quMgrP.get()->OfflineQuotacheck(&fd, req.toolAddr, req.toolPid, req.verbose, &complete, &nDiffs,
                                               &diffs);
  endQuotacheck(sgP, online, perm);
  if (err == E_OK)
  {
    const QuotaCheckReplyHead head{nodeFailures, complete, nDiffs, 0};
    if (nDiffs == 0)
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof head), &head, QXC_PL_END);
    else
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof head), &head,
                     static_cast<int>(static_cast<size_t>(nDiffs) * sizeof(QCheckDiff)), diffs, QXC_PL_END);
  }
  free(diffs);
  return err;
}

namespace {

// The quota manager started from the descriptor's files, as the
// manager's recovery would have started it, and the mounts waiting for
// it let go on.
Errno startQuotasAfterReplace(StripeGroup *sgP, SGMgrData *mgrDataP)
{
  unsigned enabled[MAXQUOTAS] = {};
  Errno err = RemoveDeinstalledQuotaFiles(sgP, enabled);
  if (err == E_OK)
    err = ProcessQuotas(sgP, enabled);
  if (err == E_ALREADY_REGISTERED)
    err = E_OK;
  mgrDataP->mgrMutex.acquire();
  if (err == E_OK && !mgrDataP->quotasStarted)
  {
    mgrDataP->quotasStarted = 1;
    mgrDataP->mgrCond.broadcast(E_OK);
  }
  mgrDataP->mgrMutex.release();
  return err;
}

}  // namespace

Errno SetQuotaInodeNums(StripeGroup *sgP, const int32_t flags[MAXQUOTAS], const char *name)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP == nullptr)
    return E_NOT_MANAGER;
  if (mountedAnywhere(sgP, mgrDataP))
    return E_FS_MOUNTED;
  // The manager's recovery, if it must run, starts no quota manager.
  Errno err = mgrDataP->setupForQuotaOnline(1);
  if (err != E_OK)
    return err;
  // The files are looked up in the file system the recovery opened; a
  // close of this node's last use that took it down meanwhile is still
  // under way.
  if (sgP->fsP.isNull())
    return E_BUSY;
  // A running manager keeps the files it has open: installing others
  // under it would be a change that nothing takes up.
  if (!sgP->quMgrP.isNull())
    return E_BUSY;
  unsigned enabled[MAXQUOTAS] = {};
  err = RemoveDeinstalledQuotaFiles(sgP, enabled);
  if (err == E_OK)
  {
    const char *names[MAXQUOTAS] = {};
    for (int t = 0; t < MAXQUOTAS; t++)
      names[t] = flags[t] > 0 ? name : nullptr;
    err = ReplaceQuotaFiles(sgP, enabled, names);
  }
  // Whatever became of the files, the manager starts with what the
  // descriptor names.
  Errno startErr = startQuotasAfterReplace(sgP, mgrDataP);
  return err != E_OK ? err : startErr;
}

Errno serveReplaceQuotaFiles(RpcContext *rctxP, StripeGroup *sgP, const char *dataP, size_t len)
{
  // Three type words, then the file name with its NUL within the data.
  const size_t words = 3 * sizeof(int32_t);
  if (dataP == nullptr || len <= words || memchr(dataP + words, '\0', len - words) == nullptr)
    return E_INVAL;
  int32_t flags[MAXQUOTAS];
  memcpy(flags, dataP, sizeof flags);
  Errno err = getPermissionToRun(sgP, -1, RunReqQxcheckquota);
  int32_t result = err;
  if (err == E_OK)
  {
    result = SetQuotaInodeNums(sgP, flags, dataP + words);
    relPermissionToRun(sgP, -1, RunReqQxcheckquota);
  }
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof result), &result, QXC_PL_END);
  return E_OK;
}

Errno appendQuotaCheckDiff(QCheckDiff **diffsP, size_t *nP, size_t *roomP, int type, const QuotaEntry *countP,
                           const QuotaEntry *entryP)
{
  const size_t growth = 20;
  if (*nP == *roomP)
  {
    auto *p = static_cast<QCheckDiff *>(realloc(*diffsP, (*roomP + growth) * sizeof(QCheckDiff)));
    if (p == nullptr)
      return E_NOMEM;
    *diffsP = p;
    *roomP += growth;
  }
  (*diffsP)[(*nP)++] = QCheckDiff{countP->quotaId, type, countP->blockUsage, entryP->blockUsage, countP->inodeUsage,
                                  entryP->inodeUsage};
  return E_OK;
}
