#include "qx/cxi/FuseSession.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseOps.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/MountHelper.h"
#include "qx/cxi/RecordLocks.h"
#include "qx/cxi/cxi.h"

static_assert(offsetof(cxiStatfs_t, f_bsize) == 24);
static_assert(offsetof(cxiStatfs_t, f_frsize) == 44);
static_assert(offsetof(cxiStatfs_t, f_mntonname) == 48);
static_assert(offsetof(cxiStatfs_t, f_fname) == 80);
static_assert(offsetof(cxiStatfs_t, f_namelen) == 112);

namespace cxi {

namespace {

// The longest device name, mount point and options the module takes.
constexpr size_t kMaxDevName = 255;
constexpr size_t kMaxMountPoint = 1024;
constexpr size_t kMaxOptions = 1026;

const char *stateName(MountState s)
{
  switch (s)
  {
    case MountState::mounting: return "mounting";
    case MountState::serving: return "serving";
    case MountState::detached: return "detached";
    case MountState::ended: return "ended";
  }
  return "?";
}

}  // namespace

std::mutex mountsLock;
std::map<int, std::shared_ptr<HostMount>> mounts;

namespace {

// Told, under mountsLock, whenever a mount leaves the table.
std::condition_variable mountsGone;
int nextMountId = 1;

thread_local bool onSyncThread = false;

}  // namespace

// The mounts as they are now, held, so their work runs without the table's
// lock.
std::vector<std::shared_ptr<HostMount>> mountsNow()
{
  std::lock_guard<std::mutex> g(mountsLock);
  std::vector<std::shared_ptr<HostMount>> all;
  for (auto &[id, m] : mounts)
    all.push_back(m);
  return all;
}

std::shared_ptr<HostMount> findMount(void *osFileSysP)
{
  std::lock_guard<std::mutex> g(mountsLock);
  for (auto &[id, m] : mounts)
    if (m.get() == osFileSysP)
      return m;
  return nullptr;
}

// The topmost mount at `dir` in this namespace: its mountinfo id, or -1;
// its file system type and its device's minor number when asked.
int topMountId(const std::string &dir, std::string *fsTypeP, int *minorP)
{
  std::ifstream in("/proc/self/mountinfo");
  int found = -1;
  for (std::string line; std::getline(in, line);)
  {
    std::istringstream l(line);
    int id = 0, parent = 0;
    std::string devno, root, point;
    if (!(l >> id >> parent >> devno >> root >> point) || point != dir)
      continue;
    found = id;
    if (minorP != nullptr)
    {
      size_t colon = devno.find(':');
      *minorP = colon == std::string::npos ? -1 : atoi(devno.c_str() + colon + 1);
    }
    if (fsTypeP != nullptr)
    {
      std::string w;
      while (l >> w && w != "-")
      {
      }
      l >> *fsTypeP;
    }
  }
  return found;
}

namespace {

// The periodic sync thread (FUSE has no sync of a whole file system).
std::mutex syncLock;
bool syncStarted = false;

void *syncMain(void *)
{
  KernelContextScope kctx;
  std::mutex idle;
  std::condition_variable never;
  for (;;)
  {
    {
      std::unique_lock<std::mutex> g(idle);
      never.wait_for(g, std::chrono::seconds(kSyncPeriodSeconds));
    }
    vfsSyncPass();
  }
  return nullptr;
}

void startSyncThread()
{
  std::lock_guard<std::mutex> g(syncLock);
  if (!syncStarted && startLowThread(syncMain, nullptr))
    syncStarted = true;
}

// The module's unmount of a mount, once (slot 41).
int moduleUnmount(HostMount &m, int force)
{
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.moduleUnmounted)
      return 0;
  }
  int rc = callModule(slot::kovaUnmount, [&] { return slotOf<kovaUnmountEntry_t>(slot::kovaUnmount)(m.vfsP, force); });
  if (rc == 0)
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.moduleUnmounted = true;
  }
  return rc;
}

