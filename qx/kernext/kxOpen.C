// Open and close in the module (see kxOpen.h).
#include "qx/fs/BxpmonCount.h"
#include "qx/kernext/kxOpen.h"

#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxDataShip.h"
#include "qx/kernext/kxDmCloseEvent.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxMmap.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tm/Conflict.h"

KOpenStats kOpenStats;

namespace {

const char kOpenSrc[] = "qx/kernext/kxOpen";
const uint32_t kNodeDirectory = 2;
const uint32_t kNodeRegular = 1;
const Errno E_IS_DIRECTORY = 21;
const Errno E_READ_ONLY = 30;
const Errno E_DS_OPEN_BUSY = 26;  // a write open of a file in a data-shipping run

// What the kernel's attempt of an open or close ended in.
enum class Tried
{
  done,      // finished, with the result given
  toDaemon,  // nothing kept: the daemon must do it
};

void countUp(uint32_t *counterP)
{
  __atomic_add_fetch(counterP, 1u, __ATOMIC_RELAXED);
}

// The instance a record is paired with, or null when the record is cut
// loose or its word does not name an instance in the segment.
OpenInstance *instanceOf(const BRIXVInfo *vinfoP)
{
  uint32_t a = vinfoP->oiP;
  if (a == 0 || a == VINFO_OI_DISCONNECTED || (a & 3) != 0 || !kInSegment(a, sizeof(OpenInstance)))
    return nullptr;
  return kPtr<OpenInstance>(a);
}

// The instance's open file, when it names one in the segment.
OpenFile *fileOf(const OpenInstance *oiP)
{
  uint32_t a = oiP->ofP.stored();
  return a != 0 && kInSegment(a, sizeof(OpenFile)) ? kPtr<OpenFile>(a) : nullptr;
}

// The record of an instance the daemon or the free list handed over, when
// the pair holds together.
BRIXVInfo *recordOf(OpenInstance *oiP)
{
  if (oiP->vinfoP == 0)
    return nullptr;
  auto *vinfoP = kPtr<BRIXVInfo>(oiP->vinfoP);
  return vinfoP->oiP == kAddr(oiP) ? vinfoP : nullptr;
}

bool readOnlyMount(const kovaVfsData_t *vfsP)
{
  return (vfsP->flags & VFS_READONLY) != 0;
}

// Whether reads of this open update the access time.
void setAtimeFlag(OpenInstance *oiP, const kovaVfsData_t *vfsP, const StripeGroup *sgP, int context)
{
  if (readOnlyMount(vfsP) || sgP->noAtime != 0 || context > 3)
    oiP->flags = static_cast<uint8_t>(oiP->flags & ~OI_UPDATES_ATIME);
  else
    oiP->flags = static_cast<uint8_t>(oiP->flags | OI_UPDATES_ATIME);
}

// The SMB share reservation and oplock of an open (file mutex held; 307
// leaves it not held: the daemon is gone, its clean-up takes the instance).
Errno smbOpenM(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, int flags, int iflags)
{
  if ((iflags & (KOPEN_IFLAG_NFS_READ | KOPEN_IFLAG_NFS_WRITE)) != 0)
  {
    // The NFS server's cached open: a reader's takes the read oplock and
    // no share mode, a writer's the write oplock and write access with no
    // deny, whatever access the open itself was made with.
    const bool writes = (iflags & KOPEN_IFLAG_NFS_WRITE) != 0;
    Errno err = ofP->smbOpLkLk.oplockOpenM(oiP, writes ? 2 : 1);
    return err != E_OK || !writes ? err : ofP->smbOpenLk.SMBlock_fetch_vfs_m(kopP, ofP, oiP, 0x50, 0);
  }
  const bool reads = (flags & KOPEN_READ) != 0;
  const bool readOnly = (flags & (KOPEN_WRITE | KOPEN_TRUNC)) == 0;
  const int access = readOnly ? 1 : 2;
  Errno err = ofP->smbOpLkLk.oplockOpenNonBlockingM(oiP, access);
  if (err != E_OK)
    err = ofP->smbOpLkLk.oplockOpenM(oiP, access);
  if (err != E_OK)
    return err;
  if (readOnly)
    return (iflags & KOPEN_IFLAG_NO_SHARE) ? E_OK : ofP->smbOpenLk.SMBlock_fetch_vfs_m(kopP, ofP, oiP, 96, 0);
  return ofP->smbOpenLk.SMBlock_fetch_vfs_m(kopP, ofP, oiP, reads ? 112 : 80, 0);
}

// Whether the instance has state only the daemon can give back: prefetch
// and owned buffers, an oplock, NFS share state, a mapping.  Its share
// modes the kernel close gives back itself.
bool needsDaemonToClose(const OpenInstance *oiP, const OpenFile *ofP)
{
  return oiP->active != 0 || oiP->nPrefetchedBuffers != 0 || oiP->nWritebehindBuffers != 0 ||
         oiP->pendingPrefetchList.getNPrefetchSpecs() != 0 || oiP->pendingReleaseList.getNPrefetchSpecs() != 0 ||
         oiP->oplkMode != 0 || !oiP->vcm_oiP.isNull() || (oiP->flags & OI_IS_MMAP) != 0 ||
         ofP->mmapDataP != 0;
}

// The node counts one open less, under the node's mmap lock: the last
// open of a node whose mappings are gone ends the mapping's own open.
Errno nodeOpenDown(kovaNode_t *nodeP)
{
  (void)nodeP->mmapLock(0x1, 0x1, nullptr);
  int32_t old = __atomic_fetch_sub(&nodeP->openCount, 1, __ATOMIC_SEQ_CST);
  if (old <= 0)
    kAssertFailed(kOpenSrc, __LINE__, "oldcnt > 0");
  const Errno err = old == 1 ? terminateMmap(nodeP) : E_OK;
  nodeP->mmapUnlock(0x1);
  return err;
}

// The open of a file the open-file cache holds, without the daemon
// (steps of the kernel open).  toDaemon leaves nothing held.
Tried kernelOpen(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int iflags,
                 BRIXVInfo **vinfoPP, Errno *errP)
{
  StripeGroup *sgP = kopP->getSGP();
  SharedHashTab *htP = kSharedHashTable(objClassFile);
  if (sgP == nullptr || htP == nullptr)
    return Tried::toDaemon;
  const FileUID &id = nodeP->fileId;
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(id.inodeNum),
               static_cast<uint32_t>(id.snapId)}};
  CacheObj *cP = nullptr;
  if (htP->lookupAndHold(&cP, key, sgP, LO_NO_DAEMON) != E_OK)
    return Tried::toDaemon;
  if (cP->isCompact() || cP->getObjClass() != objClassFile)
  {
    cP->cacheObjReleM();
    return Tried::toDaemon;
  }
  auto *ofP = static_cast<OpenFile *>(cP);
  int dm = lm_nl;
  Errno err = dmLockFileHeld(kopP, ofP, opLockRead, &dm);
  if (err == E_DAEMON_DEATH)
  {
    *errP = err;
    return Tried::done;
  }
  // An open that creates changes the times: the daemon does that.
  if (err != E_OK || (flags & KOPEN_CREATE))
  {
    if (err == E_OK)
      dmUnlockFileHeld(ofP, dm);
    ofP->cacheObjReleM();
    return Tried::toDaemon;
  }
  err = lockFileHeldNoFetch(kopP, ofP, lm_ro);
  if (err == E_DAEMON_DEATH)
  {
    *errP = err;
    return Tried::done;
  }
  auto undo = [&](int lm) {
    if (lm != lm_nl)
      unlockFileHeld(ofP, lm);
    dmUnlockFileHeld(ofP, dm);
    ofP->cacheObjReleM();
  };
  if (err != E_OK)
  {
    undo(lm_nl);
    return Tried::toDaemon;
  }
  const bool reads = (flags & KOPEN_WRITE) == 0;
  if (!(id.snapId != 0 || !inodeNeedsSnapCopy(ofP, sgP) || readOnlyMount(vfsP) || (reads && sgP->noAtime != 0)))
  {
    undo(lm_ro);
    return Tried::toDaemon;
  }
  if (!genMatches(id.gen.get(), ofP->metadata.inode.generation.get()))
  {
    undo(lm_ro);
    *errP = E_NOENT;
    return Tried::done;
  }
  if (ofP->metadata.inode.getStatus() == INODE_DELETED)
  {
    // Gone while the node still names it.
    undo(lm_ro);
    *errP = E_NOENT;
    return Tried::done;
  }
  if (!reads && ofP->dsOFState.dsMode >= inDataShipping)
  {
    // Its data goes through the run's agents only.
    undo(lm_ro);
    *errP = E_DS_OPEN_BUSY;
    return Tried::done;
  }
  OpenInstance *oiP = nullptr;
  err = OpenInstance::attachFreeInstance(ofP, &oiP);
  BRIXVInfo *vinfoP = oiP != nullptr ? recordOf(oiP) : nullptr;
  if (err != E_OK || vinfoP == nullptr || vinfoP->viInUse || vinfoP->disconnected)
  {
    // No free instance with a sound record: the daemon makes one.
    if (oiP != nullptr)
      (void)oiP->unlinkFromFile(ofP);
    undo(lm_ro);
    return Tried::toDaemon;
  }
  oiP->handedOut = 1;
  // What a data-shipping start of this open tells its run (0x400:
  // appending).
  oiP->dsOIState.openFlags = flags;
  if (reads)
    oiP->flags = static_cast<uint8_t>(ofP->firstBufferP.isNull() ? (oiP->flags | OI_NO_FAST_RDWR)
                                                                 : (oiP->flags & ~OI_NO_FAST_RDWR));
  // Direct I/O when the open asks for it or the file's attribute does.
  if ((flags & KOPEN_DIRECT) != 0 || ofP->metadata.kCheckDioAttr(kopP))
    oiP->flags = static_cast<uint8_t>(oiP->flags | OI_OPEND_DIRECT | OI_NO_FAST_RDWR);
  vinfoP->viInUse = 1;
  err = getMountVersion(kopP, vfsP, id, vinfoP);
  bool locked = true;
  if (err == E_OK)
  {
    setAtimeFlag(oiP, vfsP, sgP, kopP->getOpContext());
    unlockFileHeld(ofP, lm_ro);
    dmUnlockFileHeld(ofP, dm);
    locked = false;
    if (nodeP->nType == kNodeRegular)
      err = smbOpenM(kopP, ofP, oiP, flags, iflags);
  }
  if (err == E_DAEMON_DEATH && !locked)
  {
    // The mutex went with the daemon; its clean-up takes the instance.
    vinfoP->viInUse = 0;
    *errP = err;
    return Tried::done;
  }
  if (err != E_OK)
  {
    // Nothing of the open stays: the instance goes back to the free list.
    vinfoP->viInUse = 0;
    ofP->smbOpLkLk.oplockCloseM(oiP);
    (void)oiP->unlinkFromFile(ofP);
    if (locked)
      undo(lm_ro);
    else
      ofP->cacheObjReleM();
    *errP = err;
    return Tried::done;
  }
  countUp(&kOpenStats.kernelOpens);
  __atomic_add_fetch(&nodeP->openCount, 1, __ATOMIC_SEQ_CST);
  if ((oiP->flags & OI_OPEND_DIRECT) != 0)
    __atomic_add_fetch(&ofP->dioCount, 1, __ATOMIC_SEQ_CST);
  ofP->cacheObjReleM();
  *vinfoPP = vinfoP;
  *errP = E_OK;
  return Tried::done;
}

