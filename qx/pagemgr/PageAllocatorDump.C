// The page pool's dump and test commands: PageAllocator::dump for the dump
// command's "pgalloc" section and TestBufMgr for "test bufmgr ...".  Both
// print through dprintf.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/idToString.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"

namespace {

const int PTR_W = static_cast<int>(2 * sizeof(void *));
const int DASHES_LEN = 60;
const int WAIT_DELAYED = 3;
const uint32_t BUFFER_TYPE_TEMP = 3;
const int MAX_BUFFER_TYPE = 20;
const int MAX_CHAIN = 100;

void dashes()
{
  dprintf("  ");
  for (int i = 0; i < DASHES_LEN; i++)
    dprintf("-");
  dprintf("\n");
}

unsigned long addr(const void *p)
{
  return reinterpret_cast<unsigned long>(p);
}

const char *pinState(Buffer::MemState_t s)
{
  switch (s)
  {
    case Buffer::memPinned: return "P  ";
    case Buffer::memBeingPinned: return "p+ ";
    case Buffer::memBeingUnpinned: return "p- ";
    case Buffer::memNone: return "U  ";
    case Buffer::memAssigned: return "A  ";
  }
  return "?  ";
}

const char *typeName(uint32_t type)
{
  return type > static_cast<uint32_t>(MAX_BUFFER_TYPE) ? "??" : BufferTypeToString(static_cast<int>(type));
}

Buffer *fromLink(DLink_t *l, unsigned sizeLinks)
{
  return dlinkOwner<Buffer>(l, sizeLinks ? offsetof(Buffer, LRUSizeQueue) : offsetof(Buffer, LRUQueue));
}

void queueHeader(const char *title, int index)
{
  dprintf("\n%s\n", title);
  if (index < 0)
    dprintf("    %*s       %*s            type st   %*s   KB pin  io use s label\n", PTR_W, "buf",
            PTR_W, "data", PTR_W, "parm");
  else
    dprintf("    %*s[%02d]   %*s            type st   %*s   KB pin  io use s label\n", PTR_W - 4,
            "buf", index, PTR_W, "data", PTR_W, "parm");
  dashes();
}

void descHeader(const char *title, int index)
{
  dprintf("\n%s\n", title);
  if (index < 0)
    dprintf("    %*s       vindex bnum   KB  segOffset   %*s\n", PTR_W, "desc", PTR_W, "buf");
  else
    dprintf("    %*s[%03d] vindex bnum   KB  segOffset   %*s\n", PTR_W - 5, "desc", index, PTR_W,
            "buf");
  dashes();
}

}  // namespace

void PageAllocator::dumpBufQueue(DLink_t *headP, unsigned sizeLinks)
{
  int counts[MAX_BUFFER_TYPE + 2] = {};
  dprintf("  0x%0*lX (head)\n", PTR_W, addr(headP));
  for (DLink_t *l = headP->getNext(); l != headP && l != nullptr; l = l->getNext())
  {
    Buffer *b = fromLink(l, sizeLinks);
    uint32_t type = b->getBufferType();
    counts[type > static_cast<uint32_t>(MAX_BUFFER_TYPE) ? MAX_BUFFER_TYPE + 1 : type]++;
    dprintf("  0x%0*lX     0x%0*lX %15s %2d 0x%0*lX %4d %3s %3d %3d %1s %s\n", PTR_W, addr(b),
            PTR_W, static_cast<unsigned long>(b->getDataAddr()), typeName(type),
            b->getStealFuncIndex(), PTR_W, addr(b->ownerP.get()), b->getMemoryLen() / 1024,
            pinState(b->getMemState()), static_cast<int>(b->getIOUseCount()), b->getInUse(),
            b->getBeingStolen() ? "s" : " ", b->getInUse() == 0 ? "(free)" : "in use");
  }
  dprintf("  Total: ");
  int shown = 0;
  for (int t = 0; t <= MAX_BUFFER_TYPE + 1; t++)
  {
    if (counts[t] == 0)
      continue;
    if (shown > 0 && shown % 3 == 0)
      dprintf("\n         ");
    dprintf("%15s (%d) ", t > MAX_BUFFER_TYPE ? "??" : typeName(static_cast<uint32_t>(t)), counts[t]);
    shown++;
  }
  dprintf("\n");
}

