// Two service calls of the DMAPI interface that need no daemon: the
// implementation's version text, and a file's path below its mount point
// found from its handle by reading the directories upwards in the module.
#include <errno.h>
#include <string.h>

#include "qx/fs/FileUID.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const char kVersionText[] = "Kova DMAPI 2.20";
// The caller's buffer for the text: 128 characters and the NUL.
const uint32_t kVersionField = 129;
static_assert(sizeof kVersionText <= kVersionField);

const uint32_t kRootInode = 3;
const int kMaxName = 256;
const Errno kTooBig = 7;  // E2BIG

constexpr dmPassList kInitPass = dmPass(EPERM, ENOMEM, EFAULT, ENOSYS, 46);
constexpr dmPassList kPathPass = dmPass(EPERM, E2BIG, EBADF, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

// One directory's search: the entry naming `child`, and "..".
struct PathSearch
{
  uint32_t child;
  bool found;
  int64_t dotdot;  // -1 until seen
  Errno err;
  int nameLen;
  char name[kMaxName];
};

int searchOne(void *ctxP, const char *nameP, int nameLen, int64_t, uint32_t inodeNum)
{
  auto *s = static_cast<PathSearch *>(ctxP);
  if (nameLen == 2 && nameP[0] == '.' && nameP[1] == '.')
    s->dotdot = inodeNum;
  else if (!s->found && inodeNum == s->child && !(nameLen == 1 && nameP[0] == '.'))
  {
    if (nameLen <= 0 || nameLen > kMaxName)
      s->err = kTooBig;
    else
    {
      memcpy(s->name, nameP, static_cast<size_t>(nameLen));
      s->nameLen = nameLen;
      s->found = true;
    }
  }
  // Stop once both are known.
  return s->found && s->dotdot >= 0 ? -1 : 0;
}

// Directory `parent` read whole (or until both are found) for `child`.
Errno searchDir(KernelOperation *opP, kovaVfsData_t *vfsP, uint32_t parent, PathSearch *sP)
{
  void *osNodeP = nullptr;
  kovaNode_t *dirP = nullptr;
  Errno err = findOrCreateDmapi(opP, vfsP, FileUID::anyGeneration(static_cast<int32_t>(parent), 0), &osNodeP, &dirP);
  if (err == E_OK)
  {
    int64_t off = 0;
    while (err == E_OK && sP->err == E_OK && !(sP->found && sP->dotdot >= 0) && off != 0x7FFFFFFF)
    {
      const int64_t before = off;
      err = DmapiReaddir(opP, vfsP, dirP, osNodeP, sP, searchOne, &off);
      if (err == E_OK && off == before)
        break;
    }
    if (err == 20)  // not a directory
      err = E_BADF;
  }
  else
    err = E_BADF;
  VreleInternal(nullptr, vfsP, osNodeP);
  if (err == E_OK)
    err = sP->err;
  if (err == E_OK && !sP->found)
    err = E_BADF;
  return err;
}

// The path of `target` below the root, built backwards into pathP
// (buflen + 1 bytes); *lenP its length without the leading slash.
Errno walkUp(KernelOperation *opP, kovaVfsData_t *vfsP, uint32_t dir, uint32_t target, char *pathP, uint64_t buflen,
             uint64_t *lenP)
{
  uint64_t len = 0;
  bool sawDotdot = false;
  uint32_t child = target;
  int64_t parent = dir;
  // Each pass goes one level up; a directory tree deeper than its inode
  // count is a loop, not a path.
  for (int64_t level = 0; child != kRootInode; level++)
  {
    if (parent < 0 || parent > 0x7FFFFFFF || level > opP->getSGP()->sgDesc.maxInodes)
      return E_BADF;
    PathSearch s = {child, false, -1, E_OK, 0, {}};
    Errno err = searchDir(opP, vfsP, static_cast<uint32_t>(parent), &s);
    if (err != E_OK)
      return err;
    len += static_cast<uint64_t>(s.nameLen) + 1;
    if (len > buflen)
      return kTooBig;
    memcpy(pathP + buflen - len + 1, s.name, static_cast<size_t>(s.nameLen));
    pathP[buflen - len] = '/';
    sawDotdot = sawDotdot || s.dotdot >= 0;
    child = static_cast<uint32_t>(parent);
    parent = s.dotdot;
  }
  if (!sawDotdot)
    return E_BADF;
  *lenP = len - 1;
  return E_OK;
}

bool nameless(const dmHandleRec &h)
{
  return dmIsGlobalHandle(h) || dmIsInvalidHandle(h) || dmIsFsHandle(h);
}

}  // namespace

