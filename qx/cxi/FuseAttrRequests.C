// The attribute requests: getattr, access and setattr.
#include "qx/cxi/FuseOps.h"

#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FusePosixAcl.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/kxSetattrKinds.h"

static_assert(offsetof(cxiVattr_t, va_serialno) == 24);
static_assert(offsetof(cxiVattr_t, va_size) == 36);
static_assert(offsetof(cxiVattr_t, va_atime) == 52);
static_assert(offsetof(cxiVattr_t, va_rdev) == 76);
static_assert(offsetof(cxiVattr_t, va_xflags) == 96);
static_assert(sizeof(cxiVattr_t) == 104);

namespace cxi {

void toStat(const cxiVattr_t &va, uint64_t nodeId, struct stat &st)
{
  memset(&st, 0, sizeof(st));
  // A snapshot's file shares its inode number with the active file it was
  // copied from: users see its node id, which carries the snapshot, so
  // that no program takes one for the other.
  if (OsInodeTable::isSnapshotNodeId(nodeId) && va.va_serialno < kSnapRootNumbers)
    st.st_ino = nodeId;
  else
    st.st_ino = va.va_serialno != 0 ? va.va_serialno : nodeId;
  st.st_mode = va.va_mode;
  st.st_nlink = va.va_nlink;
  st.st_uid = va.va_uid;
  st.st_gid = va.va_gid;
  st.st_size = static_cast<off_t>((static_cast<uint64_t>(va.va_size[1]) << 32) | va.va_size[0]);
  st.st_blksize = va.va_blocksize;
  st.st_blocks = va.va_blocks;
  st.st_atim = {static_cast<time_t>(va.va_atime.tv_sec), static_cast<long>(va.va_atime.tv_nsec % 1000000000u)};
  st.st_mtim = {static_cast<time_t>(va.va_mtime.tv_sec), static_cast<long>(va.va_mtime.tv_nsec % 1000000000u)};
  st.st_ctim = {static_cast<time_t>(va.va_ctime.tv_sec), static_cast<long>(va.va_ctime.tv_nsec % 1000000000u)};
  st.st_rdev = (static_cast<dev_t>(va.va_rdev[1]) << 32) | va.va_rdev[0];
}

// How long the kernel may keep attributes the request this thread serves
// on m answers: those of a volatile node may change without a token, and
// so without the module's word.
double attrSecondsOf(const HostMount &m, const cxiVattr_t &va)
{
  return (va.va_xflags & 2u) != 0 ? 0.0 : keptSeconds(m, kAttrSeconds);
}

// The module's attributes of a node; 0 or a host errno.  The table keeps
// whether the file has a link left.
int getattrOf(HostMount &m, void *nodeP, cxiVattr_t &va)
{
  va = {};
  // Tests: what is answered without the module's getattr.
  if (testFault("moduleGetattrFails") != 0)
    return EIO;
  int rc = callModule(slot::kovaGetattr,
                      [&] { return slotOf<kovaGetattrEntry_t>(slot::kovaGetattr)(m.vfsP, nodeP, &va, 0); });
  if (rc == 0)
    m.inodes.setLinkCount(nodeP, va.va_nlink);
  return rc;
}

namespace {

// The module's ACL slots on a node: a get as the superuser (as the
// kernel's own read of an ACL is), a put as the caller.
fuseacl::AclRunner aclRunnerOf(HostMount &m, void *nodeP, const uint32_t *putCredP)
{
  return [&m, nodeP, putCredP](bool put, int flags, void *bufP) {
    static const uint32_t superUser[3] = {0, 0, 0};
    const int aclSlot = put ? slot::kovaPutAcl : slot::kovaGetAcl;
    int rc = callModule(aclSlot, [&] {
      return put ? slotOf<kovaPutAclEntry_t>(aclSlot)(m.vfsP, nodeP, flags, bufP, putCredP)
                 : slotOf<kovaGetAclEntry_t>(aclSlot)(m.vfsP, nodeP, flags, bufP, superUser);
    });
    return rc == ENOSYS ? EOPNOTSUPP : rc < 0 ? -rc : rc;
  };
}

}  // namespace

void showAclGroupBits(HostMount &m, void *nodeP, cxiVattr_t &va)
{
  // Flag 1: an ACL, not the mode, decides.  A symbolic link's mode is
  // never checked.
  if ((va.va_xflags & 1u) == 0 || (va.va_mode & S_IRWXG) != 0 || S_ISLNK(va.va_mode))
    return;
  uint32_t bits = 0;
  if (fuseacl::groupBitsShown(aclRunnerOf(m, nodeP, nullptr), &bits) == 0)
    va.va_mode |= bits << 3;
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  if (!startNodeRequest(req, use, nullptr))
    return;
  RequestScope scope(req);
  VfsCallStat stat(kVfsStatGetattr);
  cxiVattr_t va;
  int rc = getattrOf(m, use.e.nodeP, va);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  m.inodes.setGen(ino, va.va_gen);
  showAclGroupBits(m, use.e.nodeP, va);
  struct stat st;
  toStat(va, ino, st);
  // The kernel keeps them until the module drops its own (its token went
  // or the file changed here).
  fuse_reply_attr(req, &st, attrSecondsOf(m, va));
}

// The caller's permission for amode on a node (slot 31), asked before an
// open, a truncate by name or a hard link: the module's open, truncate
// and link check none, and the kernel's own check sees only the
// attributes it keeps.  0 or a host errno.
int layerAccessCheck(HostMount &m, void *nodeP, int amode, const std::vector<uint32_t> &cred)
{
  int rc = callModule(slot::kovaAccess, [&] {
    return slotOf<kovaAccessEntry_t>(slot::kovaAccess)(m.vfsP, nodeP, amode, 0, cred.data());
  });
  return rc == ENOSYS ? EOPNOTSUPP : rc;
}

namespace {

// One change of slot 19; 0 or a host errno.
int setattrCall(HostMount &m, void *nodeP, int type, long v1, long v2, long v3, const std::vector<uint32_t> &cred)
{
  return callModule(slot::kovaSetattr, [&] {
    return slotOf<kovaSetattrEntry_t>(slot::kovaSetattr)(m.vfsP, nodeP, type, v1, v2, v3, cred.data());
  });
}

}  // namespace

// The writer's drop of set-user-id, and of set-group-id while the group
// may execute, before its write or after its size change; 0 or a host
// errno.  The module is asked only when the file has such a bit, with the
// caller's whole credential: the one given, or else read from the request
// only then (a plain write needs no groups).
int dropSetIdsOfWriter(fuse_req_t req, HostMount &m, void *nodeP, uint32_t bits, const std::vector<uint32_t> *credP)
{
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  if (rc != 0)
    return rc;
  const uint32_t held = va.va_mode & bits & ((va.va_mode & S_IXGRP) != 0 ? S_ISUID | S_ISGID : S_ISUID);
  if (S_ISDIR(va.va_mode) || held == 0)
    return 0;
  std::vector<uint32_t> own;
  if (credP == nullptr && !callerCred(req, own))
    return EIO;
  return setattrCall(m, nodeP, SETATTR_MODE, static_cast<long>(held), SETATTR_DROP_SETIDS, 0,
                     credP != nullptr ? *credP : own);
}

int dropPrivsOfWriter(fuse_req_t req, HostMount &m, void *nodeP, uint32_t bits, const std::vector<uint32_t> *credP)
{
  int rc = bits != 0 ? dropSetIdsOfWriter(req, m, nodeP, bits, credP) : 0;
  return rc != 0 ? rc : dropFileCapability(m, nodeP);
}

// The module's answer to access(2) from the node's mode, owner and group.
// The kernel answers access(2) itself (default_permissions) and sends
// none; one that comes is still the module's, never an unserved request,
// which the kernel would take as leave to allow every access.
void opAccess(fuse_req_t req, fuse_ino_t ino, int mask)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  // F_OK asks only that the file exists, which the node shows.
  const int want = mask & (R_OK | W_OK | X_OK);
  RequestScope scope(req);
  int rc = callModule(slot::kovaAccess, [&] {
    return slotOf<kovaAccessEntry_t>(slot::kovaAccess)(m.vfsP, use.e.nodeP, want, 0, cred.data());
  });
  // ENOSYS would tell the kernel to allow every access from now on.
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

namespace {

// A time the kernel asks a file to take, as the inode keeps times:
// unsigned 32-bit seconds, from 1970-01-01 to 2106-02-07 06:28:15 UTC.  A
// time beyond either end takes that end without nanoseconds, as Linux
// keeps a time its file system cannot hold; false for nanoseconds out of
// their range.
bool inodeTimeOf(const struct timespec &t, cxiTimeStruc_t *outP)
{
  if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000L)
    return false;
  if (t.tv_sec < 0)
    *outP = {0, 0};
  else if (static_cast<uint64_t>(t.tv_sec) > UINT32_MAX)
    *outP = {UINT32_MAX, 0};
  else
    *outP = {static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
  return true;
}

// What one attribute change of the kernel makes, in the module's terms.
struct SetattrPlan
{
  bool size = false;
  int64_t newSize = 0;
  int hostFlags = -1;      // the open's flags for a size change through an open
  bool chmod = false;      // a mode change proper, to newMode
  uint32_t newMode = 0;
  uint32_t dropSetIds = 0; // the set-id bits a size or owner change takes
  bool dropCap = false;    // ... and the capability attribute
  bool dropAcl = false;    // the access ACL removed before the mode change
  bool owner = false;
  long keep = 0;           // owner change flags: what stays
  int times = 0;           // 16: every time now; 4: the times below
  bool setA = false, setM = false;
  cxiTimeStruc_t a = {}, mt = {};
};

// A refusal of the module's access entry as a refused attribute change.
int notPermitted(int rc)
{
  return rc == EACCES ? EPERM : rc;
}

// The mode part.  With a size or owner change a kernel that keeps the
// set-id drops sends the mode that only takes set-id bits (its own drop
// for a caller without CAP_FSETID, or of a chown): the writer's or new
// owner's right, which the change itself checks.  Any other mode change
// needs the owner or root (the module's want 8).
int planMode(HostMount &m, void *nodeP, uint32_t want, int toSet, const std::vector<uint32_t> &cred,
             SetattrPlan &p)
{
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  if (rc != 0)
    return rc;
  // The group bits shown in place of none (showAclGroupBits, only for an
  // NFSv4 ACL) are none: the kernel sends back the mode it was shown, and
  // a chmod that leaves them as shown changes no rwx bit.  One that takes
  // them away changes the rwx bits shown, which drops the ACL as any such
  // change does, though the mode stored stays.
  cxiVattr_t shown = va;
  showAclGroupBits(m, nodeP, shown);
  if (shown.va_mode != va.va_mode && (want & S_IRWXG) == (shown.va_mode & S_IRWXG))
    want &= ~static_cast<uint32_t>(S_IRWXG);
  else if (shown.va_mode != va.va_mode && (want & 0777) == (va.va_mode & 0777))
    p.dropAcl = true;
  const uint32_t setIds = S_ISUID | S_ISGID, cur = va.va_mode & 07777;
  const bool withChange = (toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0;
  const bool onlyDrops = (want & ~setIds) == (cur & ~setIds) && (want & ~cur) == 0;
  if (withChange && onlyDrops)
  {
    p.dropSetIds |= cur & ~want;
    return 0;
  }
  rc = notPermitted(layerAccessCheck(m, nodeP, 8, cred));
  // Alone, such a mode is that kernel's drop before a change of the
  // blocks (fallocate), which the writer may make: it could take the bits
  // with any write.  (A kernel that leaves the drops to the session sends
  // none: there a chmod stays the owner's.)
  if (rc == EPERM && onlyDrops && want != cur && !m.killsPrivs.load() && !S_ISDIR(va.va_mode) &&
      layerAccessCheck(m, nodeP, W_OK, cred) == 0)
  {
    p.dropSetIds |= cur & ~want;
    return 0;
  }
  p.chmod = true;
  p.newMode = want;
  return rc;
}

// The times part.  Both times "now" (touch) need only write access: kind
// 16 sets every time to now.  Given times, and a single time "now" (which
// kind 16 would not keep to one time), go as kind 4 with the times the
// kernel sent (its clock for "now"), which needs the owner.
int planTimes(HostMount &m, void *nodeP, const struct stat *attr, int toSet, const std::vector<uint32_t> &cred,
              SetattrPlan &p)
{
  const int nowBits = FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
  p.setA = (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) != 0;
  p.setM = (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0;
  if ((toSet & nowBits) == nowBits)
  {
    p.times = 16;
    return layerAccessCheck(m, nodeP, 8, cred) == 0 ? 0 : layerAccessCheck(m, nodeP, W_OK, cred);
  }
  if (!p.setA && !p.setM)
    return 0;
  if ((p.setA && !inodeTimeOf(attr->st_atim, &p.a)) || (p.setM && !inodeTimeOf(attr->st_mtim, &p.mt)))
    return EINVAL;
  p.times = 4;
  return notPermitted(layerAccessCheck(m, nodeP, 8, cred));
}

// The plan of the kernel's change with every part checked that can be
// before any is made: a change refused changes nothing.  The owner part
// is the module's to judge; it is made first.  Where the session drops
// set-id bits itself (opInit), the kernel marks the size changes of a
// caller without CAP_FSETID and every owner change of a file that is not
// a directory, and sends no mode for them.  0 or a host errno.
int planSetattr(fuse_req_t req, HostMount &m, void *nodeP, const struct stat *attr, int toSet,
                struct fuse_file_info *fi, const std::vector<uint32_t> &cred, SetattrPlan &p)
{
  int rc = 0;
  const bool killsPrivs = m.killsPrivs.load();
  if (toSet & FUSE_SET_ATTR_SIZE)
  {
    p.size = true;
    p.dropCap = true;
    if (killsPrivs && callerDropsSetIds(req))
      p.dropSetIds |= S_ISUID | S_ISGID;
    p.newSize = static_cast<int64_t>(attr->st_size);
    p.hostFlags = fi != nullptr ? m.openFlagsOf(fi->fh) : -1;
    if (vinfoOf(fi) != nullptr && p.hostFlags == -1)
      return EBADF;
    // A truncate by name: the caller needs write permission, which an
    // open for writing would have checked.
    if (vinfoOf(fi) == nullptr && (rc = layerAccessCheck(m, nodeP, W_OK, cred)) != 0)
      return rc;
  }
  if ((toSet & FUSE_SET_ATTR_MODE) && (rc = planMode(m, nodeP, attr->st_mode & 07777, toSet, cred, p)) != 0)
    return rc;
  if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
  {
    p.owner = true;
    if (killsPrivs && servedKillsSetIds)
      p.dropSetIds |= S_ISUID | S_ISGID;
    // A kernel that keeps the drops asks the capability attribute as the
    // caller, who may not read it: the session takes it in either case.
    p.dropCap = true;
    p.keep = ((toSet & FUSE_SET_ATTR_UID) ? 0 : SETATTR_KEEP_UID) |
             ((toSet & FUSE_SET_ATTR_GID) ? 0 : SETATTR_KEEP_GID);
  }
  return planTimes(m, nodeP, attr, toSet, cred, p);
}

// An owner change takes the capability attribute of a file, not of a
// directory (as Linux).
int dropCapabilityUnlessDirectory(HostMount &m, void *nodeP)
{
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  return rc != 0 || S_ISDIR(va.va_mode) ? rc : dropFileCapability(m, nodeP);
}

// The plan made, one module change after another: the owner, the size
// (through the open when the kernel names one), the mode or the set-id
// bits the change takes, the times.  0 or a host errno.
int applySetattr(HostMount &m, void *nodeP, const struct stat *attr, struct fuse_file_info *fi,
                 const std::vector<uint32_t> &cred, const SetattrPlan &p)
{
  int rc = 0;
  if (p.owner)
    rc = setattrCall(m, nodeP, SETATTR_OWNER, p.keep, static_cast<long>(attr->st_uid), static_cast<long>(attr->st_gid),
                     cred);
  if (rc == 0 && p.size && vinfoOf(fi) != nullptr)
    rc = callModule(slot::kovaFtrunc, [&] {
      return slotOf<kovaFtruncEntry_t>(slot::kovaFtrunc)(m.vfsP, nodeP, moduleOpenFlags(p.hostFlags), p.newSize,
                                                         vinfoOf(fi), cred.data(), 1);
    });
  else if (rc == 0 && p.size)
    rc = setattrCall(m, nodeP, SETATTR_SIZE, reinterpret_cast<long>(&p.newSize), 0, 0, cred);
  if (rc == 0 && p.dropAcl)
    rc = fuseacl::remove(aclRunnerOf(m, nodeP, cred.data()), 1);
  if (rc == 0 && p.chmod)
    rc = setattrCall(m, nodeP, SETATTR_MODE, static_cast<long>(p.newMode), 0, 0, cred);
  if (rc == 0 && p.dropSetIds != 0)
    rc = dropSetIdsOfWriter(nullptr, m, nodeP, p.dropSetIds, &cred);
  if (rc == 0 && p.dropCap && !p.size)
    rc = dropCapabilityUnlessDirectory(m, nodeP);
  else if (rc == 0 && p.dropCap)
    rc = dropFileCapability(m, nodeP);
  if (rc == 0 && p.times == 16)
    rc = setattrCall(m, nodeP, SETATTR_TIMES_NOW, 0, 0, 0, cred);
  else if (rc == 0 && p.times == 4)
    rc = setattrCall(m, nodeP, SETATTR_TIMES, p.setA ? reinterpret_cast<long>(&p.a) : 0,
                     p.setM ? reinterpret_cast<long>(&p.mt) : 0, 0, cred);
  return rc;
}

}  // namespace

// The kernel's attribute change: planned and checked, then made.  The
// reply carries the attributes the module then reports.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // A size change keeps the node's write-backs waiting in the kernel
  // until it is answered; another change holds no page.  A revoke of the
  // node's pages does not wait for a size change: the change may itself
  // wait for the file's inode token from the node whose write asked for
  // the revoke, and that write holds it until the revoke is done.
  NodeUse use(m, ino,
              (toSet & FUSE_SET_ATTR_SIZE) != 0 ? OsInodeTable::Paging::unknown : OsInodeTable::Paging::none);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, nullptr))
    return;
  if (!changerCred(req, cred))
  {
    fuse_reply_err(req, EIO);
    return;
  }
  // Tests: a change held while it is being served.
  holdWhileTestFault("setattrHold");
  RequestScope scope(req);
  void *nodeP = use.e.nodeP;
  SetattrPlan plan;
  int rc = planSetattr(req, m, nodeP, attr, toSet, fi, cred, plan);
  if (rc == 0)
    rc = applySetattr(m, nodeP, attr, fi, cred, plan);
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  cxiVattr_t va;
  rc = getattrOf(m, nodeP, va);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  showAclGroupBits(m, nodeP, va);
  struct stat st;
  toStat(va, ino, st);
  m.sharedDirs.changed(ino);
  fuse_reply_attr(req, &st, attrSecondsOf(m, va));
  if ((toSet & FUSE_SET_ATTR_MODE) && S_ISDIR(va.va_mode))
    searchChanged(m, ino);
}

}  // namespace cxi
