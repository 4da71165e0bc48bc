// The module's ACL get and set (see kxAcl.h).
#include "qx/kernext/kxAcl.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/AclImageCodec.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl-vfs/AclPermset.h"
#include "qx/fs/acl-vfs/NFSv4Access.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxAclFormats.h"
#include "qx/kernext/kxAclNFSv4View.h"
#include "qx/kernext/kxAclRead.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tm/Conflict.h"

namespace {

const uint32_t MBPutACL = 39;
const Errno E_NO_ACL = KovaErrno(ENODATA);
const Errno E_ACL_VERSION = 709;
const Errno E_NOTDIR = 20;
// The header a get and a put read first.
const uint32_t kRequestHead = 24;
// The largest buffer a caller may hand in: the largest image as a user
// structure (its entries grow from 8 to 12 bytes there), with room for
// its header.
const uint32_t kMaxRequest = 2 * aclMaxImage + kRequestHead;
// NFSv4 masks that read and change an ACL.
const uint32_t kReadAclMask = 0x20000;
const uint32_t kWriteAclMask = 0x40000;
// The permission bits an access ACL's mode word replaces.
const uint32_t kAclModeBits = 0777;
// A get's classic-form flag is also the widening of an NFSv4 ACL's mode.
static_assert(kovaAclGetClassic == nfs4WidenEveryone);
// The file system format from which NFSv4 ACLs are stored.
const int kNFSv4FormatVersion = 800;
// The node refresh of a set: the mode and the change time.
const unsigned long kAclUpdateMask = 0x82;

// Pinned memory of the module, freed when the object goes.
struct Pinned
{
  Pinned() = default;
  explicit Pinned(uint32_t n) { (void)alloc(n); }
  ~Pinned()
  {
    if (p != nullptr)
      cxiFreePinned(p);
  }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;
  bool alloc(uint32_t n)
  {
    p = static_cast<char *>(cxiMallocPinned(n > 0 ? n : 1));
    len = p != nullptr ? n : 0;
    return p != nullptr;
  }
  char *p = nullptr;
  uint32_t len = 0;
};

bool isDir(const OpenFile *ofP)
{
  return S_ISDIR(ofP->metadata.inode.mode);
}

int32_t semanticsOf(KernelOperation *kopP)
{
  return kopP->getSGP()->sgDesc.AclSupport;
}

// A file system mounted with "noacl" neither shows nor takes ACLs.
Errno aclsMounted(KernelOperation *kopP)
{
  return kopP->getSGP()->aclEnabled != 0 ? E_OK : KovaNotSupported();
}

// Request 39: the daemon stores the image (local order, stored shape)
// and records its index in the file's inode.
Errno sendPutAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, const char *imageP, uint32_t len)
{
  traceRequestEntry(MBPutACL, len);
  KernelRequest req(kopP, MBPutACL);
  Errno err = req.err;
  auto *p = req.parms<MBPutACLParms>();
  if (err == E_OK && len > static_cast<uint32_t>(MB_ACL_AREA_BYTES))
  {
    void *bufP = req.allocBuffer(static_cast<int>(len), "kPVXPutACL buffer", &err);
    if (err == E_OK)
    {
      memcpy(bufP, imageP, len);
      p->aclP.setKernelForm(kAddr(bufP));
    }
  }
  else if (err == E_OK)
  {
    memcpy(p->aclArea, imageP, len);
    p->aclP.setKernelForm(0);
  }
  if (err == E_OK)
  {
    p->sgP = kopP->getSGP();
    p->genNum = gen;
    p->ofP = ofP;
    p->aclLen = len;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBPutACL, req.failPoint(), err);
  return err;
}

// The version of the file's access ACL (0 without one).
Errno accessAclVersion(KernelOperation *kopP, OpenFile *ofP, uint16_t *versionP)
{
  *versionP = 0;
  const uint32_t index = ofP->metadata.inode.extendedAcl;
  if (index == 0)
    return E_OK;
  KernelAclReader reader(kopP);
  AclLocalEndian acl(nullptr, 0, false);
  Errno err = reader.read(index, &acl);
  if (err != E_OK)
    return err;
  *versionP = acl.aclVersion();
  return *versionP == 0 ? E_INVAL : E_OK;
}

// What a classic get builds its answer from.
struct ClassicSource
{
  uint32_t mode = 0;
  uint16_t version = aclVersionPosix;
  uint32_t secondWord = 0;
  const AclLocalEndian *storedP = nullptr;
  const char *namedP = nullptr;  // the named entries, local order
  uint32_t namedLen = 0;
};