// The open through the daemon (message 1); openMode 1 for the NFS
// server's.
Errno daemonOpen(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int iflags,
                 const ext_cred_t *credP, BRIXVInfo **vinfoPP, int openMode = 0)
{
  FileUID id = nodeP->fileId;
  OpenInstance *oiP = nullptr;
  Errno err = kPVXOpen(kopP, &id, flags, &oiP, credP, vfsP, 0, openMode, nullptr);
  if (err != E_OK)
    return err;
  return adoptDaemonInstance(kopP, vfsP, nodeP, id, oiP, flags, iflags, false, vinfoPP);
}

// The kernel's detach of a close: hidden, waited for until idle, locked
// ro, and detached unless the file needs the daemon for its last close.
Tried kernelClose(OpenFile *ofP, OpenInstance *oiP, Errno *errP)
{
  if ((oiP->flags & OI_HAS_WRITTEN) != 0 || needsDaemonToClose(oiP, ofP))
    return Tried::toDaemon;
  Errno err = oiP->hideAndWaitUntilIdle();
  if (err == E_OK)
    err = ofP->mutex.kAcquire();
  if (err != E_OK)
  {
    *errP = err;
    return Tried::done;
  }
  err = ofP->inodeLk.lock_vfs_m(ofP, lm_ro, 0);
  if (err == E_DAEMON_DEATH)
  {
    *errP = err;
    return Tried::done;
  }
  if (err != E_OK)
  {
    ofP->mutex.release();
    return Tried::toDaemon;
  }
  ofP->cacheObjHoldM();
  GlobalFS *g = gblFS();
  const bool last = ofP->openInstCount == 1;
  // The last close of a file with a lock list here goes to the daemon,
  // which removes the locks still held then (whichever open's release
  // comes last, one that wrote or one that did not).
  if (needsDaemonToClose(oiP, ofP) ||
      (last && (ofP->destroyOnLastClose != 0 || ofP->recLockObj != 0 ||
                (g != nullptr && (g->nOpenFiles[1] > g->fileCacheLimit + 1 || g->nCachedFiles > g->fileCacheLimit)))))
  {
    unlockFileHeld(ofP, lm_ro);
    ofP->cacheObjReleM();
    return Tried::toDaemon;
  }
  if (oiP->flags & OI_IS_MMAP)
    ofP->mmapDataP = 0;
  if (oiP->flags & OI_OPEND_DIRECT)
    __atomic_sub_fetch(&ofP->dioCount, 1, __ATOMIC_SEQ_CST);
  ofP->smbOpenLk.SMBCloseM(oiP);
  ofP->smbOpLkLk.oplockCloseM(oiP);
  (void)oiP->unlinkFromFile(ofP);
  unlockFileHeld(ofP, lm_ro);
  countUp(&kOpenStats.kernelCloses);
  ofP->cacheObjReleM();
  *errP = E_OK;
  return Tried::done;
}

}  // namespace

