// How the daemon ends: the one ordered clean-up that every ending runs,
// from the orderly shut-down to a failed start-up step, and that also
// cleans the segment a dead daemon left behind.  The command tools run the
// same code; the steps that concern the daemon itself (killing an old
// daemon, parking threads) tell the two apart by the process group kept
// in the segment.
#ifndef QX_TASKING_CLEANUP_H
#define QX_TASKING_CLEANUP_H

#include <sys/types.h>

// The ordered clean-up; never fails (a failing step is traced and the next
// one runs), only the wait for the segment's other users has no limit.
// Returns 0; the caller exits.  `oldSegment`: the clean-up of a segment
// that a daemon which is gone left behind, run by a starting daemon that
// goes on; it does not announce a shut-down (the caller says what it
// cleans).
int CleanupState(const char *reason, bool oldSegment = false);

// `LogWrapHelper::classTerm`: stops handing work to the log wrap helpers
// at shut-down; installed by the recovery log when it starts them (null
// while none run).
extern void (*logWrapHelperClassTermP)();

// A trace entry of class cleanup naming the step about to run, with
// whether the segment is valid, whether its magic is right, and its
// version.
void TraceCleanup(const char *text);

// Where the programs the daemon and its clean-up start live
// (bin/bxcommon, bin/bxshutdown).
#define BRIX_INSTALL_DIR "/opt/brix"
const char *const BxcommonFormat = "%s/bin/bxcommon";

// What clean-up does to the world outside the process and the module;
// tests replace it.
struct CleanupPlatform
{
  // Starts argv[0] (searched in PATH) with the arguments in a child whose
  // signal mask is empty, without taking a lock that a parked thread may
  // hold; with `wait` waits for it.  The child's process id, or -1 when it
  // could not be started.
  pid_t (*startProgram)(char *const argv[], bool wait);
  unsigned (*sleepSec)(unsigned seconds);
  int (*kill)(pid_t pid, int sig);
};
extern CleanupPlatform cleanupPlatform;

#endif
