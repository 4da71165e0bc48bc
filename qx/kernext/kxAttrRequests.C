// The size, allocation and owner requests of the module (see
// kxAttrRequests.h).
#include "qx/kernext/kxAttrRequests.h"

#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

// A range of a file: not negative, its end representable.
bool soundRange(int64_t offset, int64_t length)
{
  return offset >= 0 && length >= 0 && length <= INT64_MAX - offset;
}

// The clear and preallocate records share their layout.
Errno sendRangeRequest(KernelOperation *opP, uint32_t msgType, BRIXVInfo *vinfoP, int openFlags, int64_t offset,
                       int64_t length, const ext_cred_t *credP)
{
  traceRequestEntry(msgType, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                    static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32));
  kxKernAddr_t oiK = 0;
  if (requestInstance(vinfoP, &oiK) != E_OK || !soundRange(offset, length))
  {
    traceRequestExit(msgType, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, msgType);
  Errno err = req.err;
  if (err == E_OK && msgType == MBFClear && offset + length > cxiGetMaxFileSize())
  {
    // The record was taken first: it goes back unsent.
    (void)cxiSendSigThread(kSigFileSize);
    err = E_FBIG;
  }
  else if (err == E_OK)
  {
    auto *p = req.parms<MBFClearFileParms>();
    p->oiP.setKernelForm(oiK);
    p->openFlags = openFlags;
    p->start = offset;
    p->length = length;
    p->quotaFlags = credRootFlags(credP);
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(msgType, req.failPoint(), err);
  return err;
}

}  // namespace

Errno kPVXFtrunc(KernelOperation *opP, const FileUID &fileId, BRIXVInfo *vinfoP, int openFlags, int64_t newSize,
                 const ext_cred_t *credP, uint32_t checkSize, int64_t expectedSize)
{
  traceRequestEntry(MBFTrunc, static_cast<uint32_t>(newSize), static_cast<uint32_t>(newSize >> 32),
                    static_cast<uint32_t>(openFlags), checkSize);
  kxKernAddr_t oiK = 0;
  Errno err = E_OK;
  if (fileId.snapId != 0)
    err = KovaErrno(EPERM);
  else if (requestInstance(vinfoP, &oiK) != E_OK || newSize < 0 || checkSize > 1)
    err = E_INVAL;
  else if (newSize > cxiGetMaxFileSize())
  {
    (void)cxiSendSigThread(kSigFileSize);
    err = E_FBIG;
  }
  if (err != E_OK)
  {
    traceRequestExit(MBFTrunc, kReqFailSend, err);
    return err;
  }
  KernelRequest req(opP, MBFTrunc);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBFTruncFileParms>();
    p->oiP.setKernelForm(oiK);
    p->openFlags = openFlags;
    p->newSize = newSize;
    p->checkSize = checkSize;
    p->quotaFlags = credRootFlags(credP);
    p->expectedSize = expectedSize;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBFTrunc, req.failPoint(), err);
  return err;
}

Errno kPVXClear(KernelOperation *opP, BRIXVInfo *vinfoP, int openFlags, int64_t offset, int64_t length,
                const ext_cred_t *credP)
{
  return sendRangeRequest(opP, MBFClear, vinfoP, openFlags, offset, length, credP);
}

Errno kPVXPreAlloc(KernelOperation *opP, BRIXVInfo *vinfoP, int openFlags, int64_t offset, int64_t length,
                   const ext_cred_t *credP)
{
  return sendRangeRequest(opP, MBPreAlloc, vinfoP, openFlags, offset, length, credP);
}

Errno kPVXChown(KernelOperation *opP, uint32_t genNum, OpenFile *ofP, int32_t flags, uint32_t uid, uint32_t gid,
                const ext_cred_t *credP)
{
  traceRequestEntry(MBChown, genNum, static_cast<uint32_t>(flags), uid, gid);
  if (opP == nullptr || opP->getSGP() == nullptr || ofP == nullptr || !kInSegment(kAddr(ofP), sizeof(OpenFile)))
  {
    traceRequestExit(MBChown, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, MBChown);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBChownParms>();
    err = req.attachCred(p->credArea, p->credP, credP);
    if (err == E_OK)
    {
      p->sgP = opP->getSGP();
      p->genNum = genNum;
      p->ofP = ofP;
      p->requestFlags = flags;
      p->newUid = uid;
      p->newGid = gid;
      err = req.sendWithReply(p->result);
    }
  }
  traceRequestExit(MBChown, req.failPoint(), err);
  return err;
}