// The end of a mount in the module: unmount, release every node it still
// has, finish (slots 41, 36, 42), with the DMAPI events around the
// unmount (slot 58).  An unmount request handed its phase-1 events over
// and learns the module's answer; a mount served until its kernel mount
// went from outside (umount, fusermount -u) counts as a forced unmount.
// Once.
void finishMount(HostMount &m)
{
  HostMount::UnmountEvents ev;
  int force = 0;
  bool handed, served;
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.finished)
      return;
    m.finished = true;
    handed = m.eventsHanded;
    ev = m.events;
    force = m.eventsForce;
    m.eventsHanded = false;
    m.events = {};
    served = m.state == MountState::serving && !m.moduleUnmounted;
  }
  KernelContextScope kctx;
  if (!handed && served)
  {
    force = 1;
    (void)unmountEventsBefore(m, force, ev);
  }
  // The kernel's session is over and forgets nothing more: the nodes it
  // still held (it sends forgets lazily and drops those pending at its
  // unmount) are released before the daemon's unmount, as an OS releases
  // its inodes first.  A removed file's node kept past it holds the
  // daemon's close of the file system busy, and the unmount never ends.
  for (const OsInodeTable::Gone &g : m.inodes.drainAllButRoot())
    letNodeGo(m, g.nodeP, g.unlinked);
  int rc = moduleUnmount(m, handed ? force : 0);
  if (rc != 0)
    hostLog("mount %d (%s): the module's unmount answered %d", m.id, m.dir.c_str(), rc);
  unmountEventsAfter(force, ev, rc);
  for (const OsInodeTable::Gone &g : m.inodes.drain())
    releNode(m, g.nodeP, g.nodeP == m.rootNodeP ? m.rootOSNodeP : nullptr);
  // The nodes the module let go at its unmount (those its NFS open cache
  // held) are released through the mount's record, before it goes.
  awaitNotifierDone(m);
  moduleManager().withModule([&] {
    dropRecordLocks(&m);
    if (kova_ops[slot::kovaFinishUnmount] != nullptr)
      slotOf<kovaFinishUnmountEntry_t>(slot::kovaFinishUnmount)(m.vfsP);
  });
  std::lock_guard<std::mutex> g(m.lock);
  m.vfsP = nullptr;
  m.unmountRc = rc;
  m.unmountAnswered = true;
  m.unmountDone.notify_all();
}

}  // namespace

void opStatfs(fuse_req_t req, fuse_ino_t ino)
{
  HostMount &m = *mountOf(req);
  RequestScope scope(req);
  cxiStatfs_t sf = {};
  int rc = callModule(slot::kovaStatfs, [&] { return slotOf<kovaStatfsEntry_t>(slot::kovaStatfs)(m.vfsP, &sf); });
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct statvfs sv = {};
  // Block counts are in file-system blocks: both sizes are the block size.
  sv.f_bsize = sf.f_bsize;
  sv.f_frsize = sf.f_bsize;
  sv.f_blocks = sf.f_blocks;
  sv.f_bfree = sf.f_bfree <= sf.f_blocks ? sf.f_bfree : sf.f_blocks;
  sv.f_bavail = sf.f_bavail <= sv.f_bfree ? sf.f_bavail : sv.f_bfree;
  sv.f_files = sf.f_files;
  sv.f_ffree = sf.f_ffree <= sf.f_files ? sf.f_ffree : sf.f_files;
  sv.f_favail = sv.f_ffree;
  sv.f_fsid = (static_cast<unsigned long>(sf.f_fsid[0]) << 32) | sf.f_fsid[1];
  sv.f_namemax = sf.f_namelen;
  fuse_reply_statfs(req, &sv);
}

