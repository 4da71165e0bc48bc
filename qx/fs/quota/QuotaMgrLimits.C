// The quota manager's limits, default limits and the reads of the quota
// commands (see QuotaMgr.h).  Entries count blocks in subblocks; what goes
// out to a command is KB, block limits that come in are bytes and become
// whole blocks.  Changes run in the exclusive section and take back every
// share of the id first, so that new limits hold at once.
#include <string.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// Amounts far beyond any disk are kept where 64 bits hold them.
int64_t clampKB(__int128 v)
{
  const __int128 hi = INT64_MAX, lo = INT64_MIN;
  return static_cast<int64_t>(v > hi ? hi : v < lo ? lo : v);
}

void fillInfo(const QuotaMgr *m, const QuotaEntry *e, QuotaInfo *i)
{
  i->blockUsage = m->subblocksToKB(e->blockUsage, true);
  i->blockHardLimit = m->subblocksToKB(e->blockHardLimit, false);
  i->blockSoftLimit = m->subblocksToKB(e->blockSoftLimit, false);
  i->blockInDoubt = m->subblocksToKB(e->blockInDoubt, false);
  i->inodeUsage = e->inodeUsage;
  i->inodeHardLimit = e->inodeHardLimit;
  i->inodeSoftLimit = e->inodeSoftLimit;
  i->inodeInDoubt = e->inodeInDoubt;
  i->quoId = e->quotaId;
  i->entryType = static_cast<int32_t>(e->entryType);
  i->blockGraceTime = e->blockGraceTime;
  i->inodeGraceTime = e->inodeGraceTime;
}

const char *entryLetters(uint32_t t)
{
  return quotaEntryTypeText(t);
}

// The limits of an edit as they come from a member: none may be below 0
// (the commands refuse such values; a message is not trusted to have).
bool limitsValid(const QuotaInfo &q)
{
  return q.blockHardLimit >= 0 && q.blockSoftLimit >= 0 && q.inodeHardLimit >= 0 && q.inodeSoftLimit >= 0;
}

}  // namespace

bool QuotaMgr::typeInstalled(int type) const
{
  if (!validQuotaType(type) || !quotaInstalled[type])
    return false;
  return type != FILESETQUOTA || sgP->sgDesc.curFmtVersion > 901;
}

int64_t QuotaMgr::subblocksToKB(int64_t v, bool roundUp) const
{
  const __int128 bytes = static_cast<__int128>(v) * sgP->sgDesc.subblockSize;
  if (bytes >= 0)
    return clampKB(roundUp ? (bytes + 1023) / 1024 : bytes / 1024);
  return clampKB(roundUp ? -((-bytes) / 1024) : -((-bytes + 1023) / 1024));
}

int64_t QuotaMgr::bytesToSubblocks(int64_t v) const
{
  const int64_t block = sgP->sgDesc.fullBlockSize;
  const int64_t perBlock = sgP->sgDesc.subblocksPerFullBlock;
  if (v == 0 || block <= 0)
    return 0;
  int64_t blocks = v < block ? 1 : v / block + (v % block != 0 ? 1 : 0);
  return blocks * perBlock;
}

int64_t QuotaMgr::bytesToUsageSubblocks(int64_t v) const
{
  const int64_t sub = sgP->sgDesc.subblockSize;
  if (v <= 0 || sub <= 0)
    return 0;
  return v / sub + (v % sub != 0 ? 1 : 0);
}

