// A run of records read in one transfer, served to the reads of the
// thread that read it.
#include "qx/fs/metadata/PrereadRecords.h"

#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t btPrereadRun = 11;  // inode images: the buffer type of a run

thread_local PrereadRecords *currentRunP = nullptr;

}  // namespace

PrereadRecords::PrereadRecords(LLOpenFile *fileArgP, int first, int n) : fileP(fileArgP), firstRecord(first), nRecords(n)
{
  const int stride = fileP != nullptr && fileP->sgDescP != nullptr
                       ? fileP->recordSectors * sectorSizeOrDefault(fileP->sgDescP->sectorSize)
                       : 0;
  if (n <= 0 || stride <= 0)
  {
    readErr = E_INVAL;
    return;
  }
  bufP = newUMALLOCBuffer(n * stride, btPrereadRun);
  if (bufP == nullptr)
  {
    readErr = E_NOMEM;
    return;
  }
  readErr = fileP->readRecordRun(first, n, bufP);
  if (readErr != E_OK)
    return;
  savedP = currentRunP;
  currentRunP = this;
}

PrereadRecords::~PrereadRecords()
{
  if (currentRunP == this)
    currentRunP = savedP;
  delete bufP;
}

bool PrereadRecords::serve(const LLOpenFile *fileP, int recordNum, Buffer *bufP, int offset, int nBytes,
                           Errno (*validator)(const char *, void *), void *argP)
{
  const PrereadRecords *runP = currentRunP;
  if (runP == nullptr || runP->fileP != fileP || recordNum < runP->firstRecord ||
      recordNum >= runP->firstRecord + runP->nRecords)
    return false;
  const int stride = fileP->recordSectors * sectorSizeOrDefault(fileP->sgDescP->sectorSize);
  if (nBytes <= 0 || nBytes > stride || offset < 0 || offset + nBytes > bufP->getDataLen())
    return false;
  const char *recP = dataOf(runP->bufP) + static_cast<size_t>(recordNum - runP->firstRecord) * stride;
  if (validator != nullptr && validator(recP, argP) != E_OK)
    return false;
  memcpy(dataOf(bufP) + offset, recP, static_cast<size_t>(nBytes));
  return true;
}
