// The module's file-control entry (see kxFattr.h).  Every call takes its
// work area from the operation's auxiliary stack, checks the caller, the
// node and the open, runs one command and gives back at the exit whatever
// the command locked.  DMAPI events are not raised: no file system has a
// DMAPI event gate yet.
#include "qx/kernext/kxFattr.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxAclRead.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxAttrRequests.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDirectives.h"
#include "qx/kernext/kxDmNospaceEvent.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpaqueAttrs.h"
#include "qx/kernext/kxRemoteStat.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxFileset.h"
#include "qx/kernext/kxFsHandle.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxIReadX.h"
#include "qx/kernext/kxInodeScan.h"
#include "qx/kernext/kxLockPerf.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxReaddir.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxSetattr.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/kxXAttr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/nfs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_TOO_BIG = 7;
const Errno E_NO_POOLS = 236;
// A by-inode record without its magic.
const Errno E_BAD_IFILE = 192;
// A scan record without its magic.
const Errno E_BAD_ISCAN = 191;
// A directory entry record of a version this module does not know.
const Errno E_BAD_DIRENT_VERSION = 236;
const Errno E_NOT_DIR = 20;
// A create record of a version this module does not know, with a wrong
// checksum, or marked as an inode that failed validation.
const Errno E_BAD_IATTR_VERSION = 236;
const Errno E_BAD_IATTR_CHECKSUM = 193;
const Errno E_IO = 5;
const Errno E_NAME_TOO_LONG = 86;
// The open flags of a directory entry's create: create, exclusive,
// write.
const int kDirEntryFlags = 0xC2;
// The node type of a directory.
const uint32_t kNodeDirType = 2;
const uint32_t kRootInode = 3;
// Inode numbers above this name the root directory of a snapshot.
const uint32_t kSnapRootBase = 0xFFFF0000u;
// Open flags of a by-inode open that ask for a new inode.
const uint32_t kIopenCreate = 0x40 | 0x200;
// The most one by-inode read moves per call; the rest is the caller's
// next call.
const uint64_t kMaxInodeRead = 0x7FFFF000u;
const int kWorkBytes = 1624;
const int kNameBytes = 256;
// Look-up flags of the commands' read and write locks, and of the remote
// stat's read lock.
const int kReadLockFlags = 0x8000000;
const int kWriteLockFlags = 0x9000000;
const int kRemoteStatLockFlags = 0x7000000;
// The permission bit of write access in an access request.
const int kWriteAccess = 2;
// The node refresh after a blob put: the mode and the change time.
const unsigned long kOpaqueUpdateMask = 0x82;

// The call's scratch area: the records copied in, the name buffer and
// what the call holds.
struct FattrWork
{
  union
  {
    int32_t buffering;
    cxiStatFsPoolArgs_t pool;
    kovaPreallocArgs prealloc;
    xattrsparms attrs;
    kova_restore_ids restore;
    kova_fssnap_handle handle;
    qxLockPerf lockPerf;
    kova_ifile ifile;
    kova_iscan scan;
  } in;
  kova_idirent dirent;
  kova_iattr iattr;
  kova_statfspool_rec rec;
  char name[kNameBytes];
  OpenFile *ofP;
  WhatLocked wl;
  bool vinfoLocked;
  // The node a by-inode command found, with the reference it holds.
  kovaNode_t *byInodeP;
  void *byInodeOSNodeP;
  // The NFS cache's open the command borrowed for the node, given back
  // when the command ends.
  BRIXVInfo *nfsVinfoP;
};
static_assert(sizeof(FattrWork) <= kWorkBytes && kWorkBytes % 8 == 0);

Errno copyIn(const void *userP, void *kernP, unsigned long len)
{
  return userP == nullptr ? E_INVAL : cxiCopyIn(userP, kernP, len);
}

void *userAddr(uint32_t a)
{
  return reinterpret_cast<void *>(static_cast<uintptr_t>(a));
}

// The stripe group's pool slots, or null (*nP 0) when its table is not a
// sound one in the segment.
const SGPoolData *poolSlots(const StripeGroup *sgP, int *nP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  *nP = 0;
  if (d.maxSGPoolItems <= 0 || d.maxSGPoolItems > MaxSGPoolItems)
    return nullptr;
  const SGPoolData *p =
      daemonRecord<SGPoolData>(d.poolDataP, static_cast<uint64_t>(d.maxSGPoolItems) * sizeof(SGPoolData));
  if (p != nullptr)
    *nP = d.maxSGPoolItems;
  return p;
}

// The slot a pool id names when that pool is in use, else null.
const SGPoolData *poolOf(const SGPoolData *slots, int n, int32_t poolId)
{
  const int slot = poolId & 0xFFFF;
  if (slots == nullptr || poolId < 0 || slot >= n || slots[slot].poolId != poolId ||
      slots[slot].poolStatus == PoolNotInUse)
    return nullptr;
  return &slots[slot];
}

bool poolValid(const SGPoolData *slots, int n, int i)
{
  if (slots[i].poolStatus == PoolNotInUse || slots[i].poolId < 0)
    return false;
  const int index = slots[i].poolId & 0xFFFF;
  return index < n && slots[index].poolStatus == PoolValid;
}

// The pools in use whose record is valid.
int poolsInUse(const SGPoolData *slots, int n)
{
  int count = 0;
  for (int i = 0; slots != nullptr && i < n; i++)
    if (poolValid(slots, n, i))
      count++;
  return count;
}

// The id of the next pool in use after poolId, -1 when none is left.
int32_t nextPoolId(const SGPoolData *slots, int n, int32_t poolId)
{
  const int from = poolId < 0 ? 0 : (poolId & 0xFFFF) + 1;
  for (int i = from; slots != nullptr && i < n; i++)
    if (slots[i].poolStatus != PoolNotInUse && slots[i].poolId >= 0)
      return slots[i].poolId;
  return -1;
}

