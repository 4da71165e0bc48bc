// The metanode token of a file (see the header).
#include "qx/fs/MNodeToken.h"

#include <stdio.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tm/Conflict.h"

Errno (*mnTryToBecomeMnodeHookP)(OpenFile *ofP, int lm, int flags) = nullptr;

bool (*mnodeStatusAnswerP)(const OpenFile *ofP, int mask) = nullptr;
Errno (*mnTryToBecomeMnodeAnswerP)(OpenFile *ofP, int lm, int flags) = nullptr;
Errno (*mnodeHolderQueryP)(StripeGroup *sgP, uint32_t inodeNum, int32_t snapId, NodeAddr *addrP) = nullptr;
void resetMnodeAnswers()
{
  mnodeStatusAnswerP = nullptr;
  mnTryToBecomeMnodeAnswerP = nullptr;
  mnodeHolderQueryP = nullptr;
  FileMetadata::mnGetInodeAnswerP = nullptr;
  FileMetadata::mnPutInodeAnswerP = nullptr;
}

Errno mnTryToBecomeMnode(OpenFile *ofP, int lm, int flags)
{
  if (mnTryToBecomeMnodeAnswerP != nullptr)
    return mnTryToBecomeMnodeAnswerP(ofP, lm, flags);
  LOGASSERT_TEXT(mnTryToBecomeMnodeHookP != nullptr, "mnTryToBecomeMnodeHookP != NULL");
  return mnTryToBecomeMnodeHookP(ofP, lm, flags);
}

namespace {

bool isUnknown(NodeAddr a)
{
  return a.value() == MN_NODE_UNKNOWN;
}

bool isLoopback(NodeAddr a)
{
  return a.value() == MN_NODE_LOOPBACK;
}

}  // namespace

MNodeToken::MNodeToken(CacheObj *cP) : LkObj(cP, objTypeMnode)
{
  initFields();
}

void MNodeToken::initFields()
{
  mnodeAddr = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  mnodeFailCount = -1;
  revokeOnNextTry = 0;
  addrFromTokenReply = 0;
  rsvd[0] = rsvd[1] = 0;
  takeovers = 0;
  surrenders = 0;
}

void MNodeToken::cleanMnodeToken()
{
  initFields();
  obj_status = invalid;
}

bool MNodeToken::isThisNode(StripeGroup *sgP, NodeAddr a) const
{
  return a == sgP->myAddr;
}

namespace {
// Any mark of a change the file's metadata holds.
bool fileDirty(const FileMetadata &m)
{
  return m.inodeDirtyCount != 0 || m.dirtyIndBufs != 0 || m.dirtyIndirectUpdates != 0 || m.dirtyDataBufs != 0 ||
         m.staleDataBufs != 0 || m.loggedUpdatesPresent != 0;
}

void checkMutexHeld(CacheObj *cP)
{
  LOGASSERT_TEXT(cP->mutex.isLockedByCaller(), "ofP->mutex.isLockedByCaller()");
}
}  // namespace

bool mnodeOnOneNode()
{
  return multiNode == 0 || clusterType == CLUSTER_TYPE_SINGLE;
}

int MNodeToken::getMetanodeStatus(StripeGroup *sgP) const
{
  // One node: this node is every file's metanode, no token asked.
  if (mnodeOnOneNode())
    return MN_ACTIVE;
  if ((eff_token_mode & MN_WW_BITS) != MN_WW_BITS)
    return MN_NOT;
  if (obj_status != valid || !isThisNode(sgP, mnodeAddr))
    return MN_BECOMING;
  return MN_ACTIVE;
}

NodeAddr MNodeToken::MnodeAddr(StripeGroup *sgP) const
{
  if (isUnknown(mnodeAddr) || sgP->getNodeFailurePlusSGPanicCount(mnodeAddr) != mnodeFailCount)
    return NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  return mnodeAddr;
}

NodeAddr MNodeToken::currMnodeAddr(StripeGroup *sgP) const
{
  return isThisNode(sgP, mnodeAddr) ? mnodeAddr : MnodeAddr(sgP);
}

NodeAddr MNodeToken::remoteMnodeAddr(StripeGroup *sgP) const
{
  NodeAddr a = MnodeAddr(sgP);
  if (isLoopback(a) || isThisNode(sgP, a))
    return NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  return a;
}

