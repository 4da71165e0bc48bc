// Another node's change of the ACL data file applied to this node's
// cached blocks and tables (AclDataFile.h).  The writer has the blocks on
// disk already: a cached block is changed in place and never marked
// dirty; a block not cached here is not read, only the counts and tables
// follow.  No file lock is taken (the writer holds the file's lock while
// it waits for the answers); a cached block is locked xw first, the info
// mutex second.
#include <string.h>

#include <memory>
#include <new>

#include "qx/fs/AclImageCodec.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/fs/aclrpc/AclMsgs.h"
#include "qx/fs/formatFiles.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_ACL_APPLY = 0x41434C01;


bool inUse(const AclRecordHead *h)
{
  return (h->flags.get() & aclRecFree) == 0;
}

}  // namespace

bool AclDataFile::holdFile(OpenFile **ofPP)
{
  *ofPP = nullptr;
  SharedHashTab *htP = gblFS() != nullptr ? gblFS()->OpenFileHTP.get() : nullptr;
  ObjKey key{{sgP_->sgUid.word[0], sgP_->sgUid.word[1], static_cast<uint32_t>(INODENUM_ACLDATA_FILE), 0}};
  CacheObj *cP = nullptr;
  if (htP == nullptr || htP->lookupAndHold(&cP, key, sgP_, 0) != E_OK || cP == nullptr)
    return false;
  *ofPP = static_cast<OpenFile *>(cP);
  (*ofPP)->mutex.release();
  return true;
}

void AclDataFile::releaseFile(OpenFile *ofP)
{
  if (ofP == nullptr)
    return;
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

Errno AclDataFile::lockAclBuffer(FSOperation *opP, OpenFile *ofP, int64_t block, bool *cachedP)
{
  *cachedP = false;
  if (ofP == nullptr)
    return E_OK;
  Errno err = opP->sgP != nullptr ? E_OK : opP->CheckSGUse(sgP_);
  if (err != E_OK)
    return err;
  // Without fetch or create: only a block cached here is locked.
  err = opP->acquireBuffer(block, lm_xw, ofP, 0);
  if (err == E_NOENT || err == KovaErrno(ENOENT))
    return E_OK;
  if (err != E_OK)
    return err;
  BufferDesc *bdP = opP->bgP;
  if (!bdP->dataValid || bdP->dataBufP.isNull() || bdP->validBufferLength < blockBytes_)
  {
    opP->releaseBuffer(0, lm_nl);
    return E_OK;
  }
  *cachedP = true;
  return E_OK;
}

// The record written into the cached copy, unless it is there already
// (*presentP: the node that wrote it).
Errno AclDataFile::applyStore(char *dataP, int64_t block, uint32_t off, const AclStoreInfo &info, uint32_t len,
                              const char *imageP, uint32_t hash, bool *presentP)
{
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  *presentP = false;
  if (aclCheckBlock(dataP, block, bb) != E_OK)
    return E_VALIDATE;
  const AclRecordHead *h = aclRecordAt(dataP, off);
  if (inUse(h))
  {
    // Only the same record may stand there: anything else contradicts.
    if (h->dataLen.get() != len || h->hashOrLen.get() != hash || memcmp(dataP + off + sizeof *h, imageP, len) != 0)
      return E_VALIDATE;
    *presentP = true;
    return E_OK;
  }
  std::unique_ptr<char[]> copy(new (std::nothrow) char[bb]);
  if (copy == nullptr)
    return E_NOMEM;
  memcpy(copy.get(), dataP, bb);
  bool reformatted = false;
  Errno err = aclPlaceRecord(copy.get(), block, bb, off, info.freeLen, imageP, len, hash, &reformatted);
  uint32_t largest = 0;
  if (err == E_OK && info.reformatted != 0 && !reformatted)
    err = aclInitFreeSpace(copy.get(), block, bb, false, &largest);
  if (err == E_OK)
    err = aclCheckBlock(copy.get(), block, bb);
  if (err != E_OK)
    return E_VALIDATE;
  memcpy(dataP, copy.get(), bb);
  return E_OK;
}

Errno AclDataFile::mhAclStore(const AclStoreInfo &info, uint32_t len, const char *imageP)
{
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  int64_t block = 0;
  uint32_t off = 0;
  if (!opened_ || info.index == 0)
    return E_VALIDATE;
  aclIndexToBlock(info.index, bb, &block, &off);
  const uint32_t need = aclRecordLengthFor(len);
  if (off < aclAreaStart(block) || off >= usable_ || need > usable_ - off || info.freeLen < need ||
      info.freeLen > usable_ - off || (info.freeLen & aclAlignMask) != 0 || info.largestFree < -1 ||
      info.largestFree > static_cast<int32_t>(usable_))
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_APPLY, "mhAclStore: index %u length %u free %u refused\n", info.index, len,
            info.freeLen);
    return E_VALIDATE;
  }
  const uint32_t hash = hashAcl(len, imageP);
  OpenFile *ofP = nullptr;
  (void)holdFile(&ofP);
  FSOperation op;
  bool cached = false;
  Errno err = E_OK;
  if (zeroedHeader_)
  {
    // The writer formatted block 0 of an older format's empty file first:
    // the zeroed copy cached here goes.
    if ((err = lockAclBuffer(&op, ofP, 0, &cached)) == E_OK && cached)
    {
      op.bgP->discardBuffer();
      op.releaseBuffer(0, lm_nl);
    }
    cached = false;
    zeroedHeader_ = false;
  }
  if (err == E_OK)
    err = lockAclBuffer(&op, ofP, block, &cached);
  bool present = false;
  if (err == E_OK && cached)
    err = applyStore(op.bgP->bufAddr(), block, off, info, len, imageP, hash, &present);
  if (err == E_OK && !present)
  {
    MutexHold hold(infoMutex_);
    usageCount_ += static_cast<int32_t>(need / aclUnit);
    hashInsertOnce(hash, info.index);
  }
  if (err == E_OK && !present)
    updateFreeStats(block, cached ? op.bgP->bufAddr() : nullptr, info.freeLen, info.largestFree);
  if (cached)
    op.releaseBuffer(0, lm_nl);
  op.relAllLocks();
  releaseFile(ofP);
  return err;
}

