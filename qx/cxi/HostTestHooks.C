// The host's test hooks (HostTestHooks.h): compiled into test builds only.
#include "qx/cxi/HostTestHooks.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "qx/cxi/AdminServer.h"
#include "qx/cxi/Context.h"
#include "qx/cxi/Dms.h"
#include "qx/cxi/FuseSession.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/cxi.h"
#include "qx/cxi/ssBlock.h"

#ifndef KOVA_TEST_HOOKS
#error "the host's test hooks are built only in a test build"
#endif

namespace cxi {

namespace {

// ---- Faults.

std::mutex faultLock;
std::condition_variable faultChanged;
std::map<std::string, int> faults;
// The threads each fault holds now (holdWhileTestFault), for the tests to
// wait for ("held NAME").
std::map<std::string, int> holders;

void setFault(const std::string &name, int err)
{
  {
    std::lock_guard<std::mutex> g(faultLock);
    if (err == 0)
      faults.erase(name);
    else
      faults[name] = err;
  }
  faultChanged.notify_all();
}

// ---- The module's hooks, run on kernel threads.

struct HookRun
{
  std::vector<std::string> args;
  std::string out;
  int rc = 0;
  std::atomic<bool> done{false};
};

std::mutex hookLock;
std::map<int, std::shared_ptr<HookRun>> hooks;
int nextHook = 1;

void callHook(HookRun &run)
{
  KernelContextScope kctx;
  run.rc = ENOENT;
  run.out = "no module with test hooks";
  moduleManager().withModule([&] {
    const cxiModule_t *mod = moduleManager().module();
    if (mod == nullptr || mod->testHookP == nullptr)
      return;
    std::vector<const char *> argv;
    for (auto &a : run.args)
      argv.push_back(a.c_str());
    char out[1024] = {};
    run.rc = mod->testHookP(static_cast<int>(argv.size()), argv.data(), out, sizeof(out));
    run.out = out;
  });
  run.done.store(true);
}

void *hookMain(void *p)
{
  auto run = *static_cast<std::shared_ptr<HookRun> *>(p);
  delete static_cast<std::shared_ptr<HookRun> *>(p);
  callHook(*run);
  return nullptr;
}

std::shared_ptr<HookRun> newHookRun(const std::string &args)
{
  auto run = std::make_shared<HookRun>();
  std::istringstream in(args);
  for (std::string t; in >> t;)
    run->args.push_back(t);
  return run;
}

// Synchronous: the hook's answer.
int runHook(const std::string &args, std::string &out)
{
  auto run = newHookRun(args);
  if (!startLowThread(hookMain, new std::shared_ptr<HookRun>(run)))
  {
    out = "no kernel thread";
    return EAGAIN;
  }
  while (!run->done.load())
    usleep(1000);
  out = run->out;
  return run->rc;
}

// In the background: an id for hookResult.
int startHook(const std::string &args, std::string &out)
{
  auto run = newHookRun(args);
  int id;
  {
    std::lock_guard<std::mutex> g(hookLock);
    id = nextHook++;
    hooks[id] = run;
  }
  if (!startLowThread(hookMain, new std::shared_ptr<HookRun>(run)))
  {
    out = "no kernel thread";
    return EAGAIN;
  }
  out = std::to_string(id);
  return 0;
}

int hookResult(int id, std::string &out)
{
  std::shared_ptr<HookRun> run;
  {
    std::lock_guard<std::mutex> g(hookLock);
    auto it = hooks.find(id);
    if (it == hooks.end())
    {
      out = "no such hook";
      return ENOENT;
    }
    run = it->second;
  }
  if (!run->done.load())
  {
    out = "running";
    return 0;
  }
  out = "done " + std::to_string(run->rc) + " " + run->out;
  return 0;
}

// ---- Test handlers and recorders in control-command slots.

struct TestRecorder
{
  int result = 0;
  int err = 0;
  uint64_t count = 0;
  bool block = false;
  bool haveBlock = false;
  unsigned long arg = 0;
  ssWord_t w[SS_BLOCK_WORDS] = {};
  pid_t pid = 0;
};
std::mutex recLock;
std::map<unsigned int, TestRecorder> recorders;
// Whether any recorder is set: most calls then look no further.
std::atomic<bool> anyRecorder{false};

// A test handler for an empty command slot: sleeps interruptibly for the
// given number of milliseconds (0: a minute) and answers 4 if interrupted.
int testSleepHandler(unsigned long arg)
{
  std::atomic<uint32_t> word{0};
  int ms = arg == 0 ? 60000 : static_cast<int>(arg);
  return waitOnWord(word, 0, ms, true);
}

int setTestSlot(int slot, const std::string &what, std::string &msg)
{
  if (slot < 1 || slot >= SS_IOCTL_SLOTS)
  {
    msg = "slot out of range";
    return EINVAL;
  }
  if (what != "sleep" && what != "clear")
  {
    msg = "unknown test handler";
    return EINVAL;
  }
  int rc = 0;
  msg = "ok";
  moduleManager().exclusive([&] {
    cxiFunc_t sleeper = reinterpret_cast<cxiFunc_t>(&testSleepHandler);
    if (what == "sleep")
    {
      if (ss_ioctl_op[slot] != nullptr)
      {
        msg = "slot in use";
        rc = EBUSY;
        return;
      }
      ss_ioctl_op[slot] = sleeper;
      return;
    }
    {
      std::lock_guard<std::mutex> r(recLock);
      if (recorders.erase(static_cast<unsigned int>(slot)) != 0)
      {
        anyRecorder.store(!recorders.empty());
        return;
      }
    }
    if (ss_ioctl_op[slot] != sleeper)
    {
      msg = "not a test slot";
      rc = EINVAL;
      return;
    }
    ss_ioctl_op[slot] = nullptr;
  });
  return rc;
}

// The recorders let whole-system tests see the exact words a kernel call
// delivers to the host, for any command number.
int setTestRecorder(int cmd, int result, int err, std::string &msg)
{
  if (cmd < 1 || cmd >= SS_IOCTL_SLOTS)
  {
    msg = "slot out of range";
    return EINVAL;
  }
  std::lock_guard<std::mutex> r(recLock);
  TestRecorder t;
  t.result = result;
  t.err = err;
  recorders[static_cast<unsigned int>(cmd)] = t;
  anyRecorder.store(true);
  msg = "ok";
  return 0;
}

// "count C form F arg A w W0 W1 W2 W3 W4 pid P" for the last request.
int testRecord(int cmd, std::string &out)
{
  std::lock_guard<std::mutex> r(recLock);
  auto it = recorders.find(static_cast<unsigned int>(cmd));
  if (it == recorders.end())
  {
    out = "no recorder";
    return ENOENT;
  }
  const TestRecorder &t = it->second;
  char buf[256];
  snprintf(buf, sizeof(buf), "count %llu form %s arg 0x%lx w 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx pid %d\n",
           static_cast<unsigned long long>(t.count), t.block ? (t.haveBlock ? "block" : "badblock") : "direct",
           t.arg, static_cast<unsigned long long>(t.w[0]), static_cast<unsigned long long>(t.w[1]),
           static_cast<unsigned long long>(t.w[2]), static_cast<unsigned long long>(t.w[3]),
           static_cast<unsigned long long>(t.w[4]), static_cast<int>(t.pid));
  out = buf;
  return 0;
}

// The requests on slots: "testslot N sleep|clear|record [RESULT [ERRNO]]"
// and "testrecord N".
bool slotRequest(const std::vector<std::string> &w, std::string &out)
{
  const std::string &op = w[0];
  long v, e, res;
  std::string msg;
  if (op == "testslot" && w.size() == 3 && adminParseInt(w[1], v))
  {
    int rc = w[2] == "record" ? setTestRecorder(static_cast<int>(v), 0, 0, msg)
                              : setTestSlot(static_cast<int>(v), w[2], msg);
    out = adminReply(rc, msg);
    return true;
  }
  if (op == "testslot" && w.size() >= 4 && w.size() <= 5 && adminParseInt(w[1], v) && w[2] == "record" &&
      adminParseInt(w[3], res) && (w.size() == 4 || (adminParseInt(w[4], e) && e >= 0 && e < 4096)))
  {
    int rc = setTestRecorder(static_cast<int>(v), static_cast<int>(res), w.size() == 5 ? static_cast<int>(e) : 0,
                             msg);
    out = adminReply(rc, msg);
    return true;
  }
  if (op == "testrecord" && w.size() == 2 && adminParseInt(w[1], v))
  {
    std::string body;
    int rc = testRecord(static_cast<int>(v), body);
    out = rc == 0 ? adminReply(0, "testrecord", body) : adminReply(rc, body);
    return true;
  }
  return false;
}

// The requests on the module's hooks: "hook ARGS", "hookbg ARGS",
// "hookresult ID".
bool hookRequest(const std::string &req, const std::vector<std::string> &w, std::string &out)
{
  const std::string &op = w[0];
  std::string msg;
  long v;
  if ((op == "hook" || op == "hookbg") && w.size() >= 2)
  {
    std::string args = req.substr(req.find(op) + op.size());
    int rc = op == "hook" ? runHook(args, msg) : startHook(args, msg);
    out = adminReply(rc, msg);
    return true;
  }
  if (op == "hookresult" && w.size() == 2 && adminParseInt(w[1], v))
  {
    int rc = hookResult(static_cast<int>(v), msg);
    out = adminReply(rc, msg);
    return true;
  }
  return false;
}

}  // namespace

int testFault(const char *name)
{
  std::lock_guard<std::mutex> g(faultLock);
  auto it = faults.find(name);
  return it == faults.end() ? 0 : it->second;
}

void holdWhileTestFault(const char *name)
{
  std::unique_lock<std::mutex> g(faultLock);
  if (faults.find(name) == faults.end())
    return;
  holders[name]++;
  faultChanged.wait(g, [&] { return faults.find(name) == faults.end(); });
  if (--holders[name] == 0)
    holders.erase(name);
}

bool recordTestCall(unsigned int cmd, unsigned long arg, bool blockForm, int64_t &result)
{
  if (!anyRecorder.load())
    return false;
  std::lock_guard<std::mutex> r(recLock);
  auto it = recorders.find(cmd);
  if (it == recorders.end())
    return false;
  TestRecorder &t = it->second;
  t.count++;
  t.block = blockForm;
  t.arg = arg;
  t.haveBlock = blockForm && cxiCopyIn(reinterpret_cast<const void *>(arg), t.w, sizeof(t.w)) == 0;
  if (!t.haveBlock)
    memset(t.w, 0, sizeof(t.w));
  Context *c = current();
  t.pid = c != nullptr ? c->pid : 0;
  if (t.err != 0)
    cxiSetErrno(t.err);
  result = t.result;
  return true;
}

namespace {

std::atomic<long> oplockBreaks{0};
std::atomic<int> lastBreakLevel{-1};

}  // namespace

bool recordOplockBreak(void *, int level)
{
  lastBreakLevel.store(level);
  oplockBreaks.fetch_add(1);
  return true;
}

bool adminTestRequest(const std::string &req, const std::vector<std::string> &w, std::string &out)
{
  const std::string &op = w[0];
  long v, e;
  if (op == "fault" && w.size() == 3 && adminParseInt(w[2], e) && e >= 0 && e < 4096)
  {
    setFault(w[1], static_cast<int>(e));
    out = adminReply(0, "fault " + w[1] + " " + w[2]);
    return true;
  }
  if (op == "held" && w.size() == 2)
  {
    std::lock_guard<std::mutex> g(faultLock);
    auto it = holders.find(w[1]);
    out = adminReply(0, "held " + w[1] + " " + std::to_string(it == holders.end() ? 0 : it->second));
    return true;
  }
  if (slotRequest(w, out) || hookRequest(req, w, out))
    return true;
  if (op == "oplockbreaks" && w.size() == 1)
  {
    out = adminReply(0, "breaks " + std::to_string(oplockBreaks.load()) + " level " +
                            std::to_string(lastBreakLevel.load()));
    return true;
  }
  if (op == "dms" && w.size() == 3 && w[1] == "advance" && adminParseInt(w[2], v) && v >= 0 && v <= 86400)
  {
    out = dmsAdvance(static_cast<int>(v)) ? adminReply(0, "dms advanced " + w[2])
                                          : adminReply(ENXIO, "the dead-man timers do not run");
    return true;
  }
  if (op == "vfstest" && w.size() >= 2)
  {
    std::string msg;
    int rc = vfsTestSlots(req.substr(req.find(op) + op.size()), msg);
    out = adminReply(rc, msg);
    return true;
  }
  return false;
}

}  // namespace cxi
