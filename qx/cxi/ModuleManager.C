#include "qx/cxi/ModuleManager.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <sstream>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseSession.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleSlots.h"
#include "qx/cxi/ProcWatch.h"
#include "qx/cxi/SharedMem.h"
#include "qx/cxi/DbgSyms.h"

extern "C" {
cxiFunc_t kova_ops[KOVA_OPS_COUNT];
cxiFunc_t ss_ioctl_op[SS_IOCTL_SLOTS];
}

namespace cxi {

namespace {

constexpr int kCmdRegisterDaemon = 1;
constexpr int kCmdThreadInitOrTerm = 3;
constexpr int kCmdRegisterSessionId = 13;
constexpr int kCmdMapPrivate = 29;
constexpr int kCmdNoOp = 91;
constexpr unsigned kLastKernelCall = 122;

// How often each command reached the module since the counters were last
// reset.  The module keeps none; the no-op command reads them: block
// {0, n} answers the count of command n, {1, 0} resets them all.
std::atomic<uint32_t> callCounts[kLastKernelCall + 1];

// The no-op command's questions about the counters; false when `arg` asks
// none of them (the module answers it).
bool callCounterQuestion(unsigned long arg, int64_t &result)
{
  uint64_t w[2];
  if (cxiCopyIn(reinterpret_cast<const void *>(arg), w, sizeof(w)) != 0)
    return false;
  if (w[0] == 1 && w[1] == 0)
  {
    // Only root may reset what every caller sees.
    if (!cxiIsSuperUser())
      result = EPERM;
    else
    {
      for (std::atomic<uint32_t> &c : callCounts)
        c.store(0);
      result = 0;
    }
    return true;
  }
  if (w[0] == 0 && w[1] >= 1 && w[1] <= kLastKernelCall)
  {
    result = callCounts[w[1]].load();
    return true;
  }
  return false;
}

// Command 29, which the module has no handler for: block {address, length,
// mode, address of the word that receives the mapped address}.
int layerMapPrivate(unsigned long arg)
{
  // Page-pool memory is the daemon's, and the daemon runs as root.
  if (!cxiIsSuperUser())
    return EPERM;
  uint64_t w[5];
  if (cxiCopyIn(reinterpret_cast<const void *>(arg), w, sizeof(w)) != 0)
    return EFAULT;
  // The answer's place must be writable before a chunk is made for it.
  uint32_t got = 0;
  if (cxiCopyOut(&got, reinterpret_cast<void *>(w[3]), sizeof(got)) != 0)
    return EFAULT;
  int rc = mapPrivateChunk(w[0], w[1], &got);
  if (rc == 0 && cxiCopyOut(&got, reinterpret_cast<void *>(w[3]), sizeof(got)) != 0)
    rc = EFAULT;
  return rc;
}

template <class F>
F entry(cxiFunc_t f)
{
  return reinterpret_cast<F>(f);
}

}  // namespace

ModuleManager &moduleManager()
{
  static ModuleManager *m = new ModuleManager;
  return *m;
}

int ModuleManager::initState() const
{
  return mod != nullptr && mod->initStateP != nullptr ? *mod->initStateP : -1;
}

int ModuleManager::load(const std::string &p, std::string &msg)
{
  std::lock_guard<std::mutex> a(adminLock);
  if (handle != nullptr)
  {
    msg = "a module is already loaded: " + path;
    return EEXIST;
  }
  void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr)
  {
    msg = std::string("cannot load module: ") + dlerror();
    return ENOEXEC;
  }
  auto init = reinterpret_cast<int (*)()>(dlsym(h, "init_module"));
  auto clean = reinterpret_cast<void (*)()>(dlsym(h, "cleanup_module"));
  if (init == nullptr || clean == nullptr)
  {
    dlclose(h);
    msg = "not a module: no init_module/cleanup_module";
    return ENOEXEC;
  }
  std::unique_lock<std::shared_timed_mutex> g(gate);
  KernelContextScope kctx;
  if (init() != 0)
  {
    dlclose(h);
    mod = nullptr;
    msg = "init_module failed";
    return EIO;
  }
  handle = h;
  path = p;
  int rc = entry<kovaConfigEntry_t>(kova_ops[slot::brix])(1);
  if (rc != 0)
  {
    clean();
    dlclose(h);
    handle = nullptr;
    mod = nullptr;
    path.clear();
    msg = std::string("configure 1 failed: ") + strerror(rc);
    return rc;
  }
  hostLog("module %s loaded, state %d", p.c_str(), initState());
  msg = "loaded";
  return 0;
}

