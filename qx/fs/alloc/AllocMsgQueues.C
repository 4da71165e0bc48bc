// The registration of the online check's allocation message service
// (AllocMsgQueues.h).
#include "qx/fs/alloc/AllocMsgQueues.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/fs/alloci/SGInodeMap.h"

namespace {

// The file system is not open here: what the types without a handler
// answer.
const Errno E_NO_SUCH_FS = 19;

Errno refuseMsg(RpcContext *, char *)
{
  return E_NO_SUCH_FS;
}

// None of the types has handler flags.
const QxcMsgDesc onlineAllocMsgTable[OnlineAllocNMsgTypes] = {
  {refuseMsg, "FSCKMsgQueryMem", 0},
  {refuseMsg, "FSCKMsgAllocBitmap", 0},
  {AllocMsgQueues::StartMsgHandler, "FSCKMsgStartMsg", 0},
  {AllocMsgQueues::EndMsgHandler, "FSCKMsgEndMsg", 0},
  {AllocMsgQueues::TerminateMsgHandler, "FSCKMsgTerminate", 0},
  {refuseMsg, "FSCKMsgDoneInode", 0},
  {AllocMsgQueues::AllocMsgHandler, "FSCKMsgAllocMsgs", 0},
  {AllocMsgQueues::mhFakeSync, "FSCKDoFakeSync", 0},
  {FixIntransitMH, "queryBeingCreated", 0},
};

static_assert(OnlineAllocService == IAllocQueryService && OnlineAllocVersion == IAllocQueryVersion &&
              queryBeingCreated == IAllocQueryBeingCreated);

}  // namespace

const QxcMsgDesc *AllocMsgQueues::msgTable()
{
  return onlineAllocMsgTable;
}

Errno AllocMsgQueues::init()
{
  // A join served while a check runs carries its routing table.
  SGMgrData::allocMsgDestPartsP = destParts;
  SGMgrData::allocMsgDestJoinP = joinDest;
  return qxcRegisterService(OnlineAllocService, OnlineAllocVersion, OnlineAllocNMsgTypes, onlineAllocMsgTable);
}

bool allocMsgSenderKnown(const RpcContext *rctxP)
{
  return rctxP->ccP != nullptr && rctxP->ccP->isMemberNode(rctxP->sender.addr);
}
