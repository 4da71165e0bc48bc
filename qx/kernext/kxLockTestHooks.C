// Test hooks of the lock-object cache (`hook lk ...` on the host's admin
// socket): lookups, holds and lock modes on the objects of the daemon's
// Test-class table (class 1, lock object type 1), made by the daemon's
// test command "tmlktable".  Objects are named by the third key word; the
// key is (1, 2, KEY, 0).  Modes are numbers (ro 4, rf 6, ww 22, wf 28,
// xw 63).  Built only into a test build.
//
//   lk sg ADDR                  the stripe group of the table's objects
//   lk lookup KEY FLAGS         lookupAndHold; the hold stays
//   lk flookup KEY FLAGS        lookupAndHold in the file table, whose
//                               compacted file is answered with 0x80
//   lk fkeep KEY FLAGS          lookupAndHold in the file table; the
//                               hold on a full file stays
//   lk frele KEY                gives the file's hold back
//   lk rele KEY                 cacheObjReleM of one hold
//   lk lock KEY MODE FLAGS N HOLD
//                               N holders of MODE (lock_vfs); after HOLD
//                               (ms or gN) they unlock
//   lk churn KEY MODE COUNT     COUNT times lock and unlock MODE
//   lk change KEY HAVE WANT FLAGS HOLD
//                               lock HAVE, change_lock_vfs to WANT, keep
//                               what is held for HOLD, unlock it
//   lk vlock KEY MODE FLAGS HOLD
//                               lock_vfs_v; the mode obtained
//   lk downgrade KEY HAVE WANT HOLD1 HOLD2
//                               lock HAVE, after HOLD1 downgrade_lock_vfs
//                               to WANT, after HOLD2 unlock
//   lk token KEY MODE           the usable token mode, as a revoke lowers it
//   lk status KEY S             the lock object's status (1 invalid)
//   lk fetch KEY MODE LEN       kShHashFetch with LEN bytes of data; a
//                               mode handed over is unlocked again
//   lk lastunlock KEY MODE      lock MODE on an object held only by the
//                               lookup, give the lookup's hold back, unlock
//   lk show KEY                 the object's holds and lock object
//   lk stats                    the requests sent
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

namespace {

// A signed number, or with hex the word's bits.
void putL(char *out, int outLen, const char *label, long v, bool hex = false)
{
  if (hex)
    kxHookPut(out, outLen, label, static_cast<unsigned long>(v), true);
  else
    kxHookPutSigned(out, outLen, label, v);
}
const int kMaxHolders = 1100;
uint32_t testSg = 0;

ObjKey keyOf(const char *arg)
{
  return ObjKey{{1, 2, static_cast<uint32_t>(kxHookNum(arg)), 0}};
}

// The object of a key with one more hold for the hook (its mutex not
// held); null when the table or the object cannot be had.
CacheObj *held(const char *arg, Errno *errP)
{
  SharedHashTab *htP = kSharedHashTable(objClassTest);
  if (htP == nullptr)
  {
    *errP = E_NOENT;
    return nullptr;
  }
  CacheObj *cP = nullptr;
  *errP = htP->lookupAndHold(&cP, keyOf(arg), kPtr<StripeGroup>(testSg), 0);
  if (*errP != E_OK)
    return nullptr;
  cP->mutex.release();
  return cP;
}

void releaseHeld(CacheObj *cP)
{
  if (cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
}

void putState(char *out, int outLen, CacheObj *cP)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  if (loP == nullptr)
    return;
  putL(out, outLen, " holds ", cP->holdCount);
  putL(out, outLen, " status ", loP->obj_status);
  putL(out, outLen, " state ", static_cast<long>(loP->lock_state), true);
  putL(out, outLen, " x ", static_cast<long>(loP->xlock_state), true);
  putL(out, outLen, " writer ", static_cast<uint32_t>(loP->writer), true);
  putL(out, outLen, " waiters ", loP->cond.waitCount);
  putL(out, outLen, " token ", loP->vfs_token_mode);
}

int hookLookup(CacheObj *, const char *const *argv, char *out, int outLen)
{
  SharedHashTab *htP = kSharedHashTable(objClassTest);
  if (htP == nullptr)
    return ENOENT;
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, keyOf(argv[2]), kPtr<StripeGroup>(testSg),
                                 static_cast<int>(kxHookNum(argv[3])));
  putL(out, outLen, "rc ", err);
  if (err == E_OK)
  {
    putL(out, outLen, " holds ", cP->holdCount);
    cP->isCompact() ? htP->htMutex.release() : cP->mutex.release();
  }
  return 0;
}