Errno AclDataFile::mhAclReferenced(uint32_t n, const uint32_t *indexesP)
{
  if (!opened_)
    return E_OK;
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  OpenFile *ofP = nullptr;
  (void)holdFile(&ofP);
  FSOperation op;
  int64_t current = -1;
  bool cached = false;
  Errno err = E_OK;
  for (uint32_t i = 0; err == E_OK && i < n; i++)
  {
    if (i > 0 && indexesP[i] == indexesP[i - 1])
      continue;
    int64_t block = 0;
    uint32_t off = 0;
    aclIndexToBlock(indexesP[i], bb, &block, &off);
    if (indexesP[i] == 0 || off < aclAreaStart(block) || off >= usable_)
    {
      err = E_VALIDATE;
      break;
    }
    if (block != current)
    {
      if (cached)
        op.releaseBuffer(0, lm_nl);
      current = block;
      if ((err = lockAclBuffer(&op, ofP, block, &cached)) != E_OK)
        break;
      if (cached && aclCheckBlock(op.bgP->bufAddr(), block, bb) != E_OK)
        err = E_VALIDATE;
    }
    if (err != E_OK || !cached)
      continue;
    // The mark of a record in use that starts exactly here.
    char *dataP = op.bgP->bufAddr();
    uint32_t at = aclAreaStart(block);
    while (at < off)
      at += aclRecordLength(aclRecordAt(dataP, at));
    AclRecordHead *h = aclRecordAt(dataP, off);
    if (at != off || !inUse(h))
      err = E_VALIDATE;
    else
      h->flags.set(static_cast<uint16_t>(h->flags.get() & ~aclRecUnref));
  }
  if (cached)
    op.releaseBuffer(0, lm_nl);
  op.relAllLocks();
  releaseFile(ofP);
  if (err != E_OK)
    TRACE_X(TRACE_fs, 1, HOOK_ACL_APPLY, "mhAclReferenced: %u indexes, err %d\n", n, err);
  return err;
}

Errno AclDataFile::mhAclAllUnref()
{
  OpenFile *ofP = nullptr;
  if (!opened_ || !holdFile(&ofP))
    return E_OK;
  const int64_t last = ofP->metadata.isInodeValid() ? __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_SEQ_CST)
                                                    : -1;
  FSOperation op;
  Errno err = E_OK;
  for (int64_t block = 0; err == E_OK && block <= last; block++)
  {
    bool cached = false;
    if ((err = lockAclBuffer(&op, ofP, block, &cached)) != E_OK || !cached)
      continue;
    char *dataP = op.bgP->bufAddr();
    if (block == 0 && zeroedHeader_)
      ;  // an empty file of an older format: no record
    else if (aclCheckBlock(dataP, block, static_cast<uint32_t>(blockBytes_)) != E_OK)
      err = E_VALIDATE;
    else
      (void)aclMarkAllUnref(dataP, block, static_cast<uint32_t>(blockBytes_));
    op.releaseBuffer(0, lm_nl);
  }
  op.relAllLocks();
  releaseFile(ofP);
  return err;
}

