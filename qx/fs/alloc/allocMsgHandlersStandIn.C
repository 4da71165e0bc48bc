// STAND-IN until the online check's reporting exists: the handlers of the
// start (`AllocMsgQueues::StartMsgHandler`), end (`EndMsgHandler`),
// terminate (`TerminateMsgHandler`), reports (`AllocMsgHandler`) and fake
// sync (`mhFakeSync`) messages of service 6.  Each checks its record and
// its sender as the real one will, then answers "not supported": no node
// runs an online check that could have sent it.
#include <errno.h>

#include "qx/fs/alloc/AllocMsgQueues.h"

namespace {

Errno notSupported()
{
  return KovaErrno(ENOSYS);
}

uint32_t lengthOf(const RpcContext *rctxP)
{
  return rctxP->msgP != nullptr ? rctxP->msgP->msg_len : 0;
}

}  // namespace

Errno AllocMsgQueues::StartMsgHandler(RpcContext *rctxP, char *dataP)
{
  rpc_FSCKMsgStartMsg msg(dataP, lengthOf(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return notSupported();
}

Errno AllocMsgQueues::EndMsgHandler(RpcContext *rctxP, char *dataP)
{
  DiskUID uid;
  if (takeFSCKUidMsg(dataP, lengthOf(rctxP), &uid) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return notSupported();
}

Errno AllocMsgQueues::TerminateMsgHandler(RpcContext *rctxP, char *dataP)
{
  rpc_FSCKMsgTerminate msg(dataP, lengthOf(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return notSupported();
}

Errno AllocMsgQueues::AllocMsgHandler(RpcContext *rctxP, char *dataP)
{
  rpc_FSCKMsgAllocMsgs msg(dataP, lengthOf(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return notSupported();
}

Errno AllocMsgQueues::mhFakeSync(RpcContext *rctxP, char *dataP)
{
  DiskUID uid;
  if (takeFSCKUidMsg(dataP, lengthOf(rctxP), &uid) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return notSupported();
}
