// The metanode token's requests to the token server and its revoke
// handler: what needs the open file's instances, flush flag and kernel
// reference besides the token itself.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"
#include "qx/tm/TokenClass.h"

namespace {

const Errno E_IN_USE = 16;

const NodeAddr unknownAddr()
{
  return NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
}

// Whether the file is in use here as the query kind asks: open (1),
// possibly mapped (2: an open counts, FileMapped.h), or open for writing
// other than through NFS (3).
bool inUseFor(OpenFile *ofP, int kind)
{
  switch (kind)
  {
    case 1:
      return ofP->cached != 0 && ofP->openInstCount > 0;
    case 2:
      return ofP->cached != 0 && fileMayBeMappedHere(ofP);
    case 3:
      for (OpenInstance *oiP = ofP->firstoiP.get(); oiP != nullptr; oiP = oiP->nextoiP.get())
        if (!oiP->isNFS() && (oiP->flags & OI_HAS_WRITTEN) != 0)
          return true;
      return false;
    default:
      return false;
  }
}

// The mode a metanode token in tm is lowered to when another node takes
// the file exclusively; -1 for a mode the token never holds.
int lowerForXw(int tm)
{
  switch (tm)
  {
    case lm_nl:
      return lm_nl;
    case lm_ro:
    case lm_ww:
    case lm_xw:
      return lm_ro;
    default:
      return -1;
  }
}

}  // namespace

Errno MNodeToken::token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP)
{
  (void)flagP;
  LOGASSERT_TEXT(cP != nullptr && loP != nullptr, "ofP != NULL");
  LOGASSERT_TEXT(cP->mutex.isLockedByCaller(), "ofP->mutex.isLockedByCaller()");
  auto *ofP = static_cast<OpenFile *>(cP);
  MNodeToken *mnP = &ofP->mnodeLk;
  StripeGroup *sgP = ofP->sgP.get();
  Errno err = E_OK;

  if (parmsP->reqMode == lm_ww)
  {
    if (ofP->cached == 0 || mnP->statusIs(sgP, MN_NOT))
    {
      if ((*newModeP & 0x3B) != 0)
        *newModeP = lm_ro;
    }
    else if (sgP->isPanicked())
      return E_PANIC;
    else
    {
      // A node that is or is becoming the metanode keeps the role.
      switch (mnP->eff_token_mode)
      {
        case lm_xw:
        case lm_ww:
          *newModeP = lm_ww;
          break;
        case lm_ro:
        case lm_nl:
          *newModeP = mnP->eff_token_mode;
          break;
        default:
          LOGASSERT_TEXT(false, "unexpected token mode in MNodeToken::token_revoke");
      }
    }
  }
  else if (parmsP->reqMode == lm_xw)
  {
    if ((parmsP->reqFlags & MN_FOPEN_QUERY) != 0)
    {
      // A question, not a takeover: the mode stays, whatever mode the
      // revoke proposed (the one that gives the requester xw would drop
      // this node's token and with it the inode it caches).
      *newModeP = mnP->eff_token_mode;
      if (inUseFor(ofP, static_cast<int>(parmsP->reqFlags >> 24)))
        err = E_IN_USE;
    }
    else
    {
      // This node may still hold the inode token in a mode that does not
      // conflict with the requester's (a reader here, or a node whose
      // kernel took the token back since): the inode it caches stays
      // valid, only the metanode's role and its block addresses go.
      NodeAddr newMnode = parmsP->fromAddr == sgP->myAddr ? parmsP->reqAddr : parmsP->fromAddr;
      const int tm = mnP->eff_token_mode;
      const int lowered = lowerForXw(tm);
      LOGASSERT_TEXT(lowered >= 0, "unexpected token mode in MNodeToken::token_revoke");
      if (tm == lm_ww || tm == lm_xw)
        mnP->surrenders++;
      *newModeP = lowered;
      mnP->updateMnodeAddrMutexHeld(ofP, newMnode);

      if ((parmsP->reqFlags & MN_BEING_DESTROYED) != 0)
      {
        if (ofP->cached != 0)
        {
          LOGASSERT_TEXT((ofP->cacheObjFlags & CO_IS_COMPACTED) == 0, "!ofP->isCompacted()");
          if (ofP->vfsReference != 0)
          {
            ofP->mutex.release();
            (void)ofP->invalidateVFSReference(0x4080000);
            ofP->mutex.acquire();
          }
          // Still open or still referenced by the kernel: the mode stays
          // and the last close destroys the file here.
          if (ofP->cached == 0 || (ofP->openInstCount <= 0 && ofP->vfsReference == 0))
            *newModeP = lm_nl;
          else
            ofP->destroyOnLastClose = 1;
        }
        else
          *newModeP = lm_nl;
      }
    }
  }
  else
    // The requested mode comes from another node: refused, not asserted.
    return E_INVAL;

  if ((*newModeP & MN_WW_BITS) != MN_WW_BITS)
    ofP->metadata.invalidateInodePtrs();
  if (*newModeP == lm_nl)
    ofP->metadata.invalidateInodeGeneration();
  return err;
}

