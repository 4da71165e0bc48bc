// SMB share modes and opportunistic locks of an open file.
//
// `SMBOpLkLkObj` (the file's `smbOpLkLk`, object type 6) counts what the
// file's open instances on this node do (access read or write) and which
// oplocks they hold; its token, in the modes below, is this node's right
// to grant oplocks:
//
//   level \ access     write   other
//   0 none             wf      ro
//   1 shared           wa      rf
//   2 exclusive        xw      xw
//
// `LkObjSMB` (the file's `smbOpenLk`, object type 5) holds the share bits
// of the file's SMB opens (0x20 read, 0x10 write M, 0x08 write A, 0x04
// deny read, 0x02 deny write M, 0x01 deny write A) with a count per bit.
// Both are laid over the shared segment and read by the module too.
#ifndef QX_FS_SMBOPLKLKOBJ_H
#define QX_FS_SMBOPLKLKOBJ_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/lockmgr/ShHash/LkObj.h"

class CacheObj;
class KernelOperation;
class OpenFile;
class OpenInstance;
struct RevokeParms;

// The SMB access of an open; -1 in a request keeps the current one.
enum AccessMode : int32_t
{
  opAccessNone = 0,
  opAccessRead = 1,
  opAccessWrite = 2,
};
// The oplock (or NFS delegation) of an open, ordered by strength; -1 in
// a request keeps the current one.
enum OplockMode : int32_t
{
  smbOplockNone = 0,
  smbOplockShared = 1,
  smbOplockExclusive = 2,
};
// "none", "read", "write" ("???" else): the names of an access, and
// those an oplock level shows (shared "read", exclusive "write").
const char *AccessModeName(int32_t v);
// The token mode an oplock level and an access need (table above).
int oplockTokenMode(int32_t level, int32_t access);

// Break flags of kxBreakOplockM: the local requester's isNFS (0 or 1), or
// a break made for another node's revoke.
const int32_t OPLOCK_BREAK_FOR_REVOKE = 2;
// A share-mode conflict with a deny an instance holds of its own.
const Errno E_SHARE_DENIED = 13;
// The share-mode conflict every deny of which came through the module's
// flagged share request.
const Errno E_SHARE_CONFLICT = 708;
// A busy token layer as the oplock token acquisition reports it.
const Errno E_OPLOCK_TOKEN_BUSY = 674;

class SMBOpLkLkObj : public LkObj
{
 public:
  int32_t nReaders;
  int32_t nWriters;
  int32_t nOplocksShared;
  int32_t nOplocksExclusive;

#ifndef KOVA_KERNEL
  explicit SMBOpLkLkObj(CacheObj *cP)
    : LkObj(cP, objTypeSMBOpLk), nReaders(0), nWriters(0), nOplocksShared(0), nOplocksExclusive(0)
  {
    obj_status = valid;
  }
#endif

  // Every method ending in M runs with the open file's mutex held.
  //
  // The instance's access becomes accessWant (-1: unchanged) and its
  // oplock at most oplockWant (-1: unchanged): oplocks of other instances
  // in the way are broken through the module and the token raised as
  // needed.  *grantedP is the instance's oplock at the end, which may be
  // weaker than asked.  A failed break or token acquisition leaves the
  // instance's access and oplock as they were.  22 for a mode out of
  // range, an oplock asked with access none, an oplock without a break
  // argument, or an asynchronous request of an instance that is not NFS.
  [[nodiscard]] Errno updateOplockM(OpenInstance *oiP, int32_t accessWant, int32_t oplockWant, void *breakArg,
                                    int32_t *grantedP, uint32_t isAsync);
  // The access of an open, no oplock asked.
  [[nodiscard]] Errno oplockOpenM(OpenInstance *oiP, int32_t accessWant);
  // The access a change of the file needs (takes the file's mutex; 307
  // leaves it not held).
  [[nodiscard]] Errno oplockReadWrite(OpenInstance *oiP, int32_t accessWant);
  // The access of an open without waiting: 54 while an oplock elsewhere
  // on this node is in the way or the token does not cover the open.
  [[nodiscard]] Errno oplockOpenNonBlockingM(OpenInstance *oiP, int32_t accessWant);
  // The instance's access and oplock taken out of the counts.
  void oplockCloseM(OpenInstance *oiP);
  // The holder's oplock lowered to at most target through the module,
  // with the file's mutex released around the call (307: not taken back).
  [[nodiscard]] Errno breakOplockM(OpenInstance *holderP, int32_t target, int32_t breakFlags);
#ifndef KOVA_KERNEL
  // Another node wants the token in `wanted` for an open of `accessOther`:
  // the oplocks in its way are broken and eff_token_mode becomes the mode
  // this node keeps.
  void handleRevokeM(OpenFile *ofP, int wanted, int32_t accessOther);
#endif
  // Raises the token to cover tmWant (ro, rf, wf, wa or xw; 22 for any other
  // or for a request the held token and oplocks do not allow); 674 for a
  // busy token layer; 307 leaves the file's mutex not held.
  [[nodiscard]] Errno acquireOplockTokenM(OpenFile *ofP, int tmWant, int Tflags, unsigned isAsync);
#ifndef KOVA_KERNEL
  // The lock manager's revoke of type 6, with the file's mutex held:
  // always 0, the mode kept in *newModeP.
  static Errno token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP);
  // The dump's line of counts.
  void dumpCounts() const;
