// kxclient: a control-device client for tests and benchmarks, linked with
// the daemon's transport.
//
//   kxclient [--as-nobody] call CMD [ARG]        direct argument
//   kxclient [--as-nobody] block CMD [W0..W4]    argument block; a word @A,B,.. (up to 12) is the
//                                                address of those 32-bit values
//   kxclient [--as-nobody] blockout CMD [W0..W4] the same, then what the command left in the
//                                                @ records: "wK=A,B,..." (hex)
//   kxclient badblock CMD                        block at an unmapped address
//   kxclient interrupt CMD ARG DELAY_MS          SIGUSR1 every DELAY_MS until the call returns
//   kxclient register-and-wait                   register as daemon, then sleep
//   kxclient raw HEXBYTES [HEXBYTES ...]         send raw frames back to back, print the first reply
//   kxclient [--as-nobody] flood N               N connections, held until killed (ctlAttack.h)
//   kxclient [--as-nobody] fuzz SEED COUNT       COUNT random frames from SEED (ctlAttack.h)
//   kxclient bench N                             time N kxNoOp round trips
//   kxclient seq "CMD ARG" ...                   several direct calls, one connection
//   kxclient mkseg [VERSION]                     create and register a segment as the daemon does
//   kxclient alloc KB SHARED INKERNEL            allocate a piece (83)
//   kxclient free KVADDR KB VINDEX SHARED        free a piece (84)
//   kxclient attach KB VINDEX SHARED             attach (106); KB 0 asks for the segment
//   kxclient detach KB VINDEX SHARED             detach (107)
//   kxclient mstats LEN                          blocking-mutex statistics (96)
//   kxclient boundary                            the kernel boundary (94)
//   kxclient pin ADDR LEN                        pin a kernel I/O buffer (44)
//   kxclient dlock KADDR HOLD                    take a segment mutex as a daemon thread
//                                                (fast path, else 16), hold it, release it;
//                                                HOLD is milliseconds, or a path: held until
//                                                that file exists
//   kxclient dsignal KCOND BROADCAST ERRNO       signal or broadcast a condition (4)
//   kxclient condwaiters BLOCK                   conditions with sleepers in an event block (5)
//   kxclient stacktid                            a thread's id found from its stack address (10)
//   kxclient chunk ADDR LEN VALUE                map a page-pool chunk (29), write VALUE at ADDR
//   kxclient buildtime same|date|time        the build-stamp check (122) with this
//                                                program's stamp, or with the last
//                                                character of the date or time changed
//   kxclient vfsstats FLAGS LEN                  statistics control (61) into a buffer of
//                                                LEN bytes (and 16 more) filled with 0xAA
//   kxclient sgid NAME CLOW CHIGH COUNT          COUNT local stripe-group ids (24)
//   kxclient mounts                              the catalog's mounts (64) into a buffer
//                                                filled with 0xAA
//   kxclient mountinfo ID                        one mount's information (65)
//   kxclient mbdaemon NRECS SECONDS [RECSIZE]    a minimal daemon: segment, registration,
//                                                NRECS class-4 records (128 bytes) and one
//                                                class-5 record; one worker per class, which
//                                                writes messages 10 and 19 to the error log,
//                                                fails an assertion on message 98 and answers
//                                                others with their first word + 1
//   kxclient fattr FILE MODE CMD KIND [A B C]   file-control command CMD (53) on FILE opened
//                                                with MODE r, w, rw, a (rw, appending) or dir;
//                                                the record by KIND:
//                                                none (null), int V, pool ID COUNT BUFLEN (the
//                                                pool request and its buffer), prealloc START LEN,
//                                                zeros N (N zero bytes), rstat (the remote stat
//                                                record printed, and whether the command wrote
//                                                past it), bytes N V (N bytes of value V),
//                                                lockperf KIND COUNT,
//                                                ifile INO GEN POS BUFLEN
//                                                [SNAP MAGIC [BUFADDR]] (a by-inode record and a
//                                                buffer of BUFLEN for entries, or that address; its
//                                                entries printed), dirall
//                                                INO GEN BUFLEN (command CMD again from position 0
//                                                until the end: "calls=C entries=E", then each
//                                                entry's name on a line of its own), iscan
//                                                BUFLEN [NEXT [ONCE [idmagic|since0|snap5]]] (an
//                                                inode scan, its identities edited: "calls=C
//                                                records=N next=I", then each record's inode,
//                                                mode, links, size and checksum), ino INO GEN
//                                                OFF LEN [FLAGS [SNAP [ATIME MTIME CTIME]]] (a
//                                                by-inode record over a buffer, with a kova_iattr
//                                                of those times: "gen=G mode=M size=S hint=H
//                                                off=O len=L data=D"), inow INO GEN OFF
//                                                TEXT [CLEAR] (a by-inode write of TEXT, or with
//                                                CLEAR 1 the freeing of as many bytes), idirent
//                                                INO GEN NAME [VERSION [EINO EGEN ETYPE]] (an entry
//                                                for SET_DIR_ENTRY of inode EINO, generation EGEN,
//                                                file type ETYPE),
//                                                sname FS POOL LEN [MAGIC] (the fileset and pool
//                                                look-ups' scan record: " name=N"),
//                                                ireadx INO GEN SNAP PREV OFF OUTLEN [fs|zero|other]
//                                                (KOVA_IREADX's record with the file system's
//                                                stripe group uid, none or another: " count=C
//                                                next=N written=W", then each change record),
//                                                icreate INO GEN MODE FLAGS TARGET [VERSION [BAD]]
//                                                (KOVA_IOPEN's create from an attribute record of
//                                                octal MODE, link target TARGET or -, version
//                                                VERSION, a checksum one off with BAD),
//                                                dsrun N[+MAP] GOFILE [IOFILE OP PATH] (a
//                                                data-shipping start for N instances (with the
//                                                map record MAP, REC as below), then, once
//                                                GOFILE exists, its stop: "start=E", "stop=E" and
//                                                a second "stop2=E", the errno of each; SIGUSR1
//                                                interrupts a wait; with IOFILE, once it exists
//                                                and before the stop, OP write: PATH's bytes
//                                                written to the file from offset 0; read, strided,
//                                                nfsread, nfslarge: the file read into PATH by
//                                                that reader (see shippedRead): "io=E bytes=N"),
//                                                fcntl [total=N] [version=V] REC... (a hint and
//                                                directive buffer; REC TYPE:LEN[:W,W..][:@OFF=TEXT],
//                                                words from offset 8; "eoff=E", then each record's
//                                                words, or its text for 3002 to 3004),
//                                                blobget BUFLEN OUT (GET_ALL_ATTRS: "len=N", the
//                                                blob written to OUT), blobput IN|- (PUT_ALL_ATTRS
//                                                of the blob in IN, or of none), iblobget INO GEN
//                                                BUFLEN OUT and iblobput INO GEN IN|- (by inode)
//   kxclient quotactl FILE CMD ID [null | BU BH BS IU IH IS]
//                                                quota control (76) on FILE opened read-only:
//                                                command word CMD, id ID, the 64-byte record
//                                                (null: none; else its usage and limits,
//                                                block amounts in KB): "result=R errno=E", then
//                                                the record's "bu= bh= bs= bd= iu= ih= is= id=
//                                                quoId= type= bg= ig="
//   kxclient fsattr DEV SNAP CMD LEN [EDIT]     the handle of DEV (and snapshot SNAP, - none) by
//                                                HANDLE_VIA_NAME (54), then command CMD on it
//                                                with buffers of LEN bytes; EDIT changes the
//                                                handle first: magic, idmagic or newer
//
// Prints "result=R errno=E" per call.  With KXCLIENT_HOLD=PATH, fattr keeps
// its file open after the call until PATH exists.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/classes/basic/buildStamp.h"
#include "qx/cxi/ctlFrame.h"
#include "qx/cxi/tests/ctlAttack.h"
#include "qx/kernext/records/catalogRecords.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/MBELogParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxTransport.h"

static unsigned long num(const char *s)
{
  return strtoul(s, nullptr, 0);
}

static void print(int rc)
{
  printf("result=%d errno=%d\n", rc, rc == -1 || errno != 0 ? errno : 0);
  fflush(stdout);
}

static int call(int fd, unsigned cmd, unsigned long arg, bool block)
{
  errno = 0;
  return ctlIoctl(fd, cmd, arg, block);
}

static void onUsr1(int) {}

// Daemon threads run on 256 KB stacks below 4 GB: their owner values are
// stack addresses that fit a lock word.
struct DaemonLock
{
  int fd;
  uint32_t kaddr;
  const char *hold;
  int result;
};

static uint32_t casWord(uint32_t *w, uint32_t expected, uint32_t desired)
{
  __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

static void *daemonLockThread(void *p)
{
  auto *d = static_cast<DaemonLock *>(p);
  volatile int local = 0;
  uint32_t owner = addr32(const_cast<int *>(&local)) & ~3u;
  uint32_t *word = reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(d->kaddr - 0xC0000000u + 0x90000000u));
  int rc = 0, calls = 0;
  if (casWord(word, 0, owner) != 0)
  {
    // The kernel makes the caller the holder; repeat while interrupted.
    do
    {
      uint64_t w[5] = {d->kaddr, owner, 0, 0, 0};
      rc = ctlIoctl(d->fd, 16, reinterpret_cast<unsigned long>(w), true);
      calls++;
    } while (rc == 4);
  }
  if (rc == 0)
  {
    if (d->hold[0] == '/')
      while (access(d->hold, F_OK) != 0)
        usleep(2000);
    else
      usleep(static_cast<useconds_t>(num(d->hold)) * 1000);
    if (casWord(word, owner, 0) != owner)
      rc = ctlIoctl(d->fd, 17, d->kaddr, false);
  }
  printf("dlock result=%d slowcalls=%d\n", rc, calls);
  d->result = rc;
  return nullptr;
}

struct StackTid
{
  int fd;
  int tid;
  sem_t done;  // posted once tid is known
  sem_t stop;  // posted once the thread may end
};

