// The quota service of node messaging (service 12): the manager's handler,
// which serves the quota clients and the quota commands on the file system
// manager's node, and the client's handler, which serves what the manager
// tells a mounting node.  Every request starts with the file system's name;
// its records are checked against the type's layout and converted before
// anything reads them.  A type or check step that neither handler serves
// is refused with 22.
#include <string.h>

#include <vector>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/quota/QuotaCheck.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int WaitQuotaCltInit = 1 * 1024 + 40;  // "wait on quota client initialization"
const Errno E_NOT_LOCAL = 1;
const Errno E_OLD_FORMAT = 236;

// The reply of type 22: the Errno word, then the record, in this node's
// byte order.
struct CheckQuotaOnOffAnswer
{
  int32_t err;
  CheckQuotaOnOffReply flags;
};
static_assert(sizeof(CheckQuotaOnOffAnswer) == 28);

// The reply of a share request and the prefetch's answer: the share,
// then the granted word (36 bytes, sent as two pieces).
struct ShareAnswer
{
  QuotaShare share;
  uint32_t granted;
};

bool isAdminType(int t)
{
  return t == 14 || t == 15 || t == 17 || t == 18 || t == 19 || t == 24 || t == 26 || t == 27 || t == 28;
}

bool isOptionType(int t)
{
  return (t >= 14 && t <= 19) || t == 24 || t == 26 || t == 27 || t == 28;
}

bool hasQuotaOption(StripeGroup *sgP)
{
  const char *opts = sgP->mountOptionsP.get();
  return opts != nullptr && strstr(opts, "quota=") != nullptr;
}

void replyWord(RpcContext *rctxP, int32_t w)
{
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof w), &w, QXC_PL_END);
}

void replyEmpty(RpcContext *rctxP)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
}

// One request in the manager's hands: where its records are and what was
// begun for it.
struct MgrRequest
{
  RpcContext *rctxP;
  StripeGroup *sgP;
  SGMgrData *mgrDataP;
  int type;
  char *dataP;
  size_t len;
  int gateLevel = -1;
};

Errno gate(MgrRequest &q, int level)
{
  Errno err = q.mgrDataP->quotaMgrOpStart(level);
  if (err == E_OK)
    q.gateLevel = level;
  return err;
}

QuotaMgr *mgrOf(const MgrRequest &q)
{
  return q.sgP->quMgrP.get();
}

// The manager's quota type of an edit: user before group before fileset.
int editType(const MgrRequest &q, const FlagsQuEdit &f)
{
  if (f.uflag)
    return USRQUOTA;
  if (f.gflag)
    return GRPQUOTA;
  if (f.jflag && q.sgP->sgDesc.curFmtVersion > 901)
    return FILESETQUOTA;
  return -1;
}

Errno serveShare(MgrRequest &q)
{
  QuotaShare req;
  memcpy(&req, q.dataP, sizeof req);
  NodeAddr from = q.rctxP->sender.addr;
  const char *name = q.sgP->getName();
  if (q.type == quotaMsgPrefetchShare)
  {
    // Answered at once; the share follows in a message of its own.
    replyEmpty(q.rctxP);
    ShareAnswer a{};
    (void)mgrOf(q)->ComputeShare(&req, &a.share, &a.granted, from, 1);
    QxcReply r;
    r.clear();
    (void)qxcSendVa(q.sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), quotaMsgReplyPrefetch, 1, &from,
                    &r, nullptr, static_cast<int>(strlen(name) + 1), name, static_cast<int>(sizeof a.share), &a.share,
                    static_cast<int>(sizeof a.granted), &a.granted, QXC_PL_END);
    qxcFreeReplyData(1, &r);
    return E_OK;
  }
  ShareAnswer a{};
  (void)mgrOf(q)->ComputeShare(&req, &a.share, &a.granted, from, 0);
  qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof a.share), &a.share, static_cast<int>(sizeof a.granted),
                 &a.granted, QXC_PL_END);
  return E_OK;
}

// The optional second record of types 1 and 5: present when the data is
// longer than one record, and then whole.
Errno secondShare(MgrRequest &q, const NodeChar *ncP, QuotaShare *outP, bool *presentP)
{
  *presentP = q.len > sizeof(QuotaShare);
  if (!*presentP)
    return E_OK;
  QuotaMsgView v(QuotaSecondShareLayout, q.dataP + sizeof(QuotaShare), q.len - sizeof(QuotaShare));
  Errno err = v.cnvmsg(ncP);
  if (err == E_OK)
    memcpy(outP, q.dataP + sizeof(QuotaShare), sizeof *outP);
  return err;
}

