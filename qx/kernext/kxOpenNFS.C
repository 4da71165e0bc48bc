// The NFS server's open of a cached entry's record (openNFS) and the
// layer's entry for it (slot 60).  The record lock is held across the
// whole open, whichever way it is made, so that two threads borrowing one
// entry never open the file twice: the second finds the instance the
// first made.
#include "qx/kernext/nfs.h"

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

const char kOpenNfsSrc[] = "qx/kernext/kxOpenNFS";

// What the finished open tells the read and write paths: prefetch may
// read ahead loosely (unless the operation is a DMAPI invisible one), and
// a file with bytes keeps its last block.
void finishNFSInstance(KernelOperation *kopP, OpenInstance *oiP, const OpenFile *ofP)
{
  oiP->flags = static_cast<uint8_t>(oiP->flags | OI_IS_NFS);
  if (kopP->getInvisRdWr() != 0)
    return;
  oiP->pre.setAllowFuzzy(true);
  if (__atomic_load_n(&ofP->metadata.inode.fileSize, __ATOMIC_SEQ_CST) > 0)
    oiP->flags = static_cast<uint8_t>(oiP->flags | OI_KEEP_LAST_BLOCK);
}

}  // namespace

#ifdef KOVA_TEST_HOOKS
void (*openNFSHoldP)() = nullptr;
#endif

Errno openNFS(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int flags,
              const ext_cred_t *credP, int openMode)
{
  if (vinfoP == nullptr)
    kAssertFailed(kOpenNfsSrc, __LINE__, "vinfoP != __null");
  if (kopP == nullptr || vfsP == nullptr || nodeP == nullptr)
    return E_INVAL;
  vinfoLock(vinfoP);
#ifdef KOVA_TEST_HOOKS
  if (void (*holdP)() = __atomic_exchange_n(&openNFSHoldP, nullptr, __ATOMIC_ACQ_REL))
    holdP();
#endif
  Errno err = E_OK;
  if (vinfoP->viIsNFS == 0)
    err = E_INVAL;
  else if (vinfoP->disconnected != 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED)
    err = E_STALE;
  else if (vinfoP->oiP != 0)
    err = E_OK;  // another borrower opened it meanwhile
  else if (nodeP->nType != kNodeRegularType)
    err = E_INVAL;  // only a regular file's data goes through an NFS open
  else
  {
    BRIXVInfo *pairedP = nullptr;
    err = openInstanceForNFS(kopP, vfsP, nodeP, flags, credP, openMode, &pairedP);
    if (err == E_OK)
    {
      // The instance now belongs to the NFS record; its own record stays
      // paired with it but unused, as a free instance's is.
      auto *oiP = kPtr<OpenInstance>(pairedP->oiP);
      vinfoP->openMountIndex = pairedP->openMountIndex;
      vinfoP->openMountVersion = pairedP->openMountVersion;
      vinfoP->viInUse = 1;
      pairedP->viInUse = 0;
      const uint32_t ofK = oiP->ofP.stored();
      if (ofK != 0 && kInSegment(ofK, sizeof(OpenFile)))
        finishNFSInstance(kopP, oiP, kPtr<OpenFile>(ofK));
      __atomic_store_n(&vinfoP->oiP, pairedP->oiP, __ATOMIC_RELEASE);
      brix_nfs_lock();
      auto *entryP = static_cast<NFSData *>(cxiGetNfsP(nodeP->osNodeP));
      if (entryP != nullptr && &entryP->vinfo == vinfoP)
        entryP->openMountId = vfsP->mountId;
      brix_nfs_unlock();
      __atomic_add_fetch(&kNFSOpenStats.opens, 1u, __ATOMIC_RELAXED);
    }
  }
  vinfoUnlock(vinfoP);
  return err;
}

int kovaOpenNFS(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, BRIXVInfo *vinfoP, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr || vinfoP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err == E_OK && vinfoP->oiP == 0)
    err = openNFS(&kop, vfsP, nodeP, vinfoP, flags, credP, 1);
  if (err == E_OK && isStaleMountVersion(vfsP, vinfoP))
    err = E_STALE;
  return PelixToVorixErrno(err);
}

void closeNFSOnMount(uint32_t mountId, void *osNodeP, BRIXVInfo *vinfoP)
{
  kovaVfsData_t *vfsP = nullptr;
  int reason = 0;
  // Under this layer an OS node is the module's node itself.  A mount
  // going away takes its opens with it in the daemon.
  if (getVfsByMountid(mountId, &vfsP, &reason) != E_OK)
    return;
  (void)kovaClose(vfsP, static_cast<kovaNode_t *>(osNodeP), 0, vinfoP, 0);
  __atomic_add_fetch(&kNFSOpenStats.closedHere, 1u, __ATOMIC_RELAXED);
}