static void *stackTidThread(void *p)
{
  auto *s = static_cast<StackTid *>(p);
  s->tid = ctlIoctl(s->fd, 119, 0, false);
  sem_post(&s->done);
  while (sem_wait(&s->stop) != 0)
  {
  }
  return nullptr;
}

static bool mapWindow(int fd)
{
  cxiMemoryMapping_t m = {0, 0, 0, -1, 0};
  uint64_t w[5] = {reinterpret_cast<uint64_t>(&m), 1, 0, 0, 0};
  if (ctlIoctl(fd, 106, reinterpret_cast<unsigned long>(w), true) != 0)
    return false;
  int segFd = ctlTakeReplyFd();
  return segFd >= 0 && mmap(reinterpret_cast<void *>(0x90000000ul), 0x10000000ul, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED_NOREPLACE, segFd, 0) == reinterpret_cast<void *>(0x90000000ul);
}

static int daemonLock(int fd, uint32_t kaddr, const char *hold)
{
  if (!mapWindow(fd))
  {
    printf("cannot map the segment window\n");
    return 1;
  }
  void *stack = mmap(reinterpret_cast<void *>(0xA8000000ul), 256 * 1024, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (stack != reinterpret_cast<void *>(0xA8000000ul))
  {
    perror("stack");
    return 1;
  }
  DaemonLock d = {fd, kaddr, hold, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, 256 * 1024);
  pthread_t t;
  pthread_create(&t, &attr, daemonLockThread, &d);
  pthread_join(t, nullptr);
  return 0;
}

// A minimal daemon side of the mailboxes, for the kernel side's tests: one
// worker for class 4, which hands messages 10 and 19 to the error log's
// handlers and answers any other request with its first word + 1, and one
// for class 5, which takes a request to die as the daemon does: it fails an
// assertion of its own.  The error log's lines go to standard output.
namespace mbd {

const uint32_t kState = 0xC0009000u;    // MailboxState
const uint32_t kWaitElems = 0xC000A000u; // the workers' wait elements, 32 bytes apart
const uint32_t kOffset = 0x90000000u - 0xC0000000u;
const int kDieRecSize = 1600;

int devFd;

// A kernel address in the window, and back.
template <class T>
T *D(uint32_t k)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(k + kOffset));
}
uint32_t K(const void *p)
{
  return addr32(p) - kOffset;
}

MailboxState *state()
{
  return D<MailboxState>(kState);
}
uint32_t queueMutex(int cls)
{
  return K(&state()->queueMutex[cls]);
}
uint32_t waitElem(int cls)
{
  return kWaitElems + 32 * (cls - 4);
}

void initMutex(uint32_t k, MutexName name)
{
  auto *m = D<BaseMutexClass>(k);
  m->lockWord = 0;
  m->mutexMagic = MUTEX_MAGIC;
  m->mutexName = name;
  m->mutexEventWordP = 0;
  m->next = m->prev = k;
}

void initCond(uint32_t k, uint32_t mutex)
{
  auto *c = D<ThCond>(k);
  c->condvarMagic = CONDVAR_MAGIC;
  c->condvarName = 1;
  c->waitCount = 0;
  c->ctlMutexP = mutex;
  c->condvarEventWordP = 0;
}

void lock(uint32_t k)
{
  volatile int local = 0;
  uint32_t owner = addr32(const_cast<int *>(&local)) & ~3u;
  if (casWord(&D<BaseMutexClass>(k)->lockWord, 0, owner) == 0)
    return;
  int rc;
  do
  {
    uint64_t w[5] = {k, owner, 0, 0, 0};
    rc = ctlIoctl(devFd, 16, reinterpret_cast<unsigned long>(w), true);
  } while (rc == 4);
}

void unlock(uint32_t k)
{
  uint32_t *word = &D<BaseMutexClass>(k)->lockWord;
  uint32_t cur = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  if ((cur & 1) == 0 && casWord(word, cur, 0) == cur)
    return;
  ctlIoctl(devFd, 17, k, false);
}

// Waits on a condition bound to `mutex`, which the caller holds.
void wait(uint32_t cond, uint32_t mutex)
{
  int16_t *waitCount = &D<ThCond>(cond)->waitCount;
  __atomic_add_fetch(waitCount, 1, __ATOMIC_SEQ_CST);
  ctlIoctl(devFd, 2, cond, false);
  lock(mutex);
  __atomic_sub_fetch(waitCount, 1, __ATOMIC_SEQ_CST);
}

void broadcast(uint32_t cond)
{
  int16_t *waitCount = &D<ThCond>(cond)->waitCount;
  if (__atomic_load_n(waitCount, __ATOMIC_SEQ_CST) == 0)
    return;
  uint64_t w[5] = {cond, 1, 0, 0, 0};
  ctlIoctl(devFd, 4, reinterpret_cast<unsigned long>(w), true);
}

volatile int stopWorker = 0;

int printLine(int, const char *line)
{
  printf("syslog: %s\n", line);
  fflush(stdout);
  return 0;
}

// The daemon's answer to a kernel assertion: its own failed assertion with
// the kernel's details.
void dieAsAsked(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBDaemonToDieParms *>(mbP);
  char file[DAEMON_TO_DIE_TEXT + 1], data[DAEMON_TO_DIE_TEXT + 1], expr[DAEMON_TO_DIE_TEXT + 1];
  snprintf(file, sizeof file, "%.*s", DAEMON_TO_DIE_TEXT, p->file);
  snprintf(data, sizeof data, "%.*s", DAEMON_TO_DIE_TEXT, p->data);
  snprintf(expr, sizeof expr, "%.*s", DAEMON_TO_DIE_TEXT, p->expression);
  printf("daemon-to-die from thread %d\n", p->threadId);
  fflush(stdout);
  const char *detail =
    logAssertData("threadId %d Failure at line %d in file %s rc %d reason %d data %s\n(%s)\n",
                  p->threadId, p->line, file, p->retCode, p->reasonCode, data, expr);
  logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, detail, "kernel requested to die");
}

void *worker(void *arg)
{
  int cls = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
  const uint32_t qMutex = queueMutex(cls);
  MailboxList &queue = state()->queue[cls];
  uint32_t &waiting = state()->waitingWorkers[cls];
  uint32_t &awaiting = state()->awaitingReply[cls];
  auto *elem = D<MsgWorkerWaitElement>(waitElem(cls));
  lock(qMutex);
  while (!stopWorker)
  {
    if (queue.head == 0)
    {
      elem->waiting = 1;
      waiting = waitElem(cls);
      wait(waitElem(cls), qMutex);
      continue;
    }
    uint32_t rec = queue.head;
    auto *mbP = D<MailboxHeader>(rec);
    queue.head = mbP->next;
    if (queue.head == 0)
      queue.tail = 0;
    queue.count--;
    unlock(qMutex);
    auto *parms = reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(mbP) + MB_PARMS_OFFSET);
    if (mbP->msgType == MB_ELOG_GEN)
      HandleELogGenMB(mbP);
    else if (mbP->msgType == MB_ELOG_SPEC)
      HandleELogSpecMB(mbP);
    else if (mbP->msgType == MB_DAEMON_TO_DIE)
      dieAsAsked(mbP);
    else
      parms[1] = parms[0] + 1;  // reply word after the first parameter
    lock(qMutex);
    // Unlink from the awaiting-reply list and wake the sender.
    if (mbP->prevWaitingP != 0)
      D<MailboxHeader>(mbP->prevWaitingP)->nextWaitingP = mbP->nextWaitingP;
    else
      awaiting = mbP->nextWaitingP;
    if (mbP->nextWaitingP != 0)
      D<MailboxHeader>(mbP->nextWaitingP)->prevWaitingP = mbP->prevWaitingP;
    mbP->nextWaitingP = mbP->prevWaitingP = 0;
    mbP->replyPending = 0;
    broadcast(K(&mbP->mbReplyCond));
  }
  unlock(qMutex);
  return nullptr;
}

// A piece of the segment for the records; its kernel address or 0.
uint32_t allocRecords(int fd, uint32_t bytes)
{
  cxiMemoryMapping_t m = {0, 0, (bytes + 1023) / 1024, -1, 0};
  uint64_t w[5] = {reinterpret_cast<uint64_t>(&m), 1, 0, 0, 0};
  return ctlIoctl(fd, 83, reinterpret_cast<unsigned long>(w), true) == 0 ? m.kvaddr : 0;
}

void addRecords(int cls, uint32_t first, int n, int size)
{
  MailboxState *st = state();
  st->mailboxMaxSize[cls] = size;
  st->nMailboxes[cls] = n;
  MailboxList &freeList = st->freeList[cls];
  for (int i = 0; i < n; i++)
  {
    uint32_t rec = first + size * i;
    auto *mbP = D<MailboxHeader>(rec);
    memset(static_cast<void *>(mbP), 0, size);
    mbP->allocType = cls;
    initCond(K(&mbP->mbReplyCond), queueMutex(cls));
    if (freeList.tail != 0)
      D<MailboxHeader>(freeList.tail)->next = rec;
    else
      freeList.head = rec;
    freeList.tail = rec;
    freeList.count++;
  }
}

pthread_t startWorker(int cls, uintptr_t stackAddr)
{
  void *stack = mmap(reinterpret_cast<void *>(stackAddr), 256 * 1024, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, 256 * 1024);
  pthread_t t;
  pthread_create(&t, &attr, worker, reinterpret_cast<void *>(static_cast<uintptr_t>(cls)));
  return t;
}

