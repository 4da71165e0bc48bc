// File-system and snapshot handles (see kxFsHandle.h).  The handle names
// its file system by the stripe group's uid, found again on every call
// among the mounts; the snapshot records and names are read from the
// stripe group in the segment under its descriptor mutex, every daemon
// address checked before use.
#include "qx/kernext/kxFsHandle.h"

#include <errno.h>
#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const Errno E_NO_NAME = 6;
const Errno E_HANDLE_TOO_BIG = 7;
const Errno E_NEWER_FORMAT = 236;
const int kMaxUserName = 1024;
const int kHandleNameBytes = 256;
// Room for "/dev/", a name, a terminator, the link directory's name, "/",
// a snapshot name and a terminator.
const int kHandleWorkBytes = 2048;
const int kMaxSnapItems = 65536;
const char kDevPrefix[] = "/dev/";
const int kDevPrefixLen = 5;

struct SnapInfo
{
  bool found;
  bool valid;
  uint64_t resIdSnapId;
  uint8_t resIdStripeId[8];
  uint64_t snapTime;
  int nameLen;  // -1: no name
  char name[kHandleNameBytes];
};

uint64_t be64(const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v = (v << 8) | p[i];
  return v;
}

// The snapshot records; descriptor mutex held.
const SGSnapData *snapRecords(const StripeGroup *sgP, int *nP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  *nP = 0;
  if (d.nSGSnapItems <= 0 || d.nSGSnapItems > kMaxSnapItems)
    return nullptr;
  const SGSnapData *p =
      daemonRecord<SGSnapData>(d.snapDataP, static_cast<uint64_t>(d.nSGSnapItems) * sizeof(SGSnapData));
  if (p != nullptr)
    *nP = d.nSGSnapItems;
  return p;
}

Errno snapInfoOf(StripeGroup *sgP, int32_t id, SnapInfo *infoP)
{
  infoP->found = infoP->valid = false;
  infoP->nameLen = -1;
  Errno err = sgP->descMutex.kAcquire();
  if (err != E_OK)
    return err;
  int n = 0;
  const SGSnapData *recs = snapRecords(sgP, &n);
  for (int i = 0; i < n; i++)
  {
    const SGSnapData &s = recs[i];
    if (s.snapId != id)
      continue;
    infoP->found = true;
    infoP->valid = s.snapStatus == SnapValid || s.snapStatus == SnapRestoring;
    infoP->resIdSnapId = be64(s.resIdSnapId);
    __builtin_memcpy(infoP->resIdStripeId, &s.resIdStripeId, 8);
    infoP->snapTime = be64(s.snapTime);
    if (s.snapDirNameP != nullptr)
      infoP->nameLen = copyDaemonName(s.snapDirNameP, infoP->name, kHandleNameBytes);
    break;
  }
  sgP->descMutex.release();
  return E_OK;
}

bool sameName(const char *a, const char *b)
{
  for (; *a == *b; a++, b++)
    if (*a == '\0')
      return true;
  return false;
}

// The id of the snapshot with the name; -1 when none has it.
int32_t snapIdOfName(StripeGroup *sgP, const char *name)
{
  if (sgP->descMutex.kAcquire() != E_OK)
    return -1;
  int n = 0;
  const SGSnapData *recs = snapRecords(sgP, &n);
  int32_t id = -1;
  char buf[kHandleNameBytes];
  for (int i = 0; i < n && id == -1; i++)
    if (recs[i].snapDirNameP != nullptr && copyDaemonName(recs[i].snapDirNameP, buf, sizeof buf) >= 0 &&
        sameName(buf, name))
      id = recs[i].snapId;
  sgP->descMutex.release();
  return id;
}

bool snapValid(StripeGroup *sgP, int32_t id)
{
  if (id == 0)
    return true;
  SnapInfo info;
  return snapInfoOf(sgP, id, &info) == E_OK && info.valid;
}

}  // namespace

int snaplinkName(StripeGroup *sgP, char *outP)
{
  if (sgP->descMutex.kAcquire() != E_OK)
    return -1;
  const int len = copyDaemonName(sgP->sgDesc.snaplinkNameP, outP, kHandleNameBytes);
  sgP->descMutex.release();
  return len;
}

namespace {

int copyString(char *to, const char *from, int len)
{
  for (int i = 0; i < len; i++)
    to[i] = from[i];
  return len;
}

// The stripe group's name: its length, -1 for none.
int sgNameOf(const StripeGroup *sgP, char *outP)
{
  return copySegmentName(sgP->nameP.get(), outP, kHandleNameBytes);
}

// The mount of the stripe group with the name, active.
Errno vfsBySgName(const char *name, kovaVfsData_t **vfsPP)
{
  *vfsPP = nullptr;
  Errno err = E_NOENT;
  char sgName[kHandleNameBytes];
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr && *vfsPP == nullptr; v = v->next)
    if (v->sgP != nullptr && v->osFileSysP != nullptr && (v->flags & (VFS_FORCED_UNMOUNT | VFS_ACTIVE)) == VFS_ACTIVE &&
        sgNameOf(v->sgP, sgName) > 0 && sameName(sgName, name))
    {
      *vfsPP = v;
      err = E_OK;
    }
  brix_mounts_unlock();
  return err;
}