namespace {

// Every open is a direct-I/O open of the kernel's (the module keeps the
// file's data coherent across nodes), and the kernel refuses a shared
// mapping of such a file unless the session allows it in the init
// reply's second flags word.  libfuse 3.14 does not know that flag, so
// the session's own reads and writes note the kernel's offer in the init
// request and add the flag to libfuse's reply.  Mapped pages are then
// the kernel's: faults arrive as reads, its write-back as writes.
constexpr uint32_t kInitExt = 1u << 30;
constexpr uint32_t kInitDirectIoAllowMmap2 = 1u << (36 - 32);
constexpr uint32_t kOpInit = 26;
// The same way the session takes over from the kernel the drop of set-id
// bits and of the capability attribute on writes, truncates and owner
// changes (which libfuse 3.14 does not know either): the kernel then asks
// the file's capability attribute once, not before every write, and
// marks the requests whose caller lacks CAP_FSETID (servedKillsSetIds).
// A kernel that does not offer it (protocol 7.33 brought it) keeps its
// own drops and asks as before.
constexpr uint32_t kKillPrivV2Minor = 33;

ssize_t sessionRead(int fd, void *buf, size_t len, void *userdata)
{
  const ssize_t n = read(fd, buf, len);
  if (n >= static_cast<ssize_t>(sizeof(struct fuse_in_header) + sizeof(struct fuse_init_in)))
  {
    struct fuse_in_header h;
    memcpy(&h, buf, sizeof h);
    if (h.opcode == kOpInit)
    {
      struct fuse_init_in in;
      memcpy(&in, static_cast<const char *>(buf) + sizeof h, sizeof in);
      auto *m = static_cast<HostMount *>(userdata);
      m->initOffersMmap.store((in.flags & kInitExt) != 0 && (in.flags2 & kInitDirectIoAllowMmap2) != 0);
      m->initOffersKillPriv.store(in.major == FUSE_KERNEL_VERSION && in.minor >= kKillPrivV2Minor &&
                                  (in.flags & FUSE_HANDLE_KILLPRIV_V2) != 0);
      m->initUnique.store(h.unique);
    }
  }
  return n;
}

ssize_t sessionWritev(int fd, struct iovec *iov, int count, void *userdata)
{
  auto *m = static_cast<HostMount *>(userdata);
  const uint64_t initUnique = m->initUnique.load();
  // libfuse writes a reply as its header, then the argument.
  if (initUnique != 0 && count >= 2 && iov[0].iov_len == sizeof(struct fuse_out_header) &&
      iov[1].iov_len >= offsetof(struct fuse_init_out, flags2) + sizeof(uint32_t))
  {
    auto *h = static_cast<struct fuse_out_header *>(iov[0].iov_base);
    if (h->unique == initUnique && h->error == 0)
    {
      m->initUnique.store(0);
      auto *out = static_cast<struct fuse_init_out *>(iov[1].iov_base);
      if (m->initOffersMmap.load())
      {
        out->flags |= kInitExt;
        out->flags2 |= kInitDirectIoAllowMmap2;
      }
      if (m->initOffersKillPriv.load())
      {
        out->flags |= FUSE_HANDLE_KILLPRIV_V2;
        m->killsPrivs.store(true);
      }
    }
  }
  return writev(fd, iov, count);
}

const struct fuse_custom_io kSessionIo = {sessionWritev, sessionRead, nullptr, nullptr};

// The kernel's open with O_TRUNC reaches the module's open, which
// truncates through the daemon, instead of arriving as a size change.
void opInit(void *userdata, struct fuse_conn_info *conn)
{
  static_cast<HostMount *>(userdata)->expiresNames.store((conn->capable & FUSE_CAP_EXPIRE_ONLY) != 0);
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // File-control commands on a directory resolve it through an ioctl.
  if (conn->capable & FUSE_CAP_IOCTL_DIR)
    conn->want |= FUSE_CAP_IOCTL_DIR;
  // POSIX ACLs: the kernel reads a file's ACLs through getxattr, keeps
  // them with the node (a notified change of the node drops them) and
  // checks every access with them; the creation mask comes with each
  // create, for the module to apply only where no default ACL decides.
  if (conn->capable & FUSE_CAP_POSIX_ACL)
    conn->want |= FUSE_CAP_POSIX_ACL;
  if (conn->capable & FUSE_CAP_DONT_MASK)
    conn->want |= FUSE_CAP_DONT_MASK;
  // The first form of the file system's own set-id drops would have the
  // kernel send none, nor tell which caller lacks CAP_FSETID: the session
  // takes the second form where the kernel offers it (sessionWritev),
  // else the kernel works out the bits a truncate or an owner change
  // takes and sends their drop as a mode change (see planMode).
  conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
  // A caller's 1 MiB write arrives as one request, as large as the
  // kernel's largest read request (its reads have no smaller limit: no
  // max_read is given): one trip to the module, not eight of 128 KiB.
  conn->max_write = 1u << 20;
  // File handles: the kernel asks for a file it holds no node of by a
  // lookup of "." in the handle's node id (lookupByNumber).
  if (conn->capable & FUSE_CAP_EXPORT_SUPPORT)
    conn->want |= FUSE_CAP_EXPORT_SUPPORT;
}

void opDestroy(void *userdata)
{
  finishMount(*static_cast<HostMount *>(userdata));
}

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops o = {};
  o.destroy = opDestroy;
  o.forget = opForget;
  o.access = opAccess;
  o.getattr = opGetattr;
  o.setattr = opSetattr;
  o.fallocate = opFallocate;
  o.ioctl = opIoctl;
  o.lookup = opLookup;
  o.mkdir = opMkdir;
  o.mknod = opMknod;
  o.symlink = opSymlink;
  o.unlink = opUnlink;
  o.rmdir = opRmdir;
  o.link = opLink;
  o.rename = opRename;
  o.init = opInit;
  o.open = opOpen;
  o.create = opCreate;
  o.read = opRead;
  o.write = opWrite;
  o.fsync = opFsync;
  o.fsyncdir = opFsyncdir;
  o.release = opRelease;
  o.flush = opFlush;
  o.getlk = opGetlk;
  o.setlk = opSetlk;
  o.flock = opFlock;
  o.opendir = opOpendir;
  o.readdir = opReaddir;
  o.releasedir = opReleasedir;
  o.readlink = opReadlink;
  o.statfs = opStatfs;
  o.getxattr = opGetxattr;
  o.setxattr = opSetxattr;
  o.listxattr = opListxattr;
  o.removexattr = opRemovexattr;
  return o;
}();
#ifdef KOVA_TEST_HOOKS
// Test builds: a mount with the word "noxattrops" is served without the
// extended-attribute operations (the kernel then answers them itself),
// the floor a benchmark measures the attribute path against.
const struct fuse_lowlevel_ops kOpsNoXattr = [] {
  struct fuse_lowlevel_ops o = kOps;
  o.getxattr = nullptr;
  o.setxattr = nullptr;
  o.listxattr = nullptr;
  o.removexattr = nullptr;
  return o;
}();