uint64_t nonNegative(int64_t v)
{
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// One pool's record from its slot and the published free counters; the
// file system's descriptor mutex held.  *nextP the next pool's id.
void fillPoolRecord(const StripeGroup *sgP, const SGPoolData *slots, int n, int32_t poolId,
                    kova_statfspool_rec *recP, int32_t *nextP)
{
  __builtin_memset(recP, 0, sizeof *recP);
  const StripeGroupDesc &d = sgP->sgDesc;
  const SGPoolData *p = poolOf(slots, n, poolId);
  if (p != nullptr)
  {
    recP->totalDataBlocks = nonNegative(p->nFullBlocks);
    recP->totalMetaBlocks = nonNegative(p->nMFullBlocks);
    recP->flags = (p->nDataDisks > 0 ? kPoolHoldsData : 0) | (p->nMetadataDisks > 0 ? kPoolHoldsMetadata : 0);
  }
  const int slot = poolId & 0xFFFF;
  if (!sgP->allocSetP.isNull() && poolId >= 0 && slot < StripeGroup::kStatPools)
  {
    int64_t c[4];
    for (int k = 0; k < 4; k++)
      c[k] = __atomic_load_n(&sgP->statPoolFree[slot][k], __ATOMIC_RELAXED);
    recP->freeDataBlocks = poolFreeBlocks(c[0], c[1], recP->totalDataBlocks, d.subblocksPerFullBlock);
    recP->freeMetaBlocks = poolFreeBlocks(c[2], c[3], recP->totalMetaBlocks, d.subblocksPerFullBlock);
  }
  recP->availDataBlocks = recP->freeDataBlocks;
  recP->blockSize = d.fullBlockSize > 0 ? static_cast<uint32_t>(d.fullBlockSize) : 0;
  recP->minusOne = -1;
  recP->poolId = poolId;
  recP->subblockSize = d.subblockSize > 0 ? static_cast<uint32_t>(d.subblockSize) : 0;
  *nextP = nextPoolId(slots, n, poolId);
}

class FattrCall
{
 public:
  FattrCall(kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int openFlags, int cmd, void *dataP,
            const ext_cred_t *credP)
      : vfsP(vfsP), nodeP(nodeP), vinfoP(vinfoP), openFlags(openFlags), cmd(cmd), dataP(dataP), credP(credP)
  {
  }
  Errno run(int *resultP);
  // The OS node a by-inode command left referenced, which the caller
  // releases once the call's operation has ended; null when none.
  void *heldOSNode() const { return heldOSNodeP; }

 private:
  Errno enter();
  void leave();
  Errno runCommand();
  Errno lockRead(int flags = kReadLockFlags)
  {
    return lockFile(&kop, opLockRead, nodeP->fileId, lm_ro, &w->ofP, &w->wl, flags);
  }
  Errno lockWrite() { return lockFile(&kop, opLockWrite, nodeP->fileId, lm_xw, &w->ofP, &w->wl, kWriteLockFlags); }
  Errno writeAccess();
  Errno xattrCommand();
  Errno statFsPool();
  Errno poolName();
  Errno prealloc();
  Errno ioHints();
  Errno dropVinfo();
  Errno restoreControl();
  Errno syncOne(uint32_t flags, const FsSnapId *idP);
  Errno iopen();
  Errno dirBlock();
  Errno inodeOpen();
  Errno inodeClose();
  Errno inodeTransfer(bool write);
  Errno inodeReadlink();
  Errno inodeGetAttrs();
  Errno inodePutAttrs();
  Errno setDirEntry();
  Errno inodeCreate(uint32_t ino, uint32_t flags);
  Errno scanName(bool pool);
  Errno ifileIn();
  Errno openByInode();
  Errno borrowNFS(int32_t mode);
  Errno transferred(const cxiUio_t &uio, int32_t asked);
  Errno openWithUio(cxiUio_t *uioP, cxiIovec_t *iovP);
  bool readOnlyMount() const { return (vfsP->flags & VFS_READONLY) != 0; }

  KernelOperation kop;
  FattrWork *w = nullptr;
  bool begun = false;
  kovaVfsData_t *vfsP;
  kovaNode_t *nodeP;
  BRIXVInfo *vinfoP;
  int openFlags;
  int cmd;
  void *dataP;
  const ext_cred_t *credP;
  ext_cred_t mappedCred = {};
  void *heldOSNodeP = nullptr;
};

// Whether inode n is one of the quota files the descriptor names: the
// by-inode command opens none of them, as it opens none of the file
// system's own files.
bool quotaFileNumber(const StripeGroupDesc &d, uint32_t n)
{
  for (int32_t q : {d.userQFInode, d.groupQFInode, d.filesetQFInode})
    if (q > 0 && static_cast<uint32_t>(q) == n)
      return true;
  return false;
}

// Whether inode n of snapshot snapId may name a user's file: below the
// file system's inodes, none of its own files, of a snapshot that exists.
bool userFileNumber(StripeGroup *sgP, uint32_t n, int32_t snapId)
{
  return n > 2 && static_cast<int64_t>(n) < sgP->sgDesc.maxInodes && !sgP->isMetadataFileNumber(n, snapId) &&
         !quotaFileNumber(sgP->sgDesc, n) && sgP->isSnapshotValid(snapId);
}

// Whether a command changes the file system (refused on a read-only
// mount).
bool writesFile(int cmd)
{
  return cmd == PREALLOCATE_FILE || cmd == XATTR_SET || cmd == KOVA_IWRITE || cmd == KOVA_IWRITEX ||
         cmd == KOVA_IPUT_ATTRS || cmd == SET_DIR_ENTRY || cmd == PUT_ALL_ATTRS;
}


Errno FattrCall::enter()
{
  const bool regular = nodeP->nType == kNodeRegularType;
  Errno err = fattrEntryRefusal(cmd, regular, nodeP->fileId.snapId == SNAPID_SNAPLINK, cxiIsSuperUser() != 0);
  if (err != E_OK)
    return err;
  err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | (writesFile(cmd) ? KOP_CHECK_WRITE : 0), PudDeclNone, 1);
  if (err != E_OK)
    return err;
  begun = true;
  if (vinfoP != nullptr)
  {
    vinfoLock(vinfoP);
    w->vinfoLocked = true;
    if (isStaleMountVersion(vfsP, vinfoP) || vinfoP->disconnected != 0)
      return E_STALE;
  }
  // Served for the caller as the cluster that owns the file system
  // knows it.
  err = kCheckCredRemap(&kop, credP, &mappedCred, &credP);
  if (err != E_OK)
    return err;
  if (vinfoP == nullptr && fattrCommandInfo(cmd).needsVinfo)
    return E_INVAL;
  return E_OK;
}

