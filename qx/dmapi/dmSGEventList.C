// The event lists of file systems (dmSGEventList.h).
#include "qx/dmapi/dmSGEventList.h"

#include "qx/dmapi/dmEventListCalls.h"
#include "qx/dmapi/dmSGEventListMsgs.h"
#include "qx/dmapi/dmService.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"

namespace {

// The types a file system's list covers.
const uint32_t kFsListTypes = 23;

void traceCall(const char *what, uint64_t sid, const DiskUID &fsId, uint32_t list, Errno err)
{
  TRACE_X(TRACE_dmapi, 2, 0x1E0E2602, "%s: sid 0x%llX sgId %08X:%08X eventlist 0x%X: err %d", what,
          static_cast<unsigned long long>(sid), fsId.word[0], fsId.word[1], list, err);
}

}  // namespace

Errno PVXdmSetSGEventlist(uint64_t sid, const DiskUID &fsId, uint32_t list)
{
  DiskUID id = fsId;
  StripeGroup *sgP = nullptr;
  Errno err;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &id, 0, 0, -1) == E_OK && sgP != nullptr)
  {
    err = sgP->sgOpen == 0 ? E_BADF : !sgP->dmapiIsEnabled() ? E_NOT_DMAPI_FS : dmSendSGEventList(sgP, list);
    sgP->EndUse();
  }
  else
    err = dmSessMgrSetOrGetEventList(true, fsId, &list);
  traceCall("PVXdmSetSGEventlist", sid, fsId, list, err);
  return err;
}

Errno PVXdmGetSGEventlist(uint64_t sid, const DiskUID &fsId, uint32_t *listP, uint32_t *nelemP)
{
  *listP = 0;
  *nelemP = 0;
  DiskUID id = fsId;
  StripeGroup *sgP = nullptr;
  Errno err;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &id, 0, 0, -1) == E_OK && sgP != nullptr &&
      sgP->mountedHere != 0)
  {
    // Every mounting node's descriptor carries the manager's last list.
    err = sgP->dmapiIsEnabled() ? E_OK : E_NOT_DMAPI_FS;
    if (err == E_OK)
    {
      sgP->descMutex.acquire();
      *listP = sgP->sgDesc.dmSGEventList;
      sgP->descMutex.release();
    }
  }
  else
    err = dmSessMgrSetOrGetEventList(false, fsId, listP);
  if (sgP != nullptr)
    sgP->EndUse();
  if (err == E_OK)
    *nelemP = kFsListTypes;
  traceCall("PVXdmGetSGEventlist", sid, fsId, *listP, err);
  return err;
}

void dmRegisterSGEventListCalls()
{
  dmSGEventListHooks.set = PVXdmSetSGEventlist;
  dmSGEventListHooks.get = PVXdmGetSGEventlist;
}
