// The file-control commands of callers on their descriptors of files of
// the mounts, and the ioctl by which the layer resolves such a descriptor;
// the path commands on their O_PATH descriptors, resolved by stat.
#include "qx/cxi/FuseSession.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qx/cxi/CallerCred.h"
#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseOps.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/cxi.h"

namespace cxi {

namespace {

// What the layer asks of its own mount to resolve a descriptor that a
// file-control caller names: the open's node and handle.
struct OpenQuery
{
  uint64_t nodeId;
  uint64_t fh;  // 0 for a directory
};
constexpr unsigned int kOpenQueryIoctl = _IOR(0xB5, 53, OpenQuery);

}  // namespace

// Only the layer itself asks; every other ioctl on the mount is not one
// of this file system's.
void opIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, struct fuse_file_info *fi, unsigned flags,
             const void *, size_t, size_t outSize)
{
  // The request carries the asking thread's id.
  const std::string asker = "/proc/self/task/" + std::to_string(fuse_req_ctx(req)->pid);
  if (cmd != kOpenQueryIoctl || outSize != sizeof(OpenQuery) || fi == nullptr || access(asker.c_str(), F_OK) != 0)
  {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  OpenQuery q{ino, (flags & FUSE_IOCTL_DIR) != 0 ? 0 : fi->fh};
  fuse_reply_ioctl(req, 0, &q, sizeof q);
}

namespace {

// The mount id of one of this process's descriptors, from its fdinfo; -1
// when it cannot be read.
int mountIdOfFd(int fd)
{
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 7, "mnt_id:") == 0)
      return atoi(line.c_str() + 7);
  return -1;
}

// A descriptor of a caller's, duplicated into this process; -1 with errno.
int callerFd(pid_t pid, int fd)
{
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0)
    return -1;
  int mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidFd, fd, 0));
  const int saved = errno;
  close(pidFd);
  errno = saved;
  return mine;
}

// The mount of an O_PATH descriptor's file and the file's node id: the
// FUSE mount's device is major 0 with its connection's number as minor.
// EINVAL for a file of no mount of this layer.
int pathTarget(int mine, std::shared_ptr<HostMount> *mP, uint64_t *nodeIdP)
{
  struct stat st = {};
  if (fstat(mine, &st) != 0)
    return errno;
  if (major(st.st_dev) != 0)
    return EINVAL;
  std::vector<std::shared_ptr<HostMount>> list;
  {
    std::lock_guard<std::mutex> g(mountsLock);
    for (auto &[id, hm] : mounts)
      list.push_back(hm);
  }
  for (auto &hm : list)
  {
    std::lock_guard<std::mutex> g(hm->lock);
    if (hm->kernelConn >= 0 && minor(st.st_dev) == static_cast<unsigned>(hm->kernelConn) && hm->kernelReachable())
      *mP = hm;
  }
  if (*mP == nullptr)
    return EINVAL;
  // A snapshot's file shows its node id; an active file its inode number.
  const uint64_t ino = st.st_ino;
  if (OsInodeTable::isSnapshotNodeId(ino))
    *nodeIdP = ino;
  else if (ino <= UINT32_MAX)
    *nodeIdP = (*mP)->inodes.nodeIdOf(static_cast<uint32_t>(ino));
  else
    return EINVAL;
  return *nodeIdP != 0 ? 0 : EINVAL;
}

}  // namespace

