// The module's lookup (see kxLookup.h).
#include "qx/kernext/kxLookup.h"

#include <endian.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/fetch-vfs/InodeFetch.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxAclRead.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxDirSearch.h"
#include "qx/kernext/kxFileset.h"
#include "qx/kernext/kxLockGetattr.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxSnapLinkLookup.h"
#include "qx/stripe/StripeGroup.h"

namespace {

constexpr size_t kMaxName = 255;
constexpr int kWantSearch = 0x1;

const int32_t kFsRootDirInode = 3;

// The fileset the entry of a hit leads into: the directory's for a plain
// entry; for a junction the fileset rooted at the entry's inode; for ".."
// of a fileset's root the fileset holding its junction (the file
// system's root directory's ".." is itself, in the root fileset).  Asked
// once the directory is released, so that a lookup never holds a
// directory while it waits for a fileset's token: the fileset commands
// hold the fileset first and then lock the junction's directory.
Errno entryFilesetId(KernelOperation *kopP, const FileUID &dirId, const DirSearchHit &hit, int32_t *idP)
{
  *idP = hit.dirFilesetId;
  if (hit.kind == DirHitJunction)
  {
    int id = -1;
    Errno err = kFindFilesetIdByRootInodeNum(kopP, hit.inodeNum, dirId.snapId, &id);
    // A junction bit on an entry whose inode roots no fileset is damage
    // in the directory, not a missing name.
    if (err == E_NOENT)
      return E_VALIDATE;
    if (err == E_OK)
      *idP = id;
    return err;
  }
  if (hit.kind != DirHitRootDotDot)
    return E_OK;
  if (hit.inodeNum == kFsRootDirInode)
  {
    *idP = 0;
    return E_OK;
  }
  int parent = -1;
  Errno err = kFindParentFilesetId(kopP, hit.dirFilesetId, dirId.snapId, &parent);
  if (err != E_OK)
    return err;
  // A fileset that is not linked has no way up.
  if (parent == -1)
    return E_STALE;
  *idP = parent;
  return E_OK;
}

// The file id of an entry found in the directory dirId, in the fileset
// the entry leads into.
Errno setFound(KernelOperation *kopP, const FileUID &dirId, const DirSearchHit &hit, FileUID *foundP,
               uint32_t *gen16P)
{
  int32_t fileset = -1;
  Errno err = entryFilesetId(kopP, dirId, hit, &fileset);
  if (err != E_OK)
    return err;
  // An entry keeps only part of the generation: the file is found by
  // its number and the rest is compared once its inode is read.
  *foundP = FileUID::anyGeneration(hit.inodeNum, dirId.snapId, fileset);
  *gen16P = hit.gen16;
  return E_OK;
}

// Where the name was found, for the daemon's inode fetch of the file (the
// directory inode prefetch counts lookups by directory block): the
// directory, the block and the directory's prefetch instance.
void recordDetails(const FileUID &dirId, const DirSearchHit &hit, const OpenFile *dirOfP, LookupDetails *detailsP)
{
  detailsP->dirInodeNum = dirId.inodeNum;
  detailsP->dirGenNum = static_cast<int32_t>(dirId.gen.get());
  detailsP->dirSnapId = dirId.snapId;
  detailsP->dirFilesetId = dirId.filesetId;
  detailsP->dirBlock = hit.dirBlock;
  const int32_t index = __atomic_load_n(&dirOfP->metadata.fetchStats.prefetchIndex, __ATOMIC_RELAXED);
  detailsP->prefetchIndex = static_cast<int16_t>(index >= 0 && index < 8 ? index : -1);
  detailsP->purpose = kFetchForFile;
  detailsP->pad = 0;
}

// The name's entry in the directory from the directory blocks the shared
// segment holds, at the level the directory's last full search recorded,
// with the same locks as the full search takes but without waiting for
// any or asking the daemon: 0 or 2 as the full search would answer,
// counted as a fast lookup, or the caller's denial; 201 when the full
// search must answer.
Errno LookupFileFast(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *dirP, const char *nameP,
                     const ext_cred_t *credP, FileUID *foundP, uint32_t *gen16P, LookupDetails *detailsP)
{
  const int level = __atomic_load_n(&dirP->hashLevelHint, __ATOMIC_RELAXED);
  if (level < 0)
    return E_TOKEN_NEEDED;
  WhatLocked wl;
  OpenFile *ofP = nullptr;
  FileUID dirId = dirP->fileId;
  cxiVattr_t va = {};
  if (lockGetattr(kopP, vfsP, &dirId, LGA_NO_WAIT, nullptr, &wl, &ofP, &va) != E_OK)
    return E_TOKEN_NEEDED;
  Errno err = E_OK;
  // An ACL decides through the full search.
  if (!S_ISDIR(va.va_mode) || (va.va_xflags & 1u) != 0)
    err = E_TOKEN_NEEDED;
  else
    err = IaccessNoAcl(kopP, va.va_mode, ofP->metadata.inode.uid, ofP->metadata.inode.gid, kWantSearch, credP);
  DirSearchHit hit = {};
  const bool permitted = err == E_OK;
  if (permitted)
  {
    ofP->mutex.release();
    err = kDirSearchCached(kopP, ofP, kopP->getSGP(), wl.inodeLockMode, nameP, level, &hit);
    Errno merr = ofP->mutex.kAcquire();
    if (merr != E_OK)
      return merr;
    if (err == E_OK)
      recordDetails(dirId, hit, ofP, detailsP);
  }
  unlockGetattr(ofP, wl);
  if (err == E_TOKEN_NEEDED || !permitted)
    return err;
  if (vfsStats.enabled != 0)
    vfsStats.items[VFS_STAT_FAST_LOOKUP].count++;
  if (err == E_OK)
    err = setFound(kopP, dirId, hit, foundP, gen16P);
  return err;
}

// The name's entry in the directory under the directory's inode lock,
// after the caller's search permission; the lock is taken again in the
// stronger mode a search may ask for, once.  Records in the directory's
// node the level at which the name's block was found.
Errno searchDir(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *dirP, const char *nameP,
                const ext_cred_t *credP, FileUID *foundP, uint32_t *gen16P, LookupDetails *detailsP)
{
  int flags = 0;
  for (int pass = 0; pass < 2; pass++)
  {
    WhatLocked wl;
    OpenFile *ofP = nullptr;
    FileUID dirId = dirP->fileId;
    cxiVattr_t va = {};
    Errno err = lockGetattr(kopP, vfsP, &dirId, flags, nullptr, &wl, &ofP, &va);
    if (err != E_OK)
      return err;
    if (!S_ISDIR(va.va_mode))
      err = 20;
    // The directory's ACL decides when it has one; the owner and group
    // are those of the owning cluster, as the caller's credential is.
    else if (ofP->metadata.inode.extendedAcl != 0)
      err = kIaccess(kopP, ofP, kWantSearch, credP, true);
    else
      err = IaccessNoAcl(kopP, va.va_mode, ofP->metadata.inode.uid, ofP->metadata.inode.gid, kWantSearch, credP);
    DirSearchHit hit = {};
    int needed = 0;
    if (err == E_OK)
    {
      // The daemon's block fetch may need the directory's mutex: only the
      // hold and the lock stay ours while blocks come in.
      ofP->mutex.release();
      int level = -1;
      err = kDirSearch(kopP, ofP, kopP->getSGP(), wl.inodeLockMode, nameP, &hit, &needed, &level);
      if (level >= 0 && level < 32)
        __atomic_store_n(&dirP->hashLevelHint, static_cast<int8_t>(level), __ATOMIC_RELAXED);
      Errno merr = ofP->mutex.kAcquire();
      if (merr != E_OK)
        return merr;
      if (err == E_OK)
        recordDetails(dirId, hit, ofP, detailsP);
    }
    unlockGetattr(ofP, wl);
    if (err == E_WOULDBLOCK && needed != 0 && pass == 0)
    {
      flags = LGA_XW;
      continue;
    }
    if (err != E_OK)
      return err;
    return setFound(kopP, dirId, hit, foundP, gen16P);
  }
  return E_VALIDATE;
}

}  // namespace

