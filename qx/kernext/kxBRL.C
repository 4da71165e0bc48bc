// The module's side of the byte-range locks (see kxBRL.h and BRLock.h).
#include "qx/kernext/kxBRL.h"

#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tm/ClientToken.h"

namespace {

// The option of mmFlushseg that writes the pages back and keeps them.
const int kMmapFlushWriteBack = 3;

OpenFile *brlFileOf(const BRL *brlP)
{
  return static_cast<OpenFile *>(brlP->file());
}

MBByteRange wireRange(ByteRange r)
{
  return MBByteRange{static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
}

}  // namespace

// The daemon's class state, through the root record; a word that does not
// lead to a whole record inside the segment is none.
BRLockClass *brLockClass()
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr)
    return nullptr;
  const uint32_t a = segP->anchors[SHSEG_BRLOCK_ANCHOR].kernelForm();
  if (a == 0 || a % alignof(BRLockClass) != 0 || !kInSegment(a, sizeof(BRLockClass)))
    return nullptr;
  return kPtr<BRLockClass>(a);
}

uint32_t brLockThreadId()
{
  return static_cast<uint32_t>(cxiGetThreadId());
}

int64_t BRL::getGranul() const
{
  const OpenFile *fP = brlFileOf(this);
  const int64_t bs = fP->metadata.dataBytesPerFileBlock;
  return fP->inodeLk.get_obj_status() == LkObj::valid && bs > 0 ? bs : -1;
}

bool BRL::tokensLocal() const
{
  if (multiNode == 0 || clusterType == 0)
    return true;
  const StripeGroup *sgP = ofP->sgP.get();
  return sgP == nullptr || sgP->tokenDomainP.isNull();
}

// The byte-range token's tree lies in the daemon's token memory, which the
// module cannot read: short of a fetch in this very call, the daemon is
// asked, and answers at once when the node already holds the range.
Errno BRL::tokenTest(ByteRange, int, bool fetched)
{
  return fetched ? E_OK : E_RANGE_NOT_CACHED;
}

int64_t BRL::tokenSeqNo()
{
  return brlFileOf(this)->brLk.seqNo;
}

void BRL::tokenSeqStep()
{
  brlFileOf(this)->brLk.seqNo++;
}

// `OpenFile::acquireBRT`: the daemon's request 38.
Errno BRL::tokenFetch(ByteRange required, ByteRange desired, int lm)
{
  return kPVXAcquireBRT(brlFileOf(this), wireRange(required), wireRange(desired), static_cast<uint32_t>(lm));
}

bool BRL::mappedPagesToFlush(int lm, int brFlags) const
{
  const OpenFile *fP = brlFileOf(this);
  if (fP->invalidateCachedPages == 0 || (brFlags & BRF_NO_MMAP_FLUSH) != 0)
    return false;
  return lm == BRLock::xw || lm == BRLock::sx || (lm == BRLock::ro && (brFlags & BRF_REVOKE) != 0 && fP->mappedRW != 0);
}

// The host knows which notice of the node's pages began after this
// thread's page-in did.
bool BRL::hostGrantsPageIn(bool grantable)
{
  return cxiPageInUnderFlush(grantable ? 1 : 0) != 0;
}

// The pages of the range mapped through the file's kernel inode, when the
// kernel has one, written back.
Errno BRL::flushMappedPages(ByteRange r, bool)
{
  const OpenFile *fP = brlFileOf(this);
  const StripeGroup *sgP = fP->sgP.get();
  if (sgP == nullptr)
    return E_OK;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(fP->getInodeNum());
  id.gen = fP->metadata.inode.generation.gen;
  id.snapId = fP->getSnapId();
  id.filesetId = fP->filesetId;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  const int rc = kovaNode_t::findButDontCreate(sgP->localSGId, id, &osNodeP, &nodeP, false);
  // Without a kernel inode nothing of the file is mapped.
  if (rc == 2)
    return E_OK;
  if (rc != 0)
    return rc;
  const int frc = mmFlushseg(nodeP, nullptr, r.start, r.end, kMmapFlushWriteBack);
  cxiPutOSNode(osNodeP);
  return frc;
}

Errno kBrLock(OpenFile *ofP, int64_t start, int64_t end, int mode, int brFlags, KBRLHold *hP)
{
  if (ofP == nullptr || hP == nullptr || hP->held() || start < 0 || end < start || mode < BRLock::ro ||
      mode > BRLock::sx || (brFlags & BRF_REVOKE) != 0)
    return E_INVAL;
  // The lock state must be the file's own: its owner word is the daemon's,
  // and a lock taken on another file's state would guard nothing.
  BRL *brlP = &ofP->brl;
  if (brlP->file() != ofP)
    return E_INVAL;
  // A token fetch asks for whole granules: the block size must be known.
  if (!brlP->tokensLocal() && brlP->getGranul() == -1)
    return E_VALIDATE;
  const ByteRange r{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
  BRLock *lockP = nullptr;
  Errno err = brlP->brLock(r, mode, &lockP, brFlags, 0, nullptr);
  if (err != E_OK)
    return err;
  hP->brlP = brlP;
  hP->lockP = lockP;
  hP->range = lockP->range;
  hP->mode = mode;
  return E_OK;
}

void kBrUnlock(KBRLHold *hP)
{
  if (hP == nullptr || !hP->held())
    return;
  hP->brlP->brUnlock(hP->range, hP->mode, hP->lockP);
  *hP = KBRLHold();
}
