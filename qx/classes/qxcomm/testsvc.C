// The test service (see testsvc.h).
#include "qx/classes/qxcomm/testsvc.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/qxcWait.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SYNCH_RECEIVED = 0x30501601;
const unsigned HOOK_SYNCH_SEND = 0x30501602;
const unsigned HOOK_SYNCH_DONE = 0x30501603;

const MutexName TestMutexName = 90;     // "Test mutex"
const CondvarName TestCondName = 64;    // "test condvar"
const ThreadName TestThreadName = 113;  // "Test thread"

const char BEGIN_FRAME[] = "<Begin of Message>";
const char END_FRAME[] = "<End of Message>";  // sent with its NUL
const int BEGIN_FRAME_LEN = sizeof BEGIN_FRAME - 1;
const int END_FRAME_LEN = sizeof END_FRAME;
static_assert(BEGIN_FRAME_LEN == 18 && END_FRAME_LEN == 17);

const int TEXT_BUF = 1024;

const QxcMsgDesc testsvcTable[TESTSVC_NTYPES] = {
  {mgs_handler, "TESTSVC_ECHO", 0},     {mgs_handler, "TESTSVC_TOUPPER", 0},
  {mgs_handler, "TESTSVC_TOLOWER", 0},  {mgs_handler, "TESTSVC_BAD", 0},
  {dataTestHandler, "TESTSVC_DATA", 0}, {perfTestHandler, "TESTSVC_PERF", 0},
  {synchTraceHandler, "TESTSVC_SYNCH", 0},
};

NodeAddr theDest = NODE_NONE;
QxcReply theReply;

uint32_t peerWord(uint32_t w, const RpcContext *rctxP)
{
  return rctxP->ncP->otherByteOrder ? __builtin_bswap32(w) : w;
}

// The views of the two records: a message shorter than its record is
// refused, never read past.
[[nodiscard]] Errno cnvmsg(const RpcContext *rctxP, const char *dataP, rpc_TESTSVC_DATA *outP)
{
  if (dataP == nullptr || rctxP->msgP->msg_len < sizeof *outP)
    return E_BADMSG;
  memcpy(outP, dataP, sizeof *outP);
  outP->len = static_cast<int32_t>(peerWord(static_cast<uint32_t>(outP->len), rctxP));
  return E_OK;
}

[[nodiscard]] Errno cnvmsg(const RpcContext *rctxP, const char *dataP, rpc_TESTSVC_SYNCHTRACE *outP)
{
  if (dataP == nullptr || rctxP->msgP->msg_len < sizeof *outP)
    return E_BADMSG;
  memcpy(outP, dataP, sizeof *outP);
  outP->sec = peerWord(outP->sec, rctxP);
  outP->subsec = peerWord(outP->subsec, rctxP);
  return E_OK;
}

void printHeader(const QxcMsgHeader *h)
{
  char from[IPADDR_STRLEN];
  dprintf("testsvc mgs_handler: received msg:\n");
  dprintf("  hdr: sno %d, vers %d, from %s, id %d, len %d\n", h->service, h->version,
          h->sender.tostring(from), static_cast<int>(h->msg_id), static_cast<int>(h->msg_len));
}

// The text of a message: up to its first NUL, never beyond its length.
int textLen(const char *dataP, uint32_t msgLen)
{
  return dataP != nullptr ? static_cast<int>(strnlen(dataP, msgLen)) : 0;
}

ClusterConfiguration *localCluster()
{
  return nodeTable().clusterByIndex(0);
}

void printReply(const char *prefix, int rc, const QxcReply &r, bool withRc)
{
  if (withRc)
    dprintf("%sreply: rc %d, status %s, errno %d, len %d\n", prefix, rc, qxcStatus2Name(r.status), r.err,
            r.reply_len);
  else
    dprintf("%sreply: status %s, errno %d, len %d\n", prefix, qxcStatus2Name(r.status), r.err,
            r.reply_len);
}

// The first destination that did not succeed, for the failure line.
const QxcReply &firstFailed(int n, const QxcReply *replies)
{
  for (int i = 0; i < n; i++)
    if (replies[i].status != QxcReply::success)
      return replies[i];
  return replies[0];
}

// ---- Message throughput

