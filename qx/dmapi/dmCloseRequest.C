// The close request (dmCloseRequest.h).
#include "qx/dmapi/dmCloseRequest.h"

#include <string.h>

#include "qx/dmapi/dmDaemonEvents.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"

namespace {

// The record's handle names its open file: the module's words are checked
// before the event names a file.
bool handleNamesFile(const dmHandleRec &h, OpenFile *ofP)
{
  const StripeGroup *sgP = ofP->sgP.get();
  return sgP != nullptr && memcmp(&h.fsId, &sgP->sgUid, sizeof h.fsId) == 0 &&
         static_cast<int64_t>(h.inode.get()) == static_cast<int64_t>(static_cast<int32_t>(ofP->getInodeNum()));
}

void HandleMBdmCloseEvent(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmCloseEventParm *>(mbP);
  OpenFile *ofP = kernelOpenFile(p->openFileP);
  if (ofP == nullptr)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E2801, "close request: 0x%X is no open file", p->openFileP);
    p->result = E_INVAL;
    return;
  }
  if (p->queryOnly != 0)
  {
    uint32_t last = 1;
    p->result = PVXdmQueryFileOpen(ofP, &last);
    p->lastClose = last;
    return;
  }
  if (!handleNamesFile(p->handle, ofP))
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E2802, "close request: handle of inode %llu is not open file %u's",
            static_cast<unsigned long long>(p->handle.inode.get()), ofP->getInodeNum());
    p->result = E_INVAL;
    return;
  }
  p->result = PVXdmCloseEvent(ofP, p->eventSet, p->handle, p->sessLoc);
}

}  // namespace

Errno PVXdmCloseEvent(OpenFile *ofP, uint32_t eventSet, const dmHandleRec &handle, const dmSessionLocator &loc)
{
  if (ofP->mutex.kAcquire() != E_OK)
    return E_OK;
  dmGenerateCloseEvent(ofP, eventSet, handle, loc);
  ofP->mutex.release();
  return E_OK;
}

void dmRegisterCloseRequest()
{
  dmRequestHooks[kDmCloseEvent] = HandleMBdmCloseEvent;
}
