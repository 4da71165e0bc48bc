// The metanode service on the metanode: its registration and handler
// table, and the lookup that finds and locks the file a key names
// (MNodeMgr.h).
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

// The handlers of the types whose operations come with later work: a
// request is refused as not supported, nothing done.
Errno notYetServed(RpcContext *rctxP, char *)
{
  TRACE_X(TRACE_mnode, 2, 0x4d4e5303, "metanode service: type %d from 0x%X not served yet", rctxP->msgP->msg_type,
          rctxP->sender.addr.value());
  return E_METADATA_NOT_SUPPORTED;
}

// The repair's handler lives with the repair, above this layer: it is
// installed when the file system layer's requests are (refused as not
// served until then).
Errno repairFile(RpcContext *rctxP, char *dataP)
{
  return MNodeMgr::repairHandlerP != nullptr ? MNodeMgr::repairHandlerP(rctxP, dataP) : notYetServed(rctxP, dataP);
}

// Types 5, 13 and 18 have names and no handler: the messaging layer
// answers them 64, as unknown types.
const QxcMsgDesc mnMsgHandlers[MN_NTYPES] = {
  {MNodeMgr::mhGetInode, "mnMsgGetInode", 0},
  {MNodeMgr::mhPutInode, "mnMsgPutInode", 0},
  {MNodeMgr::mhGetSubIndirectBlock, "mnMsgGetIndBlock", 0},
  {MNodeMgr::mhUpdateDataBlockDiskAddrs, "mnMsgUpdateDataBlockDiskAddrs", 0},
  {MNodeMgr::mhFileSync, "mnMsgFileSync", 0},
  {nullptr, "mnMsgPushDiskAddrs", 0},
  {MNodeMgr::mhForceInodeFlags, "mnMsgForceInodeFlags", 0},
  {MNodeMgr::mhGetMtime, "mnMsgGetMtime", 0},
  {repairFile, "mnMsgRepairFile", 0},
  {MNodeMgr::mhDoubleUpdateDiskAddr, "mnMsgDoubleUpdateDiskAddr", 0},
  {MNodeMgr::mhFTruncFile, "mnMsgFTrunc", 0},
  {MNodeMgr::mhFClearFile, "mnMsgFClear", 0},
  {MNodeMgr::mhRemoveFile, "mnMsgRemoveFile", 0},
  {nullptr, "mnMsgFindIndBlocksInRange", 0},
  {MNodeMgr::mhSanMNActiveMap, "mnMsgSanActiveMap", 0},
  {MNodeMgr::mhSanMNUnlockMap, "mnMsgSanUnlockMap", 0},
  {MNodeMgr::mhSanMNSetFileSizes, "mnMsgSanSetFileSizes", 0},
  {MNodeMgr::mhSanRepairFile, "mnMsgSanRepairFile", 0},
  {nullptr, "mnMsgUpdateInodeAndIndBlock", 0},
  {MNodeMgr::mhRelaySyncMsg, "mnMsgRelaySyncMsg", 0},
};

// The file system the key names, in use: 235 when it is not known or not
// open here, 666 when it panicked here.
Errno useKeyStripeGroup(const FileKey &key, StripeGroup **sgPP)
{
  if (MNodeMgr::keyStripeGroupP != nullptr)
    return MNodeMgr::keyStripeGroupP(key, sgPP);
  DiskUID uid;
  memcpy(&uid, key.sgUid, sizeof uid);
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK || sgP == nullptr)
    return E_MNODE_REDIRECT;
  Errno err = E_OK;
  if (sgP->isPanicked())
    err = E_PANIC;
  else if (sgP->fsP.get() == nullptr)
    err = E_MNODE_REDIRECT;
  if (err != E_OK)
  {
    sgP->EndUse();
    return err;
  }
  *sgPP = sgP;
  return E_OK;
}

// Whether this node would be chosen as the designated metanode of the
// key's file (a file system of this cluster whose token server for the
// file is this node).
bool potentialDesignated(StripeGroup *sgP, const ObjKey &okey)
{
  if (MNodeMgr::potentialDesignatedP != nullptr)
    return MNodeMgr::potentialDesignatedP(okey);
  TokenClass *tcP = sgP->tokenDomainP.get();
  return tcP != nullptr && tcP->tcIsPotentialDesignatedMetanode(okey) != 0;
}

