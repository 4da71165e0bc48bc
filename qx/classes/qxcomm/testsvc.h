// Service 0, the test service: exercises a connection between two daemons
// by hand, measures message throughput and aligns the clocks of the trace
// files of all nodes.  The debug command "test" drives it; the output goes
// to the command's output (the debug print).
//
//   type  name               data                        reply
//   0     "TESTSVC_ECHO"     text                        the text
//   1     "TESTSVC_TOUPPER"  text                        in upper case
//   2     "TESTSVC_TOLOWER"  text                        in lower case
//   3     "TESTSVC_BAD"      text                        error reply 666
//   4     "TESTSVC_DATA"     a 32-bit length; the bytes  the bytes fetched
//                            stay with the sender        with qxcGetData
//   5     "TESTSVC_PERF"     anything                    empty
//   6     "TESTSVC_SYNCH"    the sender's time of day    empty
//                            (two 32-bit words)
//
// Texts the commands send are framed: "<Begin of Message>", the text,
// "<End of Message>" and its NUL.
#ifndef QX_CLASSES_QXCOMM_TESTSVC_H
#define QX_CLASSES_QXCOMM_TESTSVC_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"

class ClusterConfiguration;

enum TestSvcMsgType
{
  TESTSVC_ECHO = 0,
  TESTSVC_TOUPPER = 1,
  TESTSVC_TOLOWER = 2,
  TESTSVC_BAD = 3,
  TESTSVC_DATA = 4,
  TESTSVC_PERF = 5,
  TESTSVC_SYNCH = 6,
  TESTSVC_NTYPES = 7,
};

// The data of TESTSVC_DATA and TESTSVC_SYNCH.
struct rpc_TESTSVC_DATA
{
  int32_t len;
};
struct rpc_TESTSVC_SYNCHTRACE
{
  uint32_t sec;
  uint32_t subsec;
};

// The error TESTSVC_BAD always answers with.
const Errno TESTSVC_BAD_ERROR = 666;
// The data handler's buffer: a sender that announces more is refused.
const int TESTSVC_DATA_MAX = 1024;
// The longest data the throughput test sends.
const int TESTSVC_PERF_MAX_LEN = 16000000;

[[nodiscard]] Errno testsvc_initialize();

[[nodiscard]] Errno mgs_handler(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dataTestHandler(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno perfTestHandler(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno synchTraceHandler(RpcContext *rctxP, char *dataP);

// Sends `text` as a message of `type` to `node` of the local cluster and
// prints the reply; the send's result.
int testsvc_send(int type, const char *text, NodeAddr node);
// The same with a callback that prints the reply later; returns 0 at once.
int testsvc_send_cb(int type, const char *text, NodeAddr node);
void testsvc_cb(void *cbArgP, ClusterConfiguration *ccP, int n, NodeAddr *dests, QxcReply *replies);

// `nThreads` threads send `nMsgs` messages of `dataLen` bytes between
// them, to `dest` alone or (with dest -1) to up to `nDests` broadcast
// destinations; prints the rate, or when not every message was
// delivered, the first failure and how many were; 0 when all were.
int MeasureQXCPerf(int nThreads, int nMsgs, int dataLen, ClusterConfiguration *ccP, NodeAddr dest,
                   int nDests);
// For each other node of the local cluster: a trace record, a
// TESTSVC_SYNCH round trip, another trace record.
void SynchronizeTraces();

#endif
