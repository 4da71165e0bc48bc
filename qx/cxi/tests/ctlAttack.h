// What a hostile local user does to the control device, for the tests:
// connection floods and random frames on raw connections.
#ifndef QX_CXI_TESTS_CTLATTACK_H
#define QX_CXI_TESTS_CTLATTACK_H

#include <stdint.h>

// Opens `count` connections and asks a no-op on each; prints
// "accepted=A refused=R failed=F" (refused: the host closed it; failed:
// the connection could not be made) and then holds the accepted ones until
// the process is killed.
int ctlFlood(int count);

// Sends `count` random frames (kinds, commands, flags, words near 0 and
// near 2^64, truncated and over-long frames) from a fixed seed, one at a
// time, and waits for the answer of each frame that gets one; a request
// still unanswered after a moment is interrupted.  Prints
// "sent=S answered=A unanswered=U dropped=D"; U lists every frame that got
// no answer, D every connection the host closed.  Returns 0 when every
// frame that is answered was answered.  With KOVA_FUZZ_SHOW=N in the
// environment, every frame from the Nth on is shown on standard error.
int ctlFuzz(uint64_t seed, int count);

#endif
