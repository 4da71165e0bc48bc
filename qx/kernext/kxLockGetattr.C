// The getattr lock (see kxLockGetattr.h).
#include "qx/kernext/kxLockGetattr.h"

#include <string.h>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

const LookupDetails kInitialLookupDetails = {-1, -1, 0, -1, -1, -1, 0, 0};

namespace {

// The file system id a mount's attributes carry: its device id.
uint64_t fsIdOf(const kovaVfsData_t *vfsP)
{
  return (static_cast<uint64_t>(vfsP->devId.high) << 32) | vfsP->devId.low;
}

// The generation as stored (big-endian), as file ids carry it.
Be32 storedGen(const OpenFile *ofP)
{
  return ofP->metadata.inode.generation.gen;
}

bool inodeInUse(const OpenFile *ofP)
{
  uint8_t s = ofP->metadata.inode.getStatus();
  return ofP->cached && s != INODE_DELETED && s != INODE_INVALID;
}

// The wait of a getattr for another thread's refresh of the times.
const int WaitMtimeUpdate = 0x5003;

// The cluster type of a cluster of one node (the daemon's
// CLUSTER_TYPE_SINGLE, which it tells the module with the multi-node
// word).
const int32_t kClusterTypeSingle = 0;

// Whether this node is the file's metanode: every file's on a node
// alone, as the daemon sees it, else the file's whose metanode address is
// this node's.
bool iAmMnode(const OpenFile *ofP, const StripeGroup *sgP)
{
  return multiNode == 0 || clusterType == kClusterTypeSingle || ofP->mnodeLk.mnodeAddr == sgP->myAddr;
}

// The times of a file whose metanode is another node, refreshed from the
// metanode once they may be stale (the open file's mutex held, and held
// again on return unless the daemon died: 307).  The refresh's own
// failure leaves the cached times; only the daemon's death is an error.
Errno refreshTimesIfDue(KernelOperation *kopP, OpenFile *ofP, const StripeGroup *sgP, int flags)
{
  const int tokenMode = ofP->inodeLk.eff_token_mode;
  if (ofP->getSnapId() != 0 || (tokenMode & lm_xw) == lm_xw || iAmMnode(ofP, sgP))
    return E_OK;
  FileMetadata &md = ofP->metadata;
  auto due = [&] {
    cxiTimeStruc_t now;
    cxiGetTOD(&now);
    return timesRefresh(now.tv_sec, md.mtimeUpdateSecs, md.inode.atimeSecs, md.inode.mtimeSecs, tokenMode,
                        (flags & LGA_NFS) != 0, md.mtimeUpdate != 0);
  };
  TimesRefresh r = due();
  while (r == TimesRefresh::wait)
  {
    Errno err = ofP->inodeFlushCond.kWait(WaitMtimeUpdate, "wait for mtime update");
    if (err == E_DAEMON_DEATH)
      return err;
    // The refresh ended (or the wait was cut short): its result stands.
    if (err != E_OK || md.mtimeUpdate == 0)
      return E_OK;
    r = due();
  }
  if (r != TimesRefresh::send)
    return E_OK;
  md.mtimeUpdate = 1;
  Errno err = kPVXUpdateMtime(kopP, ofP);
  if (err == E_DAEMON_DEATH)
    return err;
  md.mtimeUpdate = 0;
  ofP->inodeFlushCond.broadcast(E_OK);
  return E_OK;
}

}  // namespace

void unlockGetattr(OpenFile *ofP, const WhatLocked &wl)
{
  if (wl.inodeLockMode != lm_nl)
    ofP->inodeLk.unlock_vfs_m(ofP, wl.inodeLockMode);
  ofP->cacheObjReleM();
}