OpenInstance *replyInstance(uint32_t a)
{
  return a == 0 || (a & 3) != 0 || !kInSegment(a, sizeof(OpenInstance)) ? nullptr : kPtr<OpenInstance>(a);
}

void giveBackInstance(KernelOperation *kopP, OpenInstance *oiP, int flags)
{
  KernelRequest req(kopP, MBCloseFile);
  if (req.err == E_OK)
  {
    auto *p = req.parms<MBCloseFileParms>();
    p->oiP = oiP;
    p->closeFlags = flags & ~CLOSE_MODIFIED;
    (void)req.sendWithReply(p->result);
  }
}

Errno adoptDaemonInstance(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, const FileUID &id,
                          OpenInstance *oiP, int flags, int iflags, bool created, BRIXVInfo **vinfoPP)
{
  BRIXVInfo *vinfoP = recordOf(oiP);
  OpenFile *ofP = fileOf(oiP);
  if (vinfoP == nullptr || ofP == nullptr || vinfoP->viInUse || vinfoP->disconnected)
  {
    // The daemon handed over an instance without a sound record.
    giveBackInstance(kopP, oiP, flags);
    return E_VALIDATE;
  }
  vinfoP->viInUse = 1;
  // A create's instance comes from no message 1, which sets this flag.
  if (created)
    setAtimeFlag(oiP, vfsP, kopP->getSGP(), kopP->getOpContext());
  Errno err = getMountVersion(kopP, vfsP, id, vinfoP);
  if (err == E_OK && !created && nodeP->nType == kNodeRegular)
  {
    err = ofP->mutex.kAcquire();
    if (err == E_OK)
    {
      err = smbOpenM(kopP, ofP, oiP, flags, iflags);
      if (err != E_DAEMON_DEATH)
        ofP->mutex.release();
    }
  }
  if (err == E_DAEMON_DEATH)
  {
    // The daemon's clean-up takes the instance.
    vinfoP->viInUse = 0;
    return err;
  }
  if (err != E_OK)
  {
    kopP->setDmEvents(0);
    (void)closeFile(kopP, vfsP, nodeP, flags, vinfoP);
    return err;
  }
  // The daemon's open may have completed a generation the node lacked.
  if (nodeP->fileId.gen == AnyFileGen && !(id.gen == AnyFileGen))
    nodeP->fileId.gen = id.gen;
  __atomic_add_fetch(&nodeP->openCount, 1, __ATOMIC_SEQ_CST);
  *vinfoPP = vinfoP;
  return E_OK;
}

