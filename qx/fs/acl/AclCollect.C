// The collection of the ACL data file's unreferenced records, on the file
// system manager (AclDataFile.h): every record marked under the file's wa
// lock, every mounting node's dirty inodes written, the marks of the
// records that an inode of the file system or of a snapshot names
// cleared (a store that reuses a record meanwhile clears its mark too),
// and under wa again the records still marked freed, from the last block
// down to block 0, whose message resets every node's counts.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/AclImageCodec.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/fs/aclrpc/AclMsgs.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_ACL_GC = 0x41434C20;
const int MaxSyncDests = 4096;
const int SgmSyncFSType = 23;
const uint32_t RefQueueRoom = 2048;


}  // namespace

// The indexes found in inodes, batched and sorted so that each block is
// read once per batch and repeats cost nothing.
class AclRefQueue
{
 public:
  explicit AclRefQueue(AclDataFile *fileP) : fileP_(fileP) {}
  [[nodiscard]] Errno add(uint32_t index)
  {
    if (n_ == RefQueueRoom)
    {
      Errno err = flush();
      if (err != E_OK)
        return err;
    }
    LOGASSERT_TEXT(n_ < RefQueueRoom, "nAclsQueued < 2048");
    indexes_[n_++] = index;
    return E_OK;
  }
  [[nodiscard]] Errno flush()
  {
    if (n_ == 0)
      return E_OK;
    qsort(indexes_, n_, sizeof indexes_[0], [](const void *a, const void *b) {
      const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
      return x < y ? -1 : x > y ? 1 : 0;
    });
    Errno err = fileP_->markAclsReferenced(n_, indexes_, nullptr);
    if (err == E_OK)
      n_ = 0;
    return err;
  }

 private:
  AclDataFile *fileP_;
  uint32_t indexes_[RefQueueRoom];
  uint32_t n_ = 0;
};

// ---------------------------------------------------------------- marks cleared

Errno AclDataFile::markInBlock(FSOperation *opP, int64_t block, uint32_t *indexesP, uint32_t from, uint32_t to,
                               uint32_t *clearedP)
{
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  Errno err = accessAcl(opP, block, lm_xw);
  if (err != E_OK)
    return err;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[bb]);
  if (copy == nullptr)
  {
    opP->releaseBuffer(0, lm_nl);
    return E_NOMEM;
  }
  memcpy(copy.get(), opP->bgP->bufAddr(), bb);
  bool changed = false;
  for (uint32_t k = from; k < to && err == E_OK; k++)
  {
    const uint32_t index = indexesP[k];
    if (k > 0 && index == indexesP[k - 1])
      continue;
    int64_t b = 0;
    uint32_t off = 0;
    aclIndexToBlock(index, bb, &b, &off);
    const char *imageP = nullptr;
    uint32_t len = 0;
    bool unref = false;
    if (aclCheckRecord(copy.get(), block, off, bb, &imageP, &len, &unref) != E_OK)
    {
      TRACE_X(TRACE_fs, 1, HOOK_ACL_GC, "markAclsReferenced: index %u (block %lld offset %u) names no record\n",
              index, static_cast<long long>(block), off);
      err = E_VALIDATE;
      break;
    }
    if (!unref)
      continue;
    auto *h = reinterpret_cast<AclRecordHead *>(copy.get() + off);
    h->flags.set(static_cast<uint16_t>(h->flags.get() & ~aclRecUnref));
    changed = true;
    // The cleared ones go over the front: never past the one being read.
    indexesP[(*clearedP)++] = index;
  }
  if (err == E_OK && changed)
    err = writeBlock(opP, block, copy.get(), false);
  opP->releaseBuffer(err == E_OK ? 1 : 0, lm_nl);
  return err;
}

