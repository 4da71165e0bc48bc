// The inode exchange on a node that is not the file's metanode: the get
// of the metanode's inode, the put of this node's changes and the merge
// of a fresh image (FileMetadata.h).
//
// A change shipped to the metanode is on disk once the metanode's flush
// version has passed the version at which it was merged; a reply that
// comes after the metanode changed (mnodeChangeCount moved) must not
// move the versions, since they belong to the old metanode.
#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileFlush.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno (*FileMetadata::mnGetInodeAnswerP)(FileMetadata *, Inode *, int, AuxGetInodeData *) = nullptr;
Errno (*FileMetadata::mnPutInodeAnswerP)(FileMetadata *) = nullptr;

namespace {

// Every request answered other than "redirect" shows the metanode is
// there: the next attempt to become it need not revoke it.
void noteAnswered(OpenFile *ofP, Errno err)
{
  if (err != E_MNODE_REDIRECT)
    ofP->mnodeLk.revokeOnNextTry = 0;
}

}  // namespace

Errno FileMetadata::mnGetInode(Inode *imageP, int imageLen, AuxGetInodeData *auxP)
{
  if (mnGetInodeAnswerP != nullptr)
    return mnGetInodeAnswerP(this, imageP, imageLen, auxP);
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(fP->inodeLk.lock_state != 0, "ofP->inodeLk.get_lock_state() != 0");
  const int32_t changeCount = __atomic_load_n(&mnodeChangeCount, __ATOMIC_ACQUIRE);
  Errno err = MNodeMgr::GetInode(fP, imageP, imageLen, auxP);
  if (err == E_OK && static_cast<int64_t>(imageP->fileSize.get()) != auxP->synchedFSize)
  {
    // The metanode puts its synched size into the image it sends.
    TRACE_X(TRACE_mnode, 1, 0x4d4e4701, "mnGetInode inode %u: image size %lld, synched %lld", fP->getInodeNum(),
            static_cast<long long>(imageP->fileSize.get()), static_cast<long long>(auxP->synchedFSize));
    err = E_VALIDATE;
  }
  if (err == E_OK)
  {
    synchedFileSize = auxP->synchedFSize;
    committedFileModifiedSnapId = auxP->synchedModifiedSnapId;
    assignedInodeFlags = auxP->assignedInodeFlags;
    indirectUpdateMutex.acquire();
    if (mnodeChangeCount == changeCount)
      flushVersion = auxP->flushVersion;
    indirectUpdateMutex.release();
  }
  noteAnswered(fP, err);
  return err;
}

Errno FileMetadata::mnPutInode()
{
  if (mnPutInodeAnswerP != nullptr)
    return mnPutInodeAnswerP(this);
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  if (sg->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(fP->inodeLk.lock_state != 0 || fP->mnodeLk.lock_state != 0,
                 "ofP->inodeLk.get_lock_state() != 0 || ofP->mnodeLk.get_lock_state() != 0");
  const uint32_t dirtyAtStart = __atomic_load_n(&inodeDirtyCount, __ATOMIC_SEQ_CST);
  const int32_t changeCount = __atomic_load_n(&mnodeChangeCount, __ATOMIC_ACQUIRE);
  if (!mnodeStatusIs(fP, MN_NOT))
    return E_MNODE_REDIRECT;  // this node became the metanode: it writes the inode

  const int inodeSize = sg->getSGDescP()->inodeSize;
  const size_t bufLen = static_cast<size_t>(inodeSize) > sizeof(Inode96) ? static_cast<size_t>(inodeSize)
                                                                           : sizeof(Inode96);
  char *bufP = new (std::nothrow) char[bufLen];
  if (bufP == nullptr)
    return E_NOMEM;
  memset(bufP, 0, bufLen);
  copyInodeHeader(reinterpret_cast<Inode *>(bufP), 0);
  Inode96 image;
  memcpy(image.bytes, bufP, sizeof image.bytes);
  delete[] bufP;

  uint64_t before = 0, after = 0;
  int64_t synched = 0;
  Errno err = MNodeMgr::PutInode(fP, image, &before, &after, &synched);
  noteAnswered(fP, err);
  if (err != E_OK)
    return err;
  synchedFileSize = synched;
  indirectUpdateMutex.acquire();
  if (mnodeChangeCount == changeCount)
  {
    inodeUpdateVersion = before;
    flushVersion = after;
  }
  // Only the changes the put carried are done; those made meanwhile stay.
  uint32_t cur = __atomic_load_n(&inodeDirtyCount, __ATOMIC_SEQ_CST);
  uint32_t left;
  do
    left = cur >= dirtyAtStart ? cur - dirtyAtStart : 0;
  while (!__atomic_compare_exchange_n(&inodeDirtyCount, &cur, left, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  atimeDirty = 0;
  mtimeDirty = 0;
  indirectUpdateMutex.release();
  return E_OK;
}

Errno FileMetadata::mnUpdateInode(const Inode *imageP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_NOT | MN_BECOMING), "ofP->mnodeStatusIs(NOT_MN | BECOMING_MN)");
  LOGASSERT_TEXT(fP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == myWriterId()");
  LOGASSERT_TEXT(fP->mutex.isLockedByCaller(), "ofP->mutex.isLockedByCaller()");
  // The image came from another node: one of another file is refused.
  if (IB_status.get(imageP->statusLevel) != inode.getStatus() ||
      !genSame(imageP->generation.get(), inode.generation.get()))
    return E_VALIDATE;
  const uint32_t snapMax = static_cast<uint32_t>(sg->getMaxSnapId());
  if (imageP->fileModifiedSnapId.get() > snapMax)
    return E_VALIDATE;

  // Sticky flags: set there, set here; none cleared.
  setFlagBits(&inode.flagBits, &inode.placeBits,
              flagWord(inode.flagBits, inode.placeBits) | flagWord(imageP->flagBits, imageP->placeBits));

  const int64_t size = static_cast<int64_t>(imageP->fileSize.get());
  if (size >= 0 && dataBytesPerFileBlock > 0)
    (void)setFileSizeIfBigger(size, size == 0 ? -1 : (size - 1) / dataBytesPerFileBlock, 0);
  // Without write-append rights here the last block is the metanode's.
  if ((fP->inodeLk.eff_token_mode & 0x1E) != 0x1E)
  {
    LOGASSERT_TEXT(!fragmentChanged, "!getFragmentChanged()");
    inode.lastBlockSubblocks = imageP->lastBlockSubblocks;
  }
  inode.nFullBlocks = static_cast<int64_t>(imageP->nFullBlocks.get());
  const uint8_t level = IB_indirectionLevel.get(imageP->statusLevel);
  if (level > inode.getIndirectionLevel())
    IB_indirectionLevel.set(inode.statusLevel, level);
  if (imageP->fileModifiedSnapId.get() > inode.fileModifiedSnapId)
    inode.fileModifiedSnapId = imageP->fileModifiedSnapId.get();

  HiResTime at(imageP->atimeSecs.get(), imageP->atimeNsecs.get());
  HiResTime mt(imageP->mtimeSecs.get(), imageP->mtimeNsecs.get());
  HiResTime ct(imageP->ctimeSecs.get(), imageP->ctimeNsecs.get());
  setTimes(ST_forwardOnly | ST_noDirty | ST_atime, &at);
  setTimes(ST_forwardOnly | ST_noDirty | ST_mtime, &mt);
  setTimes(ST_forwardOnly | ST_noDirty | ST_ctime, &ct);
  return E_OK;
}
