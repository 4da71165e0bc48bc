// Benchmark, not a test: a remote procedure call to this node through
// local delivery (a 16-byte request, a 16-byte reply received straight
// into the caller's buffer), per call, with 1 and with 8 calling threads.
// It runs as the daemon does: daemon threads on their low stacks, node
// messaging started, this node alone in its cluster.
//
//   qxcomm_bench [CALLS_PER_THREAD]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TimeoutWatcher.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/synch.h"

namespace {

const int BENCH_SERVICE = 19;
const ThreadName BenchThreadName = 113;  // "Test thread"

[[nodiscard]] Errno benchEcho(RpcContext *rctxP, char *dataP)
{
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(rctxP->msgP->msg_len), dataP, QXC_PL_END);
  return E_OK;
}
const QxcMsgDesc benchTable[1] = {{benchEcho, "BENCH_ECHO", 0}};

ClusterConfiguration *cc;
NodeAddr self(0);
int callsPerThread = 100000;

struct Run
{
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

void caller(void *arg)
{
  auto *run = static_cast<Run *>(arg);
  char request[16] = "0123456789abcde";
  char buf[16];
  run->ready++;
  while (!run->go)
    ;
  for (int i = 0; i < callsPerThread; i++)
  {
    QxcReply r;
    r.reply_len = sizeof buf;
    r.reply_data = buf;
    if (qxcSendWithReplyBuf(cc, QXC_SVC(BENCH_SERVICE, 1), 0, 1, &self, &r, nullptr, 0,
                            static_cast<int>(sizeof request), request, QXC_PL_END) != 0 ||
        memcmp(buf, request, sizeof buf) != 0)
      run->failed++;
  }
  run->done++;
}

// Seconds for `callsPerThread` calls in each of `threads` callers at once.
double measure(int threads)
{
  Run run;
  for (int t = 0; t < threads; t++)
    if (newThread(BenchThreadName, caller, &run, ThPoolNonCritical) == nullptr)
    {
      fprintf(stderr, "no thread\n");
      exit(1);
    }
  while (run.ready < threads)
    Thread::delayFor(HiResTime(0, 1000000), 0, "bench start");
  HiResTime start = HiResTime::now();
  run.go = true;
  while (run.done < threads)
    Thread::delayFor(HiResTime(0, 1000000), 0, "bench end");
  double secs = static_cast<double>(HiResTime::now() - start);
  // A run with a failed call measured something else: no figure.
  if (run.failed != 0)
  {
    fprintf(stderr, "%d of %d calls failed\n", run.failed.load(), threads * callsPerThread);
    exit(1);
  }
  return secs;
}

void benchMain(int)
{
  StartTimeoutWatcherThread();
  cc = new ClusterConfiguration(0, 1);
  ClusterConfiguration::ClusterTablePP[0] = cc;
  NodeInfo *me = NodeInfo::create(nullptr);
  me->naddr = self;
  me->status = NodeInfo::nodeUp;
  cc->insertNodeInfo(me);
  cc->myAddr = self;
  if (qxcInitialize() != E_OK || qxcRegisterService(BENCH_SERVICE, 1, 1, benchTable) != E_OK)
  {
    fprintf(stderr, "node messaging did not start\n");
    exit(1);
  }
  measure(1);  // warm up: records on the free list, threads made
  for (int threads : {1, 8})
  {
    std::vector<double> runs;
    for (int i = 0; i < 5; i++)
      runs.push_back(measure(threads));
    std::sort(runs.begin(), runs.end());
    double secs = runs[2];  // the median of 5 runs
    printf("%d calling thread%s: %.0f ns per call in each thread, %.0f calls per second in all\n", threads,
           threads == 1 ? "" : "s", secs * 1e9 / callsPerThread, callsPerThread * threads / secs);
  }
  DaemonShuttingDown = 1;
  exit(0);
}

int benchInitial(int argc, char **argv)
{
  if (argc > 1)
    callsPerThread = atoi(argv[1]);
  if (callsPerThread <= 0)
  {
    fprintf(stderr, "usage: qxcomm_bench [CALLS_PER_THREAD > 0]\n");
    exit(2);
  }
  Thread::classInit(benchMain, 0);
}

}  // namespace

int main(int argc, char **argv)
{
  return Thread::runInitialThread(benchInitial, argc, argv);
}
