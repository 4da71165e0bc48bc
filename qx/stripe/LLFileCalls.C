// The calls of a program without the file system layer (LLFileCalls.h).
#include "qx/stripe/LLFileCalls.h"

#include <errno.h>

#include "qx/classes/basic/logAssert.h"

namespace {

Errno noOpen(StripeGroup *, LLOpenFile *, int, int, int, const RepDiskAddr *, LLOpenFile **filePP)
{
  *filePP = nullptr;
  return KovaErrno(ENOSYS);
}

Errno noFile(LLOpenFile *)
{
  return KovaErrno(ENOSYS);
}

void noDelete(LLOpenFile *fileP)
{
  LOGASSERT_TEXT(fileP == nullptr, "fileP == NULL");
}

void noInvalidate(LLOpenFile *) {}

Errno noAddr(StripeGroup *, int, int, RepDiskAddr *addrP)
{
  addrP->setNULL();
  return E_HOLE;
}

void noDump(LLOpenFile *) {}

const LLFileCalls none = {noOpen, noFile, noDelete, noFile, noInvalidate, noAddr, noDump};

}  // namespace

LLFileCalls llFileCalls = none;

void (*llFileFactsHookP)(const LLOpenFile *fileP, LLFileFacts *factsP) = nullptr;
void (*llSetInode0AddrHookP)(LLOpenFile *fileP, const RepDiskAddr &da) = nullptr;

void resetLLFileCalls()
{
  llFileCalls = none;
}
