// Quota control from the kernel (see QuotaControl.h).
#include "qx/fs/quota/QuotaControl.h"

#include <string.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/xvfsFrame.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_CTL_PERM = 1;
const Errno E_CTL_FAULT = 14;
const Errno E_CTL_OFFLINE = 46;

bool valid_qcmd(int sub)
{
  return sub == Q_QUOTAON || sub == Q_QUOTAOFF || sub == Q_GETQUOTA || sub == Q_SETQUOTA || sub == Q_SETUSE ||
         sub == Q_SYNC;
}

bool need_buffer(int sub)
{
  return sub == Q_GETQUOTA || sub == Q_SETQUOTA || sub == Q_SETUSE;
}

// One not root reads only: its own user, its primary group, any fileset.
bool permitted(int sub, int type, unsigned id, const ext_cred_t &cred)
{
  if (cred.uid == 0)
    return true;
  if (sub != Q_GETQUOTA)
    return false;
  return (type == USRQUOTA && id == cred.uid) || (type == GRPQUOTA && id == cred.gid) || type == FILESETQUOTA;
}

// A fileset's quota only of one in use or unlinked.
Errno checkFileset(StripeGroup *sgP, unsigned id)
{
  Fileset *fsP = nullptr;
  Errno err = findFilesetById(sgP, static_cast<int>(id), 0, lm_ro, &fsP);
  if (err != E_OK || fsP == nullptr)
    return err != E_OK ? err : E_NOENT;
  const int status = fsP->status;
  fsP->release(lm_ro);
  return status == fsStatusInUse || status == fsStatusUnlinked ? E_OK : E_NOENT;
}

Errno getQuota(StripeGroup *sgP, int type, unsigned id, void *bufferP)
{
  FlagsQuList f{type == USRQUOTA, type == GRPQUOTA, type == FILESETQUOTA, 0, 0, 0, 0};
  IdQuList ids{type == USRQUOTA ? id : 0, type == GRPQUOTA ? id : 0, type == FILESETQUOTA ? id : 0};
  char buf[sizeof(OnOffReply) + MAXQUOTAS * sizeof(QuotaInfo)] = {};
  QuotaMgrAnswer ans{buf, static_cast<int>(sizeof buf), 0};
  Errno err = quotaMgrCall(sgP, quotaMsgSGList, &f, static_cast<int>(sizeof f), &ids, static_cast<int>(sizeof ids),
                           nullptr, 0, &ans, false, nullptr);
  if (err != E_OK)
    return err;
  if (ans.len != static_cast<int>(sizeof buf))
    return E_VALIDATE;
  OnOffReply st;
  memcpy(&st, buf, sizeof st);
  const Errno w[MAXQUOTAS] = {st.userErr, st.groupErr, st.filesetErr};
  for (Errno e : w)
    if (e == E_QUOTA_NOT_ENABLED)
      return e;
  for (Errno e : w)
    if (e == E_CTL_OFFLINE)
      return e;
  for (Errno e : w)
    if (e != E_OK)
      return e;
  memcpy(bufferP, buf + sizeof st + static_cast<size_t>(type) * sizeof(QuotaInfo), sizeof(QuotaInfo));
  return E_OK;
}

// The edit's own result is the answer: a refused change is not success.
Errno setQuota(StripeGroup *sgP, int sub, int type, unsigned id, const void *bufferP)
{
  QuotaInfo in;
  memcpy(&in, bufferP, sizeof in);
  QuotaInfo q{};
  q.blockUsage = in.blockUsage;
  q.blockHardLimit = in.blockHardLimit;
  q.blockSoftLimit = in.blockSoftLimit;
  q.inodeUsage = in.inodeUsage;
  q.inodeHardLimit = in.inodeHardLimit;
  q.inodeSoftLimit = in.inodeSoftLimit;
  q.quoId = id;
  if (q.blockHardLimit < 0 || q.blockSoftLimit < 0 || q.inodeHardLimit < 0 || q.inodeSoftLimit < 0 ||
      q.inodeHardLimit < q.inodeSoftLimit || q.blockHardLimit < q.blockSoftLimit)
    return E_INVAL;
  FlagsQuEdit f{type == USRQUOTA, type == GRPQUOTA, type == FILESETQUOTA, 0, 0, 0, sub == Q_SETUSE ? 1 : 0, 0};
  int32_t result = 0;
  QuotaMgrAnswer ans{&result, static_cast<int>(sizeof result), 0};
  Errno err = quotaMgrCall(sgP, quotaMsgSGEdit, &f, static_cast<int>(sizeof f), &q, static_cast<int>(sizeof q),
                           nullptr, 0, &ans, false, nullptr);
  if (err == E_OK && ans.len != static_cast<int>(sizeof result))
    err = E_VALIDATE;
  return err != E_OK ? err : result;
}

