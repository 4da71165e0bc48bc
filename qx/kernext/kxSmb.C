// The file operations through which a file server on this node (an SMB
// server) asks for share modes, reads an open's oplock state and asks for
// an oplock: slots 49 (`SMBOpenLockControl`), 50 (`SMBGetOplockState`)
// and 51 (`kovaSetSMBOplock`); a share reservation through the layer's
// control of the open's share modes: slot 52 (`kovaReserveShare`); and
// a delegation through the layer's oplock of the open: slot 53
// (`kovaReserveDelegation`).
#include "qx/kernext/kxSmb.h"

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The deny-modify bit, which commands 1 and 2 drop on a file system with
// POSIX file locking semantics (keep it only with nfs4 semantics,
// `qxcrfs -D nfs4`).
const int smbDenyModify = 0x02;

// The operation begun on the open's mount and the open's file with its
// mutex taken: 0, or an Errno with nothing held but the operation (52
// for an open from before a remount).
Errno beginOnOpen(KernelOperation *kopP, kovaVfsData_t *vfsP, BRIXVInfo *vinfoP, cxiContext_t context,
                  OpenFile **ofPP, OpenInstance **oiPP)
{
  Errno err = kopP->kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, context);
  if (err != E_OK)
    return err;
  err = openedFileOf(vfsP, vinfoP, ofPP);
  if (err == E_INVAL)
    err = E_STALE;  // an open of no live mount slot is one from before a remount
  if (err != E_OK)
    return err;
  *oiPP = kPtr<OpenInstance>(vinfoP->oiP);
  return (*ofPP)->mutex.kAcquire();
}

}  // namespace

const char *smbCommand_id2name(int cmd)
{
  switch (cmd)
  {
    case smbCmdAcquire: return "Acquire";
    case smbCmdRelease: return "Release";
    default: return "Unknown";
  }
}

int smbOps_id2name(int op)
{
  return op;
}

