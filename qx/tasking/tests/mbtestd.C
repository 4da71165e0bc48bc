// mbtestd: the daemon's start-up up to its mailboxes, inside a node, for the
// whole-system tests and the round-trip benchmark.  It runs as the daemon
// does (the initial thread on its low stack, daemon threads): cleans an old
// segment, creates and fills the segment, registers with the module, runs
// mailbox phase 1, every subsystem's registrations in start-up order,
// phase 2 and enables I/O; then the main thread starts the workers and
// serves until STOPFILE exists or SECONDS pass, and stops the mailboxes as
// clean-up does.
//
//   mbtestd [-w worker1Threads] [-d dmapiWorkerThreads] STOPFILE SECONDS
//
// Output: the banner; "kx N ..." for each mailbox kernel call; "ready";
// "syslog: LINE" for every error-log line; at the end the worker counts
// ("workers 4=N 5=N 6=N 7=N"), "terminated", the error log's counts ("elog
// written=N refused=N") and "done".  For the tests,
// message 12 (a no-op whose handler is not built yet) answers its first
// parameter word + 1 in the second (0x4B454550 is kept unanswered, and
// "kept N" printed); while "/var/brix/mxloop" exists the main thread takes
// and releases a segment mutex; "/var/brix/condwait" starts 8 threads that
// wait on a segment condition variable for good ("condwaiters 8");
// "/var/brix/objtypes" registers the lock manager's object types twice
// ("objtypes rc R,R,...", the module's answers) and prints the daemon's
// tables as the module's hook "objtypes" does ("types ..."); the remapping requests 122 and 123
// answer with fixed offsets: uid + 1000, gid + 2000 (written even when no
// gid was asked for), each group + 1 and, below 32 groups, one more group
// 4242.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/tests/toolDaemon.h"
#include "tests/support/Eventually.h"

namespace {

const char *stopFile = nullptr;
int seconds = 0;

int allocEventWordsLogged(int count, uint32_t *arrayKP)
{
  int rc = kxAllocEventWords(count, arrayKP);
  printf("kx 6 count=%d rc=%d\n", count, rc);
  return rc;
}
int initKernelMailboxesLogged()
{
  int rc = kxInitKernelMailboxes();
  printf("kx 7 rc=%d\n", rc);
  return rc;
}
int terminateMailboxesLogged()
{
  int rc = kxTerminateMailboxes();
  printf("kx 9 rc=%d\n", rc);
  return rc;
}

int printSyslogLine(int, const char *line)
{
  printf("syslog: %s\n", line);
  return 0;
}

// A no-op request carrying this value is kept unanswered: its sender
// waits for a reply until the daemon ends.
const uint32_t kKeepUnanswered = 0x4B454550;
const ThreadName kTestThread = 113;
int keptRequests = 0;

void echoNoOp(MailboxHeader *mbP)
{
  auto *w = reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(mbP) + MB_PARMS_OFFSET);
  if (w[0] == kKeepUnanswered)
  {
    Thread::currentThP()->setThGbl(MBW_REPLY_SENT, MB_REPLY_SENT);
    printf("kept %d\n", __atomic_add_fetch(&keptRequests, 1, __ATOMIC_SEQ_CST));
    fflush(stdout);
    return;
  }
  w[1] = w[0] + 1;
}

// Daemon threads that wait for good on a condition variable of the
// segment: the free-record condition of class 5, which nothing signals
// while they wait.
void condWaiter(void *)
{
  MailboxState *st = Mailbox::stateP;
  ThMutex &m = st->freeListMutex[MBKernelDaemonToDie];
  m.acquire();
  for (;;)
    st->freeRecordCond[MBKernelDaemonToDie].wait(0, "test: waiting for good");
}

void startCondWaiters(int n)
{
  MailboxState *st = Mailbox::stateP;
  for (int i = 0; i < n; i++)
    newThread(kTestThread, condWaiter, nullptr);
  ThMutex &m = st->freeListMutex[MBKernelDaemonToDie];
  int waiting = 0;
  eventually([&] {
    m.acquire();
    waiting = st->freeRecordCond[MBKernelDaemonToDie].waitCount;
    m.release();
    return waiting == n;
  });
  printf("condwaiters %d\n", waiting);
  fflush(stdout);
}

// Test only, where the daemon's remapping handlers will be.
void remapCredentials(MailboxHeader *mbP)
{
  ext_cred_t &c = reinterpret_cast<MBRemapCredParms *>(mbP)->cred;
  c.uid += 1000;
  c.gid += 2000;
  for (int g = 0; g < c.ngroups && g < EXT_CRED_MAX_GROUPS; g++)
    c.groups[g] += 1;
  if (c.ngroups < EXT_CRED_MAX_GROUPS)
    c.groups[c.ngroups++] = 4242;
  reinterpret_cast<MBRemapCredParms *>(mbP)->reply = 0;
}

void remapStatIds(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBRemapStatIDsParms *>(mbP);
  p->uid += 1000;
  p->gid += 2000;
  p->reply = 0;
}

// The lock-object types of the file-system layer's caches, at the offsets
// of this test's objects; registered as the layer's start-up will.
struct TestObjType
{
  int oclass, otype, offset, isBR;
};
const TestObjType testObjTypes[] = {
  {objClassFile, objTypeInode, 100, 0}, {objClassFile, objTypeMnode, 140, 0},
  {objClassFile, objTypeDMAPI, 180, 0}, {objClassFile, objTypeSMBOpen, 220, 0},
  {objClassFile, objTypeSMBOpLk, 260, 0}, {objClassFile, objTypeBR, 300, 1},
  {objClassFile, objTypeFcntl, 316, 1}, {objClassData, objTypeData, 68, 0},
};

