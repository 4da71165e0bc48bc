// What the daemon's start-up asks of its test switches
// (daemonTestSwitches.C), which only a test tree's daemon has.
#ifndef QX_BRIXD_DAEMONTESTSWITCHES_H
#define QX_BRIXD_DAEMONTESTSWITCHES_H

#ifdef KOVA_TEST_HOOKS
// Whether the switch KOVA_STARTUP_FAIL chooses the start-up step `step`,
// whose failure ends the start-up with `exitCode`, to fail:
//   KOVA_STARTUP_FAIL=<exit code>          every step of that exit code
//   KOVA_STARTUP_FAIL=<exit code>:<step>   only the step of that name
//                                          (e.g. 136:bxpmmon_RPC_Init)
bool startupStepFailTestHook(int exitCode, const char *step);
#endif

#endif
