// The inode list (SimpFileList.h): not built yet.
#include "qx/util/migrate/SimpFileList.h"

#include <errno.h>

SimpFileListMTDR::SimpFileListMTDR(const char *root, const char *listPath, char terminator, bool locking)
  : SimpleMTDR(root), WorkFile(listPath, "w", true, true), terminator(terminator), locking(locking)
{
}

void SimpFileListMTDR::visit(uint32_t, uint32_t, uint16_t entryType, const char *, uint32_t, uint32_t, const char *,
                             ScanContext &)
{
  countEntry(entryType);
}

SimpFileListReader::SimpFileListReader(const char *listPath, char terminator)
  : WorkFile(listPath, "r", false, true), terminator(terminator)
{
}

int SimpFileListReader::rewind(int, int)
{
  return ENOSYS;
}

int SimpFileListReader::next(uint32_t &, uint32_t &, uint32_t &, uint32_t &, std::string *, uint16_t *)
{
  return ENOSYS;
}

int SimpFileListReader::nextWithPath(uint32_t &, uint32_t &, uint32_t &, uint32_t &, std::string *, std::string *,
                                     uint16_t *)
{
  return ENOSYS;
}