// The full-shape classic ACL of the source into bufP: *sizeP its size, 28
// when it does not fit.
Errno buildFullShape(const ClassicSource &s, uint8_t type, char *bufP, uint32_t bufLen, uint32_t *sizeP)
{
  const uint32_t base = calcBaseAclSize(s.storedP, s.version);
  *sizeP = base + s.namedLen;
  if (*sizeP > bufLen)
    return E_NOSPC;
  Errno err = createBaseAcl(s.mode, s.storedP, bufP, bufLen, s.version, s.secondWord);
  if (err != E_OK)
    return err;
  aclStore32(bufP, aclOffLength, *sizeP);
  bufP[aclOffKind] = static_cast<char>(type == kovaAclTypeDefault ? kovaAclTypeDefault : kovaAclTypeAccess);
  if (s.namedLen > 0)
    memcpy(bufP + base, s.namedP, s.namedLen);
  return E_OK;
}

// The file's ACL in NFSv4 transfer form into bufP (*sizeP its
// length, 28 when it does not fit).  A stored NFSv4 ACL is shown as the
// object sees it, to a caller who may read it; a classic ACL, or none, is
// translated from the mode and the stored named entries (and for a
// directory its default ACL), which needs no permission.
Errno getNFS4Acl(KernelOperation *kopP, OpenFile *ofP, char *bufP, uint32_t bufLen, uint32_t *sizeP,
                 const ext_cred_t *credP)
{
  *sizeP = 0;
  const FileMetadata &m = ofP->metadata;
  const bool dir = isDir(ofP);
  KernelAclReader reader(kopP);
  AclLocalEndian stored(nullptr, 0, false);
  Pinned access;
  if (m.inode.extendedAcl != 0)
  {
    Errno err = reader.read(m.inode.extendedAcl, &stored);
    if (err != E_OK)
      return err;
    const uint16_t version = stored.aclVersion();
    if (version == aclVersionNFSv4)
    {
      err = aclIaccess(m, ofP->getInodeNum(), semanticsOf(kopP), &reader, 0, kReadAclMask, credP);
      if (err != E_OK)
        return err;
      // The check read through the same reader: the image is read again.
      err = reader.read(m.inode.extendedAcl, &stored);
      return err != E_OK ? err : storedNFSv4ToXfer(stored, dir, bufP, bufLen, sizeP);
    }
    if (version != aclVersionPosix)
      return E_ACL_VERSION;
    // Held in this node's order while the default ACL is read.
    if (!access.alloc(stored.aclLength()))
      return E_NOMEM;
    if (reader.copyLocal(access.p, access.len) != E_OK)
      return E_VALIDATE;
  }
  const AclLocalEndian accessView(access.p, static_cast<int32_t>(access.len), false);
  const AclLocalEndian *defaultP = nullptr;
  if (dir && m.inode.defaultAcl != 0)
  {
    Errno err = reader.read(m.inode.defaultAcl, &stored);
    if (err != E_OK)
      return err;
    if (stored.aclVersion() != aclVersionPosix)
      return stored.aclVersion() == aclVersionNFSv4 ? E_INVAL : E_ACL_VERSION;
    defaultP = &stored;
  }
  return classicToNFSv4(m.inode.mode & ~kModeStoredBit, access.p != nullptr ? &accessView : nullptr, defaultP, bufP,
                        bufLen, sizeP);
}

