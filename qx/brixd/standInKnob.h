// The failure knob of the start-up stand-ins (the *StandIn.C files of this
// directory).  Each stand-in of a subsystem's start-up call succeeds unless
// the knob, a seam null by default, says it fails.  A test tree's daemon
// sets it from the environment variable KOVA_STANDIN_FAIL
// (qx/brixd/daemonTestSwitches.C):
//
//   KOVA_STANDIN_FAIL=<exit code>          every stand-in whose failure ends
//                                          the start-up with that code fails
//                                          (the first one met decides)
//   KOVA_STANDIN_FAIL=<exit code>:<name>   only the stand-in of that name
//                                          (e.g. 118:llc_complete_init)
//
// so that the tests can walk through the start-up's exit codes before the
// subsystems exist.  The knob goes with the last stand-in.
#ifndef QX_BRIXD_STANDINKNOB_H
#define QX_BRIXD_STANDINKNOB_H

#include "qx/classes/basic/Errno.h"

// The error a failing stand-in reports.
const Errno STANDIN_FAILURE = E_IO;

// Whether the stand-in of `name`, whose failure ends the start-up with
// `exitCode`, fails; null, the default, fails none.
extern bool (*standInFailsP)(int exitCode, const char *name);

// E_OK, or STANDIN_FAILURE when the knob names this stand-in: `exitCode` is
// the code its failure ends the start-up with, `name` the call it stands
// for.
[[nodiscard]] Errno standInResult(int exitCode, const char *name);

#endif