int run(int fd, int nRecs, int seconds, int recSize)
{
  devFd = fd;
  if (nRecs < 1 || nRecs > 16 || recSize < 64 || recSize > 4096 || recSize % 16 != 0)
    return 2;
  uint32_t records = allocRecords(fd, nRecs * recSize + kDieRecSize);
  if (records == 0)
  {
    printf("no memory for the records\n");
    return 1;
  }
  MailboxState *st = state();
  memset(static_cast<void *>(st), 0, sizeof *st);
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    initMutex(K(&st->freeListMutex[c]), 2);
    initCond(K(&st->freeRecordCond[c]), K(&st->freeListMutex[c]));
    initMutex(queueMutex(c), 3);
  }
  addRecords(MBKernelWorker, records, nRecs, recSize);
  addRecords(MBKernelDaemonToDie, records + nRecs * recSize, 1, kDieRecSize);
  for (int c = MBKernelWorker; c <= MBKernelDaemonToDie; c++)
    initCond(waitElem(c), queueMutex(c));

  // The root record: the state, and the error log's words.
  SharedSegmentBase = reinterpret_cast<char *>(0x90000000ul);
  SharedSegmentValid = 1;
  shSeg()->mailboxState.setKernelForm(kState);
  shSeg()->errLogEnabled = 1;
  snprintf(shSeg()->programName, sizeof shSeg()->programName, "mbdaemon");
  syslogWriteP = printLine;

  uint32_t words = 0;
  uint64_t w[5] = {4, reinterpret_cast<uint64_t>(&words), 0, 0, 0};
  int r1 = ctlIoctl(fd, 1, static_cast<unsigned long>(getpid()), false);
  int r13 = ctlIoctl(fd, 13, 1, false);
  int r3 = ctlIoctl(fd, 3, 0, false);
  int r6 = ctlIoctl(fd, 6, reinterpret_cast<unsigned long>(w), true);
  st->wasInitialized = 1;
  int r7 = ctlIoctl(fd, 7, 0, false);
  printf("register=%d session=%d synch=%d events=%d init=%d\n", r1, r13, r3, r6, r7);
  fflush(stdout);
  startWorker(MBKernelWorker, 0xA8000000ul);
  startWorker(MBKernelDaemonToDie, 0xA8040000ul);
  sleep(seconds);
  // Shut the mailboxes down the daemon's way, then leave.
  __atomic_store_n(&st->kernelMailboxesActive, 0, __ATOMIC_RELEASE);
  int r9 = ctlIoctl(fd, 9, 0, false);
  int r13b = ctlIoctl(fd, 13, static_cast<unsigned long>(-1L), false);
  printf("terminate=%d session=%d\n", r9, r13b);
  printf("elog written=%d refused=%d\n", shSeg()->errLogWritten, shSeg()->errLogRefused);
  fflush(stdout);
  return 0;
}

}  // namespace mbd

typedef cxiMemoryMapping_t Mapping;

static int blockCall(int fd, unsigned cmd, uint64_t w0, uint64_t w1 = 0, uint64_t w2 = 0)
{
  uint64_t w[5] = {w0, w1, w2, 0, 0};
  return call(fd, cmd, reinterpret_cast<unsigned long>(w), true);
}

// The number of bytes up to the last one that no longer holds the fill.
static size_t written(const unsigned char *b, size_t len)
{
  size_t n = len;
  while (n > 0 && b[n - 1] == 0xAA)
    n--;
  return n;
}

// Memory below 4 GB for the records of the file-control command, whose
// pointer fields are 32-bit: filled with 0xAA.
static unsigned char *lowMemory(size_t len)
{
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  memset(p, 0xAA, len);
  return static_cast<unsigned char *>(p);
}

static void printHandle(const kova_fssnap_handle &h);

// The entry records of a by-inode listing in the first `used` bytes of
// buf: "NAME INO TYPE GEN" each between `open` and `close`; a record that
// contradicts its version or length ends the list with " bad@OFFSET".
static void printEntries(const unsigned char *buf, uint64_t used, const char *open, const char *close)
{
  for (uint64_t at = 0; at < used;)
  {
    kova_idirent e;
    memcpy(&e, buf + at, sizeof e);
    if (e.d_version != kIdirentVersion || e.d_reclen < 20 || at + e.d_reclen > used ||
        strnlen(e.d_name, sizeof e.d_name) + 17 > e.d_reclen)
    {
      printf(" bad@%llu", static_cast<unsigned long long>(at));
      return;
    }
    printf("%s%s %u %u %u%s", open, e.d_name, e.d_ino, e.d_file_type, e.d_gen, close);
    at += e.d_reclen;
  }
}

// kxclient fattr ... dirall: the whole directory by inode, one call after
// another with the record's counts cleared and its position kept.
static int listByInode(int fd, int file, unsigned long cmd, unsigned char *rec, unsigned char *buf,
                       unsigned char *word)
{
  std::string names;
  long calls = 0, entries = 0;
  for (;;)
  {
    uint64_t w[5] = {static_cast<uint64_t>(file), cmd, reinterpret_cast<uint64_t>(rec),
                     reinterpret_cast<uint64_t>(word), 0};
    int rc = call(fd, 53, reinterpret_cast<unsigned long>(w), true);
    calls++;
    kova_ifile f;
    memcpy(&f, rec, sizeof f);
    if (rc != 0 || f.count == 0 || calls > 1000000)
    {
      printf("result=%d errno=%d calls=%ld entries=%ld pos=%lld\n", rc, rc == -1 ? errno : 0, calls, entries,
             static_cast<long long>(f.dirPos));
      break;
    }
    for (uint64_t at = 0; at < f.bytesUsed;)
    {
      kova_idirent e;
      memcpy(&e, buf + at, sizeof e);
      if (e.d_reclen < 20)
        break;
      names += std::string(e.d_name) + "\n";
      entries++;
      at += e.d_reclen;
    }
    f.count = 0;
    f.bytesUsed = 0;
    memcpy(rec, &f, sizeof f);
  }
  fputs(names.c_str(), stdout);
  close(file);
  return 0;
}

// kxclient fattr ... iscan BUFLEN [NEXT [ONCE [EDIT]]]: GET_INODE_BLOCK over the
// active file system from inode NEXT with a record buffer of BUFLEN, as
// the user library's scan does, until a call leaves the scan where it
// was (or after one call with ONCE 1): "result=R errno=E calls=C
// records=N next=I", then "INO MODE NLINK SIZE sum=ok|bad" per record.
static int scanInodes(int fd, int file, unsigned long cmd, unsigned char *rec, unsigned char *buf,
                      unsigned char *word, uint32_t bufLen, uint32_t next, bool once, const std::string &edit)
{
  kova_iscan s = {};
  s.magic = kIscanMagic;
  s.scanId = static_cast<uint64_t>(getpid());
  s.nextInode = next;
  s.bufLen = bufLen;
  s.bufP = addr32(buf);
  const unsigned char idMagic[4] = {0xD0, 0x0F, 0xF0, 0x09};  // the identity's fields are big-endian
  memcpy(s.scannedId, idMagic, sizeof idMagic);
  // EDIT: the scanned identity without its magic, or an incremental scan
  // since snapshot 0.
  if (edit == "idmagic")
    s.scannedId[3] ^= 1;
  else if (edit == "since0")
    memcpy(s.sinceId, idMagic, sizeof idMagic);
  else if (edit == "snap5")
    s.scannedId[15] = 5;  // the low byte of the big-endian snapshot id
  std::string lines;
  long calls = 0, records = 0;
  int rc = 0;
  for (;;)
  {
    memcpy(rec, &s, sizeof s);
    uint64_t w[5] = {static_cast<uint64_t>(file), cmd, reinterpret_cast<uint64_t>(rec),
                     reinterpret_cast<uint64_t>(word), 0};
    rc = call(fd, 53, reinterpret_cast<unsigned long>(w), true);
    calls++;
    kova_iscan after;
    memcpy(&after, rec, sizeof after);
    if (rc != 0)
    {
      s = after;  // what the call left in the record
      break;
    }
    for (uint32_t at = 0; at + sizeof(kova_iattr) <= after.bytesReturned; at += sizeof(kova_iattr))
    {
      kova_iattr ia;
      memcpy(&ia, buf + at, sizeof ia);
      const bool sound = ia.ia_checksum == CalcChecksum(&ia, sizeof ia, offsetof(kova_iattr, ia_checksum));
      char line[160];
      snprintf(line, sizeof line, "%u %x %u %llu sum=%s\n", ia.ia_inode, ia.ia_mode, ia.ia_nlink,
               static_cast<unsigned long long>(ia.ia_size), sound ? "ok" : "bad");
      lines += line;
      records++;
    }
    const bool moved = after.nextInode != s.nextInode;
    s = after;
    if (once || !moved || calls > 1000000)
      break;
  }
  printf("result=%d errno=%d calls=%ld records=%ld next=%u\n", rc, rc == -1 ? errno : 0, calls, records,
         s.nextInode);
  fputs(lines.c_str(), stdout);
  close(file);
  return 0;
}

// kxclient fattr ... fcntl: the records after the header; false for a
// record that does not fit the buffer.
static bool buildDirectives(unsigned char *buf, size_t size, int argc, char **argv)
{
  uint32_t header[4] = {16, 1, 0xAAAAAAAAu, 0};
  uint32_t at = 16;
  bool totalSet = false;
  memset(buf, 0, size);
  for (int k = 0; k < argc; k++)
  {
    const std::string a = argv[k];
    if (a.compare(0, 6, "total=") == 0)
    {
      header[0] = static_cast<uint32_t>(num(a.c_str() + 6));
      totalSet = true;
      continue;
    }
    if (a.compare(0, 8, "version=") == 0)
    {
      header[1] = static_cast<uint32_t>(num(a.c_str() + 8));
      continue;
    }
    char *endP = nullptr;
    const uint32_t type = static_cast<uint32_t>(strtoul(a.c_str(), &endP, 0));
    const uint32_t len = *endP == ':' ? static_cast<uint32_t>(strtoul(endP + 1, &endP, 0)) : 8;
    if (len < 8 || at + len > size)
      return false;
    memcpy(buf + at, &len, 4);
    memcpy(buf + at + 4, &type, 4);
    uint32_t w = 8;
    while (*endP == ':' || *endP == ',')
    {
      if (endP[1] == '@')
      {
        const uint32_t off = static_cast<uint32_t>(strtoul(endP + 2, &endP, 0));
        const char *text = *endP == '=' ? endP + 1 : "";
        if (off + strlen(text) + 1 > len)
          return false;
        memcpy(buf + at + off, text, strlen(text) + 1);
        break;
      }
      const int32_t v = static_cast<int32_t>(strtol(endP + 1, &endP, 0));
      if (w + 4 > len)
        return false;
      memcpy(buf + at + w, &v, 4);
      w += 4;
    }
    at += len;
  }
  if (!totalSet)
    header[0] = at;
  memcpy(buf, header, sizeof header);
  return true;
}