Errno QuotaMgr::GetQuotas(unsigned userFlag, unsigned userId, unsigned groupFlag, unsigned groupId,
                          unsigned filesetFlag, unsigned filesetId, unsigned forceUpdate, QuotaInfo *userP,
                          QuotaInfo *groupP, QuotaInfo *filesetP, OnOffReply *statusP)
{
  const unsigned flags[MAXQUOTAS] = {userFlag, groupFlag, filesetFlag};
  const unsigned ids[MAXQUOTAS] = {userId, groupId, filesetId};
  QuotaInfo *out[MAXQUOTAS] = {userP, groupP, filesetP};
  Errno *status[MAXQUOTAS] = {&statusP->userErr, &statusP->groupErr, &statusP->filesetErr};
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    memset(out[t], 0, sizeof *out[t]);
    out[t]->quoId = ids[t];
    if (!flags[t])
      continue;
    if (!typeInstalled(t))
    {
      *status[t] = E_QUOTA_NOT_ENABLED;
      continue;
    }
    QuotaEntry *e = entryTab[t]->findAndHold(ids[t], 0);
    if (e != nullptr)
    {
      e->acquireMutex();
      if (forceUpdate)
        (void)ForceUsageUpdate(t, e);
      fillInfo(this, e, out[t]);
      e->releaseMutex();
      entryTab[t]->relHold(e);
    }
    else if (defaultQuotaOn[t] && RootQuotaEntryP[t] != nullptr)
    {
      QuotaEntry *root = RootQuotaEntryP[t];
      root->acquireMutex();
      out[t]->blockHardLimit = subblocksToKB(root->blockHardLimit, false);
      out[t]->blockSoftLimit = subblocksToKB(root->blockSoftLimit, false);
      out[t]->inodeHardLimit = root->inodeHardLimit;
      out[t]->inodeSoftLimit = root->inodeSoftLimit;
      root->releaseMutex();
      out[t]->entryType = DEFAULT_ENTRY;
    }
  }
  return E_OK;
}

Errno QuotaMgr::ReportQuotas(const FlagsQuReport *flagsP, RepReply *replyP, std::vector<QuotaInfo> lists[MAXQUOTAS])
{
  const int32_t asked[MAXQUOTAS] = {flagsP->uflag, flagsP->gflag, flagsP->jflag};
  Errno *status[MAXQUOTAS] = {&replyP->userErr, &replyP->groupErr, &replyP->filesetErr};
  int32_t *counts[MAXQUOTAS] = {&replyP->numUsers, &replyP->numGroups, &replyP->numFilesets};
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    replyP->quotaOn[t] = quotaOn[t];
    replyP->defaultQuotaOn[t] = defaultQuotaOn[t];
    lists[t].clear();
    *counts[t] = 0;
  }
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (asked[t] <= 0)
      continue;
    if (!typeInstalled(t))
    {
      *status[t] = E_QUOTA_NOT_ENABLED;
      continue;
    }
    // Every entry in table order, the root's too, one locked at a time.
    QuotaHashTab *tabP = entryTab[t];
    for (QuotaEntry *e = tabP->get_first_entry_and_hold(); e != nullptr;)
    {
      QuotaInfo info{};
      e->acquireMutex();
      if (flagsP->eflag > 0)
        (void)ForceUsageUpdate(t, e);
      fillInfo(this, e, &info);
      e->releaseMutex();
      lists[t].push_back(info);
      QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
      tabP->relHold(e);
      e = nextP;
    }
    *counts[t] = static_cast<int32_t>(lists[t].size());
  }
  return E_OK;
}

Errno QuotaMgr::SyncQuotas()
{
  if (onlineQuotacheckRunning)
    return E_BUSY;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (!quotaInstalled[t])
      continue;
    QuotaHashTab *tabP = entryTab[t];
    for (QuotaEntry *e = tabP->get_first_entry_and_hold(); e != nullptr;)
    {
      e->acquireMutex();
      (void)ForceUsageUpdate(t, e);
      e->releaseMutex();
      QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
      tabP->relHold(e);
      e = nextP;
    }
  }
  return E_OK;
}

