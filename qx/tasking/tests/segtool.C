// segtool: the daemon's and the tools' side of the shared segment inside a
// node, for the whole-system tests.  Operations run in order in one
// process:
//
//   open                  kxOpenKova
//   cleanold              CleanOldSharedMemory (may end the process)
//   create NAME           InitMainProcess as the daemon's start-up calls it
//                         (the page pool's end set as the stack area would)
//   register              kxRegisterBRIXDaemon(own pid)
//   cleanup REASON        CleanupState(REASON) of the attached segment, as
//                         the administration tool's clean-up runs it; then
//                         the magic, daemon pid and queue id words
//   hold                  print "holding" and sleep until killed
//   attach                cxiMapShSeg, as a tool connects
//   unmap                 cxiUnmapShSeg
//   window                the conversion values
//   tokens                which 64 MB pieces from 0x30000000 are mapped
//   peek                  attach without any check; print magic, version
//                         and daemon pid words, detach
//   poke OFFSET VALUE     attach without any check; write a word, detach
//   pools                 the heap pools' regions and counters, one line each
//                         (pool 3 only where the token memory is mapped)
//   stats POOL            MemoryPool::showStats of pool 1, 2 or 3
//   subpool IDX SIZE POOL LIMIT
//                         MemorySubpool::spInit of subpool IDX of the root
//                         record over pool POOL, then spSetLimit(LIMIT)
//   spshow IDX            the subpool's counters
//   splock IDX            take the subpool's mutex and keep it
//   arm NAME COUNT        TriggerPoint::arm (the pools' points exist once
//                         created)
//   serve                 the daemon's side of class-4 mailboxes, enough for
//                         the module to ask for a pool's growth (message
//                         108), answered 0 without making any room: a daemon
//                         gone wrong, which the module must not wait on for
//                         ever; print "serving" and serve until killed
//
// Runs on a daemon stack below 4 GB, in a non-PIE image whose heap stays
// low, as the daemon does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <new>

#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

bool isMapped(uintptr_t addr)
{
  unsigned char v;
  return mincore(reinterpret_cast<void *>(addr), 4096, &v) == 0;
}

unsigned long num(const char *s)
{
  return strtoul(s, nullptr, 0);
}

// The segment's first piece through the window, without checking it.
uint32_t *rawAttach(cxiMemoryMapping_t *m)
{
  *m = {0, 0, 0, -1, 0};
  int rc = initPtrSwizzling(0);
  if (rc == 0)
    rc = kxAttachSharedMemory(m, 1);
  if (rc != 0)
  {
    printf("raw attach result=%d\n", rc);
    return nullptr;
  }
  return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(m->vaddr));
}

void create(char *name)
{
  LinuxPoolUpperBoundary = reinterpret_cast<char *>(0x8FFFF000);
  char *ppStart = nullptr, *ppEnd = nullptr;
  InitMainProcess(name, &ppStart, &ppEnd);
  SharedSeg *seg = shSeg();
  printf("created base=%p magic=0x%x version=%u generation=0x%x pid=%d launch=%u "
         "pagepool=%p-%p entry1=0x%x\n",
         static_cast<void *>(SharedSegmentBase), seg->magic, seg->version, seg->daemonGeneration,
         seg->daemonPid, launchTime.tv_sec, static_cast<void *>(ppStart),
         static_cast<void *>(ppEnd), seg->memMapping[1].vaddr);
}

MemoryPool *poolById(int id)
{
  SharedSeg *seg = shSeg();
  switch (id)
  {
    case 1: return &seg->ephemeralMallocPool;
    case 2: return &seg->unpinnedMallocPool;
    case 3: return &seg->tmMallocPool;
    default: return nullptr;
  }
}

void printPools()
{
  // Pool 3's memory is the daemon's own: a tool that attaches sees only
  // its record.
  for (int id = 1; id <= (isMapped(TOKEN_MEM_BASE) ? 3 : 2); id++)
  {
    MemoryPool *p = poolById(id);
    FreeBlockHeader *big = p->bigFreeBlock();
    printf("pool %d committed=%d inuse=%d allocs=%d frees=%d requests=%d big=0x%x:%d first=0x%x "
           "source=0x%x\n",
           id, p->bytesCommitted, p->bytesInUse, p->nAllocs, p->nFrees, p->nKernelAddRegionRequests,
           big != nullptr ? sxForm(big) : 0, big != nullptr ? big->getLen() : 0,
           p->firstRegionP.stored(), p->allocatorP.stored());
  }
  printf("chunks %d\n", shSeg()->segMemMapCnt);
}