Errno AclDataFile::markAclsReferenced(uint32_t n, uint32_t *indexesP, FSOperation *callerOpP)
{
  FSOperation own;
  FSOperation *opP = callerOpP != nullptr ? callerOpP : &own;
  Errno err = callerOpP != nullptr ? E_OK : lockFile(&own, lm_wa);
  if (err != E_OK)
    return err;
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  uint32_t cleared = 0;
  // Each run of indexes in one block at once.  A cleared index is written
  // at a position no later than the one being read, and equal to it when
  // the same: the comparison with the entry before stays true.
  for (uint32_t i = 0; i < n && err == E_OK;)
  {
    int64_t block = 0, b = 0;
    uint32_t off = 0;
    aclIndexToBlock(indexesP[i], bb, &block, &off);
    uint32_t j = i + 1;
    while (j < n && (aclIndexToBlock(indexesP[j], bb, &b, &off), b == block))
      j++;
    err = markInBlock(opP, block, indexesP, i, j, &cleared);
    i = j;
  }
  if (err == E_OK && cleared > 0)
    err = tellReferenced(cleared, indexesP);
  if (callerOpP == nullptr)
    own.relAllLocks();
  return err;
}

// ---------------------------------------------------------------- the collection

// Every record in use marked, here and in every other node's cache.
Errno AclDataFile::markAll()
{
  FSOperation op;
  Errno err = lockFile(&op, lm_wa);
  if (err != E_OK)
    return err;
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  std::unique_ptr<char[]> copy(new (std::nothrow) char[bb]);
  if (copy == nullptr)
    err = E_NOMEM;
  const int64_t last = lastBlock(&op);
  for (int64_t block = zeroedHeader_ ? 1 : 0; err == E_OK && block <= last; block++)
  {
    if ((err = accessAcl(&op, block, lm_xw)) != E_OK)
      break;
    memcpy(copy.get(), op.bgP->bufAddr(), bb);
    if (aclMarkAllUnref(copy.get(), block, bb) > 0)
      err = writeBlock(&op, block, copy.get(), false);
    op.releaseBuffer(err == E_OK ? 1 : 0, lm_nl);
  }
  if (err == E_OK)
    err = sendToMounting(sgP_, aclMsgAllUnref, false, nullptr, 0, nullptr, 0);
  op.relAllLocks();
  return err;
}

// Every mounting node writes its dirty inodes, so that the scan of the
// inode files on disk sees every reference.  A node that fails meanwhile
// is waited for (its recovery) and the others are asked again.
Errno AclDataFile::syncEveryNode()
{
  Errno err = syncFSWait(sgP_, 0);
  if (err != E_OK)
    return err;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxSyncDests]);
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[MaxSyncDests]);
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  for (;;)
  {
    int n = 0, recoveryCount = 0;
    sgP_->llLockSync.getMountDests(sgP_, dests.get(), MaxSyncDests, &n, &recoveryCount);
    if (n <= 0)
      return E_OK;
    const uint32_t zero = 0;
    (void)qxcSendVa(sgP_->homeClusterP.get(), QXC_SVC(2, 1), SgmSyncFSType, n, dests.get(), replies.get(), nullptr,
                    static_cast<int>(sizeof sgP_->sgUid), &sgP_->sgUid, 4, &zero, QXC_PL_END);
    bool failed = false;
    for (int i = 0; i < n && err == E_OK; i++)
    {
      const QxcReply &r = replies[i];
      if (r.status == QxcReply::node_failed || (r.status == QxcReply::handler_error && r.err == E_PANIC))
      {
        TRACE_X(TRACE_fs, 2, HOOK_ACL_GC, "garbageCollector: node %d failed during the sync\n",
                static_cast<int>(dests[i].value()));
        failed = true;
      }
      else if (r.status != QxcReply::success)
        err = r.err != E_OK ? r.err : E_IO;
    }
    qxcFreeReplyData(n, replies.get());
    if (err != E_OK)
    {
      sgP_->SGPanic(__FILE__, __LINE__, err, 0, 0);
      return E_PANIC;
    }
    if (!failed)
      return E_OK;
    sgP_->llLockSync.waitForRecovery(recoveryCount);
  }
}

