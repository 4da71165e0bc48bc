// The performance items of an opened file system: five counters of the
// daemon's second performance table that the module's read and write
// paths advance in place.
#include <stdint.h>

#include "qx/pagemgr/PerfMonTable.h"
#include "qx/stripe/StripeGroup.h"

namespace {

void addItem(SXPtr<MBPerfMonEntry> *slotP, const char *name, PerfMonType type)
{
  if (!slotP->isNull())
    return;
  const int64_t zero = 0;
  *slotP = MBPerfMonTable::addPerfMonItem(name, type, &zero);
}

void deleteItem(SXPtr<MBPerfMonEntry> *slotP)
{
  MBPerfMonEntry *e = slotP->get();
  *slotP = nullptr;
  if (e != nullptr)
    MBPerfMonTable::deletePerfMonItem(e);
}

}  // namespace

void StripeGroup::addPerfMonItems()
{
  addItem(&pmonBytesRead, "BytesRead", perfMonInt64);
  addItem(&pmonBytesWritten, "BytesWritten", perfMonInt64);
  addItem(&pmonBytesCache, "BytesCache", perfMonInt64);
  addItem(&pmonReads, "pmonReads", perfMonInt32);
  addItem(&pmonWrites, "pmonWrites", perfMonInt32);
}

void StripeGroup::deletePerfMonItems()
{
  // The module stops seeing an item before it goes back to the table.
  deleteItem(&pmonBytesRead);
  deleteItem(&pmonBytesWritten);
  deleteItem(&pmonBytesCache);
  deleteItem(&pmonReads);
  deleteItem(&pmonWrites);
}

void StripeGroup::zeroPerfMonItems()
{
  perfMonZero(pmonBytesRead.get());
  perfMonZero(pmonBytesWritten.get());
  perfMonZero(pmonBytesCache.get());
  perfMonZero(pmonReads.get());
  perfMonZero(pmonWrites.get());
}
