// Loads and unloads the module, owns its two entry tables and the use
// count, and runs module code under a gate that unloading takes exclusively.
#ifndef QX_CXI_MODULEMANAGER_H
#define QX_CXI_MODULEMANAGER_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qx/cxi/cxi.h"

namespace cxi {

// One run of a module test hook.
struct HookRun
{
  std::vector<std::string> args;
  std::string out;
  int rc = 0;
  std::atomic<bool> done{false};
};

class ModuleManager
{
 public:
  // 0 or a host errno; `msg` says what happened.
  int load(const std::string &path, std::string &msg);
  int unload(std::string &msg);
  // Runs the configure entry with `cmd`; its result (a host errno).
  int configure(int cmd, std::string &msg);

  // Runs one control command for the current context.  Returns false when
  // no module is loaded.
  // `blockForm`: the caller passed an argument block, so the command goes
  // through the dispatcher even when it also has a direct slot.
  bool ioctl(unsigned int cmd, unsigned long arg, bool blockForm, int64_t &result);

  // The clean-up of a dead registered process, which ends its watch; false
  // (nothing done) when the process is no longer watched.  It runs in step
  // with command 1, so that a clean-up never undoes a later registration.
  bool processCleanup(pid_t pid);

  // Runs module code with the module held in place (no unload meanwhile);
  // false, and nothing run, when no module is loaded.
  template <class Fn>
  bool withModule(Fn &&fn)
  {
    std::shared_lock<std::shared_timed_mutex> g(gate);
    if (handle == nullptr)
      return false;
    fn();
    return true;
  }
  // Runs `fn` while no module code runs (to change the entry tables).
  template <class Fn>
  void exclusive(Fn &&fn)
  {
    std::unique_lock<std::shared_timed_mutex> g(gate);
    fn();
  }

  void incUse(int up);
  int useCount() const { return uses.load(); }
  bool loaded() const { return handle != nullptr; }
  int initState() const;
  std::string status() const;
  void dumpSymbols(FILE *f) const;
  std::string symbols() const;
  void setModule(const cxiModule_t *m) { mod = m; }

  // Fault injection for tests: the named layer service fails with `err`.
  void setFault(const std::string &name, int err);
  int fault(const std::string &name) const;
  // Returns once the named fault is not set (at once when it is not).
  void holdWhileFault(const std::string &name);

  // Runs a test hook of the module on a kernel thread.  Synchronous: the
  // hook's answer.  In the background: an id for hookResult.
  int runHook(const std::string &args, std::string &out);
  int startHook(const std::string &args, std::string &out);
  int hookResult(int id, std::string &out);
  void callHook(HookRun &run);

  // Test handlers in empty command slots.
  int setTestSlot(int slot, const std::string &what, std::string &msg);
  // Test recorders: while one is set for a command, the layer answers the
  // command itself with `result` (and `err` as errno) and keeps what the
  // caller sent; the module never sees it.
  int setTestRecorder(int cmd, int result, int err, std::string &msg);
  // "count C form F arg A w W0 W1 W2 W3 W4 pid P" for the last request.
  int testRecord(int cmd, std::string &out);

 private:
  int unloadLocked(std::string &msg);

  mutable std::shared_timed_mutex gate;
  std::mutex registrationLock;  // command 1 and the dead-daemon clean-up
  std::mutex adminLock;  // one load/unload/configure at a time
  void *handle = nullptr;
  std::string path;
  const cxiModule_t *mod = nullptr;
  std::atomic<int> uses{0};
  mutable std::mutex faultLock;
  std::condition_variable faultChanged;
  std::map<std::string, int> faults;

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
  bool recordTest(unsigned int cmd, unsigned long arg, bool blockForm, int64_t &result);
  mutable std::mutex recLock;
  std::map<unsigned int, TestRecorder> recorders;
};

ModuleManager &moduleManager();

}  // namespace cxi

#endif