namespace {

// The inode file of a slot: 0 the active file system, then the snapshots;
// null to skip the slot.
Errno inodeFileOfSlot(StripeGroup *sgP, int slot, LLOpenFile **filePP, bool *snapshotP)
{
  *filePP = nullptr;
  *snapshotP = false;
  SGSnapId id = 0;
  if (slot > 0)
  {
    Errno err = sgP->getSnapIdViaIndex(slot - 1, &id, nullptr);
    if (err != E_OK)
      return err;
  }
  if (id == 0)
  {
    FileSystem *fsP = sgP->fsP.get();
    *filePP = fsP != nullptr ? fsP->inodeFileP : nullptr;
    return *filePP != nullptr ? E_OK : E_LLFILE_NOT_OPEN;
  }
  *snapshotP = true;
  Errno err = E_OK;
  *filePP = sgP->getSnapshotFileP(id, 1, &err);
  return E_OK;
}

}  // namespace

Errno AclDataFile::findReferences()
{
  const StripeGroupDesc &d = sgP_->sgDesc;
  const int inodeSize = d.inodeSize, perBlock = d.inodesPerBlock;
  if (inodeSize <= 0 || perBlock <= 0)
    return E_LLFILE_NOT_OPEN;
  std::unique_ptr<AclRefQueue> queue(new (std::nothrow) AclRefQueue(this));
  Buffer *bufP = nullptr;
  Errno err = queue == nullptr ? E_NOMEM : E_OK;
  const int nSlots = d.nSGSnapItems > 0 ? d.nSGSnapItems : 0;
  for (int slot = 0; err == E_OK && slot <= nSlots; slot++)
  {
    LLOpenFile *fileP = nullptr;
    bool snapshot = false;
    if ((err = inodeFileOfSlot(sgP_, slot, &fileP, &snapshot)) != E_OK)
      break;
    if (fileP == nullptr || fileP->inodeP == nullptr || fileP->dataBytesPerFileBlock < perBlock * inodeSize)
      continue;
    if (bufP == nullptr && (bufP = newBuffer(fileP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0)) == nullptr)
    {
      err = E_NOMEM;
      break;
    }
    const int64_t nInodes = static_cast<int64_t>(fileP->inodeP->fileSize.get()) / inodeSize;
    for (int64_t block = 0; err == E_OK && block * perBlock < nInodes; block++)
    {
      // A block with a damaged inode reads as 214: each inode is checked
      // on its own below.
      Errno rerr = fileP->readBlock(block, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
      if (rerr == E_HOLE && snapshot)
        continue;  // a snapshot keeps only the inodes that changed
      if (rerr != E_OK && rerr != E_VALIDATE)
      {
        err = rerr;
        break;
      }
      const char *dataP = dataOf(bufP);
      for (int i = 0; err == E_OK && i < perBlock && block * perBlock + i < nInodes; i++)
      {
        const char *inodeP = dataP + static_cast<size_t>(i) * inodeSize;
        const auto *ip = reinterpret_cast<const Inode *>(inodeP);
        if ((ip->statusLevel & 7) == 0 ||
            Inode::validateInode(inodeP, reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize))) != E_OK)
          continue;
        if (ip->extendedAcl.get() != 0)
          err = queue->add(ip->extendedAcl.get());
        if (err == E_OK && ip->defaultAcl.get() != 0)
          err = queue->add(ip->defaultAcl.get());
      }
    }
  }
  if (err == E_OK)
    err = queue->flush();
  delete bufP;
  return err;
}