// What the call left in a directive buffer: the error offset, then each
// record's words (its text for the name records) while the records are
// sound.
static void printDirectives(const unsigned char *buf, size_t size)
{
  uint32_t header[4];
  memcpy(header, buf, sizeof header);
  printf(" eoff=0x%X", header[2]);
  const uint32_t total = header[0] < size ? header[0] : static_cast<uint32_t>(size);
  for (uint32_t at = 16; at + 8 <= total;)
  {
    uint32_t len, type;
    memcpy(&len, buf + at, 4);
    memcpy(&type, buf + at + 4, 4);
    if (len < 8 || len % 8 != 0 || at + len > total)
      break;
    printf(" [%u", type);
    if (type >= 3002 && type <= 3004)
      printf(" text=%.*s", static_cast<int>(strnlen(reinterpret_cast<const char *>(buf + at + 8), len - 8)),
             reinterpret_cast<const char *>(buf + at + 8));
    else
      for (uint32_t w = 8; w + 4 <= len && w < 40; w += 4)
      {
        int32_t v;
        memcpy(&v, buf + at + w, 4);
        printf(" %d", v);
      }
    printf("]");
    at += len;
  }
}

// kxclient fattr ... dsrun: one directive buffer of records through the
// file-control call; the call's errno (0 on success).
static int directiveCall(int fd, int file, unsigned long cmd, unsigned char *rec, unsigned char *word,
                         std::vector<std::string> recs)
{
  std::vector<char *> args;
  for (std::string &r : recs)
    args.push_back(r.data());
  if (!buildDirectives(rec, 1 << 16, static_cast<int>(args.size()), args.data()))
    return -1;
  uint64_t w[5] = {static_cast<uint64_t>(file), cmd, reinterpret_cast<uint64_t>(rec),
                   reinterpret_cast<uint64_t>(word), 0};
  return call(fd, 53, reinterpret_cast<unsigned long>(w), true) == -1 ? errno : 0;
}

static void interrupted(int) {}

// n bytes of the file at off read through the node's NFS open of it (the
// by-inode read, KOVA_IREAD, on a record in low memory) into bufP: the
// bytes moved, or -1 with errno.
static ssize_t readByInode(int fd, int file, unsigned char *rec, unsigned char *word, unsigned char *bufP,
                           size_t n, long long off)
{
  struct stat st;
  if (fstat(file, &st) != 0)
    return -1;
  kova_ifile f = {};
  f.magic = kIfileMagic;
  f.ino = static_cast<uint32_t>(st.st_ino);
  f.gen = 0xFFFFFFFFu;
  f.offset = static_cast<uint64_t>(off);
  f.length = n;
  f.bufP = addr32(bufP);
  memcpy(rec, &f, sizeof f);
  uint64_t w[5] = {static_cast<uint64_t>(file), 37, reinterpret_cast<uint64_t>(rec),
                   reinterpret_cast<uint64_t>(word), 0};
  if (call(fd, 53, reinterpret_cast<unsigned long>(w), true) == -1)
    return -1;
  memcpy(&f, rec, sizeof f);
  return f.length <= n ? static_cast<ssize_t>(f.length) : -1;
}

// Where the k-th read of a shipped reader starts, and how much it asks
// (0: no more reads): "read" the whole file in pieces of 70000; "strided"
// 65536 bytes every two blocks of 256 KiB; "nfsread" the whole file in
// pieces of 65536 through the NFS open, which reads ahead loosely;
// "nfslarge" the file's four quarters (of at least three blocks each) in
// the order 2, 0, 3, 1 through the NFS open, so that no access follows
// from the ones before.
static size_t shippedRead(const char *op, long long k, long long size, long long *offP)
{
  if (strcmp(op, "strided") == 0)
  {
    *offP = k * 524288;
    return 65536;
  }
  if (strcmp(op, "nfslarge") == 0)
  {
    static const int order[4] = {2, 0, 3, 1};
    const long long q = size / 4;
    *offP = k < 4 ? order[k] * q : 0;
    return k < 4 ? static_cast<size_t>(q) : 0;
  }
  const long long piece = strcmp(op, "nfsread") == 0 ? 65536 : 70000;
  *offP = k * piece;
  return static_cast<size_t>(piece);
}

// The I/O of a dsrun client inside its run, once ioFile exists: PATH's
// bytes written to the file from offset 0 in pieces of 100000 bytes (not
// block aligned), or the file read into PATH by one of shippedRead's
// readers, the pieces one after the other.
static void shippedIo(int fd, int file, unsigned char *rec, unsigned char *word, const char *ioFile, const char *op,
                      const char *path)
{
  for (int i = 0; i < 1200 && access(ioFile, F_OK) != 0; i++)
    usleep(100000);
  const bool writing = strcmp(op, "write") == 0;
  const bool byInode = strncmp(op, "nfs", 3) == 0;
  bool known = writing;
  for (const char *reader : {"read", "strided", "nfsread", "nfslarge"})
    known = known || strcmp(op, reader) == 0;
  int local = !known ? -1 : writing ? open(path, O_RDONLY) : open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = !known ? EINVAL : local < 0 ? errno : 0;
  struct stat st;
  if (err == 0 && fstat(file, &st) != 0)
    err = errno;
  const long long size = err == 0 ? st.st_size : 0;
  long long total = 0;
  size_t most = writing ? 100000 : 70000;
  for (long long k = 0, off = 0; !writing && k < 8; k++)
    most = std::max(most, shippedRead(op, k, size, &off));
  unsigned char *bufP = lowMemory(most);
  if (err == 0 && bufP == nullptr)
    err = ENOMEM;
  for (long long k = 0; err == 0; k++)
  {
    long long off = total;
    const size_t ask = writing ? most : shippedRead(op, k, size, &off);
    if (ask == 0)
      break;
    ssize_t n = writing    ? read(local, bufP, ask)
                : byInode ? readByInode(fd, file, rec, word, bufP, ask, off)
                           : pread(file, bufP, ask, off);
    if (n < 0)
      err = errno != 0 ? errno : EIO;
    if (n <= 0)
      break;
    // A short write stored what it could: the rest is written again, so
    // the error that stopped it (a quota, a full disk) is what is shown.
    for (ssize_t done = 0; err == 0 && done < n;)
    {
      const size_t left = static_cast<size_t>(n - done);
      ssize_t m = writing ? pwrite(file, bufP + done, left, total) : write(local, bufP + done, left);
      if (m <= 0)
        err = m < 0 ? errno : EIO;
      else
      {
        done += m;
        total += m;
      }
    }
  }
  if (local >= 0)
    close(local);
  if (bufP != nullptr)
    munmap(bufP, most);
  printf("io=%d bytes=%lld\n", err, total);
  fflush(stdout);
}

static int dataShipRun(int fd, int file, unsigned long cmd, unsigned char *rec, unsigned char *word,
                       const char *count, const char *goFile, const char *ioFile, const char *ioOp,
                       const char *ioPath)
{
  // SIGUSR1 interrupts a waiting directive without ending the program.
  struct sigaction sa = {};
  sa.sa_handler = interrupted;
  sigaction(SIGUSR1, &sa, nullptr);
  // "N+REC": the start with one more record (a map) in its buffer.
  std::vector<std::string> startRecs{std::string("2002:16:") + count};
  const size_t plus = startRecs[0].find('+');
  if (plus != std::string::npos)
  {
    startRecs.push_back(startRecs[0].substr(plus + 1));
    startRecs[0].resize(plus);
  }
  const int started = directiveCall(fd, file, cmd, rec, word, startRecs);
  printf("start=%d\n", started);
  fflush(stdout);
  if (ioFile != nullptr)
    shippedIo(fd, file, rec, word, ioFile, ioOp, ioPath);
  for (int i = 0; i < 1200 && access(goFile, F_OK) != 0; i++)
    usleep(100000);
  printf("stop=%d\n", directiveCall(fd, file, cmd, rec, word, {"2004:8"}));
  printf("stop2=%d\n", directiveCall(fd, file, cmd, rec, word, {"2004:8"}));
  close(file);
  return 0;
}

// A by-inode record of inode INO and generation GEN, the rest zero.
static kova_ifile byInodeRecord(unsigned long ino, unsigned long gen)
{
  kova_ifile f = {};
  f.magic = kIfileMagic;
  f.ino = static_cast<uint32_t>(ino);
  f.gen = static_cast<uint32_t>(gen);
  return f;
}

// kxclient fattr ... blobget BUFLEN OUT: the file's attribute blob into a
// buffer of BUFLEN bytes (at most 64 KiB), "len=N" printed and, on
// success, the N bytes written to OUT; blobput IN: the blob read from IN
// applied ("-": no blob, which removes everything).  iblobget INO GEN
// BUFLEN OUT and iblobput INO GEN IN: the same by inode (ifileP the
// record, else xattrsparms).
static int attrBlob(int fd, int file, unsigned long cmd, unsigned char *rec, unsigned char *buf, unsigned char *word,
                    bool get, kova_ifile *ifileP, const std::string &a1, const std::string &a2)
{
  xattrsparms p = {};
  uint32_t *lenP = reinterpret_cast<uint32_t *>(lowMemory(4));
  if (lenP == nullptr)
    return 2;
  *lenP = 0xAAAAAAAA;
  if (get)
  {
    p.bufLen = static_cast<uint32_t>(num(a1.c_str()));
    if (p.bufLen > (1u << 16))
      return 2;
    p.bufP = addr32(buf);
    p.retLenP = addr32(lenP);
  }
  else if (a1 != "-")
  {
    FILE *in = fopen(a1.c_str(), "rb");
    if (in == nullptr)
      return 2;
    const size_t n = fread(buf, 1, 1 << 16, in);
    fclose(in);
    if (n == 0)
      return 2;
    p.bufP = addr32(buf);
  }
  if (ifileP != nullptr)
  {
    ifileP->bufP = p.bufP;
    ifileP->attrBufLen = p.bufLen;
    ifileP->retLenP = p.retLenP;
    memcpy(rec, ifileP, sizeof *ifileP);
  }
  else
    memcpy(rec, &p, sizeof p);
  uint64_t w[5] = {static_cast<uint64_t>(file), cmd, reinterpret_cast<uint64_t>(rec), reinterpret_cast<uint64_t>(word),
                   0};
  int rc = call(fd, 53, reinterpret_cast<unsigned long>(w), true);
  const int err = rc == -1 ? errno : 0;
  printf("result=%d errno=%d", rc, err);
  if (get)
    printf(" len=%d", static_cast<int32_t>(*lenP));
  printf("\n");
  if (get && rc == 0 && static_cast<int32_t>(*lenP) > 0 && *lenP <= p.bufLen)
  {
    FILE *out = fopen(a2.c_str(), "wb");
    if (out == nullptr || fwrite(buf, 1, *lenP, out) != *lenP)
      return 2;
    fclose(out);
  }
  close(file);
  return 0;
}

