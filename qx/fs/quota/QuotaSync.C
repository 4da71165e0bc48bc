// The quota manager's syncs and its end: modified entries written, the
// records of entries that hold nothing taken back, and at the end the
// tables emptied (see QuotaMgr.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

bool holdsSomething(const QuotaEntry *e)
{
  return e->blockUsage > 0 || e->blockInDoubt > 0 || e->inodeUsage > 0 || e->inodeInDoubt > 0 ||
         e->blockHardLimit > 0 || e->inodeHardLimit > 0;
}

// An entry unlinked from its table by freeFilePosition, freed by the
// release of the caller's hold.
void releaseUnlinked(QuotaHashTab *tabP, QuotaEntry *e)
{
  tabP->acquireMutex();
  e->markedToDelete = 1;
  int wasDeleted = 0;
  e->relHold(&wasDeleted);
  tabP->releaseMutex();
}

}  // namespace

Errno QuotaMgr::syncEntry(int type, QuotaEntry *e, bool *freedP)
{
  *freedP = false;
  if ((e->flags & QUOTA_FLAG_MODIFIED) == 0)
    return E_OK;
  if (e->quotaId == 0 || holdsSomething(e))
    return WriteEntry(type, e, false);
  if (e->positionInFile != NoQuotaPosition)
  {
    Errno err = freeFilePosition(type, e);
    *freedP = err == E_OK;
    return err;
  }
  // Nothing to keep and no record to take back (a negative usage
  // reported for an id without an entry): nothing to write either, and
  // the final sync may drop it.
  e->flags = static_cast<uint16_t>(e->flags & ~QUOTA_FLAG_MODIFIED);
  return E_OK;
}

Errno QuotaMgr::syncType(int type, bool final)
{
  QuotaHashTab *tabP = entryTab[type];
  QuotaEntry *e = tabP->get_first_entry_and_hold();
  while (e != nullptr)
  {
    // The next entry is held before this one can leave its table.
    QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
    if (e->markedToDelete)
    {
      tabP->relHold(e);
      e = nextP;
      continue;
    }
    e->acquireMutex();
    bool freed = false;
    Errno err = syncEntry(type, e, &freed);
    const bool written = (e->flags & QUOTA_FLAG_MODIFIED) == 0;
    e->releaseMutex();
    if (freed)
      releaseUnlinked(tabP, e);
    else
    {
      tabP->relHold(e);
      if (final && written && err == E_OK)
      {
        // Not counted in nMarked: the release of the next pass's hold
        // takes the entry out (and nMarked below 0).
        tabP->acquireMutex();
        e->markedToDelete = 1;
        tabP->releaseMutex();
      }
    }
    if (err != E_OK)
    {
      if (nextP != nullptr)
        tabP->relHold(nextP);
      return err;
    }
    e = nextP;
  }
  return E_OK;
}

Errno QuotaMgr::SyncQuotaMgr(bool final)
{
  Errno result = E_OK;
  for (;;)
  {
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      if (entryTab[t] == nullptr)
      {
        LOGASSERT_TEXT(oiQFP[t] == nullptr, "oiQFP[i] == NULL");
        continue;
      }
      if (oiQFP[t] == nullptr)
        continue;
      Errno err = syncType(t, final);
      if (err != E_OK)
        return err;
      result = FlushQuotaFile(t);
    }
    if (!final)
      break;
    bool left = false;
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      if (oiQFP[t] == nullptr)
        continue;
      entryTab[t]->waitUntilMarkedEntsGone();
      left = left || entryTab[t]->entries() > 0;
    }
    if (!left)
    {
      for (int t = 0; t < MAXQUOTAS; t++)
        RootQuotaEntryP[t] = nullptr;
      break;
    }
  }
  clean = 1;
  return result;
}

Errno QuotaMgr::EndQuotaMgr()
{
  if (sgP->isPanicked())
    return E_OK;
  return SyncQuotaMgr(true);
}

void QuotaMgr::DeleteOpenInstances()
{
  LOGASSERT_TEXT(clean || sgP->isPanicked(), "clean || sgP->isPanicked()");
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    Errno err = closeQuotaFile(t);
    if (err != E_OK && !sgP->isPanicked())
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  }
}
