// The hash table of quota entries (see QuotaHashTab.h).
#include "qx/fs/quota/QuotaHashTab.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

namespace {

const MutexName QuotaTableMutexName = 112;  // "Quota hash table mutex"
const CondvarName QuotaTableCondName = 87;  // "QuotaHashTabCond"
const int WaitMarkedGone = 8 * 1024 + 65;   // "wait till all marked quo. entries are deleted."
const int CedeDumpQuota = 8 * 1024 + 66;    // "cede during dump quota command"

// Takes the table mutex for the span of a call unless the caller holds it.
class MaybeLocked
{
 public:
  MaybeLocked(QuotaHashTab *t, int held) : tab(held ? nullptr : t)
  {
    if (tab != nullptr)
      tab->acquireMutex();
  }
  ~MaybeLocked()
  {
    if (tab != nullptr)
      tab->releaseMutex();
  }

 private:
  QuotaHashTab *tab;
};

}  // namespace

QuotaHashTab::QuotaHashTab(int n)
    : mutex(QuotaTableMutexName), cond(&mutex, QuotaTableCondName), nBuckets(n > 0 ? n : QuotaHashBuckets)
{
  buckets = new (std::nothrow) QuotaEntry *[static_cast<size_t>(nBuckets)]();
  LOGASSERT_TEXT(buckets != nullptr, "buckets != NULL");
}

QuotaHashTab::~QuotaHashTab()
{
  DeleteAllEntries();
  delete[] buckets;
}

Errno QuotaHashTab::insert(QuotaEntry *entryP, int mutexHeld, int replace)
{
  if (entryP == nullptr)
    return E_INVAL;
  MaybeLocked lock(this, mutexHeld);
  QuotaEntry **headP = &buckets[hash_func(entryP->quotaId)];
  for (QuotaEntry *e = *headP; e != nullptr; e = e->next)
  {
    if (e->quotaId != entryP->quotaId)
      continue;
    if (!replace)
      return E_EXIST;
    *e = *entryP;
    return E_OK;
  }
  entryP->next = *headP;
  *headP = entryP;
  nEntries++;
  return E_OK;
}

Errno QuotaHashTab::removeM(uint32_t id)
{
  for (QuotaEntry **pp = &buckets[hash_func(id)]; *pp != nullptr; pp = &(*pp)->next)
  {
    if ((*pp)->quotaId != id)
      continue;
    QuotaEntry *e = *pp;
    *pp = e->next;
    e->next = nullptr;
    nEntries--;
    return E_OK;
  }
  return E_NOENT;
}

QuotaEntry *QuotaHashTab::findAndHold(uint32_t id, int mutexHeld)
{
  MaybeLocked lock(this, mutexHeld);
  for (QuotaEntry *e = buckets[hash_func(id)]; e != nullptr; e = e->next)
  {
    if (e->quotaId == id)
    {
      e->refCount++;
      return e;
    }
  }
  return nullptr;
}

QuotaEntry *QuotaHashTab::findInsertAndHold(uint32_t id, Errno *errP, int *createdP)
{
  if (createdP != nullptr)
    *createdP = 0;
  *errP = E_OK;
  MaybeLocked lock(this, 0);
  QuotaEntry *e = findAndHold(id, 1);
  if (e != nullptr)
    return e;
  e = new (std::nothrow) QuotaEntry(id, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, RESERVED_ENTRY);
  if (e == nullptr)
  {
    *errP = E_NOMEM;
    return nullptr;
  }
  if (createdP != nullptr)
    *createdP = 1;
  LOGASSERT_TEXT(e->refCount == 0, "qeP->refCount == 0");
  (void)insert(e, 1, 0);  // the id is not linked: checked above under the same hold of the mutex
  e->refCount = 1;
  return e;
}

QuotaEntry *QuotaHashTab::findPosAndHold(int64_t position)
{
  MaybeLocked lock(this, 0);
  for (int b = 0; b < nBuckets; b++)
    for (QuotaEntry *e = buckets[b]; e != nullptr; e = e->next)
      if (e->positionInFile == position)
      {
        e->refCount++;
        return e;
      }
  return nullptr;
}

QuotaEntry *QuotaHashTab::firstFrom(int bucket)
{
  for (int b = bucket; b < nBuckets; b++)
    if (buckets[b] != nullptr)
    {
      buckets[b]->refCount++;
      return buckets[b];
    }
  return nullptr;
}

QuotaEntry *QuotaHashTab::get_first_entry_and_hold()
{
  MaybeLocked lock(this, 0);
  return firstFrom(0);
}

QuotaEntry *QuotaHashTab::get_next_entry_and_hold(uint32_t prevId)
{
  MaybeLocked lock(this, 0);
  int b = hash_func(prevId);
  for (QuotaEntry *e = buckets[b]; e != nullptr; e = e->next)
  {
    if (e->quotaId != prevId)
      continue;
    if (e->next != nullptr)
    {
      e->next->refCount++;
      return e->next;
    }
    break;
  }
  return firstFrom(b + 1);
}

void QuotaHashTab::relHold(QuotaEntry *entryP)
{
  MaybeLocked lock(this, 0);
  bool removed = false;
  if (entryP->markedToDelete && entryP->refCount == 1)
  {
    nMarked--;
    removed = removeM(entryP->quotaId) == E_OK;
  }
  int wasDeleted = 0;
  entryP->relHold(&wasDeleted);
  LOGASSERT_TEXT((removed && wasDeleted) || (!removed && !wasDeleted),
                 "(removed && wasDeleted) || (!removed && !wasDeleted)");
  if (nMarked == 0)
    cond.broadcast(E_OK);
}

void QuotaHashTab::markToDelete(QuotaEntry *entryP)
{
  MaybeLocked lock(this, 0);
  entryP->markedToDelete = 1;
  nMarked++;
}

void QuotaHashTab::waitUntilMarkedEntsGone()
{
  MaybeLocked lock(this, 0);
  while (nMarked > 0)
    (void)cond.wait(WaitMarkedGone, "wait till all marked quo. entries are deleted.");
}

void QuotaHashTab::DeleteAllEntries()
{
  for (int b = 0; b < nBuckets; b++)
  {
    while (buckets[b] != nullptr)
    {
      QuotaEntry *e = buckets[b];
      buckets[b] = e->next;
      delete e;
    }
  }
  nEntries = 0;
  nMarked = 0;
}

void QuotaHashTab::dump(int mgrForm, int cede) const
{
  for (int b = 0; b < nBuckets; b++)
  {
    if (buckets[b] == nullptr)
      continue;
    dprintf("  hash bucket %d:\n", b);
    for (const QuotaEntry *e = buckets[b]; e != nullptr; e = e->next)
      mgrForm ? e->dump_mgr() : e->dump_client();
    dprintf("\n");
    if (cede)
      Thread::cede(CedeDumpQuota, "cede during dump quota command");
  }
}
