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

// The synchronous DMAPI event types that class 7 keeps a box for each.
enum : uint32_t
{
  MB_DMEV_DESTROY = 67,
  MB_DMEV_DATA = 69,
  MB_DMEV_72 = 72,
  MB_DMEV_73 = 73,
};

const int SEG_MAILBOX_STATE_OFFSET = 248;
const int SEG_DISKIO_MAILBOX_LIST_OFFSET = 252;
const int SEG_PENDING_DM_EVENT_BOXES_OFFSET = 372;

struct MailboxList
{
  uint32_t head;
  uint32_t tail;
  int32_t count;
};
static_assert(sizeof(MailboxList) == 12);

// A daemon worker's wait element (daemon-owned).
struct MailboxWaitElement
{
  ThCond cond;       // bound to the class's queue mutex
  uint32_t next;     // 16
  uint32_t unused;   // 20
  int32_t waiting;   // 24: 1 while the worker sleeps for work
};
static_assert(offsetof(MailboxWaitElement, next) == 16);
static_assert(offsetof(MailboxWaitElement, waiting) == 24);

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
  int32_t syncDmEvents;                     // 1076
  int32_t eventBoxesInUse[4];               // 1080: types 67, 69, 72, 73
  int32_t dmEventStats[10];                 // 1096
};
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
static_assert(offsetof(MailboxState, syncDmEvents) == 1076);
static_assert(offsetof(MailboxState, eventBoxesInUse) == 1080);
static_assert(offsetof(MailboxState, dmEventStats) == 1096);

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

#endif