void printSubpool(int idx)
{
  MemorySubpool &s = shSeg()->subpools[idx];
  printf("subpool %d inuse=%d total=%d allocs=%d frees=%d faillimit=%d failmem=%d limit=%d "
         "chunk=%d\n",
         idx, s.inUse, s.total, s.nAllocs, s.nFrees, s.nFailLimit, s.nFailMem, s.limit,
         s.spChunkSize);
}

// The daemon's side of class-4 mailboxes, as far as message 108 needs it.
namespace mb {

const MutexName kMutexFreeMailbox = 63;
const MutexName kMutexMailboxQueue = 72;
const CondvarName kCondWorkerWait = 91;
const CondvarName kCondFreeMailbox = 92;
const CondvarName kCondMailboxReply = 93;
const int kReasonWaitForWork = 18 * 1024 + 14;
const int kRecords = 4;
const int kRecordSize = 64;

template <class T>
T *at(uint32_t w)
{
  return static_cast<T *>(sxPtr(w));
}

MailboxState *st;
MsgWorkerWaitElement *elem;

void *segAlloc(int n)
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(n, mdPermanent, muGeneral, nullptr, "segtool mailboxes");
  if (p == nullptr)
  {
    printf("no memory for the mailboxes\n");
    exit(1);
  }
  memset(p, 0, static_cast<size_t>(n));
  return p;
}

void setUp()
{
  // As the daemon's thread start-up does: sleeping on the segment's mutexes
  // and condition variables is allowed again after an old daemon's end.
  printf("threads init=%d\n", kxThreadInitOrTerm(0));
  st = static_cast<MailboxState *>(segAlloc(sizeof(MailboxState)));
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    new (&st->freeListMutex[c]) ThMutex(kMutexFreeMailbox);
    new (&st->freeRecordCond[c]) ThCond(&st->freeListMutex[c], kCondFreeMailbox);
    new (&st->queueMutex[c]) ThMutex(kMutexMailboxQueue);
  }
  st->mailboxMaxSize[MBKernelWorker] = kRecordSize;
  st->nMailboxes[MBKernelWorker] = kRecords;
  MailboxList &fl = st->freeList[MBKernelWorker];
  for (int i = 0; i < kRecords; i++)
  {
    auto *r = static_cast<MailboxHeader *>(segAlloc(kRecordSize));
    r->allocType = MBKernelWorker;
    new (&r->mbReplyCond) ThCond(&st->queueMutex[MBKernelWorker], kCondMailboxReply);
    if (fl.tail != 0)
      at<MailboxHeader>(fl.tail)->next = sxForm(r);
    else
      fl.head = sxForm(r);
    fl.tail = sxForm(r);
    fl.count++;
  }
  elem = static_cast<MsgWorkerWaitElement *>(segAlloc(sizeof(MsgWorkerWaitElement)));
  new (&elem->cond) ThCond(&st->queueMutex[MBKernelWorker], kCondWorkerWait);
  st->daemonPid = getpid();
  st->wasInitialized = 1;
  shSeg()->mailboxState = st;
  printf("mailboxes init=%d\n", kxInitKernelMailboxes());
}

[[noreturn]] void serve()
{
  ThMutex &q = st->queueMutex[MBKernelWorker];
  MailboxList &queue = st->queue[MBKernelWorker];
  printf("serving\n");
  fflush(stdout);
  q.acquire();
  for (;;)
  {
    if (queue.head == 0)
    {
      elem->waiting = 1;
      st->waitingWorkers[MBKernelWorker] = sxForm(elem);
      elem->cond.wait(kReasonWaitForWork, "MB handler waiting for work");
      continue;
    }
    auto *r = at<MailboxHeader>(queue.head);
    queue.head = r->next;
    if (queue.head == 0)
      queue.tail = 0;
    queue.count--;
    r->next = 0;
    q.release();
    auto *parmsP = reinterpret_cast<MBMallocParms *>(reinterpret_cast<char *>(r) + MB_PARMS_OFFSET);
    if (r->msgType == MB_MSG_MALLOC)
      parmsP->reply = E_OK;
    q.acquire();
    if (r->prevWaitingP != 0)
      at<MailboxHeader>(r->prevWaitingP)->nextWaitingP = r->nextWaitingP;
    else
      st->awaitingReply[MBKernelWorker] = r->nextWaitingP;
    if (r->nextWaitingP != 0)
      at<MailboxHeader>(r->nextWaitingP)->prevWaitingP = r->prevWaitingP;
    r->nextWaitingP = r->prevWaitingP = 0;
    r->replyPending = 0;
    r->mbReplyCond.broadcast(E_OK);
  }
}

}  // namespace mb