// The classic get of type 1 or 2 into the kernel buffer.
Errno getQXAclInternal(KernelOperation *kopP, OpenFile *ofP, uint8_t type, int flags, char *bufP, uint32_t bufLen,
                       uint32_t *sizeP, const ext_cred_t *credP)
{
  *sizeP = 0;
  if (type != kovaAclTypeAccess && type != kovaAclTypeDefault)
    return E_INVAL;
  const FileMetadata &m = ofP->metadata;
  const uint32_t index = type == kovaAclTypeDefault ? m.inode.defaultAcl : m.inode.extendedAcl;
  ClassicSource s;
  s.mode = m.inode.mode;
  if (index == 0)
    return type == kovaAclTypeDefault ? E_NOENT : buildFullShape(s, type, bufP, bufLen, sizeP);
  KernelAclReader reader(kopP);
  AclLocalEndian stored(nullptr, 0, false);
  Errno err = reader.read(index, &stored);
  if (err != E_OK)
    return err;
  const uint16_t version = stored.aclVersion();
  if (version < aclVersionPosix || version > aclVersionNFSv4)
    return E_ACL_VERSION;
  if (version == aclVersionNFSv4)
  {
    // Shown classic: the base entries of the mode the NFSv4 ACL grants.
    err = aclIaccess(m, ofP->getInodeNum(), semanticsOf(kopP), &reader, 0, kReadAclMask, credP);
    if (err != E_OK)
      return err;
    err = reader.read(index, &stored);
    if (err != E_OK)
      return err;
    // The classic form's flags are the widening's: everyone's grants
    // count for the group and the owner (0x02), the group's for the
    // owner (0x08, with uid remapping, not built).
    const int widen = flags & (nfs4WidenEveryone | nfs4WidenGroup);
    s.mode = NFSv4_getMode(stored, m.inode.mode, widen);
    return buildFullShape(s, type, bufP, bufLen, sizeP);
  }
  Pinned local(stored.aclLength());
  if (local.p == nullptr)
    return E_NOMEM;
  err = reader.copyLocal(local.p, local.len);
  if (err != E_OK)
    return E_VALIDATE;
  const AclLocalEndian localView(local.p, static_cast<int32_t>(local.len), false);
  const uint32_t header = version == aclVersionRealm ? aclHeaderV2 : aclHeaderV1;
  s.version = version;
  s.secondWord = version == aclVersionRealm ? (localView.u32(aclOffExtBits) >> 16) & 0x1FF : 0;
  if (type == kovaAclTypeDefault)
    s.mode = (m.inode.mode & ~kAclModeBits) | (localView.u32(aclOffMode) & kAclModeBits);
  s.storedP = &localView;
  s.namedP = local.p + header;
  s.namedLen = local.len - header;
  return buildFullShape(s, type, bufP, bufLen, sizeP);
}

// Whether a get answers in NFSv4 form: as its flags ask, else as the file
// system's semantics say (under "all" the form the ACL is stored in).
bool nfs4FormWanted(int flags, int32_t semantics, uint16_t accessVersion)
{
  if ((flags & kovaAclGetNFSv4) != 0)
    return true;
  if ((flags & kovaAclGetClassic) != 0)
    return false;
  if ((flags & kovaAclGetStored) != 0 || semantics == aclSemanticsAll)
    return accessVersion == aclVersionNFSv4;
  return semantics == aclSemanticsNFSv4;
}

// A get on the locked file: the answer in bufP (a `kova_acl` with the
// user-structure flag), *neededP the size on 28.
Errno getQXAcl(KernelOperation *kopP, OpenFile *ofP, uint8_t type, int flags, char *bufP, uint32_t bufLen,
               uint32_t *neededP, const ext_cred_t *credP)
{
  *neededP = 0;
  const bool ownerIds = (flags & kovaAclOwnerIds) != 0;
  if (type == kovaAclTypeAccess && (flags & kovaAclGetNoBase) != 0 && ofP->metadata.inode.extendedAcl == 0)
    return E_NO_ACL;
  if (type == kovaAclTypeDefault && !isDir(ofP))
    return E_NOTDIR;
  uint16_t version = 0;
  Errno err = accessAclVersion(kopP, ofP, &version);
  if (err != E_OK)
    return err;
  if (nfs4FormWanted(flags, semanticsOf(kopP), version))
  {
    if ((flags & kovaAclUserStruct) == 0)
    {
      err = getNFS4Acl(kopP, ofP, bufP, bufLen, neededP, credP);
      return err != E_OK || ownerIds ? err : kRemapAclIdsOut(kopP, bufP, *neededP, true);
    }
    Pinned xfer(aclMaxImage);
    if (xfer.p == nullptr)
      return E_NOMEM;
    uint32_t size = 0;
    err = getNFS4Acl(kopP, ofP, xfer.p, xfer.len, &size, credP);
    if (err == E_NOSPC)
      return E_VALIDATE;
    if (err == E_OK)
      err = ownerIds ? E_OK : kRemapAclIdsOut(kopP, xfer.p, size, true);
    return err != E_OK ? err : ACL2Ext(xfer.p, size, bufP, bufLen, neededP);
  }
  flags = (flags & ~nfs4WidenGroup) | kovaAclGetClassic;
  if ((flags & kovaAclUserStruct) == 0)
  {
    uint32_t size = 0;
    err = getQXAclInternal(kopP, ofP, type, flags, bufP, bufLen, &size, credP);
    *neededP = size;
    return err != E_OK || ownerIds ? err : kRemapAclIdsOut(kopP, bufP, size, false);
  }
  Pinned full(aclMaxImage + aclHeaderV2);
  if (full.p == nullptr)
    return E_NOMEM;
  uint32_t size = 0;
  err = getQXAclInternal(kopP, ofP, type, flags, full.p, full.len, &size, credP);
  if (err == E_NOSPC)
    return E_VALIDATE;
  if (err == E_OK)
    err = ownerIds ? E_OK : kRemapAclIdsOut(kopP, full.p, size, false);
  if (err != E_OK)
    return err;
  return ACL2Ext(full.p, size, bufP, bufLen, neededP);
}