// Takes the word out of the options: whether it was there.
bool takeWord(std::string *optsP, const std::string &w)
{
  std::istringstream in(*optsP);
  std::string kept;
  bool found = false;
  for (std::string t; std::getline(in, t, ',');)
  {
    if (t == w)
      found = true;
    else
      kept += (kept.empty() ? "" : ",") + t;
  }
  *optsP = kept;
  return found;
}
#endif


// True while the kernel still has the session's connection.
bool kernelConnected(struct fuse_session *se)
{
  struct pollfd p = {fuse_session_fd(se), 0, 0};
  return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL)) != 0);
}

// Ends the kernel's connection of a session nobody serves any more: every
// request it keeps waiting ends, and with it whatever waits for the
// directory lock such a request holds (the notifier's write among them).
// Our own mount at the directory is detached by a forced unmount, whose
// first step aborts the connection; one detached already is reached
// through the FUSE control file system where that is mounted.
void abortKernelSession(HostMount &m)
{
  int top = topMountId(m.dir);
  if (top >= 0 && top == m.kernelMountId)
  {
    if (umount2(m.dir.c_str(), MNT_FORCE | MNT_DETACH) != 0)
      hostLog("mount %d: forced detach of %s: %s", m.id, m.dir.c_str(), strerror(errno));
    return;
  }
  if (m.kernelConn < 0)
    return;
  const std::string abortFile = "/sys/fs/fuse/connections/" + std::to_string(m.kernelConn) + "/abort";
  int fd = open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "1", 1) != 1)
    hostLog("mount %d: cannot abort the kernel's connection %d: %s", m.id, m.kernelConn, strerror(errno));
  if (fd >= 0)
    close(fd);
}

}  // namespace

void endMount(const std::shared_ptr<HostMount> &m)
{
  struct fuse_session *se;
  {
    // The notifier finds no session from here on.
    std::lock_guard<std::mutex> g(m->lock);
    se = m->se;
    m->se = nullptr;
  }
  // The workers normally leave once the kernel's connection has gone,
  // which ends every request and with it any send waiting for one.  When
  // they left with the connection still there (one gave up on an error),
  // its requests would never be answered and a send waiting for a
  // directory one of them holds would wait for good: the connection is
  // ended first.
  if (se != nullptr && kernelConnected(se))
    abortKernelSession(*m);
  {
    // A send begun has ended once the send lock is had.
    std::lock_guard<std::mutex> s(m->sendLock);
  }
  {
    std::unique_lock<std::mutex> g(m->lock);
    m->directSendsDone.wait(g, [&] { return m->directSends == 0; });
  }
  if (se != nullptr)
  {
    fuse_session_unmount(se);
    // Runs the destroy entry when the kernel's init came.
    fuse_session_destroy(se);
  }
  finishMount(*m);
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->state = MountState::ended;
  }
  endNotifier(*m);
  std::lock_guard<std::mutex> g(mountsLock);
  mounts.erase(m->id);
  mountsGone.notify_all();
  hostLog("mount %d (%s) ended", m->id, m->dir.c_str());
}

namespace {

bool validWord(const std::string &s, size_t max)
{
  if (s.empty() || s.size() > max)
    return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == ',' || c == 0x7f)
      return false;
  return true;
}

bool hasWord(const std::string &opts, const std::string &w)
{
  std::istringstream in(opts);
  for (std::string t; std::getline(in, t, ',');)
    if (t == w)
      return true;
  return false;
}

// Whether an item "name=..." is among the options.
bool hasItem(const std::string &opts, const std::string &name)
{
  std::istringstream in(opts);
  for (std::string t; std::getline(in, t, ',');)
    if (t.compare(0, name.size() + 1, name + "=") == 0)
      return true;
  return false;
}

}  // namespace

void vfsSetMountHelper(const std::string &path)
{
  mountHelperSetPath(path);
}

