// The lists of allocated blocks that the daemon's heap and each shared pool
// keep (a dummy head with its trailer; an empty list links to itself), and
// the inspections both offer: moving the transient blocks to the permanent
// list and validating a list.  H is the block header type, with
// BlockLinks<H> to follow and set its links.
#ifndef QX_PAGEMGR_POOLS_BLOCKLIST_H
#define QX_PAGEMGR_POOLS_BLOCKLIST_H

#include <stdio.h>
#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/Trace.h"

template <class H>
struct BlockLinks;

template <>
struct BlockLinks<MemBlockHeader>
{
  static MemBlockHeader *next(MemBlockHeader *p) { return p->nextBlockP.get(); }
  static MemBlockHeader *prev(MemBlockHeader *p) { return p->prevBlockP.get(); }
  static unsigned long nextStored(MemBlockHeader *p) { return p->nextBlockP.stored(); }
  static unsigned long prevStored(MemBlockHeader *p) { return p->prevBlockP.stored(); }
  static void setNext(MemBlockHeader *p, MemBlockHeader *q) { p->nextBlockP = q; }
  static void setPrev(MemBlockHeader *p, MemBlockHeader *q) { p->prevBlockP = q; }
};

inline int blockRound8(int n)
{
  return (n + 7) & ~7;
}

template <class H>
MemBlockTrailer *blockTrailer(H *p)
{
  return reinterpret_cast<MemBlockTrailer *>(p->payload() + blockRound8(p->size));
}

// Moves every block of the transient list, in order, to the front of the
// permanent list.  The caller holds the lists' mutex.
template <class H>
void blockListMarkPermanent(H *permP, H *transP)
{
  using L = BlockLinks<H>;
  H *firstP = L::next(transP);
  H *lastP = L::prev(transP);
  if (firstP == transP)
  {
    LOGASSERT_TEXT(lastP == transP, "lastTransP == &NewDebug.transHdr");
    return;
  }
  LOGASSERT_TEXT(lastP != transP, "lastTransP != &NewDebug.transHdr");
  H *oldFirstP = L::next(permP);
  L::setNext(lastP, oldFirstP);
  L::setPrev(oldFirstP, lastP);
  L::setNext(permP, firstP);
  L::setPrev(firstP, permP);
  L::setNext(transP, transP);
  L::setPrev(transP, transP);
}

// Writes len bytes from 32 before p into the trace, 16 a line.
void TraceMemory(const char *label, const void *p, long offset, int len);

// Counts the blocks and bytes of the list at headP; at the first damaged
// block prints and traces what is wrong and ends the daemon.  blockDump
// and trailerDump: the bytes dumped into the trace for a block and a
// trailer; firstReason: the format of a broken link.
template <class H>
void blockListValidate(H *headP, int *nBlocksP, int *nBytesP, int blockDump, int trailerDump,
                       const char *firstReason)
{
  using L = BlockLinks<H>;
  *nBlocksP = 0;
  *nBytesP = 0;
  H *prevP = headP;
  for (H *p = L::next(headP); p != headP; prevP = p, p = L::next(p))
  {
    char reason[200];
    const char *why = nullptr;
    bool trailerReached = false;
    if (L::prev(p) != prevP)
    {
      snprintf(reason, sizeof reason, firstReason, reinterpret_cast<unsigned long>(p),
               reinterpret_cast<unsigned long>(L::prev(p)), L::prevStored(p),
               reinterpret_cast<unsigned long>(prevP));
      why = reason;
    }
    else if (p->magic != MEM_BLOCK_HDR_MAGIC)
      why = "Bad header magic number";
    else
    {
      trailerReached = true;
      MemBlockTrailer *t = blockTrailer(p);
      if (t->magic != MEM_BLOCK_TRAILER_MAGIC || t->size != p->size)
        why = "Bad trailer";
    }
    if (why == nullptr)
    {
      (*nBlocksP)++;
      *nBytesP += p->size;
      continue;
    }
    unsigned long a = reinterpret_cast<unsigned long>(p);
    fprintf(stderr, "Dump of memory block in error at 0x%lX: %s\n", a, why);
    fprintf(stderr, "  nextBlockP 0x%lX (0x%lX) prevBlockP 0x%lX (0x%lX) (prevP was 0x%lX) payload 0x%lX\n",
            reinterpret_cast<unsigned long>(L::next(p)), L::nextStored(p),
            reinterpret_cast<unsigned long>(L::prev(p)), L::prevStored(p),
            reinterpret_cast<unsigned long>(prevP), reinterpret_cast<unsigned long>(p->payload()));
    TRACE_X(TRACE_malloc, 1, 0x305C3301u, "Dump of memory block in error at 0x%lX: %s size %d magic 0x%X", a,
            why, static_cast<int>(p->size), static_cast<unsigned>(p->magic));
    TraceMemory("block hdr", p, -32, blockDump);
    if (trailerReached)
      TraceMemory("trailer", blockTrailer(p), -32, trailerDump);
    if (prevP != headP)
    {
      TraceMemory("prev block", prevP, -32, blockDump);
      TraceMemory("prev trailer", blockTrailer(prevP), -32, trailerDump);
    }
    LOGASSERT_TEXT(false, "!\"newDebug validation error\"");
  }
}

#endif