int ModuleManager::unload(std::string &msg)
{
  std::lock_guard<std::mutex> a(adminLock);
  return unloadLocked(msg);
}

int ModuleManager::unloadLocked(std::string &msg)
{
  if (handle == nullptr)
  {
    msg = "no module loaded";
    return ENOENT;
  }
  // A registered session or a mount holds a use: refuse before the module's
  // own terminate would treat it as a fatal inconsistency.
  if (uses.load() > 0)
  {
    msg = "module in use (use count " + std::to_string(uses.load()) + ")";
    return EBUSY;
  }
  std::unique_lock<std::shared_timed_mutex> g(gate, std::defer_lock);
  if (!g.try_lock_for(std::chrono::seconds(2)))
  {
    msg = "module busy: control commands in progress";
    return EBUSY;
  }
  KernelContextScope kctx;
  int rc = entry<kovaConfigEntry_t>(kova_ops[slot::brix])(2);
  if (rc != 0)
  {
    msg = std::string("configure 2 failed: ") + strerror(rc);
    return rc;
  }
  auto clean = reinterpret_cast<void (*)()>(dlsym(handle, "cleanup_module"));
  clean();
  dlclose(handle);
  handle = nullptr;
  mod = nullptr;
  hostLog("module %s unloaded", path.c_str());
  path.clear();
  msg = "unloaded";
  return 0;
}

int ModuleManager::configure(int cmd, std::string &msg)
{
  std::lock_guard<std::mutex> a(adminLock);
  if (handle == nullptr)
  {
    msg = "no module loaded";
    return ENOENT;
  }
  if (cmd == 2 && uses.load() > 0)
  {
    msg = "module in use";
    return EBUSY;
  }
  std::unique_lock<std::shared_timed_mutex> g(gate);
  KernelContextScope kctx;
  int rc = entry<kovaConfigEntry_t>(kova_ops[slot::brix])(cmd);
  msg = "result " + std::to_string(rc) + ", state " + std::to_string(initState());
  return 0;
}

bool ModuleManager::ioctl(unsigned int cmd, unsigned long arg, bool blockForm, int64_t &result)
{
  std::unique_lock<std::mutex> reg(registrationLock, std::defer_lock);
  if (cmd == kCmdRegisterDaemon && !reg.try_lock())
  {
    Context *c = current();
    hostLog("registration of process %d waits for the clean-up or registration in progress",
            c != nullptr ? static_cast<int>(c->pid) : 0);
    reg.lock();
  }
  std::shared_lock<std::shared_timed_mutex> g(gate);
  if (recordTestCall(cmd, arg, blockForm, result))
    return true;
  if (handle == nullptr)
    return false;
  if (cmd >= 1 && cmd <= kLastKernelCall)
    callCounts[cmd].fetch_add(1);
  if (cmd == kCmdNoOp && blockForm && callCounterQuestion(arg, result))
    return true;
  if (cmd == kCmdMapPrivate)
  {
    result = layerMapPrivate(arg);
    return true;
  }
  if (!blockForm && cmd >= 1 && cmd < SS_IOCTL_SLOTS && ss_ioctl_op[cmd] != nullptr)
    result = entry<ssDirectEntry_t>(ss_ioctl_op[cmd])(arg);
  else
    result = entry<ssIoctlEntry_t>(ss_ioctl_op[0])(cmd, arg);
  Context *c = current();
  // The daemon's threads start to serve the shared mutexes and condition
  // variables: the registered daemon gets the wait area, on whose words its
  // threads then sleep and wake without the control device.  Only a
  // process whose death the host cleans up after may hold its locks.
  if (cmd == kCmdThreadInitOrTerm && arg == 0 && result == 0 && c != nullptr && !c->kernel && c->uid == 0 &&
      isWatchedProcess(c->pid))
    c->replyFd = waitAreaFd();
  // The daemon's session ends last in its orderly clean-up: from then on
  // its end is no death to clean up after.
  if (cmd == kCmdRegisterSessionId && static_cast<int32_t>(arg) == -1 && result == 0 &&
      c != nullptr && !c->kernel && endWatch(c->pid))
    hostLog("process %d ended its session; no longer watched", static_cast<int>(c->pid));
  return true;
}