namespace {

// How long a mount waits for the end of an unmounted mount of its
// directory: the daemon's unmount syncs what the file system still holds.
const std::chrono::seconds kUnmountEndWait(60);

enum class DirHold
{
  none,
  mounted,  // a mount being made or served
  ending,   // served no more: the kernel's connection has ended, our end follows
};

// What holds dir among the mounts (mountsLock held).
DirHold holdAtDir(const std::string &dir)
{
  DirHold held = DirHold::none;
  for (auto &[id, o] : mounts)
  {
    std::lock_guard<std::mutex> og(o->lock);
    if (o->dir != dir || (o->state != MountState::mounting && o->state != MountState::serving))
      continue;
    // The session is destroyed only after it leaves the record (lock held).
    if (o->state == MountState::serving && (o->se == nullptr || !kernelConnected(o->se)))
      held = held == DirHold::none ? DirHold::ending : held;
    else
      held = DirHold::mounted;
  }
  return held;
}

// The options the module is given for a mount asked with optsIn ("-" for
// none), and the test words taken out of them; 0, or a host errno with
// msg saying what is wrong.
int mountOptions(const std::string &dev, const std::string &dir, const std::string &optsIn, std::string *optsP,
                 bool *noXattrOpsP, std::string &msg)
{
  std::string &opts = *optsP;
  opts = optsIn == "-" ? "" : optsIn;
  bool optsOk = true;
  for (unsigned char c : opts)
    optsOk = optsOk && c > ' ' && c != 0x7f;
  // The module keeps the mount point, not the device: a daemon started
  // after this one died finds the device of the mount it remounts in the
  // options' "dev" item.
#ifdef KOVA_TEST_HOOKS
  *noXattrOpsP = takeWord(&opts, "noxattrops");
#else
  *noXattrOpsP = false;
#endif
  if (optsOk && validWord(dev, kMaxDevName) && !hasItem(opts, "dev"))
    opts += (opts.empty() ? "dev=" : ",dev=") + dev;
  if (!validWord(dev, kMaxDevName) || dir.empty() || dir[0] != '/' ||
      !validWord(dir, kMaxMountPoint) || !optsOk || opts.size() > kMaxOptions)
  {
    msg = "bad device, mount point or options";
    return EINVAL;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
  {
    msg = dir + " is not a directory";
    return ENOTDIR;
  }
  if (!moduleManager().loaded())
  {
    msg = "no module loaded";
    return ENXIO;
  }
  return 0;
}

// The mount enters the table under a new id, unless its directory is
// mounted already (EBUSY, msg says so).
int enterMount(const std::shared_ptr<HostMount> &m, std::string &msg)
{
  std::unique_lock<std::mutex> g(mountsLock);
  // An unmount ends the kernel's connection before it returns; our end
  // of the mount (the module's unmount, the daemon's) follows on the
  // session's last worker.  A mount right after it waits for that end
  // instead of finding the directory still mounted.
  const auto until = std::chrono::steady_clock::now() + kUnmountEndWait;
  DirHold held = holdAtDir(m->dir);
  if (held == DirHold::ending &&
      mountsGone.wait_until(g, until, [&] { return (held = holdAtDir(m->dir)) != DirHold::ending; }))
    held = holdAtDir(m->dir);
  if (held != DirHold::none)
  {
    msg = m->dir + (held == DirHold::ending ? " is still being unmounted" : " is already mounted");
    return EBUSY;
  }
  m->id = nextMountId++;
  mounts[m->id] = m;
  return 0;
}

// A mount that failed leaves the table.
void leaveMounts(HostMount &m)
{
  endNotifier(m);
  std::lock_guard<std::mutex> g(mountsLock);
  mounts.erase(m.id);
  mountsGone.notify_all();
}

// The module's mount, with the daemon's mount helper: the daemon mounts
// the file system and tells the mount's identity (cxiSetMountInfo) before
// the slot returns.  0, or a host errno with msg and, when the module's
// mount failed, helperText saying why; the root the module gave in
// *rootInoP.
int moduleMount(HostMount &m, int *rootInoP, std::string &msg, std::string &helperText)
{
  MountHelper helper;
  if (!mountHelperStart(m.dev, helper, msg))
    return ENOENT;
  void *vfsP = nullptr, *rootP = nullptr;
  int rc;
  {
    KernelContextScope kctx;
    rc = callModule(slot::kovaMount, [&] {
      return slotOf<kovaMountEntry_t>(slot::kovaMount)(&m, static_cast<int>(sysconf(_SC_PAGESIZE)), m.dev.c_str(),
                                                       m.dir.c_str(), m.opts.c_str(), &vfsP, &rootP, rootInoP,
                                                       nullptr, helper.pid, -1, m.readOnly ? 1 : 0, 0);
    });
  }
  if (rc != 0)
  {
    // What the daemon's mount printed on the helper's terminal says why.
    helperText = mountHelperFinish(helper);
    msg = "the module's mount answered " + std::to_string(rc);
    return replyErrno(rc);
  }
  mountHelperRelease(helper);
  std::lock_guard<std::mutex> g(m.lock);
  m.vfsP = vfsP;
  if (m.rootNodeP == nullptr)
    m.rootNodeP = rootP;
  return 0;
}

// The FUSE session of a mount the module made: mounted on its directory
// and served from here on.  0, or EIO with msg saying what failed.
int startSession(HostMount &m, bool noXattrOps, std::string &msg)
{
  // The kernel opens FIFOs and connects UNIX sockets without a request:
  // only its own check from the mode, owner and group the layer reports
  // can refuse them, so it checks every access (default_permissions).
  // The module's checks stay where a request comes (opens, creates, name
  // changes, setattr): an access needs both to allow it.  The kernel's
  // check reads the file's POSIX ACL through the ACL attributes (opInit).
  std::string fsopts =
    "allow_other,default_permissions,subtype=brix,fsname=" + m.dev + (m.readOnly ? ",ro" : "");
  char *argv[] = {const_cast<char *>("cxihost"), const_cast<char *>("-o"), fsopts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
#ifdef KOVA_TEST_HOOKS
  const struct fuse_lowlevel_ops *opsP = noXattrOps ? &kOpsNoXattr : &kOps;
#else
  const struct fuse_lowlevel_ops *opsP = &kOps;
  (void)noXattrOps;
#endif
  struct fuse_session *se = fuse_session_new(&args, opsP, sizeof(kOps), &m);
  if (se == nullptr)
  {
    msg = "cannot make the FUSE session";
    return EIO;
  }
  if (fuse_session_mount(se, m.dir.c_str()) != 0)
  {
    fuse_session_destroy(se);
    msg = "cannot mount the FUSE file system on " + m.dir;
    return EIO;
  }
  // The session's reads and writes are its own from the init on (see
  // kSessionIo); the device stays the one the mount opened.
  if (fuse_session_custom_io(se, &kSessionIo, fuse_session_fd(se)) != 0)
  {
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    msg = "cannot take the FUSE session's I/O on " + m.dir;
    return EIO;
  }
  std::lock_guard<std::mutex> g(m.lock);
  m.se = se;
  m.kernelMountId = topMountId(m.dir, nullptr, &m.kernelConn);
  m.state = MountState::serving;
  return 0;
}

// The session's first workers.  Fewer than asked serve as well; without
// any, the mount is ended (EAGAIN, msg says why).
int startWorkers(const std::shared_ptr<HostMount> &m, std::string &msg)
{
  {
    std::lock_guard<std::mutex> g(m->workersLock);
    m->workerCount.starting(FuseWorkerCount::kBase);
  }
  int started = 0;
  for (int i = 0; i < FuseWorkerCount::kBase; i++)
    started += startWorker(m) ? 1 : 0;
  if (started == FuseWorkerCount::kBase)
    return 0;
  {
    std::lock_guard<std::mutex> g(m->workersLock);
    for (int i = started; i < FuseWorkerCount::kBase; i++)
      m->workerCount.gone();
  }
  if (started > 0)
    return 0;
  endMount(m);
  msg = "no thread for the FUSE session";
  return EAGAIN;
}

// The mount on the calling thread, which runs module code: a thread on a
// low stack.
int mountHere(const std::string &dev, const std::string &dir, const std::string &optsIn, std::string &msg,
              std::string &helperText)
{
  std::string opts;
  bool noXattrOps = false;
  int rc = mountOptions(dev, dir, optsIn, &opts, &noXattrOps, msg);
  if (rc != 0)
    return rc;
  auto m = std::make_shared<HostMount>();
  m->dev = dev;
  m->dir = dir;
  m->opts = opts;
  // A restricted mount ("rs") is read-only too: the daemon neither logs
  // nor allocates for it, so the module and the kernel must refuse every
  // change before it reaches the daemon.
  m->readOnly = hasWord(opts, "ro") || hasWord(opts, "rs");
  if ((rc = enterMount(m, msg)) != 0)
    return rc;
  int rootIno = -1;
  if ((rc = moduleMount(*m, &rootIno, msg, helperText)) != 0)
  {
    leaveMounts(*m);
    return rc;
  }
  // From here a failure undoes the module's mount.
  if (m->vfsP == nullptr || m->rootNodeP == nullptr || rootIno <= 0 ||
      !m->inodes.setRoot(static_cast<uint32_t>(rootIno), 0, m->rootNodeP))
  {
    msg = "the module's mount gave no root";
    rc = EIO;
  }
  m->xattrOps = !noXattrOps;
  if (rc == 0)
    rc = startSession(*m, noXattrOps, msg);
  if (rc != 0)
  {
    finishMount(*m);
    leaveMounts(*m);
    return rc;
  }
  if ((rc = startWorkers(m, msg)) != 0)
    return rc;
  startSyncThread();
  msg = "mount " + std::to_string(m->id) + " " + dev + " on " + dir;
  hostLog("%s", msg.c_str());
  return 0;
}

// A request on a thread of its own with a low stack, waited for.
struct LowRun
{
  std::function<int(std::string &msg, std::string &helperText)> fn;
  std::string msg, helperText;
  int rc = EAGAIN;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

void *lowRunMain(void *p)
{
  auto run = *static_cast<std::shared_ptr<LowRun> *>(p);
  delete static_cast<std::shared_ptr<LowRun> *>(p);
  std::string msg, helperText;
  int rc = run->fn(msg, helperText);
  std::lock_guard<std::mutex> g(run->lock);
  run->rc = rc;
  run->msg = msg;
  run->helperText = helperText;
  run->done = true;
  run->cv.notify_all();
  return nullptr;
}

}  // namespace

int runLow(std::function<int(std::string &, std::string &)> fn, std::string &msg, std::string &helperText)
{
  auto run = std::make_shared<LowRun>();
  run->fn = std::move(fn);
  auto *arg = new std::shared_ptr<LowRun>(run);
  if (!startLowThread(lowRunMain, arg))
  {
    delete arg;
    msg = "no kernel thread";
    return EAGAIN;
  }
  std::unique_lock<std::mutex> g(run->lock);
  run->cv.wait(g, [&] { return run->done; });
  msg = run->msg;
  helperText = run->helperText;
  return run->rc;
}

int vfsMount(const std::string &dev, const std::string &dir, const std::string &opts, std::string &msg,
             std::string &helperText)
{
  return runLow([=](std::string &m, std::string &h) { return mountHere(dev, dir, opts, m, h); }, msg, helperText);
}

std::string vfsMounts()
{
  std::lock_guard<std::mutex> g(mountsLock);
  std::ostringstream o;
  for (auto &[id, m] : mounts)
  {
    int locks = 0, waiting = 0;
    recordLockCounts(m.get(), &locks, &waiting);
    std::lock_guard<std::mutex> mg(m->lock);
    o << "id " << id << " dev " << m->dev << " dir " << m->dir << " state " << stateName(m->state)
      << " expiry " << (m->expiresNames ? 1 : 0) << " killpriv " << (m->killsPrivs ? 1 : 0) << " locks " << locks
      << " waiting " << waiting << " drops " << m->drops.load(std::memory_order_acquire) << " nodes "
      << m->inodes.size() << "\n";
  }
  return o.str();
}

int vfsMountCount()
{
  std::lock_guard<std::mutex> g(mountsLock);
  return static_cast<int>(mounts.size());
}

void vfsSyncPass()
{
  std::vector<std::shared_ptr<HostMount>> list = mountsNow();
  KernelContextScope kctx;
  onSyncThread = true;
  for (auto &m : list)
  {
    void *vfsP;
    {
      std::lock_guard<std::mutex> g(m->lock);
      if (m->state != MountState::serving || m->moduleUnmounted)
        continue;
      vfsP = m->vfsP;
    }
    callModule(slot::kovaSyncfs, [&] { return slotOf<kovaSyncfsEntry_t>(slot::kovaSyncfs)(vfsP); });
  }
  onSyncThread = false;
}

}  // namespace cxi

using cxi::HostMount;

extern "C" int cxiSetMountInfo(void *osFileSysP, uint32_t devLow, uint32_t devHigh, int mountWord,
                               void *rootOSNodeP, void *rootNodeP, void *prevRootNodeP, int *dropRootRefP)
{
  std::shared_ptr<HostMount> m = cxi::findMount(osFileSysP);
  if (dropRootRefP != nullptr)
    *dropRootRefP = 0;
  if (m == nullptr || rootNodeP == nullptr)
    return EINVAL;
  void *old = nullptr;
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->state == cxi::MountState::ended || m->state == cxi::MountState::detached)
      return ESTALE;
    m->devWords[0] = devLow;
    m->devWords[1] = devHigh;
    (void)mountWord;
    (void)prevRootNodeP;
    if (m->rootNodeP == rootNodeP)
    {
      // The layer holds the root already: the new reference is extra.
      if (dropRootRefP != nullptr)
        *dropRootRefP = 1;
      return 0;
    }
    old = m->rootNodeP;
    m->rootNodeP = rootNodeP;
    m->rootOSNodeP = rootOSNodeP;
  }
  // A remount after a daemon restart brought a new root: the table points
  // to it and the old one is released off this call.
  if (old != nullptr)
  {
    m->inodes.setRootNode(rootNodeP);
    cxi::queueNotify({m, 0, old, false, false, {}});
  }
  return 0;
}