void PageAllocator::dumpReaccessStats(const ReaccessStats &stats)
{
  bool first = true;
  for (int k = 0; k < NUM_ALLOC_SIZES; k++)
  {
    int j = stats.stealOrder[k];
    if (j < 0 || j >= NUM_ALLOC_SIZES || stats.nReaccesses[j] == 0)
      continue;
    if (first)
    {
      dprintf("\n");
      dprintf("  Interval %d: Stolen buffer reaccess stats\n", stats.interval);
      dashes();
      first = false;
    }
    dprintf("\n");
    dprintf("    buffer size in KB...................................%d\n", 4 << j);
    dprintf("    number of reaccesses................................%d\n", stats.nReaccesses[j]);
    dprintf("    total reaccess diff (reaccess time - stolen time)...%d\n", stats.totalDiff[j]);
    dprintf("    average reaccess diff (total diff / reaccesses).....%d\n", stats.avgDiff[j]);
    dprintf("    importance ratio (reaccesses / average diff)........%.2f\n", stats.importance[j]);
    dprintf("    current reaccess sequence for this buffer size......%d\n", reaccessSeq[j]);
  }
  dprintf("\n");
  dprintf("  Interval %d: Buffer steal order (high to low steal priority)\n", stats.interval);
  dashes();
  dprintf("  KB: ");
  for (int k = NUM_ALLOC_SIZES - 1; k >= 0; k--)
    dprintf("  (%d)", 4 << stats.stealOrder[k]);
  dprintf("\n");
}

void PageAllocator::dumpPlat()
{
  dprintf("\n");
  dprintf("  mapping      vaddr     KB vindex\n");
  dashes();
  const cxiMemoryMapping_t *m = shSeg()->memMapping;
  for (int i = 0; i < SHSEG_MEM_MAPPINGS; i++)
    dprintf("  %7d 0x%08lX %6d    %3d\n", i, static_cast<unsigned long>(m[i].vaddr),
            static_cast<int>(m[i].kBytes), m[i].vindex);
}

void KeyHistory::dump() const
{
  dprintf("\n\n");
  dprintf("  compMap   hashMap (i.e. [index] key)\n");
  dprintf("  -------   ---------------------------------------------------\n");
  int compUsed = 0, hashUsed = 0, aboveOpt = 0, largest = 0;
  int opt = csize != 0 ? hsize / csize : 0;
  for (int h = 0; h < csize; h++)
  {
    uint16_t i = compMap[h];
    if (i == KH_NONE)
      continue;
    compUsed++;
    dprintf("  [%5d] : ", h);
    int len = 0;
    for (; i != KH_NONE && i < hsize; i = hashMap[i].next)
    {
      if (len == MAX_CHAIN)
      {
        dprintf("\nToo many hash values!  Ensure no loops!\n");
        break;
      }
      if (len > 0 && len % 3 == 0)
        dprintf("\n            ");
      dprintf("[%5d] %10u:%5u ", i, hashMap[i].key, hashMap[i].seq);
      len++;
    }
    dprintf("\n");
    hashUsed += len;
    if (len > opt)
      aboveOpt++;
    if (len > largest)
      largest = len;
  }
  dprintf("  Total: compUsed %d hashUsed %d optHash %d aboveOpt %d largest %d\n", compUsed, hashUsed,
          opt, aboveOpt, largest);
}

void KeyHistory::reset()
{
  for (int i = 0; i < csize; i++)
    compMap[i] = KH_NONE;
  for (int i = 0; i < hsize; i++)
    hashMap[i].next = KH_NONE;
}