int kovaLookup(void *vfsV, void *, void *dirNodeV, void *, const char *nameP, cxiVattr_t *attrP, void *credV,
               void **osNodePP, void **nodePP, int *inoP, uint32_t *, uint32_t *)
{
  if (vfsV == nullptr || dirNodeV == nullptr || nameP == nullptr || credV == nullptr || osNodePP == nullptr ||
      nodePP == nullptr || inoP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  *osNodePP = nullptr;
  *nodePP = nullptr;
  *inoP = -1;
  if (attrP != nullptr)
    *attrP = cxiVattr_t{};
  const size_t len = strnlen(nameP, kMaxName + 1);
  if (len == 0)
    return ENOENT;
  if (len > kMaxName)
    return ENAMETOOLONG;
  auto *vfsP = static_cast<kovaVfsData_t *>(vfsV);
  auto *dirP = static_cast<kovaNode_t *>(dirNodeV);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  // The snapshot link directory holds the snapshots' copies of the
  // directory it is shown in.
  if (dirP->fileId.snapId == SNAPID_SNAPLINK)
  {
    if (err == E_OK)
      err = lookupInSnapLink(&kop, vfsP, dirP, nameP, osNodePP, reinterpret_cast<kovaNode_t **>(nodePP), inoP);
    return err == E_OK ? 0 : PelixToVorixErrno(err);
  }
  // Nothing is reached inside a fileset that is not in use.
  if (err == E_OK && kop.getSGP()->sgDesc.curFmtVersion > kLastFormatWithoutFilesets)
    err = checkFilesetAvailability(&kop, dirP->fileId.filesetId, dirP->fileId.snapId);
  kovaNode_t *nodeP = nullptr;
  void *osNodeP = nullptr;
  FileUID found = {}, last = {};
  uint32_t gen16 = 0, lastGen16 = 0;
  // The caller searches as the cluster that owns the file system knows it.
  const auto *credP = static_cast<const ext_cred_t *>(credV);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  for (int pass = 0; err == E_OK; pass++)
  {
    // An entry that named a file gone is searched for again in full.
    LookupDetails details = kInitialLookupDetails;
    err = pass == 0 ? LookupFileFast(&kop, vfsP, dirP, nameP, credP, &found, &gen16, &details) : E_TOKEN_NEEDED;
    if (err == E_TOKEN_NEEDED)
      err = searchDir(&kop, vfsP, dirP, nameP, credP, &found, &gen16, &details);
    if (err == E_NOENT && namesSnapLink(&kop, dirP, nameP))
    {
      err = findSnapLinkDir(&kop, vfsP, dirP, osNodePP, reinterpret_cast<kovaNode_t **>(nodePP), inoP);
      return err == E_OK ? 0 : PelixToVorixErrno(err);
    }
    if (err != E_OK)
      break;
    err = kovaNode_t::findOrCreateWithAttrs(&kop, vfsP, found, &osNodeP, &nodeP, &details, attrP);
    // An entry keeps only the low 16 bits of its file's generation: a file
    // freed and made again under the same number is another file.
    if (err == E_OK && (nodeP->fileId.gen.get() & 0xFFFFu) != gen16)
    {
      (void)kovaNode_t::rele(&kop, vfsP, nodeP, 1);
      nodeP = nullptr;
      osNodeP = nullptr;
      if (attrP != nullptr)
        *attrP = cxiVattr_t{};
      err = E_NOENT;
    }
    if (err != E_NOENT)
      break;
    // The entry names a file that is gone: the name may have been removed
    // meanwhile, so the search runs again; the same entry a second time
    // is a damaged directory (and so is one that keeps naming other gone
    // files).
    if ((pass > 0 && found.inodeNum == last.inodeNum && gen16 == lastGen16) || pass >= 3)
    {
      err = E_VALIDATE;
      break;
    }
    last = found;
    lastGen16 = gen16;
    err = E_OK;
  }
  // A directory that contradicts itself is an I/O error to the caller
  // (its error-log entry is written).
  if (err == E_VALIDATE)
    return EIO;
  if (err != E_OK)
    return PelixToVorixErrno(err);
  *osNodePP = osNodeP;
  *nodePP = nodeP;
  *inoP = static_cast<int>(found.inodeNum);
  return 0;
}