// (version-text address, buffer of 129 bytes)
int brix_dm_init_service(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK && a[0] != 0)
  {
    if (a[1] == 0)
      err = E_FAULT;
    char text[kVersionField] = {};
    memcpy(text, kVersionText, sizeof kVersionText);
    if (err == E_OK)
      err = dmCopyOut(text, a[1], kVersionField);
    // The caller's pointer to the text: a whole pointer of this platform.
    const uint64_t where = a[1];
    if (err == E_OK)
      err = dmCopyOut(&where, a[0], sizeof where);
  }
  return dmCallResult(err, kInitPass);
}

// (directory handle address, its length, target handle address, its
// length, buffer length, path buffer, result length address)
int brix_dm_handle_to_path(const dmCallRow &row, const uint64_t *a)
{
  Errno err = row.supported ? CheckPermission() : E_DM_NOSYS;
  if (err == E_OK)
    err = CheckEnabledNotMapped();
  dmHandleRec dirH = {}, targH = {};
  if (err == E_OK)
    err = dmImportUserHandle(a[0], a[1], &dirH);
  if (err == E_OK)
    err = dmImportUserHandle(a[2], a[3], &targH);
  if (err == E_OK && (nameless(dirH) || nameless(targH)))
    err = E_INVAL;
  if (err != E_OK)
    return dmCallResult(err, kPathPass);
  uint64_t sgUid;
  memcpy(&sgUid, &dirH.fsId, sizeof(sgUid));
  kovaVfsData_t *vfsP = nullptr;
  KernelOperation op;
  if (getVfsBySgUid(sgUid, &vfsP, nullptr) != E_OK || vfsP == nullptr ||
      op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 4) != E_OK)
    return dmCallResult(E_BADF, kPathPass);
  if (op.getSGP() == nullptr || op.getSGP()->sgDesc.EnableDmapi == 0)
    return dmCallResult(1, kPathPass);
  const uint64_t buflen = a[4];
  if (a[5] == 0 || a[6] == 0)
    return dmCallResult(E_FAULT, kPathPass);
  if (buflen > 0x7FFFFFFE)
    return dmCallResult(E_INVAL, kPathPass);
  const uint64_t dirIno = dirH.inode.get(), targIno = targH.inode.get();
  if (dirIno > 0x7FFFFFFF || targIno > 0x7FFFFFFF)
    return dmCallResult(E_BADF, kPathPass);
  Errno allocErr = E_OK;
  char *pathP = reinterpret_cast<char *>(dmStageBuffer(static_cast<uint32_t>(buflen + 1), "dm_handle_to_path", &allocErr));
  if (pathP == nullptr)
    return dmCallResult(E_NOMEM, kPathPass);
  pathP[buflen] = '\0';
  uint64_t len = 0;
  err = walkUp(&op, vfsP, static_cast<uint32_t>(dirIno), static_cast<uint32_t>(targIno), pathP, buflen, &len);
  if (err == E_OK)
    err = dmCopyOut(&len, a[6], sizeof len);
  if (err == E_OK && len > 0)
    err = dmCopyOut(pathP + buflen - len, a[5], static_cast<uint32_t>(len));
  dmUnstageBuffer(reinterpret_cast<uint8_t *>(pathP));
  return dmCallResult(err, kPathPass);
}
