// STAND-IN until the administration commands' debug command exists:
// `runQXDebug`, reached through the command thread's stand-in
// (qx/cfgmgr/cmdRelayStandIn.h) for requests of command code 14.  It runs
// the node-messaging sub-commands only, printing on the daemon's output:
//
//   test svc NODE TYPE TEXT      testsvc_send
//   test svccb NODE TYPE TEXT    testsvc_send_cb
//   test qxcperf (NODE|n= N) THREADS MSGS LEN   MeasureQXCPerf
//   test breakconn NODE [ERR [CLUSTER]]         llc_break_conn
//   test trigger NAME [COUNT]    arms a trigger point
//   dump [WORDS]                 node messaging's dump (qxcDump)
//
// Anything else prints "Unrecognized command: %s %s\n" and answers 22.
#ifndef QX_BRIXD_DEBUGCMDSTANDIN_H
#define QX_BRIXD_DEBUGCMDSTANDIN_H

int runQXDebug(const char *words);

#endif