// The file the key names, held, its mutex held.  Only a node that may be
// the file's designated metanode has an entry made for a file it does
// not cache (create); otherwise the file must be cached here.
bool holdKeyFile(const ObjKey &okey, StripeGroup *sgP, bool create, OpenFile **ofPP)
{
  if (MNodeMgr::holdKeyFileP != nullptr)
    return MNodeMgr::holdKeyFileP(okey, create, ofPP);
  CacheObj *cP = nullptr;
  SharedHashTab *htP = gblFS() != nullptr ? gblFS()->OpenFileHTP.get() : nullptr;
  if (htP == nullptr || htP->lookupAndHold(&cP, okey, sgP, create ? LO_CREAT : 0) != E_OK || cP == nullptr)
    return false;
  *ofPP = static_cast<OpenFile *>(cP);
  return true;
}

// Binds an adopted file to its inode (OpenFile::InitOpenFile); the object
// mutex not held.
Errno bindAdoptedFile(OpenFile *ofP, const FileUID &id)
{
  if (MNodeMgr::bindKeyFileP != nullptr)
    return MNodeMgr::bindKeyFileP(ofP, id);
  return ofP->InitOpenFile(id, ofP->sgP.get());
}

// A file this node is not the metanode of, or does not cache: made its
// metanode here only when this node may be its designated metanode and
// the token server agrees.  235 otherwise.  Object mutex held.
Errno designateHere(OpenFile *ofP, bool designated)
{
  if (!designated || ofP->mnodeLk.designated_mnode_check_m(ofP, 0, 0) != E_OK)
    return E_MNODE_REDIRECT;
  // The grant settles the token as a won metanode attempt does: the
  // object is valid, so that the takeover that follows leaves this node
  // the active metanode (an object never valid would stay becoming).
  if ((ofP->mnodeLk.eff_token_mode & MN_WW_BITS) == MN_WW_BITS)
    ofP->mnodeLk.obj_status = LkObj::valid;
  LOGASSERT_TEXT(mnodeStatusIs(ofP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(0x2 | 0x4)");
  LOGASSERT_TEXT((lm_ro & ~ofP->inodeLk.eff_token_mode & 0x3F) == 0,
                 "lmStrictlyWeakerOrEqual(LkObj::ro, ofP->inodeLk.eff_token_mode)");
  return E_OK;
}

// An uncached file adopted: bound to its inode under the inode lock in
// xw, taken locally and without waiting.  E_WOULDBLOCK when another
// request adopting the file holds that lock.  Object mutex held on entry
// and on return.
Errno adoptFile(OpenFile *ofP, const FileKey &key)
{
  int lmI = lm_nl;
  Errno err = ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &lmI, LK_NOWAIT | LK_NO_TOKEN_CHANGE | LK_NO_LX, 0);
  if (err != E_OK)
  {
    LOGASSERT_TEXT(err == E_WOULDBLOCK, "err == E_WOULDBLOCK");
    return err;
  }
  FileUID id = FileUID::anyGeneration(static_cast<int32_t>(key.inodeNum), key.snapId, key.filesetId);
  ofP->mutex.release();
  err = bindAdoptedFile(ofP, id);
  ofP->mutex.acquire();
  ofP->inodeLk.unlock_pelix_m(ofP, lmI);
  return err;
}

// The takeover a request finds unfinished (a token won, the metadata not
// yet taken over) completed under the flush flag, with the object mutex
// held on entry and on return.
Errno finishTakeover(OpenFile *ofP)
{
  bool flushTaken = false;
  if (ofP->inodeFlushHolder != LkObj::myWriterId())
  {
    Errno err = ofP->AcquireFlushFlag(1, 0);
    if (err != E_OK)
      return err;
    flushTaken = true;
  }
  Errno err = E_OK;
  if (mnodeStatusIs(ofP, MN_BECOMING))
  {
    ofP->mutex.release();
    err = ofP->metadata.MetaNodeBegin(0);
    ofP->mutex.acquire();
  }
  if (flushTaken)
    ofP->ReleaseFlushFlag(1);
  return err;
}

}  // namespace