int vfsPathControl(unsigned cmd, int fd, uint64_t w1, uint64_t w2)
{
  // The file-control entry's remote stat, the one path command built.
  constexpr uint64_t kRemoteStat = 22;
  Context *c = current();
  if (c == nullptr || c->kernel)
    return EINVAL;
  if ((cmd != kPathCmdAttr && cmd != kPathCmdGetAcl && cmd != kPathCmdPutAcl) ||
      (cmd == kPathCmdAttr && w1 != kRemoteStat))
    return EINVAL;
  const int mine = callerFd(c->pid, fd);
  if (mine < 0)
    return EBADF;
  std::shared_ptr<HostMount> m;
  uint64_t nodeId = 0;
  int rc = pathTarget(mine, &m, &nodeId);
  std::vector<uint32_t> cred;
  if (rc == 0 && !cxi::processCred(c->pid, c->uid, c->gid, cred))
    rc = EIO;
  if (rc == 0)
  {
    // A control call, not the kernel's request: it holds no page.
    NodeUse use(*m, nodeId, OsInodeTable::Paging::none);
    void *dataP = reinterpret_cast<void *>(static_cast<uintptr_t>(w2));
    const int flags = static_cast<int>(static_cast<uint32_t>(w1));
    if (!use.ok)
      rc = ESTALE;
    else if (cmd == kPathCmdAttr)
      rc = callModule(slot::kovaFattr, [&] {
        return slotOf<kovaFattrEntry_t>(slot::kovaFattr)(m->vfsP, use.e.nodeP, nullptr, 0, static_cast<int>(w1), dataP,
                                                         nullptr, cred.data());
      });
    else if (cmd == kPathCmdGetAcl)
      rc = callModule(slot::kovaGetAcl, [&] {
        return slotOf<kovaGetAclEntry_t>(slot::kovaGetAcl)(m->vfsP, use.e.nodeP, flags, dataP, cred.data());
      });
    else
      rc = callModule(slot::kovaPutAcl, [&] {
        return slotOf<kovaPutAclEntry_t>(slot::kovaPutAcl)(m->vfsP, use.e.nodeP, flags, dataP, cred.data());
      });
  }
  close(mine);
  return rc;
}

namespace {

// What cxiPathToVfsP holds until cxiPathRel: the mount and the node.
struct PathRef
{
  PathRef(std::shared_ptr<HostMount> mount, uint64_t nodeId)
    : m(std::move(mount)), use(*m, nodeId, OsInodeTable::Paging::none)
  {
  }
  std::shared_ptr<HostMount> m;
  NodeUse use;
};

// The file behind `fd` (closed here) held for the caller: the mount of
// this layer it lies in and the module's node of it, until the reference
// goes.
int holdTarget(int fd, void **vfsPP, void **nodePP, void **refPP)
{
  std::shared_ptr<HostMount> m;
  uint64_t nodeId = 0;
  const int rc = pathTarget(fd, &m, &nodeId);
  close(fd);
  if (rc != 0)
    return rc;
  auto *refP = new (std::nothrow) PathRef(m, nodeId);
  if (refP == nullptr)
    return ENOMEM;
  if (!refP->use.ok)
  {
    delete refP;
    return ESTALE;
  }
  *vfsPP = refP->m->vfsP;
  *nodePP = refP->use.e.nodeP;
  *refPP = refP;
  return 0;
}

}  // namespace

int vfsQuotaControl(int fd, int cmd, int id, uint64_t recordAddr)
{
  Context *c = current();
  if (c == nullptr || c->kernel)
    return EINVAL;
  const int mine = callerFd(c->pid, fd);
  if (mine < 0)
    return EBADF;
  std::shared_ptr<HostMount> m;
  uint64_t nodeId = 0;
  int rc = pathTarget(mine, &m, &nodeId) == 0 ? 0 : EBADF;
  close(mine);
  std::vector<uint32_t> cred;
  if (rc == 0 && !cxi::processCred(c->pid, c->uid, c->gid, cred))
    rc = EIO;
  if (rc == 0)
    rc = callModule(slot::kovaQuotactl, [&] {
      return slotOf<kovaQuotactlEntry_t>(slot::kovaQuotactl)(
          m->vfsP, cmd, id, reinterpret_cast<void *>(static_cast<uintptr_t>(recordAddr)), cred.data());
    });
  return rc;
}

