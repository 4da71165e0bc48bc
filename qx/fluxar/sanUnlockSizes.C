// The release of this node's hold of a file's map (UnlockSanFileMap) and
// the sizes a SAN client set or the renewal of its lease
// (SetSanFileSizes), sanLockedMap.h.  Both tell the file's metanode with
// the file lock given up and the file's SAN state shown updating
// meanwhile; a state another thread changed during the message is not
// put back.
#include <string.h>

#include "qx/fluxar/sanHold.h"
#include "qx/fluxar/sanLockedMap.h"
#include "qx/fluxar/sanSendUpdating.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SanMNodeMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SAN_UNLOCK = 0x4B2F007A;
const unsigned HOOK_SAN_SIZES = 0x4B2F007B;

// Step 7 of the unlock: the metanode state removed (the set-up's pin
// undone first when this call made it).
void clearMetanodeState(OpenFile *ofP, bool created)
{
  if (created)
    sanUnpinMnodeState(ofP, false);
  if (ofP->lockSanMNodeState() == E_OK)
    ofP->doSanClearMNState();
  ofP->unlockSanMNodeState();
}

}  // namespace

Errno UnlockSanFileMap(StripeGroup *sgP, int32_t inodeNum, GenNum gen)
{
  SanFileCall f(sgP, inodeNum, gen);
  Errno err = f.open(lm_ro);
  if (err == E_OK && sanFileRefused(sgP, f.ofP, inodeNum))
    err = E_BADF;
  bool created = false;
  uint32_t hadMap = 0;
  if (err == E_OK)
  {
    f.ofP->mutex.acquire();
    hadMap = f.ofP->sanOFState.sanState != noFluxarMDC ? 1 : 0;
    f.ofP->mutex.release();
    err = f.takeRole(lm_wf, exitingFluxarActiveMap, false, &created);
  }
  NodeAddr mnode(-1);
  if (err == E_OK && (mnode = f.metanode()) == NodeAddr(-1))
    err = E_SAN_NO_METANODE;
  uint32_t mayClear = 0;
  if (err == E_OK)
  {
    sanUnlockMapInfo info;
    memset(static_cast<void *>(&info), 0, sizeof info);
    info.fileId = sanFileId::of(f.ofP);
    info.dropHolder = hadMap;
    OpenFile *ofP = f.ofP;
    const auto released = [&](const rpc_mnReplySanUnlockMap &r) {
      const sanUnlockMapReply rep = r.record();
      mayClear = rep.mapReleased;
      if (rep.err != 0)
        TRACE_X(TRACE_fluxar, 2, HOOK_SAN_UNLOCK, "UnlockSanFileMap: the metanode answered %d", rep.err);
      ofP->sanOFState.sanState = noFluxarMDC;
      ofP->sanOFState.cntAdded = 0;
      if (FluxarInstance *iP = ofP->sanOFState.sanInstP.get())
      {
        iP->leaseExpiration = *HiResTime::neverP;
        ofP->sanOFState.sanInstP = nullptr;
      }
    };
    err = sanSendUpdating<rpc_mnReplySanUnlockMap>(&f, mnode, mnMsgSanUnlockMap, &info, sizeof info, released,
                                                   [](Errno) {});
  }
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_UNLOCK, "UnlockSanFileMap: inode %d to 0x%X released %u, err %d", inodeNum,
          mnode.value(), mayClear, err);
  if (f.ofP != nullptr)
  {
    if ((err != E_OK && created) || (err == E_OK && mayClear != 0 && mnode == sgP->myAddr))
      clearMetanodeState(f.ofP, created);
    else if (created)
      sanUnpinMnodeState(f.ofP, false);
  }
  return err == E_NOENT ? E_OK : err;
}

