// The metanode service on the metanode: its registration and handler
// table, and the lookup that finds and locks the file a key names
// (MNodeMgr.h).
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fsTablesStandIn.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"

namespace {

// The handlers of the types whose operations come with later work: a
// request is refused as not supported, nothing done.
Errno notYetServed(RpcContext *rctxP, char *)
{
  TRACE_X(TRACE_mnode, 2, 0x4d4e5303, "metanode service: type %d from 0x%X not served yet", rctxP->msgP->msg_type,
          rctxP->sender.addr.value());
  return E_METADATA_NOT_SUPPORTED;
}

// Types 5, 13 and 18 have names and no handler: the messaging layer
// answers them 64, as unknown types.
const QxcMsgDesc mnMsgHandlers[MN_NTYPES] = {
  {MNodeMgr::mhGetInode, "mnMsgGetInode", 0},
  {MNodeMgr::mhPutInode, "mnMsgPutInode", 0},
  {notYetServed, "mnMsgGetIndBlock", 0},
  {notYetServed, "mnMsgUpdateDataBlockDiskAddrs", 0},
  {notYetServed, "mnMsgFileSync", 0},
  {nullptr, "mnMsgPushDiskAddrs", 0},
  {notYetServed, "mnMsgForceInodeFlags", 0},
  {notYetServed, "mnMsgGetMtime", 0},
  {notYetServed, "mnMsgRepairFile", 0},
  {notYetServed, "mnMsgDoubleUpdateDiskAddr", 0},
  {notYetServed, "mnMsgFTrunc", 0},
  {notYetServed, "mnMsgFClear", 0},
  {notYetServed, "mnMsgRemoveFile", 0},
  {nullptr, "mnMsgFindIndBlocksInRange", 0},
  {notYetServed, "mnMsgSanActiveMap", 0},
  {notYetServed, "mnMsgSanUnlockMap", 0},
  {notYetServed, "mnMsgSanSetFileSizes", 0},
  {notYetServed, "mnMsgSanRepairFile", 0},
  {nullptr, "mnMsgUpdateInodeAndIndBlock", 0},
  {notYetServed, "mnMsgRelaySyncMsg", 0},
};

// The file system the key names, in use: 235 when it is not known or not
// open here, 666 when it panicked here.
Errno useKeyStripeGroup(const FileKey &key, StripeGroup **sgPP)
{
#ifdef KOVA_TEST_HOOKS
  if (MNodeMgr::keyStripeGroupTestP != nullptr)
    return MNodeMgr::keyStripeGroupTestP(key, sgPP);
#endif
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

// The file the key names, cached here and held.  Only a file cached here
// can have its metanode here: this node is never made the metanode of a
// file it does not cache by a request.
bool holdKeyFile(const ObjKey &okey, StripeGroup *sgP, OpenFile **ofPP)
{
#ifdef KOVA_TEST_HOOKS
  if (MNodeMgr::holdKeyFileTestP != nullptr)
    return MNodeMgr::holdKeyFileTestP(okey, ofPP);
#endif
  CacheObj *cP = nullptr;
  SharedHashTab *htP = gblFS() != nullptr ? gblFS()->OpenFileHTP.get() : nullptr;
  if (htP == nullptr || htP->lookupAndHold(&cP, okey, sgP, 0) != E_OK || cP == nullptr)
    return false;
  *ofPP = static_cast<OpenFile *>(cP);
  return true;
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

#ifdef KOVA_TEST_HOOKS
Errno (*MNodeMgr::keyStripeGroupTestP)(const FileKey &, StripeGroup **) = nullptr;
bool (*MNodeMgr::holdKeyFileTestP)(const ObjKey &, OpenFile **) = nullptr;
#endif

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
  if (!holdKeyFile(okey, sgP, &ofP))
  {
    sgP->EndUse();
    return E_MNODE_REDIRECT;
  }
  int lm = lm_nl;
  err = ofP->mnodeLk.lock_pelix_m(ofP, lm_ro, &lm, LK_NO_TOKEN_CHANGE | LK_NO_LX, 0);
  if (err == E_OK && (ofP->isNotCached() || mnodeStatusIs(ofP, MN_NOT)))
  {
    ofP->mnodeLk.unlock_pelix_m(ofP, lm);
    err = E_MNODE_REDIRECT;
  }
  else if (err != E_OK)
    err = E_MNODE_REDIRECT;
  if (err == E_OK && mnodeStatusIs(ofP, MN_BECOMING))
  {
    err = finishTakeover(ofP);
    if (err != E_OK)
      ofP->mnodeLk.unlock_pelix_m(ofP, lm);
  }
  // The ro lock keeps the object from here.
  if (!ofP->mutex.isLockedByCaller())
    ofP->mutex.acquire();
  ofP->cacheObjReleM();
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
