// The requests on names: lookup, the makes of nodes (mkdir, mknod, symlink,
// create), their removes, link, rename and readlink.
#include "qx/cxi/FuseOps.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fuse.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/SharedDirs.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/kxNameLimits.h"

namespace cxi {

namespace {

// Names the module could never hold are refused before any request (the
// kernel passes names up to 1,024 bytes).
bool nameTooLong(const char *name)
{
  return strnlen(name, kMaxNameLen + 1) > kMaxNameLen;
}

// A name the kernel may keep as found: the directory (0: none), and the
// count of reported changes (SharedDirs::epoch) from before the directory
// was judged open to every caller's search.  A change reported since, up
// to the name's record, has the kernel not keep it: the record would have
// come too late for the change's forgetting.  The directory is in use
// (SharedDirs::Use) meanwhile, so that its changes count.
struct KeptName
{
  uint64_t dirId = 0;
  const char *name = nullptr;
  uint64_t since = 0;
};

bool replyNewNode(fuse_req_t req, HostMount &m, void *nodeP, void *osNodeP, int ino, KeptName keep = {},
                  bool inSnapshot = false, const cxiVattr_t *knownP = nullptr);
int lookupNode(HostMount &m, void *dirNodeP, const char *name, std::vector<uint32_t> &cred, void **osNodePP,
               void **nodePP, int *inoP, cxiVattr_t *vaP = nullptr);

// Whether every caller may search the directory (its mode gives search
// to owner, group and others, and no ACL decides): only then is a
// lookup's answer the same for all, and the kernel may keep it for every
// caller.  Not a volatile directory, whose names may change without the
// module's word.
bool searchableByAll(HostMount &m, void *dirNodeP)
{
  cxiVattr_t va;
  return getattrOf(m, dirNodeP, va) == 0 && S_ISDIR(va.va_mode) && (va.va_mode & 0111) == 0111 &&
         (va.va_xflags & 3u) == 0;
}

// The file a node id names by itself, as a file handle carries it: the
// inode number and snapshot id; false for a node id no file has by
// default (a moved one, a snapshot's root or link directory), which only
// an entry held now could name.
bool fileOfNodeId(HostMount &m, uint64_t nodeId, uint32_t *extInoP, int32_t *snapIdP)
{
  uint32_t snapKey = 0;
  uint32_t extIno = 0;
  if (OsInodeTable::isSnapshotNodeId(nodeId))
  {
    snapKey = static_cast<uint32_t>(nodeId >> 32) & 0x7FFFFFFFu;
    extIno = static_cast<uint32_t>(nodeId);
    // The largest key is the link directories', which have no number.
    if (snapKey == 0 || snapKey == 0x7FFFFFFFu)
      return false;
  }
  else if (nodeId <= UINT32_MAX)
    extIno = m.inodes.extInoOf(nodeId);
  if (extIno == 0 || extIno >= kSnapRootNumbers)
    return false;
  *extInoP = extIno;
  *snapIdP = static_cast<int32_t>(snapKey);
  return true;
}

// A lookup of "." in a node the kernel may hold no more: the kernel turns
// a file handle into its file this way (an open by handle, an NFS export),
// for a file that no lookup through the mount brought here since the
// mount began.  The module reads the file by its number and makes its
// node; the kernel checks the handle's generation against the answer's.
void lookupByNumber(fuse_req_t req, HostMount &m, uint64_t nodeId)
{
  uint32_t extIno = 0;
  int32_t snapId = 0;
  if (!fileOfNodeId(m, nodeId, &extIno, &snapId))
  {
    fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req);
  VfsCallStat stat(kVfsStatLookup);
  kovaNodeCreateArgs args = {extIno, extIno, snapId, -1, nullptr, 0};
  void *osNodeP = nullptr, *nodeP = nullptr;
  int rc = callModule(slot::kovaInodeRead, [&] {
    return slotOf<kovaInodeReadEntry_t>(slot::kovaInodeRead)(m.vfsP, &osNodeP, &nodeP, extIno, &args);
  });
  // A number no file has now names nothing the handle could mean.
  if (rc == ENOENT)
    rc = ESTALE;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  replyNewNode(req, m, nodeP, osNodeP, static_cast<int>(extIno), KeptName{}, snapId != 0);
}

}  // namespace

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
  HostMount &m = *mountOf(req);
  // No name of a directory is ".": the kernel asks for the node itself.
  if (strcmp(name, ".") == 0)
  {
    lookupByNumber(req, m, parent);
    return;
  }
  NodeUse dir(m, parent, OsInodeTable::Paging::none);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  if (nameTooLong(name))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  RequestScope scope(req);
  VfsCallStat stat(kVfsStatLookup);
  // The module checks the caller's search permission on the directory.
  // Where every caller may search, the answer is the same for all: the
  // kernel may keep it, and the caller's supplementary groups (read from
  // /proc, the dearest part of a lookup) cannot change it.  If the
  // directory's attributes changed while the lookup ran, it runs once
  // more with the caller's whole credential.
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = 0;
  bool forAll = false;
  uint64_t since = 0;
  cxiVattr_t va = {};
  const SharedDirs::Use dirUse(m.sharedDirs, parent);
  for (int pass = 0; pass < 2; pass++)
  {
    since = m.sharedDirs.epoch();
    const int known = pass == 0 ? m.sharedDirs.known(parent) : -1;
    forAll = known < 0 ? searchableByAll(m, dir.e.nodeP) : known == 1;
    if (known < 0)
      m.sharedDirs.remember(parent, forAll, since);
    std::vector<uint32_t> cred;
    if (forAll && pass == 0)
      plainCred(req, cred);
    else if (!callerCred(req, cred))
    {
      fuse_reply_err(req, EIO);
      return;
    }
    rc = lookupNode(m, dir.e.nodeP, name, cred, &osNodeP, &nodeP, &ino, &va);
    if (!forAll || pass == 1 || m.sharedDirs.epoch() == since)
      break;
    if (rc == 0)
      releNode(m, nodeP, osNodeP);
    osNodeP = nodeP = nullptr;
    ino = -1;
  }
  forAll = forAll && (rc == 0 || rc == ENOENT);
  if (rc == ENOENT && forAll && m.negatives.add(parent, name))
  {
    // A missing name the kernel keeps for a while: looked up again, it
    // reaches neither the module nor the daemon.
    struct fuse_entry_param e = {};
    e.ino = 0;
    e.entry_timeout = kNegativeEntrySeconds;
    fuse_reply_entry(req, &e);
    return;
  }
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  replyNewNode(req, m, nodeP, osNodeP, ino, forAll ? KeptName{parent, name, since} : KeptName{},
               dir.e.snapKey != 0, &va);
}

