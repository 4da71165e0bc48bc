// The extended-attribute requests, POSIX ACLs among them.
#include "qx/cxi/FuseOps.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FusePosixAcl.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/FuseXattr.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/cxi.h"

namespace cxi {

namespace {

// The extended-attribute calls run the module's file-control commands on
// the node, for the caller; ENOSYS never goes back (the kernel would stop
// asking for good).  Only a change has the module check the caller's
// access, with the whole credential; a read or a list of names is
// decided by the uid alone, so the supplementary groups, read from /proc
// and most of such a call's cost (`ls -l` reads one attribute of every
// file), are left unread for it.  The kernel fetches a POSIX ACL itself
// for the permission checks of anyone and keeps it for all callers, so
// what a read of one answers must not depend on the caller: ACLs are
// read as the superuser (only an NFSv4 ACL's own read right would have
// told callers apart, and the kernel shows every caller the POSIX ACL it
// keeps).
template <class Fn>
void xattrRequest(fuse_req_t req, fuse_ino_t ino, bool wholeCred, Fn fn)
{
  HostMount &m = *mountOf(req);
  // An attribute request holds no page of the node: the kernel asks it
  // with none locked and its write-backs free.
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, wholeCred ? &cred : nullptr))
    return;
  // Tests: an attribute request held while it is served.
  holdWhileTestFault("xattrHold");
  if (!wholeCred)
    plainCred(req, cred);
  RequestScope scope(req);
  const fusexattr::FattrRunner run = [&](int cmd, void *dataP) {
    int rc = callModule(slot::kovaFattr, [&] {
      return slotOf<kovaFattrEntry_t>(slot::kovaFattr)(m.vfsP, use.e.nodeP, nullptr, 0, cmd, dataP, nullptr,
                                                  cred.data());
    });
    return rc == ENOSYS ? EOPNOTSUPP : rc < 0 ? -rc : rc;
  };
  // The POSIX ACL names are the module's ACL slots.
  const uint32_t superUser[3] = {0, 0, 0};
  const fuseacl::AclRunner aclRun = [&](bool put, int flags, void *bufP) {
    const int aclSlot = put ? slot::kovaPutAcl : slot::kovaGetAcl;
    int rc = callModule(aclSlot, [&] {
      return put ? slotOf<kovaPutAclEntry_t>(aclSlot)(m.vfsP, use.e.nodeP, flags, bufP, cred.data())
                 : slotOf<kovaGetAclEntry_t>(aclSlot)(m.vfsP, use.e.nodeP, flags, bufP, superUser);
    });
    return rc == ENOSYS ? EOPNOTSUPP : rc < 0 ? -rc : rc;
  };
  fn(run, aclRun, fuse_req_ctx(req)->uid == 0);
}

}  // namespace

// Asked and removed as the superuser, in the module's checks of the
// credential and of the calling context alike: the caller may not read
// the attribute, and a write of anyone's takes it, as Linux takes it.  A
// mount without the attribute requests (a test build's floor) keeps
// none, as a file system without attributes.
int dropFileCapability(HostMount &m, void *nodeP)
{
  static const uint32_t superUser[3] = {0, 0, 0};
  if (!m.xattrOps)
    return 0;
  Context *ctxP = current();
  const uid_t callerUid = ctxP != nullptr ? ctxP->uid : 0;
  if (ctxP != nullptr)
    ctxP->uid = 0;
  const fusexattr::FattrRunner run = [&](int cmd, void *dataP) {
    int rc = callModule(slot::kovaFattr, [&] {
      return slotOf<kovaFattrEntry_t>(slot::kovaFattr)(m.vfsP, nodeP, nullptr, 0, cmd, dataP, nullptr, superUser);
    });
    return rc == ENOSYS ? EOPNOTSUPP : rc < 0 ? -rc : rc;
  };
  const int rc = fusexattr::remove(run, "security.capability", true);
  if (ctxP != nullptr)
    ctxP->uid = callerUid;
  // None kept, or none the file system keeps.
  return rc == ENODATA || rc == EOPNOTSUPP ? 0 : rc;
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
  VfsCallStat stat(kVfsStatGetxattr);
  xattrRequest(req, ino, false,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    std::string value;
    size_t len = 0;
    const int aclType = fuseacl::aclTypeOfName(name);
    const int rc = aclType != 0 ? fuseacl::get(aclRun, aclType, size, &value, &len)
                                : fusexattr::get(run, name, superUser, size, &value, &len);
    if (rc != 0)
      fuse_reply_err(req, replyErrno(rc));
    else if (size == 0)
      fuse_reply_xattr(req, len);
    else
      fuse_reply_buf(req, value.data(), value.size());
  });
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
  xattrRequest(req, ino, true,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    const int aclType = fuseacl::aclTypeOfName(name);
    const int rc = aclType != 0 ? fuseacl::set(aclRun, aclType, value, size)
                                : fusexattr::set(run, name, superUser, value, size, flags);
    fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
  });
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
  VfsCallStat stat(kVfsStatListxattr);
  xattrRequest(req, ino, false,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    // The ACLs the file has are listed first, then its attributes.
    std::string names, plain;
    size_t len = 0;
    int rc = fuseacl::names(aclRun, &names);
    if (rc == 0)
      rc = fusexattr::list(run, superUser, SIZE_MAX, &plain, &len);
    names += plain;
    len = names.size();
    if (rc == 0 && size != 0 && len > size)
      rc = ERANGE;
    if (rc != 0)
      fuse_reply_err(req, replyErrno(rc));
    else if (size == 0)
      fuse_reply_xattr(req, len);
    else
      fuse_reply_buf(req, names.data(), names.size());
  });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
  xattrRequest(req, ino, true,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    const int aclType = fuseacl::aclTypeOfName(name);
    const int rc = aclType != 0 ? fuseacl::remove(aclRun, aclType) : fusexattr::remove(run, name, superUser);
    fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
  });
}

}  // namespace cxi
