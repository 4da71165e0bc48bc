// pooltool: the daemon's start-up up to its page pool, inside a node, for
// the whole-system tests.  It runs as the daemon does (the initial thread on
// its low stack, daemon threads): cleans an old segment, creates the
// segment, registers with the module, builds and publishes the page pool,
// takes one 64 KB buffer and fills word i of it with 0x5A000000 + i.  Then
// it waits until STOPFILE exists or SECONDS pass, prints the buffer's
// first words as it sees them and gives the buffer back.
//
//   pooltool STOPFILE SECONDS POOLMB
//
// Output: "pool pages=N lower=0x.. upper=0x.. published=0x.." (the
// segment's pagePoolP word as the module reads it), "buffer addr=0x..
// len=N memlen=N pinned=N kdesc=0x..", "ready"; at the end "after
// word0=0x.. word1=0x..", "released free=N" and "done".
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/tests/toolDaemon.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

const char *stopFile = nullptr;
int seconds = 0;
char *ppStart = nullptr;
char *ppEnd = nullptr;

[[noreturn]] void finish(int rc)
{
  fflush(stdout);
  DaemonShuttingDown = 1;
  exit(rc);
}

void mainThreadBody(int)
{
  PageAllocator *pa = initPagePool(ppStart, ppEnd);
  printf("pool pages=%d lower=0x%x upper=0x%x published=0x%x\n", pa->totalPages,
         pa->lowerMapBoundary, pa->upperMapBoundary,
         static_cast<uint32_t>(shSeg()->pagePoolP.kernelForm()));
  const int len = 64 * 1024;
  Buffer *bufP = newBuffer(len, btData, FIRST_STEALABLE_FUNCTION, nullptr, 0, 0);
  if (bufP == nullptr)
  {
    printf("no buffer\n");
    finish(1);
  }
  auto *w = reinterpret_cast<uint32_t *>(dataOf(bufP));
  for (int i = 0; i < len / 4; i++)
    w[i] = 0x5A000000u + static_cast<uint32_t>(i);
  printf("buffer addr=0x%x len=%d memlen=%d pinned=%d kdesc=0x%x\n", bufP->getDataAddr(),
         bufP->getDataLen(), bufP->getMemoryLen(), bufP->getMemState() == Buffer::memPinned ? 1 : 0,
         bufP->iob.kernelIOBufferDescP);
  printf("ready\n");
  fflush(stdout);
  for (int tick = 0; tick < seconds * 20 && access(stopFile, F_OK) != 0; tick++)
    usleep(50000);
  printf("after word0=0x%x word1=0x%x\n", w[0], w[1]);
  delete bufP;
  int freeBufs = 0;
  pa->mutex.acquire();
  for (DLink_t *l = pa->freeSizeQueue[4].getNext(); l != &pa->freeSizeQueue[4]; l = l->getNext())
    freeBufs++;
  pa->mutex.release();
  printf("released free=%d\n", freeBufs);
  printf("done\n");
  finish(0);
}

int mainBody(int argc, char **argv)
{
  if (argc != 4)
    return 2;
  stopFile = argv[1];
  seconds = atoi(argv[2]);
  PagePoolSize = static_cast<int64_t>(atoi(argv[3])) << 20;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (startToolAsDaemon("pooltool", &ppStart, &ppEnd) != 0)
    return 1;
  Thread::classInit(mainThreadBody, 0);
}

}  // namespace

int main(int argc, char **argv)
{
  // The token memory lies at 0x30000000: the heap must not start there.
  keepHeapStartFixed(argv);
  return Thread::runInitialThread(mainBody, argc, argv);
}
