#include "qx/kernext/kxIReadX.h"

#include "qx/classes/basic/GenNum.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

const uint32_t kMBIReadX = 110;
const Errno kIReadXOtherStripeGroup = 33;
const Errno kIReadXSnapOrder = 34;
const Errno kIReadXBadAnswer = 5;
// Inode 3, the root directory, always has generation 1.
const uint32_t kIReadXRootInode = 3;

// Whether the record's stripe group uid names the file system, or, with
// no previous snapshot, is left all zero.
bool sameStripeGroup(const StripeGroup *sgP, const kova_ifile &f)
{
  static_assert(sizeof sgP->sgDesc.uid == sizeof f.sgUid);
  if (__builtin_memcmp(f.sgUid, &sgP->sgDesc.uid, sizeof f.sgUid) == 0)
    return true;
  if (f.prevSnapId != 0)
    return false;
  for (uint8_t b : f.sgUid)
    if (b != 0)
      return false;
  return true;
}

}  // namespace

Errno inodeChangedRanges(KernelOperation *kopP, kova_ifile &f, void *dataP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (!sameStripeGroup(sgP, f))
    return kIReadXOtherStripeGroup;
  const int32_t prevSnap = static_cast<int32_t>(static_cast<uint32_t>(f.prevSnapId));
  if (static_cast<int64_t>(f.snapId) <= prevSnap)
    return kIReadXSnapOrder;
  const uint32_t size = f.outBufLen < kIReadXMaxBuffer ? f.outBufLen : kIReadXMaxBuffer;
  if (size < sizeof(kova_idelta_t))
    return E_INVAL;
  if (f.offset > static_cast<uint64_t>(INT64_MAX))
    return E_INVAL;
  KernelRequest req(kopP, kMBIReadX);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  void *bufP = req.allocBuffer(static_cast<int>(size), "IReadX delta buffer", &err);
  if (bufP == nullptr)
    return err;
  auto *p = req.parms<MBIReadXParms>();
  p->sgP = sgP;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(f.ino);
  id.gen = Be32(f.ino == kIReadXRootInode ? 1u : f.gen);
  id.snapId = static_cast<int32_t>(static_cast<uint32_t>(f.snapId));
  id.filesetId = -1;
  p->fileUID = toRequest(id);
  p->arg1 = prevSnap;
  // The further argument is the daemon's; this call has none to give.
  p->arg2 = 0;
  p->position = static_cast<int64_t>(f.offset);
  p->bufP = bufP;
  p->bufLen = static_cast<int32_t>(size);
  p->out = 0;
  // A daemon that does not serve the read leaves the word alone: the
  // caller learns that it is not supported, not that the file went stale.
  err = req.sendWithReply(p->result, KovaNotSupported());
  if (err != E_OK)
    return err;
  // The daemon places bytes in its buffer, never more than it was given
  // and only whole records reach the caller.
  if (p->out < 0 || static_cast<uint32_t>(p->out) > size || p->position < 0)
    return kIReadXBadAnswer;
  const uint32_t records = static_cast<uint32_t>(p->out) / sizeof(kova_idelta_t);
  if (records > 0)
  {
    err = cxiCopyOut(bufP, reinterpret_cast<void *>(static_cast<uintptr_t>(f.outBufP)),
                     records * sizeof(kova_idelta_t));
    if (err != E_OK)
      return err;
  }
  f.count = records;
  f.nextOffset = static_cast<uint64_t>(p->position);
  return cxiCopyOut(&f, dataP, sizeof f);
}