Errno lockGetattr(KernelOperation *kopP, kovaVfsData_t *vfsP, FileUID *fileIdP, int flags,
                  const LookupDetails *detailsP, WhatLocked *wlP, OpenFile **ofPP, cxiVattr_t *vaP)
{
  *wlP = WhatLocked{};
  *ofPP = nullptr;
  const uint32_t inodeNum = fileIdP->inodeNum;
  StripeGroup *sgP = kopP->getSGP();
  SharedHashTab *htP = kSharedHashTable(objClassFile);
  if (sgP == nullptr || htP == nullptr)
  {
    statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
    return E_INVAL;
  }
  const LookupDetails &details = detailsP != nullptr ? *detailsP : kInitialLookupDetails;
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], inodeNum, static_cast<uint32_t>(fileIdP->snapId)}};
  // A compacted file is expanded by the lookup: its attributes come from
  // the full form under its lock.
  CacheObj *cP = nullptr;
  const bool noWait = (flags & LGA_NO_WAIT) != 0;
  Errno err = htP->lookupAndHold(&cP, key, sgP, noWait ? LO_NO_DAEMON : 0);
  if (err != E_OK)
  {
    statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
    return noWait ? E_TOKEN_NEEDED : err;
  }
  if (cP->isCompact() || cP->getObjClass() != objClassFile)
  {
    // Asked without the compact flag: never a compacted object.
    cP->cacheObjReleM();
    statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
    return E_INVAL;
  }
  auto *ofP = static_cast<OpenFile *>(cP);
  // The caller's id fills in a fileset the open file does not know yet;
  // the one its inode named stays (the caller's may be of the inode's
  // earlier life).
  if (fileIdP->filesetId != -1 && ofP->filesetId == -1)
    ofP->filesetId = fileIdP->filesetId;
  wlP->fileHeld = 1;

  const int lm = (flags & LGA_XW) ? lm_xw : sgP->approxMtime ? lm_rf : lm_rs;
  const int lockFlags = (flags & LGA_NFS) ? 0x8000000 : 0x7000000;
  if (!noWait)
    err = lockInodeMG(kopP, ofP, lm, lockFlags, *fileIdP, details);
  else
  {
    // Times that another node may have to refresh are not waited for.
    err = ofP->inodeLk.lock_vfs_m(ofP, lm, LKV_NOWAIT);
    if (err == E_OK && ofP->getSnapId() == 0 && (ofP->inodeLk.eff_token_mode & lm_xw) != lm_xw &&
        !iAmMnode(ofP, sgP))
    {
      ofP->inodeLk.unlock_vfs_m(ofP, lm);
      err = E_TOKEN_NEEDED;
    }
    if (err != E_OK)
    {
      ofP->cacheObjReleM();
      *wlP = WhatLocked{};
      statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
      return E_TOKEN_NEEDED;
    }
  }
  if (err == E_DAEMON_DEATH)
  {
    // Nothing is ours to release any more: the daemon's death drops it.
    statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
    *wlP = WhatLocked{};
    return err;
  }
  if (err == E_OK)
    wlP->inodeLockMode = static_cast<uint8_t>(lm);
  if (err == E_OK && (!inodeInUse(ofP) || !genMatches(fileIdP->gen.get(), storedGen(ofP).get())))
    err = E_NOENT;
  if (err == E_OK)
    err = refreshTimesIfDue(kopP, ofP, sgP, flags);
  if (err == E_DAEMON_DEATH)
  {
    statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
    *wlP = WhatLocked{};
    return err;
  }
  if (err == E_OK)
  {
    const FileMetadata &md = ofP->metadata;
    StatGeometry g{md.subblocksPerFileBlock, md.dataBytesPerFileBlock, sgP->sgDesc.subblockSize, false,
                   kIsUidRemapNeeded(sgP)};
    err = statFromCachedHeader(vaP, md.inode, inodeNum, fileIdP->snapId, g);
  }
  // The owner and group as this cluster numbers them, for a file system
  // of another cluster.
  if (err == E_OK)
    err = kRemapAttrIDs(kopP, &vaP->va_uid, &vaP->va_gid);
  if (err != E_OK)
  {
    unlockGetattr(ofP, *wlP);
    *wlP = WhatLocked{};
    statFailedGetattr(vaP, fsIdOf(vfsP), inodeNum);
    return err;
  }
  fileIdP->gen = storedGen(ofP);
  fileIdP->filesetId = ofP->filesetId;
  // A lister's use of an inode a prefetch may have read ahead.
  if (details.prefetchIndex >= 0)
    InodePrefetchInstance::inodeUsed(details);
  vattrSetFsid(vaP, fsIdOf(vfsP));
  *ofPP = ofP;
  return E_OK;
}