Errno (*MNodeMgr::keyStripeGroupP)(const FileKey &, StripeGroup **) = nullptr;
bool (*MNodeMgr::holdKeyFileP)(const ObjKey &, bool, OpenFile **) = nullptr;
bool (*MNodeMgr::potentialDesignatedP)(const ObjKey &) = nullptr;
Errno (*MNodeMgr::bindKeyFileP)(OpenFile *, const FileUID &) = nullptr;

void MNodeMgr_Init()
{
  (void)MNodeMgr::Init();
}

Errno MNodeMgr::Init()
{
  Errno err = qxcRegisterService(MN_SERVICE, MN_VERSION, MN_NTYPES, mnMsgHandlers);
  if (err != E_OK)
    TRACE_X(TRACE_mnode, 1, 0x4d4e5304, "MNodeMgr::Init: registering the metanode service failed, err %d", err);
  return E_OK;
}

namespace {

const int kWaitAdoptConflict = 8 * 1024 + 63;

// One round of the lookup of a key's file: held, its metanode token
// locked ro, this node made its active metanode, adopting it (a file
// this node does not cache yet) when this node is its designated
// metanode.  *retryP: another request adopting the file holds its inode
// lock; nothing is held then and the round is to be run again.
Errno lockKeyFileOnce(StripeGroup *sgP, const ObjKey &okey, const FileKey &key, OpenFile **ofPP, int *lmP,
                      bool *retryP)
{
  *retryP = false;
  const bool designated = potentialDesignated(sgP, okey);
  OpenFile *ofP = nullptr;
  if (!holdKeyFile(okey, sgP, designated, &ofP))
    return E_MNODE_REDIRECT;
  int lm = lm_nl;
  Errno err = ofP->mnodeLk.lock_pelix_m(ofP, lm_ro, &lm, LK_NO_TOKEN_CHANGE | LK_NO_LX, 0);
  const bool locked = err == E_OK;
  if (!ofP->mutex.isLockedByCaller())
    ofP->mutex.acquire();
  if (!locked)
    err = E_MNODE_REDIRECT;
  else if (ofP->isNotCached() || mnodeStatusIs(ofP, MN_NOT))
    err = designateHere(ofP, designated);
  if (err == E_OK && mnodeStatusIs(ofP, MN_BECOMING))
  {
    if (ofP->isNotCached())
      err = adoptFile(ofP, key);
    if (err == E_OK)
      err = finishTakeover(ofP);
  }
  if (err != E_OK && locked)
    ofP->mnodeLk.unlock_pelix_m(ofP, lm);
  // The ro lock keeps the object from here.
  ofP->cacheObjReleM();
  if (err == E_WOULDBLOCK)
  {
    *retryP = true;
    return err;
  }
  if (err != E_OK)
    return err;
  *ofPP = ofP;
  *lmP = lm;
  return E_OK;
}

}  // namespace

QxcMsgHandler MNodeMgr::repairHandlerP = nullptr;

Errno MNodeMgr::useFileSystemOf(const FileKey &key, StripeGroup **sgPP)
{
  return useKeyStripeGroup(key, sgPP);
}

Errno MNodeMgr::lockMnodeByKey(OpenFile **ofPP, const FileKey &key, int *lmP)
{
  *ofPP = nullptr;
  *lmP = lm_nl;
  ObjKey okey;
  if (!key.toObjKey(&okey))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = useKeyStripeGroup(key, &sgP);
  if (err != E_OK)
    return err;
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  for (;;)
  {
    bool retry = false;
    err = lockKeyFileOnce(sgP, okey, key, &ofP, &lm, &retry);
    if (!retry)
      break;
    // Two requests adopting one file meet: the first binds it meanwhile.
    Thread::delayFor(HiResTime(0, NSEC_PER_SEC / 1000), kWaitAdoptConflict,
                     "lockMnodeByKey waiting on inode lock conflict");
  }
  if (err != E_OK)
  {
    sgP->EndUse();
    return err;
  }
  LOGASSERT_TEXT(mnodeStatusIs(ofP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  *ofPP = ofP;
  *lmP = lm;
  return E_OK;
}

void MNodeMgr::unlockMnode(OpenFile *ofP, int lm)
{
  LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  StripeGroup *sgP = ofP->sgP.get();
  ofP->mnodeLk.unlock_pelix(ofP, lm);
  sgP->EndUse();
}