Errno kPVXOpen(KernelOperation *kopP, FileUID *fileIdP, int flags, OpenInstance **oiPP, const ext_cred_t *credP,
               kovaVfsData_t *vfsP, int, int openMode, void *extraP)
{
  traceRequestEntry(MBOpenFile, fileIdP->inodeNum, static_cast<uint32_t>(flags), static_cast<uint32_t>(openMode));
  *oiPP = nullptr;
  KernelRequest req(kopP, MBOpenFile);
  Errno err = req.err;
  if (err == E_OK && (credP == nullptr || kopP->getSGP() == nullptr))
  {
    req.setFailPoint(kReqFailSend);
    err = E_INVAL;
  }
  if (err == E_OK)
  {
    auto *p = req.parms<MBOpenFileParms>();
    err = req.attachCred(p->credArea, p->credP, credP);
    if (err == E_OK)
    {
      p->sgP = kopP->getSGP();
      p->fileUID = toRequest(*fileIdP);
      p->openFlags = flags;
      p->mmapDataP = extraP;
      p->openMode = static_cast<uint32_t>(openMode);
      p->oiP = nullptr;
      countUp(&kOpenStats.daemonOpens);
      kOpenStats.lastOpenFlags = flags;
      err = req.sendWithReply(p->result);
      OpenInstance *oiP = replyInstance(static_cast<uint32_t>(p->oiP.kernelForm()));
      if (err == E_OK && oiP == nullptr)
        err = E_VALIDATE;  // a success without an instance in the segment
      if (err == E_OK)
      {
        // Back into the stored order a FileUID keeps.
        fileIdP->gen = Be32(p->fileUID.genNum);
        setAtimeFlag(oiP, vfsP, kopP->getSGP(), kopP->getOpContext());
        *oiPP = oiP;
      }
    }
  }
  traceRequestExit(MBOpenFile, req.failPoint(), err);
  return err;
}

