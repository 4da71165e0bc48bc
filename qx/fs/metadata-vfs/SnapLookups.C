// Lookups in a stripe group's snapshot and storage pool tables
// (StripeGroup.h), made by the file system code of the daemon and of the
// module alike: built into the module as well, so no C library beyond the
// string functions.  The tables are the descriptor's; every walk holds
// descMutex, and one that cannot take it answers "not found" (or the
// mutex's error where an Errno is returned).  The descriptor links its
// tables and names by the daemon's addresses: the module reaches them only
// through their checked kernel addresses, and a table or name that does
// not lie in the segment is taken as absent.
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/metadata-vfs/vfsAssert.h"
#include "qx/stripe/StripeGroup.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kDaemonRecord.h"
// The module cannot tell which thread holds a mutex.
#define LOOKUP_HELD(sgP) ((void)0)
#else
#include "qx/tasking/daemonGlobals.h"
#define LOOKUP_HELD(sgP)                                                             \
  VFS_ASSERT((sgP)->descMutex.isLockedByCaller() || daemonShuttingDown(),            \
             "((lockWordCopy) | ((256*1024UL)-1)) == ((((long)(&lockWordCopy)) & "      \
             "0xFFFFFFFC) | ((256*1024UL)-1)) && ((lockWordCopy)&0x00000002) == 0x0")
#endif

namespace {

const Errno E_NAME_TOO_LONG = 7;  // the caller's buffer is too short
const SGSnapId SnapLinkDirId = -2;
const int32_t SnapLinkDirMountId = 32;
const char SystemPoolName[] = "system";
const uint32_t RootInodeNum = 3;

// A name the descriptor mutex guards, copied whole with its NUL into the
// caller's buffer, or 7 when it does not fit.  The module reads it through
// the segment checks (the copy function for the form the name's pointer
// takes): one that does not end within the segment is refused the same.
#ifdef KOVA_KERNEL
Errno copyHeldName(const char *name, int bufLen, char *bufP, int (*kernelCopy)(const char *, char *, int))
{
  return kernelCopy(name, bufP, bufLen) < 0 ? E_NAME_TOO_LONG : E_OK;
}
#else
Errno copyHeldName(const char *name, int bufLen, char *bufP)
{
  size_t n = strlen(name);
  if (bufLen < 0 || n + 1 > static_cast<size_t>(bufLen))
    return E_NAME_TOO_LONG;
  memcpy(bufP, name, n + 1);
  return E_OK;
}
#endif

bool isValidStatus(int status)
{
  return status == SnapValid || status == SnapRestoring;
}

// A table the descriptor links, of n records, as this side reads it; null
// for none.
template <class T>
T *linkedTable(T *linkedP, int n)
{
  if (linkedP == nullptr || n <= 0)
    return nullptr;
#ifdef KOVA_KERNEL
  return const_cast<T *>(daemonRecord<T>(linkedP, static_cast<uint64_t>(n) * sizeof(T)));
#else
  return linkedP;
#endif
}

// The snapshot records in use; *nP their number (0 with none).
SGSnapData *snapTable(const StripeGroupDesc &d, int *nP)
{
  SGSnapData *t = linkedTable(d.snapDataP, d.nSGSnapItems);
  *nP = t != nullptr ? d.nSGSnapItems : 0;
  return t;
}

// Whether a name the descriptor links is `name`.
bool linkedNameIs(const char *linkedP, const char *name)
{
  if (linkedP == nullptr)
    return false;
#ifdef KOVA_KERNEL
  char buf[256];
  return copyDaemonName(linkedP, buf, sizeof buf) >= 0 && strcmp(buf, name) == 0;
#else
  return strcmp(linkedP, name) == 0;
#endif
}

// The id of the first record that match accepts; -1 when none (or the
// mutex cannot be taken).
template <class Match>
SGSnapId firstSnapId(StripeGroup *sgP, Match match)
{
  if (sgP->descMutex.kAcquire() != E_OK)
    return -1;
  SGSnapId id = -1;
  int n = 0;
  const SGSnapData *t = snapTable(sgP->sgDesc, &n);
  for (int i = 0; i < n; i++)
    if (match(t[i]))
    {
      id = t[i].snapId;
      break;
    }
  sgP->descMutex.release();
  return id;
}

}  // namespace