// lookupAndHold of the file of key `arg` in the file table, its rc put
// out; null when the lookup failed (*htPP null: no table).
CacheObj *fileLookedUp(const char *arg, int flags, char *out, int outLen, SharedHashTab **htPP)
{
  *htPP = kSharedHashTable(objClassFile);
  if (*htPP == nullptr)
    return nullptr;
  CacheObj *cP = nullptr;
  Errno err = (*htPP)->lookupAndHold(&cP, keyOf(arg), kPtr<StripeGroup>(testSg), flags);
  putL(out, outLen, "rc ", err);
  return err == E_OK ? cP : nullptr;
}

int hookFileLookup(CacheObj *, const char *const *argv, char *out, int outLen)
{
  // A lookup in the file table that must answer from a compacted file:
  // the table mutex is held on return, and the release gives it up.
  SharedHashTab *htP;
  CacheObj *cP = fileLookedUp(argv[2], static_cast<int>(kxHookNum(argv[3])), out, outLen, &htP);
  if (cP == nullptr)
    return htP == nullptr ? ENOENT : 0;
  putL(out, outLen, " compact ", cP->isCompact() ? 1 : 0);
  putL(out, outLen, " holds ", cP->holdCount);
  putL(out, outLen, " list ", cP->getObjList());
  // Stamped by this lookup: the daemon's test files carry an hour-old stamp.
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  putL(out, outLen, " stamped ",
       static_cast<uint32_t>(now.tv_sec) - reinterpret_cast<CompactOpenFile *>(cP)->lastAccess < 1800 ? 1 : 0);
  // Whether the table mutex came with it.
  putL(out, outLen, " tablemutex ", htP->htMutex.tryAcquire() ? 0 : 1);
  cP->cacheObjReleM();
  return 0;
}

int hookFileKeep(CacheObj *, const char *const *argv, char *out, int outLen)
{
  SharedHashTab *htP;
  CacheObj *cP = fileLookedUp(argv[2], static_cast<int>(kxHookNum(argv[3])), out, outLen, &htP);
  if (cP == nullptr)
    return htP == nullptr ? ENOENT : 0;
  putL(out, outLen, " compact ", cP->isCompact() ? 1 : 0);
  if (cP->isCompact())
  {
    cP->cacheObjReleM();
    return 0;
  }
  putL(out, outLen, " holds ", cP->holdCount);
  cP->mutex.release();
  return 0;
}