void FattrCall::leave()
{
  if (w->ofP != nullptr)
    unlockFile(w->ofP, w->wl);
  if (w->vinfoLocked)
    vinfoUnlock(vinfoP);
}

Errno FattrCall::run(int *resultP)
{
  w = static_cast<FattrWork *>(kop.auxStackAlloc(kWorkBytes));
  __builtin_memset(w, 0, sizeof *w);
  w->wl.reset();
  Errno err = enter();
  if (err == E_OK)
    err = runCommand();
  leave();
  // The borrowed open goes back before the node's reference: the node's
  // last reference closes an entry nobody borrows.
  if (w->nfsVinfoP != nullptr)
    (void)ReleaseNFS(w->byInodeOSNodeP);
  heldOSNodeP = w->byInodeOSNodeP;
  // The inode-scan family and unknown numbers also hand the result back
  // through the result word.
  const FattrCommandInfo info = fattrCommandInfo(cmd);
  const bool scanResult = (cmd >= GET_INODE_BLOCK && cmd <= 35) || (cmd >= 37 && cmd <= KOVA_IPUT_ATTRS) ||
                          cmd == KOVA_IWRITEX;
  if (resultP != nullptr && (scanResult || !info.known))
  {
    int32_t word = err;
    Errno cerr = cxiCopyOut(&word, resultP, sizeof word);
    if (cerr != 0)
      err = cerr;
  }
  kop.auxStackFree(kWorkBytes);
  return err;
}

// Unless the file was opened for writing, the caller needs write access
// to the locked file, by its ACL when it has one.
Errno FattrCall::writeAccess()
{
  if ((openFlags & kFattrOpenWrite) != 0)
    return E_OK;
  const CachedInodeHeader &in = w->ofP->metadata.inode;
  if (in.extendedAcl != 0)
    return kIaccess(&kop, w->ofP, kWriteAccess, credP, false);
  return IaccessNoAcl(&kop, in.mode & ~kModeStoredBit, in.uid, in.gid, kWriteAccess, credP);
}

Errno FattrCall::xattrCommand()
{
  StripeGroup *sgP = kop.getSGP();
  if (sgP != nullptr && sgP->xattrEnabled == 0)
    return KovaNotSupported();
  // A snapshot's files are read-only for everyone, their attributes too.
  if (cmd == XATTR_SET && nodeP->fileId.snapId != 0)
    return E_READ_ONLY_FS;
  Errno err = cmd == XATTR_SET ? lockWrite() : lockRead();
  if (err == E_OK && cmd == XATTR_SET)
    err = writeAccess();
  if (err != E_OK)
    return err;
  if (cmd == XATTR_LIST)
    return kPVXXAttrList(&kop, w->ofP, dataP, credP);
  if (cmd == XATTR_GET)
    return kPVXXAttrGet(&kop, w->ofP, dataP, credP);
  return kPVXXAttrSet(&kop, w->ofP, dataP, credP);
}

Errno FattrCall::statFsPool()
{
  cxiStatFsPoolArgs_t &a = w->in.pool;
  Errno err = copyIn(dataP, &a, sizeof a);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = kop.getSGP();
  if (sgP->sgDesc.curFmtVersion <= kLastFormatWithoutPools)
    return E_NO_POOLS;
  if (a.count <= 0)
  {
    err = sgP->descMutex.kAcquire();
    if (err != E_OK)
      return err;
    int n = 0;
    const SGPoolData *slots = poolSlots(sgP, &n);
    a.count = poolsInUse(slots, n);
    sgP->descMutex.release();
    a.poolId = 0;
    return cxiCopyOut(&a, dataP, sizeof a);
  }
  int32_t poolId = a.poolId;
  int32_t done = 0;
  uint32_t bufP = a.bufP;
  uint32_t bufLen = a.bufLen;
  // No record is written for pools past the last one.
  while (done < a.count && poolId != -1)
  {
    int32_t next = -1;
    err = sgP->descMutex.kAcquire();
    if (err != E_OK)
      return err;
    int n = 0;
    const SGPoolData *slots = poolSlots(sgP, &n);
    fillPoolRecord(sgP, slots, n, poolId, &w->rec, &next);
    sgP->descMutex.release();
    if (bufLen < sizeof w->rec)
      return E_TOO_BIG;
    err = cxiCopyOut(&w->rec, userAddr(bufP), sizeof w->rec);
    if (err != E_OK)
      return err;
    bufP += sizeof w->rec;
    bufLen -= sizeof w->rec;
    done++;
    poolId = next;
  }
  a.poolId = poolId;
  a.count = done;
  return cxiCopyOut(&a, dataP, sizeof a);
}