// The first record of an id; descMutex held.
const SGSnapData *StripeGroup::findSnapRecord(SGSnapId id) const
{
  int n = 0;
  const SGSnapData *t = snapTable(sgDesc, &n);
  for (int i = 0; i < n; i++)
    if (t[i].snapId == id)
      return &t[i];
  return nullptr;
}

SGSnapId StripeGroup::getSnapIdViaName(const char *name)
{
  if (name == nullptr)
    return -1;
  return firstSnapId(this, [name](const SGSnapData &s) { return linkedNameIs(s.snapDirNameP, name); });
}

SGSnapId StripeGroup::getSnapIdFromLocalId(int localId)
{
  return firstSnapId(this, [localId](const SGSnapData &s) { return snapLocalId(s.snapId) == localId; });
}

int32_t StripeGroup::getMountSnapId(SGSnapId id)
{
  // The active file system and the snapshot link directory have fixed
  // mount ids.
  if (id == 0)
    return 0;
  if (id == SnapLinkDirId)
    return SnapLinkDirMountId;
  if (descMutex.kAcquire() != E_OK)
    return -1;
  const SGSnapData *snapP = findSnapRecord(id);
  int32_t mountId = snapP != nullptr ? snapP->snapMountId : -1;
  descMutex.release();
  return mountId;
}

SGSnapId StripeGroup::getSnapIdFromMountId(int32_t mountId)
{
  return firstSnapId(this, [mountId](const SGSnapData &s) { return s.snapMountId == mountId; });
}

Errno StripeGroup::getSnapBaseId(SGSnapId id, uint64_t *baseIdP, DiskUID *stripeIdP, uint64_t *baseTimeP)
{
  Errno err = descMutex.kAcquire();
  if (err != E_OK)
    return err;
  const SGSnapData *snapP = findSnapRecord(id);
  if (snapP != nullptr)
  {
    *baseIdP = LoadBe64(snapP->resIdSnapId);
    *stripeIdP = snapP->resIdStripeId;
    *baseTimeP = LoadBe64(snapP->snapTime);
  }
  descMutex.release();
  return E_OK;
}

bool StripeGroup::isSnapshotValid(SGSnapId id)
{
  if (id == 0)
    return true;
  if (descMutex.kAcquire() != E_OK)
    return false;
  const SGSnapData *snapP = findSnapRecord(id);
  bool valid = snapP != nullptr && isValidStatus(snapP->snapStatus);
  descMutex.release();
  return valid;
}

SGSnapData *StripeGroup::getLatestSnapItem(SGSnapId minId)
{
  LOOKUP_HELD(this);
  int n = 0;
  SGSnapData *t = snapTable(sgDesc, &n);
  for (int i = n - 1; i >= 0; i--)
  {
    SGSnapData *snapP = &t[i];
    if (isValidStatus(snapP->snapStatus) && snapP->snapId >= minId)
      return snapP;
  }
  return nullptr;
}

SGSnapId StripeGroup::getSnapDirLatestId(int32_t *mountIdP)
{
  LOOKUP_HELD(this);
  if (sgDesc.snapDirLatestP == nullptr)
    return -1;
  if (snapDirLatestId == -1)
  {
    const SGSnapData *snapP = getLatestSnapItem(0);
    if (snapP != nullptr)
    {
      snapDirLatestId = snapP->snapId;
      snapDirLatestMountId = snapP->snapMountId;
    }
  }
  if (mountIdP != nullptr)
    *mountIdP = snapDirLatestMountId;
  return snapDirLatestId;
}

bool StripeGroup::snapFileIs(int inode, SGSnapId id, int which)
{
  if (inode == -1 || descMutex.kAcquire() != E_OK)
    return false;
  const SGSnapData *snapP = findSnapRecord(id);
  bool is = false;
  if (snapP != nullptr)
  {
    switch (which)
    {
      case 0:
        is = inode == snapP->snapUserQFInode;
        break;
      case 1:
        is = inode == snapP->snapGroupQFInode;
        break;
      case 2:
        is = inode == snapP->snapFilesetQFInode;
        break;
      case 3:
        is = inode == snapP->snapUserQFInode || inode == snapP->snapGroupQFInode ||
             inode == snapP->snapFilesetQFInode;
        break;
      default:
        is = inode == snapP->snapXAttrFileInode;
        break;
    }
  }
  descMutex.release();
  return is;
}