Errno kPVXClose(KernelOperation *kopP, BRIXVInfo *vinfoP, int closeFlags)
{
  if (vinfoP == nullptr)
    return E_INVAL;
  OpenInstance *oiP = instanceOf(vinfoP);
  if (oiP == nullptr)
    return E_STALE;
  traceRequestEntry(MBCloseFile, kAddr(oiP), static_cast<uint32_t>(closeFlags));
  KernelRequest req(kopP, MBCloseFile);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBCloseFileParms>();
    p->oiP = oiP;
    p->closeFlags = (oiP->flags & OI_HAS_WRITTEN) ? (closeFlags | CLOSE_MODIFIED) : (closeFlags & ~CLOSE_MODIFIED);
    countUp(&kOpenStats.daemonCloses);
    kOpenStats.lastCloseFlags = p->closeFlags;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBCloseFile, req.failPoint(), err);
  return err;
}

Errno getMountVersion(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &fileId, BRIXVInfo *vinfoP)
{
  StripeGroup *sgP = kopP->getSGP();
  int32_t slot = sgP != nullptr ? sgP->getMountSnapId(fileId.snapId) : 0;
  if (slot < 0 || slot >= MOUNT_VERSIONS)
    return E_STALE;
  vinfoP->openMountIndex = slot;
  vinfoP->openMountVersion = sgP != nullptr ? __atomic_load_n(&vfsP->mountVersion[slot], __ATOMIC_SEQ_CST) : 0;
  return E_OK;
}

bool isStaleMountVersion(const kovaVfsData_t *vfsP, const BRIXVInfo *vinfoP)
{
  int32_t slot = vinfoP->openMountIndex;
  if (slot < 0 || slot >= MOUNT_VERSIONS)
    return true;
  return __atomic_load_n(&vfsP->mountVersion[slot], __ATOMIC_SEQ_CST) != vinfoP->openMountVersion;
}

void dmGenTimeoutFlag(int, int *eventFlagsP, const BRIXVInfo *vinfoP)
{
  // An NFS server's request must not hold its thread past the NFS event
  // time-out: its data events get one while the daemon's DMAPI start-up
  // left the time-out on (a tick count of -1 is off, 0 an immediate one).
  const SharedSeg *segP = kSharedSeg();
  if (eventFlagsP != nullptr && vinfoP != nullptr && vinfoP->viIsNFS != 0 && segP != nullptr &&
      segP->dmapiWaitTicks[DmEventTimer][0] >= 0)
    *eventFlagsP |= 0x0002;
}

