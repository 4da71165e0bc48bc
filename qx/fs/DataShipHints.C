// The start and stop hints of a data-shipping run (DataShipHints.h).
#include "qx/fs/DataShipHints.h"

#include <memory>
#include <new>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/DataShipMsgs.h"
#include "qx/fs/DataShipRun.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// The most slots an explicit mapping may have: one per node the
// participant table can hold.
const int32_t kMaxAgentSlots = DS_MAX_PARTICIPANTS;
// The node numbers of this cluster's node records (24 bits).
const int32_t kMaxNodeNumber = 0x00FFFFFF;

bool sameRun(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

int32_t failCountOf(void *arg, NodeAddr a)
{
  return static_cast<StripeGroup *>(arg)->getNodeFailurePlusSGPanicCount(a);
}

// The run set up on this node by the first hint (file lock xw held).
Errno dsSetupMnodeState(OpenFile *ofP, const MBDataShipStartHintParms *p, const NodeAddr *agentsP)
{
  StripeGroup *sgP = ofP->sgP.get();
  ofP->lockDSMNodeState();
  LOGASSERT_TEXT(ofP->dsOFState.dsMode == notDataShipping, "ofP->dsOFState.dsMode == notDataShipping");
  LOGASSERT_TEXT(ofP->dsMNStateP.get() == nullptr, "ofP->dsMNStateP == NULL");
  std::unique_ptr<DataShipMetaNodeState> mnP(new (std::nothrow) DataShipMetaNodeState);
  Errno err = mnP ? E_OK : E_NOMEM;
  if (err == E_OK)
  {
    mnP->init();
    mnP->dsMNStateLocked = 1;
    mnP->dsNumInstances = mnP->nHintsRemaining = mnP->totalHints = p->nInstances;
    mnP->mnDSMode = enteringP1DataShipping;
    err = DiskUID::generate(&mnP->mnDataShipID) == 0 ? E_OK : E_NOMEM;
  }
  if (err == E_OK && p->nDSAgentSlots > 0)
  {
    if ((p->openFlags & DS_APPEND_FLAG) != 0)
      err = E_INVAL;  // an explicit mapping cannot go with append
    else
    {
      mnP->mnDSAgentMappingP = new DataShipMapping(static_cast<uint32_t>(p->dsPartitionSize),
                                                   static_cast<uint32_t>(p->nDSAgentSlots), agentsP);
      if (mnP->mnDSAgentMappingP == nullptr || mnP->mnDSAgentMappingP->dsAgentListP.isNull())
        err = E_NOMEM;
      else
        err = dsAddAgentParticipants(mnP.get(), mnP->mnDSAgentMappingP->dsAgentListP.get(),
                                     mnP->mnDSAgentMappingP->nDSMapSlots, failCountOf, sgP);
    }
  }
  if (err == E_OK)
  {
    DataShipOpenFileState &s = ofP->dsOFState;
    s.openFlags = p->openFlags;
    s.dataShipID = mnP->mnDataShipID;
    s.dsMNodeAddr = sgP->myAddr;
    s.dsMNodeFailCount = sgP->getNodeFailurePlusSGPanicCount(sgP->myAddr);
    s.dsMode = enteringP1DataShipping;
    ofP->dsMNStateP = mnP.release();
  }
  else if (mnP)
    delete mnP->mnDSAgentMappingP;
  ofP->unlockDSMNodeState();
  return err;
}

// The request's agents as addresses of this cluster: 22 for a count out
// of range or a number no node has.
Errno agentAddresses(StripeGroup *sgP, const MBDataShipStartHintParms *p, std::unique_ptr<NodeAddr[]> *outP)
{
  const int32_t n = p->nDSAgentSlots;
  if (n == 0)
    return p->dsPartitionSize == 0 ? E_OK : E_INVAL;
  if (n < 0 || n > kMaxAgentSlots || p->dsPartitionSize <= 0)
    return E_INVAL;
  const int32_t *numbersP = p->agentNodesP.get();
  if (numbersP == nullptr)
    return E_INVAL;
  outP->reset(new (std::nothrow) NodeAddr[static_cast<size_t>(n)]);
  if (!*outP)
    return E_NOMEM;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  for (int32_t i = 0; i < n; i++)
  {
    const int32_t number = numbersP[i];
    NodeAddr a(-1);
    if (ccP == nullptr || number < 0 || number > kMaxNodeNumber || ccP->getNodeAddr(number, &a, true) != E_OK)
      return E_INVAL;
    (*outP)[i] = a;
  }
  return E_OK;
}

// A last block that is a fragment made a whole block, under a byte-range
// lock of that block (the set-up holds the file in xw).
Errno expandFragmentForRun(FSOperation *opP, OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  const int lbs = m.getLastBlockSubblocks();
  if (lbs == 0 || lbs == m.getSubblocksPerFileBlock())
    return E_OK;
  if (!m.isInodeValid())
    return E_INVAL;
  int64_t size = 0, last = -1;
  m.getFileSizeAndLDB(&size, &last);
  const int64_t b = m.getDataBytesPerFileBlock();
  if (last < 0 || b <= 0)
    return E_OK;
  const ByteRange r{static_cast<uint64_t>(last * b), static_cast<uint64_t>(last * b + b - 1)};
  BRLock *lockP = nullptr;
  Errno err = ofP->brl.brLock(r, br_xw, &lockP, 0, 0, nullptr);
  if (err != E_OK)
    return err;
  err = opP->expandLastBlock(ofP, last, 0);
  ofP->brl.brUnlock(r, br_xw, lockP);
  return err;
}

// Steps 4 to 6 of the start hint: the file locked ro, the run set up by
// the first hint; *foundP 1 with the run's id in *idP when this node
// holds the run state.  The operation keeps the file lock in ro.
Errno lockForHint(FSOperation *opP, OpenFile *ofP, const MBDataShipStartHintParms *p, const NodeAddr *agentsP,
                  bool *foundP, DiskUID *idP)
{
  Errno err = opP->getFileLock(ofP, lm_ro, 0, fsoFetchBlock);
  if (err != E_OK || ofP->dsOFState.dsMode != notDataShipping)
    return err;
  opP->relFileLock();
  err = opP->getFileLock(ofP, lm_xw, 0, fsoFetchBlock);
  if (err == E_DATA_SHIPPING)
    return opP->getFileLock(ofP, lm_ro, 0, fsoFetchBlock);  // another node holds a run
  if (err != E_OK)
    return err;
  if (ofP->dsMNStateP.get() == nullptr)
  {
    // The agents never grow a fragment one of them does not serve: the
    // last block is whole before the run begins.
    err = expandFragmentForRun(opP, ofP);
    if (err == E_OK)
      err = dsSetupMnodeState(ofP, p, agentsP);
  }
  if (err == E_OK)
  {
    ofP->mutex.acquire();
    if (const DataShipMetaNodeState *mnP = ofP->dsMNStateP.get())
    {
      *foundP = true;
      *idP = mnP->mnDataShipID;
    }
    ofP->mutex.release();
  }
  uint32_t dropped = 0;
  Errno chg = opP->changeFileLock(lm_ro, &dropped, 0);
  LOGASSERT_TEXT(chg == E_OK && dropped == 0, "err == E_OK && !didRelease");
  return err;
}

// The hint sent to the file's metanode: the run's id into the record.
Errno sendStartHint(OpenFile *ofP, FSOperation *opP, MBDataShipStartHintParms *p, const NodeAddr *agentsP)
{
  StripeGroup *sgP = ofP->sgP.get();
  if (ofP->dsOFState.dsMode != enteringP1DataShipping)
    return E_INVAL;
  ofP->mutex.acquire();
  const NodeAddr mn = ofP->mnodeLk.currMnodeAddr(sgP);
  ofP->mutex.release();
  // An unknown metanode has no record to look at; one of another cluster
  // cannot hold a run of this cluster's agents.
  if (mn == NodeAddr(-1) || mn.isReserved())
    return E_MNODE_REDIRECT;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || ccP->clusterIdx != 0 || (mn.value() >> 24) != 0)
    return E_INVAL;
  dsHintRequestInfo hint;
  memset(&hint, 0, sizeof hint);
  hint.id = dsFileIdOf(ofP);
  hint.nInstances = p->nInstances;
  hint.openFlags = p->openFlags;
  hint.dsPartitionSize = p->nDSAgentSlots > 0 ? p->dsPartitionSize : 0;
  hint.nDSAgentSlots = p->nDSAgentSlots;
  opP->relFileLock();
  QxcReply reply;
  reply.clear();
  Errno err = MNodeMgr::sendDSMNMsg(ccP, mn, QXC_SVC(DS_SERVICE, DS_VERSION), dsMsgStartHint, &reply, sizeof hint,
                                    &hint, p->nDSAgentSlots * static_cast<int>(sizeof(NodeAddr)), agentsP);
  if (err == E_OK)
  {
    if (reply.reply_len >= static_cast<int32_t>(sizeof(DiskUID)) && reply.reply_data != nullptr)
      memcpy(&p->dataShipID, reply.reply_data, sizeof(DiskUID));
    else
      err = E_INVAL;
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

// The file the message names, held, with its run state locked; the
// stripe group in use.  The caller unlocks, drops the hold and ends the
// use.
Errno lockRunOf(const dsFileId &id, StripeGroup **sgPP, OpenFile **ofPP)
{
  Errno err = StripeGroupCfg::useStripeGroup(sgPP, nullptr, &id.fsId, 0, 0, -1);
  if (err != E_OK || *sgPP == nullptr)
  {
    *sgPP = nullptr;
    return err != E_OK ? err : E_NOENT;
  }
  if ((*sgPP)->fsP.get() == nullptr)
    return E_STALE;
  SharedHashTab *htP = gblFS() != nullptr ? gblFS()->OpenFileHTP.get() : nullptr;
  if (id.inodeNum < 0 || id.inodeNum > INT32_MAX || htP == nullptr)
    return E_INVAL;
  const ObjKey key{{id.fsId.word[0], id.fsId.word[1], static_cast<uint32_t>(id.inodeNum), 0}};
  CacheObj *cP = nullptr;
  err = htP->lookupAndHold(&cP, key, *sgPP, 0);
  if (err != E_OK || cP == nullptr)
    return err != E_OK ? err : E_NOENT;
  auto *ofP = static_cast<OpenFile *>(cP);
  ofP->mutex.release();
  ofP->lockDSMNodeState();
  *ofPP = ofP;
  return E_OK;
}

void unlockRun(StripeGroup *sgP, OpenFile *ofP)
{
  if (ofP != nullptr)
  {
    ofP->unlockDSMNodeState();
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  if (sgP != nullptr)
    sgP->EndUse();
}

bool runHeldHere(OpenFile *ofP)
{
  return !mnodeStatusIs(ofP, MN_NOT) && ofP->dsMNStateP.get() != nullptr;
}

}  // namespace

Errno mhMNStartDSHint(RpcContext *rctxP, char *dataP)
{
  Errno err = dsReadMsg(dsMsgStartHint, dataP, rctxP->msgP->msg_len, rctxP->ncP);
  if (err != E_OK)
    return err;
  const dsHintRequestInfo hint = recordAt<dsHintRequestInfo>(dataP);
  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
  err = lockRunOf(hint.id, &sgP, &ofP);
  if (err == E_OK)
  {
    DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
    if (!runHeldHere(ofP) || mnP->mnDSMode != enteringP1DataShipping)
      err = E_MNODE_REDIRECT;
    else
    {
      err = ofP->addDataShipInst(rctxP->sender.addr, hint, dsAgentListOf(dsMsgStartHint, dataP));
      if (err == E_OK)
      {
        const DiskUID id = mnP->mnDataShipID;
        ofP->mutex.release();
        qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof id), &id, QXC_PL_END);
        ofP->mutex.acquire();
      }
      // Accepted or not, the last expected hint starts the vote.
      if (mnP->nHintsRemaining == 0)
        (void)ofP->initiateDS();
    }
  }
  unlockRun(sgP, ofP);
  TRACE_X(TRACE_fs, 2, 0x44534801, "ds start hint of inode %lld from 0x%X: err %d",
          static_cast<long long>(hint.id.inodeNum), rctxP->sender.addr.value(), err);
  return err;
}

