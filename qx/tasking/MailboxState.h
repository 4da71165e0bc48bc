// The shared layout of the kernel mailboxes: the mailbox state in the
// segment (the header word at byte 248 points to it) and the header of every
// mailbox record.  The daemon creates and lays out both; the module takes,
// sends, waits on and frees records of classes 4 to 7.  Every pointer here
// is a 4-byte kernel-form address.
#ifndef QX_TASKING_MAILBOXSTATE_H
#define QX_TASKING_MAILBOXSTATE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/synch.h"

enum MailboxAllocType
{
  MBDaemonIO = 0,
  MBDaemonDiskIO = 1,
  MBDaemonErrIO = 2,
  MBDaemonErrDiskIO = 3,
  MBKernelWorker = 4,
  MBKernelDaemonToDie = 5,
  MBKernelSync = 6,
  MBKernelDmEventBox = 7,
  MB_NCLASSES = 8,
};

// Message types 0 to 126; the ones named here are those the mailbox code
// itself tells apart.  Class 7 carries only the four synchronous DMAPI
// events and keeps one box free for each of them.
const int N_MAILBOX_MSG_TYPES = 127;
enum MailboxMsgType : uint32_t
{
  MBdmDataEventSync = 67,
  MBdmNamespEventSync = 69,
  MBdmMountEvent = 72,
  MBdmUserEventSync = 73,
};

// The index of a synchronous event type in eventBoxesInUse (the layout's
// order: 69, 67, 72, 73), or -1.
inline int mbEventBoxIndex(uint32_t msgType)
{
  switch (msgType)
  {
    case MBdmNamespEventSync: return 0;
    case MBdmDataEventSync: return 1;
    case MBdmMountEvent: return 2;
    case MBdmUserEventSync: return 3;
    default: return -1;
  }
}


struct MailboxList
{
  uint32_t head;
  uint32_t tail;
  int32_t count;
};
static_assert(sizeof(MailboxList) == 12);

// A daemon worker's wait element (daemon-owned).  An idle worker waits on
// one from the head of its class's idle list; the module wakes the first
// one from the head whose flag is set.
struct MsgWorkerWaitElement
{
  ThCond cond;       // bound to the class's queue mutex; name 91
  uint32_t next;     // 16
  uint32_t prev;     // 20
  int32_t waiting;   // 24: 1 while the worker sleeps for work
};
static_assert(sizeof(MsgWorkerWaitElement) == 28);
static_assert(offsetof(MsgWorkerWaitElement, next) == 16);
static_assert(offsetof(MsgWorkerWaitElement, prev) == 20);
static_assert(offsetof(MsgWorkerWaitElement, waiting) == 24);
// One element per mailbox of classes 4 to 7: the configuration's limits keep
// those within the array (162 + 1 + 3 + 24 = 190).
const int MB_WAIT_ELEMENTS = 192;
static_assert(MB_WAIT_ELEMENTS * sizeof(MsgWorkerWaitElement) == 5376);

struct MailboxState
{
  int32_t wasInitialized;                   // 0
  int32_t nIOsInProgress[33];               // 4
  int32_t daemonPid;                        // 136
  int32_t kernelMailboxesActive;            // 140
  int32_t mailboxMaxSize[MB_NCLASSES];      // 144
  int32_t nMailboxes[MB_NCLASSES];          // 176
  ThMutex freeListMutex[MB_NCLASSES];       // 208
  ThCond freeRecordCond[MB_NCLASSES];       // 400
  MailboxList freeList[MB_NCLASSES];        // 528
  int32_t allocSuccesses[MB_NCLASSES];      // 624
  int32_t allocFailures[MB_NCLASSES];       // 656
  ThMutex queueMutex[MB_NCLASSES];          // 688
  MailboxList queue[MB_NCLASSES];           // 880
  uint32_t waitElementArray;                // 976
  uint32_t spareWaitElements[MB_NCLASSES];  // 980
  uint32_t waitingWorkers[MB_NCLASSES];     // 1012
  uint32_t awaitingReply[MB_NCLASSES];      // 1044
  // The DMAPI events the module raised (sent at least once), changed by
  // atomic add only; the dump shows them.
  int32_t numSyncEvents;                    // 1076
  int32_t eventBoxesInUse[4];               // 1080: types 69, 67, 72, 73
  // The DMAPI event boxes' countdowns, changed by atomic add only; the
  // watchdog reads them to skip a tick with nothing to do.
  int32_t timeoutEventCount;          // 1096: sent with a response time-out, unanswered
  int32_t timeoutEbWaitCount;         // 1100: threads with one waiting for a free box
  int32_t recoveryTimeoutEventCount;  // 1104: session-failure countdowns running
  int32_t orphanTimeoutEventCount;    // 1108: orphan countdowns running
  int32_t curNumOrphanEvents;         // 1112: boxes on the orphan list
  int32_t numOrphanEvents;            // 1116: boxes that ever became orphans
  uint32_t orphanEventboxList;        // 1120: head, linked like awaitingReply
  int32_t numAsyncEvents;             // 1124: asynchronous events raised
  int32_t curNumAsyncEvents;          // 1128: asynchronous boxes being sent
  int32_t numFailedEvents;            // 1132: sent events that failed
};
// The I/O counters and the state word 140 are read and changed by both
// sides with atomic operations only.
static_assert(sizeof(MailboxState) == 1136);
static_assert(offsetof(MailboxState, daemonPid) == 136);
static_assert(offsetof(MailboxState, kernelMailboxesActive) == 140);
static_assert(offsetof(MailboxState, mailboxMaxSize) == 144);
static_assert(offsetof(MailboxState, nMailboxes) == 176);
static_assert(offsetof(MailboxState, freeListMutex) == 208);
static_assert(offsetof(MailboxState, freeRecordCond) == 400);
static_assert(offsetof(MailboxState, freeList) == 528);
static_assert(offsetof(MailboxState, allocSuccesses) == 624);
static_assert(offsetof(MailboxState, allocFailures) == 656);
static_assert(offsetof(MailboxState, queueMutex) == 688);
static_assert(offsetof(MailboxState, queue) == 880);
static_assert(offsetof(MailboxState, waitElementArray) == 976);
static_assert(offsetof(MailboxState, spareWaitElements) == 980);
static_assert(offsetof(MailboxState, waitingWorkers) == 1012);
static_assert(offsetof(MailboxState, awaitingReply) == 1044);
static_assert(offsetof(MailboxState, numSyncEvents) == 1076);
static_assert(offsetof(MailboxState, eventBoxesInUse) == 1080);
static_assert(offsetof(MailboxState, timeoutEventCount) == 1096);
static_assert(offsetof(MailboxState, orphanTimeoutEventCount) == 1108);
static_assert(offsetof(MailboxState, orphanEventboxList) == 1120);
static_assert(offsetof(MailboxState, numAsyncEvents) == 1124);
static_assert(offsetof(MailboxState, numFailedEvents) == 1132);

