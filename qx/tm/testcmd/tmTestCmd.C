// Test-build commands of the token server (debug command "test"): a
// domain for a fixed file-system id, a timing of grants asked of its
// server from this node, the token storage figures and a pass of the
// resource monitor.  Compiled only into builds with test hooks.
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmrpc/Copyset.h"

namespace {

const MutexName TestMutexName = 90;     // "Test mutex"
const CondvarName TestCondName = 64;    // "test condvar"
const ThreadName TestThreadName = 113;  // "Test thread"
const int WaitTmPerf = 0x2004;
const DiskUID benchUid = {{0x0100007Fu, 0x54534554u}};

struct TmPerfState
{
  ThMutex mutex{TestMutexName};
  ThCond cond{&mutex, TestCondName};
  ClusterConfiguration *ccP = nullptr;
  int16_t server = -1;
  int perThread = 0;
  bool range = false;
  // From one byte range to the next: 4096 makes them touch (the server
  // merges them), 8192 leaves them apart.
  uint64_t stride = 4096;
  int nextThread = 0;
  int run = 0;
  int running = 0;
  int granted = 0;
  int failedRc = 0;
};

void tmPerfWorker(void *argP)
{
  TmPerfState *st = static_cast<TmPerfState *>(argP);
  st->mutex.acquire();
  int me = st->nextThread++;
  st->mutex.release();
  int16_t self = static_cast<int16_t>(st->ccP->myAddr.value() & 0xFFFF);
  int good = 0, bad = 0;
  for (int i = 0; i < st->perThread && bad == 0; i++)
  {
    RangeRequest rr{};
    memcpy(rr.request.domain, benchUid.word, 8);
    int type = st->range ? objTypeBR : objTypeInode;
    // Whole objects: a new object per grant; byte ranges: one file per
    // thread, a new range of 4096 bytes per grant.
    // Each run has objects of its own.
    uint32_t ino = static_cast<uint32_t>(st->run) << 22 |
                   static_cast<uint32_t>(st->range ? me : me * st->perThread + i);
    rr.request.id.key = ObjKey{{benchUid.word[0], benchUid.word[1], ino, 0}};
    tokenFamily(type, &rr.request.id.majType, &rr.request.id.minType);
    rr.request.id.tokType = static_cast<uint8_t>(type);
    rr.request.mode = static_cast<int16_t>(st->range ? static_cast<int>(br_xw) : static_cast<int>(lm_xw));
    rr.request.node = self;
    rr.request.seqNum = i + 1;
    uint64_t at = static_cast<uint64_t>(i) * st->stride;
    rr.range = ByteRange{at, at + 4095};
    rr.desRange = rr.range;
    int len = st->range ? static_cast<int>(sizeof(RangeRequest)) : static_cast<int>(sizeof(Request));
    Errno err = E_OK;
    Message m(st->ccP, st->server, 1, len, nullptr, 0, &err);
    if (err != E_OK)
    {
      bad = E_NOMEM;
      break;
    }
    if (st->range)
      (void)rangeRequestEncode(rr, m.data());
    else
      (void)requestEncode(rr.request, m.data());
    err = m.Send(st->range ? tmMsgBRTellAcquire1 : tmMsgTellAcquire1);
    ReturnableObject ro{};
    int used = 0;
    if (err == E_OK && m.firstReplyData != nullptr &&
        ro.roImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) == E_OK && ro.roRC == 0)
      good++;
    else
      bad = err != E_OK ? err : ro.roRC != 0 ? ro.roRC : E_INVAL;
  }
  st->mutex.acquire();
  st->granted += good;
  if (bad != 0 && st->failedRc == 0)
    st->failedRc = bad;
  st->running--;
  st->cond.broadcast(E_OK);
  st->mutex.release();
}