Errno serveUsage(MgrRequest &q)
{
  QuotaShare first, second{};
  memcpy(&first, q.dataP, sizeof first);
  bool present = false;
  Errno err = secondShare(q, q.rctxP->ncP, &second, &present);
  if (err != E_OK)
    return err;
  QuotaMgr *mgrP = mgrOf(q);
  NodeAddr from = q.rctxP->sender.addr;
  switch (q.type)
  {
    case quotaMsgUpdateUsage:
      if (mgrP->onlineQuotacheckRunning)
      {
        err = mgrP->UpdateUsage(&first, present ? &second : nullptr, from);
        if (err != E_OK)
          return err;
        replyEmpty(q.rctxP);
        return E_OK;
      }
      // Acknowledged before it is applied: the client does not wait for
      // the manager's work.
      replyEmpty(q.rctxP);
      (void)mgrP->UpdateUsage(&first, nullptr, from);
      return E_OK;
    case quotaMsgRelinquish:
      err = mgrP->Relinquish(&first, from, 0);
      if (err != E_OK && err != E_NOENT_QUOTA)
        return err;
      replyEmpty(q.rctxP);
      return E_OK;
    case quotaMsgEndClient:
      (void)mgrP->FreeClientNodeEntry(&first, present ? &second : nullptr, from);
      replyEmpty(q.rctxP);
      return E_OK;
    default:  // quotaMsgShadowUpdate
      err = mgrP->UpdateUsage(&first, mgrP->onlineQuotacheckRunning && present ? &second : nullptr, from);
      if (err != E_OK)
        return err;
      replyEmpty(q.rctxP);
      return E_OK;
  }
}

Errno serveSync(MgrRequest &q, QuotaMsgView &v)
{
  const int32_t n = v.wordAt(0);
  const uint32_t withShadow = static_cast<uint32_t>(v.wordAt(4));
  if (n < 1)
    return E_INVAL;
  auto *recs = reinterpret_cast<const QuotaShare *>(q.dataP + v.elementAt(0, 0));
  Errno err = mgrOf(q)->SyncQuotaClt(recs, n, withShadow, q.rctxP->sender.addr);
  if (err != E_OK)
    return err;
  replyEmpty(q.rctxP);
  return E_OK;
}

// Type 20: the client's slot marked when the walk is in its segment; the
// walk's position answered as slot, region, segment (-1 each when no
// check runs).
Errno serveCheckPos(MgrRequest &q, QuotaMsgView &v)
{
  int32_t pos[3] = {v.wordAt(8), v.wordAt(0), v.wordAt(4)};
  mgrOf(q)->MarkAndGetQuotaCheckPos(&pos[0], &pos[1], &pos[2]);
  qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof pos), pos, QXC_PL_END);
  return E_OK;
}

Errno serveQuery(MgrRequest &q)
{
  QuotaMgr *mgrP = mgrOf(q);
  if (mgrP == nullptr)
    return hasQuotaOption(q.sgP) ? E_QUOTA_NOT_ENABLED : E_QUOTA_NO_OPTION;
  StartQuotaCltReply r{};
  (void)mgrP->ReplyForQueryMgr(&r);
  qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
  return E_OK;
}

// Type 27: the default limits of one type set under the permission to
// run a default-limit edit, which a check of the quotas, a suspended file
// system or a fileset command refuses.  The result, a refused permission
// too, goes back in the reply.
Errno serveEditDefault(MgrRequest &q)
{
  Errno err = getPermissionToRun(q.sgP, -1, RunReqQxdefedquota);
  if (err != E_OK)
  {
    replyWord(q.rctxP, err);
    return E_OK;
  }
  err = q.mgrDataP->setupForQuotaOnline(0);
  if (err == E_OK && mgrOf(q) == nullptr)
    err = E_QUOTA_NOT_ENABLED;
  FlagsQuEdit f;
  QuotaInfo info;
  memcpy(&f, q.dataP, sizeof f);
  memcpy(&info, q.dataP + sizeof f, sizeof info);
  if (err == E_OK && q.sgP->sgDesc.curFmtVersion < 500)
    err = E_OLD_FORMAT;
  const int t = editType(q, f);
  if (err == E_OK)
    err = t < 0 ? E_INVAL : mgrOf(q)->SetSGDefLimits(t, &info);
  relPermissionToRun(q.sgP, -1, RunReqQxdefedquota);
  replyWord(q.rctxP, err);
  return E_OK;
}

