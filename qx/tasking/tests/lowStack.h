// Test threads that take locks as daemon threads do: their stacks lie below
// 4 GB, so a stack address fits a lock word.  The stacks are 256 KB pieces
// of one area at 0x60000000, an address that AddressSanitizer leaves to the
// program (unlike the daemon's own stack area), so these tests also run
// under it.  The main that runs the tests on such a thread is in lowStack.C;
// it also turns off the randomisation of the heap's start, as the daemon's
// address map needs.
#ifndef QX_TASKING_TESTS_LOWSTACK_H
#define QX_TASKING_TESTS_LOWSTACK_H

#include <pthread.h>

#include <functional>

// Starts fn on a thread with a low stack.
pthread_t startOnTestStack(std::function<void()> fn);

#endif
