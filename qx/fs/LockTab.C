// The lock table of a namespace operation and its four kinds of entries.
#include "qx/fs/LockTab.h"

#include <sys/stat.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/SnapPush.h"
#include "qx/fs/FileSystem.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// An open-instance entry's SMB oplock check asks for this access mode.
const int oplockAccessMode = 2;
// Locking passes this on to the lock manager for entries that lock
// exclusively.
const int exclusiveFileFlag = 0x10;
// getInode option of a directory read under a lock-table lock.
const int dirInodeReadFlags = 32;
const Errno E_OPLOCK_BREAK = 243;

const int64_t wholeFileEnd = INT64_MAX;

}  // namespace

int32_t pinnedOpenFiles()
{
  return __atomic_load_n(&gblFS()->nPinnedOpenFiles, __ATOMIC_SEQ_CST);
}

// ---- Entries

LockTabEntry::LockTabEntry(const FileUID &id, int opMode, int need, FSOperation *fsOpP, int flags)
  : birthday(INT_MAX), pinned(0), locked(0), fileId(id), opLockMode(opMode), lmNeed(need), lockFlags(flags),
    opP(fsOpP), ownOp(0)
{
}

LockTabEntry::~LockTabEntry()
{
  if (pinned)
  {
    int32_t *countP = &gblFS()->nPinnedOpenFiles;
    int32_t old = __atomic_load_n(countP, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(countP, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    {
    }
  }
  if (ownOp)
    delete opP;
}

void LockTabEntry::pin()
{
  if (pinned)
    return;
  int32_t *countP = &gblFS()->nPinnedOpenFiles;
  int32_t old = __atomic_load_n(countP, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(countP, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
  pinned = 1;
}

Errno LockTabEntry::allocOp()
{
  if (opP != nullptr)
    return E_OK;
  opP = new (std::nothrow) FSOperation();
  if (opP == nullptr)
    return E_NOMEM;
  ownOp = 1;
  return E_OK;
}

void LockTabEntry::lrelease()
{
  if (!locked)
    return;
  LOGASSERT_TEXT(opP != nullptr, "opP != __null");
  opP->relAllLocks();
  locked = 0;
}

void LockTabEntry::brelease()
{
  if (locked)
    opP->relAllBuffers(0);
}

DirLTE::DirLTE(const FileUID &id, int opMode, int need, FSOperation *fsOpP, OpenFile **outPP, int flags)
  : LockTabEntry(id, opMode, need, fsOpP, flags), ofPP(outPP)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
}

Errno DirLTE::lock(StripeGroup *sgP)
{
  if (locked)
    return E_OK;
  Errno err = allocOp();
  if (err != E_OK)
    return err;
  bool snapChecked = false;
  for (;;)
  {
    OpenFile *ofP = nullptr;
    err = opP->createLockedFile(sgP, fileId, opLockMode, lmNeed, &ofP, nullptr, lockFlags);
    if (err != E_OK)
    {
      if (ofPP != nullptr)
        *ofPP = nullptr;
      return err;
    }
    locked = 1;
    pin();
    if (ofPP != nullptr)
      *ofPP = ofP;
    GenNum gen;
    gen.gen = fileId.gen;
    err = ofP->metadata.getInode(gen, dirInodeReadFlags, nullptr);
    if (err == E_OK)
      ofP->inodeLk.obj_status = LkObj::valid;  // read under the lock
    if (err != E_OK)
    {
      opP->relAllLocks();
      locked = 0;
      if (ofPP != nullptr)
        *ofPP = nullptr;
      return err;
    }
    // A directory changed before the newest snapshot was taken hands its
    // old contents to that snapshot before it changes again; so does one
    // whose data has not been copied since, though a change of its mode,
    // owner or times already counted it as modified after the snapshot.
    const int32_t latest = sgP->getMaxSnapId();
    if (!snapChecked && (static_cast<int32_t>(ofP->metadata.getFileModifiedSnapId()) < latest ||
                         static_cast<int32_t>(ofP->metadata.getDataCopiedSnapId()) < latest))
    {
      snapChecked = true;
      opP->relAllLocks();
      locked = 0;
      err = PVXCopyDataOnWrite(sgP, fileId, 0, 0, wholeFileEnd);
      if (err != E_OK)
      {
        if (ofPP != nullptr)
          *ofPP = nullptr;
        return err;
      }
      continue;
    }
    if (opP->lockmode != lmNeed)
    {
      // The first locker of an inode not yet read holds it lx until it
      // is read.
      LOGASSERT_TEXT(opP->lockmode == lm_lx, "opP->lockmode == LkObj::lx");
      int got = lm_nl;
      ofP->inodeLk.downgrade_lock_pelix(ofP, opP->lockmode, lmNeed, &got);
      opP->lockmode = got;
    }
    return E_OK;
  }
}

namespace {

// The common lock of FileLTE and ReadLTE.
Errno lockPlainFile(LockTabEntry *eP, StripeGroup *sgP, OpenFile **ofPP, int flags)
{
  OpenFile *ofP = nullptr;
  Errno err = eP->opP->createLockedFile(sgP, eP->fileId, eP->opLockMode, eP->lmNeed, &ofP, nullptr, flags);
  if (err != E_OK)
  {
    if (ofPP != nullptr)
      *ofPP = nullptr;
    return err;
  }
  LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  eP->locked = 1;
  eP->pin();
  if (ofPP != nullptr)
    *ofPP = ofP;
  return E_OK;
}

}  // namespace

FileLTE::FileLTE(const FileUID &id, FSOperation *fsOpP, OpenFile **outPP, int flags)
  : LockTabEntry(id, 2, lm_xw, fsOpP, flags), ofPP(outPP)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
}

Errno FileLTE::lock(StripeGroup *sgP)
{
  if (locked)
    return E_OK;
  Errno err = allocOp();
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(lmNeed == lm_xw, "lmNeed == LkObj::xw");
  for (bool snapChecked = false;;)
  {
    err = lockPlainFile(this, sgP, ofPP, lockFlags | exclusiveFileFlag);
    if (err != E_OK || snapChecked || sgP->getMaxSnapId() <= 0)
      return err;
    // A directory held whole may change its own blocks (a rename that
    // moves it rewrites its ".."): what it held before the newest
    // snapshot goes there first, as for a directory whose entries change.
    // An inode that cannot be read here is the caller's to report.
    OpenFile *ofP = opP->fsOfP;
    if (ofP->metadata.getInode(GenNum(AnyGeneration), dirInodeReadFlags, nullptr) != E_OK ||
        !S_ISDIR(ofP->metadata.getMode()) ||
        static_cast<int32_t>(ofP->metadata.getFileModifiedSnapId()) >= sgP->getMaxSnapId())
      return E_OK;
    snapChecked = true;
    lrelease();
    err = PVXCopyDataOnWrite(sgP, fileId, 0, 0, wholeFileEnd);
    if (err != E_OK)
    {
      if (ofPP != nullptr)
        *ofPP = nullptr;
      return err;
    }
  }
}

ReadLTE::ReadLTE(const FileUID &id, FSOperation *fsOpP, OpenFile **outPP, int flags)
  : LockTabEntry(id, 1, lm_ro, fsOpP, flags), ofPP(outPP)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
}

Errno ReadLTE::lock(StripeGroup *sgP)
{
  if (locked)
    return E_OK;
  Errno err = allocOp();
  if (err != E_OK)
    return err;
  return lockPlainFile(this, sgP, ofPP, lockFlags);
}

InstLTE::InstLTE(const FileUID &id, FSOperation *fsOpP, int64_t allocLsn, int32_t purposeArg, OpenInstance **outPP,
                 uint32_t skipOplock, int flags)
  : LockTabEntry(id, 2, lm_xw, fsOpP, flags), skipOplockCheck(skipOplock), oiArg(allocLsn), purpose(purposeArg),
    oiPP(outPP)
{
}

InstLTE *InstLTE::ILTECreate(const FileUID &id, FSOperation *fsOpP, int64_t allocLsn, int32_t purposeArg,
                             OpenInstance **outPP, uint32_t skipOplock, int flags)
{
  LOGASSERT_TEXT(outPP != nullptr, "oiPP != __null");
  *outPP = nullptr;
  return new (std::nothrow) InstLTE(id, fsOpP, allocLsn, purposeArg, outPP, skipOplock, flags);
}

Errno InstLTE::lock(StripeGroup *sgP)
{
  if (locked)
    return E_OK;
  Errno err = allocOp();
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(oiPP != nullptr, "oiPP != __null");
  LOGASSERT_TEXT(lmNeed == lm_xw, "lmNeed == LkObj::xw");
  if (*oiPP != nullptr)
  {
    // Locked again after a release: the instance keeps its file, which
    // its being open keeps cached, so the lock finds the same file.  A
    // failed lock leaves the instance's file pointer as it was: the
    // instance is still on that file's list and its deletion needs it.
    OpenFile *ofP = nullptr;
    err = opP->createLockedFile(sgP, fileId, 2, lm_xw, &ofP, nullptr, lockFlags | exclusiveFileFlag);
    if (err == E_OK)
      (*oiPP)->ofP = ofP;
  }
  else
  {
    err = opP->createOpenInstance(oiPP, sgP, fileId, 2, lm_xw, oiArg, purpose, nullptr,
                                  lockFlags | exclusiveFileFlag, 0, 0);
    if (err != E_OK)
      *oiPP = nullptr;
  }
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(*oiPP != nullptr, "*oiPP != NULL");
  locked = 1;
  OpenFile *ofP = opP->fsOfP;
  if (purpose == oiAffectedFile && (ofP->metadata.getMode() & 0xF000) == 0x8000 && !skipOplockCheck)
  {
    ofP->mutex.acquire();
    Errno oplockErr = ofP->smbOpLkLk.oplockOpenNonBlockingM(*oiPP, oplockAccessMode);
    ofP->mutex.release();
    if (oplockErr != E_OK)
    {
      lrelease();
      return E_OPLOCK_BREAK;
    }
  }
  return E_OK;
}

Errno InstLTE::oplockbreak()
{
  OpenInstance *oiP = *oiPP;
  if (oiP == nullptr)
    return E_INVAL;
  OpenFile *ofP = oiP->ofP.get();
  ofP->mutex.acquire();
  Errno err = ofP->smbOpLkLk.oplockOpenM(oiP, oplockAccessMode);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}

void InstLTE::ldestroy()
{
  if (*oiPP == nullptr)
    return;
  (*oiPP)->deleteOpenInstance();
  *oiPP = nullptr;
}

OpenInstance *InstLTE::extractOI()
{
  OpenInstance *oiP = *oiPP;
  *oiPP = nullptr;
  return oiP;
}

// ---- The table

LockTab::LockTab() : nextBirthday(0), nEntries(0), entries{}, nDefer(0), stealNeeded(0), deferredOI{} {}

LockTab::~LockTab()
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr)
      destroyEntry(entries[i]);
  nEntries = 0;
  // The limit fell by the files these entries pinned: the cache may now
  // hold more than it should.
  if (stealNeeded && gblFS()->nCachedFiles > getEffFileCacheLimit())
    (void)StealOpenFile(1, 0);
}