Errno serveAdmin(MgrRequest &q)
{
  if (q.type == quotaMsgSGEditDefault)
    return serveEditDefault(q);
  Errno err = q.mgrDataP->setupForQuotaOnline(0);
  if (err == E_OK && mgrOf(q) == nullptr)
    err = E_QUOTA_NOT_ENABLED;
  if (err != E_OK)
    return err;
  QuotaMgr *mgrP = mgrOf(q);
  if (q.type == quotaMsgCheckQuotaOnOff)
  {
    CheckQuotaOnOffAnswer a{};
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      a.flags.quotaOn[t] = mgrP->quotaInstalled[t] && mgrP->quotaOn[t] ? 1 : 0;
      a.flags.defaultQuotaOn[t] = mgrP->quotaInstalled[t] && mgrP->defaultQuotaOn[t] ? 1 : 0;
    }
    qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof a), &a, QXC_PL_END);
    return E_OK;
  }
  if (q.type == quotaMsgSGList)
  {
    FlagsQuList f;
    IdQuList ids;
    memcpy(&f, q.dataP, sizeof f);
    memcpy(&ids, q.dataP + sizeof f, sizeof ids);
    OnOffReply status{};
    QuotaInfo info[3] = {};
    (void)mgrP->GetQuotas(f.uflag > 0, ids.userId, f.gflag > 0, ids.groupId, f.jflag > 0, ids.filesetId,
                          f.eflag > 0, &info[0], &info[1], &info[2], &status);
    const int n = static_cast<int>(sizeof info[0]);
    qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof status), &status, n, &info[0], n, &info[1], n, &info[2],
                   QXC_PL_END);
    return E_OK;
  }
  if (q.type == quotaMsgSGReport)
  {
    FlagsQuReport f;
    memcpy(&f, q.dataP, sizeof f);
    RepReply rep{};
    std::vector<QuotaInfo> lists[MAXQUOTAS];
    (void)mgrP->ReportQuotas(&f, &rep, lists);
    if (rep.userErr != E_OK && rep.groupErr != E_OK && rep.filesetErr != E_OK)
    {
      qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof rep), &rep, QXC_PL_END);
      return E_OK;
    }
    const int n = static_cast<int>(sizeof(QuotaInfo));
    qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof rep), &rep, n * rep.numUsers, lists[0].data(),
                   n * rep.numGroups, lists[1].data(), n * rep.numFilesets, lists[2].data(), QXC_PL_END);
    return E_OK;
  }
  // quotaMsgSGEdit
  FlagsQuEdit f;
  QuotaInfo info;
  memcpy(&f, q.dataP, sizeof f);
  memcpy(&info, q.dataP + sizeof f, sizeof info);
  const int t = editType(q, f);
  err = t < 0 ? E_INVAL
              : mgrP->SetLimits(t, &info, f.dflag || f.pflag ? 1 : 0, static_cast<unsigned>(f.tflag),
                                f.setUsage ? 1 : 0);
  replyWord(q.rctxP, err);
  return E_OK;
}

