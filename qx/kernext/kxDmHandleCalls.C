// The DMAPI handle calls that need neither the daemon nor a mount: make a
// handle from its parts, the file-system handle of a handle or of a file
// system id, compare, validate, hash and release handles, and the parts
// of a handle.  A produced handle is written into the
// storage the caller's library passes with the call.
#include <errno.h>

#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/kernext/kxDmCall.h"

namespace {

constexpr dmPassList kFsHandlePass = dmPass(EPERM, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kMakeHandlePass = dmPass(EPERM, EBADF, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
// What dm_handle_hash answers for any failure.
const int kNoHash = -1;  // 0xFFFFFFFF

// Steps the handle calls share: the call offered, the superuser, and the
// enabled check in an operation of its own.
Errno offeredAndEnabled(const dmCallRow &row)
{
  if (!row.supported)
    return E_DM_NOSYS;
  Errno err = CheckPermission();
  return err != E_OK ? err : CheckEnabledNotMapped();
}

bool isConstantHandle(const dmHandleRec &h)
{
  return dmSameHandle(h, dmGlobalFileHandle) || dmSameHandle(h, dmInvalidFileHandle);
}

// The order of two handles that are not equal: 1 when the first sorts
// after the second, else -1.
int handleOrder(const dmHandleRec &a, const dmHandleRec &b)
{
  if (dmSameHandle(a, dmInvalidFileHandle))
    return 1;
  if (dmSameHandle(b, dmInvalidFileHandle))
    return -1;
  if (dmSameHandle(a, dmGlobalFileHandle))
    return 1;
  if (dmSameHandle(b, dmGlobalFileHandle))
    return -1;
  if (a.fsId.word[0] == b.fsId.word[0] && a.fsId.word[1] == b.fsId.word[1])
  {
    if (a.inode.lo != b.inode.lo)
      return static_cast<int32_t>(a.inode.lo) > static_cast<int32_t>(b.inode.lo) ? 1 : -1;
    return __builtin_bswap32(a.generation) > __builtin_bswap32(b.generation) ? 1 : -1;
  }
  if (a.fsId.word[0] != b.fsId.word[0])
    return a.fsId.word[0] > b.fsId.word[0] ? 1 : -1;
  return a.fsId.word[1] > b.fsId.word[1] ? 1 : -1;
}

// A host-order generation in the order an inode stores it (most
// significant byte first), which handles carry.
uint32_t storedGeneration(uint32_t hostGen)
{
  uint32_t stored;
  uint8_t *p = reinterpret_cast<uint8_t *>(&stored);
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<uint8_t>(hostGen >> (24 - 8 * i));
  return stored;
}

}  // namespace

// (first handle address, first length, second address, second length):
// 0, 1 or -1, or the positive code of a failed check.
int brix_dm_handle_cmp(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err != E_OK)
    return err;
  dmHandleRec h1 = {}, h2 = {};
  if (dmImportUserHandle(a[0], a[1], &h1) != E_OK)
    return 1;
  if (dmImportUserHandle(a[2], a[3], &h2) != E_OK)
    return -1;
  return dmSameHandle(h1, h2) ? 0 : handleOrder(h1, h2);
}

// (handle address, handle length): 1 for a handle that names something,
// 0 for anything else, failures included.
int brix_dm_handle_is_valid(const dmCallRow &row, const uint64_t *a)
{
  dmHandleRec h = {};
  if (offeredAndEnabled(row) != E_OK || dmImportUserHandle(a[0], a[1], &h) != E_OK)
    return 0;
  return dmSameHandle(h, dmInvalidFileHandle) ? 0 : 1;
}

// (handle address, handle length): the module holds nothing for a
// handle, so this only checks it; the internal code, untranslated.
int brix_dm_handle_free(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmImportUserHandle(a[0], a[1], &h);
  if (err == E_OK && isConstantHandle(h))
    err = E_INVAL;
  return -err;
}

// (handle address, handle length, result address, result length address,
// handle storage)
int brix_dm_handle_to_fshandle(const dmCallRow &row, const uint64_t *a)
{
  Errno err = offeredAndEnabled(row);
  if (err == E_OK && (a[0] == 0 || a[2] == 0 || a[3] == 0))
    err = E_FAULT;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmImportUserHandle(a[0], a[1], &h);
  if (err == E_OK && (isConstantHandle(h) || dmIsFsHandle(h)))
    err = E_INVAL;
  if (err == E_OK)
  {
    h.inode.set(0);
    h.generation = 0xFFFFFFFF;
    h.reserved = 0;
    err = dmWriteUserHandle(h, a[2], a[3], a[4]);
  }
  return dmCallResult(err, kFsHandlePass);
}

// (file system id address, inode number address, generation address,
// result address, result length address, handle storage).  Only the low
// half of the caller's inode number is read, and widened with its sign.
int brix_dm_make_handle(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK && (a[0] == 0 || a[1] == 0 || a[2] == 0 || a[3] == 0 || a[4] == 0))
    err = E_FAULT;
  int32_t ino = 0;
  uint32_t gen = 0;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmCopyIn(a[1], &ino, sizeof(ino));
  if (err == E_OK)
    err = dmCopyIn(a[2], &gen, sizeof(gen));
  if (err == E_OK)
    err = dmCopyIn(a[0], &h.fsId, sizeof(h.fsId));
  if (err == E_OK)
  {
    // The caller's generation is a number: a handle carries it as the
    // inode stores it, so that this handle equals the one a path gives.
    h.inode.set(static_cast<uint64_t>(static_cast<int64_t>(ino)));
    h.generation = storedGeneration(gen);
    err = dmWriteUserHandle(h, a[3], a[4], a[5]);
  }
  return dmCallResult(err, kMakeHandlePass);
}