int kovaOpen(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int iflags, int, BRIXVInfo **vinfoPP,
             const ext_cred_t *credP)
{
  if (vinfoPP != nullptr)
    *vinfoPP = nullptr;
  // The second iflags bit is never given by the layer; access needs at
  // least one of the two mode bits.
  if (vfsP == nullptr || nodeP == nullptr || vinfoPP == nullptr ||
      (iflags & (KOPEN_IFLAG_RESERVED | KOPEN_IFLAG_NFS_READ | KOPEN_IFLAG_NFS_WRITE)) != 0 ||
      (flags & (KOPEN_READ | KOPEN_WRITE)) == 0)
    return PelixToVorixErrno(E_INVAL);
  const int32_t snapId = nodeP->fileId.snapId;
  if (snapId != 0 && ((flags & KOPEN_TRUNC) || !(flags & KOPEN_READ)))
    return PelixToVorixErrno(E_READ_ONLY);
  const bool changes = (flags & (KOPEN_WRITE | KOPEN_TRUNC)) != 0;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | (changes ? KOP_CHECK_WRITE : 0), PudDeclNone, 1);
  if (err == E_OK && changes && nodeP->nType == kNodeDirectory)
    err = E_IS_DIRECTORY;
  // The daemon opens for the caller as the owning cluster knows it.
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  if (snapId == SNAPID_SNAPLINK)
    return 0;
  GlobalFS *g = gblFS();
  if (g != nullptr && g->openFileMemUsed > g->fileCacheMem)
    return PelixToVorixErrno(E_NOMEM);
  BRIXVInfo *vinfoP = nullptr;
  Tried t = Tried::toDaemon;
  if (!(flags & KOPEN_TRUNC))
    t = kernelOpen(&kop, vfsP, nodeP, flags, iflags, &vinfoP, &err);
  if (t == Tried::toDaemon)
    err = daemonOpen(&kop, vfsP, nodeP, flags, iflags, credP, &vinfoP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  bxpmonCount(kop.getSGP(), &Bxpmon_FS_Statistics::opens);
  *vinfoPP = vinfoP;
  return 0;
}

Errno openForCall(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, const ext_cred_t *credP,
                  BRIXVInfo **vinfoPP)
{
  *vinfoPP = nullptr;
  // An open that neither reads nor writes (setattr's) is attached in the
  // kernel as an application's open is, when the cache and the token allow
  // it: a setattr of a file just made (an unpacking program's owner, mode
  // and times) then asks the daemon nothing more.  An open for writing
  // keeps the daemon's access check.
  Errno err = E_OK;
  if ((flags & (KOPEN_READ | KOPEN_WRITE | KOPEN_TRUNC)) == 0 &&
      kernelOpen(kopP, vfsP, nodeP, flags, KOPEN_IFLAG_NO_SHARE, vinfoPP, &err) == Tried::done)
    return err;
  return daemonOpen(kopP, vfsP, nodeP, flags, KOPEN_IFLAG_NO_SHARE, credP, vinfoPP);
}

Errno openInstanceForNFS(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags,
                         const ext_cred_t *credP, int openMode, BRIXVInfo **pairedPP)
{
  *pairedPP = nullptr;
  const bool writes = (flags & (KOPEN_WRITE | KOPEN_TRUNC)) != 0;
  const int iflags = writes ? KOPEN_IFLAG_NFS_WRITE : KOPEN_IFLAG_NFS_READ;
  Errno err = E_OK;
  Tried t = Tried::toDaemon;
  if ((flags & (KOPEN_CREATE | KOPEN_TRUNC)) == 0)
    t = kernelOpen(kopP, vfsP, nodeP, flags, iflags, pairedPP, &err);
  if (t == Tried::done)
    return err;
  // A reader's open through the daemon is made for reading and writing,
  // so that a writer borrowing the same cached open later can use it;
  // not where nothing may be written (a read-only mount, a snapshot).
  int daemonFlags = flags;
  if (flags == KOPEN_READ && !readOnlyMount(vfsP) && nodeP->fileId.snapId == 0)
    daemonFlags = KOPEN_READ | KOPEN_WRITE;
  return daemonOpen(kopP, vfsP, nodeP, daemonFlags, iflags, credP, pairedPP, openMode);
}

