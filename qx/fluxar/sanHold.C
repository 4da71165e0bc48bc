// What the SAN calls share on the node that received them (sanHold.h).
#include "qx/fluxar/sanHold.h"

#include <string.h>

#include "qx/fluxar/sanSendUpdating.h"
#include "qx/fs/FileKey.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SanMNodeMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SAN_HOLD = 0x4B2F0079;

}  // namespace

SanFileCall::SanFileCall(StripeGroup *sgArgP, int32_t inodeNum, GenNum gen) : sgP(sgArgP), genNum(gen)
{
  id.inodeNum = inodeNum;
  id.gen = Be32(gen.get());
  id.snapId = 0;
  id.filesetId = -1;
}

SanFileCall::~SanFileCall()
{
  op.relAllLocks();
}

Errno SanFileCall::open(int mode)
{
  if (id.inodeNum <= 0 || id.inodeNum >= sgP->sgDesc.maxInodes)
    return E_BADF;
  Errno err = op.CheckSGUse(sgP) == E_OK ? E_OK : E_BADF;
  if (err == E_OK)
    err = op.createLockedFile(sgP, id, 0, mode, &ofP, nullptr, 0);
  if (err == E_OK && ofP == nullptr)
    err = E_BADF;
  if (err == E_OK)
    err = ofP->metadata.getInode(genNum, 0, nullptr);
  return err;
}

Errno SanFileCall::lock(int mode)
{
  op.relFileLock();
  Errno err = op.getFileLock(ofP, mode, 0, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(genNum, 0, nullptr);
  return err;
}

NodeAddr SanFileCall::metanode()
{
  ofP->mutex.acquire();
  NodeAddr a = ofP->mnodeLk.currMnodeAddr(sgP);
  ofP->mutex.release();
  // -1 and -3: no metanode known.
  if (a == NodeAddr(-1) || a == NodeAddr(-3))
    return NodeAddr(-1);
  return a;
}

Errno SanFileCall::takeRole(int downgrade, int state, bool holding, bool *createdP)
{
  *createdP = false;
  ofP->mutex.acquire();
  const bool none = ofP->sanOFState.sanState == noFluxarMDC;
  ofP->mutex.release();
  Errno err = E_OK;
  if (none || metanode() == NodeAddr(-1))
  {
    op.relFileLock();
    err = op.getFileLock(ofP, lm_xw, 0, 0);
    if (err == E_OK)
    {
      ofP->mutex.acquire();
      const bool hasState = ofP->sanMNOFStateP.get() != nullptr;
      ofP->mutex.release();
      if (!hasState)
      {
        err = sanSetupMnodeState(ofP);
        *createdP = err == E_OK;
      }
      uint32_t dropped = 0;
      if (err == E_OK)
        err = op.changeFileLock(downgrade, &dropped, 0);
    }
    else if (err == E_FLUXAR_LOCK || err == E_SAN_STATE_MOVING)
      err = op.getFileLock(ofP, downgrade, 0, 0);
    if (err == E_OK)
      err = ofP->metadata.getInode(genNum, 0, nullptr);
    if (err != E_OK)
      return err;
    ofP->mutex.acquire();
    if (ofP->sanOFState.sanState == noFluxarMDC)
      ofP->sanOFState.sanState = state;
    ofP->mutex.release();
  }
  if (!holding)
    return E_OK;
  ofP->mutex.acquire();
  const bool lost = ofP->sanOFState.sanState == noFluxarMDC;
  if (!lost)
    ofP->sanOFState.sanState = state;
  ofP->mutex.release();
  return lost ? E_SAN_STATE_MOVING : E_OK;
}

Errno sanRegisterHold(OpenFile *ofP, HiResTime lease, FluxarInstance **instPP, HiResTime *oldLeaseP)
{
  *instPP = nullptr;
  *oldLeaseP = *HiResTime::neverP;
  sanMdcConfig *cP = ofP->sgP.get()->sanMdcConfigP.get();
  if (cP == nullptr || cP->sanInstListP == nullptr)
    return E_NOTREADY;
  const int32_t ino = static_cast<int32_t>(ofP->getInodeNum());
  const uint32_t gen = ofP->metadata.getGeneration().get();
  cP->lockMdcConfig();
  FluxarInstance *iP = cP->sanInstListP->search(ino, gen);
  if (iP != nullptr)
  {
    *oldLeaseP = iP->leaseExpiration;
    // An instance still bound to another open file of this file (one
    // that left the cache and came back) is rebound to this one.
    if (iP->ofP != ofP)
      iP->ofP = ofP;
    iP->leaseExpiration = lease;
  }
  else
  {
    iP = FluxarInstanceList::allocItem();
    if (iP == nullptr)
    {
      cP->unlockMdcConfig();
      return E_NOMEM;
    }
    iP->ofP = ofP;
    iP->inodeNum = ino;
    iP->genNum = gen;
    iP->leaseExpiration = lease;
    const bool first = cP->sanInstListP->empty();
    cP->sanInstListP->insert(iP);
    if (first)
      cP->sanStartSGUse();
  }
  ofP->mutex.acquire();
  FluxarInstance *curP = ofP->sanOFState.sanInstP.get();
  if (curP != iP)
  {
    if (curP != nullptr && (curP->inodeNum != iP->inodeNum || !fluxarGenMatch(curP->genNum, iP->genNum)))
      curP->ofP = nullptr;
    ofP->sanOFState.sanInstP = iP;
  }
  ofP->sanOFState.sanState = enteringFluxarActiveMap;
  ofP->mutex.release();
  cP->unlockMdcConfig();
  *instPP = iP;
  return E_OK;
}

Errno sanTellMetanodeHold(SanFileCall *fP, NodeAddr mnode, HiResTime lease)
{
  OpenFile *ofP = fP->ofP;
  StripeGroup *sgP = fP->sgP;
  sanLockedMapInfo info;
  memset(static_cast<void *>(&info), 0, sizeof info);
  info.fileId = sanFileId::of(ofP);
  info.key = FileKey(ofP);
  info.clientNode = static_cast<uint32_t>(sgP->myAddr.value());
  info.leaseExpiry = lease;
  ofP->mutex.acquire();
  const bool firstHold = ofP->sanOFState.cntAdded == 0;
  if (firstHold)
    ofP->sanOFState.cntAdded = 1;
  ofP->mutex.release();
  info.addHolder = firstHold ? 1 : 0;
  // A hold the metanode did not record is counted again with the next.
  const auto recorded = [&](Errno err) {
    if (err != E_OK && firstHold)
      ofP->sanOFState.cntAdded = 0;
  };
  const Errno err = sanSendUpdating<rpc_mnReplySanActiveMap>(
      fP, mnode, mnMsgSanActiveMap, &info, sizeof info, [](const rpc_mnReplySanActiveMap &) {}, recorded);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_HOLD, "sanTellMetanodeHold: inode %u to 0x%X first %d, err %d",
          ofP->getInodeNum(), mnode.value(), firstHold ? 1 : 0, err);
  return err;
}
