// The data requests of the module (see kxDataRequests.h).
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxRequests.h"
#include "qx/stripe/StripeGroup.h"

Errno requestInstance(const BRIXVInfo *vinfoP, kxKernAddr_t *oiKP)
{
  if (vinfoP == nullptr || vinfoP->disconnected != 0 || vinfoP->oiP == 0 ||
      vinfoP->oiP == VINFO_OI_DISCONNECTED || !kInSegment(vinfoP->oiP, sizeof(OpenInstance)))
    return E_INVAL;
  *oiKP = vinfoP->oiP;
  return E_OK;
}

namespace {

Errno checkOpenFile(const OpenFile *ofP)
{
  return ofP != nullptr && kInSegment(kAddr(ofP), sizeof(OpenFile)) ? E_OK : E_INVAL;
}

}  // namespace

uint32_t credRootFlags(const ext_cred_t *credP)
{
  if (credP == nullptr)
    return 0;
  return (credP->uid == 0 ? 1u : 0u) | (credP->gid == 0 ? 2u : 0u);
}

uint32_t fsyncInstanceOf(const BRIXVInfo *vinfoP)
{
  if (vinfoP == nullptr || vinfoP->disconnected || vinfoP->oiP == VINFO_OI_DISCONNECTED)
    return 0;
  return vinfoP->oiP;
}

Errno kPVXFsync(KernelOperation *opP, int32_t inodeNum, int32_t flags, const MBByteRange &range,
                const ext_cred_t *credP, uint32_t oiK)
{
  traceRequestEntry(MBFSync, static_cast<uint32_t>(inodeNum), static_cast<uint32_t>(flags),
                    static_cast<uint32_t>(range.start), static_cast<uint32_t>(range.end));
  if (opP == nullptr || opP->getSGP() == nullptr)
  {
    traceRequestExit(MBFSync, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, MBFSync);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBFSyncFileParms>();
    p->sgP = opP->getSGP();
    p->inodeNum = inodeNum;
    p->syncFlags = flags;
    p->range = range;
    p->quotaFlags = credRootFlags(credP);
    p->oiP.setKernelForm(oiK);
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBFSync, req.failPoint(), err);
  return err;
}

namespace {

// Request 41 for the instance of kernel form oiK (checked: 22 otherwise).
Errno expandLastBlockOf(KernelOperation *opP, Errno instanceErr, kxKernAddr_t oiK, int64_t lastBlock,
                        const ext_cred_t *credP)
{
  traceRequestEntry(MBExpandLastBlock, static_cast<uint32_t>(lastBlock), static_cast<uint32_t>(lastBlock >> 32));
  if (instanceErr != E_OK || lastBlock < 0)
  {
    traceRequestExit(MBExpandLastBlock, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, MBExpandLastBlock);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBExpandLastBlockParms>();
    p->oiP.setKernelForm(oiK);
    p->offset = lastBlock;
    p->quotaFlags = credRootFlags(credP);
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBExpandLastBlock, req.failPoint(), err);
  return err;
}

}  // namespace

Errno kPVXExpandLastBlock(KernelOperation *opP, BRIXVInfo *vinfoP, int64_t lastBlock, const ext_cred_t *credP)
{
  kxKernAddr_t oiK = 0;
  Errno err = requestInstance(vinfoP, &oiK);
  return expandLastBlockOf(opP, err, oiK, lastBlock, credP);
}

Errno kPVXExpandLastBlockFor(KernelOperation *opP, const OpenInstance *oiP, int64_t lastBlock,
                             const ext_cred_t *credP)
{
  const kxKernAddr_t oiK = oiP != nullptr ? kAddr(oiP) : 0;
  const Errno err = oiK != 0 && kInSegment(oiK, sizeof(OpenInstance)) ? E_OK : E_INVAL;
  return expandLastBlockOf(opP, err, oiK, lastBlock, credP);
}

Errno kPVXSetBuffs(KernelOperation *opP, int32_t hint, int openFlags, BRIXVInfo *vinfoP)
{
  traceRequestEntry(MBSetBuffg, static_cast<uint32_t>(hint), static_cast<uint32_t>(openFlags));
  kxKernAddr_t oiK = 0;
  Errno err = requestInstance(vinfoP, &oiK);
  if (err != E_OK)
  {
    traceRequestExit(MBSetBuffg, kReqFailSend, err);
    return err;
  }
  KernelRequest req(opP, MBSetBuffg);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBSetBuffgFileParms>();
    p->oiP.setKernelForm(oiK);
    p->buffering = hint;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBSetBuffg, req.failPoint(), err);
  return err;
}

Errno kPVXTossBuffers(KernelOperation *opP, OpenFile *ofP, const MBByteRange &range)
{
  traceRequestEntry(MBTossBuffers, static_cast<uint32_t>(range.start), static_cast<uint32_t>(range.end));
  Errno err = checkOpenFile(ofP);
  if (err != E_OK)
  {
    traceRequestExit(MBTossBuffers, kReqFailSend, err);
    return err;
  }
  KernelRequest req(opP, MBTossBuffers);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBTossBuffersParms>();
    p->ofP = ofP;
    p->range = range;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBTossBuffers, req.failPoint(), err);
  return err;
}