// Whether the caller may change the file's ACL: the control right (which
// the owner always holds) or, under an NFSv4 ACL, write ACL.
Errno changePermitted(KernelOperation *kopP, OpenFile *ofP, const ext_cred_t *credP)
{
  if (credP->uid == 0 || credP->uid == ofP->metadata.inode.uid)
    return E_OK;
  KernelAclReader reader(kopP);
  Errno err = aclIaccess(ofP->metadata, ofP->getInodeNum(), semanticsOf(kopP), &reader, 8, kWriteAclMask, credP);
  return err == E_OK ? E_OK : err == KovaErrno(EACCES) ? E_NOT_PERMITTED : err;
}

// Whether a normalised access ACL says no more than the mode: its header
// only, no mask and no control flags.
bool onlyTheMode(const char *aclP)
{
  const AclLocalEndian v(aclP, static_cast<int32_t>(aclLoad32(aclP, aclOffLength)), false);
  const uint32_t header = v.aclVersion() == aclVersionRealm ? aclHeaderV2 : aclHeaderV1;
  if (v.aclLength() != header || (v.u8(aclOffFlags) & aclFlagsHasMask) != 0)
    return false;
  if (v.aclVersion() == aclVersionPosix)
    return (v.u32(aclOffFlagsWord) & 0xE) == 0;
  for (uint32_t off = aclOffRealm; off < aclOffRealm + 16; off++)
    if (v.u8(off) != 0)
      return false;
  return ((v.u32(aclOffExtBits) >> 16) & 0x1FF) == 0;
}

// The classic put of an access ACL (type 1): stored unless the mode says
// it all, the mode's permission bits taken from it.
Errno putAccess(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, char *aclP, uint32_t aclLen,
                const ext_cred_t *credP)
{
  const CachedInodeHeader &in = ofP->metadata.inode;
  uint32_t newMode = in.mode & ~kModeStoredBit;
  uint32_t flagsWord = aclLoad32(aclP, aclOffFlagsWord);
  if ((flagsWord & aclFlagApplyModeHigh) != 0)
  {
    newMode = (newMode & ~0xE00u) | (aclLoad32(aclP, aclOffMode) & 0xE00u);
    aclStore32(aclP, aclOffFlagsWord, flagsWord & ~aclFlagApplyModeHigh);
  }
  if (credP->uid != 0)
  {
    if (!S_ISDIR(newMode))
      newMode &= ~static_cast<uint32_t>(S_ISVTX);
    if (!isGroupMember(credP, in.gid))
      newMode &= ~static_cast<uint32_t>(S_ISGID);
  }
  Pinned scratch(verifyQXAclScratch(aclLen));
  if (scratch.p == nullptr)
    return E_NOMEM;
  Errno err = verifyQXAcl(aclP, aclLen, scratch.p, scratch.len, kopP->getSGP()->sgDesc.curFmtVersion);
  if (err != E_OK)
    return err;
  // The mode is set before the store: the daemon writes the inode that
  // names the new list, and the mode that goes with it is in it.  A store
  // that fails puts the old mode back.
  const uint32_t oldMode = in.mode;
  newMode = (newMode & ~kAclModeBits) | (aclLoad32(aclP, aclOffMode) & kAclModeBits) | kModeStoredBit;
  if (newMode != oldMode)
    kSetModeWord(kopP, ofP, newMode);
  if (onlyTheMode(aclP))
  {
    if (in.extendedAcl != 0)
      kSetAclIndexes(kopP, ofP, 0, in.defaultAcl);
    return E_OK;
  }
  err = sendPutAcl(kopP, ofP, gen, aclP, aclLoad32(aclP, aclOffLength));
  if (err != E_OK && newMode != oldMode)
    kSetModeWord(kopP, ofP, oldMode);
  return err;
}