bool ModuleManager::processCleanup(pid_t pid)
{
  std::lock_guard<std::mutex> reg(registrationLock);
  if (!endWatch(pid))
    return false;
  hostLog("process %d died; running its clean-up", static_cast<int>(pid));
  // Tests hold the clean-up here until they clear the fault.
  holdWhileTestFault("cleanupHold");
  // Its threads slept and woke on the wait area's words themselves: what
  // they held there is free again before the clean-up takes it.
  if (int n = breakWaitLocksOf(pid); n > 0)
    hostLog("freed %d wait-area locks held by process %d", n, static_cast<int>(pid));
  std::shared_lock<std::shared_timed_mutex> g(gate);
  if (handle == nullptr)
    return true;
  KernelContextScope kctx;
  if (kova_ops[slot::kovaCleanup] != nullptr)
    entry<kovaCleanupEntry_t>(kova_ops[slot::kovaCleanup])();
  if (ss_ioctl_op[kCmdRegisterDaemon] != nullptr)
    entry<ssDirectEntry_t>(ss_ioctl_op[kCmdRegisterDaemon])(static_cast<unsigned long>(-2L));
  // The daemon's session ends as a clean exit ends it: gone, then none,
  // which gives back the module use the session held.
  if (ss_ioctl_op[kCmdRegisterSessionId] != nullptr)
  {
    entry<ssDirectEntry_t>(ss_ioctl_op[kCmdRegisterSessionId])(static_cast<unsigned long>(-2L));
    entry<ssDirectEntry_t>(ss_ioctl_op[kCmdRegisterSessionId])(static_cast<unsigned long>(-1L));
  }
  return true;
}

void ModuleManager::incUse(int up)
{
  if (up)
    uses++;
  else
  {
    int v = uses.load();
    while (v > 0 && !uses.compare_exchange_weak(v, v - 1))
    {
    }
  }
}

std::string ModuleManager::status() const
{
  std::ostringstream o;
  int ops = 0, slots = 0;
  std::ostringstream slotList;
  for (auto f : kova_ops)
    ops += f != nullptr;
  for (int i = 0; i < SS_IOCTL_SLOTS; i++)
    if (ss_ioctl_op[i] != nullptr)
    {
      slots++;
      slotList << (slots > 1 ? " " : "") << i;
    }
  o << "module: " << (handle ? path : "-") << "\n"
    << "brixInitState: " << initState() << "\n"
    << "useCount: " << uses.load() << "\n"
    << "kova_ops: " << ops << "\n"
    << "ss_ioctl_op: " << slots << "\n"
    << "ss_ioctl_slots: " << slotList.str() << "\n"
    << "cleanups: " << cleanupsRun() << "\n"
    << "kprocs: " << kprocNames() << "\n";
  return o.str();
}

std::string ModuleManager::symbols() const
{
  std::ostringstream o;
  if (mod == nullptr || mod->symbolTableP == nullptr)
    return o.str();
  auto *t = static_cast<const DbgSyms *>(mod->symbolTableP);
  for (int i = 0; i < t->count && i < DBGSYMS_MAX; i++)
  {
    const char *n = t->entries[i].name;
    size_t len = strnlen(n, DBGSYMS_NAMELEN);
    o << i << " " << std::string(n, len) << " " << (len < DBGSYMS_NAMELEN ? 1 : 0) << " 0x"
      << std::hex << t->entries[i].addr << std::dec << "\n";
  }
  return o.str();
}