struct PerfState
{
  ThMutex mutex{TestMutexName};
  ThCond cond{&mutex, TestCondName};
  int toSend;
  int toComplete;
  ClusterConfiguration *ccP;
  NodeAddr dest;
  int dataLen;
  int nDests;
  int running = 0;
  // Messages every destination answered.  The workers have no output of
  // their own (a daemon thread without a command channel): the first
  // failure is kept here for the measuring thread to report.
  int delivered = 0;
  bool failed = false;
  bool noMemory = false;
  bool noDests = false;
  int failRc = 0;
  QxcReply failReply;
};

void noteFailure(PerfState *st, int rc, const QxcReply &r)
{
  if (st->failed)
    return;
  st->failed = true;
  st->failRc = rc;
  st->failReply = r;
  st->failReply.reply_data = nullptr;
}

void QXCPerfWorker(void *arg)
{
  auto *st = static_cast<PerfState *>(arg);
  const int roomDests = NODEADDR_MAX_NODES;
  auto *dests = static_cast<NodeAddr *>(malloc(roomDests * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(roomDests, sizeof(QxcReply)));
  char *bufP = static_cast<char *>(malloc(static_cast<size_t>(st->dataLen) + 32));
  st->mutex.acquire();
  if (dests == nullptr || replies == nullptr || bufP == nullptr)
    st->noMemory = true;
  else
  {
    for (int i = 0; i < roomDests; i++)
      dests[i] = NODE_NONE;
    memset(bufP, 0x33, static_cast<size_t>(st->dataLen) + 32);
    int n = 1;
    if (st->nDests > 0 && st->dest == NODE_NONE)
    {
      st->mutex.release();
      nodeTable().getBcastDests(st->ccP, dests, &n, false);
      st->mutex.acquire();
      if (n > st->nDests)
        n = st->nDests;
      if (n <= 0)
        st->noDests = true;
    }
    else
      dests[0] = st->dest;
    const uint32_t ignored[2] = {0, 0};
    while (st->toSend > 0 && !st->noDests)
    {
      st->toSend--;
      st->mutex.release();
      int rc = qxcSendVa(st->ccP, QXC_SVC(0, 1), TESTSVC_PERF, n, dests, replies, nullptr,
                         static_cast<int>(sizeof ignored), ignored, st->dataLen, bufP, QXC_PL_END);
      st->mutex.acquire();
      if (rc != 0)
      {
        noteFailure(st, rc, firstFailed(n, replies));
        qxcFreeReplyData(n, replies);
        break;
      }
      qxcFreeReplyData(n, replies);
      st->delivered++;
      if (--st->toComplete == 0)
        st->cond.broadcast(E_OK);
    }
  }
  // The last worker to leave ends the wait, whatever was sent.
  if (--st->running == 0)
  {
    st->toComplete = 0;
    st->cond.broadcast(E_OK);
  }
  st->mutex.release();
  free(dests);
  free(replies);
  free(bufP);
}

}  // namespace

[[nodiscard]] Errno testsvc_initialize()
{
  return qxcRegisterService(0, 1, TESTSVC_NTYPES, testsvcTable);
}

