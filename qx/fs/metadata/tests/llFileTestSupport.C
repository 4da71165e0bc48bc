#include "qx/fs/metadata/tests/llFileTestSupport.h"

Errno openRecordedLLFile(StripeGroup *sgP, LLOpenFile *containerP, int inodeNum, int snapId, int recordSize,
                         const RepDiskAddr *inode0DAP, LLOpenFile **filePP)
{
  Errno err = E_OK;
  LLOpenFile *f = LLOpenFile::New(sgP, &err);
  *filePP = f;
  if (f == nullptr)
    return E_NOMEM;
  f->inodeNum = inodeNum;
  f->snapId = snapId;
  f->recordSize = recordSize;
  f->recordsPerBlock = 0;
  f->inode0FileP = containerP;
  if (inode0DAP != nullptr)
    f->llInode0DA = *inode0DAP;
  return E_OK;
}

void deleteRecordedLLFile(LLOpenFile *fileP)
{
  delete fileP;
}