// Types 14, 15 and 26: each quota type asked for switched, its result in
// its word of the reply (237 for a type not installed, 236 for default
// quotas on a format before 500).  A refused permission is the request's
// error.
Errno serveSwitch(MgrRequest &q)
{
  const int kind = q.type == quotaMsgSGOn ? RunReqQxquotaon : RunReqQxquotaoff;
  Errno err = getPermissionToRun(q.sgP, -1, kind);
  if (err != E_OK)
    return err;
  err = q.mgrDataP->setupForQuotaOnline(0);
  if (err == E_OK && mgrOf(q) == nullptr)
    err = E_QUOTA_NOT_ENABLED;
  OnOffReply r{};
  if (err == E_OK)
  {
    QuotaMgr *mgrP = mgrOf(q);
    int32_t u, g, j;
    FlagsDefQuOnOff d{};
    if (q.type == quotaMsgSGDefaultOnOff)
    {
      memcpy(&d, q.dataP, sizeof d);
      u = d.uflag, g = d.gflag, j = d.jflag;
    }
    else
    {
      FlagsQuOnOff f;
      memcpy(&f, q.dataP, sizeof f);
      u = f.uflag, g = f.gflag, j = f.jflag;
    }
    const bool old = q.type == quotaMsgSGDefaultOnOff && q.sgP->sgDesc.curFmtVersion < 500;
    const int32_t asked[3] = {u, g, j};
    Errno *words[3] = {&r.userErr, &r.groupErr, &r.filesetErr};
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      if (old)
        *words[t] = E_OLD_FORMAT;
      else if (asked[t] <= 0)
        continue;
      else if (!mgrP->typeInstalled(t))
        *words[t] = E_QUOTA_NOT_ENABLED;
      else if (q.type == quotaMsgSGOn)
        *words[t] = mgrP->QuotaOn(t);
      else if (q.type == quotaMsgSGOff)
        *words[t] = mgrP->QuotaOff(t);
      else
        *words[t] = mgrP->DefQuotaOnOff(t, d.on, d.dflag > 0 ? 1 : 0);
    }
  }
  relPermissionToRun(q.sgP, -1, kind);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(q.rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
  return E_OK;
}

Errno dispatchMgr(MgrRequest &q, QuotaMsgView &v)
{
  const int t = q.type;
  const bool client = t <= quotaMsgEndClient || t == quotaMsgShadowUpdate || t == quotaMsgSyncClt ||
                      t == quotaMsgGetQuotaCheckPos;
  if (client)
  {
    // A file system without the quota option never readies a quota
    // manager: the gate would answer "not ready" (679) for good.
    if (t == quotaMsgQueryMgr && mgrOf(q) == nullptr && !hasQuotaOption(q.sgP))
      return E_QUOTA_NO_OPTION;
    Errno err = gate(q, t == quotaMsgUpdateUsage || t == quotaMsgQueryMgr ? QuotaOpUsage : QuotaOpClient);
    if (err != E_OK)
      return err;
    if (t == quotaMsgQueryMgr)
      return serveQuery(q);
    if (mgrOf(q) == nullptr)
      return E_QUOTA_NOT_ENABLED;
    if (t == quotaMsgRequestShare || t == quotaMsgPrefetchShare)
      return serveShare(q);
    if (t == quotaMsgSyncClt)
      return serveSync(q, v);
    if (t == quotaMsgGetQuotaCheckPos)
      return serveCheckPos(q, v);
    return serveUsage(q);
  }
  if (t == quotaMsgSGList || t == quotaMsgSGReport || t == quotaMsgSGEdit || t == quotaMsgSGEditDefault || t == quotaMsgCheckQuotaOnOff)
    return serveAdmin(q);
  if (t == quotaMsgSGOn || t == quotaMsgSGOff || t == quotaMsgSGDefaultOnOff)
    return serveSwitch(q);
  if (t == quotaMsgSGSync)
  {
    Errno err = gate(q, QuotaOpClient);
    if (err != E_OK)
      return err;
    if (mgrOf(q) == nullptr)
      return E_QUOTA_NOT_ENABLED;
    replyWord(q.rctxP, mgrOf(q)->SyncQuotas());
    return E_OK;
  }
  if (t == quotaMsgSGCheck)
    return serveQuotaCheck(q.rctxP, q.sgP, q.dataP, q.len);
  if (t == quotaMsgSGReplaceInodes)
    return serveReplaceQuotaFiles(q.rctxP, q.sgP, q.dataP, q.len);
  return E_INVAL;
}