class FsAttrCall
{
 public:
  FsAttrCall(int cmd, void *userP) : cmd(cmd), userP(userP) {}
  ~FsAttrCall()
  {
    if (bufP != nullptr)
      cxiFreePinned(bufP);
  }
  Errno run();

 private:
  Errno begin(kovaVfsData_t *vfsP)
  {
    this->vfsP = vfsP;
    Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
    sgP = err == E_OK ? kop.getSGP() : nullptr;
    return err == E_OK && sgP == nullptr ? E_STALE : err;
  }
  Errno copyBack() { return cxiCopyOut(&h, userP, sizeof h); }
  // A name into the caller's buffer (length at lenP, address at ptrP):
  // too small a buffer gets the length needed and 7.
  Errno nameOut(const char *nameP, int len, uint32_t *lenP, uint32_t addr);
  Errno byName();
  Errno path();
  Errno restoreHandle();

  KernelOperation kop;
  int cmd;
  void *userP;
  kova_fssnap_handle h;
  FsSnapId id;
  kovaVfsData_t *vfsP = nullptr;
  StripeGroup *sgP = nullptr;
  char *bufP = nullptr;
};

Errno FsAttrCall::nameOut(const char *nameP, int len, uint32_t *lenP, uint32_t addr)
{
  if (static_cast<uint32_t>(len) + 1 > *lenP)
  {
    *lenP = static_cast<uint32_t>(len) + 1;
    Errno err = copyBack();
    return err != E_OK ? err : E_HANDLE_TOO_BIG;
  }
  return cxiCopyOut(nameP, reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), static_cast<unsigned long>(len) + 1);
}

Errno FsAttrCall::byName()
{
  unsigned long copied = 0;
  Errno err = cxiCopyInstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(h.nameP)), bufP, kMaxUserName,
                           &copied);
  if (err != E_OK)
    return err;
  const char *name = bufP;
  if (copied > static_cast<unsigned long>(kDevPrefixLen) && __builtin_memcmp(bufP, kDevPrefix, kDevPrefixLen) == 0)
    name += kDevPrefixLen;
  kovaVfsData_t *v = nullptr;
  err = vfsBySgName(name, &v);
  if (err == E_OK)
    err = begin(v);
  if (err != E_OK)
    return err;
  int32_t snapId = 0;
  if (h.snapNameP != 0)
  {
    char *snapName = bufP + kMaxUserName + 1;
    err = cxiCopyInstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(h.snapNameP)), snapName,
                       kHandleWorkBytes - kMaxUserName - 1, &copied);
    if (err != E_OK)
      return err;
    snapId = snapIdOfName(sgP, snapName);
    if (snapId == -1 || !snapValid(sgP, snapId))
      return E_NO_SNAPSHOT;
  }
  err = initFsSnapHandle(sgP, snapId, &h);
  return err != E_OK ? err : copyBack();
}

Errno FsAttrCall::path()
{
  char name[kHandleNameBytes];
  const int nameLen = sgNameOf(sgP, name);
  if (nameLen <= 0)
    return E_NO_NAME;
  const int32_t snapId = static_cast<int32_t>(id.snapId);
  int total = copyString(bufP, kDevPrefix, kDevPrefixLen);
  total += copyString(bufP + total, name, nameLen);
  bufP[total++] = '\0';
  if (snapId != 0)
  {
    if (!snapValid(sgP, snapId))
      return E_NO_SNAPSHOT;
    char link[kHandleNameBytes];
    const int linkLen = snaplinkName(sgP, link);
    SnapInfo info;
    Errno err = snapInfoOf(sgP, snapId, &info);
    if (err != E_OK)
      return err;
    if (!info.found)
      return E_NO_SNAPSHOT;
    if (linkLen < 0 || info.nameLen < 0)
      return E_NO_NAME;
    total += copyString(bufP + total, link, linkLen);
    bufP[total++] = '/';
    total += copyString(bufP + total, info.name, info.nameLen);
    bufP[total++] = '\0';
  }
  // Too small a buffer is not an error: the caller compares the length.
  if (static_cast<uint32_t>(total) > h.pathLen)
  {
    h.pathLen = static_cast<uint32_t>(total);
    return copyBack();
  }
  return cxiCopyOut(bufP, reinterpret_cast<void *>(static_cast<uintptr_t>(h.pathP)), static_cast<unsigned long>(total));
}

Errno FsAttrCall::restoreHandle()
{
  if ((vfsP->flags & VFS_READONLY) == 0)
    return E_RESTORE_NOT_READONLY;
  const StripeGroupDesc &d = sgP->sgDesc;
  uint8_t flags[4];
  __builtin_memcpy(flags, &d.resIdFlags, sizeof flags);
  if ((flags[1] & 0x1) == 0)
    return E_RESTORE_NOT_READONLY;
  FsSnapId r = id;
  r.formatVersion = (static_cast<uint32_t>(d.resIdVersion[0]) << 24) | (static_cast<uint32_t>(d.resIdVersion[1]) << 16) |
                    (static_cast<uint32_t>(d.resIdVersion[2]) << 8) | d.resIdVersion[3];
  r.snapId = r.resIdSnapId = be64(d.resIdSnapId);
  __builtin_memcpy(r.sgUid, &d.resIdStripeId, 8);
  __builtin_memcpy(r.resIdStripeId, &d.resIdStripeId, 8);
  r.snapTime = be64(d.resIdTime);
  encodeFsSnapId(r, h.id);
  return copyBack();
}