// The header of every mailbox record; parameters and reply from byte 44.
struct MailboxHeader
{
  uint32_t msgType;       // 0
  int32_t context;        // 4: the sender's operation context
  int32_t allocType;      // 8
  uint32_t next;          // 12: free list or queue link
  uint32_t nextWaitingP;  // 16: awaiting-reply list
  uint32_t prevWaitingP;  // 20
  ThCond mbReplyCond;     // 24: bound to the class's queue mutex
  int32_t replyPending;   // 40
};
static_assert(sizeof(MailboxHeader) == 44);
static_assert(offsetof(MailboxHeader, mbReplyCond) == 24);
static_assert(offsetof(MailboxHeader, replyPending) == 40);

const int MB_PARMS_OFFSET = 44;

// The free lists and queues of the mailboxes link records by their
// kernel-form addresses.  `toPtr` turns a link into a pointer in the
// caller's address space and `toLink` a pointer back into a link, so the
// module and the daemon share one implementation.
template <class ToPtr, class ToLink>
inline void mbListAppend(MailboxList &l, MailboxHeader *mbP, ToPtr toPtr, ToLink toLink)
{
  mbP->next = 0;
  uint32_t link = toLink(mbP);
  if (l.tail != 0)
    toPtr(l.tail)->next = link;
  else
    l.head = link;
  l.tail = link;
  l.count++;
}

template <class ToPtr>
inline MailboxHeader *mbListTakeHead(MailboxList &l, ToPtr toPtr)
{
  MailboxHeader *mbP = toPtr(l.head);
  if (mbP == nullptr)
    return nullptr;
  l.head = mbP->next;
  if (l.head == 0)
    l.tail = 0;
  l.count--;
  mbP->next = 0;
  return mbP;
}

// The daemon's own I/O records: classes 0 and 2 carry a kernel wait-event
// word at byte 68 and three words from byte 76 that start at 0.
const int MB_IO_EVENT_WORD_OFFSET = 68;
const int MB_IO_WORDS_OFFSET = 76;
// The sizes of the disk layer's two records, header included: the parent
// of a request (classes 0 and 2) and one transfer (classes 1 and 3).
const int MB_IO_PARMS_SIZE = 144;
const int MB_DO_DISK_IO_PARMS_SIZE = 188;

// Message 108 (class 4): the module asks the daemon to make room in a heap
// pool.  Size at byte 44, duration at 48 (mdTemp: the ephemeral pool,
// otherwise the unpinned one), the daemon's answer at 52 (0: retry).
const uint32_t MB_MSG_MALLOC = 108;
struct MBMallocParms
{
  int32_t size;
  int32_t duration;
  int32_t reply;
};
static_assert(sizeof(MailboxHeader) + offsetof(MBMallocParms, duration) == 48);
static_assert(sizeof(MailboxHeader) + offsetof(MBMallocParms, reply) == 52);

// The DMAPI event counters of MailboxState, shared by the module and the
// daemon: raised by one, lowered by one but never below 0 (a daemon's
// restart may have cleared the words meanwhile).
inline void mbCountUp(int32_t *wordP)
{
  __atomic_fetch_add(wordP, 1, __ATOMIC_SEQ_CST);
}

inline void mbCountDown(int32_t *wordP)
{
  int32_t old = __atomic_load_n(wordP, __ATOMIC_SEQ_CST);
  while (old > 0 && !__atomic_compare_exchange_n(wordP, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
}

#endif