#endif

 private:
  void countAccess(int32_t access, int delta);
  void countOplock(int32_t oplock, int delta);
  void checkCounts() const;
  int32_t grantableLevel(int32_t accessWant, int32_t oplockWant, int32_t oplockHave) const;
  // Breaks, one at a time, every instance but selfP holding at least
  // `above`+1 down to target; counts the failures in *nerrP and, unless
  // keepGoing, stops at the first one (its error).  307: the file's mutex
  // is no longer held.
  [[nodiscard]] Errno breakOthersM(OpenFile *ofP, OpenInstance *selfP, int32_t above, int32_t target,
                                   int32_t breakFlags, bool keepGoing, int *nerrP);
};
static_assert(sizeof(SMBOpLkLkObj) == sizeof(LkObj) + 16);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SMBOpLkLkObj, nReaders) == 80);
static_assert(offsetof(SMBOpLkLkObj, nOplocksExclusive) == 92);
#pragma GCC diagnostic pop

class LkObjSMB : public LkObj
{
 public:
  uint32_t SMBlockmode;  // union of the share bits held, with 0x40; 0 when none
  int32_t readCount;
  int32_t writeMCount;
  int32_t writeACount;
  int32_t denyRCount;
  int32_t denyWMCount;
  int32_t denyWACount;
  uint32_t rsvd108;

 private:
  int32_t *countOf(uint32_t bit);
  const int32_t *countOf(uint32_t bit) const;
  bool shareFitsM(int lm, const OpenInstance *oiP) const;

 public:

#ifndef KOVA_KERNEL
  LkObjSMB(CacheObj *cP, unsigned short objType)
    : LkObj(cP, objType), SMBlockmode(0), readCount(0), writeMCount(0), writeACount(0), denyRCount(0),
      denyWMCount(0), denyWACount(0), rsvd108(0)
  {
  }
#endif

