// The quota manager's switches: enforcement of a type on and off, and
// default quotas on and off.  Each change goes to the type's root record
// first, written and flushed, and only then to every mounting node, so
// that a manager that takes over later reads the same state.  A request
// for the state the type already has changes nothing and tells nobody.
#include <string.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"

QuotaNodeCaller quotaNodeCallerP = nullptr;

namespace {

// What one node's reply means to the manager: 0 with its data, or the
// error it answered, or the failure to reach it.
Errno replyError(const QxcReply &r)
{
  if (r.status == QxcReply::success)
    return E_OK;
  if (r.err != E_OK)
    return r.err;
  return r.status == QxcReply::node_failed ? E_NODE_FAILED : E_IO;
}

// The message to every mounting node, each answer handed to `each` in
// destination order (its data converted by the caller).  12 when the
// tables cannot be allocated; the list's error.
template <typename F>
Errno toEveryNode(QuotaMgr *m, int msgType, const void *recP, int recLen, F each)
{
  if (quotaNodeCallerP != nullptr)
  {
    // The tests' nodes: each answer's error and data as they chose.
    QuotaNodeAnswer answers[8];
    int n = 0;
    Errno err = quotaNodeCallerP(m, msgType, recP, recLen, answers, 8, &n);
    for (int i = 0; err == E_OK && i < n; i++)
    {
      // Answers in this node's byte order: no peer to convert from.
      QxcReply r;
      r.clear();
      r.peer = nullptr;
      r.status = answers[i].err == E_OK ? QxcReply::success : QxcReply::handler_error;
      r.err = answers[i].err;
      r.reply_data = answers[i].dataP;
      r.reply_len = answers[i].len;
      each(r, NodeAddr(answers[i].node));
    }
    return err;
  }
  return quotaSendToMountingNodes(m, msgType, recP, recLen, each);
}

// The answer of a node without a quota client counts as no answer.
void keepNodeError(Errno *resultP, Errno err)
{
  if (err != E_OK && err != E_QUOTA_NOT_ENABLED)
    *resultP = err;
}

// The root entry of the type, held and locked: 237 for a type not
// installed, 241 when the table has no root (a table this manager did
// not load).
Errno lockRoot(QuotaMgr *m, int type, QuotaEntry **rootPP)
{
  if (!m->typeInstalled(type))
    return E_QUOTA_NOT_ENABLED;
  QuotaEntry *root = m->entryTab[type]->findAndHold(0, 0);
  if (root == nullptr || root != m->RootQuotaEntryP[type])
  {
    if (root != nullptr)
      m->entryTab[type]->relHold(root);
    return E_NO_ROOT_QUOTA_ENTRY;
  }
  root->acquireMutex();
  *rootPP = root;
  return E_OK;
}

// Every entry but the root's through `fn`, each under its mutex.
template <typename F>
void forEachEntry(QuotaMgr *m, int type, F fn)
{
  QuotaHashTab *tabP = m->entryTab[type];
  for (QuotaEntry *e = tabP->get_first_entry_and_hold(); e != nullptr;)
  {
    if (e->quotaId != 0)
    {
      e->acquireMutex();
      fn(e);
      e->releaseMutex();
    }
    QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
    tabP->relHold(e);
    e = nextP;
  }
}

// A node's answer to quotaMsgOn: the shares it gave back and the usage it
// had not reported, one record per id.  A record of another type is not
// believed; a short answer is taken as none.
Errno takeBackFromNode(QuotaMgr *m, int type, const QxcReply &r, NodeAddr node)
{
  if (r.reply_data == nullptr || r.reply_len < 0)
    return E_INVAL;
  QuotaMsgView v(quotaReplyLayout(quotaMsgOn), r.reply_data, static_cast<size_t>(r.reply_len));
  Errno err = v.cnvmsg(r.peer);
  if (err != E_OK)
    return err;
  const int32_t n = v.wordAt(0);
  for (int32_t i = 0; i < n; i++)
  {
    QuotaShare s;
    memcpy(&s, r.reply_data + v.elementAt(0, i), sizeof s);
    if (s.type != type)
      continue;
    // The usage goes in once: the share comes back without it.
    (void)m->FreeClientNodeEntry(&s, nullptr, node);
  }
  return E_OK;
}

}  // namespace

