#include "qx/pagemgr/PerfMonTable.h"

#include <string.h>

#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

const MutexName PerfmonTableUpdateName = 32;     // "PerfmonTable update"
const MutexName MBPerfmonTableUpdateName = 53;   // "MBPerfmon Table Update"
const char DefaultEntryName[] = "default entry name";

PerfMonChain generalChain({"PerfMonTable", "PerfMonTable", "PerfMonItem name", PerfmonTableUpdateName});
PerfMonChain mbChain({"MBPerfMonTable", "MBPerfMonTable", "MBPerfMonItem name", MBPerfmonTableUpdateName});

MemoryPool &tablePool()
{
  return shSeg()->unpinnedMallocPool;
}

// Memory of the segment's unpinned pool; none in a program without a
// segment.
void *tableAlloc(size_t n, const char *label)
{
  if (SharedSegmentBase == nullptr)
    return nullptr;
  return tablePool().shAlloc(static_cast<int>(n), mdPermanent, muGeneral, nullptr, label);
}

}  // namespace

void PerfMonChain::publishInto(uint32_t *versionWord, SXPtr<void> *anchorWord)
{
  versionWordP = versionWord;
  anchorWordP = anchorWord;
}

void PerfMonChain::initMutex()
{
  if (!mutexReady)
  {
    tMutex.init(kind.mutexName);
    mutexReady = true;
  }
}

void PerfMonChain::bumpVersion()
{
  const int32_t v = __atomic_add_fetch(&version, 1, __ATOMIC_RELAXED);
  if (versionWordP != nullptr)
    __atomic_store_n(versionWordP, static_cast<uint32_t>(v), __ATOMIC_RELEASE);
}

void PerfMonChain::constructBlock(PerfMonBlock *b, bool locking)
{
  b->freeHead = 0;
  b->nextBlock = 0;
  initMutex();
  if (locking)
    tMutex.acquire();
  memset(b->entries, 0, sizeof b->entries);
  if (originP == nullptr)
  {
    originP = b;
    version = 0;
    if (anchorWordP != nullptr)
      *anchorWordP = static_cast<void *>(b);
    if (versionWordP != nullptr)
      __atomic_store_n(versionWordP, 0u, __ATOMIC_RELEASE);
  }
  b->freeHead = sxForm(&b->entries[0]);
  for (int i = 0; i < PerfMonSlots - 1; i++)
    b->entries[i].link = sxForm(&b->entries[i + 1]);
  bumpVersion();
  if (locking)
    tMutex.release();
}

PerfMonBlock *PerfMonChain::newBlock(bool locking)
{
  void *p = tableAlloc(sizeof(PerfMonBlock), kind.blockLabel);
  if (p == nullptr)
    return nullptr;
  PerfMonBlock *b = static_cast<PerfMonBlock *>(p);
  constructBlock(b, locking);
  return b;
}

PerfMonEntry *PerfMonChain::add(const char *name, PerfMonType type, const void *value)
{
  initMutex();
  tMutex.acquire();
  PerfMonBlock *b = originP;
  if (b == nullptr && (b = newBlock(false)) == nullptr)
  {
    numFails++;
    tMutex.release();
    return nullptr;
  }
  while (b->freeHead == 0)
  {
    PerfMonBlock *next = static_cast<PerfMonBlock *>(sxPtr(b->nextBlock));
    if (b->nextBlock == 0)
    {
      if ((next = newBlock(false)) == nullptr)
      {
        numFails++;
        tMutex.release();
        return nullptr;
      }
      b->nextBlock = sxForm(next);
    }
    b = next;
  }
  PerfMonEntry *e = static_cast<PerfMonEntry *>(sxPtr(b->freeHead));
  b->freeHead = e->link;
  const size_t len = strlen(name) + 1;
  char *copy = static_cast<char *>(tableAlloc(len, kind.nameLabel));
  if (copy != nullptr)
    memcpy(copy, name, len);
  else
    numFails++;
  // A name's word of 0 in an entry in use stands for the default name.
  e->link = copy != nullptr ? sxForm(copy) : 0;
  // Type first, then value, then the counter that makes the entry odd:
  // a reader that sees it in use sees its type and value.
  const uint32_t counter = e->typeAndCounter & PerfMonCounterMask;
  __atomic_store_n(&e->typeAndCounter, (uint32_t(type) << PerfMonTypeShift) | counter, __ATOMIC_RELEASE);
  memcpy(e->value.bytes, value, sizeof e->value.bytes);
  __atomic_store_n(&e->typeAndCounter,
                   (uint32_t(type) << PerfMonTypeShift) | ((counter + 1) & PerfMonCounterMask), __ATOMIC_RELEASE);
  bumpVersion();
  tMutex.release();
  return e;
}