Errno queryMNodeAddr(StripeGroup *sgP, uint32_t inodeNum, int32_t snapId, NodeAddr *addrP)
{
  *addrP = unknownAddr();
  if (mnodeHolderQueryP != nullptr)
    return mnodeHolderQueryP(sgP, inodeNum, snapId, addrP);
  TokenClass *tcP = sgP->tokenDomainP.get();
  if (tcP == nullptr)
    return E_OK;  // no token domain: nobody holds the token
  auto *setP = new (std::nothrow) HolderSet;
  if (setP == nullptr)
    return E_NOMEM;
  setP->count = 0;
  for (HolderEntry &e : setP->entries)
  {
    e.holder = unknownAddr();
    e.mode = lm_nl;
  }
  TokenID_t id{};
  id.key = ObjKey{{sgP->sgUid.word[0], sgP->sgUid.word[1], inodeNum, static_cast<uint32_t>(snapId)}};
  id.tokType = objTypeMnode;
  Errno err = tcP->QueryHolders(&id, setP);
  if (err == E_OK)
  {
    const int n = setP->count < 0 ? 0 : (setP->count > 4096 ? 4096 : setP->count);
    for (int i = 0; i < n; i++)
      if (setP->entries[i].mode == lm_ww || setP->entries[i].mode == lm_xw)
      {
        *addrP = setP->entries[i].holder;
        break;
      }
  }
  delete setP;
  return err;
}

Errno MNodeToken::tryToBecomeMnode(OpenFile *ofP, int lm, int flags)
{
  LOGASSERT_TEXT(ofP->cached != 0, "ofP->isCached()");
  LOGASSERT_TEXT(lm == lm_ww || lm == lm_xw, "lm == LkObj::ww || lm == LkObj::xw");
  StripeGroup *sgP = ofP->sgP.get();
  if (sgP->isPanicked())
    return E_PANIC;
  TokenClass *tcP = ofP->get_stcP();

  addrFromTokenReply = 0;
  uint32_t tmFlags = MN_METANODE_ACQUIRE;
  // The holders learn that the file is going, so that one still using it
  // destroys it at its own last close.
  if (ofP->destroyOnLastClose != 0)
    tmFlags |= MN_BEING_DESTROYED;
  if (revokeOnNextTry != 0)
    tmFlags |= MN_METANODE_DO_REVOKE;

  Errno err = E_OK;
  bool mutexHeld = false, flushTaken = false, lockHeld = false;
  for (;;)
  {
    ofP->mutex.acquire();
    mutexHeld = true;
    int lmGot = lm_nl;
    err = lock_pelix_m(ofP, lm, &lmGot, 0x30, static_cast<int>(tmFlags));
    if (err != E_OK)
      break;
    lockHeld = true;
    LOGASSERT_TEXT(lmGot == lm_ro, "lm_returned == LkObj::ro");

    if (statusIs(sgP, MN_BECOMING | MN_ACTIVE))
    {
      // The server granted ww or xw.
      obj_status = valid;
      token.ctIncUseStats(tcP, lm_ww);
      if (statusIs(sgP, MN_BECOMING) && (flags & 8) == 0)
      {
        if (ofP->inodeFlushHolder != LkObj::myWriterId())
        {
          err = ofP->AcquireFlushFlag(1, 0);
          if (err != E_OK)
            break;
          flushTaken = true;
        }
        if (statusIs(sgP, MN_BECOMING))
        {
          ofP->mutex.release();
          mutexHeld = false;
          err = ofP->metadata.MetaNodeBegin(flags & 0x50);
          if (err == E_OK)
          {
            ofP->mutex.acquire();
            mutexHeld = true;
            takeovers++;
          }
        }
      }
      break;
    }

    // Only ro: the metanode is another node.
    token.ctIncUseStats(tcP, lm_ro);
    if (addrFromTokenReply != 0)
    {
      obj_status = valid;
      break;
    }
    ofP->mutex.release();
    mutexHeld = false;
    NodeAddr holder;
    err = queryMNodeAddr(sgP, ofP->getInodeNum(), ofP->getSnapId(), &holder);
    if (err != E_OK)
      break;
    if (holder == sgP->myAddr)
    {
      // The token is on its way here: ask again.
      unlock_pelix(ofP, lm_ro);
      lockHeld = false;
      continue;
    }
    ofP->mutex.acquire();
    mutexHeld = true;
    if (holder.value() != MN_NODE_UNKNOWN && (eff_token_mode & MN_WW_BITS) != MN_WW_BITS)
      updateMnodeAddrMutexHeld(ofP, holder);
    obj_status = valid;
    break;
  }

  if (flushTaken)
    ofP->ReleaseFlushFlag(mutexHeld ? 1 : 0);
  if (mutexHeld)
    ofP->mutex.release();
  if (lockHeld)
    unlock_pelix(ofP, lm_ro);
  if (statusIs(sgP, MN_NOT))
    revokeOnNextTry = 1;
  return err;
}

Errno MNodeToken::designated_mnode_check_m(OpenFile *ofP, int flags, int tflags)
{
  LOGASSERT_TEXT(ofP != nullptr && this == &ofP->mnodeLk, "this == &ofP->mnodeLk");
  LOGASSERT_TEXT(ofP->holdCount > 0, "ofP->holdCount > 0");
  ASSERT_OBJ_MUTEX_HELD(ofP);
  while ((lock_state & (lsAcqPend | lsLxLock)) != 0 || (lock_flags & lfRevokeProcessing) != 0)
  {
    if ((flags & MN_CHECK_NO_WAIT) != 0)
      return E_WOULDBLOCK;
    cond.wait(0x1005, "designated_mnode_check_m waiting to set acquirePending flag");
  }
  lock_state |= lsAcqPend;
  tflags |= static_cast<int>(MN_DESIGNATED_MNODE_CHECK | MN_METANODE_ACQUIRE);
  ChangeTokenCallback cb = ObjTypeCallbackTab[objTypeMnode].changeToken;
  LOGASSERT_TEXT(cb != nullptr, "ObjTypeCallbackTab[objTypeMnode].changeToken != NULL");
  Errno err = cb(ofP, this, lm_ww, tflags, nullptr);
  endTokenChange();
  return err;
}