Errno FattrCall::poolName()
{
  cxiStatFsPoolArgs_t &a = w->in.pool;
  Errno err = copyIn(dataP, &a, sizeof a);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = kop.getSGP();
  if (sgP->sgDesc.curFmtVersion <= kLastFormatWithoutPools)
    return E_NO_POOLS;
  err = sgP->descMutex.kAcquire();
  if (err != E_OK)
    return err;
  const int len = copyPoolNameHeld(sgP, a.poolId, w->name, kNameBytes);
  sgP->descMutex.release();
  if (len < 0)
    return E_INVAL;
  if (a.bufLen < static_cast<uint32_t>(len) + 1)
    return E_TOO_BIG;
  return cxiCopyOut(w->name, userAddr(a.bufP), static_cast<unsigned long>(len) + 1);
}

Errno FattrCall::prealloc()
{
  kovaPreallocArgs &a = w->in.prealloc;
  Errno err = copyIn(dataP, &a, sizeof a);
  if (err != E_OK)
    return err;
  err = checkPreallocArgs(a);
  if (err != E_OK || a.length == 0)
    return err;
  if ((openFlags & kFattrOpenWrite) == 0)
    return E_NO_ACCESS;
  // The record's lock is not held across the daemon's request.
  err = dropVinfo();
  if (err != E_OK)
    return err;
  return dmNospaceAfter(&kop, kPVXPreAlloc(&kop, vinfoP, openFlags, a.start, a.length, credP), false, nullptr);
}

// The open's record given up before a daemon request: 52 when its mount
// version is stale.
Errno FattrCall::dropVinfo()
{
  const bool stale = isStaleMountVersion(vfsP, vinfoP);
  vinfoUnlock(vinfoP);
  w->vinfoLocked = false;
  return stale ? E_STALE : E_OK;
}

// The directive buffer's records ask the daemon and lock the file: the
// open's record is not held across them.
Errno FattrCall::ioHints()
{
  if (vinfoP->viIsNFS != 0 || vinfoP->oiP == 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED)
    return E_INVAL;
  Errno err = dropVinfo();
  if (err != E_OK)
    return err;
  return processFcntlRequest(&kop, nodeP, vinfoP, kPtr<OpenInstance>(vinfoP->oiP), dataP, credP);
}

Errno FattrCall::syncOne(uint32_t flags, const FsSnapId *idP)
{
  uint32_t words[kRControlWords];
  fillRControl(words, flags, idP);
  return kPVXSyncOneFS(&kop, kop.getSGP(), words);
}

// The file a by-inode command names in the caller's record (copied into
// the work area), found or made as a node with one reference.  The
// caller's numbers are checked first: the file system's own files and
// numbers beyond its inodes are no file (2), and so is a snapshot that
// does not exist.
Errno FattrCall::iopen()
{
  Errno err = ifileIn();
  if (err != E_OK)
    return err;
  kova_ifile &f = w->in.ifile;
  const int32_t snapId = static_cast<int32_t>(static_cast<uint32_t>(f.snapId));
  if (!userFileNumber(kop.getSGP(), f.ino, snapId))
    return E_NOENT;
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(f.ino), snapId);
  err = kovaNode_t::findOrCreateWithAttrs(&kop, vfsP, id, &w->byInodeOSNodeP, &w->byInodeP, nullptr);
  // The node found stays referenced until the call ends, also when it is
  // not the file the caller means.
  if (err == E_OK && !genMatches(f.ino == kRootInode ? 1u : f.gen, w->byInodeP->fileId.gen.get()))
    err = E_NOENT;
  return err;
}

// iopen for a by-inode command: the open's record is only the caller's
// way in, its lock is not held across the daemon's requests of the
// look-up and of the command.
Errno FattrCall::openByInode()
{
  Errno err = dropVinfo();
  return err != E_OK ? err : iopen();
}

// The record after a transfer of `asked` bytes: the request's offset and
// the bytes it moved, copied back to the caller.
Errno FattrCall::transferred(const cxiUio_t &uio, int32_t asked)
{
  kova_ifile &f = w->in.ifile;
  f.offset = static_cast<uint64_t>(uio.uio_offset);
  f.length = static_cast<uint64_t>(asked - uio.uio_resid);
  return cxiCopyOut(&f, dataP, sizeof f);
}

// The caller's by-inode record copied into the work area: 22 without
// one, 192 when it lacks its magic.
Errno FattrCall::ifileIn()
{
  if (dataP == nullptr)
    return E_INVAL;
  kova_ifile &f = w->in.ifile;
  Errno err = copyIn(dataP, &f, sizeof f);
  if (err != E_OK)
    return err;
  if (f.magic != kIfileMagic)
    return E_BAD_IFILE;
  f.nodeHandle = 0;
  return E_OK;
}

// The file of the record found (openByInode) and a request over the
// caller's buffer of the record: its offset, its length (at most
// kMaxInodeRead; the caller sees what moved).
Errno FattrCall::openWithUio(cxiUio_t *uioP, cxiIovec_t *iovP)
{
  Errno err = openByInode();
  if (err != E_OK)
    return err;
  const kova_ifile &f = w->in.ifile;
  if (f.offset > static_cast<uint64_t>(INT64_MAX))
    return E_INVAL;
  const uint64_t len = f.length < kMaxInodeRead ? f.length : kMaxInodeRead;
  *iovP = cxiIovec_t{userAddr(f.bufP), static_cast<unsigned long>(len)};
  *uioP = cxiUio_t{};
  uioP->uio_iov = iovP;
  uioP->uio_iovcnt = 1;
  uioP->uio_resid = static_cast<int32_t>(len);
  uioP->uio_offset = static_cast<int64_t>(f.offset);
  return E_OK;
}

