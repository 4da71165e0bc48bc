// What every request of a pool map to the allocation manager shares: the
// message format the file system speaks, the header of a new message, and
// the first checks of a reply (AllocClientRequests.C,
// AllocUpdateRequests.C).
#ifndef QX_FS_ALLOC_ALLOCREQUESTSUPPORT_H
#define QX_FS_ALLOC_ALLOCREQUESTSUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/allocMsgReceive.h"
#include "qx/stripe/StripeGroup.h"

namespace allocRequest {

// File systems of format 900 and below speak the old forms.
inline bool oldFormat(const SGAllocMap *mP)
{
  return mP->sgP != nullptr && mP->sgP->sgDesc.curFmtVersion <= 900;
}

inline SGAllocSet *setOf(const SGAllocMap *mP)
{
  return mP->sgP != nullptr ? mP->sgP->allocSetP.get() : nullptr;
}

inline void count(int32_t *p)
{
  __atomic_add_fetch(p, 1, __ATOMIC_RELAXED);
}

// A new message's header: its time is the set's next message time (a map
// outside an allocation set sends nothing, so 0 there).
inline allocMsgHeader header(SGAllocMap *mP, int type, int len)
{
  allocMsgHeader h;
  h.msgType = type;
  h.msgLength = len;
  SGAllocSet *setP = setOf(mP);
  h.amTime = setP != nullptr ? setP->nextMsgTime() : 0;
  return h;
}

// The first checks of every reply: it holds its view's fixed part, is
// converted once, and answers the type that was sent (22 otherwise).
template <typename View>
Errno openReply(View &v, const QxcReply &r, int typeSent)
{
  // An empty reply holds no record at all.
  if (r.reply_data == nullptr || r.reply_len <= 0)
    return E_INVAL;
  Errno err = v.cnvmsg(r.peer);
  if (err != E_OK)
    return err;
  if (v.int32At(0) != typeSent)
    return E_INVAL;
  return E_OK;
}

inline Errno replyErr(const rpc_allocView &v)
{
  return v.int32At(offsetof(allocReplyGeneric, err));
}

}  // namespace allocRequest

#endif
