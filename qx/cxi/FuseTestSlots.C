// Test builds: the layer's own stand-ins for the module's file-system
// entries, so that a mount can be served before the module mounts, and
// the test commands of the mounts.
#include "qx/cxi/FuseSession.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseOps.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/cxi.h"

#ifndef KOVA_TEST_HOOKS
#error "the layer's test slots are built only in a test build"
#endif

namespace cxi {

namespace {

// A create of the name the test names waits in the layer until the test
// lets it go; the kernel holds the directory's lock meanwhile.
struct CreateHold
{
  std::mutex lock;
  std::condition_variable cv;
  std::string name;  // empty: none is held
  int waiting = 0;
  bool drop = false;  // held creates end unanswered, as if their worker died
};
CreateHold createHold;

}  // namespace

// True when the test has the create end without an answer.
bool holdCreateIfAsked(const char *name)
{
  std::unique_lock<std::mutex> g(createHold.lock);
  if (createHold.name.empty() || createHold.name != name)
    return false;
  createHold.waiting++;
  createHold.cv.wait(g, [&] { return createHold.name != name || createHold.drop; });
  createHold.waiting--;
  return createHold.drop;
}

namespace {

constexpr int kTestSlots[] = {slot::kovaMount,  slot::kovaStatfs, slot::kovaSyncfs,  slot::kovaGetattr,
                              slot::kovaAccess, slot::kovaLookup, slot::kovaRele,    slot::kovaUnmount,
                              slot::kovaFinishUnmount, slot::kovaDmUnmountEvent};
cxiFunc_t savedSlots[KOVA_OPS_COUNT];
bool testSlotsOn = false;
std::mutex testLock;
std::string testCalls;
int testVfs;
int testRootNode, testRootOSNode, testFileNode;
// References on the test file's node that lookups gave and releases took.
std::atomic<int> testFileRefs{0};

void testRecord(const std::string &what)
{
  std::lock_guard<std::mutex> g(testLock);
  testCalls += what + ";";
}

int testMount(void *osFileSysP, int, const char *devNameP, const char *mountPointP, const char *optionsP,
              void **vfsPP, void **rootNodePP, int *rootInoP, void *, int mountHelperPid, int mountId,
              int readOnly, int)
{
  std::string type;
  bool served = topMountId(mountPointP, &type) >= 0 && type == "fuse.brix";
  testRecord(std::string("mount ") + devNameP + " " + mountPointP + " [" + optionsP + "] helper " +
             (mountHelperPid > 0 ? "yes" : "no") + " id " + std::to_string(mountId) + " ro " +
             std::to_string(readOnly) + " served " + (served ? "1" : "0"));
  // The unknown device fails once the helper is ready, as the daemon's
  // mount would while its helper waits.
  if (strcmp(devNameP, "nosuchfs") == 0)
  {
    for (int i = 0; i < 1000 && access("/var/brix/helper.ready", F_OK) != 0; i++)
      usleep(10000);
    return ENODEV;
  }
  int drop = -1;
  int rc = cxiSetMountInfo(osFileSysP, 7, 0, 0, &testRootOSNode, &testRootNode, nullptr, &drop);
  testRecord("setmountinfo " + std::to_string(rc) + " drop " + std::to_string(drop));
  if (rc != 0)
    return rc;
  *vfsPP = &testVfs;
  *rootNodePP = &testRootNode;
  *rootInoP = 3;
  cxiIncModuleCounter(1);
  return 0;
}

int testStatfs(void *, cxiStatfs_t *sfP)
{
  testRecord("statfs");
  sfP->f_blocks = 1000;
  sfP->f_bfree = 1200;  // more than the total: the layer caps it
  sfP->f_bavail = 1200;
  sfP->f_bsize = 262144;
  sfP->f_files = 5000;
  sfP->f_ffree = 4000;
  sfP->f_frsize = 8192;
  sfP->f_namelen = 255;
  return 0;
}

int testSyncfs(void *)
{
  testRecord(std::string("syncfs kupdate ") + (cxiIsKupdateThread() ? "1" : "0"));
  return 0;
}

// Every access to the test's nodes is allowed, unrecorded: a chdir or an
// open asks it before the calls the tests look at.
int testAccess(void *vfsP, void *nodeP, int, int, const void *)
{
  return vfsP == &testVfs && (nodeP == &testRootNode || nodeP == &testFileNode) ? 0 : ESTALE;
}

int testGetattr(void *vfsP, void *nodeP, cxiVattr_t *vaP, int)
{
  testRecord(std::string("getattr ") + (nodeP == &testRootNode ? "root" : "other") + " uid " +
             std::to_string(cxiIsSuperUser() ? 0 : 1));
  if (vfsP == &testVfs && nodeP == &testFileNode)
  {
    vaP->va_type = 1;
    vaP->va_mode = S_IFREG | 0644;
    vaP->va_nlink = 1;
    vaP->va_serialno = 20;
    vaP->va_gen = 9;
    return 0;
  }
  if (vfsP != &testVfs || nodeP != &testRootNode)
    return ESTALE;
  vaP->va_type = 2;
  vaP->va_mode = S_IFDIR | 0755;
  vaP->va_nlink = 2;
  vaP->va_serialno = 3;
  vaP->va_size[0] = 4096;
  vaP->va_blocksize = 262144;
  vaP->va_gen = 5;
  return 0;
}

int testLookup(void *vfsP, void *, void *dirNodeP, void *, const char *nameP, cxiVattr_t *, void *,
               void **osNodePP, void **nodePP, int *inoP, uint32_t *, uint32_t *)
{
  testRecord(std::string("lookup ") + nameP);
  *osNodePP = *nodePP = nullptr;
  *inoP = -1;
  // "a" and "a2" are two links of one file.
  if (vfsP != &testVfs || dirNodeP != &testRootNode || (strcmp(nameP, "a") != 0 && strcmp(nameP, "a2") != 0))
    return ENOENT;
  testFileRefs++;
  *nodePP = &testFileNode;
  *inoP = 20;
  return 0;
}

int testRele(void *, void *nodeP, void *osNodeP, void *)
{
  if (nodeP == &testFileNode)
  {
    testRecord("rele file, refs left " + std::to_string(--testFileRefs));
    return 0;
  }
  testRecord(std::string("rele ") + (nodeP == &testRootNode && osNodeP == &testRootOSNode ? "root" : "other"));
  return 0;
}

int testUnmount(void *, int force)
{
  testRecord("unmount force " + std::to_string(force));
  return 0;
}

void testFinish(void *)
{
  testRecord("finish");
  cxiIncModuleCounter(0);
}


// Runs fn on a kernel thread of its own and waits for its end; false
// when no thread could start.
bool onKernelThread(std::function<void()> fn)
{
  struct Run
  {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  };
  auto run = std::make_shared<Run>();
  run->fn = std::move(fn);
  auto *arg = new std::shared_ptr<Run>(run);
  auto body = [](void *p) -> void * {
    std::unique_ptr<std::shared_ptr<Run>> r(static_cast<std::shared_ptr<Run> *>(p));
    (*r)->fn();
    std::lock_guard<std::mutex> g((*r)->lock);
    (*r)->done = true;
    (*r)->cv.notify_all();
    return nullptr;
  };
  if (!startLowThread(body, arg))
  {
    delete arg;
    return false;
  }
  std::unique_lock<std::mutex> g(run->lock);
  run->cv.wait(g, [&] { return run->done; });
  return true;
}

// "on" or "off": the test slots in place of the module's, or the
// module's back.
int switchTestSlots(bool on, std::string &msg)
{
  if (!moduleManager().loaded())
  {
    msg = "no module loaded";
    return ENXIO;
  }
  moduleManager().exclusive([&] {
    if (on == testSlotsOn)
      return;
    for (int s : kTestSlots)
    {
      if (on)
        savedSlots[s] = kova_ops[s];
      else
        kova_ops[s] = savedSlots[s];
    }
    if (on)
    {
      kova_ops[slot::kovaMount] = reinterpret_cast<cxiFunc_t>(&testMount);
      kova_ops[slot::kovaStatfs] = reinterpret_cast<cxiFunc_t>(&testStatfs);
      kova_ops[slot::kovaSyncfs] = reinterpret_cast<cxiFunc_t>(&testSyncfs);
      kova_ops[slot::kovaGetattr] = reinterpret_cast<cxiFunc_t>(&testGetattr);
      kova_ops[slot::kovaAccess] = reinterpret_cast<cxiFunc_t>(&testAccess);
      kova_ops[slot::kovaLookup] = reinterpret_cast<cxiFunc_t>(&testLookup);
      kova_ops[slot::kovaRele] = reinterpret_cast<cxiFunc_t>(&testRele);
      kova_ops[slot::kovaUnmount] = reinterpret_cast<cxiFunc_t>(&testUnmount);
      kova_ops[slot::kovaFinishUnmount] = reinterpret_cast<cxiFunc_t>(&testFinish);
      // The test mounts are not the module's: no unmount events.
      kova_ops[slot::kovaDmUnmountEvent] = nullptr;
    }
    testSlotsOn = on;
  });
  msg = std::string("test slots ") + (on ? "on" : "off");
  return 0;
}

// The commands on the creates held and on the sessions: true when w is
// one, its answer in *rcP.
bool createHoldCommand(const std::vector<std::string> &w, std::string &msg, int *rcP)
{
  *rcP = 0;
  if (w[0] == "hold" && w.size() == 2)
  {
    std::lock_guard<std::mutex> g(createHold.lock);
    createHold.name = w[1];
    createHold.drop = false;
    msg = "holding creates of " + w[1];
    return true;
  }
  if (w[0] == "release" && w.size() == 1)
  {
    std::lock_guard<std::mutex> g(createHold.lock);
    createHold.name.clear();
    createHold.drop = false;
    createHold.cv.notify_all();
    msg = "released";
    return true;
  }
  if (w[0] == "quit" && w.size() == 1)
  {
    // Every session stops serving, as when its workers give up on an
    // error: a worker leaves after its request or at the next one it
    // reads, unanswered, and held creates end unanswered.
    for (auto &m : mountsNow())
    {
      std::lock_guard<std::mutex> g(m->lock);
      if (m->se != nullptr)
        fuse_session_exit(m->se);
    }
    std::lock_guard<std::mutex> g(createHold.lock);
    createHold.drop = true;
    createHold.cv.notify_all();
    msg = "sessions quit";
    return true;
  }
  if (w[0] == "held" && w.size() == 1)
  {
    std::lock_guard<std::mutex> g(createHold.lock);
    msg = "held " + std::to_string(createHold.waiting);
    return true;
  }
  return false;
}

// The commands on a node of a mount, m's node (or directory) number v.
int nodeTestCommand(const std::vector<std::string> &w, const std::shared_ptr<HostMount> &m, long v,
                    std::string &msg)
{
  if (w[0] == "forget")
  {
    bool ok = queueNotify({m, m->inodes.nodeIdOf(static_cast<uint32_t>(v)), nullptr, false, false, w[3]});
    msg = ok ? "queued" : "not queued";
    return ok ? 0 : EIO;
  }
  if (w[0] == "inval")
  {
    bool ok = vfsQueueInvalidate(m.get(), static_cast<uint32_t>(v));
    msg = ok ? "queued" : "not queued";
    return ok ? 0 : EIO;
  }
  if (w[0] == "update")
  {
    // New attributes of the node the entry holds, as the module gives them.
    OsInodeTable::Entry e;
    if (!m->inodes.acquire(static_cast<uint64_t>(v), e))
    {
      msg = "no such node";
      return ENOENT;
    }
    int rc = cxiUpdateInode(e.nodeP, nullptr, 0);
    void *gone;
    bool unlinked;
    if (m->inodes.release(static_cast<uint64_t>(v), &gone, &unlinked))
      letNodeGo(*m, gone, unlinked);
    msg = "cxiUpdateInode " + std::to_string(rc);
    return rc;
  }
  if (w[0] == "unmount")
  {
    // As the module's unmount command runs it: on a kernel thread, whose
    // stack is below 4 GB.
    int rc = EAGAIN;
    if (!onKernelThread([&] {
          KernelContextScope kctx;
          moduleManager().withModule([&] { rc = cxiUnmount(m.get(), 0, v == 1 ? 1 : 0); });
        }))
      msg = "no kernel thread";
    else
      msg = "cxiUnmount " + std::to_string(rc);
    return rc;
  }
  return EINVAL;
}

// The commands on a mount: COMMAND MOUNT NUMBER, and forget MOUNT DIRINO
// NAME, which has the kernel told to forget a name of a directory, as a
// name made here has it.
int mountTestCommand(const std::vector<std::string> &w, std::string &msg)
{
  const bool forget = w[0] == "forget" && w.size() == 4;
  char *end = nullptr;
  long id = w.size() == 3 || forget ? strtol(w[1].c_str(), &end, 10) : 0;
  if (end == nullptr || *end != '\0')
    return EINVAL;
  std::shared_ptr<HostMount> m;
  {
    std::lock_guard<std::mutex> g(mountsLock);
    auto it = mounts.find(static_cast<int>(id));
    if (it != mounts.end())
      m = it->second;
  }
  if (m == nullptr)
  {
    msg = "no such mount";
    return ENOENT;
  }
  long v = strtol(w[2].c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > UINT32_MAX)
    return EINVAL;
  if (w[0] == "forget" && !forget)
    return EINVAL;
  return nodeTestCommand(w, m, v, msg);
}

}  // namespace

int vfsTestSlots(const std::string &what, std::string &msg)
{
  std::istringstream in(what);
  std::vector<std::string> w;
  for (std::string t; in >> t;)
    w.push_back(t);
  if (w.empty())
    return EINVAL;
  if (w[0] == "on" || w[0] == "off")
    return switchTestSlots(w[0] == "on", msg);
  if (w[0] == "calls" && w.size() == 1)
  {
    std::lock_guard<std::mutex> g(testLock);
    msg = testCalls;
    testCalls.clear();
    return 0;
  }
  if (w[0] == "sync" && w.size() == 1)
  {
    // On a kernel thread, as the layer's sync thread runs it.
    if (!onKernelThread([] { vfsSyncPass(); }))
    {
      msg = "no kernel thread";
      return EAGAIN;
    }
    msg = "sync pass done";
    return 0;
  }
  int rc;
  if (createHoldCommand(w, msg, &rc))
    return rc;
  return mountTestCommand(w, msg);
}

}  // namespace cxi