Errno QuotaMgr::QuotaOn(int type)
{
  QuotaEntry *root = nullptr;
  Errno err = lockRoot(this, type, &root);
  if (err != E_OK)
    return err;
  if (quotaOn[type] == 1)
  {
    root->releaseMutex();
    entryTab[type]->relHold(root);
    return E_OK;
  }
  quotaOn[type] = 1;
  clean = 0;
  root->flags = static_cast<uint16_t>((root->flags & ~QUOTA_FLAG_OFF) | QUOTA_FLAG_MODIFIED);
  err = WriteEntry(type, root, true);
  root->releaseMutex();
  if (err != E_PANIC)
  {
    const int32_t t = type;
    Errno sendErr = toEveryNode(this, quotaMsgOn, &t, static_cast<int>(sizeof t), [&](const QxcReply &r, NodeAddr n) {
      Errno e = replyError(r);
      if (e == E_OK)
        e = takeBackFromNode(this, type, r, n);
      keepNodeError(&err, e);
    });
    if (sendErr != E_OK)
      err = sendErr;
    forEachEntry(this, type, [&](QuotaEntry *e) { e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]); });
  }
  entryTab[type]->relHold(root);
  return err;
}

Errno QuotaMgr::QuotaOff(int type)
{
  QuotaEntry *root = nullptr;
  Errno err = lockRoot(this, type, &root);
  if (err != E_OK)
    return err;
  if (quotaOn[type] == 0)
  {
    root->releaseMutex();
    entryTab[type]->relHold(root);
    return E_OK;
  }
  quotaOn[type] = 0;
  clean = 0;
  root->flags = static_cast<uint16_t>(root->flags | QUOTA_FLAG_OFF | QUOTA_FLAG_MODIFIED);
  err = WriteEntry(type, root, true);
  root->releaseMutex();
  if (err != E_PANIC)
  {
    const int32_t t = type;
    Errno sendErr = toEveryNode(this, quotaMsgOff, &t, static_cast<int>(sizeof t),
                                [&](const QxcReply &r, NodeAddr) { keepNodeError(&err, replyError(r)); });
    if (sendErr != E_OK)
      err = sendErr;
  }
  entryTab[type]->relHold(root);
  return err;
}

Errno QuotaMgr::DefQuotaOnOff(int type, unsigned on, unsigned applyToExisting)
{
  QuotaEntry *root = nullptr;
  Errno err = lockRoot(this, type, &root);
  if (err != E_OK)
    return err;
  if (on == 1 && defaultQuotaOn[type] != 1)
  {
    defaultQuotaOn[type] = 1;
    root->entryType = ROOT_ENTRY_DEFAULT_ON;
    root->flags = static_cast<uint16_t>(root->flags | QUOTA_FLAG_DEFAULT_ON);
  }
  else if (on != 1 && defaultQuotaOn[type] != 0)
  {
    defaultQuotaOn[type] = 0;
    root->entryType = ROOT_ENTRY_DEFAULT_OFF;
    root->flags = static_cast<uint16_t>(root->flags & ~QUOTA_FLAG_DEFAULT_ON);
  }
  else
  {
    root->releaseMutex();
    entryTab[type]->relHold(root);
    return E_OK;
  }
  clean = 0;
  root->flags = static_cast<uint16_t>(root->flags | QUOTA_FLAG_MODIFIED);
  err = WriteEntry(type, root, true);
  // The limits every id without its own takes, read under the root's mutex.
  const int64_t bh = root->blockHardLimit, bs = root->blockSoftLimit;
  const int32_t ih = root->inodeHardLimit, is = root->inodeSoftLimit;
  root->releaseMutex();
  if (err != E_PANIC)
  {
    if (defaultQuotaOn[type] && applyToExisting == 1)
      forEachEntry(this, type, [&](QuotaEntry *e) {
        if (e->entryType != RESERVED_ENTRY)
          return;
        e->entryType = DEFAULT_ENTRY;
        e->blockHardLimit = bh;
        e->blockSoftLimit = bs;
        e->inodeHardLimit = ih;
        e->inodeSoftLimit = is;
        e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
        e->flags = static_cast<uint16_t>(e->flags | QUOTA_FLAG_MODIFIED);
        err = WriteEntry(type, e, true);
      });
    const FlagsDefClt f{type, on == 1 ? 1u : 0u};
    Errno sendErr = toEveryNode(this, quotaMsgDefaultOnOff, &f, static_cast<int>(sizeof f),
                                [&](const QxcReply &r, NodeAddr) { keepNodeError(&err, replyError(r)); });
    if (sendErr != E_OK)
      err = sendErr;
  }
  entryTab[type]->relHold(root);
  return err;
}