Errno kPVXReleaseBRT(KernelOperation *opP, OpenFile *ofP, const MBByteRange &range)
{
  traceRequestEntry(MBReleaseBRT, static_cast<uint32_t>(range.start), static_cast<uint32_t>(range.end));
  Errno err = checkOpenFile(ofP);
  if (err == E_OK && (range.start < 0 || static_cast<uint64_t>(range.end) < static_cast<uint64_t>(range.start)))
    err = E_INVAL;
  if (err != E_OK)
  {
    traceRequestExit(MBReleaseBRT, kReqFailSend, err);
    return err;
  }
  KernelRequest req(opP, MBReleaseBRT);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBReleaseBRTParms>();
    p->ofP = ofP;
    p->range = range;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBReleaseBRT, req.failPoint(), err);
  return err;
}

Errno kPVXAcquireBRT(OpenFile *ofP, const MBByteRange &required, const MBByteRange &desired, uint32_t mode)
{
  traceRequestEntry(MBAcquireBRT, static_cast<uint32_t>(required.start), static_cast<uint32_t>(required.end), mode);
  Errno err = checkOpenFile(ofP);
  if (err == E_OK && (mode < 1 || mode > 3 || required.start < 0 || desired.start < 0))
    err = E_INVAL;
  if (err != E_OK)
  {
    traceRequestExit(MBAcquireBRT, kReqFailSend, err);
    return err;
  }
  KernelRequest req(nullptr, MBAcquireBRT);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBAcquireBRTParms>();
    p->ofP = ofP;
    p->mode = mode;
    p->required = required;
    p->desired = desired;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBAcquireBRT, req.failPoint(), err);
  return err;
}

Errno kPVXAcquireFcntlBRT(OpenFile *ofP, uint32_t mode, const MBByteRange &range, uint32_t sleeperA,
                          uint32_t retryId, int32_t kind, uint32_t *grantedModeP)
{
  traceRequestEntry(MBAcquireFcntlBRT, static_cast<uint32_t>(range.start), static_cast<uint32_t>(range.end), mode);
  *grantedModeP = 0;
  Errno err = checkOpenFile(ofP);
  if (err == E_OK && (mode < 1 || mode > 2 || range.start < 0 || (kind != 0 && (kind < 5 || kind > 8))))
    err = E_INVAL;
  if (err != E_OK)
  {
    traceRequestExit(MBAcquireFcntlBRT, kReqFailSend, err);
    return err;
  }
  KernelRequest req(nullptr, MBAcquireFcntlBRT);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBByteRangeParms>();
    p->ofP = ofP;
    p->mode = mode;
    p->range = range;
    uint64_t handle = sleeperA;
    __builtin_memcpy(p->acquireData, &handle, sizeof handle);
    __builtin_memcpy(p->acquireData + sizeof handle, &retryId, sizeof retryId);
    p->option = kind;
    p->result2 = 0;
    err = req.sendWithReply(p->result);
    // A daemon that does not serve requests says so in the second word.
    if (err == E_OK && p->result2 != 0)
      err = p->result2;
    if (err == E_OK || err == E_BUSY)
      *grantedModeP = p->byteValue & 0xFF;
  }
  traceRequestExit(MBAcquireFcntlBRT, req.failPoint(), err);
  return err;
}

Errno kPVXRemoteRetry(StripeGroup *sgP, uint32_t sleeper)
{
  traceRequestEntry(MBRemoteRetry, sleeper);
  KernelRequest req(nullptr, MBRemoteRetry);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBRemoteRetryParms>();
    p->sgP = sgP;
    p->sleeper = sleeper;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBRemoteRetry, req.failPoint(), err);
  return err;
}

Errno kPVXDio(KernelOperation *opP, OpenFile *ofP, int32_t op, int64_t offset, uint32_t length, uint32_t userBuf,
              uint32_t xmem, uint32_t quotaFlags, uint32_t *doneP)
{
  *doneP = 0;
  traceRequestEntry(MBDio, static_cast<uint32_t>(op), static_cast<uint32_t>(offset), length);
  Errno err = checkOpenFile(ofP);
  if (err != E_OK || offset < 0)
  {
    traceRequestExit(MBDio, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, MBDio);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBDioParms>();
    p->ofP = ofP;
    p->dioOperation = op;
    p->offset = offset;
    p->length = length;
    p->userBuf = userBuf;
    p->xmem = xmem;
    p->quotaFlags = quotaFlags;
    p->transferred = 0;
    err = req.sendWithReply(p->result);
    *doneP = p->transferred;
  }
  traceRequestExit(MBDio, req.failPoint(), err);
  return err;
}

Errno kPVXRetrieveDiskAddr(KernelOperation *opP, OpenFile *ofP, int64_t blockNum, uint8_t *addrP)
{
  traceRequestEntry(MBRetrieveDiskAddr, static_cast<uint32_t>(blockNum), static_cast<uint32_t>(blockNum >> 32));
  Errno err = checkOpenFile(ofP);
  if (err != E_OK || blockNum < 0)
  {
    traceRequestExit(MBRetrieveDiskAddr, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, MBRetrieveDiskAddr);
  err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBRetrieveDiskAddrParms>();
    p->ofP = ofP;
    p->blockNum = blockNum;
    p->unused = addrP == nullptr ? 1u : 0u;
    err = req.sendWithReply(p->result);
    if (err == E_OK && addrP != nullptr)
      __builtin_memcpy(addrP, p->repDiskAddr, sizeof p->repDiskAddr);
  }
  traceRequestExit(MBRetrieveDiskAddr, req.failPoint(), err);
  return err;
}
