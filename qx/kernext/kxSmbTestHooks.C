// Test hooks of the share modes a file server asks for (see kxTestHooks.C),
// a test build only.  There is no SMB server here: these play its calls
// on opens that stay open between hooks.
//   smb open INO FLAGS       kovaOpen of inode INO of the first mount with
//                            the open flags (1 read, 2 write), kept open
//                            in a slot: "open R slot S" (no slot after a
//                            failed open)
//   smb nfs4open INO FLAGS   the same on a thread that counts as one of an
//                            NFSv4 server's
//   smb ctl S CMD BITS       SMBOpenLockControl of slot S's open: "rc R"
//   smb state S              the file's share state and the open's own
//                            word: "share [ ... ] own 0xW oplock O
//                            delegated D" (D 1 while it keeps a cookie)
//   smb oplock S ACCESS WANT kovaSetSMBOplock of slot S's open, its record
//                            as the break datum: "rc R granted G" (a break
//                            is recorded by the host: `oplockbreaks`)
//   smb reserve S FLAGS BITS kovaReserveShare of slot S's open: "rc R"
//   smb deleg S KIND FLAGS   kovaReserveDelegation of slot S's open, its
//                            record as the break datum and the cookie:
//                            "rc R"
//   smb close S              kovaClose of slot S's open: "close R"
#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxSmb.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/kx-plat.h"