// KOVA_IOPEN with create: the inode ino made (or brought up to date, or
// replaced, as the flags ask) by the daemon from the caller's attribute
// record, with the caller's link target; the call's node must be a
// directory.  The record must name the inode the call checked: the
// daemon makes the record's inode, and one the call did not check must
// not be made.  The record shows the new generation, mode and size.
Errno FattrCall::inodeCreate(uint32_t ino, uint32_t flags)
{
  kova_ifile &f = w->in.ifile;
  if (f.attrP == 0)
    return E_INVAL;
  kova_iattr &ia = w->iattr;
  Errno err = copyIn(userAddr(f.attrP), &ia, sizeof ia);
  if (err != E_OK)
    return err;
  if (ia.ia_version != kIattrVersion)
    return E_BAD_IATTR_VERSION;
  if (!iattrChecksumOK(ia))
    return E_BAD_IATTR_CHECKSUM;
  if ((ia.ia_flags & IA_INVALID) != 0)
    return E_IO;
  if (ia.ia_inode != ino)
    return E_INVAL;
  if (nodeP->nType != kNodeDirType)
    return E_NOT_DIR;
  char *targetP = nullptr;
  if (f.targetP != 0)
  {
    // At most kMaxByInodeTargetLen bytes and the zero, in pinned memory.
    targetP = static_cast<char *>(cxiMallocPinned(kMaxByInodeTargetLen + 1));
    if (targetP == nullptr)
      return E_NOMEM;
    unsigned long copied = 0;
    const int rc = cxiCopyInstr(userAddr(f.targetP), targetP, kMaxByInodeTargetLen + 1, &copied);
    if (rc != 0 || __builtin_memchr(targetP, '\0', kMaxByInodeTargetLen + 1) == nullptr)
    {
      cxiFreePinned(targetP);
      return rc == 0 || rc == ENAMETOOLONG ? E_NAME_TOO_LONG : rc;
    }
  }
  err = kPVXCreateMix(&kop, nodeP->fileId, nullptr, static_cast<int>(flags), credP, targetP, &ia);
  if (targetP != nullptr)
    cxiFreePinned(targetP);
  if (err != E_OK)
    return err;
  f.gen = ia.ia_gen;
  f.mode = ia.ia_mode;
  f.fileSize = ia.ia_size;
  return cxiCopyOut(&f, dataP, sizeof f);
}

// KOVA_IOPEN: whether the record's inode is a file in use, with its
// generation, mode and size returned in the record, or, with create in
// the flags, the inode made from the caller's attribute record.
Errno FattrCall::inodeOpen()
{
  Errno err = dropVinfo();
  if (err == E_OK)
    err = ifileIn();
  if (err != E_OK)
    return err;
  kova_ifile &f = w->in.ifile;
  static const uint32_t kAccess[4] = {0x1, 0x2, 0x3, 0x0};
  const uint32_t flags = (f.openFlags & ~3u) | kAccess[f.openFlags & 3u];
  const bool create = (flags & kIopenCreate) != 0;
  const int32_t snapId = static_cast<int32_t>(static_cast<uint32_t>(f.snapId));
  uint32_t ino = f.ino;
  if (ino > kSnapRootBase)
  {
    if (ino != kSnapRootBase + (static_cast<uint32_t>(f.snapId) & 0xFFFFu))
      return E_INVAL;
    ino = kRootInode;
  }
  if (!userFileNumber(kop.getSGP(), ino, snapId))
    return create ? E_NOSPC : E_NOENT;
  if (create)
    return inodeCreate(ino, flags);
  err = lockFile(&kop, opLockRead, FileUID::anyGeneration(static_cast<int32_t>(ino), snapId), lm_ro, &w->ofP,
                 &w->wl, kReadLockFlags);
  if (err != E_OK)
    return err;
  const CachedInodeHeader &in = w->ofP->metadata.inode;
  f.gen = in.generation.gen.get();
  f.mode = in.mode & ~kModeStoredBit;
  const int64_t size = __atomic_load_n(&in.fileSize, __ATOMIC_RELAXED);
  f.fileSize = static_cast<uint64_t>(size);
  const int64_t blockSize = kop.getSGP()->sgDesc.fullBlockSize;
  // The block hint stays the caller's only for a regular file of more
  // than one block.
  if (!(S_ISREG(f.mode) && size > blockSize && in.getStatus() != INODE_DELETED))
    f.blockHint = -1;
  return cxiCopyOut(&f, dataP, sizeof f);
}

// KOVA_ICLOSE: with an attribute record the file's three times are set
// from it (the current time for each whose seconds are 0); the record
// is handed back either way.
Errno FattrCall::inodeClose()
{
  Errno err = dropVinfo();
  if (err == E_OK)
    err = ifileIn();
  if (err != E_OK || w->in.ifile.attrP == 0)
    return err != E_OK ? err : cxiCopyOut(&w->in.ifile, dataP, sizeof w->in.ifile);
  kova_ifile &f = w->in.ifile;
  kova_iattr ia;
  err = copyIn(userAddr(f.attrP), &ia, sizeof ia);
  if (err != E_OK)
    return err;
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  auto timeOf = [&now](uint32_t sec, uint32_t nsec) {
    return sec == 0 ? now : cxiTimeStruc_t{static_cast<decltype(now.tv_sec)>(sec), static_cast<decltype(now.tv_nsec)>(nsec)};
  };
  const cxiTimeStruc_t a = timeOf(ia.ia_atime[0], ia.ia_atime[1]);
  const cxiTimeStruc_t m = timeOf(ia.ia_mtime[0], ia.ia_mtime[1]);
  const cxiTimeStruc_t c = timeOf(ia.ia_ctime[0], ia.ia_ctime[1]);
  const int32_t snapId = static_cast<int32_t>(static_cast<uint32_t>(f.snapId));
  if (!userFileNumber(kop.getSGP(), f.ino, snapId))
    return E_NOENT;
  // The generation is checked as for the other by-inode commands: times
  // are never set on a file that reused the inode.
  FileUID id = FileUID::anyGeneration(static_cast<int32_t>(f.ino), snapId);
  id.gen = Be32(f.ino == kRootInode ? 1u : f.gen);
  err = kPVXSettime(&kop, vfsP, id, SETATTR_STIME, &a, &m, &c, credP, nullptr);
  return err != E_OK ? err : cxiCopyOut(&f, dataP, sizeof f);
}