int segtoolMain(int argc, char **argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc;)
  {
    std::string op = argv[i++];
    if (op == "open")
      printf("open=%d\n", kxOpenKova() >= 0 ? 1 : 0);
    else if (op == "cleanold")
    {
      CleanOldSharedMemory();
      printf("cleanold done\n");
    }
    else if (op == "create" && i < argc)
      create(argv[i++]);
    else if (op == "cleanup" && i < argc)
    {
      CleanupState(argv[i++]);
      printf("cleanup done");
      if (SharedSegmentBase != nullptr)
        printf(" magic=0x%x pid=%d queue=%d", shSeg()->magic, shSeg()->daemonPid, shSeg()->msgQueueId);
      printf("\n");
    }
    else if (op == "register")
      printf("register result=%d\n", kxRegisterBRIXDaemon(getpid()));
    else if (op == "hold")
    {
      printf("holding\n");
      fflush(stdout);
      for (;;)
        pause();
    }
    else if (op == "attach")
    {
      int rc = cxiMapShSeg();
      printf("attach result=%d mapped=%d", rc, isMapped(kxWindowBase) ? 1 : 0);
      if (rc == 0)
        printf(" magic=0x%x version=%u generation=0x%x pid=%d ready=%d accepting=%d",
               shSeg()->magic, shSeg()->version, shSeg()->daemonGeneration, shSeg()->daemonPid,
               shSeg()->ready, shSeg()->acceptingNewSessions);
      printf("\n");
    }
    else if (op == "unmap")
    {
      int rc = cxiUnmapShSeg();
      printf("unmap result=%d mapped=%d\n", rc, isMapped(kxWindowBase) ? 1 : 0);
    }
    else if (op == "window")
      printf("window kbase=0x%x size=0x%x kmax=0x%x ubase=0x%x umax=0x%x offset=0x%x\n",
             SharedSegmentKernelBase, SharedSegmentSwizzledSize, SharedSegmentKernelMax,
             SharedSegmentSwizzledBase, SharedSegmentSwizzledMax, SharedSegmentOffset);
    else if (op == "tokens")
    {
      printf("tokens");
      for (uintptr_t a = TOKEN_MEM_BASE; a <= TOKEN_MEM_BASE + 4 * uintptr_t(TOKEN_MEM_PIECE);
           a += TOKEN_MEM_PIECE)
        printf(" 0x%lx:%d", static_cast<unsigned long>(a), isMapped(a) ? 1 : 0);
      printf("\n");
    }
    else if (op == "peek")
    {
      cxiMemoryMapping_t m;
      if (const uint32_t *w = rawAttach(&m))
      {
        printf("peek magic=0x%x version=%u pid=%d\n", w[0], w[1],
               static_cast<int32_t>(w[offsetof(SharedSeg, daemonPid) / 4]));
        printf("detach=%d\n", kxDetachSharedMemory(&m, 1));
      }
    }
    else if (op == "poke" && i + 1 < argc)
    {
      unsigned long off = num(argv[i]), value = num(argv[i + 1]);
      i += 2;
      cxiMemoryMapping_t m;
      if (uint32_t *w = rawAttach(&m))
      {
        w[off / 4] = static_cast<uint32_t>(value);
        printf("poke done detach=%d\n", kxDetachSharedMemory(&m, 1));
      }
    }
    else if (op == "pools")
      printPools();
    else if (op == "stats" && i < argc && poolById(atoi(argv[i])) != nullptr)
      poolById(atoi(argv[i++]))->showStats();
    else if (op == "subpool" && i + 3 < argc && poolById(atoi(argv[i + 2])) != nullptr)
    {
      int idx = atoi(argv[i]);
      MemorySubpool &sp = shSeg()->subpools[idx % SP_NUM_SUBPOOLS];
      sp.spInit(atoi(argv[i + 1]), "segtool subpool", poolById(atoi(argv[i + 2])), muGeneral);
      sp.spSetLimit(atoi(argv[i + 3]));
      i += 4;
      printSubpool(idx % SP_NUM_SUBPOOLS);
    }
    else if (op == "spshow" && i < argc)
      printSubpool(atoi(argv[i++]) % SP_NUM_SUBPOOLS);
    else if (op == "splock" && i < argc)
    {
      Errno err = shSeg()->subpools[atoi(argv[i++]) % SP_NUM_SUBPOOLS].spMutex.kAcquire();
      printf("splock %d\n", err);
    }
    else if (op == "arm" && i + 1 < argc)
    {
      TriggerPoint::arm(argv[i], atoi(argv[i + 1]));
      i += 2;
    }
    else if (op == "serve")
    {
      mb::setUp();
      mb::serve();
    }
    else
    {
      fprintf(stderr, "segtool: bad operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  keepHeapStartFixed(argv);
  return runOnLowStack(segtoolMain, argc, argv);
}
