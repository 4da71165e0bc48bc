// The module's truncate and clear (see kxTruncate.h).  Both make sure an
// open instance exists, check that the open is still current, break the
// oplocks held elsewhere and take the SMB write share, and send the
// request to the daemon.  A truncate on a file system with DMAPI raises
// its data event first.
#include "qx/kernext/kxTruncate.h"

#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmDataEvent.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxAttrRequests.h"
#include "qx/kernext/kxDmNospaceEvent.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"

namespace {

// The SMB share mode of a write (M) access without deny bits.
const int kShareWrite = 0x50;
// A truncate whose size check keeps failing is given up after this many
// tries (the daemon answers 681 only when the file changed in between).
const int kMaxSizeRetries = 64;

// The record's mount version, checked under the record's lock.
Errno checkCurrent(kovaVfsData_t *vfsP, BRIXVInfo *vinfoP)
{
  vinfoLock(vinfoP);
  const bool stale = isStaleMountVersion(vfsP, vinfoP) || vinfoP->disconnected != 0;
  vinfoUnlock(vinfoP);
  return stale ? E_STALE : E_OK;
}

// Breaks the oplocks held elsewhere unless the instance holds the write
// oplock, then takes the write share when the instance holds none (the
// file's mutex around it); *tookP says whether it was taken here.
Errno takeWriteShare(OpenFile *ofP, OpenInstance *oiP, bool *tookP)
{
  *tookP = false;
  Errno err = oiP->oplkMode == 2 ? E_OK : ofP->smbOpLkLk.oplockReadWrite(oiP, opAccessWrite);
  if (err != E_OK || oiP->SMBlockHeld != 0)
    return err;
  err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = ofP->smbOpenLk.SMBlock_fetch_vfs_m(nullptr, ofP, oiP, kShareWrite, 0);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  *tookP = err == E_OK;
  return err;
}

void releaseWriteShare(OpenFile *ofP, OpenInstance *oiP)
{
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  ofP->smbOpenLk.SMBunlock_vfs_m(ofP, oiP, kShareWrite);
  ofP->mutex.release();
}

// The open file and instance of a record with a live instance.  A record
// of the NFS server's cache gets its instance here at its first use.
Errno openOf(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, const ext_cred_t *credP,
             BRIXVInfo *vinfoP, OpenFile **ofPP, OpenInstance **oiPP)
{
  if (vinfoP->oiP == 0 && vinfoP->viIsNFS == 0)
    return E_INVAL;
  Errno err = vinfoP->oiP == 0 ? openNFS(kopP, vfsP, nodeP, vinfoP, flags | KOPEN_WRITE, credP, 1) : E_OK;
  if (err == E_OK)
    err = openedFileOf(vfsP, vinfoP, ofPP);
  if (err == E_OK)
    *oiPP = kPtr<OpenInstance>(vinfoP->oiP);
  return err;
}

}  // namespace