// The node's open of the NFS cache borrowed for this call, with the
// access bits of mode (1 read, 2 write); the call gives it back.
Errno FattrCall::borrowNFS(int32_t mode)
{
  int32_t flags = mode;
  return GetNFS(w->byInodeOSNodeP, &w->nfsVinfoP, &flags);
}

// KOVA_IREAD, KOVA_IWRITE and KOVA_IWRITEX: the file's bytes from the
// record's offset into its buffer, or the buffer written there, through
// the node's cached NFS open (made at its first use, kept for the next
// call); the record shows the new offset and the bytes moved.  A write
// with clear set frees the range instead, and leaves the record as it
// was.
Errno FattrCall::inodeTransfer(bool write)
{
  cxiIovec_t iov;
  cxiUio_t uio;
  Errno err = openWithUio(&uio, &iov);
  if (err != E_OK)
    return err;
  if (w->byInodeP->nType != kNodeRegularType)
    return E_INVAL;
  kova_ifile &f = w->in.ifile;
  const bool clear = write && f.clear != 0;
  if (clear && f.length > static_cast<uint64_t>(INT64_MAX))
    return E_INVAL;
  const int32_t asked = uio.uio_resid;
  const int flags = write ? KOPEN_WRITE : KOPEN_READ;
  err = borrowNFS(write ? 2 : 1);
  if (err != E_OK)
    return err;
  BRIXVInfo *nfsP = w->nfsVinfoP;
  int rc = 0;
  if (clear)
  {
    if (nfsP->oiP == 0)
      err = openNFS(&kop, vfsP, w->byInodeP, nfsP, flags, credP, 1);
    if (err == E_OK && isStaleMountVersion(vfsP, nfsP))
      err = E_STALE;
    if (err == E_OK)
      err = fclearInternal(&kop, vfsP, w->byInodeP, flags, static_cast<int64_t>(f.offset),
                           static_cast<int64_t>(f.length), nfsP, credP);
  }
  else if (write)
    rc = kovaWrite(vfsP, &kop, w->byInodeP, flags, &uio, nfsP, nullptr, nullptr, credP, 1, 0);
  else
    rc = kovaRead(vfsP, &kop, w->byInodeP, flags, &uio, nfsP, nullptr, nullptr, credP, 1, 0);
  if (rc != 0)
    err = KovaErrno(rc);
  if (err != E_OK || clear)
    return err;
  if (!write)
    f.clear = 0;
  return transferred(uio, asked);
}

// KOVA_IREAD_SYMLINK: the link's target into the record's buffer.
Errno FattrCall::inodeReadlink()
{
  cxiIovec_t iov;
  cxiUio_t uio;
  Errno err = openWithUio(&uio, &iov);
  if (err != E_OK)
    return err;
  const int32_t asked = uio.uio_resid;
  const int rc = kovaReadlink(vfsP, w->byInodeP, &uio);
  return rc != 0 ? KovaErrno(rc) : transferred(uio, asked);
}

// SET_DIR_ENTRY: a name made in the record's directory for an inode the
// entry names, by the daemon's create-with-attributes request.  The
// entry "." is already there: nothing is made.
Errno FattrCall::setDirEntry()
{
  Errno err = openByInode();
  if (err != E_OK)
    return err;
  kova_idirent &e = w->dirent;
  err = copyIn(userAddr(w->in.ifile.bufP), &e, sizeof e);
  if (err != E_OK)
    return err;
  if (e.d_version != kIdirentVersion)
    return E_BAD_DIRENT_VERSION;
  if (__builtin_strncmp(e.d_name, ".", sizeof e.d_name) == 0)
    return cxiCopyOut(&w->in.ifile, dataP, sizeof w->in.ifile);
  if (w->byInodeP->nType != kNodeDirType)
    return E_NOT_DIR;
  // The name field must end within itself, and the entry must name an
  // inode that can be a user's file: an entry of the file system's own
  // files, or beyond its inodes, would damage the directory.
  if (__builtin_memchr(e.d_name, '\0', sizeof e.d_name) == nullptr)
    return E_NAME_TOO_LONG;
  if (!userFileNumber(kop.getSGP(), e.d_ino, w->byInodeP->fileId.snapId))
    return E_INVAL;
  kova_iattr &ia = w->iattr;
  __builtin_memset(&ia, 0, sizeof ia);
  ia.ia_version = kIattrVersion;
  ia.ia_reclen = sizeof ia;
  ia.ia_inode = e.d_ino;
  ia.ia_gen = e.d_gen;
  ia.ia_mode = static_cast<uint32_t>(e.d_file_type) << 12;
  err = kPVXCreateMix(&kop, w->byInodeP->fileId, e.d_name, kDirEntryFlags, credP, nullptr, &ia);
  return err != E_OK ? err : cxiCopyOut(&w->in.ifile, dataP, sizeof w->in.ifile);
}

// KOVA_IGET_ATTRS: the file's whole attribute set into the record's
// buffer.
Errno FattrCall::inodeGetAttrs()
{
  Errno err = openByInode();
  if (err == E_OK)
    err = lockFile(&kop, opLockRead, w->byInodeP->fileId, lm_ro, &w->ofP, &w->wl, kReadLockFlags);
  if (err != E_OK)
    return err;
  const kova_ifile &f = w->in.ifile;
  return kPVXGetAttrs(&kop, w->ofP, f.bufP, f.attrBufLen, f.retLenP, credP);
}