Errno mhMNStopDSHint(RpcContext *rctxP, char *dataP)
{
  Errno err = dsReadMsg(dsMsgStopHint, dataP, rctxP->msgP->msg_len, rctxP->ncP);
  if (err != E_OK)
    return err;
  const dsStopHintMsg stop = recordAt<dsStopHintMsg>(dataP);
  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
  err = lockRunOf(stop.info.id, &sgP, &ofP);
  if (err == E_OK)
  {
    DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
    const int at = mnP != nullptr ? dsFindParticipant(mnP, rctxP->sender.addr) : -1;
    if (!runHeldHere(ofP) || !sameRun(mnP->mnDataShipID, stop.dataShipID))
      err = E_STALE;
    else if (mnP->mnDSMode != inDataShipping)
      err = mnP->mnDSMode == notDataShipping ? E_STALE : E_INVAL;
    else if (at < 0 || mnP->participants[at].nInstances <= 0)
      err = E_INVAL;
    else
    {
      mnP->participants[at].nInstances--;
      mnP->totalHints--;
      ofP->mutex.release();
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      ofP->mutex.acquire();
      if (mnP->totalHints == 0)
        (void)ofP->stopDS();
    }
  }
  else if (err == E_NOENT)
    err = E_STALE;
  unlockRun(sgP, ofP);
  return err;
}