PerfMonBlock *PerfMonChain::blockOf(const PerfMonEntry *e) const
{
  for (PerfMonBlock *b = originP; b != nullptr; b = static_cast<PerfMonBlock *>(sxPtr(b->nextBlock)))
  {
    if (e >= &b->entries[0] && e <= &b->entries[PerfMonSlots - 1])
      return b;
    if (b->nextBlock == 0)
      break;
  }
  return nullptr;
}

void PerfMonChain::remove(PerfMonEntry *e)
{
  if (e == nullptr)
  {
    TRACE_X(TRACE_malloc, 1, 0x305C3305u, "%s: delete of no entry\n", kind.title);
    return;
  }
  initMutex();
  tMutex.acquire();
  PerfMonBlock *b = blockOf(e);
  if (b == nullptr || !e->inUse())
  {
    // Not an entry of this table, or one already given back: changing it
    // would break a free list.
    TRACE_X(TRACE_malloc, 1, 0x305C3306u, "%s: delete of entry 0x%X refused\n", kind.title, sxForm(e));
    tMutex.release();
    return;
  }
  const uint32_t tc = e->typeAndCounter;
  __atomic_store_n(&e->typeAndCounter, (tc & ~PerfMonCounterMask) | ((tc + 1) & PerfMonCounterMask),
                   __ATOMIC_RELEASE);
  bumpVersion();
  if (e->link != 0)
    tablePool().shFree(sxPtr(e->link), muGeneral);
  e->link = b->freeHead;
  b->freeHead = sxForm(e);
  tMutex.release();
}

const char *PerfMonChain::entryName(const PerfMonEntry &e)
{
  return e.link != 0 ? static_cast<const char *>(sxPtr(e.link)) : DefaultEntryName;
}

void PerfMonChain::printEntry(const PerfMonEntry &e)
{
  const uint64_t v = static_cast<uint64_t>(__atomic_load_n(&e.value.i64, __ATOMIC_RELAXED));
  switch (e.type())
  {
    case perfMonInt32:
      dprintf("Int32 %d ", __atomic_load_n(&e.value.i32, __ATOMIC_RELAXED));
      break;
    case perfMonInt64:
      dprintf("Int64 %d:%09d ", static_cast<int32_t>(v >> 32), static_cast<int32_t>(v & 0xFFFFFFFFu));
      break;
    case perfMonDouble:
    {
      double d;
      memcpy(&d, &v, sizeof d);
      dprintf("Double %f ", d);
      break;
    }
    default:
      dprintf("Unknown data type ");
      return;
  }
  dprintf("Version %d Name %s\n", e.counter() > 1 ? 1 : 0, entryName(e));
}

void PerfMonChain::display()
{
  initMutex();
  tMutex.acquire();
  dprintf("\n%s:\n", kind.title);
  dprintf(" Version: %d\n", version);
  for (PerfMonBlock *b = originP; b != nullptr; b = static_cast<PerfMonBlock *>(sxPtr(b->nextBlock)))
  {
    dprintf("\n  New Table\n");
    for (int i = 0; i < PerfMonSlots; i++)
      if (b->entries[i].inUse())
      {
        dprintf("    slot %d: ", i);
        printEntry(b->entries[i]);
      }
    if (b->nextBlock == 0)
      break;
  }
  tMutex.release();
}

// ---- The two tables

PerfMonChain &PerfMonTable::chain()
{
  return generalChain;
}

PerfMonTable::PerfMonTable(bool locking)
{
  SharedSeg *segP = shSeg();
  if (generalChain.origin() == nullptr)
    generalChain.publishInto(&segP->perfMonVersion, &segP->perfMonAnchor);
  generalChain.constructBlock(this, locking);
}

void PerfMonTable::operator delete(void *p) noexcept
{
  if (p != nullptr)
    tablePool().shFree(p, muGeneral);
}

void *PerfMonTable::operator new(size_t size) noexcept
{
  return tableAlloc(size, "PerfMonTable");
}

PerfMonEntry *PerfMonTable::addPerfMonItem(const char *name, PerfMonType type, const void *value)
{
  return generalChain.add(name, type, value);
}

void PerfMonTable::deletePerfMonItem(PerfMonEntry *e)
{
  generalChain.remove(e);
}

void PerfMonTable::display()
{
  generalChain.display();
}

PerfMonChain &MBPerfMonTable::chain()
{
  return mbChain;
}

MBPerfMonTable::MBPerfMonTable(bool locking)
{
  mbChain.constructBlock(this, locking);
}

void MBPerfMonTable::operator delete(void *p) noexcept
{
  if (p != nullptr)
    tablePool().shFree(p, muGeneral);
}

void *MBPerfMonTable::operator new(size_t size) noexcept
{
  return tableAlloc(size, "MBPerfMonTable");
}

MBPerfMonEntry *MBPerfMonTable::addPerfMonItem(const char *name, PerfMonType type, const void *value)
{
  return mbChain.add(name, type, value);
}

void MBPerfMonTable::deletePerfMonItem(MBPerfMonEntry *e)
{
  mbChain.remove(e);
}

void MBPerfMonTable::display()
{
  mbChain.display();
}