Errno ftruncInternal(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t newSize,
                     BRIXVInfo *vinfoP, const ext_cred_t *credP)
{
  if (nodeP->fileId.snapId != 0)
    return E_SNAPSHOT_READ_ONLY;
  if (newSize < 0)
    return E_INVAL;
  BRIXVInfo *ownP = nullptr;
  Errno err = E_OK;
  if (vinfoP == nullptr)
  {
    flags |= KOPEN_WRITE;
    err = openForCall(kopP, vfsP, nodeP, flags, credP, &ownP);
    if (err != E_OK)
      return err;
    vinfoP = ownP;
  }
  OpenFile *ofP = nullptr;
  OpenInstance *oiP = nullptr;
  err = openOf(kopP, vfsP, nodeP, flags & ~KOPEN_TRUNC, credP, vinfoP, &ofP, &oiP);
  // An NFS server's truncate waits for its event only as long as the NFS
  // event time-out allows, the ticks it used counted across the repeats.
  int dmFlags = 0;
  dmGenTimeoutFlag(flags, &dmFlags, vinfoP);
  int32_t timeoutCounter = -1;
  for (int tries = 0; err == E_OK; tries++)
  {
    err = checkCurrent(vfsP, vinfoP);
    // The truncate event decides on the size it read; when it raised no
    // event the daemon checks that the size is still that one, and a
    // changed file asks again.
    uint32_t checkSize = 0;
    int64_t eventSize = 0;
    if (err == E_OK && dmKxEventsOn(kopP))
    {
      int32_t dmrc = 0;
      int valid = 0;
      err = dmGenerateDataEvent(DM_EVENT_TRUNCATE, kopP, static_cast<uint32_t>(dmFlags), vfsP, nodeP, ofP, newSize,
                                0, &dmrc, &timeoutCounter, &eventSize, &valid);
      if (err != E_OK)
      {
        err = dmEventFailure(err, dmrc);
        break;
      }
      checkSize = valid != 0 ? 1 : 0;
    }
    bool took = false;
    if (err == E_OK)
      err = takeWriteShare(ofP, oiP, &took);
    if (err == E_OK)
      err = kPVXFtrunc(kopP, nodeP->fileId, vinfoP, flags, newSize, credP, checkSize, eventSize);
    if (took)
      releaseWriteShare(ofP, oiP);
    if (err != E_TRUNC_SIZE_CHANGED)
    {
      err = dmNospaceAfter(kopP, err, false, nullptr);
      break;
    }
    // The daemon checks the size only when asked to: an unasked 681 is
    // not a sound answer.
    if (checkSize == 0)
      err = E_VALIDATE;
    else if (tries + 1 >= kMaxSizeRetries)
      err = E_AGAIN;
    else
      err = E_OK;
  }
  (void)kopP->resetPageUsage();
  if (ownP != nullptr)
  {
    Errno cerr = closeForCall(kopP, vfsP, nodeP, ownP);
    if (err == E_OK)
      err = cerr;
  }
  return err;
}

Errno fclearInternal(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t offset,
                     int64_t length, BRIXVInfo *vinfoP, const ext_cred_t *credP)
{
  if (offset < 0 || length < 0)
    return E_INVAL;
  if (nodeP->fileId.snapId != 0)
    return E_SNAPSHOT_READ_ONLY;
  if (vinfoP == nullptr)
    return E_INVAL;
  if (vinfoP->disconnected != 0)
    return E_STALE;
  OpenFile *ofP = nullptr;
  OpenInstance *oiP = nullptr;
  Errno err = openOf(kopP, vfsP, nodeP, flags & ~KOPEN_TRUNC, credP, vinfoP, &ofP, &oiP);
  // A clear writes zeros over its range: a managed region asks first.
  if (err == E_OK && dmKxEventsOn(kopP))
  {
    int dmFlags = 0;
    dmGenTimeoutFlag(flags, &dmFlags, vinfoP);
    err = dmRdWrEvent(DM_EVENT_WRITE, kopP, static_cast<uint32_t>(dmFlags), vfsP, nodeP, ofP, offset, length);
  }
  if (err == E_OK)
    err = checkCurrent(vfsP, vinfoP);
  // The write share taken here stays with the open until it is closed.
  bool took = false;
  if (err == E_OK)
    err = takeWriteShare(ofP, oiP, &took);
  if (err == E_OK)
    err = dmNospaceAfter(kopP, kPVXClear(kopP, vinfoP, flags, offset, length, credP), false, nullptr);
  return err;
}

int kovaFtrunc(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t newSize, BRIXVInfo *vinfoP,
               const ext_cred_t *credP, unsigned dmEvents)
{
  if (vfsP == nullptr || nodeP == nullptr || vinfoP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclMount, 1);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  if (vinfoP->disconnected != 0)
    return PelixToVorixErrno(E_STALE);
  kop.setDmEvents(dmEvents);
  return PelixToVorixErrno(ftruncInternal(&kop, vfsP, nodeP, flags, newSize, vinfoP, credP));
}

int kovaFclear(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t offset, int64_t length, BRIXVInfo *vinfoP,
               const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclMount, 1);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  if (vinfoP != nullptr && vinfoP->disconnected != 0)
    return PelixToVorixErrno(E_STALE);
  return PelixToVorixErrno(fclearInternal(&kop, vfsP, nodeP, flags, offset, length, vinfoP, credP));
}