// getObjectRealm: the default realm of the file's access ACL when that is
// a classic list with realms, else all zero.
Errno getObjectRealm(KernelOperation *kopP, OpenFile *ofP, ext_id_t *realmP)
{
  memset(realmP, 0, sizeof *realmP);
  const uint32_t index = ofP->metadata.inode.extendedAcl;
  if (index == 0)
    return E_OK;
  KernelAclReader reader(kopP);
  AclLocalEndian acl(nullptr, 0, false);
  Errno err = reader.read(index, &acl);
  if (err == E_OK && acl.aclVersion() == aclVersionRealm)
    *realmP = acl.realm(aclOffRealm);
  return err;
}

// A caller other than root sets an access ACL only in the realm that owns
// the file, and removes one only where no realm owns it.
Errno realmPermits(KernelOperation *kopP, OpenFile *ofP, const char *aclP, uint32_t aclLen, uint8_t type,
                   const ext_cred_t *credP)
{
  if (credP->uid == 0 || (type != kovaAclTypeAccess && type != kovaAclRemoveAccess))
    return E_OK;
  ext_id_t owner;
  Errno err = getObjectRealm(kopP, ofP, &owner);
  if (err != E_OK)
    return err;
  ext_id_t mine = {};
  uint16_t version;
  memcpy(&version, aclP + aclOffVersion, sizeof version);
  if (type == kovaAclTypeAccess && version == aclVersionRealm && aclLen >= aclHeaderV2)
    memcpy(&mine, aclP + aclOffRealm, sizeof mine);
  if (type == kovaAclRemoveAccess)
    memset(&mine, 0, sizeof mine);
  return memcmp(&owner, &mine, sizeof owner) == 0 ? E_OK : E_NOT_PERMITTED;
}

// The classic put on the file locked exclusively.
Errno setQXAclInternal(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, char *aclP, uint32_t aclLen,
                       const ext_cred_t *credP)
{
  const uint8_t type = static_cast<uint8_t>(aclP[aclOffKind]);
  Errno err = realmPermits(kopP, ofP, aclP, aclLen, type, credP);
  if (err == E_OK)
    err = changePermitted(kopP, ofP, credP);
  if (err != E_OK)
    return err;
  if (semanticsOf(kopP) == aclSemanticsNFSv4 && type != kovaAclRemoveAccess && type != kovaAclRemoveDefault)
    return E_INVAL;
  uint16_t version = 0;
  if ((err = accessAclVersion(kopP, ofP, &version)) != E_OK)
    return err;
  const bool nfs4 = version == aclVersionNFSv4;
  const CachedInodeHeader &in = ofP->metadata.inode;
  StripeGroup *sgP = kopP->getSGP();
  switch (type)
  {
    case kovaAclTypeDefault:
    {
      if (!isDir(ofP))
        return E_NOTDIR;
      if (nfs4)
        return E_INVAL;
      Pinned scratch(verifyQXAclScratch(aclLen));
      if (scratch.p == nullptr)
        return E_NOMEM;
      err = verifyQXAcl(aclP, aclLen, scratch.p, scratch.len, sgP->sgDesc.curFmtVersion);
      return err != E_OK ? err : sendPutAcl(kopP, ofP, gen, aclP, aclLoad32(aclP, aclOffLength));
    }
    case kovaAclTypeAccess:
      if (nfs4 && isDir(ofP))
        return E_INVAL;
      return putAccess(kopP, ofP, gen, aclP, aclLen, credP);
    case kovaAclRemoveAccess:
      if (in.extendedAcl != 0)
        kSetAclIndexes(kopP, ofP, 0, nfs4 ? 0 : in.defaultAcl);
      return E_OK;
    case kovaAclRemoveDefault:
      if (nfs4)
        return E_INVAL;
      kSetAclIndexes(kopP, ofP, in.extendedAcl, 0);
      return E_OK;
    default:
      return E_INVAL;
  }
}

