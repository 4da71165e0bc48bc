// The module's attribute change (see kxSetattr.h).
#include "qx/kernext/kxSetattr.h"

#include <errno.h>
#include <sys/stat.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxAclRead.h"
#include "qx/kernext/kxAttrRequests.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tm/Conflict.h"

namespace {

const uint32_t kPermBits = 07777u;
// The NFSv4 right that changes the owner and the group.
const uint32_t kWriteOwnerMask = 0x80000;
// Look-up flags of the exclusive lock of an attribute change.
const int kChangeLockFlags = 0x9000000;
// What the layer is told after a change: the mode (2), the owner (4), the
// times (0x20).
const unsigned long kUpdateMode = 2, kUpdateOwner = 4, kUpdateTimes = 0x20;

bool superUser(const ext_cred_t *credP)
{
  return credP->uid == 0;
}

// The check of amode against the locked file, by its ACL when it has one.
Errno accessOf(KernelOperation *kopP, OpenFile *ofP, int amode, const ext_cred_t *credP)
{
  const CachedInodeHeader &in = ofP->metadata.inode;
  if (in.extendedAcl != 0)
    return kIaccess(kopP, ofP, amode, credP, false);
  return IaccessNoAcl(kopP, in.mode & ~kModeStoredBit, in.uid, in.gid, amode, credP);
}

// A mode change of a file with an ACL: a classic ACL keeps its entries
// (the group bits are its mask); an NFSv4 ACL, which the old bits no
// longer describe once a read, write or execute bit changes, is dropped,
// and so is a directory's default ACL with it.
Errno modeChangeOfAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t perm)
{
  const CachedInodeHeader &in = ofP->metadata.inode;
  if (in.extendedAcl == 0)
    return E_OK;
  KernelAclReader reader(kopP);
  AclLocalEndian acl(nullptr, 0, false);
  Errno err = reader.read(in.extendedAcl, &acl);
  if (err != E_OK)
    return err;
  if (acl.aclVersion() == aclVersionNFSv4 && ((in.mode ^ perm) & 0777) != 0)
    kSetAclIndexes(kopP, ofP, 0, S_ISDIR(in.mode & ~kModeStoredBit) ? 0 : in.defaultAcl);
  return E_OK;
}

// Whether the file's NFSv4 ACL grants the caller the owner change (write
// owner): *grantedP false for a classic ACL or a refusal; 22 for an ACL
// that cannot be read as whole.
Errno ownerChangeGrant(KernelOperation *kopP, OpenFile *ofP, const ext_cred_t *credP, bool *grantedP)
{
  *grantedP = false;
  KernelAclReader reader(kopP);
  AclLocalEndian acl(nullptr, 0, false);
  if (reader.read(ofP->metadata.inode.extendedAcl, &acl) != E_OK || acl.aclVersion() == 0)
    return E_INVAL;
  if (acl.aclVersion() != aclVersionNFSv4)
    return E_OK;
  Errno err = aclIaccess(ofP->metadata, ofP->getInodeNum(), kopP->getSGP()->sgDesc.AclSupport, &reader, 0,
                         kWriteOwnerMask, credP);
  if (err == E_OK)
    *grantedP = true;
  return err == E_OK || err == KovaErrno(EACCES) ? E_OK : err;
}

// The new mode word: everything of the old word above the permission bits
// but the stored bit, the new permission bits, then the stored bit.  A
// caller other than the superuser loses the sticky bit on a file that is
// not a directory and set-group-id outside the file's group.
Errno changeMode(KernelOperation *kopP, OpenFile *ofP, kovaNode_t *nodeP, uint32_t mode, const ext_cred_t *credP)
{
  const CachedInodeHeader &in = ofP->metadata.inode;
  if (!superUser(credP) && credP->uid != in.uid && accessOf(kopP, ofP, 8, credP) != E_OK)
    return E_NOT_PERMITTED;
  uint32_t perm = mode & kPermBits;
  if (!superUser(credP))
  {
    if (!S_ISDIR(in.mode & ~kModeStoredBit))
      perm &= ~static_cast<uint32_t>(S_ISVTX);
    if (!isGroupMember(credP, in.gid))
      perm &= ~static_cast<uint32_t>(S_ISGID);
  }
  Errno err = modeChangeOfAcl(kopP, ofP, perm);
  if (err != E_OK)
    return err;
  kSetModeWord(kopP, ofP, (in.mode & ~kPermBits & ~kModeStoredBit) | perm | kModeStoredBit);
  (void)statUpdateOSNode(ofP, nodeP, kUpdateMode);
  return E_OK;
}

// An owner change by a caller other than the superuser takes the file's
// set-id bits (and sets the change time).  A directory keeps them: there
// set-group-id only gives new entries the directory's group, which grants
// the new group nothing.
void dropSetIds(KernelOperation *kopP, OpenFile *ofP)
{
  const uint32_t m = ofP->metadata.inode.mode;
  const uint32_t drop = S_ISDIR(m & ~kModeStoredBit) ? 0 : static_cast<uint32_t>(S_ISUID | S_ISGID);
  kSetModeWord(kopP, ofP, (m & ~drop) | kModeStoredBit);
}

