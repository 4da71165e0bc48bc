// The module's inode changes of a write (see kxInodeChange.h).
#include "qx/fs/OpenFile.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmAttrEvent.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The inode changed: the daemon's flush writes it; the change is also one
// of the newest snapshot's epoch.
void inodeChanged(OpenFile *ofP, StripeGroup *sgP)
{
  FileMetadata &md = ofP->metadata;
  const uint32_t latest = static_cast<uint32_t>(sgP->getMaxSnapId());
  if (md.inode.fileModifiedSnapId < latest)
    md.inode.fileModifiedSnapId = latest;
  __atomic_add_fetch(&md.inodeDirtyCount, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace

bool kSetFileSizeIfBigger(OpenFile *ofP, StripeGroup *sgP, int64_t size, int64_t lastBlock)
{
  if (ofP->getSnapId() != 0)
    return false;
  FileMetadata &md = ofP->metadata;
  if (size <= __atomic_load_n(&md.inode.fileSize, __ATOMIC_SEQ_CST))
    return false;
  // Whole 64-bit stores: the module's readers look without the lock.
  __atomic_store_n(&md.inode.fileSize, size, __ATOMIC_SEQ_CST);
  __atomic_store_n(&md.lastDataBlock, lastBlock, __ATOMIC_SEQ_CST);
  inodeChanged(ofP, sgP);
  return true;
}

void kSetModifyTimes(KernelOperation *kopP, OpenFile *ofP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (ofP->getSnapId() != 0)
    return;
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  FileMetadata &md = ofP->metadata;
  md.inode.mtimeSecs = now.tv_sec;
  md.inode.mtimeNsecs = now.tv_nsec;
  md.inode.ctimeSecs = now.tv_sec;
  md.inode.ctimeNsecs = now.tv_nsec;
  md.mtimeUpdateSecs = now.tv_sec;
  md.mtimeDirty = 1;
  inodeChanged(ofP, sgP);
  dmAttributeEventAfter(kopP, ofP);
}

void kSetTimes(KernelOperation *kopP, OpenFile *ofP, const cxiTimeStruc_t *atimeP, const cxiTimeStruc_t *mtimeP,
               const cxiTimeStruc_t *ctimeP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (ofP->getSnapId() != 0)
    return;
  FileMetadata &md = ofP->metadata;
  if (atimeP != nullptr)
  {
    md.inode.atimeSecs = atimeP->tv_sec;
    md.inode.atimeNsecs = atimeP->tv_nsec;
    md.atimeDirty = 1;
  }
  if (mtimeP != nullptr)
  {
    md.inode.mtimeSecs = mtimeP->tv_sec;
    md.inode.mtimeNsecs = mtimeP->tv_nsec;
    md.mtimeDirty = 1;
  }
  if (ctimeP != nullptr)
  {
    md.inode.ctimeSecs = ctimeP->tv_sec;
    md.inode.ctimeNsecs = ctimeP->tv_nsec;
  }
  inodeChanged(ofP, sgP);
  if (ctimeP != nullptr)
    dmAttributeEventAfter(kopP, ofP);
}

namespace {

void ctimeNow(KernelOperation *kopP, OpenFile *ofP)
{
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  kSetTimes(kopP, ofP, nullptr, nullptr, &now);
}

}  // namespace

void kSetModeWord(KernelOperation *kopP, OpenFile *ofP, uint32_t modeWord)
{
  if (ofP->getSnapId() != 0)
    return;
  ofP->metadata.inode.mode = modeWord;
  ctimeNow(kopP, ofP);
}

void kSetOwner(KernelOperation *kopP, OpenFile *ofP, uint32_t uid, uint32_t gid)
{
  if (ofP->getSnapId() != 0)
    return;
  ofP->metadata.inode.uid = uid;
  ofP->metadata.inode.gid = gid;
  ctimeNow(kopP, ofP);
}

void kSetAclIndexes(KernelOperation *kopP, OpenFile *ofP, uint32_t accessAcl, uint32_t defaultAcl)
{
  if (ofP->getSnapId() != 0)
    return;
  ofP->metadata.inode.extendedAcl = accessAcl;
  ofP->metadata.inode.defaultAcl = defaultAcl;
  ctimeNow(kopP, ofP);
}