// An NFSv4 ACL in transfer form stored (the daemon keeps an
// inheritable copy for a directory) and the mode it implies set, without
// the classic list's mark (0x2000000).
Errno setNFS4Acl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, const char *xferP, uint32_t xferLen,
                 const ext_cred_t *credP)
{
  // NFSv4 ACLs are stored only on file systems of NFSv4 semantics.
  const int32_t semantics = semanticsOf(kopP);
  StripeGroup *sgP = kopP->getSGP();
  if ((semantics != aclSemanticsNFSv4 && semantics != aclSemanticsAll) ||
      sgP->sgDesc.curFmtVersion < kNFSv4FormatVersion)
    return E_INVAL;
  Errno err = changePermitted(kopP, ofP, credP);
  if (err != E_OK)
    return err;
  if (xferLen < aclXferHeader || aclLoad32(xferP, aclOffLength) != xferLen ||
      (xferLen - aclXferHeader) % aclXferEntry != 0)
    return E_INVAL;
  const uint64_t capacity = aclHeaderV4 + static_cast<uint64_t>(ace4Len) * ((xferLen - aclXferHeader) / aclXferEntry);
  if (capacity > aclMaxImage)
    return E_INVAL;
  Pinned image(static_cast<uint32_t>(capacity));
  if (image.p == nullptr)
    return E_NOMEM;
  const CachedInodeHeader &in = ofP->metadata.inode;
  const uint32_t oldMode = in.mode;
  uint32_t newMode = 0;
  err = CreateInternalACL4(xferP, xferLen, image.p, image.len, oldMode & ~kModeStoredBit, &newMode);
  if (err != E_OK)
    return err;
  if (credP->uid != 0)
  {
    if (!S_ISDIR(newMode))
      newMode &= ~static_cast<uint32_t>(S_ISVTX);
    if (!isGroupMember(credP, in.gid))
      newMode &= ~static_cast<uint32_t>(S_ISGID);
  }
  // As in the classic put the mode goes first, into the inode the daemon
  // writes with the new list's index; a failed store puts it back.
  newMode &= ~kModeStoredBit;
  if (newMode != oldMode)
    kSetModeWord(kopP, ofP, newMode);
  err = sendPutAcl(kopP, ofP, gen, image.p, image.len);
  if (err != E_OK && newMode != oldMode)
    kSetModeWord(kopP, ofP, oldMode);
  return err;
}

// A put on the locked file; bufP the caller's request of bufLen bytes,
// ownP the caller's own credential and credP the one the file system's
// cluster knows it by.
Errno setQXAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, int flags, char *bufP, uint32_t bufLen,
               const ext_cred_t *ownP, const ext_cred_t *credP)
{
  char *aclP = bufP;
  uint32_t aclLen = bufLen;
  Pinned internal((flags & kovaAclUserStruct) != 0 ? aclMaxImage : 0);
  if ((flags & kovaAclUserStruct) != 0)
  {
    if (internal.p == nullptr)
      return E_NOMEM;
    Errno err = Ext2ACL(bufP, bufLen, internal.p, internal.len, &aclLen);
    if (err != E_OK)
      return err == E_NOSPC ? E_INVAL : err;
    aclP = internal.p;
  }
  else if (aclLoad32(bufP, aclOffLength) != bufLen)
    return E_INVAL;
  const bool xfer = static_cast<uint8_t>(aclP[aclOffKind]) == aclTypeInternalNFSv4;
  if (!xfer && aclLen < kRequestHead)
    return E_INVAL;
  // The numbers stored are the owning cluster's: an id the caller's own
  // remapped credential does not give has none there, and is refused
  // rather than stored as another user's.
  if ((flags & kovaAclOwnerIds) == 0 && kAclIdsRemapped(kopP, false))
  {
    Errno err = kRemapAclIdsIn(ownP, credP, aclP, aclLen, xfer);
    if (err != E_OK)
      return err;
  }
  if (xfer)
    return setNFS4Acl(kopP, ofP, gen, aclP, aclLen, credP);
  return setQXAclInternal(kopP, ofP, gen, aclP, aclLen, credP);
}

// The caller's request: its length word first, bounded below by minLen
// (a put needs its header, a get no more than the word that receives the
// needed size), and the type (typeP may be null: a put reads it from the
// request, or from the user structure once converted; a request too short
// to hold it asks for type 0); then the whole request into pinned memory.
Errno copyInRequest(void *userBufP, uint32_t minLen, Pinned *bufP, uint8_t *typeP)
{
  char head[sizeof(uint32_t)];
  if (userBufP == nullptr)
    return E_INVAL;
  Errno err = cxiCopyIn(userBufP, head, sizeof head);
  if (err != E_OK)
    return err;
  const uint32_t len = aclLoad32(head, 0);
  if (len < minLen || len < sizeof head || len > kMaxRequest)
    return E_INVAL;
  if (!bufP->alloc(len))
    return E_NOMEM;
  if ((err = cxiCopyIn(userBufP, bufP->p, bufP->len)) != E_OK)
    return err;
  if (typeP != nullptr)
    *typeP = len > aclOffKind ? static_cast<uint8_t>(bufP->p[aclOffKind]) : 0;
  return E_OK;
}

}  // namespace