int vfsFileControl(int fd, int cmd, uint64_t dataAddr, uint64_t resultAddr)
{
  Context *c = current();
  if (c == nullptr || c->kernel)
    return EINVAL;
  const int mine = callerFd(c->pid, fd);
  if (mine < 0)
    return EBADF;
  std::vector<std::shared_ptr<HostMount>> list;
  {
    std::lock_guard<std::mutex> g(mountsLock);
    for (auto &[id, hm] : mounts)
      list.push_back(hm);
  }
  std::shared_ptr<HostMount> m;
  const int mountId = mountIdOfFd(mine);
  for (auto &hm : list)
  {
    std::lock_guard<std::mutex> g(hm->lock);
    if (mountId >= 0 && hm->kernelMountId == mountId && hm->kernelReachable())
      m = hm;
  }
  // Only an open of a file of this system's mounts is resolved.
  OpenQuery q{};
  int rc = m == nullptr ? EINVAL : ioctl(mine, kOpenQueryIoctl, &q) == 0 ? 0 : errno == ENOTTY ? EINVAL : errno;
  // The copy keeps the open, and with it the per-open record, alive
  // until the module is done, whatever the caller closes meanwhile.
  const int hostFlags = rc != 0 ? -1 : q.fh != 0 ? m->openFlagsOf(q.fh) : fcntl(mine, F_GETFL);
  std::vector<uint32_t> cred;
  if (rc == 0 && hostFlags == -1)
    rc = EBADF;
  if (rc == 0 && !cxi::processCred(c->pid, c->uid, c->gid, cred))
    rc = EIO;
  if (rc == 0)
  {
    NodeUse use(*m, q.nodeId, OsInodeTable::Paging::none);  // a control call: no page held
    void *vinfoP = reinterpret_cast<void *>(static_cast<uintptr_t>(q.fh));
    // A directory's open here keeps no per-open record of the module (its
    // listings need none); the command gets one made for this call.
    struct stat st = {};
    const bool dirOpen = use.ok && q.fh == 0 && fstat(mine, &st) == 0 && S_ISDIR(st.st_mode);
    if (dirOpen)
      rc = callModule(slot::kovaOpen, [&] {
        return slotOf<kovaOpenEntry_t>(slot::kovaOpen)(m->vfsP, use.e.nodeP, moduleOpenFlags(O_RDONLY), 0, 0, &vinfoP,
                                                       cred.data());
      });
    if (rc == 0)
      rc = !use.ok ? ESTALE : callModule(slot::kovaFattr, [&] {
        return slotOf<kovaFattrEntry_t>(slot::kovaFattr)(m->vfsP, use.e.nodeP, vinfoP, moduleOpenFlags(hostFlags), cmd,
                                                         reinterpret_cast<void *>(static_cast<uintptr_t>(dataAddr)),
                                                         reinterpret_cast<int *>(static_cast<uintptr_t>(resultAddr)),
                                                         cred.data());
      });
    if (dirOpen && vinfoP != nullptr)
      (void)closeRecord(*m, use.e.nodeP, moduleOpenFlags(O_RDONLY), vinfoP);
  }
  close(mine);
  return rc;
}

}  // namespace cxi

// A caller's path, resolved in the caller's root and working directory:
// the mount of this layer it lies in and the module's node of its file.
extern "C" int cxiPathToVfsP(const char *pathP, void **vfsPP, void **nodePP, void **refPP)
{
  using namespace cxi;
  *refPP = nullptr;
  Context *c = current();
  if (c == nullptr || c->kernel)
    return EINVAL;
  if (pathP == nullptr || *pathP == '\0')
    return ENOENT;
  const std::string where = "/proc/" + std::to_string(c->pid) + (pathP[0] == '/' ? "/root" : "/cwd/") + pathP;
  const int fd = open(where.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0)
    return errno;
  return holdTarget(fd, vfsPP, nodePP, refPP);
}

extern "C" void cxiPathRel(void *refP)
{
  delete static_cast<cxi::PathRef *>(refP);
}

// A caller's open descriptor, duplicated into this process for the
// lookup: the mount of its file and the module's node, held as a path
// reference is.
extern "C" int cxiGetFileAndVp(int fd, void **fileP, void **vfsPP, void **nodePP)
{
  using namespace cxi;
  *fileP = nullptr;
  Context *c = current();
  if (c == nullptr || c->kernel)
    return EINVAL;
  if (fd < 0)
    return EBADF;
  const int mine = callerFd(c->pid, fd);
  if (mine < 0)
    return EBADF;
  return holdTarget(mine, vfsPP, nodePP, fileP);
}

extern "C" void cxiReleaseFile(void *fileP)
{
  delete static_cast<cxi::PathRef *>(fileP);
}
