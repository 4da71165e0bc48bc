// In-memory decision lists (PDRWriter.h).
#include "qx/util/migrate/PDRWriter.h"

#include <algorithm>

#include "qx/util/migrate/MigRuntime.h"

PDRWriterVM::PDRWriterVM(PdrList &list, bool locked) : list(list), locked(locked) {}

PDRWriterVM::~PDRWriterVM() {}

int PDRWriterVM::write(const PdrRecord &r)
{
  if (locked)
    migLock(&mutex);
  // The directory path stays: in the one-pass mode no name reader could
  // find the directory again by its inode.
  list.push_back(r);
  recordsWritten++;
  if (locked)
    migUnlock(&mutex);
  return 0;
}

int PDRReaderVM::read(PdrRecord &r)
{
  if (cursor >= list.size())
    return kMigEndOfList;
  r = list[cursor++];
  recordsRead++;
  return 0;
}

void sortPdrList(PdrList &list)
{
  std::stable_sort(list.begin(), list.end(), [](const PdrRecord &a, const PdrRecord &b) {
    if (a.weight != b.weight)
      return a.weight > b.weight;
    return a.inode < b.inode;
  });
}