bool StripeGroup::isSnapQuotaFile(int inode, SGSnapId id, int type)
{
  VFS_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  VFS_ASSERT(type == 0 || type == 1 || type == 2, "((type) == 0 || (type) == 1 || (type) == 2)");
  return snapFileIs(inode, id, type);
}

bool StripeGroup::isSnapQuotaFile(int inode, SGSnapId id)
{
  VFS_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  return snapFileIs(inode, id, 3);
}

bool StripeGroup::isSnapXAttrFile(int inode, SGSnapId id)
{
  VFS_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  return snapFileIs(inode, id, 4);
}

int32_t StripeGroup::snapXAttrFileOf(SGSnapId id)
{
  VFS_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  if (descMutex.kAcquire() != E_OK)
    return -1;
  const SGSnapData *snapP = findSnapRecord(id);
  const int32_t inode = snapP != nullptr && snapP->snapXAttrFileInode > 0 ? snapP->snapXAttrFileInode : -1;
  descMutex.release();
  return inode;
}

bool StripeGroup::isMetadataFileNumber(uint32_t n, SGSnapId snapId)
{
  if (n == RootInodeNum)
    return false;
  if (n < RootInodeNum || n > static_cast<uint32_t>(INT32_MAX))
    return true;
  const int32_t ino = static_cast<int32_t>(n);
  if (descMutex.kAcquire() != E_OK)
    return true;
  const StripeGroupDesc &d = sgDesc;
  bool is = ino < d.nReservedInodes;
  for (int32_t special : {d.xAttrFileInode, d.sumFileInode, d.policyInode, d.filesetMetadataFileInode})
    is = is || (special > 0 && special == ino);
  const int nPools = d.maxSGPoolItems > 0 && d.maxSGPoolItems <= MaxSGPoolItems ? d.maxSGPoolItems : 0;
  const SGPoolData *pools = linkedTable(d.poolDataP, nPools);
  for (int i = 0; pools != nullptr && i < nPools && !is; i++)
    is = pools[i].poolStatus != PoolNotInUse && (pools[i].allocMapInode == ino || pools[i].allocSumInode == ino);
  if (!is && snapId > 0)
  {
    const SGSnapData *snapP = findSnapRecord(snapId);
    is = snapP != nullptr && ino == snapP->snapXAttrFileInode;
  }
  descMutex.release();
  return is;
}

// descMutex held.  Descriptors before pools existed have the system pool
// alone.
const char *StripeGroup::poolNameHeld(int poolIndex) const
{
  if (sgDesc.curFmtVersion <= 900)
    return SystemPoolName;
  int slot = poolIndex & 0xFFFF;
  const SGPoolData *t = linkedTable(sgDesc.poolDataP, sgDesc.maxSGPoolItems);
  if (t == nullptr || slot >= sgDesc.maxSGPoolItems)
    return nullptr;
#ifdef KOVA_KERNEL
  return daemonRecord<char>(t[slot].poolNameP, 1);
#else
  return t[slot].poolNameP;
#endif
}

const char *StripeGroup::getStoragePoolName(int poolIndex)
{
  if (descMutex.kAcquire() != E_OK)
    return SystemPoolName;
  const char *name = poolNameHeld(poolIndex);
  descMutex.release();
  return name;
}

Errno StripeGroup::copyStoragePoolName(int poolIndex, int bufLen, char *bufP)
{
  Errno err = descMutex.kAcquire();
  if (err != E_OK)
    return err;
  const char *name = poolNameHeld(poolIndex);
#ifdef KOVA_KERNEL
  err = name == nullptr ? E_INVAL : copyHeldName(name, bufLen, bufP, copySegmentName);
#else
  err = name == nullptr ? E_INVAL : copyHeldName(name, bufLen, bufP);
#endif
  descMutex.release();
  return err;
}