Errno FsAttrCall::run()
{
  if (cmd > 31 && !cxiIsSuperUser())
    return E_NOT_PERMITTED;
  if (userP == nullptr)
    return E_INVAL;
  Errno err = cxiCopyIn(userP, &h, sizeof h);
  if (err != E_OK)
    return err;
  if (h.magic != kFsSnapHandleMagic)
    return E_BAD_HANDLE;
  bufP = static_cast<char *>(cxiMallocPinned(kHandleWorkBytes));
  if (bufP == nullptr)
    return E_NOMEM;
  decodeFsSnapId(h.id, &id);
  if (cmd >= HANDLE_VIA_ID && cmd <= SNAPDIR_VIA_HANDLE)
  {
    if (id.magic != kFsSnapIdMagic)
      return E_BAD_SNAP_IDENTITY;
    uint64_t uid;
    __builtin_memcpy(&uid, id.sgUid, sizeof uid);
    kovaVfsData_t *v = nullptr;
    err = getVfsBySgUid(uid, &v, nullptr);
    if (err == E_OK && v == nullptr)
      err = E_NOENT;
    if (err == E_OK)
      err = begin(v);
    if (err != E_OK)
      return err;
    if (sgP->sgDesc.curFmtVersion < 0 || id.formatVersion > static_cast<uint32_t>(sgP->sgDesc.curFmtVersion))
      return E_NEWER_FORMAT;
  }
  const int32_t snapId = static_cast<int32_t>(id.snapId);
  switch (cmd)
  {
    case HANDLE_VIA_NAME:
      return byName();
    case HANDLE_VIA_ID:
      if (!snapValid(sgP, snapId))
        return E_NO_SNAPSHOT;
      err = initFsSnapHandle(sgP, snapId, &h);
      return err != E_OK ? err : copyBack();
    case PATH_VIA_HANDLE:
      return path();
    case FSNAME_VIA_HANDLE:
    {
      char name[kHandleNameBytes];
      const int len = sgNameOf(sgP, name);
      return len <= 0 ? E_NO_NAME : nameOut(name, len, &h.nameLen, h.nameP);
    }
    case SNAPNAME_VIA_HANDLE:
    {
      if (snapId == 0)
        return nameOut("", 0, &h.snapNameLen, h.snapNameP);
      SnapInfo info;
      err = snapInfoOf(sgP, snapId, &info);
      if (err != E_OK)
        return err;
      if (!info.found)
        return E_NO_SNAPSHOT;
      return info.nameLen < 0 ? E_NO_NAME : nameOut(info.name, info.nameLen, &h.snapNameLen, h.snapNameP);
    }
    case RESTORE_VIA_HANDLE:
      return restoreHandle();
    case SNAPDIR_VIA_HANDLE:
    {
      char link[kHandleNameBytes];
      const int len = snaplinkName(sgP, link);
      return len < 0 ? E_NO_NAME : nameOut(link, len, &h.snapNameLen, h.snapNameP);
    }
    default:
      return E_INVAL;
  }
}

}  // namespace

Errno initFsSnapHandle(StripeGroup *sgP, int snapId, kova_fssnap_handle *handleP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  FsSnapId id{};
  id.magic = kFsSnapIdMagic;
  id.formatVersion = d.curFmtVersion > 0 ? static_cast<uint32_t>(d.curFmtVersion) : 0;
  id.snapId = static_cast<uint64_t>(static_cast<int64_t>(snapId));
  __builtin_memcpy(id.sgUid, &d.uid, sizeof id.sgUid);
  SnapInfo info;
  if (snapInfoOf(sgP, snapId, &info) != E_OK)
    return E_BAD_SNAP_IDENTITY;
  // Without a record (the active file system) the fields stay as the
  // look-up leaves them: zero.
  id.resIdSnapId = info.found ? info.resIdSnapId : 0;
  __builtin_memset(id.resIdStripeId, 0, sizeof id.resIdStripeId);
  if (info.found)
    __builtin_memcpy(id.resIdStripeId, info.resIdStripeId, sizeof id.resIdStripeId);
  id.snapTime = info.found ? info.snapTime : 0;
  encodeFsSnapId(id, handleP->id);
  handleP->maxInodes = d.maxInodes > 0 ? static_cast<uint32_t>(d.maxInodes) : 0;
  handleP->blockSize = d.fullBlockSize > 0 ? static_cast<uint32_t>(d.fullBlockSize) : 0;
  return E_OK;
}

int kovaFsAttr(int cmd, void *handleP)
{
  FsAttrCall call(cmd, handleP);
  return PelixToVorixErrno(call.run());
}
