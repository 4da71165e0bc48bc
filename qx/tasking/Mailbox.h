// The daemon's half of the kernel mailboxes: the registry of message
// handlers, the mailbox state and arrays in the shared segment, the worker
// threads of the kernel classes 4 to 7, the reply, the daemon's own I/O
// records of classes 0 to 3 and the stop at shut-down.  The shared layout is
// MailboxState.h; the module's half is qx/kernext/mbKernel.h.
//
// Start-up: initializePhase1, the registrations of every subsystem,
// initializePhase2, then (on a daemon thread) startThreads.  Each class of
// the kernel starts with one idle worker; whenever the last idle worker of
// a class takes a request, one more starts, up to the class's limit.
//
// Locks per class, all in the state record and shared with the module: the
// free-list mutex (free list, counters, the workers' growth), the queue
// mutex (queue, idle list, in-progress list, replies and the condition
// variables of the wait elements and replies) and, nested inside the queue
// mutex, the free-list mutex when a finished record is freed.
#ifndef QX_TASKING_MAILBOX_H
#define QX_TASKING_MAILBOX_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

const int LAST_ALLOC_TYPE = MB_NCLASSES;

// The names of the classes; "Unknown" for any other value.
const char *allocClass2Str(int allocType);

// What a worker does with a finished request before it takes the next.
enum MailboxMsgDisposition : int32_t
{
  noDisposition = 0,         // nothing (the daemon's own I/O types; an early reply)
  sendReply = 1,             // wake the kernel thread waiting on the record
  conditionalSendReply = 2,  // class 7: the event box decides
  freeMailbox = 3,           // no reply: back to the class's free list
};

class Mailbox;
typedef void (*MailboxHandler)(MailboxHeader *mbP);

// One entry of the registry per message type.
struct MailboxHandlerEntry
{
  MailboxHandler rtnP;
  ThreadName threadName;
  MailboxMsgDisposition disposition;
  uint32_t count;  // times the handler was run
};

// The per-thread words (Thread::gbls) a worker sets for each request.
enum MailboxThreadWord
{
  MBW_CURRENT_MAILBOX = 0,  // the request being served; cleared by an early reply
  MBW_QUOTA_FLAGS = 3,      // credential flags: 7 while a request is served
  MBW_CALLER_CONTEXT = 4,   // the request's word 1
  MBW_REPLY_SENT = 5,       // hand-off flags: bit 0 once the handler answered
  MBW_WORKER_CLASS = 8,     // the worker's class
};
const uintptr_t MB_QUOTA_FLAGS_KERNEL = 7;
const uintptr_t MB_REPLY_SENT = 1;

// Wait reasons (component 18).
enum : int
{
  WaitMBGetFree = 18443,
  WaitMBGetNFree = 18444,
  WaitMBWork = 18446,
};

// The kernel calls the mailboxes make; tests replace them.
struct MailboxKernelCalls
{
  int (*allocEventWords)(int count, uint32_t *arrayKP);  // 6
  int (*initKernelMailboxes)();                          // 7
  int (*terminateMailboxes)();                           // 9
  int (*enableIO)(int enable);                           // 8
};

// Head, tail (stored form) and count: n records taken at once.
typedef MailboxList MailboxQueue;

// A mailbox pointer in stored form: the kernel address of a record in the
// segment's window (a daemon address, below 4 GB, for one outside it).
class MailboxXPtr
{
 public:
  MailboxXPtr() = default;
  explicit MailboxXPtr(const void *p) : w(synchForm(p)) {}
  static MailboxXPtr fromWord(uint32_t word)
  {
    MailboxXPtr x;
    x.w = word;
    return x;
  }
  Mailbox *get() const { return static_cast<Mailbox *>(synchPtr(w)); }
  Mailbox *operator->() const;
  uint32_t word() const { return w; }
  bool isNull() const { return w == 0; }

 private:
  uint32_t w = 0;
};

class Mailbox : public MailboxHeader
{
 public:
  static void registerHandler(uint32_t msgType, int allocType, MailboxHandler rtnP, int parmSize,
                              ThreadName threadName, MailboxMsgDisposition disposition);
  [[nodiscard]] static Errno initializePhase1();
  [[nodiscard]] static Errno initializePhase2();
  static int startThreads();
  static void msgHandlerBody(void *arg);
  [[nodiscard]] static Errno getOneMailboxMessage(int allocType, Mailbox *doneMbP,
                                    MailboxMsgDisposition disposition, Mailbox **mbPP);
  // A handler answers before it returns; it then sets MB_REPLY_SENT.
  [[nodiscard]] static Errno sendMsgReply(Mailbox *doneMbP);
  // Answers a malformed record of the module with E_INVAL, or frees it
  // when nobody waits for it; counts and traces it.
  static void refuseRecord(int cls, Mailbox *mbP, int what);
  static void terminateAll();
  // Starts "Msg queue worker" on the main-process queue (MsgQueue.h); a
  // thread that cannot be created ends the daemon.
  static void startMsgQueueThread();
  static void waitForTermination();
  static void dumpState();
  static void resetStats();

  char *parms() { return reinterpret_cast<char *>(this) + MB_PARMS_OFFSET; }

  // The registry, the worker counts per class (started, idle) and the state
  // record; daemon memory.
  static MailboxHandlerEntry handlerP[N_MAILBOX_MSG_TYPES];
  static int32_t nMsgWorkerThreadsP[MB_NCLASSES];
  static int32_t nWaitingMsgWorkerThreadsP[MB_NCLASSES];
  static MailboxState *stateP;

  static MailboxKernelCalls kernelCalls;
  // How waitForTermination sleeps a second; tests replace it.
  static unsigned (*sleepSecP)(unsigned seconds);

  // The head of the disk-I/O record list: the word at byte 252 of the
  // segment, or a word of its own while no segment is mapped.
  static uint32_t *diskIOListP();
};

// Records of classes 4 to 7, sent by the module.
class KernelMailbox : public Mailbox
{
 public:
  // Posts the reply; the caller holds the class's queue mutex.
  void reply();
  // Ends the sender's wait with `code` instead of a reply: the record
  // leaves the in-progress list and stays the daemon's (a DMAPI event box
  // whose answer's time ran out).  The caller holds the queue mutex.
  void endWaitWith(Errno code);
  // A record the daemon kept (endWaitWith) back to its class's free list,
  // one waiter for a free record woken.  The caller may hold the queue
  // mutex (the free-list mutex comes after it).
  void freeKept();
};

// The daemon's own I/O records, classes 0 to 3.
class DaemonMailbox : public Mailbox
{
 public:
  [[nodiscard]] static Errno getFree(int allocType, DaemonMailbox **mbPP);
  [[nodiscard]] static Errno getNFree(int allocType, int n, MailboxQueue *queueP);
  void dFree();
};

// Records from the module are checked before use.  A malformed one is
// refused with E_INVAL, counted in mbBadRecords and traced, by the
// dispatcher (a type out of range or without a handler, a record queued
// to another class) and by the handlers (fields of their own): one
// policy.  `what` names the check for the trace.
extern uint32_t mbBadRecords;
[[nodiscard]] Errno mbBadRecord(const MailboxHeader *mbP, int what);

// Message 108: allocates the asked size from the heap pool the duration
// names and frees it again, so that the pool has grown; answers 0 or 12.
void HandleMBMalloc(MailboxHeader *mbP);

#endif