Errno AclDataFile::applyDelete(char *dataP, const AclDeleteInfo &info, uint32_t k, const AclRefHash *pairsP)
{
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  const int64_t block = info.dataBlockNum;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[bb]);
  if (copy == nullptr)
    return E_NOMEM;
  memcpy(copy.get(), dataP, bb);
  if (aclCheckBlock(copy.get(), block, bb) != E_OK)
    return E_VALIDATE;
  for (uint32_t i = 0; i < k; i++)
  {
    int64_t b = 0;
    uint32_t off = 0;
    aclIndexToBlock(pairsP[i].index, bb, &b, &off);
    const AclRecordHead *h = aclRecordAt(copy.get(), off);
    if (!inUse(h))
      continue;
    if ((h->flags.get() & aclRecUnref) == 0 || h->hashOrLen.get() != pairsP[i].hashVal)
      return E_VALIDATE;
    aclFreeRecord(copy.get(), off);
  }
  uint32_t largest = 0;
  if (aclInitFreeSpace(copy.get(), block, bb, false, &largest) != E_OK)
    return E_VALIDATE;
  memcpy(dataP, copy.get(), bb);
  return E_OK;
}

Errno AclDataFile::mhAclDelete(const AclDeleteInfo &info, uint32_t k, const AclRefHash *pairsP)
{
  if (!opened_)
    return E_OK;
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  const int64_t block = info.dataBlockNum;
  bool bad = block < 0 || static_cast<uint64_t>(block) >= aclFileLimit / bb || info.keptUnits < 0 ||
             info.largestFree < -1 || info.largestFree > static_cast<int32_t>(usable_) ||
             info.freedUnits > usable_ / aclUnit;
  for (uint32_t i = 0; !bad && i < k; i++)
  {
    int64_t b = 0;
    uint32_t off = 0;
    aclIndexToBlock(pairsP[i].index, bb, &b, &off);
    bad = pairsP[i].index == 0 || b != block || off < aclAreaStart(block) || off >= usable_;
  }
  if (bad)
  {
    TRACE_X(TRACE_fs, 1, HOOK_ACL_APPLY, "mhAclDelete: block %lld with %u records refused\n",
            static_cast<long long>(block), k);
    return E_VALIDATE;
  }
  OpenFile *ofP = nullptr;
  (void)holdFile(&ofP);
  FSOperation op;
  bool cached = false;
  Errno err = lockAclBuffer(&op, ofP, block, &cached);
  if (err == E_OK && cached)
    err = applyDelete(op.bgP->bufAddr(), info, k, pairsP);
  if (err == E_OK)
  {
    {
      MutexHold hold(infoMutex_);
      if (block != 0)
      {
        usageCount_ -= static_cast<int32_t>(info.freedUnits);
        if (collectedCount_ > usageCount_)
          collectedCount_ = usageCount_;
      }
      else
        collectedCount_ = usageCount_ = info.keptUnits;
      for (uint32_t i = 0; i < k; i++)
        hashDelete(pairsP[i].hashVal, pairsP[i].index);
    }
    // The used length U: the entry is always replaced or recomputed.
    updateFreeStats(block, cached ? op.bgP->bufAddr() : nullptr, usable_, info.largestFree);
  }
  if (cached)
    op.releaseBuffer(0, lm_nl);
  op.relAllLocks();
  releaseFile(ofP);
  return err;
}

Errno AclDataFile::mhAclFailureUpdate()
{
  OpenFile *ofP = nullptr;
  Errno err = E_OK;
  if (opened_ && holdFile(&ofP))
  {
    // Every cached block of the file goes: the failed node may have
    // changed any of them without its news reaching this node.
    const int64_t last = __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_SEQ_CST);
    FSOperation op;
    for (int64_t block = 0; err == E_OK && block <= last; block++)
    {
      bool cached = false;
      if ((err = lockAclBuffer(&op, ofP, block, &cached)) != E_OK || !cached)
        continue;
      op.bgP->discardBuffer();
      op.releaseBuffer(0, lm_nl);
    }
    op.relAllLocks();
    releaseFile(ofP);
  }
  discardAclInfo();
  return err;
}