// One block of the sweep: the records still marked freed, the others
// counted into *keptP.
Errno AclDataFile::sweepBlock(FSOperation *opP, int64_t block, int32_t *keptP, uint32_t *freedP)
{
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  Errno err = accessAcl(opP, block, lm_xw);
  if (err != E_OK)
    return err;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[bb]);
  std::unique_ptr<AclRefHash[]> freed(new (std::nothrow) AclRefHash[usable_ / aclUnit]);
  if (copy == nullptr || freed == nullptr)
  {
    opP->releaseBuffer(0, lm_nl);
    return E_NOMEM;
  }
  memcpy(copy.get(), opP->bgP->bufAddr(), bb);
  uint32_t k = 0, freedUnits = 0;
  for (uint32_t off = aclAreaStart(block); off < usable_; off += aclRecordLength(aclRecordAt(copy.get(), off)))
  {
    const AclRecordHead *h = aclRecordAt(copy.get(), off);
    const uint32_t units = aclRecordLength(h) / aclUnit;
    if ((h->flags.get() & aclRecFree) != 0)
      continue;
    if ((h->flags.get() & aclRecUnref) == 0)
    {
      *keptP += static_cast<int32_t>(units);
      continue;
    }
    uint32_t index = 0;
    LOGASSERT_TEXT(aclIndexOf(block, off, bb, &index) == E_OK, "(fileOffset & ACLDATA_ALIGNMASK) == 0");
    freed[k++] = AclRefHash{index, h->hashOrLen.get()};
    freedUnits += units;
    {
      MutexHold hold(infoMutex_);
      hashDelete(h->hashOrLen.get(), index);
    }
    aclFreeRecord(copy.get(), off);
  }
  bool headerChanged = false;
  if (block == 0)
  {
    MutexHold hold(infoMutex_);
    collectedCount_ = usageCount_ = *keptP;
    auto *hdr = reinterpret_cast<AclFileHeader *>(copy.get());
    if (hdr->magic.get() == aclFileMagic && hdr->collectedUnits.get() != static_cast<uint32_t>(*keptP))
    {
      hdr->collectedUnits.set(static_cast<uint32_t>(*keptP));
      headerChanged = true;
    }
  }
  uint32_t largest = 0;
  if (k > 0)
    err = aclInitFreeSpace(copy.get(), block, bb, false, &largest);
  if (err == E_OK && (k > 0 || headerChanged))
    err = writeBlock(opP, block, copy.get(), false);
  if (err == E_OK && k > 0)
  {
    {
      MutexHold hold(infoMutex_);
      if (block != 0)
        usageCount_ -= static_cast<int32_t>(freedUnits);
    }
    setFreeEntry(block, largest);
  }
  opP->releaseBuffer(err == E_OK ? 1 : 0, lm_nl);
  if (err != E_OK || (k == 0 && !headerChanged))
    return err;
  *freedP += k;
  int32_t entry = -1;
  {
    MutexHold hold(infoMutex_);
    entry = freeEntryOf(block);
  }
  const AclDeleteInfo info{block, freedUnits, entry, *keptP, 0};
  return sendToMounting(sgP_, aclMsgDelete, false, &info, static_cast<int>(sizeof info), freed.get(),
                        static_cast<int>(k * sizeof(AclRefHash)));
}

Errno AclDataFile::sweep(uint32_t *freedP)
{
  FSOperation op;
  Errno err = lockFile(&op, lm_wa);
  if (err != E_OK)
    return err;
  int32_t kept = 0;
  const int64_t last = lastBlock(&op);
  const int64_t first = zeroedHeader_ ? 1 : 0;
  for (int64_t block = last; err == E_OK && block >= first; block--)
    err = sweepBlock(&op, block, &kept, freedP);
  op.relAllLocks();
  return err;
}

Errno AclDataFile::garbageCollector()
{
  if (!opened_)
    return E_NOENT;
  uint32_t freed = 0;
  Errno err = markAll();
  if (err == E_OK)
    err = syncEveryNode();
  if (err == E_OK)
    err = findReferences();
  if (err == E_OK)
    err = sweep(&freed);
  int32_t usage = 0;
  {
    MutexHold hold(infoMutex_);
    usage = usageCount_;
  }
  TRACE_X(TRACE_fs, 1, HOOK_ACL_GC, "garbageCollector: %s err %d, %u records freed, usage %d\n", sgP_->getName(),
          err, freed, usage);
  return err;
}