// The stripe group uid of FILE's file system, from its handle (command
// 51); false when the handle cannot be had.
static bool fsStripeGroupUid(int fd, int file, unsigned char *rec, unsigned char *word, uint8_t *uidP)
{
  memset(rec, 0, sizeof(kova_fssnap_handle));
  uint64_t w[5] = {static_cast<uint64_t>(file), KOVA_OPEN_FSSNAPHANDLE, reinterpret_cast<uint64_t>(rec),
                   reinterpret_cast<uint64_t>(word), 0};
  if (call(fd, 53, reinterpret_cast<unsigned long>(w), true) != 0)
    return false;
  kova_fssnap_handle h;
  memcpy(&h, rec, sizeof h);
  FsSnapId id;
  decodeFsSnapId(h.id, &id);
  memcpy(uidP, id.sgUid, sizeof id.sgUid);
  return true;
}

// kxclient quotactl: the call and the record it left.
static int quotaControl(int fd, char **argv, int argc)
{
  if (argc < 3)
    return 2;
  int file = open(argv[0], O_RDONLY);
  if (file < 0)
  {
    perror("open");
    return 2;
  }
  unsigned char *rec = lowMemory(64);
  if (rec == nullptr)
    return 2;
  memset(rec, 0, 64);
  const bool none = argc > 3 && strcmp(argv[3], "null") == 0;
  if (!none && argc >= 9)
  {
    const int64_t b[3] = {static_cast<int64_t>(num(argv[3])), static_cast<int64_t>(num(argv[4])),
                          static_cast<int64_t>(num(argv[5]))};
    const int32_t n[3] = {static_cast<int32_t>(num(argv[6])), static_cast<int32_t>(num(argv[7])),
                          static_cast<int32_t>(num(argv[8]))};
    memcpy(rec, &b[0], 8);       // usage
    memcpy(rec + 8, &b[1], 8);   // hard limit
    memcpy(rec + 16, &b[2], 8);  // soft limit
    memcpy(rec + 32, &n[0], 4);
    memcpy(rec + 36, &n[1], 4);
    memcpy(rec + 40, &n[2], 4);
  }
  uint64_t w[5] = {static_cast<uint64_t>(file), num(argv[1]), num(argv[2]),
                   none ? 0 : reinterpret_cast<uint64_t>(rec), 0};
  errno = 0;
  int rc = call(fd, 76, reinterpret_cast<unsigned long>(w), true);
  printf("result=%d errno=%d", rc, rc == 0 ? 0 : errno);
  int64_t b[4];
  int32_t i[8];
  memcpy(b, rec, sizeof b);
  memcpy(i, rec + 32, sizeof i);
  printf(" bu=%lld bh=%lld bs=%lld bd=%lld iu=%d ih=%d is=%d id=%d quoId=%u type=%d bg=%d ig=%d\n",
         static_cast<long long>(b[0]), static_cast<long long>(b[1]), static_cast<long long>(b[2]),
         static_cast<long long>(b[3]), i[0], i[1], i[2], i[3], static_cast<unsigned>(i[4]), i[5], i[6], i[7]);
  close(file);
  return 0;
}

