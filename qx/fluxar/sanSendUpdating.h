// One message to a file's metanode with the file lock given up: the
// file's SAN state shows updating meanwhile and is put back after,
// unless another thread changed it during the message.
#ifndef QX_FLUXAR_SANSENDUPDATING_H
#define QX_FLUXAR_SANSENDUPDATING_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fluxar/sanHold.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"

// `type` with `len` bytes at dataP; the reply converted as a Reply.
// Under the open file's mutex, before the state is put back: done(r)
// with the converted reply when the exchange succeeded, then after(err)
// with its result.
template <typename Reply, typename Done, typename After>
Errno sanSendUpdating(SanFileCall *fP, NodeAddr mnode, int type, const void *dataP, int len, Done done, After after)
{
  OpenFile *ofP = fP->ofP;
  ofP->mutex.acquire();
  const int32_t saved = ofP->sanOFState.sanState;
  ofP->sanOFState.sanState = updatingMNState;
  ofP->mutex.release();
  fP->unlock();
  QxcReply reply;
  reply.clear();
  Errno err = MNodeMgr::sendSanMNMsg(fP->sgP->homeClusterP.get(), mnode, QXC_SVC(MN_SERVICE, MN_VERSION), type,
                                     &reply, len, dataP);
  Reply r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
  if (err == E_OK)
    err = r.cnvmsg(reply.peer);
  ofP->mutex.acquire();
  if (err == E_OK)
    done(r);
  after(err);
  if (ofP->sanOFState.sanState == updatingMNState)
    ofP->sanOFState.sanState = saved;
  ofP->mutex.release();
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

#endif