namespace {

// The kernel keeps the entry's name for a while (see KeptName), recorded
// so that the module's word has the kernel forget it.
void keepFoundName(HostMount &m, const KeptName &keep, struct fuse_entry_param &e)
{
  if (keep.dirId == 0 || !m.expiresNames.load(std::memory_order_relaxed) ||
      !m.found.add(keep.dirId, keep.name, e.ino, m.inodes.lifeOf(keep.dirId)))
    return;
  if (m.sharedDirs.epoch() == keep.since)
    e.entry_timeout = keptSeconds(m, kEntrySeconds);
  else
    (void)m.found.take(keep.dirId, keep.name);
}

// Whether the kernel may keep a name a request has just made in a
// directory, as one a lookup found there: only where every caller may
// search it.  Judged after the request's own change of the directory,
// with the directory in use (SharedDirs::Use) until the answer.
KeptName madeNameKeep(HostMount &m, uint64_t dirId, void *dirNodeP, const char *name)
{
  const uint64_t since = m.sharedDirs.epoch();
  const int known = m.sharedDirs.known(dirId);
  const bool forAll = known < 0 ? searchableByAll(m, dirNodeP) : known == 1;
  if (known < 0)
    m.sharedDirs.remember(dirId, forAll, since);
  return forAll ? KeptName{dirId, name, since} : KeptName{};
}

// Answers a request that made a node (one reference from the module) with
// the node's entry.  The reference becomes the kernel's lookup count.
// A name in a directory every caller may search (keep) is kept by the
// kernel for a while.  inSnapshot as newEntry's.  True when the kernel
// has the entry.
bool replyNewNode(fuse_req_t req, HostMount &m, void *nodeP, void *osNodeP, int ino, KeptName keep,
                  bool inSnapshot, const cxiVattr_t *knownP)
{
  struct fuse_entry_param e;
  int rc = newEntry(m, nodeP, ino, e, inSnapshot, knownP);
  if (rc != 0)
  {
    if (nodeP != nullptr)
      releNode(m, nodeP, osNodeP);
    fuse_reply_err(req, replyErrno(rc));
    return false;
  }
  keepFoundName(m, keep, e);
  if (fuse_reply_entry(req, &e) == 0)
    return true;
  forgetEntry(m, e.ino);
  return false;
}

// The first step of a request that changes a name: the name checked
// before anything is asked, then the caller's credential.  False when the
// request has been answered.
bool nameChangeCred(fuse_req_t req, const char *name, std::vector<uint32_t> &cred)
{
  int rc = nameTooLong(name) ? ENAMETOOLONG : (callerCred(req, cred) ? 0 : EIO);
  if (rc != 0)
    fuse_reply_err(req, rc);
  return rc == 0;
}

// Whether the caller's supplementary groups can change whether it may add
// a name to a directory (write and search on it).  They cannot for root,
// for the directory's owner, for a caller whose own group is the
// directory's, nor where the group's write and search bits are the
// others'.  Reading the groups from /proc is a good part of a create's
// cost, so a create asks for them only where they count.
bool groupsDecideAnAdd(HostMount &m, void *dirNodeP, const struct fuse_ctx *fc)
{
  if (fc->uid == 0)
    return false;
  cxiVattr_t va;
  if (getattrOf(m, dirNodeP, va) != 0 || (va.va_xflags & 3u) != 0)
    return true;
  if (va.va_uid == fc->uid || va.va_gid == fc->gid)
    return false;
  return ((va.va_mode >> 3) & 3) != (va.va_mode & 3);
}

// The credential of a request that adds a name to a directory, and the
// call made with it: with the caller's ids alone where its groups cannot
// change the answer, and again with its whole credential should the
// directory's mode have changed meanwhile and the call been refused.
// onlyNew: the call fails on a name that exists (a create that may open
// an existing file checks that file's mode, for which the groups count).
// call(cred) answers the module's result; kAnswered once the request has
// been answered (groups that cannot be read).
constexpr int kAnswered = INT_MIN;

template <class Call>
int addNameCall(fuse_req_t req, HostMount &m, void *dirNodeP, bool onlyNew, Call call)
{
  std::vector<uint32_t> cred;
  if (onlyNew && !groupsDecideAnAdd(m, dirNodeP, fuse_req_ctx(req)))
  {
    plainCred(req, cred);
    int rc = call(cred.data());
    if (rc == 0 || (replyErrno(rc) != EACCES && replyErrno(rc) != EPERM))
      return rc;
  }
  if (!callerCred(req, cred))
  {
    fuse_reply_err(req, EIO);
    return kAnswered;
  }
  return call(cred.data());
}

// The module's lookup of a name (slot 37): the node with one reference.
int lookupNode(HostMount &m, void *dirNodeP, const char *name, std::vector<uint32_t> &cred, void **osNodePP,
               void **nodePP, int *inoP, cxiVattr_t *vaP)
{
  uint32_t v1 = 0, v2 = 0;
  if (vaP != nullptr)
    *vaP = {};
  int rc = callModule(slot::kovaLookup, [&] {
    return slotOf<kovaLookupEntry_t>(slot::kovaLookup)(m.vfsP, nullptr, dirNodeP, nullptr, name, vaP, cred.data(),
                                                       osNodePP, nodePP, inoP, &v1, &v2);
  });
  return rc == 0 && *nodePP == nullptr ? EIO : rc;
}

// The common path of the requests that make a node in a directory: the
// name checked before anything is asked, the caller's credential, then
// call(dirNodeP, cred, &osNodeP, &nodeP, &ino) in the module and the new
// node's entry as the answer.
template <class Call>
void makeNode(fuse_req_t req, fuse_ino_t parent, const char *name, Call call)
{
  HostMount &m = *mountOf(req);
  if (nameTooLong(name))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  NodeUse dir(m, parent, OsInodeTable::Paging::none);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  RequestScope scope(req);
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = addNameCall(req, m, dir.e.nodeP, true,
                       [&](const uint32_t *credP) { return call(m, dir.e.nodeP, credP, &osNodeP, &nodeP, &ino); });
  if (rc == kAnswered)
    return;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  const SharedDirs::Use dirUse(m.sharedDirs, parent);
  nameMade(m, parent, name, replyNewNode(req, m, nodeP, osNodeP, ino, madeNameKeep(m, parent, dir.e.nodeP, name)));
}

// The caller's creation mask, which the kernel leaves to the file system
// (see opInit): the module applies it only where the directory has no
// default ACL, whose mode limits a new object instead.
int callerUmask(fuse_req_t req)
{
  return static_cast<int>(fuse_req_ctx(req)->umask & 07777);
}

}  // namespace

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
  makeNode(req, parent, name, [&](HostMount &m, void *dirP, const void *credP, void **osPP, void **nodePP, int *inoP) {
    return callModule(slot::kovaMkdir, [&] {
      return slotOf<kovaMkdirEntry_t>(slot::kovaMkdir)(m.vfsP, dirP, nullptr, name, static_cast<int>(mode & 07777),
                                                       callerUmask(req), credP, osPP, nodePP, inoP);
    });
  });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
  makeNode(req, parent, name, [&](HostMount &m, void *dirP, const void *credP, void **osPP, void **nodePP, int *inoP) {
    return callModule(slot::kovaMknod, [&] {
      return slotOf<kovaMknodEntry_t>(slot::kovaMknod)(
          m.vfsP, dirP, inoP, nullptr, name, static_cast<int>(mode), callerUmask(req),
          static_cast<uint32_t>(static_cast<uint64_t>(rdev) >> 32), static_cast<uint32_t>(rdev), credP, osPP, nodePP);
    });
  });
}

void opSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
  makeNode(req, parent, name, [&](HostMount &m, void *dirP, const void *credP, void **osPP, void **nodePP, int *inoP) {
    return callModule(slot::kovaSymlink, [&] {
      return slotOf<kovaSymlinkEntry_t>(slot::kovaSymlink)(m.vfsP, dirP, nullptr, name, target, credP, osPP, nodePP,
                                                           inoP);
    });
  });
}

namespace {

// The common path of unlink and rmdir: the name checked first, the node
// the name denotes looked up in the module (slot 37), call(dirNodeP,
// nodeP, cred) in the module, and the lookup's reference given back.
template <class Call>
void removeNode(fuse_req_t req, fuse_ino_t parent, const char *name, Call call)
{
  HostMount &m = *mountOf(req);
  std::vector<uint32_t> cred;
  if (!nameChangeCred(req, name, cred))
    return;
  NodeUse dir(m, parent, OsInodeTable::Paging::none);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  RequestScope scope(req);
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = lookupNode(m, dir.e.nodeP, name, cred, &osNodeP, &nodeP, &ino);
  if (rc == 0)
  {
    // The kernel holds the removed node's lock as well as its directory's.
    NodeUse victim(m, m.inodes.nodeIdOfNode(nodeP), OsInodeTable::Paging::none);
    rc = call(m, dir.e.nodeP, nodeP, cred.data());
    releNode(m, nodeP, osNodeP);
  }
  fuse_reply_err(req, rc == 0 ? 0 : replyErrno(rc));
}

}  // namespace

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
  removeNode(req, parent, name, [&](HostMount &m, void *dirP, void *nodeP, const void *credP) {
    return callModule(slot::kovaRemove, [&] {
      return slotOf<kovaRemoveEntry_t>(slot::kovaRemove)(m.vfsP, nodeP, dirP, name, credP);
    });
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
  removeNode(req, parent, name, [&](HostMount &m, void *dirP, void *nodeP, const void *credP) {
    return callModule(slot::kovaRmdir, [&] {
      return slotOf<kovaRmdirEntry_t>(slot::kovaRmdir)(m.vfsP, nodeP, dirP, name, credP);
    });
  });
}

namespace {

// A link answers with the entry of the new name: the module's lookup of
// it (slot 37) gives the reference the kernel's lookup count stands for.
// Whether the kernel protects hard links (fs.protected_hardlinks), read
// at each link as the kernel reads it; unreadable counts as protected.
bool hardlinksProtected()
{
  int fd = open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return true;
  char c = '1';
  const ssize_t n = read(fd, &c, 1);
  close(fd);
  return n != 1 || c != '0';
}

// The kernel's protected-hardlinks rule lets a caller who does not own a
// file link it only when it may read and write it (it refuses sources
// that are not regular or are set-id itself).  The kernel asks it from
// the attributes it keeps; the module answers it here from the file as it
// is.  0, EPERM, or the question's own error.
int linkSourceCheck(HostMount &m, fuse_req_t req, void *nodeP, const std::vector<uint32_t> &cred)
{
  const uid_t uid = fuse_req_ctx(req)->uid;
  if (uid == 0 || !hardlinksProtected())
    return 0;
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  if (rc != 0 || va.va_uid == uid)
    return rc;
  rc = layerAccessCheck(m, nodeP, R_OK | W_OK, cred);
  return rc == EACCES ? EPERM : rc;
}

}  // namespace

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char *newName)
{
  HostMount &m = *mountOf(req);
  std::vector<uint32_t> cred;
  if (!nameChangeCred(req, newName, cred))
    return;
  NodeUse file(m, ino, OsInodeTable::Paging::none);
  NodeUse dir(m, newParent, OsInodeTable::Paging::none);
  if (!file.ok || !dir.ok)
  {
    fuse_reply_err(req, ESTALE);
    return;
  }
  // Tests: a new name of a file held while it is served.
  holdWhileTestFault("linkHold");
  RequestScope scope(req);
  int rc = linkSourceCheck(m, req, file.e.nodeP, cred);
  if (rc == 0)
    rc = callModule(slot::kovaLink, [&] {
      return slotOf<kovaLinkEntry_t>(slot::kovaLink)(m.vfsP, file.e.nodeP, dir.e.nodeP, nullptr, newName, cred.data());
    });
  void *osNodeP = nullptr, *nodeP = nullptr;
  int newIno = -1;
  if (rc == 0)
    rc = lookupNode(m, dir.e.nodeP, newName, cred, &osNodeP, &nodeP, &newIno);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  const SharedDirs::Use dirUse(m.sharedDirs, newParent);
  nameMade(m, newParent, newName,
           replyNewNode(req, m, nodeP, osNodeP, newIno, madeNameKeep(m, newParent, dir.e.nodeP, newName)));
}