// The checks before a manager request is served, in order: the sender,
// the clean-up, the administrative origin, the quota option.  Only a close
// that runs refuses: one that a new use interrupted leaves its mark on the
// file system for as long as that use lasts, and the manager it left in
// place serves meanwhile.
Errno checkMgrRequest(MgrRequest &q, bool *adminOpP)
{
  Errno err = q.mgrDataP->sgm_rpc_mh_check(q.rctxP->sender, 0);
  if (err != E_OK)
    return err;
  const int t = q.type;
  if (q.sgP->closeIsRunning() && t != quotaMsgEndClient && t != quotaMsgSyncClt)
    return E_NOT_MANAGER;
  if (isAdminType(t))
  {
    ClusterConfiguration *ccP = q.sgP->homeClusterP.get();
    if (ccP == nullptr || q.rctxP->ccP != ccP || !ccP->isLocalNode(q.rctxP->sender.addr))
      return E_NOT_LOCAL;
  }
  if (isOptionType(t))
  {
    err = q.sgP->cacheMountOptions(-1, 1, 0);
    if (err != E_OK)
      return err;
    if (!hasQuotaOption(q.sgP))
      return E_QUOTA_NOT_ENABLED;
    q.mgrDataP->mgrMutex.acquire();
    err = q.mgrDataP->sgm_op_start(QuotaOpAdmin, 0);
    q.mgrDataP->mgrMutex.release();
    if (err != E_OK)
      return err;
    *adminOpP = true;
  }
  return E_OK;
}

// Takes the name off a request and a use of its file system: 231 when
// this node does not know it (it cannot be its manager).
Errno useRequestFS(RpcContext *rctxP, char *dataP, StripeGroup **sgPP, size_t *restP)
{
  if (dataP == nullptr)
    return E_INVAL;
  char name[256];
  Errno err = takeQuotaRequestName(dataP, rctxP->msgP->msg_len, name, sizeof name, restP);
  if (err != E_OK)
    return err;
  // No wait for a clean-up: the close of a client on this node sends its
  // last reports while it runs.
  err = StripeGroupCfg::useStripeGroupByName(sgPP, name, 0, nullptr, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  return err;
}

// A step of the manager's online check (type 13): step 1 carries the
// region and the segment after the step word.  An unknown step is 22.
Errno serveCheckStep(RpcContext *rctxP, QuotaClt *qcP, char *dataP, size_t rest)
{
  onlineQuotacheckMsg m;
  memcpy(&m, dataP, sizeof m);
  Errno err = E_OK;
  switch (m.step)
  {
    case 0:
      err = qcP->StartOnlineQuotacheck();
      break;
    case 1:
    {
      QuotaMsgView v(QuotaCheckRegionLayout, dataP + sizeof m, rest - sizeof m);
      err = v.cnvmsg(rctxP->ncP);
      if (err == E_OK)
        err = qcP->LockInodeRegion(v.wordAt(0), v.wordAt(4));
      break;
    }
    case 2:
      err = qcP->LockInodeRegion(-1, -1);
      if (err == E_OK)
        err = qcP->EndOnlineQuotacheck();
      break;
    case 3:
      qcP->CleanCheckStructures();
      break;
    default:
      return E_INVAL;
  }
  if (err == E_OK)
    replyEmpty(rctxP);
  return err;
}

Errno dispatchClt(RpcContext *rctxP, QuotaClt *qcP, int type, char *dataP, size_t rest)
{
  switch (type)
  {
    case quotaMsgOn:
    {
      int32_t t;
      memcpy(&t, dataP, sizeof t);
      QuotaShare *recs = nullptr;
      int32_t n = 0;
      uint32_t allocated = 0;
      qcP->acquireUpdQuoMgrFlag();
      Errno err = qcP->QuotaOn(t, &recs, &n, &allocated);
      qcP->releaseUpdQuoMgrFlag();
      if (err == E_OK)
        qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof n), &n, static_cast<int>(sizeof(QuotaShare)) * n, recs,
                       QXC_PL_END);
      if (allocated)
        delete[] recs;
      return err;
    }
    case quotaMsgOff:
    {
      int32_t t;
      memcpy(&t, dataP, sizeof t);
      (void)qcP->QuotaOff(t);
      replyEmpty(rctxP);
      return E_OK;
    }
    case quotaMsgRevoke:
    {
      QuRevokeRequest req;
      memcpy(&req, dataP, sizeof req);
      QuotaShare s;
      (void)qcP->Revoke(&req, &s);
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof s), &s, QXC_PL_END);
      return E_OK;
    }
    case quotaMsgWantUpdate:
    {
      int32_t w[2];
      memcpy(w, dataP, sizeof w);
      QuotaShare s;
      qcP->acquireUpdQuoMgrFlag();
      (void)qcP->WantUpdate(w[0], static_cast<uint32_t>(w[1]), &s);
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof s), &s, QXC_PL_END);
      qcP->releaseUpdQuoMgrFlag();
      return E_OK;
    }
    case quotaMsgReplyPrefetch:
    {
      ShareAnswer a;
      memcpy(&a.share, dataP, sizeof a.share);
      memcpy(&a.granted, dataP + sizeof a.share, sizeof a.granted);
      (void)qcP->ReplyPrefetch(&a.share, a.granted);
      replyWord(rctxP, 0);
      return E_OK;
    }
    case quotaMsgSLExceeded:
    case quotaMsgSLReleased:
      replyEmpty(rctxP);
      return E_OK;
    case quotaMsgDefaultOnOff:
    {
      FlagsDefClt f;
      memcpy(&f, dataP, sizeof f);
      (void)qcP->DefQuotaOnOff(f.type, f.on);
      replyEmpty(rctxP);
      return E_OK;
    }
    case quotaMsgOnlineQuotacheck:
      return serveCheckStep(rctxP, qcP, dataP, rest);
    default:
      return E_INVAL;
  }
}

}  // namespace