// KOVA_IPUT_ATTRS: the record's buffer applied as the file's whole
// attribute set (a directory's too: by inode no open of it is needed).
Errno FattrCall::inodePutAttrs()
{
  Errno err = openByInode();
  if (err == E_OK)
    err = lockFile(&kop, opLockWrite, w->byInodeP->fileId, lm_xw, &w->ofP, &w->wl, kWriteLockFlags);
  if (err != E_OK)
    return err;
  err = kPVXPutAttrs(&kop, w->ofP, w->byInodeP->fileId.gen.get(), w->in.ifile.bufP, credP);
  (void)statUpdateOSNode(w->ofP, w->byInodeP, kOpaqueUpdateMask);
  return err;
}

// KOVA_IGET_FILESET and KOVA_IGET_STORAGEPOOL: the name of the scan
// record's fileset or storage pool, with its zero, into the record's name
// buffer (7 when it does not fit there).  A file system of a format
// without filesets has only the unnamed one.
Errno FattrCall::scanName(bool pool)
{
  if (dataP == nullptr)
    return E_INVAL;
  kova_iscan &sc = w->in.scan;
  Errno err = copyIn(dataP, &sc, sizeof sc);
  if (err != E_OK)
    return err;
  if (sc.magic != kIscanMagic)
    return E_BAD_ISCAN;
  StripeGroup *sgP = kop.getSGP();
  int len = 0;
  w->name[0] = '\0';
  if (pool)
  {
    err = sgP->descMutex.kAcquire();
    if (err != E_OK)
      return err;
    len = copyPoolNameHeld(sgP, static_cast<int32_t>(sc.poolId), w->name, kNameBytes);
    sgP->descMutex.release();
    if (len < 0)
      return E_INVAL;
  }
  else if (sgP->sgDesc.curFmtVersion > kLastFormatWithoutFilesets)
  {
    if (sc.filesetId > static_cast<uint32_t>(INT32_MAX))
      return E_INVAL;
    FilesetMDObj *fsP = nullptr;
    err = findFilesetById(&kop, static_cast<int>(sc.filesetId), nodeP->fileId.snapId, &fsP, false);
    if (err != E_OK)
      return err;
    err = kFilesetName(fsP, w->name, kNameBytes);
    kReleaseFileset(fsP);
    if (err != E_OK)
      return err;
    len = static_cast<int>(__builtin_strnlen(w->name, kNameBytes));
  }
  const uint32_t room = pool ? sc.poolNameLen : sc.filesetNameLen;
  if (room < static_cast<uint32_t>(len) + 1)
    return E_TOO_BIG;
  return cxiCopyOut(w->name, userAddr(pool ? sc.poolNameP : sc.filesetNameP), static_cast<unsigned long>(len) + 1);
}

// GET_DIR_BLOCK: the directory the record names is listed from the
// record's position into its buffer, as records of kova_idirent, until
// the buffer has no room or the directory ends; the record shows the
// entries and bytes placed and where the next call goes on.
Errno FattrCall::dirBlock()
{
  Errno err = openByInode();
  if (err != E_OK)
    return err;
  kova_ifile &f = w->in.ifile;
  MyFillDirState st = {f.count, userAddr(f.outBufP), f.outBufLen, f.bytesUsed, E_OK};
  int64_t pos = static_cast<int64_t>(f.dirPos);
  err = kReaddirInOp(&kop, vfsP, w->byInodeP, &st, nullptr, &pos, kop.getOpContext());
  // A buffer the entries cannot be copied to is the caller's fault, not
  // an end: what was placed before it counts, the next call meets it.
  if (err == E_OK && st.copyErr != E_OK && st.count == f.count)
    err = st.copyErr;
  if (err != E_OK)
    return err;
  f.count = st.count;
  f.bytesUsed = st.used;
  f.dirPos = static_cast<uint64_t>(pos);
  return cxiCopyOut(&f, dataP, sizeof f);
}

// Start, end, enable and disable restore: only on a read-only mount.
Errno FattrCall::restoreControl()
{
  if (cmd == KOVA_FS_RESTORABLE)
    return readOnlyMount() ? syncOne(dataP != nullptr ? RCONTROL_ENABLE_RESTORE : RCONTROL_DISABLE_RESTORE, nullptr)
                           : E_RESTORE_NOT_READONLY;
  if (dataP == nullptr)
    return E_INVAL;
  kova_restore_ids &r = w->in.restore;
  Errno err = copyIn(dataP, &r, sizeof r);
  if (err != E_OK)
    return err;
  if (!readOnlyMount())
    return E_RESTORE_NOT_READONLY;
  FsSnapId a, b;
  decodeFsSnapId(r.idA, &a);
  decodeFsSnapId(r.idB, &b);
  if (cmd == KOVA_END_RESTORE)
    return syncOne(RCONTROL_END_RESTORE, &b);
  const StripeGroupDesc &d = kop.getSGP()->sgDesc;
  uint64_t fsResSnapId = 0;
  for (int i = 0; i < 8; i++)
    fsResSnapId = (fsResSnapId << 8) | d.resIdSnapId[i];
  uint8_t fsResStripeId[8];
  __builtin_memcpy(fsResStripeId, &d.resIdStripeId, sizeof fsResStripeId);
  const uint32_t fsVersion = d.curFmtVersion > 0 ? static_cast<uint32_t>(d.curFmtVersion) : 0;
  err = checkStartRestore(a, b, fsVersion, fsResStripeId, fsResSnapId);
  return err != E_OK ? err : syncOne(RCONTROL_START_RESTORE, &a);
}