// "tmstorage [limit BYTES|+BYTES|0]": the token storage figures and the
// reclaims; a limit makes the token pool count as that many bytes (+:
// beyond its bytes in use now), 0 as its own size.
int storageCommand(const char *rest)
{
  long long v = 0;
  char sign = 0;
  if (sscanf(rest, " limit +%lld", &v) == 1)
    sign = '+';
  else if (sscanf(rest, " limit %lld", &v) != 1)
    v = -1;
  if (v >= 0)
    tmStorageLimitBytes = sign == '+' ? shSeg()->tmMallocPool.bytesInUse + v : v;
  TmStorageUse u = tmStorageMeasureP(false);
  TmReclaimState r = tmReclaimState();
  dprintf("tmstorage: use %d ranges %d tokens %d pool %d limit %lld reclaims %llu inprogress %d\n", u.storagePct,
          u.rangePct, u.tokenPct, tmPoolUsePct(false), static_cast<long long>(tmStorageLimitBytes),
          static_cast<unsigned long long>(r.done), r.inProgress);
  return 0;
}

// "tmmonitor": one pass of the resource monitor now, and its figures.
int monitorCommand()
{
  tmMonitorResourcesPass();
  TmLoadFigures f = tmLoadFigures();
  dprintf("tmmonitor: passes %llu space %llu requests %u time %u free %u\n",
          static_cast<unsigned long long>(f.passes), static_cast<unsigned long long>(f.totalTmSpace),
          f.totalTmRequests, f.totalTmTime, f.pctFreeSpace);
  return 0;
}

}  // namespace

int tmClientTestCommand(const char *rest, NodeAddr (*resolveP)(const char *));

int tmTestCommand(const char *rest, NodeAddr (*resolveP)(const char *))
{
  ClusterConfiguration *cc = myClusterCfg();
  if (strncmp(rest, "tmdomain ", 9) == 0)
  {
    char name[129] = "";
    if (sscanf(rest + 9, "%128s", name) != 1)
      return -1;
    NodeAddr server = resolveP(name);
    NodeAddr list[1] = {server};
    TokenClass *tcP = AddNewDomainUid(nullptr, benchUid, cc, 1, list);
    dprintf("tmdomain: %s\n", tcP != nullptr ? "ready" : "failed");
    return 0;
  }
  if (strncmp(rest, "tmperf ", 7) == 0)
  {
    char name[129] = "";
    int threads = 0, n = 0, range = 0;
    if (sscanf(rest + 7, "%128s %d %d %d", name, &threads, &n, &range) != 4 || threads <= 0 || n <= 0)
      return -1;
    NodeAddr server = resolveP(name);
    if (server == NodeAddr())
      return -1;
    static int runs = 0;
    if (static_cast<int64_t>(threads) * n >= (1 << 22))
      return -1;
    TmPerfState st;
    st.run = ++runs;
    st.ccP = cc;
    st.server = static_cast<int16_t>(server.value() & 0xFFFF);
    st.perThread = n;
    st.range = range != 0;
    st.stride = range == 2 ? 8192 : 4096;
    st.mutex.acquire();
    HiResTime start = HiResTime::now();
    for (int i = 0; i < threads; i++)
    {
      st.running++;
      if (newThread(TestThreadName, tmPerfWorker, &st) == nullptr)
        st.running--;
    }
    while (st.running > 0)
      (void)st.cond.wait(WaitTmPerf, "wait for tmperf threads");
    HiResTime end = HiResTime::now();
    st.mutex.release();
    double secs = static_cast<double>(end - start);
    if (st.granted != threads * n)
      dprintf("tmperf failed: %d of %d grants, rc %d\n", st.granted, threads * n, st.failedRc);
    else
      dprintf("tmperf: %d grants of %s tokens using %d threads in %.6f sec\n", st.granted,
              st.range ? "byte-range" : "whole-object", threads, secs);
    return 0;
  }
  if (strncmp(rest, "tmstorage", 9) == 0 && (rest[9] == '\0' || rest[9] == ' '))
    return storageCommand(rest + 9);
  if (strcmp(rest, "tmmonitor") == 0)
    return monitorCommand();
  return tmClientTestCommand(rest, resolveP);
}