namespace {

// Step 4 of the sizes: the change to the metanode while the hold's lease
// is alive; the lease renewed after.
Errno sendSizes(SanFileCall *fP, NodeAddr mnode, HiResTime now, int64_t newSize, int64_t allocSize, int64_t size3)
{
  OpenFile *ofP = fP->ofP;
  const HiResTime never = *HiResTime::neverP;
  const uint32_t longLease = static_cast<uint32_t>(FluxarLeaseLong);
  ofP->mutex.acquire();
  FluxarInstance *iP = ofP->sanOFState.sanInstP.get();
  const bool dead = iP == nullptr || iP->leaseExpiration == never ||
                    (now.tv_sec > longLease && iP->leaseExpiration < now - HiResTime(longLease, 0));
  ofP->mutex.release();
  if (dead)
    return E_SAN_NO_MAP;
  sanSetSizesInfo info;
  memset(static_cast<void *>(&info), 0, sizeof info);
  info.fileId = sanFileId::of(ofP);
  info.sanSize1 = newSize;
  info.sanSize2 = allocSize;
  info.sanSize3 = size3;
  const auto renewed = [&](const rpc_mnReplySanSetFileSizes &) {
    if (ofP->sanOFState.sanInstP.get() == iP)
      iP->leaseExpiration = now + HiResTime(longLease, 0);
  };
  return sanSendUpdating<rpc_mnReplySanSetFileSizes>(fP, mnode, mnMsgSanSetFileSizes, &info, sizeof info, renewed,
                                                     [](Errno) {});
}

// Step 5: a renewal, registered here as a map is and told to the
// metanode; on failure the instance's lease back to what it was (none
// after 1), a lease of none detaching it.
Errno renewLease(SanFileCall *fP, NodeAddr mnode, HiResTime now)
{
  OpenFile *ofP = fP->ofP;
  const HiResTime lease = now + HiResTime(static_cast<uint32_t>(FluxarLeaseLong), 0);
  FluxarInstance *iP = nullptr;
  HiResTime oldLease = *HiResTime::neverP;
  Errno err = sanRegisterHold(ofP, lease, &iP, &oldLease);
  if (err != E_OK)
    return err;
  err = sanTellMetanodeHold(fP, mnode, lease);
  ofP->mutex.acquire();
  if (err == E_OK)
  {
    ofP->sanOFState.sanState = inFluxarActiveMapState;
    iP->leaseExpiration = lease;
  }
  else
  {
    iP->leaseExpiration = err == E_SAN_CMD_CONFLICT ? *HiResTime::neverP : oldLease;
    if (ofP->sanOFState.sanInstP.get() == iP && iP->leaseExpiration == *HiResTime::neverP)
      ofP->sanOFState.sanInstP = nullptr;
  }
  ofP->mutex.release();
  return err;
}

}  // namespace

Errno SetSanFileSizes(StripeGroup *sgP, int32_t inodeNum, GenNum gen, int64_t newSize, int64_t allocSize,
                      int64_t size3)
{
  SanFileCall f(sgP, inodeNum, gen);
  Errno err = f.open(lm_ro);
  if (err == E_OK && sanFileRefused(sgP, f.ofP, inodeNum))
    err = E_BADF;
  sanMdcConfig *mdcP = sgP->sanMdcConfigP.get();
  if (err == E_OK && (mdcP == nullptr || mdcP->sanInstListP == nullptr))
    err = E_NOTREADY;
  if (err != E_OK)
    return err;
  OpenFile *ofP = f.ofP;
  ofP->mutex.acquire();
  const int32_t saved = ofP->sanOFState.sanState;
  const bool noMap = saved == noFluxarMDC || ofP->sanOFState.sanInstP.get() == nullptr;
  ofP->mutex.release();
  const int64_t curSize = ofP->metadata.getFileSize();
  const NodeAddr mnode = f.metanode();
  if (mnode == NodeAddr(-1))
    return E_SAN_NO_METANODE;
  if (noMap)
    return E_SAN_NO_MAP;
  const HiResTime now = HiResTime::now();
  const bool change = (newSize != -1 && newSize != curSize) || allocSize != -1;
  if (change)
    err = sendSizes(&f, mnode, now, newSize, allocSize, size3);
  else
    err = renewLease(&f, mnode, now);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_SIZES, "SetSanFileSizes: inode %d sizes %lld %lld %lld change %d, err %d",
          inodeNum, static_cast<long long>(newSize), static_cast<long long>(allocSize),
          static_cast<long long>(size3), change ? 1 : 0, err);
  if (err != E_OK)
  {
    // A hold that lost its instance holds nothing any more.
    ofP->mutex.acquire();
    ofP->sanOFState.sanState = ofP->sanOFState.sanInstP.get() != nullptr ? saved : noFluxarMDC;
    ofP->mutex.release();
  }
  return err;
}