Errno QuotaMgr::SetLimits(int type, QuotaInfo *info, unsigned keepEntryType, unsigned graceFlag, unsigned setUsage)
{
  if (!typeInstalled(type))
    return E_QUOTA_NOT_ENABLED;
  if (!limitsValid(*info) || (graceFlag != 0 && (info->blockGraceTime < 0 || info->inodeGraceTime < 0)))
    return E_INVAL;
  EnterCSandComCritSec();
  const int64_t hard = bytesToSubblocks(info->blockHardLimit);
  const int64_t soft = bytesToSubblocks(info->blockSoftLimit);
  // Usage is counted in subblocks: only limits round up to whole blocks.
  const int64_t usage = setUsage ? bytesToUsageSubblocks(info->blockUsage) : 0;
  Errno err = E_OK;
  QuotaEntry *e = entryTab[type]->findInsertAndHold(info->quoId, &err, nullptr);
  if (e != nullptr)
  {
    e->acquireMutex();
    clean = 0;
    err = RevokeFromClients(type, e, 1.0f, 1);
    if (err == E_OK)
      err = ForceUsageUpdate(type, e);
    if (err == E_OK)
    {
      if (graceFlag != 1 && setUsage)
      {
        e->blockUsage = usage;
        e->inodeUsage = info->inodeUsage;
      }
      else if (graceFlag != 1)
      {
        e->blockHardLimit = hard;
        e->blockSoftLimit = soft;
        e->inodeHardLimit = info->inodeHardLimit;
        e->inodeSoftLimit = info->inodeSoftLimit;
      }
      if (e->quotaId != 0)
      {
        const uint32_t prev = e->entryType;
        e->entryType = keepEntryType ? static_cast<uint32_t>(info->entryType) : EXPLICIT_ENTRY;
        TRACE_X(TRACE_quota, 3, 0x51534c4d, "QuotaMgr::SetLimits: making id %d (%s) entry %s, prev %s\n",
                static_cast<int>(e->quotaId), type == USRQUOTA ? "USR" : "GRP", entryLetters(e->entryType),
                entryLetters(prev));
      }
      e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
      if (e->quotaId == 0 && graceFlag != 0)
      {
        blockGracePeriod[type] = e->blockGraceTime = info->blockGraceTime;
        inodeGracePeriod[type] = e->inodeGraceTime = info->inodeGraceTime;
      }
      e->flags |= QUOTA_FLAG_MODIFIED;
      err = WriteEntry(type, e, true);
    }
    e->releaseMutex();
    entryTab[type]->relHold(e);
  }
  ExitCSandComCritSec();
  return err;
}

Errno QuotaMgr::SetSGDefLimits(int type, QuotaInfo *info)
{
  if (!typeInstalled(type))
    return E_QUOTA_NOT_ENABLED;
  if (info->quoId != 0 || !limitsValid(*info))
    return E_INVAL;
  EnterCSandComCritSec();
  const int64_t hard = bytesToSubblocks(info->blockHardLimit);
  const int64_t soft = bytesToSubblocks(info->blockSoftLimit);
  Errno err = E_OK;
  QuotaEntry *root = entryTab[type]->findAndHold(0, 0);
  if (root == nullptr || root != RootQuotaEntryP[type])
  {
    // The root entry is made at the start; a table without it is not one
    // this manager loaded.
    if (root != nullptr)
      entryTab[type]->relHold(root);
    ExitCSandComCritSec();
    return E_NO_ROOT_QUOTA_ENTRY;
  }
  root->acquireMutex();
  if (root->blockHardLimit != hard || root->blockSoftLimit != soft || root->inodeHardLimit != info->inodeHardLimit ||
      root->inodeSoftLimit != info->inodeSoftLimit)
  {
    clean = 0;
    root->blockHardLimit = hard;
    root->blockSoftLimit = soft;
    root->inodeHardLimit = info->inodeHardLimit;
    root->inodeSoftLimit = info->inodeSoftLimit;
    root->flags |= QUOTA_FLAG_MODIFIED;
    err = WriteEntry(type, root, true);
  }
  const QuotaEntry limits(0, -1, root->blockHardLimit, root->blockSoftLimit, 0, 0, root->inodeHardLimit,
                          root->inodeSoftLimit, 0, 0, 0, 0, 0);
  root->releaseMutex();
  if (defaultQuotaOn[type])
  {
    QuotaHashTab *tabP = entryTab[type];
    for (QuotaEntry *e = tabP->get_first_entry_and_hold(); e != nullptr;)
    {
      if (e != root && e->entryType == DEFAULT_ENTRY)
      {
        e->acquireMutex();
        e->blockHardLimit = limits.blockHardLimit;
        e->blockSoftLimit = limits.blockSoftLimit;
        e->inodeHardLimit = limits.inodeHardLimit;
        e->inodeSoftLimit = limits.inodeSoftLimit;
        e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
        e->flags |= QUOTA_FLAG_MODIFIED;
        err = WriteEntry(type, e, true);
        e->releaseMutex();
      }
      QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
      tabP->relHold(e);
      e = nextP;
    }
  }
  entryTab[type]->relHold(root);
  ExitCSandComCritSec();
  return err;
}