namespace {

struct SmbHookOpen
{
  int busy;  // 0 free, 1 being set up or torn down, 2 open
  int flags;
  kovaVfsData_t *vfsP;
  kovaNode_t *nodeP;
  void *osNodeP;
  BRIXVInfo *vinfoP;
};
const int smbHookSlots = 8;
SmbHookOpen smbHookOpens[smbHookSlots];

// Slot s when it holds an open, claimed for this hook (nullptr else).
SmbHookOpen *claimOpen(long s)
{
  if (s < 0 || s >= smbHookSlots)
    return nullptr;
  int open = 2;
  return __atomic_compare_exchange_n(&smbHookOpens[s].busy, &open, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
             ? &smbHookOpens[s]
             : nullptr;
}

void unclaim(SmbHookOpen *hP, int state)
{
  __atomic_store_n(&hP->busy, state, __ATOMIC_RELEASE);
}

int smbHookOpen(const char *inoArg, const char *flagsArg, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  const long ino = kxHookNum(inoArg);
  const long flags = kxHookNum(flagsArg);
  if (v == nullptr || ino <= 0 || flags <= 0 || (flags & ~static_cast<long>(KOPEN_READ | KOPEN_WRITE)) != 0)
    return v == nullptr ? ENOENT : EINVAL;
  int s = 0;
  for (int free = 0; s < smbHookSlots; s++, free = 0)
    if (__atomic_compare_exchange_n(&smbHookOpens[s].busy, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
  if (s == smbHookSlots)
    return EBUSY;
  SmbHookOpen *hP = &smbHookOpens[s];
  hP->vfsP = v;
  hP->flags = static_cast<int>(flags);
  hP->osNodeP = nullptr;
  hP->vinfoP = nullptr;
  const int nerr = kxHookNodeOfInode(v, ino, &hP->nodeP, &hP->osNodeP);
  if (nerr != 0)
  {
    kxHookPutSigned(out, outLen, "node ", nerr);
    unclaim(hP, 0);
    return 0;
  }
  ext_cred_t cred = {};
  const int rc = kovaOpen(v, hP->nodeP, hP->flags, 0, 0, &hP->vinfoP, &cred);
  kxHookPutSigned(out, outLen, "open ", rc);
  if (rc != 0 || hP->vinfoP == nullptr)
  {
    if (hP->osNodeP != nullptr)
      (void)kovaRele(v, hP->nodeP, hP->osNodeP, nullptr);
    unclaim(hP, 0);
    return 0;
  }
  kxHookPut(out, outLen, " slot ", static_cast<unsigned long>(s));
  unclaim(hP, 2);
  return 0;
}

void appendText(char *out, int outLen, const char *text)
{
  int at = 0;
  while (at < outLen - 1 && out[at] != '\0')
    at++;
  while (*text != '\0' && at < outLen - 1)
    out[at++] = *text++;
  if (outLen > 0)
    out[at] = '\0';
}

void putShareState(SmbHookOpen *hP, char *out, int outLen)
{
  const uint32_t a = hP->vinfoP->oiP;
  if (a == 0 || a == VINFO_OI_DISCONNECTED || !kInSegment(a, sizeof(OpenInstance)))
  {
    kxHookPutSigned(out, outLen, "instance ", -1);
    return;
  }
  OpenInstance *oiP = kPtr<OpenInstance>(a);
  const uint32_t ofK = oiP->ofP.stored();
  if (ofK == 0 || !kInSegment(ofK, sizeof(OpenFile)))
  {
    kxHookPutSigned(out, outLen, "file ", -1);
    return;
  }
  OpenFile *ofP = kPtr<OpenFile>(ofK);
  char buf[96];
  if (ofP->mutex.kAcquire() != 0)
    return;
  (void)ofP->smbOpenLk.SMBlockStateToString(buf, static_cast<int>(sizeof buf));
  const uint32_t own = oiP->shareResFlags;
  const int oplock = SMBGetOplockState(&ofP->smbOpLkLk);
  const bool delegated = oiP->delegCookie != 0;
  ofP->mutex.release();
  appendText(out, outLen, "share ");
  appendText(out, outLen, buf);
  kxHookPut(out, outLen, " own ", own, true);
  kxHookPut(out, outLen, " oplock ", static_cast<unsigned long>(oplock));
  kxHookPut(out, outLen, " delegated ", delegated ? 1ul : 0ul);
}

}  // namespace

int kxSmbTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 4 && kxHookIs(argv[1], "open"))
    return smbHookOpen(argv[2], argv[3], out, outLen);
  if (argc == 4 && kxHookIs(argv[1], "nfs4open"))
  {
    cxiTestNFS4Thread(1);
    const int rc = smbHookOpen(argv[2], argv[3], out, outLen);
    cxiTestNFS4Thread(0);
    return rc;
  }
  const bool ctl = argc == 5 && kxHookIs(argv[1], "ctl");
  const bool state = argc == 3 && kxHookIs(argv[1], "state");
  const bool oplock = argc == 5 && kxHookIs(argv[1], "oplock");
  const bool close = argc == 3 && kxHookIs(argv[1], "close");
  const bool reserve = argc == 5 && kxHookIs(argv[1], "reserve");
  const bool deleg = argc == 5 && kxHookIs(argv[1], "deleg");
  if (!ctl && !state && !close && !oplock && !reserve && !deleg)
    return kxHookNoMatch;
  SmbHookOpen *hP = claimOpen(kxHookNum(argv[2]));
  if (hP == nullptr)
    return ENOENT;
  if (ctl)
  {
    const int rc = SMBOpenLockControl(static_cast<int>(kxHookNum(argv[3])), static_cast<int>(kxHookNum(argv[4])), 0,
                                      hP->vinfoP, hP->vfsP);
    kxHookPutSigned(out, outLen, "rc ", rc);
  }
  else if (state)
    putShareState(hP, out, outLen);
  else if (reserve)
  {
    // The open's datum for the layer is its mount.
    const int rc = kovaReserveShare(hP->vfsP, hP->vinfoP, hP->vfsP, static_cast<int>(kxHookNum(argv[3])),
                                    static_cast<int>(kxHookNum(argv[4])), hP->nodeP, nullptr);
    kxHookPutSigned(out, outLen, "rc ", rc);
  }
  else if (deleg)
  {
    const int rc = kovaReserveDelegation(hP->vfsP, hP->vinfoP, hP->vfsP, static_cast<int>(kxHookNum(argv[3])),
                                         static_cast<int>(kxHookNum(argv[4])), hP->vinfoP, hP->vinfoP);
    kxHookPutSigned(out, outLen, "rc ", rc);
  }
  else if (oplock)
  {
    int granted = -1;
    const int rc = kovaSetSMBOplock(hP->vfsP, hP->nodeP, hP->vinfoP, static_cast<int>(kxHookNum(argv[3])),
                                    static_cast<int>(kxHookNum(argv[4])), hP->vinfoP, &granted, 0);
    kxHookPutSigned(out, outLen, "rc ", rc);
    kxHookPutSigned(out, outLen, " granted ", granted);
  }
  else
  {
    kxHookPutSigned(out, outLen, "close ", kovaClose(hP->vfsP, hP->nodeP, hP->flags, hP->vinfoP, 1));
    if (hP->osNodeP != nullptr)
      (void)kovaRele(hP->vfsP, hP->nodeP, hP->osNodeP, nullptr);
    unclaim(hP, 0);
    return 0;
  }
  unclaim(hP, 2);
  return 0;
}