void HandleMBDataShipStartHint(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDataShipStartHintParms>(mbP);
  if (!xvfsDaemonActive())
  {
    p->rc = E_XVFS_STALE;
    return;
  }
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  if (ofP == nullptr || p->nInstances < 1 || p->nInstances > INT32_MAX / 2)
  {
    p->rc = E_INVAL;
    return;
  }
  StripeGroup *sgP = ofP->sgP.get();
  std::unique_ptr<NodeAddr[]> agents;
  Errno err = agentAddresses(sgP, p, &agents);
  bool found = false;
  DiskUID id{{0, 0}};
  if (err == E_OK)
  {
    FSOperation op;
    err = lockForHint(&op, ofP, p, agents.get(), &found, &id);
    if (err == E_OK)
      err = sendStartHint(ofP, &op, p, agents.get());
    op.relAllLocks();
  }
  p->rc = err;
  if (err != E_OK && found)
  {
    // A failed hint of the node holding the run ends the run.
    ofP->lockDSMNodeState();
    const DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
    if (mnP != nullptr && mnP->mnDSMode == enteringP1DataShipping && sameRun(mnP->mnDataShipID, id))
      ofP->doDSAbortM(0, err);
    ofP->unlockDSMNodeState();
  }
  TRACE_X(TRACE_fs, 2, 0x44534802, "ds start request of inode %u for %d instances: err %d", ofP->key.w[2],
          p->nInstances, err);
}

void HandleMBDataShipStopHint(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDataShipStopHintParms>(mbP);
  if (!xvfsDaemonActive())
  {
    p->rc = E_XVFS_STALE;
    return;
  }
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  if (ofP == nullptr)
  {
    p->rc = E_INVAL;
    return;
  }
  dsStopHintMsg stop;
  memset(&stop, 0, sizeof stop);
  stop.info.id = dsFileIdOf(ofP);
  stop.dataShipID = p->dataShipID;
  p->rc = MNodeMgr::sendSimpleDSMNMsg(ofP->sgP.get()->homeClusterP.get(), p->dsMNodeAddr,
                                      QXC_SVC(DS_SERVICE, DS_VERSION), dsMsgStopHint, sizeof stop, &stop);
}

void HandleMBDataShipAbort(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDataShipAbortParms>(mbP);
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  if (ofP == nullptr)
    return;
  dsAbortStart(ofP, p->dataShipID);
}

void registerDataShipHintHandlers()
{
  setXVFSHandler(MBDataShipStartHint, HandleMBDataShipStartHint);
  setXVFSHandler(MBDataShipStopHint, HandleMBDataShipStopHint);
  setXVFSHandler(MBDataShipAbort, HandleMBDataShipAbort);
}