Errno closeForCall(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP)
{
  Errno err = E_OK;
  kopP->setDmEvents(0);
  if (vinfoP->disconnected || isStaleMountVersion(vfsP, vinfoP))
  {
    VinfoDiscard(vinfoP);
    err = E_STALE;
  }
  else
    err = closeFile(kopP, vfsP, nodeP, 0, vinfoP);
  const Errno mmErr = nodeOpenDown(nodeP);
  return err != E_OK ? err : mmErr;
}

Errno closeFile(KernelOperation *kopP, kovaVfsData_t *, kovaNode_t *, int flags, BRIXVInfo *vinfoP)
{
  if (vinfoP == nullptr || vinfoP->disconnected || vinfoP->rwPageDone || !vinfoP->viInUse)
    return E_INVAL;
  vinfoP->viInUse = 0;
  OpenInstance *oiP = instanceOf(vinfoP);
  OpenFile *ofP = oiP != nullptr ? fileOf(oiP) : nullptr;
  if (oiP == nullptr || ofP == nullptr)
    return E_STALE;
  // The close event goes out while this open still counts.
  dmCloseEventOfClose(kopP, ofP);
  const Errno dsErr = dataShipCloseStop(kopP, oiP);
  Errno err = E_OK;
  if (kernelClose(ofP, oiP, &err) == Tried::toDaemon)
    err = kPVXClose(kopP, vinfoP, flags);
  (void)kopP->resetPageUsage();
  return err != E_OK ? err : dsErr;
}

int kovaClose(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, BRIXVInfo *vinfoP, unsigned dmEvents)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (vinfoP == nullptr)
    return nodeP->fileId.snapId == SNAPID_SNAPLINK ? 0 : PelixToVorixErrno(E_INVAL);
  if (vinfoP->disconnected)
  {
    VinfoDiscard(vinfoP);
    (void)nodeOpenDown(nodeP);
    return kHostStaleHandle;
  }
  if (!vinfoP->viInUse)
    return PelixToVorixErrno(E_INVAL);
  if (vinfoP->rwPageDone)
  {
    (void)mmFlushseg(nodeP, vinfoP, 0, ~0ull, MMFLUSH_CANCEL);
    vinfoP->rwPageDone = 0;
  }
  KernelOperation kop;
  kop.setDmEvents(dmEvents);
  Errno err = E_OK;
  if (isStaleMountVersion(vfsP, vinfoP))
    VinfoDiscard(vinfoP);
  else if ((err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1)) != E_OK)
    VinfoDiscard(vinfoP);
  else if (isStaleMountVersion(vfsP, vinfoP) || vinfoP->disconnected)
  {
    VinfoDiscard(vinfoP);
    err = E_STALE;
  }
  else if ((err = closeFile(&kop, vfsP, nodeP, flags, vinfoP)) == E_OK)
    bxpmonCount(kop.getSGP(), &Bxpmon_FS_Statistics::closes);
  // The end of a mapping's open at the last close is the close's error
  // only when the close had none.
  const Errno mmErr = nodeOpenDown(nodeP);
  return PelixToVorixErrno(err != E_OK ? err : mmErr);
}

Errno openForMapping(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, const ext_cred_t *credP,
                     BRIXVInfo **vinfoPP)
{
  *vinfoPP = nullptr;
  FileUID id = nodeP->fileId;
  OpenInstance *oiP = nullptr;
  Errno err = kPVXOpen(kopP, &id, 0, &oiP, credP, vfsP, 0, 0, nodeP);
  if (err != E_OK)
    return err;
  BRIXVInfo *vinfoP = recordOf(oiP);
  if (vinfoP == nullptr || fileOf(oiP) == nullptr || vinfoP->viInUse || vinfoP->disconnected)
  {
    giveBackInstance(kopP, oiP, 0);
    return E_VALIDATE;
  }
  err = getMountVersion(kopP, vfsP, id, vinfoP);
  if (err != E_OK)
  {
    giveBackInstance(kopP, oiP, 0);
    return err;
  }
  vinfoP->viInUse = 1;
  *vinfoPP = vinfoP;
  return E_OK;
}

OpenFile *fileOfRecord(const BRIXVInfo *vinfoP)
{
  const OpenInstance *oiP = vinfoP != nullptr ? instanceOf(vinfoP) : nullptr;
  return oiP != nullptr ? fileOf(oiP) : nullptr;
}