int hookFileRele(CacheObj *, const char *const *argv, char *out, int outLen)
{
  // Found as it is, without the daemon: the hook's own hold, then the
  // kept one.
  SharedHashTab *htP;
  CacheObj *cP = fileLookedUp(argv[2], LO_NO_DAEMON | LO_STAT_COMPACT, out, outLen, &htP);
  if (cP == nullptr)
    return htP == nullptr ? ENOENT : 0;
  if (cP->isCompact())
  {
    cP->cacheObjReleM();
    return 0;
  }
  putL(out, outLen, " holds ", cP->holdCount - 1);
  cP->cacheObjReleM();
  if (cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
  return 0;
}

int hookRele(CacheObj *cP, const char *const *, char *out, int outLen)
{
  // One hold besides the hook's own, which the caller gives back.
  if (cP->mutex.kAcquire() != E_OK)
    return EIO;
  int holds = cP->holdCount;
  cP->cacheObjReleM();
  putL(out, outLen, "holds ", holds - 2);
  return 0;
}

int hookLock(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  int mode = static_cast<int>(kxHookNum(argv[3]));
  int flags = static_cast<int>(kxHookNum(argv[4]));
  long n = kxHookNum(argv[5]);
  if (loP == nullptr || n < 1 || n > kMaxHolders || !kxHookValidHold(argv[6]))
    return EINVAL;
  Errno err = E_OK;
  long got = 0;
  for (; got < n && err == E_OK; got++)
    err = loP->lock_vfs(cP, mode, flags);
  if (err != E_OK)
    got--;
  putL(out, outLen, "rc ", err);
  putL(out, outLen, " got ", got);
  putL(out, outLen, " writer ", static_cast<uint32_t>(loP->writer), true);
  putL(out, outLen, " tid ", static_cast<uint32_t>(cxiGetThreadId()), true);
  kxHookHoldFor(argv[6]);
  for (long i = 0; i < got; i++)
    loP->unlock_vfs(cP, mode);
  return 0;
}

int hookChurn(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  int mode = static_cast<int>(kxHookNum(argv[3]));
  long n = kxHookNum(argv[4]);
  if (loP == nullptr)
    return EINVAL;
  Errno err = E_OK;
  long done = 0;
  for (; done < n && err == E_OK; done++)
  {
    err = loP->lock_vfs(cP, mode, 0);
    if (err == E_OK)
      loP->unlock_vfs(cP, mode);
  }
  putL(out, outLen, "rc ", err);
  putL(out, outLen, " done ", done);
  return 0;
}

int hookChange(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  int have = static_cast<int>(kxHookNum(argv[3]));
  int want = static_cast<int>(kxHookNum(argv[4]));
  int flags = static_cast<int>(kxHookNum(argv[5]));
  if (loP == nullptr || !kxHookValidHold(argv[6]) || have == lm_nl || want == lm_nl)
    return EINVAL;
  Errno err = loP->lock_vfs(cP, have, 0);
  if (err != E_OK)
  {
    putL(out, outLen, "lock rc ", err);
    return 0;
  }
  err = loP->change_lock_vfs(cP, have, want, flags);
  putL(out, outLen, "rc ", err);
  if (cP->mutex.kAcquire() == E_OK)
  {
    putState(out, outLen, cP);
    cP->mutex.release();
  }
  kxHookHoldFor(argv[6]);
  loP->unlock_vfs(cP, err == E_OK ? want : have);
  return 0;
}

int hookVlock(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  int mode = static_cast<int>(kxHookNum(argv[3]));
  int flags = static_cast<int>(kxHookNum(argv[4]));
  if (loP == nullptr || !kxHookValidHold(argv[5]) || cP->mutex.kAcquire() != E_OK)
    return EINVAL;
  int got = lm_nl;
  Errno err = loP->lock_vfs_v(cP, mode, flags, &got);
  cP->mutex.release();
  putL(out, outLen, "rc ", err);
  putL(out, outLen, " mode ", got);
  kxHookHoldFor(argv[5]);
  if (err == E_OK)
    loP->unlock_vfs(cP, got);
  return 0;
}

int hookDowngrade(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  int have = static_cast<int>(kxHookNum(argv[3]));
  int want = static_cast<int>(kxHookNum(argv[4]));
  if (loP == nullptr || !kxHookValidHold(argv[5]) || !kxHookValidHold(argv[6]) || have == lm_nl ||
      want == lm_nl || (want & ~have & 0x3F))
    return EINVAL;
  Errno err = loP->lock_vfs(cP, have, 0);
  if (err == E_OK)
  {
    kxHookHoldFor(argv[5]);
    err = loP->downgrade_lock_vfs(cP, have, want);
  }
  putL(out, outLen, "rc ", err);
  putL(out, outLen, " writer ", static_cast<uint32_t>(loP->writer), true);
  kxHookHoldFor(argv[6]);
  if (err == E_OK)
    loP->unlock_vfs(cP, want);
  return 0;
}

int hookToken(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  if (loP == nullptr || cP->mutex.kAcquire() != E_OK)
    return EINVAL;
  loP->vfs_token_mode = static_cast<uint8_t>(kxHookNum(argv[3]));
  cP->mutex.release();
  putL(out, outLen, "token ", loP->vfs_token_mode);
  return 0;
}

int hookStatus(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  // As a revoke that invalidates the object leaves it.
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  if (loP == nullptr || cP->mutex.kAcquire() != E_OK)
    return EINVAL;
  loP->obj_status = static_cast<uint8_t>(kxHookNum(argv[3]));
  cP->mutex.release();
  putL(out, outLen, "status ", loP->obj_status);
  return 0;
}

int hookFetch(CacheObj *cP, const char *const *argv, char *out, int outLen)
{
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  int mode = static_cast<int>(kxHookNum(argv[3]));
  long len = kxHookNum(argv[4]);
  static uint8_t data[96];
  if (loP == nullptr || len < 0 || len > static_cast<long>(sizeof data))
    return EINVAL;
  Errno err = kShHashFetch(nullptr, cP, objTypeTest, static_cast<int16_t>(mode), 0, data,
                           static_cast<int32_t>(len), 0);
  putL(out, outLen, "rc ", err);
  if (cP->mutex.kAcquire() == E_OK)
  {
    putState(out, outLen, cP);
    cP->mutex.release();
  }
  if (err == E_OK && mode != lm_nl)
    loP->unlock_vfs(cP, mode);
  return 0;
}

int hookLastUnlock(CacheObj *, const char *const *argv, char *out, int outLen)
{
  // An object whose only hold is the mode's: the unlock leaves the last
  // hold to the daemon.
  SharedHashTab *htP = kSharedHashTable(objClassTest);
  if (htP == nullptr)
    return ENOENT;
  int mode = static_cast<int>(kxHookNum(argv[3]));
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, keyOf(argv[2]), kPtr<StripeGroup>(testSg), 0);
  if (err != E_OK)
  {
    putL(out, outLen, "object rc ", err);
    return 0;
  }
  // The daemon's fetch makes it valid with its token.
  cP->mutex.release();
  LkObj *loP = kLkObjOf(cP, objTypeTest);
  err = loP == nullptr ? E_INVAL : kShHashFetch(nullptr, cP, objTypeTest, 0, 0, nullptr, 0, 0);
  if (cP->mutex.kAcquire() != E_OK)
    return EIO;
  if (err == E_OK)
    err = loP->lock_vfs_m(cP, mode, 0);
  int before = cP->holdCount;
  cP->cacheObjReleM();
  putL(out, outLen, "rc ", err);
  putL(out, outLen, " locked ", before);
  if (err != E_OK)
    return 0;
  uint32_t sent = kShHashStats.sent[kShHashStatIndex(MB_HASH_RELEASE)];
  loP->unlock_vfs(cP, mode);
  putL(out, outLen, " released ", kShHashStats.sent[kShHashStatIndex(MB_HASH_RELEASE)] - sent);
  return 0;
}