Errno StripeGroup::copySnapshotName(SGSnapId id, int bufLen, char *bufP)
{
  Errno err = descMutex.kAcquire();
  if (err != E_OK)
    return err;
  const SGSnapData *snapP = id != -1 ? findSnapRecord(id) : nullptr;
  const char *name = snapP != nullptr ? snapP->snapDirNameP : nullptr;
#ifdef KOVA_KERNEL
  err = name == nullptr ? E_NOENT : copyHeldName(name, bufLen, bufP, copyDaemonName);
#else
  err = name == nullptr ? E_NOENT : copyHeldName(name, bufLen, bufP);
#endif
  descMutex.release();
  return err;
}

Errno StripeGroup::lookupSnapDirEntry(KernelOperation *, const char *name, int foldCase, FileUID rootId,
                                      FileUID *fileIdP, int *fileTypeP, int *volatileP)
{
  (void)foldCase;  // names compare exactly
  Errno err = descMutex.kAcquire();
  if (err != E_OK)
    return err;
  SGSnapId found = -1;
  int isVolatile = 0;
  int n = 0;
  const SGSnapData *t = snapTable(sgDesc, &n);
  for (int i = 0; i < n; i++)
  {
    const SGSnapData &s = t[i];
    if (isValidStatus(s.snapStatus) && linkedNameIs(s.snapDirNameP, name))
    {
      found = s.snapId;
      break;
    }
  }
  // The latest link follows the latest snapshot.
  if (found == -1 && linkedNameIs(sgDesc.snapDirLatestP, name))
  {
    found = getSnapDirLatestId(nullptr);
    isVolatile = 1;
  }
  descMutex.release();
  if (found == -1)
    return E_NOENT;
  *fileIdP = rootId;
  fileIdP->snapId = found;
  *fileTypeP = SnapDirEntryType;
  *volatileP = isVolatile;
  return E_OK;
}

Errno StripeGroup::readSnapDirEntries(int index, uint32_t inodeNum, SGSnapId minId, SnapDirFill fill, void *ctxP,
                                      int64_t *offsetP)
{
  constexpr uint32_t kRootInode = 3;
  constexpr uint32_t kSnapRootBase = 0xFFFF0000u;
  Errno err = descMutex.kAcquire();
  if (err != E_OK)
    return err;
  int n = 0;
  const SGSnapData *t = snapTable(sgDesc, &n);
  for (int i = index < 0 ? 0 : index; i < n; i++)
  {
    const SGSnapData &rec = t[i];
    char name[256];
#ifdef KOVA_KERNEL
    const bool named = rec.snapDirNameP != nullptr && copyHeldName(rec.snapDirNameP, sizeof name, name, copyDaemonName) == E_OK;
#else
    const bool named = rec.snapDirNameP != nullptr && copyHeldName(rec.snapDirNameP, sizeof name, name) == E_OK;
#endif
    if (isValidStatus(rec.snapStatus) && named && rec.snapId >= minId)
    {
      // A snapshot's root has a number of its own, apart from the active
      // root's.
      const uint32_t ino = inodeNum == kRootInode ? kSnapRootBase + static_cast<uint32_t>(rec.snapId % 65536) : inodeNum;
      if (fill(ctxP, name, static_cast<int>(strlen(name)), *offsetP + 1, ino) < 0)
        break;
    }
    (*offsetP)++;
  }
  descMutex.release();
  return E_OK;
}

Errno StripeGroup::lookupSnapLinkEntry(KernelOperation *kopP, const char *name, int foldCase, FileUID dirId,
                                       FileUID parentId, FileUID *fileIdP, int *fileTypeP, int *volatileP)
{
  VFS_ASSERT(dirId.snapId == SnapLinkDirId, "dirId.snapId == ((SGSnapId) -2)");
  *volatileP = 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
  {
    *fileIdP = name[1] == '\0' ? dirId : parentId;
    *fileTypeP = SnapDirEntryType;
    return E_OK;
  }
  return lookupSnapDirEntry(kopP, name, foldCase, parentId, fileIdP, fileTypeP, volatileP);
}
