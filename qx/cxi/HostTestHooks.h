// The host's test hooks, built only in a test build (KOVA_TEST_HOOKS), as
// the module's are: faults that make a layer service fail or a clean-up
// wait, test handlers and recorders in control-command slots, and the
// admin requests that drive them, the module's hooks, the layer's
// file-system stand-ins and the dead-man timers' test clock.  An
// installation's host has none of them: its admin socket answers those
// requests as unknown, and the calls below are empty and inline there.
#ifndef QX_CXI_HOSTTESTHOOKS_H
#define QX_CXI_HOSTTESTHOOKS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace cxi {

#ifdef KOVA_TEST_HOOKS
// What a test set for the named layer service ("fault NAME N"): an error
// it fails with, or for bigMallocKB a limit in KB; 0 when none is set.
int testFault(const char *name);
// Returns once the named fault is not set (at once when it is not).
void holdWhileTestFault(const char *name);
// While a recorder is set for `cmd`, the layer answers the command itself
// (true, `result` set, errno as the test asked) and keeps what the caller
// sent; the module never sees it.  False when none is set.  Called with
// the module held in place.
bool recordTestCall(unsigned int cmd, unsigned long arg, bool blockForm, int64_t &result);
// The admin requests of tests: true when the words `w` of `req` are one,
// with its reply in `out`.
bool adminTestRequest(const std::string &req, const std::vector<std::string> &w, std::string &out);
// An oplock break the module delivers, recorded as taken (true).
bool recordOplockBreak(void *breakArgP, int level);
#else
inline int testFault(const char *) { return 0; }
inline void holdWhileTestFault(const char *) {}
inline bool recordTestCall(unsigned int, unsigned long, bool, int64_t &) { return false; }
inline bool adminTestRequest(const std::string &, const std::vector<std::string> &, std::string &) { return false; }
inline bool recordOplockBreak(void *, int) { return false; }
#endif

}  // namespace cxi

#endif