// kxclient fattr: prints "result=R errno=E word=W" (the result word,
// 0xAAAAAAAA when not written), then what the command left in its record.
static int fileControl(int fd, char **argv, int argc)
{
  if (argc < 4)
    return 2;
  const std::string mode = argv[1], kind = argv[3];
  const int flags = mode == "r"     ? O_RDONLY
                    : mode == "w"   ? O_WRONLY
                    : mode == "a"   ? O_RDWR | O_APPEND
                    : mode == "dir" ? O_RDONLY | O_DIRECTORY
                                    : O_RDWR;
  int file = open(argv[0], flags);
  if (file < 0)
  {
    perror("open");
    return 2;
  }
  const unsigned long cmd = num(argv[2]);
  auto arg = [&](int k) { return 4 + k < argc ? num(argv[4 + k]) : 0; };
  unsigned char *rec = lowMemory(1 << 16);
  unsigned char *buf = lowMemory(1 << 16);
  unsigned char *word = lowMemory(4);
  if (rec == nullptr || buf == nullptr || word == nullptr)
    return 2;
  void *dataP = rec;
  if (kind == "none")
    dataP = nullptr;
  else if (kind == "int")
  {
    int32_t v = static_cast<int32_t>(arg(0));
    memcpy(rec, &v, sizeof v);
  }
  else if (kind == "pool")
  {
    cxiStatFsPoolArgs_t a = {};
    a.poolId = static_cast<int32_t>(arg(0));
    a.count = static_cast<int32_t>(arg(1));
    a.bufLen = static_cast<uint32_t>(arg(2));
    a.bufP = addr32(buf);
    memcpy(rec, &a, sizeof a);
  }
  else if (kind == "prealloc")
  {
    kovaPreallocArgs a = {static_cast<int64_t>(arg(0)), static_cast<int64_t>(arg(1)), 0};
    memcpy(rec, &a, sizeof a);
  }
  else if (kind == "zeros" || kind == "rstat")
    memset(rec, kind == "rstat" ? 0xAA : 0, kind == "rstat" ? sizeof(kova_remote_stat) + 4 : arg(0));
  else if (kind == "bytes")
    memset(rec, static_cast<int>(arg(1)), arg(0));
  else if (kind == "fcntl")
  {
    if (!buildDirectives(rec, 1 << 16, argc - 4, argv + 4))
      return 2;
  }
  else if (kind == "dsrun")
  {
    if (argc < 6 || (argc > 6 && argc < 9))
      return 2;
    return argc >= 9 ? dataShipRun(fd, file, cmd, rec, word, argv[4], argv[5], argv[6], argv[7], argv[8])
                     : dataShipRun(fd, file, cmd, rec, word, argv[4], argv[5], nullptr, nullptr, nullptr);
  }
  else if (kind == "lockperf")
  {
    qxLockPerf a = {};
    a.kind = static_cast<int32_t>(arg(0));
    a.iterations = static_cast<int32_t>(arg(1));
    memset(&a.seconds, 0xAA, sizeof a - offsetof(qxLockPerf, seconds));
    memcpy(rec, &a, sizeof a);
  }
  else if (kind == "iscan")
    return scanInodes(fd, file, cmd, rec, buf, word, static_cast<uint32_t>(arg(0)), static_cast<uint32_t>(arg(1)),
                      arg(2) != 0, argc > 7 ? argv[7] : "");
  else if (kind == "ino")
  {
    kova_ifile f = byInodeRecord(arg(0), arg(1));
    f.offset = arg(2);
    f.length = arg(3);
    f.openFlags = static_cast<uint32_t>(arg(4));
    f.snapId = arg(5);
    f.bufP = addr32(buf);
    f.blockHint = 7;
    if (argc >= 13)
    {
      // Times for a close by inode, in a kova_iattr past the data.
      kova_iattr a = {};
      a.ia_version = 1;
      a.ia_reclen = sizeof a;
      a.ia_atime[0] = static_cast<uint32_t>(arg(6));
      a.ia_mtime[0] = static_cast<uint32_t>(arg(7));
      a.ia_ctime[0] = static_cast<uint32_t>(arg(8));
      memcpy(buf + (1 << 15), &a, sizeof a);
      f.attrP = addr32(buf + (1 << 15));
    }
    memcpy(rec, &f, sizeof f);
  }
  else if (kind == "sname")
  {
    // The scan record of the fileset and pool look-ups (47, 48): fileset
    // FS, pool POOL, name buffers of LEN bytes, magic MAGIC.
    kova_iscan sc = {};
    sc.magic = argc > 7 ? static_cast<uint32_t>(arg(3)) : kIscanMagic;
    sc.filesetId = static_cast<uint32_t>(arg(0));
    sc.poolId = static_cast<uint32_t>(arg(1));
    sc.filesetNameLen = sc.poolNameLen = static_cast<uint32_t>(arg(2));
    sc.filesetNameP = sc.poolNameP = addr32(buf);
    memset(buf, 0xAA, 512);
    memcpy(rec, &sc, sizeof sc);
  }
  else if (kind == "icreate")
  {
    // KOVA_IOPEN with create of inode INO from a record of MODE (octal)
    // and generation GEN, with the open flags FLAGS, a link target TARGET
    // (- none) and the record's version VERSION and checksum (bad: one
    // off) as given.
    if (argc < 9)
      return 2;
    kova_ifile f = byInodeRecord(arg(0), 0);
    f.openFlags = static_cast<uint32_t>(arg(3));
    kova_iattr a = {};
    a.ia_version = argc > 9 ? static_cast<uint32_t>(arg(5)) : kIattrVersion;
    a.ia_reclen = sizeof a;
    a.ia_inode = static_cast<uint32_t>(arg(0));
    a.ia_gen = static_cast<uint32_t>(arg(1));
    a.ia_mode = static_cast<uint32_t>(strtoul(argv[6], nullptr, 8));
    a.ia_nlink = 1;
    a.ia_atime[0] = a.ia_mtime[0] = a.ia_ctime[0] = 1000000000;
    a.ia_checksum = CalcChecksum(&a, sizeof a, offsetof(kova_iattr, ia_checksum)) + (argc > 10 ? 1 : 0);
    memcpy(buf + (1 << 15), &a, sizeof a);
    f.attrP = addr32(buf + (1 << 15));
    if (strcmp(argv[8], "-") != 0)
    {
      snprintf(reinterpret_cast<char *>(buf), 1 << 15, "%s", argv[8]);
      f.targetP = addr32(buf);
    }
    memcpy(rec, &f, sizeof f);
  }
  else if (kind == "inow")
  {
    // A write by inode of TEXT, or with CLEAR 1 the freeing of its length.
    kova_ifile f = byInodeRecord(arg(0), arg(1));
    f.offset = arg(2);
    const std::string text = argc > 7 ? argv[7] : "";
    memcpy(buf, text.data(), text.size() < (1 << 15) ? text.size() : (1 << 15));
    f.length = text.size();
    f.clear = static_cast<uint32_t>(arg(4));
    f.bufP = addr32(buf);
    memcpy(rec, &f, sizeof f);
  }
  else if (kind == "idirent")
  {
    // The entry NAME for SET_DIR_ENTRY in directory INO, version VERSION.
    kova_ifile f = byInodeRecord(arg(0), arg(1));
    kova_idirent e = {};
    e.d_version = argc > 7 ? static_cast<uint32_t>(arg(3)) : kIdirentVersion;
    snprintf(e.d_name, sizeof e.d_name, "%s", argc > 6 ? argv[6] : "");
    e.d_reclen = static_cast<uint16_t>(idirentLength(static_cast<int>(strlen(e.d_name))));
    e.d_ino = static_cast<uint32_t>(arg(4));
    e.d_gen = static_cast<uint32_t>(arg(5));
    e.d_file_type = static_cast<uint16_t>(arg(6));
    memcpy(buf, &e, sizeof e);
    f.bufP = addr32(buf);
    memcpy(rec, &f, sizeof f);
  }
  else if (kind == "blobget" || kind == "blobput")
    return attrBlob(fd, file, cmd, rec, buf, word, kind == "blobget", nullptr, argc > 4 ? argv[4] : "",
                    argc > 5 ? argv[5] : "");
  else if (kind == "iblobget" || kind == "iblobput")
  {
    if (argc < 7)
      return 2;
    kova_ifile f = byInodeRecord(arg(0), arg(1));
    return attrBlob(fd, file, cmd, rec, buf, word, kind == "iblobget", &f, argv[6], argc > 7 ? argv[7] : "");
  }
  else if (kind == "ireadx")
  {
    // The changed ranges of inode INO (generation GEN) of snapshot SNAP
    // since snapshot PREV from offset OFF, into OUTLEN bytes, with the
    // file system's stripe group uid, none (zero) or another (other).
    kova_ifile f = byInodeRecord(arg(0), arg(1));
    f.snapId = arg(2);
    f.prevSnapId = arg(3);
    f.offset = arg(4);
    f.outBufLen = static_cast<uint32_t>(arg(5));
    f.outBufP = addr32(buf);
    f.count = 0xAAAAAAAAu;
    const std::string uid = argc > 10 ? argv[10] : "fs";
    if (uid != "zero" && !fsStripeGroupUid(fd, file, rec, word, f.sgUid))
      return 2;
    if (uid == "other")
      f.sgUid[7] ^= 1;
    memset(buf, 0xAA, 1 << 16);
    memset(word, 0xAA, 4);
    memcpy(rec, &f, sizeof f);
  }
  else if (kind == "ifile" || kind == "dirall")
  {
    const bool all = kind == "dirall";
    kova_ifile f = {};
    f.magic = all || argc < 10 ? kIfileMagic : static_cast<uint32_t>(arg(5));
    f.ino = static_cast<uint32_t>(arg(0));
    f.gen = static_cast<uint32_t>(arg(1));
    f.dirPos = all ? 0 : static_cast<uint64_t>(arg(2));
    f.outBufLen = static_cast<uint32_t>(all ? arg(2) : arg(3));
    f.snapId = all ? 0 : static_cast<uint64_t>(arg(4));
    f.outBufP = all || argc < 11 ? addr32(buf) : static_cast<uint32_t>(arg(6));
    memcpy(rec, &f, sizeof f);
    if (all)
      return listByInode(fd, file, cmd, rec, buf, word);
  }
  else
    return 2;
  uint64_t w[5] = {static_cast<uint64_t>(file), cmd, reinterpret_cast<uint64_t>(dataP),
                   reinterpret_cast<uint64_t>(word), 0};
  int rc = call(fd, 53, reinterpret_cast<unsigned long>(w), true);
  const int err = rc == -1 ? errno : 0;
  uint32_t resultWord;
  memcpy(&resultWord, word, sizeof resultWord);
  printf("result=%d errno=%d word=0x%X", rc, err, resultWord);
  if (kind == "int")
  {
    int32_t v;
    memcpy(&v, rec, sizeof v);
    printf(" value=%d", v);
  }
  if (kind == "pool")
  {
    cxiStatFsPoolArgs_t a;
    memcpy(&a, rec, sizeof a);
    printf(" pool=%d count=%d written=%zu", a.poolId, a.count, written(buf, 1 << 16));
    if (cmd == KOVA_GETPOOLNAME && rc == 0)
      printf(" name=%s", reinterpret_cast<const char *>(buf));
    for (int k = 0; cmd == KOVA_STATFSPOOL && rc == 0 && k < a.count && k < 100; k++)
    {
      kova_statfspool_rec r;
      memcpy(&r, buf + k * sizeof r, sizeof r);
      printf(" [id=%d total=%llu free=%llu meta=%llu bs=%u sub=%u flags=%u m1=%d]", r.poolId,
             static_cast<unsigned long long>(r.totalDataBlocks), static_cast<unsigned long long>(r.freeDataBlocks),
             static_cast<unsigned long long>(r.totalMetaBlocks), r.blockSize, r.subblockSize, r.flags, r.minusOne);
    }
  }
  if (kind == "fcntl")
    printDirectives(rec, 1 << 16);
  if (kind == "rstat")
  {
    kova_remote_stat r;
    memcpy(&r, rec, sizeof r);
    printf(" flags=%u sg=%08X:%08X ino=%u mode=%o uid=%u gid=%u after=%s", r.flags, r.sgId[0], r.sgId[1], r.inodeNum,
           r.mode, r.uid, r.gid, written(rec + sizeof r, 4) == 0 ? "untouched" : "written");
  }
  if (kind == "lockperf")
  {
    qxLockPerf a;
    memcpy(&a, rec, sizeof a);
    printf(" kind=%d iterations=%d rc=%d ops=%d time=%s", a.kind, a.iterations, a.result, a.opsPerIteration,
           a.seconds >= 0 && a.nanoseconds >= 0 && a.nanoseconds < 1000000000 ? "sound" : "unset");
  }
  if (kind == "ifile")
  {
    kova_ifile f;
    memcpy(&f, rec, sizeof f);
    printf(" count=%u used=%llu pos=%lld written=%zu", f.count, static_cast<unsigned long long>(f.bytesUsed),
           static_cast<long long>(f.dirPos), written(buf, 1 << 16));
    if (rc == 0)
      printEntries(buf, f.bytesUsed, " [", "]");
  }
  if (kind == "ino" || kind == "inow" || kind == "icreate")
  {
    kova_ifile f;
    memcpy(&f, rec, sizeof f);
    printf(" gen=%u mode=%o size=%llu hint=%d off=%llu len=%llu data=", f.gen, f.mode,
           static_cast<unsigned long long>(f.fileSize), f.blockHint, static_cast<unsigned long long>(f.offset),
           static_cast<unsigned long long>(f.length));
    for (uint64_t k = 0; kind == "ino" && rc == 0 && k < f.length && k < (1 << 15); k++)
      putchar(buf[k] >= 0x20 && buf[k] < 0x7F ? buf[k] : '.');
  }
  if (kind == "sname" && rc == 0)
    printf(" name=%s", reinterpret_cast<const char *>(buf));
  if (kind == "ireadx")
  {
    kova_ifile f;
    memcpy(&f, rec, sizeof f);
    printf(" count=%u next=%llu written=%zu", f.count, static_cast<unsigned long long>(f.nextOffset),
           written(buf, 1 << 16));
    for (uint32_t k = 0; rc == 0 && k < f.count && k < 128; k++)
    {
      kova_idelta_t x;
      memcpy(&x, buf + k * sizeof x, sizeof x);
      printf(" [%u %llu %llu]", x.hole, static_cast<unsigned long long>(x.startOffset),
             static_cast<unsigned long long>(x.endOffset));
    }
  }
  if (cmd == KOVA_OPEN_FSSNAPHANDLE && rc == 0)
  {
    kova_fssnap_handle h;
    memcpy(&h, rec, sizeof h);
    printHandle(h);
  }
  printf("\n");
  // KXCLIENT_HOLD=PATH: the open kept until PATH exists (at most 120 s),
  // so that what the call started (a hint's prefetches) runs on it.
  if (const char *hold = getenv("KXCLIENT_HOLD"))
  {
    fflush(stdout);
    for (int i = 0; i < 1200 && access(hold, F_OK) != 0; i++)
      usleep(100000);
  }
  close(file);
  return 0;
}

// The 48 identity bytes in hex.
static void printHandle(const kova_fssnap_handle &h)
{
  printf(" id=");
  for (size_t k = 0; k < sizeof h.id; k++)
    printf("%02X", h.id[k]);
  printf(" maxInodes=%u bs=%u pathLen=%u nameLen=%u snapLen=%u", h.maxInodes, h.blockSize, h.pathLen, h.nameLen,
         h.snapNameLen);
}

