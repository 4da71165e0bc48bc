// STAND-IN until the administration commands' debug command exists:
// `runQXDebug`, the handler the dispatcher calls for requests of command
// code 14 (qx/cfgmgr/CmdDispatch.h).  It runs
// the node-messaging sub-commands only, printing on the daemon's output:
//
//   test svc NODE TYPE TEXT      testsvc_send
//   test svccb NODE TYPE TEXT    testsvc_send_cb
//   test qxcperf (NODE|n= N) THREADS MSGS LEN   MeasureQXCPerf
//   test breakconn NODE [ERR [CLUSTER]]         llc_break_conn
//   test trigger NAME [COUNT]    arms a trigger point
//   fluxarActive FS (or test fluxarActive FS)   the SAN service's state
//                                here and the manager's count of mounting
//                                nodes where it is active
//   test sanexport FS            the SAN export asked for (a test build)
//   test sanactive 0|1           the SAN service said active here (a test
//                                build)
//   test dmseq COUNT             COUNT DMAPI tokens from the segment's
//                                counters (a test build)
//   test lease suspend|resume|expire [CLUSTERIDX|all]   changeLeases
//   test pinger NODE             pingSend with half a second's wait
//   test nsd read NAME SECTOR N  an NSD opened as a disk, N sectors read
//   test nsd write NAME SECTOR N BYTE   ... or written with BYTE
//   test nsd bench NAME MB       MB sequential 1 MiB writes, then reads
//   test log CMD ARGS            the log self-test (TestLog): help, create,
//                                write, compound, recover, loop
//   nodefail NODE [CLUSTER]      marks the node failed, its messages failed
//   noderecover NODE [CLUSTER]   marks the node up, its messages allowed
//   quorum reset|N               the group leader's quorum override
//   dump [WORDS]                 node messaging's dump (qxcDump)
//
// Anything else prints "Unrecognized command: %s %s\n" and answers 22.
//
// The administration tool's form, the argument vector (word 0 the
// sub-command, word 1 the rest of the line), prints to the command client
// and runs what has its handler: "dump" and "saferdump" (the dump
// command), "showCfgValue", "tokenmgr" (a token storage reclaim, the
// token manager's DoTokenMgrCmd), and "test bufmgr ..." (the page pool's test
// command); anything else prints "Unrecognized command: %s %s\n" and
// answers 22.
#ifndef QX_BRIXD_DEBUGCMDSTANDIN_H
#define QX_BRIXD_DEBUGCMDSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;

int runQXDebug(const char *words);
[[nodiscard]] Errno runQXDebug(int client, int argc, char **argv);

// What a sub-command answers: 0 done, debugCmdNotHandled not one of its
// words (the caller goes on, and at the end prints "Unrecognized
// command"), debugCmdRefused refused and said so.
const int debugCmdNotHandled = 22;
const int debugCmdRefused = -22;
// The test words of a test tree's daemon (qx/brixd/debugTestCommands.C,
// which CMake adds to the daemon only there and which installs itself
// before main), given the text after "test "; null, the default, knows
// none of them.
extern int (*debugTestCommandP)(const char *rest);
// The node of a text in the configuration `ccP`, or false with the
// message on the debug output.
bool debugResolveNode(ClusterConfiguration *ccP, const char *text, NodeAddr *addrP);

#endif
