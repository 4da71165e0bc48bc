// The size, allocation, owner and replication requests of the module and
// the file-attribute values (see kxAttrRequests.h).
#include "qx/kernext/kxAttrRequests.h"

#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxFileset.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_ATTR_NAME_SHORT = 7;  // the caller's buffer is too short for the name
// Look-up flags of the attribute values' read lock.
const int kQXfattrLockFlags = 0x8000000;
const int kQXfattrNameBytes = 256;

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

Errno kPVXSetQXfattr(KernelOperation *opP, BRIXVInfo *vinfoP, int32_t what, int32_t attrFlags, int32_t dataReplicas,
                     int32_t maxDataReplicas, int32_t metaReplicas, int32_t maxMetaReplicas, int32_t poolNameLen,
                     const char *poolNameP, qxfattrReasonCodeInfo *rcP, const ext_cred_t *credP)
{
  traceRequestEntry(MBSetQXfattr, static_cast<uint32_t>(what), static_cast<uint32_t>(attrFlags),
                    static_cast<uint32_t>(dataReplicas), static_cast<uint32_t>(metaReplicas));
  if (rcP != nullptr)
    *rcP = qxfattrReasonCodeInfo{};
  // The name goes whole or not at all: the daemon checks the length sent
  // against the name in the field.
  size_t nameLen = 0;
  bool nameFits = true;
  if (poolNameLen > 0)
  {
    nameLen = poolNameP != nullptr ? __builtin_strnlen(poolNameP, static_cast<size_t>(poolNameLen)) : 0;
    nameFits = poolNameP != nullptr && nameLen < static_cast<size_t>(MB_NAME_BYTES);
  }
  kxKernAddr_t oiK = 0;
  if (!nameFits || requestInstance(vinfoP, &oiK) != E_OK)
  {
    traceRequestExit(MBSetQXfattr, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(opP, MBSetQXfattr);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBSetQXfattrFileParms>();
    err = req.attachCred(p->credArea, p->credP, credP);
    if (err == E_OK)
    {
      p->oiP.setKernelForm(oiK);
      p->args[0] = what;
      p->args[1] = attrFlags;
      p->args[2] = dataReplicas;
      p->args[3] = maxDataReplicas;
      p->args[4] = metaReplicas;
      p->args[5] = maxMetaReplicas;
      p->args[6] = static_cast<int32_t>(nameLen);
      __builtin_memset(p->argString, 0, sizeof p->argString);
      if (nameLen > 0)
        __builtin_memcpy(p->argString, poolNameP, nameLen);
      p->quotaFlags = credRootFlags(credP);
      __builtin_memset(p->reasonCodes, 0, sizeof p->reasonCodes);
      err = req.sendWithReply(p->result);
      if (err != E_OK && rcP != nullptr)
      {
        rcP->reason = static_cast<int32_t>(p->reasonCodes[0]);
        rcP->value = static_cast<int32_t>(p->reasonCodes[1]);
        rcP->limit = static_cast<int32_t>(p->reasonCodes[2]);
      }
    }
  }
  traceRequestExit(MBSetQXfattr, req.failPoint(), err);
  return err;
}

namespace {

// The storage pool name of the locked file into nameP (its length is the
// caller's to take): the pool the table holds at the inode's pool index,
// the empty string for a format without pools or a pool without a name.
Errno qxfattrPoolName(StripeGroup *sgP, const OpenFile *ofP, char *nameP)
{
  nameP[0] = '\0';
  if (sgP->sgDesc.curFmtVersion <= kLastFormatWithoutPools)
    return E_OK;
  Errno err = sgP->descMutex.kAcquire();
  if (err != E_OK)
    return err;
  const int32_t poolId = poolIdAtSlot(sgP, ofP->metadata.inode.dataPoolIndex);
  if (copyPoolNameHeld(sgP, poolId, nameP, kQXfattrNameBytes) < 0)
    nameP[0] = '\0';
  sgP->descMutex.release();
  return E_OK;
}

}  // namespace

Errno kPVXGetQXfattr(KernelOperation *opP, const FileUID &fileId, int kind, int32_t values[4], int32_t *flagsP,
                     int32_t *bufLenP, char *bufP)
{
  const bool wantsName = kind == QXFATTR_POOL_NAME || kind == QXFATTR_FILESET_NAME || kind == QXFATTR_SNAP_NAME;
  if (opP == nullptr || opP->getSGP() == nullptr)
    return E_INVAL;
  if (kind == QXFATTR_REPLICATION && (values == nullptr || flagsP == nullptr))
    return E_INVAL;
  if (wantsName && (bufLenP == nullptr || (bufP == nullptr && *bufLenP > 0)))
    return E_INVAL;
  if (kind != QXFATTR_REPLICATION && !wantsName)
    return E_INVAL;
  WhatLocked wl;
  wl.reset();
  OpenFile *ofP = nullptr;
  Errno err = lockFile(opP, opLockRead, fileId, lm_ro, &ofP, &wl, kQXfattrLockFlags);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = opP->getSGP();
  const CachedInodeHeader &ino = ofP->metadata.inode;
  char name[kQXfattrNameBytes];
  name[0] = '\0';
  if (kind == QXFATTR_REPLICATION)
  {
    values[0] = ino.currentDataReplicas;
    values[1] = ino.maxDataReplicas;
    values[2] = ino.currentMetadataReplicas;
    values[3] = ino.maxMetadataReplicas;
    const uint8_t f = ino.flagBits;
    *flagsP = (IB_exposed.get(f) ? QXFATTR_EXPOSED : 0) | (IB_illReplicated.get(f) ? QXFATTR_ILL_REPLICATED : 0) |
              (IB_unbalanced.get(f) ? QXFATTR_UNBALANCED : 0) |
              (IB_dataUpdateMiss.get(f) ? QXFATTR_DATA_UPDATE_MISS : 0) |
              (IB_metaUpdateMiss.get(f) ? QXFATTR_META_UPDATE_MISS : 0) |
              (IB_illPlaced.get(ino.placeBits) ? QXFATTR_ILL_PLACED : 0);
  }
  else if (kind == QXFATTR_POOL_NAME)
    err = qxfattrPoolName(sgP, ofP, name);
  else if (kind == QXFATTR_FILESET_NAME)
  {
    FilesetMDObj *fsP = nullptr;
    if (sgP->sgDesc.curFmtVersion > kLastFormatWithoutFilesets)
      err = findFilesetById(opP, static_cast<int>(ino.filesetId), fileId.snapId, &fsP, false);
    if (fsP != nullptr)
    {
      err = kFilesetName(fsP, name, sizeof name);
      kReleaseFileset(fsP);
    }
  }
  else if (fileId.snapId != 0)
  {
    // A name that does not end in the segment within the field is no
    // sound name.
    err = sgP->copySnapshotName(fileId.snapId, sizeof name, name);
    if (err == E_ATTR_NAME_SHORT)
      err = E_INVAL;
  }
  if (err == E_OK && wantsName)
  {
    const int32_t n = static_cast<int32_t>(__builtin_strlen(name)) + 1;
    if (*bufLenP < n)
      err = E_ATTR_NAME_SHORT;
    else
      __builtin_memcpy(bufP, name, static_cast<size_t>(n));
    *bufLenP = n;
  }
  unlockFile(ofP, wl);
  return err;
}
