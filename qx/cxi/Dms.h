// The host's side of the dead-man timers beyond the layer's services: the
// armed timers, and in a test build a test clock, so that tests check the
// timers' behaviour without waiting for them (and without depending on how
// fast a loaded machine runs).
#ifndef QX_CXI_DMS_H
#define QX_CXI_DMS_H

#include <string>

namespace cxi {

#ifdef KOVA_TEST_HOOKS
// Moves the timers' clock `seconds` forward and returns once the timer
// thread has acted on every slot that ran out by then; false when the
// timers do not run.  A slot that runs out with I/O in progress panics the
// host, so this may not return at all.
bool dmsAdvance(int seconds);
#endif

// The armed timers: "slot:seconds-left" for each, blank-separated, or
// "none".
std::string dmsStatus();

}  // namespace cxi

#endif