void LockTab::destroyEntry(LockTabEntry *eP)
{
  if (eP->pinned)
    stealNeeded = 1;
  delete eP;
}

void LockTab::add(LockTabEntry *eP, AddOption opt)
{
  if (nEntries == MAX_LOCKTAB)
  {
    int32_t minBirthday = INT_MAX;
    int minIndex = -1;
    for (int i = 0; i < nEntries; i++)
      if (entries[i] != nullptr && entries[i]->birthday < minBirthday)
      {
        minBirthday = entries[i]->birthday;
        minIndex = i;
      }
    LOGASSERT_TEXT(minBirthday != INT_MAX, "minBirthday != INT_MAX");
    LOGASSERT_TEXT(minIndex != -1, "minIndex != -1");
    // By place, not by inode number: an earlier entry of the same inode
    // (which lockAll would refuse) must not go instead.
    delAt(minIndex);
    LOGASSERT_TEXT(nEntries < MAX_LOCKTAB, "nEntries < MAX_LOCKTAB");
  }
  if (eP != nullptr)
    eP->birthday = opt == addPermanent ? INT_MAX : nextBirthday;
  nextBirthday++;
  entries[nEntries++] = eP;
}

void LockTab::del(int inodeNum)
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr && entries[i]->fileId.inodeNum == inodeNum)
    {
      delAt(i);
      return;
    }
}