Errno FattrCall::runCommand()
{
  Errno err;
  switch (cmd)
  {
    case SET_BUFFERING:
      err = copyIn(dataP, &w->in.buffering, sizeof w->in.buffering);
      if (err != E_OK)
        return err;
      if (w->in.buffering < -1)
        return -1;
      return kPVXSetBuffs(&kop, w->in.buffering, openFlags, vinfoP);
    case GET_BUFFERING:
    {
      if (dataP == nullptr)
        return -1;
      if (vinfoP->oiP == 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED)
        return E_INVAL;
      const int32_t v = kPtr<OpenInstance>(vinfoP->oiP)->userSetBuffering;
      return cxiCopyOut(&v, dataP, sizeof v);
    }
    case XATTR_LIST: case XATTR_GET: case XATTR_SET:
      return xattrCommand();
    case KOVA_STATFSPOOL:
      return statFsPool();
    case KOVA_GETPOOLNAME:
      return poolName();
    case REMOTE_STAT:
      err = lockRead(kRemoteStatLockFlags);
      return err != E_OK ? err : kPVXRemoteStat(&kop, w->ofP, dataP);
    case IO_HINTS:
      if (dataP == nullptr)
        return E_OK;
      return ioHints();
    case PREALLOCATE_FILE:
      return prealloc();
    case GET_ALL_ATTRS: case PUT_ALL_ATTRS:
    {
      xattrsparms &a = w->in.attrs;
      err = copyIn(dataP, &a, sizeof a);
      if (err == E_OK && a.reserved != 0)
        err = E_INVAL;
      if (err == E_OK)
        err = cmd == GET_ALL_ATTRS ? lockRead() : lockWrite();
      if (err == E_OK && cmd == PUT_ALL_ATTRS)
        err = writeAccess();
      if (err != E_OK)
        return err;
      if (cmd == GET_ALL_ATTRS)
        return kPVXGetAttrs(&kop, w->ofP, a.bufP, a.bufLen, a.retLenP, credP);
      err = kPVXPutAttrs(&kop, w->ofP, nodeP->fileId.gen.get(), a.bufP, credP);
      // The mode and the change time the ACLs set, and what the kernel
      // keeps of them, are refreshed even after a partial put.
      (void)statUpdateOSNode(w->ofP, nodeP, kOpaqueUpdateMask);
      return err;
    }
    case KOVA_SYNC_FS:
      return syncOne(RCONTROL_SYNC_ONLY, nullptr);
    case KOVA_START_RESTORE: case KOVA_END_RESTORE: case KOVA_FS_RESTORABLE:
      return restoreControl();
    case KOVA_OPEN_FSSNAPHANDLE:
      if (dataP == nullptr)
        return E_INVAL;
      err = copyIn(dataP, &w->in.handle, sizeof w->in.handle);
      if (err == E_OK)
        err = initFsSnapHandle(kop.getSGP(), nodeP->fileId.snapId, &w->in.handle);
      return err != E_OK ? err : cxiCopyOut(&w->in.handle, dataP, sizeof w->in.handle);
    case KERNEL_LOGGENERIC:
      return logGenIF(1, __FILE__, __LINE__, 98, 15, nullptr, nullptr, 0);
    case GET_DIR_BLOCK:
      return dirBlock();
    case GET_INODE_BLOCK:
      return inodeBlockScan(&kop, dataP);
    case KOVA_IOPEN:
      return inodeOpen();
    case KOVA_ICLOSE:
      return inodeClose();
    case KOVA_IREAD:
      return inodeTransfer(false);
    case KOVA_IWRITE: case KOVA_IWRITEX:
      return inodeTransfer(true);
    case KOVA_IREAD_SYMLINK:
      return inodeReadlink();
    case KOVA_IGET_ATTRS:
      return inodeGetAttrs();
    case KOVA_IPUT_ATTRS:
      return inodePutAttrs();
    case SET_DIR_ENTRY:
      return setDirEntry();
    case KOVA_IGET_FILESET: case KOVA_IGET_STORAGEPOOL:
      return scanName(cmd == KOVA_IGET_STORAGEPOOL);
    case KOVA_IREADX:
      err = ifileIn();
      return err != E_OK ? err : inodeChangedRanges(&kop, w->in.ifile, dataP);
    case TEST_LOCK_PERF:
      err = copyIn(dataP, &w->in.lockPerf, sizeof w->in.lockPerf);
      if (err == E_OK)
        err = lockFile(&kop, opLockInternal, nodeP->fileId, lm_ro, &w->ofP, &w->wl, 0);
      if (err != E_OK)
        return err;
      testLockPerf(&kop, w->ofP, nodeP->fileId, &w->in.lockPerf);
      return cxiCopyOut(&w->in.lockPerf, dataP, sizeof w->in.lockPerf);
    default:
      break;
  }
  return E_INVAL;
}

}  // namespace

int32_t poolIdAtSlot(const StripeGroup *sgP, int index)
{
  int n = 0;
  const SGPoolData *slots = poolSlots(sgP, &n);
  return slots != nullptr && index >= 0 && index < n ? slots[index].poolId : -1;
}

int copyPoolNameHeld(const StripeGroup *sgP, int32_t poolId, char *outP, int outSize)
{
  int n = 0;
  const SGPoolData *slots = poolSlots(sgP, &n);
  const SGPoolData *p = poolOf(slots, n, poolId);
  return p != nullptr ? copyDaemonName(p->poolNameP, outP, outSize) : -1;
}

int kovaFattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int openFlags, int cmd, void *dataP,
              int *resultP, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  Errno err;
  void *osNodeP;
  {
    FattrCall call(vfsP, nodeP, vinfoP, openFlags, cmd, dataP, credP);
    err = call.run(resultP);
    osNodeP = call.heldOSNode();
  }
  // Outside the call's operation: the last reference of a node the
  // kernel does not hold tells the daemon in one of its own.
  if (osNodeP != nullptr)
    (void)kovaNode_t::rele(nullptr, vfsP, osNodeP, 1);
  return PelixToVorixErrno(err);
}