// The set-id bits a write or a size change takes from a file that is not
// a directory (see SETATTR_DROP_SETIDS): of those named, set-user-id,
// and set-group-id while the group may execute.
Errno dropWritersSetIds(KernelOperation *kopP, OpenFile *ofP, kovaNode_t *nodeP, uint32_t bits)
{
  const uint32_t m = ofP->metadata.inode.mode;
  if (S_ISDIR(m & ~kModeStoredBit))
    return E_OK;
  uint32_t drop = bits & m;
  if ((m & S_IXGRP) == 0)
    drop &= ~static_cast<uint32_t>(S_ISGID);
  if (drop == 0)
    return E_OK;
  kSetModeWord(kopP, ofP, (m & ~drop) | kModeStoredBit);
  (void)statUpdateOSNode(ofP, nodeP, kUpdateMode);
  return E_OK;
}

// The owner change.  With a quota client the daemon changes the owner
// (dropping a non-root caller's set-id bits itself) and moves the file's
// usage to the new owner's and group's accounts; without one the kernel
// changes the inode itself.
Errno changeOwner(KernelOperation *kopP, OpenFile *ofP, kovaNode_t *nodeP, int flags, uint32_t uid, uint32_t gid,
                  const ext_cred_t *credP)
{
  const CachedInodeHeader &in = ofP->metadata.inode;
  const bool uidChanges = (flags & SETATTR_KEEP_UID) == 0 && uid != in.uid;
  const bool gidChanges = (flags & SETATTR_KEEP_GID) == 0 && gid != in.gid;
  const bool root = superUser(credP);
  if (!uidChanges && !gidChanges)
  {
    if (!root && credP->uid != in.uid)
      return E_NOT_PERMITTED;
    if (!root)
      dropSetIds(kopP, ofP);
    else
      kSetModeWord(kopP, ofP, in.mode | kModeStoredBit);
    (void)statUpdateOSNode(ofP, nodeP, kUpdateMode);
    return E_OK;
  }
  if (!root)
  {
    // An NFSv4 ACL may grant the change (write owner): the file may then
    // be taken over by the caller, and given a group the caller is in.
    // Otherwise, as a classic ACL grants nothing beyond them, the owner's
    // own rights: a group the owner is in, the owner kept.
    bool granted = false;
    Errno err = E_OK;
    if (in.extendedAcl != 0 && (err = ownerChangeGrant(kopP, ofP, credP, &granted)) != E_OK)
      return err;
    const bool groupAllowed = !gidChanges || isGroupMember(credP, gid);
    if (granted ? (uidChanges && uid != credP->uid) || !groupAllowed
                : credP->uid != in.uid || uidChanges || !groupAllowed)
      return E_NOT_PERMITTED;
  }
  StripeGroup *sgP = kopP->getSGP();
  if (!sgP->quClientP.isNull())
  {
    Errno err = kPVXChown(kopP, nodeP->fileId.gen.get(), ofP, flags, uid, gid, credP);
    if (err != E_OK)
      return err;
  }
  else
  {
    if (!root)
      dropSetIds(kopP, ofP);
    kSetOwner(kopP, ofP, uidChanges ? uid : in.uid, gidChanges ? gid : in.gid);
  }
  (void)statUpdateOSNode(ofP, nodeP, kUpdateOwner);
  return E_OK;
}

// changeOwner with the owner and group as the owning cluster numbers
// them: the caller's own ids given through its remapped credential.
Errno changeOwnerAs(KernelOperation *kopP, OpenFile *ofP, kovaNode_t *nodeP, int flags, uint32_t uid, uint32_t gid,
                    const ext_cred_t *ownCredP, const ext_cred_t *credP)
{
  // Every id given is the caller's number: one equal to the stored
  // number may still name another user.
  Errno err = kRemapChownIDs(ownCredP, credP, (flags & SETATTR_KEEP_UID) == 0, &uid, (flags & SETATTR_KEEP_GID) == 0,
                             &gid);
  if (err != E_OK)
    return err;
  return changeOwner(kopP, ofP, nodeP, flags, uid, gid, credP);
}

bool timeType(int type)
{
  return type == SETATTR_TIMES || type == SETATTR_STIME || type == SETATTR_TIMES_NOW;
}

}  // namespace