void PageAllocator::dump(int, unsigned lock)
{
  if (lock)
    mutex.acquire();
  dprintf("\n\n");
  dprintf("Page Allocator Information:\n\n");
  dprintf("  PagePoolP 0x%lX, PAGE_SIZE %d, totalPages %d, pinnedPages %d\n", addr(this), 4096,
          totalPages, static_cast<int>(nBytesPinned / 4096));
  dprintf("  ALLOC_SIZE_LOW %dK, ALLOC_SIZE_HIGH %dK, PrimaryDescAllocBytes %dK\n", 4, 16384,
          PrimaryDescAllocBytes / 1024);
  dprintf("  maxPrefetchPages %d, curPrefetchPages %d, curPrefetchPct %d\n", maxPrefetchPages,
          curPrefetchPages, curPrefetchPct);
  dprintf("  maxHotListPages %d, curHotListPages %d, curHotListPct %d\n", maxHotListPages,
          curHotListPages, curHotListPct);
  MountList *ml = mountListP.get();
  int mounts = ml != nullptr ? ml->arrayInUse : 0;
  dprintf("  numDataBuffers %d, mountCountTotal %d, minPages %d\n", numDataBuffers, mounts, minPages);
  dprintf("  lowerMapBoundary 0x%lX, upperMapBoundary 0x%lX\n",
          static_cast<unsigned long>(lowerMapBoundary), static_cast<unsigned long>(upperMapBoundary));
  dprintf("  currentMapBoundary 0x%lX, nBytesPinned %lld, nBytesNonStealable %lld\n",
          static_cast<unsigned long>(currentMapBoundary), static_cast<long long>(nBytesPinned),
          static_cast<long long>(nBytesNonStealable));

  auto overall = [this](DLink_t *head, const char *title) {
    if (head->isEmpty())
      return;
    queueHeader(title, -1);
    dumpBufQueue(head, 0);
  };
  auto bySize = [this](DLink_t *heads, const char *title) {
    for (int j = 0; j < NUM_ALLOC_SIZES; j++)
      if (!heads[j].isEmpty())
      {
        queueHeader(title, j);
        dumpBufQueue(&heads[j], 1);
      }
  };
  overall(&hotQueue, "Hot");
  bySize(coldSizeQueue, "Cold");
  bySize(freeSizeQueue, "Free");
  bySize(doneSizeQueue, "Done");
  overall(&prefetchQueue, "Prefetch");
  overall(&noStealQueue, "NoSteal");

  dprintf("\n");
  dprintf("  Allocation stats since last sync\n");
  dashes();
  dprintf("    buffer allocs %d\n", nBufferAllocs);
  dprintf("    waits after all queues examined %d\n", nWaitsAllQueuesExamined);
  dprintf("    consecutive syncs where waits occurred %d\n", nConsecutiveWaitSyncs);
  dumpReaccessStats(reaccessStats[0]);
  dumpReaccessStats(reaccessStats[1]);

  if (mounts > 0)
  {
    dprintf("\n");
    dprintf("  MountFS:   %*s wantBufs prefetchBufs allocIndex             sgUID\n", PTR_W, "fs");
    dashes();
    for (int i = 0; i < mounts; i++)
    {
      const MountListElement &e = ml->elementsP[i];
      // DiskUID::asString's form; the run-time library does not link the
      // thread-aware basic classes.
      char uid[40];
      snprintf(uid, sizeof uid, "%08X:%08X", ntohl(e.sgUID.word[0]), ntohl(e.sgUID.word[1]));
      dprintf("           0x%0*lX %8d     %8d   %8d %17s\n", PTR_W, static_cast<unsigned long>(e.fsP),
              e.wantBufs, e.prefetchBufs, e.allocIndex, uid);
    }
  }

  auto descList = [](DLink_t *head, const char *title, int index) {
    if (head->isEmpty())
      return;
    descHeader(title, index);
    dprintf("  0x%0*lX (head)\n", PTR_W, addr(head));
    for (DLink_t *l = head->getNext(); l != head && l != nullptr; l = l->getNext())
    {
      cxiMemoryDesc_t *d = cxiMemoryDesc_t::fromInactive(l);
      dprintf("  0x%0*lX         %3d  %3d %4d 0x%08X 0x%0*lX (0x%0*lX)\n", PTR_W, addr(d), d->vindex,
              d->buddyNum, d->klength, d->offset, PTR_W, addr(d->bufP.get()), PTR_W,
              addr(cxiMapMemoryDesc(d)));
    }
  };
  descList(&unusableList, "outside", -1);
  for (int j = 0; j < NUM_ALLOC_SIZES; j++)
    descList(&inactiveList[j], "inactive", j);
  for (int j = 0; j < NUM_ALLOC_SIZES; j++)
    descList(&noStealInactiveList[j], "noSteal", j);

  cxiMemoryDesc_t *head = headDescP.get();
  if (head != nullptr)
  {
    dprintf("\nsibling\n");
    dprintf("    %*s vindex bnum   KB  segOffset   %*s    status\n", PTR_W, "desc", PTR_W, "buf");
    dashes();
    cxiMemoryDesc_t *d = head;
    do
    {
      Buffer *b = static_cast<Buffer *>(d->bufP.get());
      const char *status = "inactive";
      if (b != nullptr)
      {
        Buffer::BufferQueue_t q = b->getOnQueue();
        status = b->getInUse() == 0                              ? "free"
                 : q == Buffer::onPrefetchQueue                  ? "prefetch"
                 : b->getStealFuncIndex() < FIRST_STEALABLE_FUNCTION ? "nosteal"
                 : q == Buffer::onColdQueue                      ? "cold"
                 : q == Buffer::onHotQueue                       ? "hot"
                 : q == Buffer::onDoneQueue                      ? "done"
                                                                 : " ";
      }
      dprintf("  0x%0*lX    %3d  %3d %4d 0x%08X 0x%0*lX (0x%*lX) %s\n", PTR_W, addr(d), d->vindex,
              d->buddyNum, d->klength, d->offset, PTR_W, addr(b), PTR_W, addr(cxiMapMemoryDesc(d)),
              status);
      d = cxiMemoryDesc_t::fromSibling(d->sibling.getNext());
    } while (d != head && d != nullptr);
  }
  dumpPlat();
  if (KeyHistory *kh = keyHistoryP.get())
    kh->dump();
  if (lock)
    mutex.release();
}

