// The DMAPI handle calls on what the caller names: the handle of the file
// at a path or behind an open descriptor, and the file-system handle of a
// path.  The module builds the handle from the mount and its node (no
// daemon request) and writes it into the storage the caller's library
// passes with the call.
#include <errno.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/stripe/StripeGroup.h"

namespace {

constexpr dmPassList kPathHandlePass =
    dmPass(EPERM, ENOENT, ENXIO, EBADF, ENOMEM, EACCES, EFAULT, ENOTDIR, ENAMETOOLONG, ENOSYS, ELOOP, 46);

// A path with its terminator; the work area comes from the operation's
// auxiliary stack.
const int32_t kPathBytes = 1024;
// The context of a call that names no token.
const cxiContext_t kHandleCallContext = 4;

// The steps every call begins with: offered, the superuser, enabled.
Errno firstChecks(const dmCallRow &row)
{
  Errno err = !row.supported ? E_DM_NOSYS : CheckPermission();
  return err == E_OK ? CheckEnabledNotMapped() : err;
}

// The file (or, with fsHandle, the file system) a lookup found: the
// operation begun on its mount, the file system's DMAPI checked, the
// handle made.
Errno handleOnMount(KernelOperation &op, kovaVfsData_t *vfsP, const kovaNode_t *nodeP, bool fsHandle,
                    dmHandleRec *hP)
{
  Errno err = op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, kHandleCallContext);
  if (err != E_OK)
    return err == E_STALE ? E_BADF : err;
  if (op.getSGP() == nullptr || op.getSGP()->sgDesc.EnableDmapi == 0)
    return 1;  // EPERM: DMAPI off for this file system
  *hP = {};
  memcpy(&hP->fsId, &vfsP->sgUid, sizeof(hP->fsId));
  if (fsHandle)
  {
    hP->inode.set(0);
    hP->generation = 0xFFFFFFFF;
    return E_OK;
  }
  // A node whose generation is not known names no one file; a snapshot's
  // file would come out as the handle of the active file of its number.
  if (nodeP == nullptr || nodeP->fileId.gen.get() == AnyGeneration || nodeP->fileId.snapId != 0)
    return E_BADF;
  hP->inode.set(static_cast<uint64_t>(static_cast<int64_t>(nodeP->fileId.inodeNum)));
  // The handle carries the generation as the inode stores it.
  hP->generation = HostToBe32(nodeP->fileId.gen.get());
  return E_OK;
}

// A lookup's host error as the call's code: a file outside every mount of
// this system is a file of no file system mounted here.
Errno lookupResult(int rc)
{
  if (rc == 0)
    return E_OK;
  return rc == EINVAL ? E_BADF : KovaErrno(rc);
}

// The path work area, given back on every path.
class PathArea
{
 public:
  explicit PathArea(KernelOperation &o) : op(o), p(static_cast<char *>(o.auxStackAlloc(kPathBytes))) {}
  ~PathArea() { op.auxStackFree(kPathBytes); }
  PathArea(const PathArea &) = delete;
  PathArea &operator=(const PathArea &) = delete;
  char *get() const { return p; }

 private:
  KernelOperation &op;
  char *p;
};

// (path address, handle-address address, length address, handle storage)
int pathHandle(const dmCallRow &row, const uint64_t *a, bool fsHandle)
{
  KernelOperation op;
  PathArea area(op);
  void *refP = nullptr;
  Errno err = firstChecks(row);
  if (err == E_OK && (a[0] == 0 || a[1] == 0 || a[2] == 0))
    err = E_FAULT;
  if (err == E_OK)
  {
    unsigned long copied = 0;
    const int rc = cxiCopyInstr(reinterpret_cast<const void *>(a[0]), area.get(), kPathBytes, &copied);
    err = rc == 0 ? E_OK : KovaErrno(rc);
  }
  void *vfsV = nullptr, *nodeV = nullptr;
  if (err == E_OK)
  {
    const int rc = cxiPathToVfsP(area.get(), &vfsV, &nodeV, &refP);
    err = lookupResult(rc);
  }
  dmHandleRec h;
  if (err == E_OK)
    err = handleOnMount(op, static_cast<kovaVfsData_t *>(vfsV), static_cast<kovaNode_t *>(nodeV), fsHandle, &h);
  if (err == E_OK)
    err = dmWriteUserHandle(h, a[1], a[2], a[3]);
  if (refP != nullptr)
    cxiPathRel(refP);
  return dmCallResult(err, kPathHandlePass);
}

}  // namespace

int brix_dm_path_to_handle(const dmCallRow &row, const uint64_t *a)
{
  return pathHandle(row, a, false);
}

int brix_dm_path_to_fshandle(const dmCallRow &row, const uint64_t *a)
{
  return pathHandle(row, a, true);
}

// (descriptor, handle-address address, length address, handle storage)
int brix_dm_fd_to_handle(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  void *fileP = nullptr;
  Errno err = firstChecks(row);
  if (err == E_OK && (a[1] == 0 || a[2] == 0))
    err = E_FAULT;
  void *vfsV = nullptr, *nodeV = nullptr;
  if (err == E_OK)
  {
    const int rc = cxiGetFileAndVp(static_cast<int32_t>(a[0]), &fileP, &vfsV, &nodeV);
    err = lookupResult(rc);
  }
  dmHandleRec h;
  if (err == E_OK)
    err = handleOnMount(op, static_cast<kovaVfsData_t *>(vfsV), static_cast<kovaNode_t *>(nodeV), false, &h);
  if (err == E_OK)
    err = dmWriteUserHandle(h, a[1], a[2], a[3]);
  if (fileP != nullptr)
    cxiReleaseFile(fileP);
  return dmCallResult(err, kPathHandlePass);
}