// A rename names its file and the one it replaces by the module's lookups
// (no file at the new name: none replaced).  Exchange and no-replace are
// not offered: any flag is EINVAL.
void opRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newParent, const char *newName,
              unsigned int flags)
{
  HostMount &m = *mountOf(req);
  if (flags != 0)
  {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (nameTooLong(name) || nameTooLong(newName))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  NodeUse src(m, parent, OsInodeTable::Paging::none);
  NodeUse tgt(m, newParent, OsInodeTable::Paging::none);
  if (!src.ok || !tgt.ok)
  {
    fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req);
  auto attempt = [&](std::vector<uint32_t> &cred) {
    void *srcOsP = nullptr, *srcP = nullptr, *tgtOsP = nullptr, *tgtP = nullptr;
    int ino = -1;
    int rc = lookupNode(m, src.e.nodeP, name, cred, &srcOsP, &srcP, &ino);
    if (rc != 0)
      return rc;
    // The kernel holds the moved node's lock as well as its directories'.
    NodeUse moved(m, m.inodes.nodeIdOfNode(srcP), OsInodeTable::Paging::none);
    int trc = lookupNode(m, tgt.e.nodeP, newName, cred, &tgtOsP, &tgtP, &ino);
    if (trc != 0 && trc != ENOENT)
      rc = trc;
    if (rc == 0)
      rc = callModule(slot::kovaRename, [&] {
        return slotOf<kovaRenameEntry_t>(slot::kovaRename)(m.vfsP, srcP, src.e.nodeP, name, trc == 0 ? tgtP : nullptr,
                                                           tgt.e.nodeP, newName, cred.data());
      });
    if (trc == 0)
      releNode(m, tgtP, tgtOsP);
    releNode(m, srcP, srcOsP);
    return rc;
  };
  // A rename takes a name from one directory and adds one to another: the
  // caller's groups are read only where they can change whether it may
  // (as for a create), and again should a refusal come with the ids alone
  // (a directory's mode changed meanwhile).  A refused rename changed
  // nothing.
  std::vector<uint32_t> cred;
  int rc = EACCES;
  const struct fuse_ctx *fc = fuse_req_ctx(req);
  // Within one directory its attributes are asked once.
  const bool plain = !groupsDecideAnAdd(m, src.e.nodeP, fc) &&
                     (tgt.e.nodeP == src.e.nodeP || !groupsDecideAnAdd(m, tgt.e.nodeP, fc));
  if (plain)
  {
    plainCred(req, cred);
    rc = attempt(cred);
  }
  if (!plain || replyErrno(rc) == EACCES || replyErrno(rc) == EPERM)
  {
    if (!callerCred(req, cred))
    {
      fuse_reply_err(req, EIO);
      return;
    }
    rc = attempt(cred);
  }
  const bool answered = fuse_reply_err(req, rc == 0 ? 0 : replyErrno(rc)) == 0;
  if (rc == 0)
  {
    const bool told = nameMade(m, newParent, newName, answered);
    // The kernel moves its entry to the new name with the time it had.
    // Within one directory, open to the same callers, the record follows
    // it; another directory may not be open to every caller, and the
    // record would name the old place: the kernel asks again.
    if (answered && parent == newParent)
      (void)m.found.rename(parent, name, newName);
    else
    {
      (void)m.found.take(newParent, newName);
      if (m.found.take(parent, name) && !told)
        forgetNames(m, {{newParent, newName}}, false);
    }
  }
}

namespace {

// A time the kernel keeps what it was told, in a reply's two fields (a
// negative time counts as none).
void fuseTimeout(double t, uint64_t &sec, uint32_t &nsec)
{
  t = std::clamp(t, 0.0, 1e9);
  sec = static_cast<uint64_t>(t);
  nsec = static_cast<uint32_t>(std::min((t - static_cast<double>(sec)) * 1e9, 999999999.0));
}

// The create's reply: the entry, then the open record as an open's reply
// carries it (direct I/O with parallel direct writes), which the
// library's own create reply has no field for.
int replyCreateParallel(fuse_req_t req, const struct fuse_entry_param &e, uint64_t fh)
{
  struct
  {
    struct fuse_entry_out entry;
    struct fuse_open_out open;
  } arg = {};
  const struct stat &st = e.attr;
  arg.entry.nodeid = e.ino;
  arg.entry.generation = e.generation;
  // As long as a lookup's answer would be kept: a create answered with
  // none had every stat of the new file ask again.
  fuseTimeout(e.entry_timeout, arg.entry.entry_valid, arg.entry.entry_valid_nsec);
  fuseTimeout(e.attr_timeout, arg.entry.attr_valid, arg.entry.attr_valid_nsec);
  struct fuse_attr &a = arg.entry.attr;
  a.ino = st.st_ino;
  a.size = static_cast<uint64_t>(st.st_size);
  a.blocks = static_cast<uint64_t>(st.st_blocks);
  a.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  a.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  a.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  a.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  a.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  a.mode = st.st_mode;
  a.nlink = static_cast<uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.rdev = static_cast<uint32_t>(st.st_rdev);
  a.blksize = static_cast<uint32_t>(st.st_blksize);
  arg.open.fh = fh;
  arg.open.open_flags = FOPEN_DIRECT_IO | FOPEN_PARALLEL_DIRECT_WRITES;
  return fuse_reply_buf(req, reinterpret_cast<const char *>(&arg), sizeof arg);
}

// What a truncating open takes (as opOpen): a create without O_EXCL that
// finds the file empties it with O_TRUNC, and takes the file's capability
// and, from a caller without CAP_FSETID, its set-id bits.  The module does
// not say whether the file was found or made: a file made has no
// capability, and keeps the set-id bits its creator's mode asks for, so
// only the others go (a found file's first write takes those).  0 or a
// host errno.
int dropPrivsOfTruncatingCreate(fuse_req_t req, HostMount &m, void *nodeP, mode_t mode, int hostFlags)
{
  if ((hostFlags & O_TRUNC) == 0 || (hostFlags & O_EXCL) != 0)
    return 0;
  const uint32_t setIds = S_ISUID | S_ISGID;
  const uint32_t bits = callerDropsSetIds(req) ? setIds & ~static_cast<uint32_t>(mode) : 0;
  const int rc = dropPrivsOfWriter(req, m, nodeP, bits, nullptr);
  return rc == ENOSYS ? EOPNOTSUPP : rc;
}

}  // namespace

// An open with O_CREAT of a name the kernel does not know is one request
// of the module (slot 34): it creates the file, or finds the file that
// has the name meanwhile, and opens it (as the caller's permission on
// that file allows: the daemon's create checks it, since no open check
// of the layer saw it), with the flags as opOpen maps them; the reply is
// the entry with the per-open record as the handle.
// O_EXCL of a name that exists is answered by the kernel itself.
void opCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  if (nameTooLong(name))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  NodeUse dir(m, parent, OsInodeTable::Paging::none);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  RequestScope scope(req);
#ifdef KOVA_TEST_HOOKS
  if (holdCreateIfAsked(name))
  {
    fuse_reply_none(req);
    return;
  }
#endif
  const int flags = moduleOpenFlags(fi->flags);
  void *osNodeP = nullptr, *nodeP = nullptr, *vinfoP = nullptr;
  int ino = -1;
  int rc = addNameCall(req, m, dir.e.nodeP, (fi->flags & O_EXCL) != 0, [&](const uint32_t *credP) {
    return callModule(slot::kovaCreate, [&] {
      return slotOf<kovaCreateEntry_t>(slot::kovaCreate)(m.vfsP, dir.e.nodeP, &ino, 0xFFFFFFFFu, flags, nullptr, name,
                                                         static_cast<int>(mode), callerUmask(req), credP, &osNodeP,
                                                         &nodeP, &vinfoP);
    });
  });
  if (rc == kAnswered)
    return;
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct fuse_entry_param e;
  // Before the entry, whose attributes the kernel keeps.
  rc = dropPrivsOfTruncatingCreate(req, m, nodeP, mode, fi->flags);
  if (rc == 0)
    rc = newEntry(m, nodeP, ino, e);
  if (rc != 0)
  {
    int crc = closeRecord(m, nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of a create not handed over answered %d", m.id, crc);
    releNode(m, nodeP, osNodeP);
    fuse_reply_err(req, replyErrno(rc));
    // The file was made all the same.
    nameMade(m, parent, name, false);
    return;
  }
  const SharedDirs::Use dirUse(m.sharedDirs, parent);
  keepFoundName(m, madeNameKeep(m, parent, dir.e.nodeP, name), e);
  m.keepOpenFlags(reinterpret_cast<uint64_t>(vinfoP), fi->flags, fuse_req_ctx(req)->uid, fuse_req_ctx(req)->gid,
                  e.ino);
  const bool answered = replyCreateParallel(req, e, reinterpret_cast<uint64_t>(vinfoP)) == 0;
  if (!answered)
  {
    // The creator is gone (interrupted): its open is ended here; the file
    // stays.
    m.dropOpenFlags(reinterpret_cast<uint64_t>(vinfoP));
    int crc = closeRecord(m, nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of a create not handed over answered %d", m.id, crc);
    forgetEntry(m, e.ino);
  }
  nameMade(m, parent, name, answered);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
  HostMount &m = *mountOf(req);
  // The kernel keeps no link target in pages: the request holds none.
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  if (!startNodeRequest(req, use, nullptr))
    return;
  RequestScope scope(req);
  // The longest target a link holds, one byte more to see a longer one
  // (which a disk may hold but no path can name), and the NUL.
  char target[kMaxLinkTargetLen + 2];
  cxiIovec_t iov = {target, sizeof target - 1};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(sizeof target - 1);
  int rc = callModule(slot::kovaReadlink, [&] {
    return slotOf<kovaReadlinkEntry_t>(slot::kovaReadlink)(m.vfsP, use.e.nodeP, &uio);
  });
  size_t n = sizeof target - 1 - static_cast<size_t>(uio.uio_resid);
  if (rc == 0 && n > static_cast<size_t>(kMaxLinkTargetLen))
    rc = ENAMETOOLONG;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

}  // namespace cxi