extern "C" int setSMBOpenLockControl(void *datum, void *vinfoP, int type, int shareBits)
{
  // Called from within the module's reservation, which holds the module in
  // place already: the slot is called directly.
  using Control = int (*)(int, int, int, void *, void *);
  if (datum == nullptr || kova_ops[cxi::slot::SMBOpenLockControl] == nullptr)
    return ENXIO;
  return cxi::slotOf<Control>(cxi::slot::SMBOpenLockControl)(type, shareBits, 0, vinfoP, datum);
}

extern "C" int setSMBOplock(void *datum, void *vinfoP, int level, int kind, void *breakArgP, int *grantedKindP,
                            int wait)
{
  (void)wait;
  // Called from within the module's delegation, which holds the module in
  // place already: the slot is called directly.
  using SetOplock = int (*)(void *, void *, void *, int, int, void *, int *, uint32_t);
  if (grantedKindP == nullptr)
    return EINVAL;
  *grantedKindP = 0;
  if (datum == nullptr || kova_ops[cxi::slot::kovaSetSMBOplock] == nullptr)
    return ENXIO;
  if (kind < 0 || kind > 2 || level < 0 || level > 2)
    return EINVAL;
  int granted = 0;
  const int rc = cxi::slotOf<SetOplock>(cxi::slot::kovaSetSMBOplock)(datum, nullptr, vinfoP, kind == 0 ? -1 : kind,
                                                                      level, breakArgP, &granted, 0);
  *grantedKindP = granted;
  return rc;
}