Errno SGHandleQuotaMgrMsg(RpcContext *rctxP, char *dataP)
{
  StripeGroup *sgP = nullptr;
  size_t rest = 0;
  Errno err = useRequestFS(rctxP, dataP, &sgP, &rest);
  if (err != E_OK)
    return err;
  MgrRequest q{rctxP, sgP, SGMgrData::of(sgP), rctxP->msgP->msg_type, dataP, rest};
  bool adminOp = false;
  err = q.mgrDataP == nullptr ? E_NOT_MANAGER : checkMgrRequest(q, &adminOp);
  if (err == E_OK)
  {
    QuotaMsgView v(quotaRequestLayout(q.type), dataP, rest);
    err = v.cnvmsg(rctxP->ncP);
    if (err == E_OK)
      err = dispatchMgr(q, v);
  }
  if (q.gateLevel >= 0 || adminOp)
  {
    q.mgrDataP->mgrMutex.acquire();
    if (q.gateLevel >= 0)
      q.mgrDataP->sgm_op_end(q.gateLevel, 0);
    if (adminOp)
      q.mgrDataP->sgm_op_end(QuotaOpAdmin, 0);
    q.mgrDataP->mgrMutex.release();
  }
  sgP->EndUse();
  return err;
}

Errno SGHandleQuotaCltMsg(RpcContext *rctxP, char *dataP)
{
  StripeGroup *sgP = nullptr;
  size_t rest = 0;
  Errno err = useRequestFS(rctxP, dataP, &sgP, &rest);
  if (err == E_NOT_MANAGER)
    err = E_QUOTA_NOT_ENABLED;
  if (err != E_OK)
    return err;
  // Only the file system's manager, a node of its own cluster, tells its
  // clients anything: another member's switch or revoke is refused.
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (rctxP->ccP == nullptr || rctxP->ccP != sgP->homeClusterP.get() || mgrDataP == nullptr ||
      rctxP->sender.addr != mgrDataP->mgrAddr)
    err = E_NOT_LOCAL;
  if (err == E_OK && (sgP->isPanicked() || sgP->cleanupInProgress))
    err = E_QUOTA_NOT_ENABLED;
  if (err == E_OK)
  {
    sgP->mountMutex.acquire();
    while (sgP->mountInProgress)
      (void)sgP->quotaClientInitCond.wait(WaitQuotaCltInit, "wait on quota client initialization");
    sgP->mountMutex.release();
    auto *qcP = static_cast<QuotaClt *>(sgP->quClientP.get());
    if (qcP == nullptr || sgP->isPanicked() || sgP->cleanupInProgress)
      err = E_QUOTA_NOT_ENABLED;
    else
    {
      QuotaMsgView v(quotaRequestLayout(rctxP->msgP->msg_type), dataP, rest);
      err = v.cnvmsg(rctxP->ncP);
      if (err == E_OK)
        err = dispatchClt(rctxP, qcP, rctxP->msgP->msg_type, dataP, rest);
    }
  }
  sgP->EndUse();
  return err;
}

void installQuotaMsgHandlers()
{
  for (int t = 0; t < QuotaNTypes; t++)
  {
    const bool toClient = (t >= quotaMsgOn && t <= quotaMsgOnlineQuotacheck) || t == quotaMsgDefaultOnOff;
    setQuotaMsgHandler(t, toClient ? SGHandleQuotaCltMsg : SGHandleQuotaMgrMsg);
  }
}
