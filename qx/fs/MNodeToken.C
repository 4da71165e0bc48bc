// The metanode token of a file (see the header).
#include "qx/fs/MNodeToken.h"

#include <stdio.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tm/Conflict.h"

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
void checkMutexHeld(CacheObj *cP)
{
  LOGASSERT_TEXT(cP->mutex.isLockedByCaller(), "ofP->mutex.isLockedByCaller()");
}
}  // namespace

int MNodeToken::getMetanodeStatus(StripeGroup *sgP) const
{
  // One node: this node is every file's metanode, no token asked.
  if (multiNode == 0)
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