int hookShow(CacheObj *cP, const char *const *, char *out, int outLen)
{
  if (cP->mutex.kAcquire() != E_OK)
    return EIO;
  // The hook's own hold is not counted.
  cP->holdCount--;
  putState(out, outLen, cP);
  cP->holdCount++;
  cP->mutex.release();
  return 0;
}

struct LkHook
{
  const char *name;
  int argc;
  bool needsObject;
  int (*run)(CacheObj *cP, const char *const *argv, char *out, int outLen);
};

const LkHook lkHooks[] = {
    {"lookup", 4, false, hookLookup}, {"flookup", 4, false, hookFileLookup},
    {"fkeep", 4, false, hookFileKeep}, {"frele", 3, false, hookFileRele},
    {"rele", 3, true, hookRele},         {"lock", 7, true, hookLock},
    {"churn", 5, true, hookChurn},    {"change", 7, true, hookChange},     {"vlock", 6, true, hookVlock},
    {"downgrade", 7, true, hookDowngrade}, {"token", 4, true, hookToken},
    {"status", 4, true, hookStatus}, {"fetch", 5, true, hookFetch},
    {"show", 3, true, hookShow}, {"lastunlock", 4, false, hookLastUnlock},
};

}  // namespace

int kxLockTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2 || !kxHookIs(argv[0], "lk"))
    return kxHookNoMatch;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return EIO;
  if (kxHookIs(argv[1], "sg") && argc == 3)
  {
    testSg = static_cast<uint32_t>(kxHookNum(argv[2]));
    putL(out, outLen, "sg ", testSg, true);
    return 0;
  }
  if (kxHookIs(argv[1], "stats") && argc == 2)
  {
    const char *labels[6] = {"fetch ", " lookup ", " token ", " release ", " fetchasync ", " tokenasync "};
    for (int i = 0; i < 6; i++)
      putL(out, outLen, labels[i], kShHashStats.sent[i]);
    putL(out, outLen, " built ", kShHashStats.builtFromFree);
    return 0;
  }
  for (const LkHook &h : lkHooks)
  {
    if (!kxHookIs(h.name, argv[1]) || argc != h.argc)
      continue;
    if (!h.needsObject)
      return h.run(nullptr, argv, out, outLen);
    Errno err;
    CacheObj *cP = held(argv[2], &err);
    if (cP == nullptr)
    {
      putL(out, outLen, "object rc ", err);
      return 0;
    }
    int rc = h.run(cP, argv, out, outLen);
    releaseHeld(cP);
    return rc;
  }
  return kxHookNoMatch;
}