namespace {
// No NFSv4 server runs over the layer; a test build's hooks play one of
// its threads.
thread_local bool nfs4ServerThread = false;
}  // namespace

extern "C" int cxiIsNFS4Thread(void)
{
  return nfs4ServerThread ? 1 : 0;
}

#ifdef KOVA_TEST_HOOKS
extern "C" void cxiTestNFS4Thread(int on)
{
  nfs4ServerThread = on != 0;
}
#endif

extern "C" void *cxiGetPrivVfsP(void *osFileSysP)
{
  std::shared_ptr<HostMount> m = cxi::findMount(osFileSysP);
  if (m == nullptr)
    return nullptr;
  std::lock_guard<std::mutex> g(m->lock);
  return m->vfsP;
}

extern "C" int cxiUnmount(void *osFileSysP, int word, int force)
{
  std::shared_ptr<HostMount> m = cxi::findMount(osFileSysP);
  if (m == nullptr)
    return EINVAL;
  (void)word;
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->state != cxi::MountState::serving)
      return m->state == cxi::MountState::mounting ? EBUSY : 0;
  }
  // Called from module code: the slot runs directly, the module is held.
  // No lock is held across it: the daemon's unmount may call the layer.
  void *vfsP;
  bool done;
  {
    std::lock_guard<std::mutex> g(m->lock);
    vfsP = m->vfsP;
    done = m->moduleUnmounted;
  }
  // A forced unmount first has the kernel drop what it caches of every
  // node, so that nothing it kept answers for the file system any more.
  if (!done && force && kova_ops[cxi::slot::kovaUncache] != nullptr)
  {
    int urc = cxi::slotOf<kovaUncacheEntry_t>(cxi::slot::kovaUncache)(vfsP);
    if (urc != 0)
      cxi::hostLog("mount %d: the module's uncache answered %d", m->id, urc);
  }
  // The nodes the kernel holds go first, as an OS releases its inodes
  // before the file system's unmount: a removed file's node kept past it
  // would hold the daemon's close of the file system busy.  The kernel
  // may still hold them: the session serves what stays open until its
  // last close, and a request on a node let go here answers ESTALE.  They
  // go through the release, not the inode delete: the daemon is the
  // caller here, and its close of the file system destroys a removed
  // file whose kernel reference has gone.
  if (!done)
    for (const cxi::OsInodeTable::Gone &g : m->inodes.drainAllButRoot())
      cxi::releNode(*m, g.nodeP, nullptr, true);
  int rc = 0;
  if (!done)
    rc = kova_ops[cxi::slot::kovaUnmount] != nullptr
             ? cxi::slotOf<kovaUnmountEntry_t>(cxi::slot::kovaUnmount)(vfsP, force ? 1 : 0)
             : ENXIO;
  if (rc != 0)
    return rc;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->moduleUnmounted = true;
    if (m->state != cxi::MountState::serving)
      return 0;
    m->state = cxi::MountState::detached;
  }
  // Only our own mount leaves the name space, never one made later on the
  // same directory.
  int top = cxi::topMountId(m->dir);
  if (top >= 0 && top == m->kernelMountId && umount2(m->dir.c_str(), MNT_DETACH) != 0)
    cxi::hostLog("mount %d: detaching %s: %s", m->id, m->dir.c_str(), strerror(errno));
  return 0;
}

extern "C" int cxiIsKupdateThread(void)
{
  return cxi::onSyncThread ? 1 : 0;
}