void ModuleManager::dumpSymbols(FILE *f) const
{
  fprintf(f, "module symbol table at %p:\n%s", mod ? mod->symbolTableP : nullptr, symbols().c_str());
}

}  // namespace cxi

using cxi::moduleManager;

extern "C" int kova_init(void)
{
  return cxi::testFault("kova_init");
}

extern "C" void kova_clean(void) {}

extern "C" void reset_kova_operations(void)
{
  for (auto &f : kova_ops)
    f = nullptr;
}

extern "C" void cxiExportModuleStruct(void *modP)
{
  moduleManager().setModule(static_cast<const cxiModule_t *>(modP));
}

extern "C" void cxiIncModuleCounter(int up)
{
  moduleManager().incUse(up);
}

extern "C" int cxiInitVFS(int)
{
  return cxi::testFault("cxiInitVFS");
}


// Control commands the layer answers itself.  Those whose services are not
// built yet answer -1 with ENOSYS.
static int layerNotBuilt()
{
  cxiSetErrno(ENOSYS);
  return -1;
}

extern "C" {
int kxPoll(unsigned long, unsigned long, unsigned long) { return layerNotBuilt(); }
// The file-control command on the caller's descriptor w0: command w1, the
// command's record at w2, the result word at w3.  The module's host error
// number is the call's errno; a negative answer is its result.
int qxfattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  int rc = cxi::vfsFileControl(static_cast<int>(w0), static_cast<int>(w1), w2, w3);
  if (rc <= 0)
    return rc;
  cxiSetErrno(rc);
  return -1;
}
// The file system's and snapshot's handle: command w0 on the handle at w1
// (slot 25, without any open file).
int qxfsattr(unsigned long w0, unsigned long w1)
{
  int rc = ENXIO;
  cxi::moduleManager().withModule([&] {
    if (kova_ops[cxi::slot::kovaFsAttr] != nullptr)
      rc = reinterpret_cast<kovaFsAttrEntry_t>(kova_ops[cxi::slot::kovaFsAttr])(
          static_cast<int>(w0), reinterpret_cast<void *>(w1));
  });
  if (rc <= 0)
    return rc;
  cxiSetErrno(rc);
  return -1;
}
// The path commands on the caller's O_PATH descriptor w0 (see
// cxi::vfsPathControl): the module's host error number is the call's
// errno; a negative answer is its result.
static int pathCommand(unsigned cmd, unsigned long fd, unsigned long w1, unsigned long w2)
{
  int rc = cxi::vfsPathControl(cmd, static_cast<int>(fd), w1, w2);
  if (rc <= 0)
    return rc;
  cxiSetErrno(rc);
  return -1;
}
// Sub-command w1, its record at w2; the second result area w3 is not used.
int qxattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long)
{
  return pathCommand(cxi::kPathCmdAttr, w0, w1, w2);
}
// The ACL flags w1, the caller's ACL buffer at w2.
int kxGetACL(unsigned long w0, unsigned long w1, unsigned long w2)
{
  return pathCommand(cxi::kPathCmdGetAcl, w0, w1, w2);
}
int kxPutACL(unsigned long w0, unsigned long w1, unsigned long w2)
{
  return pathCommand(cxi::kPathCmdPutAcl, w0, w1, w2);
}
int qxfstat(unsigned long, unsigned long) { return layerNotBuilt(); }
int qxstat(unsigned long, unsigned long) { return layerNotBuilt(); }
// Quota control on the caller's descriptor w0 of a file of a mount:
// command word w1, id w2, the caller's 64-byte record at w3.
int kxQuotactl(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3)
{
  int rc = cxi::vfsQuotaControl(static_cast<int>(w0), static_cast<int>(w1), static_cast<int>(w2), w3);
  if (rc <= 0)
    return rc;
  cxiSetErrno(rc);
  return -1;
}
int kxGetShare(unsigned long, unsigned long, unsigned long) { return layerNotBuilt(); }
int kxGetDelegation(unsigned long, unsigned long, unsigned long, unsigned long) { return layerNotBuilt(); }
int kxUMount(unsigned long, unsigned long, unsigned long, unsigned long) { return layerNotBuilt(); }
}