// A buffer's bytes up to the fill, terminators shown as '|'.
static void printBuffer(const char *label, const unsigned char *b, size_t len)
{
  printf(" %s=", label);
  for (size_t k = 0; k < written(b, len); k++)
    putchar(b[k] == 0 ? '|' : b[k]);
}

static void editHandle(kova_fssnap_handle &h, const std::string &edit)
{
  if (edit == "magic")
    h.magic ^= 1;
  else if (edit == "idmagic")
    h.id[0] ^= 1;
  else if (edit == "newer")
    h.id[7]++;  // the low byte of the big-endian format version
}

// kxclient fsattr: prints "get=R/E" of HANDLE_VIA_NAME, then the last
// call's "result=R errno=E", the handle and the buffers.
static int fsAttr(int fd, char **argv, int argc)
{
  if (argc < 4)
    return 2;
  const int cmd = static_cast<int>(num(argv[2]));
  const uint32_t len = static_cast<uint32_t>(num(argv[3]));
  const std::string edit = argc > 4 ? argv[4] : "";
  unsigned char *rec = lowMemory(sizeof(kova_fssnap_handle));
  unsigned char *names = lowMemory(4096);
  unsigned char *bufs[3] = {lowMemory(4096), lowMemory(4096), lowMemory(4096)};
  if (rec == nullptr || names == nullptr || bufs[0] == nullptr || bufs[1] == nullptr || bufs[2] == nullptr)
    return 2;
  strncpy(reinterpret_cast<char *>(names), argv[0], 1023);
  strncpy(reinterpret_cast<char *>(names) + 2048, argv[1], 1023);
  kova_fssnap_handle h = {};
  h.magic = kFsSnapHandleMagic;
  h.nameP = addr32(names);
  h.snapNameP = strcmp(argv[1], "-") == 0 ? 0 : addr32(names + 2048);
  if (cmd == HANDLE_VIA_NAME)
    editHandle(h, edit);
  memcpy(rec, &h, sizeof h);
  errno = 0;
  uint64_t get[5] = {HANDLE_VIA_NAME, addr32(rec), 0, 0, 0};
  int rc = call(fd, 54, reinterpret_cast<unsigned long>(get), true);
  printf("get=%d/%d", rc, rc == -1 ? errno : 0);
  if (cmd != HANDLE_VIA_NAME)
  {
    memcpy(&h, rec, sizeof h);
    h.pathLen = h.nameLen = h.snapNameLen = len;
    h.pathP = addr32(bufs[0]);
    h.nameP = addr32(bufs[1]);
    h.snapNameP = addr32(bufs[2]);
    editHandle(h, edit);
    memcpy(rec, &h, sizeof h);
    errno = 0;
    uint64_t w[5] = {static_cast<uint64_t>(cmd), addr32(rec), 0, 0, 0};
    rc = call(fd, 54, reinterpret_cast<unsigned long>(w), true);
  }
  printf(" result=%d errno=%d", rc, rc == -1 ? errno : 0);
  memcpy(&h, rec, sizeof h);
  printHandle(h);
  printBuffer("path", bufs[0], 4096);
  printBuffer("name", bufs[1], 4096);
  printBuffer("snap", bufs[2], 4096);
  printf("\n");
  return 0;
}

static void printMapping(int rc, const Mapping &m)
{
  printf("result=%d kvaddr=0x%x vaddr=0x%x kBytes=%u vindex=%d\n", rc, m.kvaddr, m.vaddr, m.kBytes,
         m.vindex);
}

// Creates the segment as the daemon does: free everything, size, swizzling,
// the header piece in slot 0, define, header words, register.
static int makeSegment(int fd, uint32_t version)
{
  call(fd, 85, 0, false);
  uint32_t maxSize = 0, start = 0, end = 0;
  int rc = blockCall(fd, 82, 0, reinterpret_cast<uint64_t>(&maxSize));
  if (rc == 0)
    rc = blockCall(fd, 81, 1, reinterpret_cast<uint64_t>(&start), reinterpret_cast<uint64_t>(&end));
  Mapping m = {0, 0, 42, -1, 0};
  if (rc == 0)
    rc = blockCall(fd, 83, reinterpret_cast<uint64_t>(&m), 1, 1);
  int segFd = ctlTakeReplyFd();
  if (rc != 0 || segFd < 0)
  {
    printf("mkseg failed: result=%d fd=%d\n", rc, segFd);
    return 1;
  }
  uint32_t window = end - start > 0x10000000u ? 0x10000000u : end - start;
  void *p = mmap(reinterpret_cast<void *>(0x90000000ul), window, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED_NOREPLACE, segFd, start - 0xC0000000u);
  if (p != reinterpret_cast<void *>(0x90000000ul))
  {
    perror("mmap window");
    return 1;
  }
  auto *seg = reinterpret_cast<SharedSeg *>(static_cast<uintptr_t>(m.vaddr));
  seg->magic = SHSEG_MAGIC;
  seg->version = version;
  uint32_t base = 0;
  rc = blockCall(fd, 36, m.kvaddr, reinterpret_cast<uint64_t>(&base));
  int reg = call(fd, 32, 1, false);
  printf("max=0x%x start=0x%x end=0x%x define=%d register=%d errno=%d ", maxSize, start, end, rc,
         reg, reg == -1 ? errno : 0);
  printMapping(0, m);
  return 0;
}

struct Killer
{
  pthread_t target;
  int delayMs;
  volatile int done;
};

// Signals the caller every DELAY_MS until its call has returned: on a
// loaded machine the first signal may come before the call waits.
static void *killer(void *p)
{
  auto *k = static_cast<Killer *>(p);
  while (!__atomic_load_n(&k->done, __ATOMIC_ACQUIRE))
  {
    usleep(k->delayMs * 1000);
    if (!__atomic_load_n(&k->done, __ATOMIC_ACQUIRE))
      pthread_kill(k->target, SIGUSR1);
  }
  return nullptr;
}

static std::vector<unsigned char> fromHex(const char *hex)
{
  std::vector<unsigned char> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
  {
    char b[3] = {hex[i], hex[i + 1], 0};
    bytes.push_back(static_cast<unsigned char>(strtoul(b, nullptr, 16)));
  }
  return bytes;
}

static int rawFrames(char **hex, int count)
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, CTL_DEVICE_PATH);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    perror("connect");
    return 2;
  }
  for (int k = 0; k < count; k++)
  {
    std::vector<unsigned char> bytes = fromHex(hex[k]);
    send(fd, bytes.data(), bytes.size(), 0);
  }
  CtlReply r;
  ssize_t n = recv(fd, &r, sizeof(r), 0);
  if (n != sizeof(r))
  {
    printf("noreply n=%zd\n", n);
    return 1;
  }
  printf("kind=%u result=%lld errno=%d\n", r.kind, static_cast<long long>(r.result), r.err);
  return 0;
}

