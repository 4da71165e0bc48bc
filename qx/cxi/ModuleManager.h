// Loads and unloads the module, owns its two entry tables and the use
// count, and runs module code under a gate that unloading takes exclusively.
#ifndef QX_CXI_MODULEMANAGER_H
#define QX_CXI_MODULEMANAGER_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qx/cxi/cxi.h"

namespace cxi {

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

  // The module's own record (its name, symbols and test hooks), or null;
  // read with the module held in place.
  const cxiModule_t *module() const { return mod; }

 private:
  int unloadLocked(std::string &msg);

  mutable std::shared_timed_mutex gate;
  std::mutex registrationLock;  // command 1 and the dead-daemon clean-up
  std::mutex adminLock;  // one load/unload/configure at a time
  void *handle = nullptr;
  std::string path;
  const cxiModule_t *mod = nullptr;
  std::atomic<int> uses{0};
};

ModuleManager &moduleManager();

}  // namespace cxi

#endif