Errno kPVXSettime(KernelOperation *kopP, kovaVfsData_t *, const FileUID &fileId, int cmd,
                  const cxiTimeStruc_t *atimeP, const cxiTimeStruc_t *mtimeP, const cxiTimeStruc_t *ctimeP,
                  const ext_cred_t *credP, kovaNode_t *nodeP)
{
  if (fileId.snapId != 0)
    return E_NOT_PERMITTED;
  if (credP == nullptr || !timeType(cmd) || (cmd == SETATTR_TIMES && ctimeP != nullptr))
    return E_INVAL;
  WhatLocked wl;
  wl.reset();
  OpenFile *ofP = nullptr;
  Errno err = lockFile(kopP, opLockWrite, fileId, lm_xw, &ofP, &wl, kChangeLockFlags);
  if (err != E_OK)
    return err;
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  const bool mayChange = superUser(credP) || credP->uid == ofP->metadata.inode.uid;
  if (cmd == SETATTR_TIMES_NOW)
  {
    // Write access is enough to set the times to now.
    if (!mayChange && (err = accessOf(kopP, ofP, 2, credP)) != E_OK)
      err = err == KovaErrno(ENOSYS) ? err : E_NO_ACCESS;
    else
      kSetTimes(kopP, ofP, &now, &now, &now);
  }
  else if (cmd == SETATTR_TIMES)
  {
    if (!mayChange)
      err = E_NOT_PERMITTED;
    else if (atimeP != nullptr || mtimeP != nullptr)
      kSetTimes(kopP, ofP, atimeP, mtimeP, &now);
  }
  else
  {
    if (!mayChange && (err = accessOf(kopP, ofP, 2, credP)) != E_OK)
      err = err == KovaErrno(ENOSYS) ? err : E_NOT_PERMITTED;
    else
      kSetTimes(kopP, ofP, atimeP, mtimeP, ctimeP);
  }
  if (err == E_OK && nodeP != nullptr)
    (void)statUpdateOSNode(ofP, nodeP, kUpdateTimes);
  unlockFile(ofP, wl);
  return err;
}

int kovaSetattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int type, long v1, long v2, long v3,
                const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (type != SETATTR_MODE && type != SETATTR_OWNER && type != SETATTR_SIZE && !timeType(type))
    return PelixToVorixErrno(E_INVAL);
  if (type == SETATTR_SIZE && v1 == 0)
    return PelixToVorixErrno(E_INVAL);
  const long setIds = S_ISUID | S_ISGID;
  if (type == SETATTR_MODE && v2 != 0 && (v2 != SETATTR_DROP_SETIDS || (v1 & ~setIds) != 0))
    return PelixToVorixErrno(E_INVAL);
  if (nodeP->fileId.snapId != 0)
    return PelixToVorixErrno(E_SNAPSHOT_READ_ONLY);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclNone, 1);
  // The change is the caller's as the cluster that owns the file system
  // knows it, and so are the owner and group it gives.
  const ext_cred_t *ownCredP = credP;
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  // A change of a regular file other than its size opens it through the
  // daemon first, so that the oplocks held elsewhere are broken.
  BRIXVInfo *ownP = nullptr;
  if (nodeP->nType == kNodeRegularType && type != SETATTR_SIZE)
  {
    err = openForCall(&kop, vfsP, nodeP, 0, credP, &ownP);
    if (err != E_OK)
      return PelixToVorixErrno(err);
    OpenInstance *oiP = kPtr<OpenInstance>(ownP->oiP);
    OpenFile *ofP = kPtr<OpenFile>(oiP->ofP.stored());
    if (oiP->oplkMode < 2)
      err = ofP->smbOpLkLk.oplockReadWrite(oiP, opAccessWrite);
  }
  if (err == E_OK && (type == SETATTR_MODE || type == SETATTR_OWNER))
  {
    WhatLocked wl;
    wl.reset();
    OpenFile *ofP = nullptr;
    err = lockFile(&kop, opLockWrite, nodeP->fileId, lm_xw, &ofP, &wl, kChangeLockFlags);
    if (err == E_OK)
    {
      if (type == SETATTR_MODE && v2 == SETATTR_DROP_SETIDS)
        err = dropWritersSetIds(&kop, ofP, nodeP, static_cast<uint32_t>(v1));
      else if (type == SETATTR_MODE)
        err = changeMode(&kop, ofP, nodeP, static_cast<uint32_t>(v1), credP);
      else
        err = changeOwnerAs(&kop, ofP, nodeP, static_cast<int>(v1), static_cast<uint32_t>(v2),
                            static_cast<uint32_t>(v3), ownCredP, credP);
      unlockFile(ofP, wl);
    }
  }
  else if (err == E_OK && timeType(type))
    err = kPVXSettime(&kop, vfsP, nodeP->fileId, type, reinterpret_cast<const cxiTimeStruc_t *>(v1),
                      reinterpret_cast<const cxiTimeStruc_t *>(v2), reinterpret_cast<const cxiTimeStruc_t *>(v3),
                      credP, nodeP);
  else if (err == E_OK)
  {
    // The layer finds no open of the caller for a size change by name.
    int64_t size = 0;
    __builtin_memcpy(&size, reinterpret_cast<const void *>(v1), sizeof size);
    err = ftruncInternal(&kop, vfsP, nodeP, KOPEN_WRITE, size, nullptr, credP);
  }
  if (ownP != nullptr)
  {
    Errno cerr = closeForCall(&kop, vfsP, nodeP, ownP);
    if (err == E_OK)
      err = cerr;
  }
  return PelixToVorixErrno(err);
}