Errno switchQuota(StripeGroup *sgP, int sub, int type)
{
  FlagsQuOnOff f{0, type == GRPQUOTA, type == USRQUOTA, 0, type == FILESETQUOTA};
  char buf[sizeof(OnOffReply)] = {};
  QuotaMgrAnswer ans{buf, static_cast<int>(sizeof buf), 0};
  Errno err = quotaMgrCall(sgP, sub == Q_QUOTAON ? quotaMsgSGOn : quotaMsgSGOff, &f, static_cast<int>(sizeof f),
                           nullptr, 0, nullptr, 0, &ans, false, nullptr);
  if (err != E_OK)
    return err;
  if (ans.len != static_cast<int>(sizeof buf))
    return E_VALIDATE;
  OnOffReply r;
  memcpy(&r, buf, sizeof r);
  return type == USRQUOTA ? r.userErr : type == GRPQUOTA ? r.groupErr : r.filesetErr;
}

Errno syncQuotas(StripeGroup *sgP)
{
  int32_t result = 0;
  QuotaMgrAnswer ans{&result, static_cast<int>(sizeof result), 0};
  Errno err = quotaMgrCall(sgP, quotaMsgSGSync, nullptr, 0, nullptr, 0, nullptr, 0, &ans, false, nullptr);
  if (err == E_OK && ans.len != static_cast<int>(sizeof result))
    err = E_VALIDATE;
  return err != E_OK ? err : result;
}

// The stripe group a kernel-form word names, when the daemon has it.
StripeGroup *quotactlStripeGroup(uint32_t word)
{
  if (word == 0)
    return nullptr;
  StripeGroup *found = nullptr;
  SGTableMutex().acquire();
  for (StripeGroup *p : StripeGroupCfg::stripeGroupP)
    if (p != nullptr && sxForm(p) == word)
    {
      found = p;
      break;
    }
  SGTableMutex().release();
  return found;
}

}  // namespace

Errno PVXQuotactl(StripeGroup *sgP, int cmd, unsigned id, const ext_cred_t &cred, void *bufferP)
{
  const int sub = static_cast<int>(static_cast<unsigned>(cmd) >> 8);
  const int type = cmd & 0xFF;
  if (!valid_qcmd(sub) || !validQuotaType(type))
    return E_INVAL;
  if (need_buffer(sub) && bufferP == nullptr)
    return E_CTL_FAULT;
  if (!permitted(sub, type, id, cred))
    return E_CTL_PERM;
  char name[257];
  strncpy(name, sgP->getName(), sizeof name - 1);
  name[sizeof name - 1] = '\0';
  StripeGroup *usedP = nullptr;
  Errno err = StripeGroupCfg::useAndVerifyStripeGroup(&usedP, name, -1, 0);
  if (err != E_OK)
    return err;
  if (type == FILESETQUOTA && usedP->sgDesc.curFmtVersion > 901 && need_buffer(sub))
    err = checkFileset(usedP, id);
  if (err == E_OK)
  {
    if (sub == Q_GETQUOTA)
      err = getQuota(usedP, type, id, bufferP);
    else if (sub == Q_SETQUOTA || sub == Q_SETUSE)
      err = setQuota(usedP, sub, type, id, bufferP);
    else if (sub == Q_SYNC)
      err = syncQuotas(usedP);
    else
      err = switchQuota(usedP, sub, type);
  }
  usedP->EndUse();
  return err;
}

void HandleMBQuotactl(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBQuotactlParms *>(mbP);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  StripeGroup *sgP = quotactlStripeGroup(p->sgP);
  if (sgP == nullptr || p->cred.ngroups > EXT_CRED_MAX_GROUPS)
  {
    p->result = E_INVAL;
    return;
  }
  // The record must lie whole inside the shared segment.
  void *bufferP = nullptr;
  if (p->bufferP != 0)
  {
    const uint64_t end = static_cast<uint64_t>(p->bufferP) + QUOTACTL_RECORD_BYTES - 1;
    if (SharedSegmentKernelBase == 0 || p->bufferP < SharedSegmentKernelBase || end > SharedSegmentKernelMax)
    {
      p->result = E_CTL_FAULT;
      return;
    }
    bufferP = sxPtr(p->bufferP);
  }
  const ext_cred_t cred = p->cred;
  // The worker charges as the caller: root's user or group quota never
  // refuses.
  setQuotaFlags(quotaFlagsOfCred(&cred));
  p->result = PVXQuotactl(sgP, p->cmd, p->id, cred, bufferP);
}

void registerQuotactlHandler()
{
  const MailboxHandler h = HandleMBQuotactl;
  __atomic_store_n(&mbQuotactlHookP, h, __ATOMIC_RELEASE);
}