namespace {

// Whether the file's access ACL is an NFSv4 one (0 without an ACL).
Errno accessIsNFSv4(KernelOperation *kopP, OpenFile *ofP, bool *nfs4P)
{
  uint16_t version = 0;
  Errno err = accessAclVersion(kopP, ofP, &version);
  *nfs4P = version == aclVersionNFSv4;
  return err;
}

// A transfer form written on a node of the other byte order, turned into
// this node's: the header's length and version, each entry's five words.
Errno swapXferForm(char *p, uint32_t len)
{
  if (len < aclXferHeader || (len - aclXferHeader) % aclXferEntry != 0)
    return E_INVAL;
  aclStore32(p, aclOffLength, __builtin_bswap32(aclLoad32(p, aclOffLength)));
  uint16_t v;
  memcpy(&v, p + aclOffVersion, sizeof v);
  v = __builtin_bswap16(v);
  memcpy(p + aclOffVersion, &v, sizeof v);
  for (uint32_t off = aclXferHeader; off < len; off += 4)
    aclStore32(p, off, __builtin_bswap32(aclLoad32(p, off)));
  return E_OK;
}

}  // namespace

Errno getOpaqueAcl(KernelOperation *kopP, OpenFile *ofP, int section, char *bufP, uint32_t bufLen, uint32_t *sizeP,
                   const ext_cred_t *credP)
{
  *sizeP = 0;
  const CachedInodeHeader &in = ofP->metadata.inode;
  bool nfs4 = false;
  Errno err = in.extendedAcl != 0 ? accessIsNFSv4(kopP, ofP, &nfs4) : E_OK;
  if (err != E_OK)
    return err;
  const int32_t semantics = semanticsOf(kopP);
  if (section == kovaOpaqueAccessAcl)
  {
    if (in.extendedAcl == 0)
      return E_OK;
    if (semantics == aclSemanticsNFSv4 || (semantics == aclSemanticsAll && nfs4))
      return getNFS4Acl(kopP, ofP, bufP, bufLen, sizeP, credP);
    return getQXAclInternal(kopP, ofP, kovaAclTypeAccess, kovaAclGetClassic, bufP, bufLen, sizeP, credP);
  }
  if (section != kovaOpaqueDefaultAcl)
    return E_INVAL;
  // An NFSv4 ACL has no default ACL of its own to save: its inheritable
  // entries are part of it.
  if (in.defaultAcl == 0 || nfs4 || semantics == aclSemanticsNFSv4)
    return E_OK;
  return getQXAclInternal(kopP, ofP, kovaAclTypeDefault, 0, bufP, bufLen, sizeP, credP);
}

Errno putOpaqueAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, int section, char *secP, uint32_t secLen,
                   bool otherOrder, const ext_cred_t *credP)
{
  if (secP == nullptr || secLen < kRequestHead || (section != kovaOpaqueAccessAcl && section != kovaOpaqueDefaultAcl))
    return E_INVAL;
  uint32_t len = aclLoad32(secP, aclOffLength);
  uint16_t version;
  memcpy(&version, secP + aclOffVersion, sizeof version);
  if (otherOrder)
  {
    len = __builtin_bswap32(len);
    version = __builtin_bswap16(version);
  }
  const uint8_t type = static_cast<uint8_t>(secP[aclOffKind]);
  if (len < kRequestHead || len > secLen)
    return E_INVAL;
  const bool typeFits = section == kovaOpaqueAccessAcl
                          ? type == kovaAclTypeAccess || type == aclTypeInternalNFSv4
                          : type == kovaAclTypeDefault;
  // Only the versions the conversion knows are converted.
  if (!typeFits || (version != aclVersionPosix && version != aclVersionRealm && version != aclVersionNFSv4) ||
      (version == aclVersionNFSv4) != (type == aclTypeInternalNFSv4))
    return E_INVAL;
  if (otherOrder)
  {
    Errno err = version == aclVersionNFSv4 ? swapXferForm(secP, len) : byteSwapAcl(secP, len, nullptr);
    if (err != E_OK)
      return E_INVAL;
  }
  if (version == aclVersionNFSv4)
    return setNFS4Acl(kopP, ofP, gen, secP, len, credP);
  // A classic ACL replaces an NFSv4 one, which goes first.
  const CachedInodeHeader &in = ofP->metadata.inode;
  bool nfs4 = false;
  Errno err = in.extendedAcl != 0 ? accessIsNFSv4(kopP, ofP, &nfs4) : E_OK;
  if (err != E_OK)
    return err;
  if (nfs4)
  {
    // What the put would refuse is refused before the NFSv4 ACL goes.
    if (semanticsOf(kopP) == aclSemanticsNFSv4)
      return E_INVAL;
    if ((err = changePermitted(kopP, ofP, credP)) != E_OK)
      return err;
    kSetAclIndexes(kopP, ofP, in.extendedAcl, 0);
    kSetAclIndexes(kopP, ofP, 0, 0);
  }
  return setQXAclInternal(kopP, ofP, gen, secP, len, credP);
}

