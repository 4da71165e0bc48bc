// The repair of a pool's allocation-map file (SGAllocMap::repairFile).
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/metadata/LLOpenFile.h"

namespace {

// The segment header and checksum of a record; the argument is the
// record's length in bytes, so that a data length read from disk is
// checked against what was read.
Errno validateMapRecord(const char *recP, void *lenP)
{
  return AllocSegment::validateAlloc(recP, *static_cast<const int *>(lenP), nullptr);
}

}  // namespace

Errno SGAllocMap::repairFile(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, int cmdFd)
{
  if (allocFileP == nullptr)
    return E_LLFILE_NOT_OPEN;
  int recordLen = bytesPerAllocSegment;
  LLOpenFile::LLRepairHelpers helpers{nSegments * nRegions, validateMapRecord, &recordLen};
  int lastPct = 0;
  return allocFileP->repairFile(whatToFix, &helpers, allFixedP, metadataLostP, 0, 1, &lastPct, cmdFd);
}