int main(int argc, char **argv)
{
  int i = 1;
  if (i < argc && strcmp(argv[i], "--as-nobody") == 0)
  {
    if (setgid(65534) != 0 || setuid(65534) != 0)
    {
      perror("setuid");
      return 2;
    }
    i++;
  }
  if (i >= argc)
    return 2;
  std::string op = argv[i++];
  if (op == "raw" && i < argc)
    return rawFrames(argv + i, argc - i);
  if (op == "flood" && i < argc)
    return ctlFlood(static_cast<int>(num(argv[i])));
  if (op == "fuzz" && i + 1 < argc)
    return ctlFuzz(num(argv[i]), static_cast<int>(num(argv[i + 1])));

  int fd = ctlOpen(CTL_DEVICE_PATH);
  if (fd < 0)
  {
    perror("open " CTL_DEVICE_PATH);
    return 2;
  }
  if (op == "call" && i < argc)
  {
    print(call(fd, num(argv[i]), i + 1 < argc ? num(argv[i + 1]) : 0, false));
  }
  else if ((op == "block" || op == "blockout") && i < argc)
  {
    // A word "@A,B,..." is the address of those 32-bit values (a record
    // the command copies in, such as a file id, or one it fills), up to
    // 48 of them.
    uint64_t w[5] = {};
    uint32_t records[5][48] = {};
    size_t used[5] = {};
    for (int k = 0; k < 5 && i + 1 + k < argc; k++)
    {
      const char *a = argv[i + 1 + k];
      if (a[0] != '@')
      {
        w[k] = num(a);
        continue;
      }
      std::string list = a + 1;
      for (size_t n = 0, pos = 0; n < 48 && pos <= list.size(); n++)
      {
        size_t comma = list.find(',', pos);
        records[k][n] = static_cast<uint32_t>(num(list.substr(pos, comma - pos).c_str()));
        used[k] = n + 1;
        if (comma == std::string::npos)
          break;
        pos = comma + 1;
      }
      w[k] = reinterpret_cast<uint64_t>(records[k]);
    }
    print(call(fd, num(argv[i]), reinterpret_cast<unsigned long>(w), true));
    // What the command left in the records: "wK=V,V,..." in hex.
    for (int k = 0; k < 5 && op == "blockout"; k++)
    {
      for (size_t n = 0; n < used[k]; n++)
      {
        if (n == 0)
          printf("w%d=", k);
        printf(n == 0 ? "%x" : ",%x", records[k][n]);
      }
      if (used[k] > 0)
        printf("\n");
    }
  }
  else if (op == "badblock" && i < argc)
  {
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, 4096);
    print(call(fd, num(argv[i]), reinterpret_cast<unsigned long>(p), true));
  }
  else if (op == "interrupt" && i + 2 < argc)
  {
    struct sigaction sa = {};
    sa.sa_handler = onUsr1;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    Killer k = {pthread_self(), static_cast<int>(num(argv[i + 2])), 0};
    pthread_t t;
    pthread_create(&t, nullptr, killer, &k);
    int rc = call(fd, num(argv[i]), num(argv[i + 1]), false);
    int e = errno;
    __atomic_store_n(&k.done, 1, __ATOMIC_RELEASE);
    pthread_join(t, nullptr);
    errno = e;
    print(rc);
  }
  else if (op == "register-and-wait")
  {
    print(call(fd, 1, static_cast<unsigned long>(getpid()), false));
    for (;;)
      pause();
  }
  else if (op == "seq")
  {
    for (; i < argc; i++)
    {
      char *end;
      unsigned long c = strtoul(argv[i], &end, 0);
      long a = strtol(end, nullptr, 0);
      print(call(fd, c, static_cast<unsigned long>(a), false));
    }
  }
  else if (op == "mkseg")
  {
    return makeSegment(fd, i < argc ? static_cast<uint32_t>(num(argv[i])) : 7);
  }
  else if (op == "alloc" && i + 2 < argc)
  {
    Mapping m = {0, 0, static_cast<uint32_t>(num(argv[i])), -1, 0};
    int rc = blockCall(fd, 83, reinterpret_cast<uint64_t>(&m), num(argv[i + 1]), num(argv[i + 2]));
    printMapping(rc, m);
  }
  else if (op == "free" && i + 3 < argc)
  {
    Mapping m = {0, static_cast<uint32_t>(num(argv[i])), static_cast<uint32_t>(num(argv[i + 1])),
                 static_cast<int16_t>(strtol(argv[i + 2], nullptr, 0)), 0};
    int rc = blockCall(fd, 84, reinterpret_cast<uint64_t>(&m), num(argv[i + 3]));
    printMapping(rc, m);
  }
  else if ((op == "attach" || op == "detach") && i + 2 < argc)
  {
    Mapping m = {0, 0, static_cast<uint32_t>(num(argv[i])),
                 static_cast<int16_t>(strtol(argv[i + 1], nullptr, 0)), 0};
    int rc = blockCall(fd, op == "attach" ? 106 : 107, reinterpret_cast<uint64_t>(&m), num(argv[i + 2]));
    int segFd = ctlTakeReplyFd();
    printMapping(rc, m);
    if (segFd >= 0)
      printf("fd received\n");
  }
  else if (op == "mstats" && i < argc)
  {
    uint32_t stats[96] = {};
    int rc = blockCall(fd, 96, 1, reinterpret_cast<uint64_t>(stats), num(argv[i]));
    printf("result=%d", rc);
    for (int id = 0; id < 25; id++)
      printf(" %d:%u/%u", id, stats[2 * id], stats[2 * id + 1]);
    printf("\n");
  }
  else if (op == "boundary")
  {
    uint32_t b = 0;
    int rc = call(fd, 94, reinterpret_cast<unsigned long>(&b), false);
    printf("result=%d boundary=0x%x\n", rc, b);
  }
  else if (op == "pin" && i + 1 < argc)
  {
    uint32_t h = 0;
    int rc = blockCall(fd, 44, num(argv[i]), num(argv[i + 1]), reinterpret_cast<uint64_t>(&h));
    printf("result=%d handle=%u\n", rc, h);
  }
  else if (op == "dlock" && i + 1 < argc)
  {
    return daemonLock(fd, static_cast<uint32_t>(num(argv[i])), argv[i + 1]);
  }
  else if (op == "chunk" && i + 2 < argc)
  {
    uint64_t addr = num(argv[i]), len = num(argv[i + 1]);
    uint32_t got = 0;
    uint64_t w[5] = {addr, len, 3, reinterpret_cast<uint64_t>(&got), 0};
    int rc = call(fd, 29, reinterpret_cast<unsigned long>(w), true);
    int memFd = ctlTakeReplyFd();
    void *p = memFd >= 0 ? mmap(reinterpret_cast<void *>(addr), len, PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_FIXED_NOREPLACE, memFd, 0)
                         : MAP_FAILED;
    if (p == reinterpret_cast<void *>(addr))
      *static_cast<uint32_t *>(p) = static_cast<uint32_t>(num(argv[i + 2]));
    printf("result=%d got=0x%x mapped=%d\n", rc, got, p == reinterpret_cast<void *>(addr));
  }
  else if (op == "buildtime" && i < argc)
  {
    std::string which = argv[i];
    char date[64], time[64];
    snprintf(date, sizeof date, "%s", kovaBuildDate);
    snprintf(time, sizeof time, "%s", kovaBuildTime);
    char *edit = which == "date" ? date : which == "time" ? time : nullptr;
    if (edit != nullptr && edit[0] != '\0')
    {
      char &last = edit[strlen(edit) - 1];
      last = last == '0' ? '1' : '0';
    }
    print(blockCall(fd, 122, reinterpret_cast<uint64_t>(date), reinterpret_cast<uint64_t>(time)));
  }
  else if (op == "vfsstats" && i + 1 < argc)
  {
    size_t len = num(argv[i + 1]);
    std::vector<unsigned char> buf(len + 16, 0xAA);
    int rc = blockCall(fd, 61, num(argv[i]), reinterpret_cast<uint64_t>(buf.data()), len);
    uint32_t words[5] = {};
    if (buf.size() >= 788)
      memcpy(words, buf.data() + 768, sizeof words);
    printf("result=%d written=%zu enabled=%u start=%u stop=%u\n", rc, written(buf.data(), buf.size()),
           words[0], words[1], words[3]);
  }
  else if (op == "sgid" && i + 3 < argc)
  {
    uint32_t cid[2] = {static_cast<uint32_t>(num(argv[i + 1])), static_cast<uint32_t>(num(argv[i + 2]))};
    for (unsigned long k = 0; k < num(argv[i + 3]); k++)
      print(blockCall(fd, 24, reinterpret_cast<uint64_t>(argv[i]), reinterpret_cast<uint64_t>(cid)));
  }
  else if (op == "mounts")
  {
    unsigned char buf[sizeof(CatalogMounts) + 28];
    memset(buf, 0xAA, sizeof buf);
    int rc = call(fd, 64, reinterpret_cast<unsigned long>(buf), false);
    int32_t count;
    memcpy(&count, buf + offsetof(CatalogMounts, count), sizeof count);
    printf("result=%d count=%d written=%zu", rc, count, written(buf, sizeof buf));
    for (int k = 0; rc == 0 && k < count && k < CATALOG_MAX_MOUNTS; k++)
    {
      uint32_t id;
      memcpy(&id, buf + offsetof(CatalogMounts, mountIds) + 4 * k, sizeof id);
      printf("%s%u", k == 0 ? " ids=" : ",", id);
    }
    printf("\n");
  }
  else if (op == "mountinfo" && i < argc)
  {
    MountInfoRecord rec;
    memset(&rec, 0xAA, sizeof rec);
    uint64_t w[2] = {static_cast<uint64_t>(num(argv[i])), reinterpret_cast<uint64_t>(&rec)};
    int rc = call(fd, 65, reinterpret_cast<unsigned long>(w), true);
    printf("result=%d", rc);
    if (rc == 0)
      printf(" readonly=%d sgid=%d cluster=%u:%u mountpoint=%.*s options=%.*s", rec.readOnly, rec.sgLocalId,
             rec.clusterIdLow, rec.clusterIdHigh, static_cast<int>(sizeof rec.mountPoint), rec.mountPoint,
             static_cast<int>(sizeof rec.options), rec.options);
    printf("\n");
  }
  else if (op == "mbdaemon" && i + 1 < argc)
  {
    if (!mapWindow(fd))
    {
      printf("cannot map the segment window\n");
      return 1;
    }
    return mbd::run(fd, static_cast<int>(num(argv[i])), static_cast<int>(num(argv[i + 1])),
                    i + 2 < argc ? static_cast<int>(num(argv[i + 2])) : 128);
  }
  else if (op == "stacktid")
  {
    StackTid st = {};
    st.fd = fd;
    sem_init(&st.done, 0, 0);
    sem_init(&st.stop, 0, 0);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    void *stack = mmap(nullptr, 256 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pthread_attr_setstack(&attr, stack, 256 * 1024);
    pthread_create(&t, &attr, stackTidThread, &st);
    while (sem_wait(&st.done) != 0)
    {
    }
    int found = 0;
    uint64_t w[5] = {reinterpret_cast<uint64_t>(stack) + 1000, reinterpret_cast<uint64_t>(&found), 0, 0, 0};
    int rc = ctlIoctl(fd, 10, reinterpret_cast<unsigned long>(w), true);
    uint64_t w2[5] = {0x1000, reinterpret_cast<uint64_t>(&found), 0, 0, 0};
    int none = ctlIoctl(fd, 10, reinterpret_cast<unsigned long>(w2), true);
    printf("result=%d thread=%d found=%d unknown=%d\n", rc, st.tid, found, none);
    sem_post(&st.stop);
    pthread_join(t, nullptr);
  }
  else if (op == "condwaiters" && i < argc)
  {
    uint32_t conds[63] = {};
    int rc = blockCall(fd, 5, num(argv[i]), reinterpret_cast<uint64_t>(conds));
    printf("result=%d first=0x%x\n", rc, conds[0]);
  }
  else if (op == "dsignal" && i + 2 < argc)
  {
    print(blockCall(fd, 4, num(argv[i]), num(argv[i + 1]), num(argv[i + 2])));
  }
  else if (op == "fattr")
  {
    int rc = fileControl(fd, argv + i, argc - i);
    if (rc != 0)
      return rc;
  }
  else if (op == "quotactl")
  {
    int rc = quotaControl(fd, argv + i, argc - i);
    if (rc != 0)
      return rc;
  }
  else if (op == "fsattr")
  {
    int rc = fsAttr(fd, argv + i, argc - i);
    if (rc != 0)
      return rc;
  }
  else if (op == "bench" && i < argc)
  {
    long n = static_cast<long>(num(argv[i]));
    uint64_t w[5] = {};
    const int64_t start = monotonicNs();
    for (long k = 0; k < n; k++)
      call(fd, 91, reinterpret_cast<unsigned long>(w), true);
    double ns = double(monotonicNs() - start);
    printf("kxNoOp round trip: %.1f us over %ld calls\n", ns / n / 1000.0, n);
  }
  else
  {
    fprintf(stderr, "kxclient: bad arguments\n");
    return 2;
  }
  ctlClose(fd);
  return 0;
}