[[nodiscard]] Errno mgs_handler(RpcContext *rctxP, char *dataP)
{
  const QxcMsgHeader *h = rctxP->msgP;
  printHeader(h);
  int len = textLen(dataP, h->msg_len);
  if (dataP != nullptr)
    dprintf("  text: \"%.*s\"\n", len, dataP);
  char text[TEXT_BUF];
  int n = len < TEXT_BUF - 1 ? len : TEXT_BUF - 1;
  if (n > 0)
    memcpy(text, dataP, n);
  text[n] = '\0';
  switch (h->msg_type)
  {
    case TESTSVC_TOUPPER:
      for (int i = 0; i < n; i++)
        text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
      break;
    case TESTSVC_TOLOWER:
      for (int i = 0; i < n; i++)
        text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
      break;
    case TESTSVC_BAD:
      return TESTSVC_BAD_ERROR;
    default:
      break;
  }
  dprintf("  reply: \"%s\"\n", text);
  qxcSendReplyVa(rctxP, nullptr, n + 1, text, QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno dataTestHandler(RpcContext *rctxP, char *dataP)
{
  rpc_TESTSVC_DATA rec;
  Errno err = cnvmsg(rctxP, dataP, &rec);
  if (err != E_OK)
    return err;
  printHeader(rctxP->msgP);
  dprintf("  data len %dX\n", rec.len);
  // Room for the announced bytes and a NUL after them.
  if (rec.len < 0 || rec.len > TESTSVC_DATA_MAX)
    return E_MSGSIZE;
  char buf[TESTSVC_DATA_MAX + 1] = {};
  err = qxcGetData(rctxP->ccP, rctxP->msgP, rec.len, buf);
  dprintf("  data: \"%s\"\n", buf);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(strlen(buf)) + 1, buf, QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno perfTestHandler(RpcContext *rctxP, char *)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno synchTraceHandler(RpcContext *rctxP, char *dataP)
{
  rpc_TESTSVC_SYNCHTRACE rec;
  Errno err = cnvmsg(rctxP, dataP, &rec);
  if (err != E_OK)
    return err;
  HiResTime now = HiResTime::now();
  TRACE_X(TRACE_msg, 1, HOOK_SYNCH_RECEIVED, "synch trace: sender %u.%09u, node 0x%08X, here %u.%09u", rec.sec,
          rec.subsec, myNodeAddr.toIpAddr().value(), now.tv_sec, now.tv_nsec);
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

int testsvc_send(int type, const char *text, NodeAddr node)
{
  dprintf("testsvc_send: msg_type %d, text \"%s\"\n", type, text);
  ClusterConfiguration *ccP = localCluster();
  if (ccP == nullptr)
    return E_NOTREADY;
  QxcReply reply;
  reply.clear();
  char replyBuf[TEXT_BUF];
  int rc;
  if (type == TESTSVC_DATA)
  {
    // Only the length travels; the receiver fetches the text from here.
    rpc_TESTSVC_DATA rec = {static_cast<int32_t>(strlen(text)) + 1};
    reply.reply_len = sizeof replyBuf;
    reply.reply_data = replyBuf;
    rc = qxcSendWithReplyBuf(ccP, QXC_SVC(0, 1), type, 1, &node, &reply, text, rec.len,
                             static_cast<int>(sizeof rec), &rec, QXC_PL_END);
  }
  else
    rc = qxcSendVa(ccP, QXC_SVC(0, 1), type, 1, &node, &reply, nullptr, BEGIN_FRAME_LEN, BEGIN_FRAME,
                   static_cast<int>(strlen(text)), text, END_FRAME_LEN, END_FRAME, QXC_PL_END);
  dprintf("testsvc_send: qxcSend returns %d\n", rc);
  printReply("  ", rc, reply, false);
  if (reply.status == QxcReply::success && reply.reply_len > 0)
    dprintf("  text: \"%.*s\"\n", textLen(reply.reply_data, reply.reply_len), reply.reply_data);
  if (type != TESTSVC_DATA)
    qxcFreeReplyData(1, &reply);
  return rc;
}

int testsvc_send_cb(int type, const char *text, NodeAddr node)
{
  dprintf("testsvc_send_cb: msg_type %d, text \"%s\"\n", type, text);
  ClusterConfiguration *ccP = localCluster();
  if (ccP == nullptr)
    return E_NOTREADY;
  theDest = node;
  qxcSendWithCallback(ccP, QXC_SVC(0, 1), type, 1, &theDest, &theReply, testsvc_cb, reinterpret_cast<void *>(17),
                      BEGIN_FRAME_LEN, BEGIN_FRAME, static_cast<int>(strlen(text)), text, END_FRAME_LEN,
                      END_FRAME, QXC_PL_END);
  dprintf("testsvc_send: qxcSend returns\n");
  return 0;
}

void testsvc_cb(void *cbArgP, ClusterConfiguration *, int n, NodeAddr *dests, QxcReply *replies)
{
  printf("testsvc_cb: cbArg %lu\n", reinterpret_cast<unsigned long>(cbArgP));
  LOGASSERT_TEXT(cbArgP == reinterpret_cast<void *>(17), "cbArgP == (void*)17");
  LOGASSERT_TEXT(n == 1, "n_dest == 1");
  LOGASSERT_TEXT(dests == &theDest, "dest == &theDest");
  LOGASSERT_TEXT(replies == &theReply, "replies == &theReply");
  printf("  reply: status %s, errno %d, len %d\n", qxcStatus2Name(replies->status), replies->err,
         replies->reply_len);
  if (replies->status == QxcReply::success && replies->reply_len > 0)
    printf("  text: \"%.*s\"\n", textLen(replies->reply_data, replies->reply_len), replies->reply_data);
  fflush(stdout);
  qxcFreeReplyData(1, replies);
}

int MeasureQXCPerf(int nThreads, int nMsgs, int dataLen, ClusterConfiguration *ccP, NodeAddr dest, int nDests)
{
  if (dataLen > TESTSVC_PERF_MAX_LEN || dataLen < 0)
  {
    dprintf("Invalid data length %d. Max length %d\n", dataLen, TESTSVC_PERF_MAX_LEN);
    return 1;
  }
  PerfState st;
  st.toSend = st.toComplete = nMsgs;
  st.ccP = ccP;
  st.dest = dest;
  st.dataLen = dataLen;
  st.nDests = nDests;
  st.mutex.acquire();
  int started = 0;
  for (; started < nThreads; started++)
  {
    st.running++;
    if (newThread(TestThreadName, QXCPerfWorker, &st) == nullptr)
    {
      st.running--;
      dprintf("WARNING: No more threads available. Only %d threads created\n", started);
      break;
    }
  }
  if (started == 0)
    st.toComplete = 0;
  HiResTime start = HiResTime::now();
  while (st.toComplete > 0)
    st.cond.wait(WaitPerfTest, "wait for qxcSend perf test");
  HiResTime end = HiResTime::now();
  while (st.running > 0)
    st.cond.wait(WaitPerfThreads, "wait for qxcSend perf test threads");
  st.mutex.release();

  // A rate is only printed for work that was done: every message sent and
  // answered by every destination.
  if (st.noMemory)
    dprintf("Not enough space for qxcperf buffer of size %d, quiting worker\n", dataLen + 32);
  if (st.noDests)
    dprintf("qxcperf: no destination to send to\n");
  if (st.failed)
    printReply("  ", st.failRc, st.failReply, true);
  if (st.delivered != nMsgs)
  {
    dprintf("qxcperf failed: %d of %d messages delivered\n", st.delivered, nMsgs);
    return 1;
  }

  HiResTime elapsed = end - start;
  double secs = static_cast<double>(elapsed);
  double bytes = static_cast<double>(nMsgs) * dataLen * (nDests > 0 ? nDests : 1);
  double rate = secs > 0 ? bytes / secs / 1000000.0 : 0;
  char t[32];
  elapsed.asString(t, sizeof t);
  if (nDests > 0)
  {
    int others = nodeTable().nodeCount(ccP) - 1;
    int shown = nDests < others ? nDests : others;
    dprintf("Sent %d messages of %d bytes to %d dests using %d threads in %s sec (%.4g MB/sec)\n", nMsgs,
            dataLen, shown, started, t, rate);
  }
  else
    dprintf("Sent %d messages of %d bytes using %d threads in %s sec (%.4g MB/sec)\n", nMsgs, dataLen,
            started, t, rate);
  return 0;
}

void SynchronizeTraces()
{
  ClusterConfiguration *ccP = localCluster();
  if (ccP == nullptr)
    return;
  auto *dests = static_cast<NodeAddr *>(malloc(NODEADDR_MAX_NODES * sizeof(NodeAddr)));
  if (dests == nullptr)
    return;
  int n = 0;
  nodeTable().getBcastDests(ccP, dests, &n, false);
  uint32_t myIp = myNodeAddr.toIpAddr().value();
  for (int i = 0; i < n; i++)
  {
    HiResTime now = HiResTime::now();
    TRACE_X(TRACE_msg, 1, HOOK_SYNCH_SEND, "synch trace: %u.%09u to 0x%08X from 0x%08X", now.tv_sec, now.tv_nsec,
            dests[i].toIpAddr().value(), myIp);
    rpc_TESTSVC_SYNCHTRACE rec = {now.tv_sec, now.tv_nsec};
    QxcReply reply;
    int rc = qxcSendVa(ccP, QXC_SVC(0, 1), TESTSVC_SYNCH, 1, &dests[i], &reply, nullptr,
                       static_cast<int>(sizeof rec), &rec, QXC_PL_END);
    TRACE_X(TRACE_msg, 1, HOOK_SYNCH_DONE, "synch trace done: rc %d", rc);
    if (rc != 0)
    {
      printReply("  ", rc, reply, true);
      break;
    }
    qxcFreeReplyData(1, &reply);
  }
  free(dests);
}