void registerObjTypes()
{
  std::string rcs;
  for (int pass = 0; pass < 2; pass++)
    for (const TestObjType &t : testObjTypes)
    {
      Errno err = SharedHashTab::registerObjType(t.oclass, t.otype, t.offset, t.isBR);
      rcs += (rcs.empty() ? "" : ",") + std::to_string(err);
    }
  std::string types = "types";
  for (int t = 1; t < objTypeMax; t++)
    if (ObjTypeClassTab[t] != 0)
      types += " " + std::to_string(t) + ":" + std::to_string(ObjTypeClassTab[t]) + ":" +
               std::to_string(ObjTypeIsBRTab[t]) + ":" + std::to_string(ObjTypeOffsetTab[t]);
  types += " lists";
  for (int c = 1; c < OBJ_CLASSES; c++)
  {
    if (LkObjCountTab[c] == 0 && BrObjCountTab[c] == 0)
      continue;
    types += " " + std::to_string(c);
    for (int i = 0; i < LkObjCountTab[c]; i++)
      types += (i == 0 ? ":" : ",") + std::to_string(LkObjOffsetsTab[c][i]);
    types += "/";
    for (int i = 0; i < BrObjCountTab[c]; i++)
      types += (i == 0 ? "" : ",") + std::to_string(BrObjOffsetsTab[c][i]);
  }
  printf("objtypes rc %s\n%s\n", rcs.c_str(), types.c_str());
  fflush(stdout);
}

[[noreturn]] void finish(int rc)
{
  fflush(stdout);
  DaemonShuttingDown = 1;
  exit(rc);
}

// For the benchmark's contended hand-off: while "/var/brix/mxloop" exists,
// acquire and release the free-list mutex of class 5 (which the kernel side
// of the benchmark takes at the same time); then print the count.
void mutexLoop()
{
  ThMutex *m = &Mailbox::stateP->freeListMutex[MBKernelDaemonToDie];
  printf("mxloop started\n");
  fflush(stdout);
  long n = 0;
  while (access("/var/brix/mxloop", F_OK) == 0)
    for (int i = 0; i < 256; i++, n++)
    {
      m->acquire();
      m->release();
    }
  printf("mxloop n=%ld\n", n);
  fflush(stdout);
}

void mainThreadBody(int)
{
  Mailbox::startThreads();
  printf("ready\n");
  fflush(stdout);
  for (int tick = 0; tick < seconds * 20 && access(stopFile, F_OK) != 0; tick++)
  {
    if (access("/var/brix/mxloop", F_OK) == 0)
      mutexLoop();
    if (access("/var/brix/objtypes", F_OK) == 0)
    {
      unlink("/var/brix/objtypes");
      registerObjTypes();
    }
    if (access("/var/brix/condwait", F_OK) == 0)
    {
      unlink("/var/brix/condwait");
      startCondWaiters(8);
    }
    usleep(50000);
  }
  printf("workers 4=%d 5=%d 6=%d 7=%d\n", Mailbox::nMsgWorkerThreadsP[4], Mailbox::nMsgWorkerThreadsP[5],
         Mailbox::nMsgWorkerThreadsP[6], Mailbox::nMsgWorkerThreadsP[7]);
  Mailbox::terminateAll();
  printf("terminated\n");
  Mailbox::waitForTermination();
  printf("elog written=%d refused=%d\n", shSeg()->errLogWritten, shSeg()->errLogRefused);
  printf("done\n");
  finish(0);
}

int mainBody(int argc, char **argv)
{
  int opt;
  while ((opt = getopt(argc, argv, "w:d:")) != -1)
    if (opt == 'w')
      MaxWorkerThreads = atoi(optarg);
    else if (opt == 'd')
      MaxDmEventBoxThreads = atoi(optarg);
    else
      return 2;
  if (optind + 2 != argc)
    return 2;
  stopFile = argv[optind];
  seconds = atoi(argv[optind + 1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  syslogWriteP = printSyslogLine;

  char *ppStart = nullptr, *ppEnd = nullptr;
  if (startToolAsDaemon("mbtestd", &ppStart, &ppEnd, [] {
        consprintf(stdout, CatGets(18, 1, "%s initializing. {Version: %s  Built: %s %s} ...\n"), "mbtestd",
                   build_level, __DATE__, __TIME__);
      }) != 0)
    return 1;

  Mailbox::kernelCalls = {allocEventWordsLogged, initKernelMailboxesLogged, terminateMailboxesLogged, kxEnableIO};
  Errno err = Mailbox::initializePhase1();
  if (err == E_OK)
  {
    registerStartupMailboxHandlers();
    // Test only: the no-op request answers, where its handler-to-be would.
    Mailbox::handlerP[12].rtnP = echoNoOp;
    Mailbox::handlerP[122].rtnP = remapCredentials;
    Mailbox::handlerP[123].rtnP = remapStatIds;
    err = Mailbox::initializePhase2();
  }
  if (err != E_OK)
  {
    consprintf(stderr, "%s", CatGets(18, 19, "Error initializing internal communications.\n"));
    printf("mailboxes failed %d\n", err);
    finish(115);
  }
  if (kxEnableIO(1) != 0)
  {
    printf("enable I/O failed\n");
    finish(1);
  }
  Thread::classInit(mainThreadBody, 0);
}

}  // namespace

int main(int argc, char **argv)
{
  // The token memory lies at 0x30000000: the heap must not start there.
  keepHeapStartFixed(argv);
  return Thread::runInitialThread(mainBody, argc, argv);
}