  // A closing instance's share holds taken off the file (the file's
  // mutex held); an instance holding more than the file is fatal.
  void SMBCloseM(OpenInstance *oiP);
  // Each share bit of lm (0x40 marks an SMB mode) counted once more on
  // the file, or once less: a bit leaves SMBlockmode with its last hold,
  // and a release of a bit not held leaves its count at 0.
  void LockStateAcquire(int lm);
  void LockStateRelease(int lm);
  // The share step of a grant of lm to oiP (null: to no instance), the
  // file's mutex held: 0 when lm fits beside what the file's opens hold
  // (oiP's own bits that it alone holds counted out), after closing at
  // most one idle NFS open in its way; else 13 when an instance holds a
  // deny of its own, 708 when every deny came through the module's
  // flagged share request.  Never waits for another opener.
  // E_DAEMON_DEATH leaves the mutex not held.
  [[nodiscard]] Errno shareCheckM(OpenFile *ofP, OpenInstance *oiP, int lm);
  // Closes the first idle NFS open of the file whose access (0x20 read,
  // 0x18 write) is among `blockedAccess`, the mutex released around the
  // close (*closedP false when there is none).
  [[nodiscard]] Errno closeOneNFSOpenM(OpenFile *ofP, uint32_t blockedAccess, bool *closedP);
  // The close of one NFS open (the instance's shared-segment word), which
  // each side makes its own way: the module closes it at once, the daemon
  // asks the module to.  Called without the file's mutex.
  static void closeNFSOpen(uint32_t oiW);
  // 13 or 708 for a refused share mode (see shareCheckM).
  Errno refusalM(const OpenFile *ofP) const;
  // "[ R(2) D: A(1) ]": the share bits held with their counts (" (no
  // locks)" when none, " acq" while a token change runs), into buf of
  // len bytes; returns buf.
  char *SMBlockStateToString(char *buf, int len) const;
#ifdef KOVA_KERNEL
  // The module's share modes (qx/kernext/kxSmbShare.C), the file's mutex
  // held.  SMBlock_vfs_m grants lm (bits 0x7F) from what the token allows
  // (E_TOKEN_NEEDED when it does not cover lm).  SMBlock_fetch_vfs_m does
  // the same and, when the token is missing, has the daemon take it
  // (mode: lm, flag 0x80 marks the instance's word, 0x8000 a share
  // reservation whose denies are counted as flagged); an asynchronous
  // fetch (NFS instances only) answers 11.  SMBunlock_vfs_m gives a mode
  // back.  E_DAEMON_DEATH leaves the mutex not held.
  [[nodiscard]] Errno SMBlock_vfs_m(OpenFile *ofP, OpenInstance *oiP, int lm);
  [[nodiscard]] Errno SMBlock_fetch_vfs_m(KernelOperation *opP, OpenFile *ofP, OpenInstance *oiP, int mode,
                                          unsigned isAsync);
  void SMBunlock_vfs_m(OpenFile *ofP, OpenInstance *oiP, int mode);
#else
  // The daemon's share-mode change, the file's mutex held: the share bits
  // of lm_want (lm_have is nl) for oiP (or no instance), with the token
  // raised first when it lacks a bit.  tokenOnly: only the token, then 11.
  // *lmOut (when given) is lm_want on success, lm_have on failure.
  [[nodiscard]] Errno SMBchange_lock_pelix_m(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int Tflags,
                                             OpenInstance *oiP, unsigned tokenOnly);
  [[nodiscard]] Errno SMBlock_pelix_m(CacheObj *cP, int lm_want, int *lmOut, int Tflags)
  {
    return SMBchange_lock_pelix_m(cP, lm_nl, lm_want, lmOut, Tflags, nullptr, 0);
  }
  // The same, taking and releasing the mutex.
  [[nodiscard]] Errno SMBchange_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int Tflags,
                                           OpenInstance *oiP);
  // The grant step (lm_have nl): 205 with flag 0x800 on an invalid
  // object; otherwise as shareCheckM, then the holds counted.
  [[nodiscard]] Errno SMBmodify_lock_pelix(CacheObj *cP, int lm_have, int lm_add, int flags, OpenInstance *oiP);
  // The token step of the share lock, which has no callback of its own.
  [[nodiscard]] static Errno SMBchange_token(CacheObj *cP, LkObj *loP, int tm, int Tflags);
  // Share bits given back (the caller keeps the instance's counts).
  void SMBunlock_pelix(CacheObj *cP, int lm);
  // The lock manager's revoke of type 5 (the file's mutex held): *newModeP
  // is the mode this node may keep.  0 once the held bits fit it (after
  // closing at most one idle NFS open in the way); else 13 when an
  // instance holds a deny of its own, 708 when every deny came through the
  // module's flagged share request.
  static Errno token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP);
#endif
};
// The open instance's count of each share bit of lm moved by delta (a
// count never goes below 0).
void smbCountInstance(OpenInstance *oiP, int lm, int delta);
// The revoke handler of the SMB open lock goes by this name as well.
using SMBOpenLkObj = LkObjSMB;
static_assert(sizeof(LkObjSMB) == sizeof(LkObj) + 32);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(LkObjSMB, SMBlockmode) == 80);
static_assert(offsetof(LkObjSMB, denyWACount) == 104);
#pragma GCC diagnostic pop

#endif