int SMBOpenLockControl(int cmd, int shareBits, int traced, BRIXVInfo *vinfoP, kovaVfsData_t *vfsP)
{
  (void)traced;
  if (cmd < smbCmdAcquire || cmd > smbCmdAcquireNoWait)
    return PelixToVorixErrno(E_INVAL);
  // Only the six share bits are the caller's to give, with the mark of a
  // reservation's share.
  if (vinfoP == nullptr || vfsP == nullptr || (shareBits & ~(0x3F | smbShareOfReservation)) != 0)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  OpenFile *ofP = nullptr;
  OpenInstance *oiP = nullptr;
  Errno err = beginOnOpen(&kop, vfsP, vinfoP, 3, &ofP, &oiP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  int lm = shareBits | lm_smb;
  const StripeGroup *sgP = kop.getSGP();
  if ((cmd == smbCmdAcquire || cmd == smbCmdRelease) && (sgP == nullptr || sgP->sgDesc.SMBCIFSSemantic != 1))
    lm &= ~smbDenyModify;
  if (cmd == smbCmdRelease || cmd == smbCmdReleaseKeep)
  {
    ofP->smbOpenLk.SMBunlock_vfs_m(ofP, oiP, lm);
    ofP->mutex.release();
    return 0;
  }
  // Only an NFS open's share mode may be left to the daemon without
  // waiting for its answer; another open's command 5 waits for the token
  // (never for another opener: a conflict is still refused at once).
  const unsigned async = cmd == smbCmdAcquireNoWait && oiP->isNFS() ? 1 : 0;
  err = ofP->smbOpenLk.SMBlock_fetch_vfs_m(&kop, ofP, oiP, lm, async);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  if (err == E_SHARE_CONFLICT)
    err = E_SHARE_DENIED;
  return PelixToVorixErrno(err);
}

int SMBGetOplockState(const SMBOpLkLkObj *oP)
{
  if (oP == nullptr)
    return smbOplockNone;
  if (oP->nOplocksExclusive > 0)
    return smbOplockExclusive;
  return oP->nOplocksShared > 0 ? smbOplockShared : smbOplockNone;
}

int kovaSetSMBOplock(kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int access, int wanted,
                     void *breakArgP, int *grantedP, uint32_t flags)
{
  (void)nodeP;
  if (grantedP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  *grantedP = smbOplockNone;
  // The instance keeps the break datum in a 4-byte word, as every link of
  // kernel memory is kept.
  if (vfsP == nullptr || vinfoP == nullptr || reinterpret_cast<uintptr_t>(breakArgP) > 0xFFFFFFFFu)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  OpenFile *ofP = nullptr;
  OpenInstance *oiP = nullptr;
  Errno err = beginOnOpen(&kop, vfsP, vinfoP, 1, &ofP, &oiP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  int32_t granted = smbOplockNone;
  err = ofP->smbOpLkLk.updateOplockM(oiP, access, wanted, breakArgP, &granted, flags);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  *grantedP = granted;
  return PelixToVorixErrno(err);
}

namespace {

const int reserveRecordLocked = 0x1;
const int reserveRelease = 0x2;
const int reserveWait = 0x4;
const uint32_t shareMark = 0x80;
// The layer's share-control types.
const int layerTake = 1;
const int layerRelease = 2;
const int layerTakeAndWait = 5;

// The one step of a reservation: the layer's type and bits, or type 0
// when there is nothing to do.
void reserveStep(uint32_t held, uint32_t want, int flags, int *typeP, uint32_t *bitsP)
{
  const uint32_t c = held & 0x3F;
  *typeP = 0;
  *bitsP = 0;
  if ((flags & reserveRelease) != 0)
  {
    *bitsP = want & c;
    *typeP = layerRelease;
  }
  else if ((held & shareMark) == 0 && want != c && (c & ~want) != 0)
  {
    // Bits held beyond the reservation go first, alone.
    *bitsP = c & ~want;
    *typeP = layerRelease;
  }
  else if (want != c || (held & shareMark) != 0)
  {
    *bitsP = want & ~c;
    *typeP = (flags & reserveWait) != 0 ? layerTakeAndWait : layerTake;
  }
  if (*bitsP == 0)
    *typeP = 0;
}

}  // namespace

int kovaReserveShare(void *datum, BRIXVInfo *vinfoP, kovaVfsData_t *vfsP, int flags, int shareBits,
                     kovaNode_t *nodeP, const void *credP)
{
  (void)nodeP;
  (void)credP;
  if (vfsP == nullptr)
    return PelixToVorixErrno(E_STALE);
  // Only the six share bits are the caller's to give.
  if ((shareBits & ~0x3F) != 0 || (flags & ~(reserveRecordLocked | reserveRelease | reserveWait)) != 0)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  if (vinfoP == nullptr)
    return PelixToVorixErrno(E_BADF);
  const bool lockRecord = (flags & reserveRecordLocked) == 0;
  if (lockRecord)
    vinfoLock(vinfoP);
  const uint32_t a = vinfoP->oiP;
  const StripeGroup *sgP = kop.getSGP();
  if (a == 0 || a == VINFO_OI_DISCONNECTED || a % alignof(OpenInstance) != 0 || !kInSegment(a, sizeof(OpenInstance)))
    err = E_BADF;
  else if (sgP == nullptr || sgP->sgDesc.SMBCIFSSemantic == 0)
    err = KovaErrno(EPERM);
  if (err == E_OK)
  {
    int type = 0;
    uint32_t bits = 0;
    reserveStep(kPtr<OpenInstance>(a)->shareResFlags, static_cast<uint32_t>(shareBits), flags, &type, &bits);
    // The reservation's share is marked so: its denies are the flagged
    // ones, which a remove elsewhere passes (708), as an NFS share
    // reservation keeps no name.
    if (type != 0)
      err = KovaErrno(setSMBOpenLockControl(datum, vinfoP, type, static_cast<int>(bits) | smbShareOfReservation));
  }
  if (lockRecord)
    vinfoUnlock(vinfoP);
  return PelixToVorixErrno(err);
}

namespace {

const int delegRecordLocked = 0x1;
const int delegRelease = 0x2;
const int delegWait = 0x4;
const int delegNone = 0;
const int delegRead = 1;
const int delegWrite = 2;

// The delegation's cookie kept in the open's word, which a break reads
// under the file's mutex.
Errno setCookie(OpenInstance *oiP, uint32_t cookie)
{
  OpenFile *ofP = oiP->ofP.get();
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  oiP->delegCookie = cookie;
  ofP->mutex.release();
  return E_OK;
}

// The kind granted, or 11 when none (a kind other than the one asked for
// is given back at once).
Errno grantDelegation(void *datum, BRIXVInfo *vinfoP, OpenInstance *oiP, int kind, int flags, void *breakArgP,
                      uint32_t cookie)
{
  int granted = delegNone;
  Errno err = KovaErrno(setSMBOplock(datum, vinfoP, kind == delegWrite ? smbOplockExclusive : smbOplockShared, kind,
                                     breakArgP, &granted, (flags & delegWait) != 0 ? 1 : 0));
  if (err != E_OK)
    return err;
  if (granted != delegNone && granted != kind)
  {
    int none = delegNone;
    err = KovaErrno(setSMBOplock(datum, vinfoP, smbOplockNone, delegNone, nullptr, &none, 0));
    if (err != E_OK && err != E_STALE)
      return err;
    granted = delegNone;
  }
  if (granted == delegNone)
    return E_AGAIN;
  return setCookie(oiP, cookie);
}

}  // namespace

int kovaReserveDelegation(void *datum, BRIXVInfo *vinfoP, kovaVfsData_t *vfsP, int kind, int flags, void *breakArgP,
                          void *cookieP)
{
  if (vfsP == nullptr)
    return PelixToVorixErrno(E_STALE);
  // A grant and a release each say so twice: a kind 0 is a release.  The
  // cookie is kept in a 4-byte word, as every link of kernel memory is.
  const bool release = (flags & delegRelease) != 0;
  const uintptr_t cookie = reinterpret_cast<uintptr_t>(cookieP);
  if (kind < delegNone || kind > delegWrite || (flags & ~(delegRecordLocked | delegRelease | delegWait)) != 0 ||
      release != (kind == delegNone) || (!release && (cookie == 0 || cookie > 0xFFFFFFFFu)))
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  if (vinfoP == nullptr)
    return PelixToVorixErrno(E_BADF);
  const bool lockRecord = (flags & delegRecordLocked) == 0;
  if (lockRecord)
    vinfoLock(vinfoP);
  const uint32_t a = vinfoP->oiP;
  OpenInstance *oiP = nullptr;
  if (a == 0 || a == VINFO_OI_DISCONNECTED || a % alignof(OpenInstance) != 0 || !kInSegment(a, sizeof(OpenInstance)))
    err = E_BADF;
  else
  {
    oiP = kPtr<OpenInstance>(a);
    const uint32_t ofK = oiP->ofP.stored();
    if (ofK == 0 || ofK % alignof(OpenFile) != 0 || !kInSegment(ofK, sizeof(OpenFile)))
      err = E_BADF;
  }
  if (err == E_OK && !release)
    err = grantDelegation(datum, vinfoP, oiP, kind, flags, breakArgP, static_cast<uint32_t>(cookie));
  else if (err == E_OK)
  {
    int none = delegNone;
    err = KovaErrno(setSMBOplock(datum, vinfoP, smbOplockNone, delegNone, nullptr, &none, 0));
    const Errno cleared = setCookie(oiP, 0);
    if (err == E_OK)
      err = cleared;
  }
  if (lockRecord)
    vinfoUnlock(vinfoP);
  return PelixToVorixErrno(err);
}