void LockTab::delAt(int i)
{
  LockTabEntry *eP = entries[i];
  eP->lrelease();
  if (OpenInstance *oiP = eP->extractOI())
  {
    LOGASSERT_TEXT(nDefer < MAX_OIDEFER, "nDefer < MAX_OIDEFER");
    deferredOI[nDefer++] = oiP;
  }
  destroyEntry(eP);
  for (int j = i; j + 1 < nEntries; j++)
    entries[j] = entries[j + 1];
  nEntries--;
  entries[nEntries] = nullptr;
}

Errno LockTab::lockAll(StripeGroup *sgP)
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] == nullptr)
      return E_NOMEM;

  // Bubble sort by inode number (signed); a pass ends where the pass
  // before made its last swap.
  int bound = nEntries - 1;
  while (bound > 0)
  {
    int lastSwap = 0;
    for (int i = 0; i < bound; i++)
    {
      int32_t a = entries[i]->fileId.inodeNum;
      int32_t b = entries[i + 1]->fileId.inodeNum;
      if (a == b)
        return E_INVAL;
      if (a > b)
      {
        LockTabEntry *t = entries[i];
        entries[i] = entries[i + 1];
        entries[i + 1] = t;
        lastSwap = i;
      }
    }
    bound = lastSwap;
  }
  for (int i = 0; i + 1 < nEntries; i++)
    if (entries[i]->fileId.inodeNum == entries[i + 1]->fileId.inodeNum)
      return E_INVAL;

  int first = 0;
  if (nDefer >= MAX_OIDEFER)
  {
    // The deferred instances go while no file of the table is locked.
    for (int i = 0; i < nEntries; i++)
      entries[i]->lrelease();
    destruct();
  }
  else
  {
    // The locked front run stays; whatever is locked behind the first
    // gap may have been locked out of order and is taken again.
    while (first < nEntries && entries[first]->locked)
      first++;
    for (int i = first + 1; i < nEntries; i++)
      entries[i]->lrelease();
  }
  for (int i = 0; i < first; i++)
    entries[i]->brelease();
  // While the newest snapshot is being emptied, the active files' copies
  // go out of it before any file of the table is locked (see
  // pushOutOfEmptiedSnapshot).
  if (first == 0)
    for (int i = 0; i < nEntries; i++)
      if (entries[i]->fileId.snapId == 0)
        pushOutOfEmptiedSnapshot(sgP, entries[i]->fileId.inodeNum);

  for (int i = first; i < nEntries; i++)
  {
    Errno err = entries[i]->lock(sgP);
    if (err == E_OPLOCK_BREAK)
    {
      // The break is waited for with nothing of the table locked.
      for (int j = 0; j < i; j++)
        entries[j]->lrelease();
      err = entries[i]->oplockbreak();
      if (err != E_OK)
        return err;
      i = -1;
      continue;
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno LockTab::upgradeLock(StripeGroup *, int inodeNum, int mode)
{
  LockTabEntry *eP = lookup(inodeNum);
  if (eP == nullptr)
    return E_INVAL;
  eP->lrelease();
  eP->lmNeed = mode;
  return E_OK;
}

LockTabEntry *LockTab::lookup(int inodeNum) const
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr && entries[i]->fileId.inodeNum == inodeNum)
      return entries[i];
  return nullptr;
}