Errno removeOpaqueAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, int section, const ext_cred_t *credP)
{
  const CachedInodeHeader &in = ofP->metadata.inode;
  if (section == kovaOpaqueDefaultAcl)
  {
    // An NFSv4 ACL keeps its own inheritable part; nothing else to take.
    bool nfs4 = false;
    Errno err = in.extendedAcl != 0 ? accessIsNFSv4(kopP, ofP, &nfs4) : E_OK;
    if (err != E_OK || nfs4 || in.defaultAcl == 0)
      return err;
  }
  else if (section != kovaOpaqueAccessAcl)
    return E_INVAL;
  else if (in.extendedAcl == 0)
    return E_OK;
  char request[aclHeaderV2] = {};
  aclStore32(request, aclOffLength, sizeof request);
  request[aclOffKind] = static_cast<char>(section == kovaOpaqueAccessAcl ? kovaAclRemoveAccess : kovaAclRemoveDefault);
  return setQXAclInternal(kopP, ofP, gen, request, sizeof request, credP);
}

int kovaGetAcl(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, void *userBufP, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (nodeP->fileId.snapId == SNAPID_SNAPLINK)
    return PelixToVorixErrno(E_NO_ACL);
  Pinned buf;
  Pinned *bufP = &buf;
  uint8_t type = 0;
  Errno err = copyInRequest(userBufP, sizeof(uint32_t), bufP, &type);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  if (type == 0)
    type = kovaAclTypeAccess;
  KernelOperation kop;
  err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err == E_OK)
    err = aclsMounted(&kop);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  uint32_t needed = 0;
  if (err == E_OK)
  {
    WhatLocked wl;
    wl.reset();
    OpenFile *ofP = nullptr;
    err = lockFile(&kop, opLockRead, nodeP->fileId, lm_ro, &ofP, &wl, 0);
    if (err == E_OK)
    {
      err = getQXAcl(&kop, ofP, type, flags, bufP->p, bufP->len, &needed, credP);
      unlockFile(ofP, wl);
    }
  }
  if (err == E_NOSPC)
    aclStore32(bufP->p, 0, needed);
  if (err == E_OK || err == E_NOSPC)
  {
    const uint32_t answer = aclLoad32(bufP->p, 0);
    Errno cerr = cxiCopyOut(bufP->p, userBufP, answer < bufP->len ? answer : bufP->len);
    if (cerr != E_OK)
      err = cerr;
  }
  return PelixToVorixErrno(err);
}

int kovaPutAcl(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, void *userBufP, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (nodeP->fileId.snapId != 0)
    return PelixToVorixErrno(E_SNAPSHOT_READ_ONLY);
  Pinned buf;
  Pinned *bufP = &buf;
  // An NFSv4 ACL without entries is a 7-byte transfer form, or a 20-byte
  // user structure; a classic request needs its whole header (below).
  Errno err = copyInRequest(userBufP, aclXferHeader, bufP, nullptr);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  KernelOperation kop;
  err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclNone, 1);
  if (err == E_OK)
    err = aclsMounted(&kop);
  ext_cred_t mapped;
  const ext_cred_t *ownP = credP;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err == E_OK)
  {
    WhatLocked wl;
    wl.reset();
    OpenFile *ofP = nullptr;
    err = lockFile(&kop, opLockWrite, nodeP->fileId, lm_xw, &ofP, &wl, 0);
    if (err == E_OK)
    {
      err = setQXAcl(&kop, ofP, nodeP->fileId.gen.get(), flags, bufP->p, bufP->len, ownP, credP);
      if (err == E_OK)
        (void)statUpdateOSNode(ofP, nodeP, kAclUpdateMask);
      unlockFile(ofP, wl);
    }
  }
  return PelixToVorixErrno(err);
}