// (handle address, handle length): the low word of the handle's inode
// number, 0xFFFFFFFF for any failure.
int brix_dm_handle_hash(const dmCallRow &row, const uint64_t *a)
{
  dmHandleRec h = {};
  if (offeredAndEnabled(row) != E_OK || dmImportUserHandle(a[0], a[1], &h) != E_OK)
    return kNoHash;
  return static_cast<int>(h.inode.lo);
}

namespace {

// The handle at (a[0], a[1]) of a handle-part call, after its first
// checks: a null handle or result address is EFAULT, a constant handle
// EINVAL; a file-system handle is one.
Errno handleParts(const dmCallRow &row, const uint64_t *a, dmHandleRec *hP)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK && (a[0] == 0 || a[2] == 0))
    err = E_FAULT;
  if (err == E_OK)
    err = dmImportUserHandle(a[0], a[1], hP);
  if (err == E_OK && isConstantHandle(*hP))
    err = E_INVAL;
  return err;
}

}  // namespace

// (handle address, handle length, file system id address)
int brix_dm_handle_to_fsid(const dmCallRow &row, const uint64_t *a)
{
  dmHandleRec h = {};
  Errno err = handleParts(row, a, &h);
  if (err == E_OK)
    err = dmCopyOut(&h.fsId, a[2], sizeof(h.fsId));
  return dmCallResult(err, kMakeHandlePass, true);
}

// (handle address, handle length, generation address): the generation
// in host order (a handle carries it as the inode stores it).
int brix_dm_handle_to_igen(const dmCallRow &row, const uint64_t *a)
{
  dmHandleRec h = {};
  Errno err = handleParts(row, a, &h);
  const auto *b = reinterpret_cast<const uint8_t *>(&h.generation);
  const uint32_t host = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                        static_cast<uint32_t>(b[2]) << 8 | b[3];
  if (err == E_OK)
    err = dmCopyOut(&host, a[2], sizeof(host));
  return dmCallResult(err, kMakeHandlePass, true);
}

// (handle address, handle length, inode number address): the 32-bit
// inode number widened with its sign.
int brix_dm_handle_to_ino(const dmCallRow &row, const uint64_t *a)
{
  dmHandleRec h = {};
  Errno err = handleParts(row, a, &h);
  const int64_t ino = static_cast<int32_t>(h.inode.lo);
  if (err == E_OK)
    err = dmCopyOut(&ino, a[2], sizeof(ino));
  return dmCallResult(err, kMakeHandlePass, true);
}

// (file system id address, result address, result length address,
// handle storage): the file-system handle of the id, or for id 0 the
// global handle's special address.
int brix_dm_make_fshandle(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK && (a[0] == 0 || a[1] == 0 || a[2] == 0))
    err = E_FAULT;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmCopyIn(a[0], &h.fsId, sizeof(h.fsId));
  if (err == E_OK)
  {
    h.inode.set(0);
    h.generation = 0xFFFFFFFF;
    err = dmWriteUserHandle(h, a[1], a[2], a[3]);
  }
  return dmCallResult(err, kMakeHandlePass);
}