void MNodeToken::updateMnodeAddrMutexHeld(CacheObj *cP, StripeGroup *sgP, NodeAddr newAddr,
                                          MetaNodeFailedFn metaNodeFailed, void *arg)
{
  checkMutexHeld(cP);
  if (isThisNode(sgP, newAddr) || isLoopback(newAddr))
  {
    mnodeFailCount = -1;
    mnodeAddr = newAddr;
    return;
  }
  int count = -1;
  if (!isThisNode(sgP, mnodeAddr) && !isLoopback(mnodeAddr) && !isUnknown(mnodeAddr))
  {
    count = sgP->getNodeFailurePlusSGPanicCount(mnodeAddr);
    if (newAddr == mnodeAddr && count == mnodeFailCount)
      return;
    // The old metanode changed or failed since it was recorded: what was
    // shipped to it and not confirmed goes again to the next one.
    cP->mutex.release();
    if (metaNodeFailed != nullptr)
      (void)metaNodeFailed(arg);
    cP->mutex.acquire();
  }
  if (isUnknown(newAddr))
    mnodeFailCount = -1;
  else if (newAddr == mnodeAddr && count != -1)
    mnodeFailCount = count;
  else
    mnodeFailCount = sgP->getNodeFailurePlusSGPanicCount(newAddr);
  mnodeAddr = newAddr;
}

void MNodeToken::set_mnode_mode_addr(CacheObj *cP, StripeGroup *sgP, int granted, NodeAddr named,
                                     MetaNodeFailedFn metaNodeFailed, void *arg)
{
  checkMutexHeld(cP);
  if (granted != lm_ro)
    return;
  if ((eff_token_mode & 0x3B) == 0)
    setTokenModes(lm_ro);
  if (eff_token_mode == lm_ro && !isUnknown(named))
  {
    updateMnodeAddrMutexHeld(cP, sgP, named, metaNodeFailed, arg);
    addrFromTokenReply = 1;
  }
  if (eff_token_mode != lm_nl && !isUnknown(mnodeAddr) && !isLoopback(mnodeAddr))
    obj_status = valid;
}

void MNodeToken::mnDowngrade(OpenFile *ofP, NodeAddr naddr, int tm)
{
  StripeGroup *sgP = ofP->sgP.get();
  checkMutexHeld(ofP);
  LOGASSERT_TEXT(tm == lm_nl || tm == lm_ro, "lmStrictlyWeakerOrEqual(tm, LkObj::ro)");
  LOGASSERT_TEXT(lock_state != 0, "ofP->mnodeLk.lock_state != 0");
  LOGASSERT_TEXT((lock_state & lsAcqPend) == 0, "(ofP->mnodeLk.lock_state & lsAcqPend) == 0");
  if (isThisNode(sgP, naddr))
    naddr = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  if (statusIs(sgP, MN_BECOMING | MN_ACTIVE))
  {
    // A dirty linked inode must have been flushed before the role goes
    // to a named node.
    LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() != LkObj::valid || !fileDirty(ofP->metadata) ||
                     ofP->metadata.getNlink() == 0 || isUnknown(naddr),
                   "ofP->inodeLk.get_obj_status() != LkObj::valid || !ofP->metadata.fileDirty() || "
                   "ofP->getNlink() == 0 || naddr == NODE_UNKNOWN");
    updateMnodeAddrMutexHeld(ofP, naddr);
    setTokenModes(tm);
    surrenders++;
  }
  else if (obj_status == valid || eff_token_mode != lm_nl)
  {
    updateMnodeAddrMutexHeld(ofP, naddr);
    setTokenModes(tm);
  }
}

void MNodeToken::compactToken(OpenFile *ofP, LkTokenState *tsP, NodeAddr *addrP)
{
  if (!mnodeOnOneNode() && (eff_token_mode & MN_WW_BITS) == MN_WW_BITS)
  {
    setTokenModes(lm_nl);
    mnodeAddr = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  }
  (void)LkObj::compactToken(ofP, tsP);
  *addrP = mnodeAddr;
}

char *MNodeToken::xcdb(StripeGroup *sgP, char *buf, size_t size) const
{
  char addrText[64];
  const char *text;
  if (isUnknown(mnodeAddr))
    text = "unknown";
  else if (isLoopback(mnodeAddr))
    text = "about to be";
  else
    text = mnodeAddr.tostring(addrText);
  bool here = isLoopback(mnodeAddr) || isThisNode(sgP, mnodeAddr);
  snprintf(buf, size, "  metanode %s (%s node) takeovers %d surrenders %d fail+panic count %d\n", text,
           here ? "this" : "other", takeovers, surrenders, mnodeFailCount);
  return buf;
}