void LockTab::releaseTransients()
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr && entries[i]->birthday != INT_MAX)
      entries[i]->lrelease();
}

void LockTab::releaseAll()
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr)
      entries[i]->lrelease();
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr)
      entries[i]->ldestroy();
  for (int i = 0; i < nEntries; i++)
  {
    if (entries[i] != nullptr)
      destroyEntry(entries[i]);
    entries[i] = nullptr;
  }
  nEntries = 0;
  destruct();
}

void LockTab::destruct()
{
  for (int i = 0; i < nDefer; i++)
  {
    deferredOI[i]->deleteOpenInstance();
    deferredOI[i] = nullptr;
  }
  nDefer = 0;
}

void LockTab::dump() const
{
  dprintf("LockTab at 0x%lX: nEntries %d nextBirthday %d nDefer %d stealNeeded %u\n",
          reinterpret_cast<unsigned long>(this), nEntries, nextBirthday, nDefer, stealNeeded);
  for (int i = 0; i < nEntries; i++)
  {
    const LockTabEntry *eP = entries[i];
    if (eP == nullptr)
    {
      dprintf("  [%d] missing\n", i);
      continue;
    }
    dprintf("  [%d] inode %d gen 0x%X snap %d fileset %d birthday %d locked %u pinned %u need %d opLockMode %d "
            "flags 0x%X opP 0x%lX%s\n",
            i, eP->fileId.inodeNum, eP->fileId.gen.get(), eP->fileId.snapId, eP->fileId.filesetId, eP->birthday,
            eP->locked, eP->pinned, eP->lmNeed, eP->opLockMode, eP->lockFlags,
            reinterpret_cast<unsigned long>(eP->opP), eP->ownOp ? " (own)" : "");
  }
  for (int i = 0; i < nDefer; i++)
    dprintf("  deferred instance 0x%lX\n", reinterpret_cast<unsigned long>(deferredOI[i]));
}