void PageAllocator::testBufMgr()
{
  mutex.acquire();
  cxiMemoryDesc_t *head = headDescP.get();
  cxiMemoryDesc_t *d = head;
  while (d != nullptr)
  {
    Buffer *b = static_cast<Buffer *>(d->bufP.get());
    if (b != nullptr)
    {
      cxiMemoryDesc_t *bd = b->getMemoryDesc();
      if (b->getOnQueue() == Buffer::onNoQueue || bd == nullptr || b->getDataLen() > b->getMemoryLen())
      {
        dprintf("bufP 0x%lX queue %s memLen %d dataLen %d desc 0x%lX\n", addr(b),
                BufferQueue_tToString(static_cast<int>(b->getOnQueue())), b->getMemoryLen(),
                b->getDataLen(), addr(bd));
        if (bd != nullptr)
          dprintf("  desc 0x%lX vindex %d buddy %d len %d segOffset %d\n", addr(bd), bd->vindex,
                  bd->buddyNum, bd->klength, static_cast<int>(bd->offset));
      }
    }
    d = cxiMemoryDesc_t::fromSibling(d->sibling.getNext());
    if (d == head)
      break;
  }
  mutex.release();
}

namespace {

void delayMS(int ms)
{
  if (ms > 0)
    Thread::delayFor(HiResTime(static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000000u),
                     WAIT_DELAYED, "delayed");
}

void testIO(PageAllocator *pa, int nIOs, int nBuffers, int bufSize, int delay)
{
  dprintf("testio: nSimulatedIOs %d nBuffers %d bufSize %d IOdelayMS %d\n", nIOs, nBuffers, bufSize,
          delay);
  if (nBuffers < 1)
    return;
  Buffer **bufs = static_cast<Buffer **>(calloc(static_cast<size_t>(nBuffers), sizeof(Buffer *)));
  if (bufs == nullptr)
  {
    dprintf("Could not allocate buffer pointer array.\n");
    return;
  }
  int got = 0;
  for (int i = 0; i < nBuffers; i++)
  {
    bufs[i] = pa->newBuffer(bufSize, BUFFER_TYPE_TEMP, 1, nullptr, 0, 0);
    if (bufs[i] == nullptr)
      dprintf("Could not allocate buffer %d\n", i);
    else
      got++;
    delayMS(delay);
  }
  for (int n = 0; n < nIOs && got > 0; n++)
  {
    pa->mutex.acquire();
    int i = static_cast<int>(random() % nBuffers);
    pa->mutex.release();
    if (bufs[i] == nullptr)
      continue;
    pa->startIO(bufs[i]);
    delayMS(delay);
    pa->endIO(bufs[i]);
  }
  for (int i = 0; i < nBuffers; i++)
    if (bufs[i] != nullptr)
      (void)pa->release(bufs[i], 0);
  free(bufs);
}

}  // namespace

void TestBufMgr(const char *text)
{
  char word[32] = "";
  int v[4] = {0, 0, 0, 0};
  // The words are split at blanks and tabs.
  int n = text != nullptr ? sscanf(text, " %31[^ \t] %d %d %d %d", word, &v[0], &v[1], &v[2], &v[3]) : 0;
  PageAllocator *pa = PagePoolP;
  if (n >= 1 && strcmp(word, "testio") == 0 && pa != nullptr)
    testIO(pa, v[0], v[1], v[2], v[3]);
  else if (n >= 1 && strcmp(word, "check") == 0 && pa != nullptr)
  {
    dprintf("check:\n");
    pa->testBufMgr();
  }
  else if (n >= 1 && strcmp(word, "historyReset") == 0 && pa != nullptr)
  {
    if (KeyHistory *kh = pa->keyHistoryP.get())
    {
      pa->mutex.acquire();
      kh->reset();
      pa->mutex.release();
    }
  }
  else
  {
    dprintf("test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n");
    dprintf("test bufmgr check\n");
    dprintf("test bufmgr historyReset\n");
  }
}
