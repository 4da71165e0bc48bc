// The directory readers (MTDR.h): not built yet; every walk answers that
// it is not supported.
#include "qx/util/migrate/MTDR.h"

#include <errno.h>

int MTDR::printSummary(FILE *, const char *, bool)
{
  return 0;
}

int MTDR::walk()
{
  return ENOSYS;
}

int MTDR::readInodeAttributes(uint32_t, uint32_t &, const char *, const char *, ScanContext &, const kova_iattr **)
{
  return ENOSYS;
}

int MTDR::formatInodeAttributes(char *buf, size_t size, ScanContext &, const kova_iattr &)
{
  if (size > 0)
    buf[0] = '\0';
  return 0;
}

void MTDR::countEntry(uint16_t entryType)
{
  if (entryType == kEntryFile)
    files++;
  else if (entryType == kEntryDirectory)
    directories++;
  else
    others++;
}

kova_fssnap_handle_t *SimpleMTDR::openFileSystem()
{
  errno = ENOSYS;
  return nullptr;
}

void SimpleMTDR::closeFileSystem(kova_fssnap_handle_t *) {}

void SimpleMTDR::visit(uint32_t, uint32_t, uint16_t entryType, const char *, uint32_t, uint32_t, const char *,
                       ScanContext &)
{
  countEntry(entryType);
}

void FindlsMTDR::visit(uint32_t, uint32_t, uint16_t entryType, const char *, uint32_t, uint32_t, const char *,
                       ScanContext &)
{
  countEntry(entryType);
}
