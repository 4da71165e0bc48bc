// The record-lock and flock requests.
#include "qx/cxi/FuseOps.h"

#include <fcntl.h>
#include <sys/file.h>

#include <vector>

#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/RecordLocks.h"
#include "qx/cxi/cxi.h"

namespace cxi {

namespace {

// Record locks and flock: the module's slot 38, which gets the node's
// fcntl token for the range when other nodes mount the file system and
// keeps the lock in the file's lock object here.  The kernel hands every
// range absolute.  A flock is a lock over the whole file whose owner is
// the open file description, so that it conflicts across nodes as a
// POSIX lock does (and with POSIX locks of the same file).
int fcntlSlot(HostMount &m, const NodeUse &use, const std::vector<uint32_t> &cred, cxiFlock_t *lockP, int cmd)
{
  void *objP = recordLockObject(&m, use.id);
  if (objP == nullptr)
    return ENOLCK;
  return callModule(slot::kovaFcntl, [&] {
    return slotOf<kovaFcntlEntry_t>(slot::kovaFcntl)(nullptr, m.vfsP, nullptr, objP, nullptr, use.e.nodeP, 0, lockP,
                                                     cmd, nullptr, nullptr, cred.data());
  });
}

// The host's lock as the module's: 22 for what no caller may ask.
bool toRecordLock(const struct flock *lk, uint64_t owner, cxiFlock_t *outP)
{
  *outP = cxiFlock_t{};
  if (lk->l_type != F_RDLCK && lk->l_type != F_WRLCK && lk->l_type != F_UNLCK)
    return false;
  outP->l_type = static_cast<int16_t>(lk->l_type == F_RDLCK ? 0 : lk->l_type == F_WRLCK ? 1 : 2);
  outP->l_whence = static_cast<int16_t>(lk->l_whence);
  outP->l_start = lk->l_start;
  outP->l_len = lk->l_len;
  outP->l_pid = lk->l_pid;
  outP->l_owner = owner;
  // Tests: the request comes as an NFS server's would (no NFS server runs
  // over this layer).
  if (testFault("nfsLockRequest") != 0)
    outP->l_word12 = 1;
  return true;
}

// The start of a lock request: the node in use, the caller's credential
// and the lock in the module's terms; false once it has replied.
bool startLockRequest(fuse_req_t req, const NodeUse &use, std::vector<uint32_t> *credP, const struct flock *lock,
                      uint64_t owner, cxiFlock_t *lP)
{
  if (!startNodeRequest(req, use, credP))
    return false;
  if (toRecordLock(lock, owner, lP))
    return true;
  fuse_reply_err(req, EINVAL);
  return false;
}

}  // namespace

void opGetlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct flock *lock)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);  // a lock holds no page
  std::vector<uint32_t> cred;
  cxiFlock_t l;
  if (!startLockRequest(req, use, &cred, lock, fi->lock_owner, &l))
    return;
  RequestScope scope(req);
  int rc = fcntlSlot(m, use, cred, &l, 5);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct flock out = *lock;
  out.l_type = static_cast<short>(l.l_type == 0 ? F_RDLCK : l.l_type == 1 ? F_WRLCK : F_UNLCK);
  if (l.l_type != 2)
  {
    out.l_whence = SEEK_SET;
    out.l_start = l.l_start;
    out.l_len = l.l_len;
    out.l_pid = l.l_pid;
  }
  fuse_reply_lock(req, &out);
}

void opSetlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct flock *lock, int sleep)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);  // a lock holds no page
  std::vector<uint32_t> cred;
  cxiFlock_t l;
  if (!startLockRequest(req, use, &cred, lock, fi->lock_owner, &l))
    return;
  RequestScope scope(req);
  int rc = fcntlSlot(m, use, cred, &l, sleep != 0 && l.l_type != 2 ? 7 : 6);
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

void opFlock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, int op)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);  // a lock holds no page
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  const int kind = op & (LOCK_SH | LOCK_EX | LOCK_UN);
  if (kind != LOCK_SH && kind != LOCK_EX && kind != LOCK_UN)
  {
    fuse_reply_err(req, EINVAL);
    return;
  }
  cxiFlock_t l{};
  l.l_type = static_cast<int16_t>(kind == LOCK_SH ? 0 : kind == LOCK_EX ? 1 : 2);
  l.l_pid = fuse_req_ctx(req)->pid;
  l.l_owner = fi->lock_owner;
  RequestScope scope(req);
  int rc = fcntlSlot(m, use, cred, &l, kind != LOCK_UN && (op & LOCK_NB) == 0 ? 7 : 6);
  // A flock that cannot be had at once is EWOULDBLOCK, as the caller expects.
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// Every lock of an owner over the whole file goes (a close of any of the
// owner's descriptors of the file, or the last close of a flock's open).
// An unlock asks no permission, so the caller's groups are not read: the
// kernel sends the release of a flock's open with no caller at all (pid,
// uid and gid 0), and that release must still let the flock go.
void unlockOwner(HostMount &m, fuse_req_t req, const NodeUse &use, uint64_t owner)
{
  if (!ownerHoldsRecordLock(&m, use.id, owner))
    return;
  std::vector<uint32_t> cred;
  plainCred(req, cred);
  cxiFlock_t l{};
  l.l_type = 2;
  l.l_pid = fuse_req_ctx(req)->pid;
  l.l_owner = owner;
  int rc = fcntlSlot(m, use, cred, &l, 6);
  if (rc != 0)
    hostLog("mount %d: unlock of node %llu answered %d", m.id, static_cast<unsigned long long>(use.id), rc);
}

}  // namespace cxi
