// The ACL data file (AclDataFile.h).
#include "qx/fs/acl/AclDataFile.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/AclImage.h"
#include "qx/fs/AclImageCodec.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/aclrpc/AclMsgs.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const MutexName AclInitMutexName = 104;  // "ACL init mutex"
const MutexName AclInfoMutexName = 87;   // "ACL info mutex"

bool allZero(const char *p, uint32_t n)
{
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != 0)
      return false;
  return true;
}

// The image in the on-disk (big-endian) order, in a copy of its own.
Errno storedForm(const ACL *aclP, uint32_t len, std::unique_ptr<char[]> *outP)
{
  outP->reset(new (std::nothrow) char[len]);
  if (*outP == nullptr)
    return E_NOMEM;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return byteSwapAcl(aclP, len, outP->get()) == E_OK ? E_OK : E_INVAL;
#else
  memcpy(outP->get(), aclP, len);
  return E_OK;
#endif
}

}  // namespace

AclDataFile::MutexHold::MutexHold(ThMutex &m) : m_(m)
{
  m_.acquire();
}

AclDataFile::MutexHold::~MutexHold()
{
  m_.release();
}

AclDataFile::AclDataFile(StripeGroup *sgP) : initMutex_(AclInitMutexName), sgP_(sgP), infoMutex_(AclInfoMutexName)
{
}

AclDataFile::~AclDataFile()
{
  discardAclInfo();
}

Errno AclDataFile::initFile(StripeGroup *, LLOpenFile *fileP, Buffer *bufP)
{
  const int len = fileP->dataBytesPerFileBlock;
  if (len <= 0 || bufP->getDataLen() < len || aclUsableBytes(static_cast<uint32_t>(len)) <= aclAreaStart(0))
    return E_INVAL;
  aclFormatBlock0(dataOf(bufP), static_cast<uint32_t>(len));
  return fileP->append(bufP, nullptr);
}

// ---------------------------------------------------------------- the file and its blocks

Errno AclDataFile::lockFile(FSOperation *opP, int mode)
{
  OpenFile *ofP = nullptr;
  Errno err = opP->createLockedFile(sgP_, FileUID::anyGeneration(INODENUM_ACLDATA_FILE), 0, mode, &ofP, nullptr, 0);
  if (err != E_OK)
    return err;
  err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), mode != lm_ro ? 0x20 : 0, nullptr);
  if (err == E_OK && !ofP->metadata.isInodeValid())
    err = E_VALIDATE;
  if (err != E_OK)
    opP->relAllLocks();
  return err;
}

int64_t AclDataFile::lastBlock(FSOperation *opP) const
{
  return __atomic_load_n(&opP->fsOfP->metadata.lastDataBlock, __ATOMIC_SEQ_CST);
}

Errno AclDataFile::accessAcl(FSOperation *opP, int64_t block, int mode)
{
  OpenFile *ofP = opP->fsOfP;
  if (ofP == nullptr || block < 0 || block > lastBlock(opP))
    return E_VALIDATE;
  const int flags = LO_CREAT | fsoFetchBlock;
  Errno err = opP->acquireBuffer(block, mode, ofP, flags);
  if (err != E_OK)
    return err;
  auto whole = [&] {
    BufferDesc *bdP = opP->bgP;
    return bdP->dataValid && !bdP->dataBufP.isNull() && bdP->blockOffset + bdP->bufferOffset == 0 &&
           bdP->validBufferLength >= blockBytes_;
  };
  if (!whole() && mode == lm_ro)
  {
    // Reading from disk needs the stronger lock.
    opP->releaseBuffer(0, lm_nl);
    if ((err = opP->acquireBuffer(block, lm_ww, ofP, flags)) != E_OK)
      return err;
  }
  BufferDesc *bdP = opP->bgP;
  auto fail = [&](Errno e) {
    opP->releaseBuffer(1, lm_nl);
    return e;
  };
  if (!bdP->dataValid && (bdP->assigned.isBroken() || !bdP->assigned.isOK()))
    return fail(E_INVAL);
  if (!whole() && (err = bdP->makeBufferValid(opP, 0, -1, 0x01)) != E_OK)
    return fail(err);
  if (!whole())
    return fail(E_VALIDATE);
  if (!(block == 0 && zeroedHeader_) &&
      aclCheckBlock(bdP->bufAddr(), block, static_cast<uint32_t>(blockBytes_)) != E_OK)
    return fail(E_VALIDATE);
  if (opP->bufLock != mode)
    opP->downgradeBufLock(block, mode);
  return E_OK;
}

Errno AclDataFile::initAclFile()
{
  MutexHold hold(initMutex_);
  if (opened_)
    return E_OK;
  FSOperation op;
  Errno err = lockFile(&op, lm_rf);
  if (err != E_OK)
    return err;
  blockBytes_ = op.fsOfP->metadata.getDataBytesPerFileBlock();
  usable_ = blockBytes_ > 0 ? aclUsableBytes(static_cast<uint32_t>(blockBytes_)) : 0;
  if (usable_ <= aclAreaStart(0))
  {
    op.relAllLocks();
    return E_VALIDATE;
  }
  // An empty file or a zeroed block 0 (what older formats wrote) hold no
  // record: the first store formats block 0.
  zeroedHeader_ = true;
  if (lastBlock(&op) >= 0)
  {
    err = accessAcl(&op, 0, lm_ro);
    if (err == E_OK)
    {
      const char *dataP = op.bgP->bufAddr();
      uint32_t collected = 0;
      if (!allZero(dataP, static_cast<uint32_t>(blockBytes_)))
      {
        err = aclCheckHeader(dataP, static_cast<uint32_t>(blockBytes_), &collected);
        zeroedHeader_ = false;
      }
      collectedCount_ = static_cast<int32_t>(collected);
      op.releaseBuffer(0, lm_nl);
    }
  }
  op.relAllLocks();
  if (err == E_OK)
    opened_ = true;
  return err;
}

Errno AclDataFile::writeBlock(FSOperation *opP, int64_t block, const char *newP, bool extend)
{
  BufferDesc *bdP = opP->bgP;
  Errno err = E_OK;
  if (extend)
  {
    FilePosition pos;
    pos.setPosition(block * blockBytes_, block, 0);
    // A whole block of its own: no modification time of the file.
    err = bdP->modifyBuffer(opP, newP, blockBytes_, &pos, 0x12);
  }
  else
  {
    memcpy(bdP->bufAddr(), newP, static_cast<size_t>(blockBytes_));
    bdP->becameDirty();
  }
  if (err == E_OK)
    err = bdP->flushBuffer(0);
  if (err != E_OK)
    bdP->discardBuffer();
  return err;
}

Errno AclDataFile::writeGrownInode(FSOperation *opP)
{
  // A block added to the file is on disk once written, but reached only
  // through the file's inode: until that is written too, a restart
  // would not find the block, and the next store would add it again
  // over the records whose indexes were handed out.
  const ByteRange whole = {0, ~0ULL};
  return opP->fsOfP->metadata.flushFile(0, whole, nullptr, nullptr, nullptr);
}

Errno AclDataFile::formatIfZeroed(FSOperation *opP)
{
  if (!zeroedHeader_)
    return E_OK;
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[blockBytes_]);
  if (fresh == nullptr)
    return E_NOMEM;
  memset(fresh.get(), 0, static_cast<size_t>(blockBytes_));
  aclFormatBlock0(fresh.get(), static_cast<uint32_t>(blockBytes_));
  const bool extend = lastBlock(opP) < 0;
  Errno err = extend ? opP->acquireBuffer(0, lm_xw, opP->fsOfP, LO_CREAT | fsoFetchBlock) : accessAcl(opP, 0, lm_xw);
  if (err != E_OK)
    return err;
  if (!extend && !allZero(opP->bgP->bufAddr(), static_cast<uint32_t>(blockBytes_)))
    err = E_VALIDATE;  // written meanwhile by another node: not ours to format
  if (err == E_OK)
    err = writeBlock(opP, 0, fresh.get(), extend);
  opP->releaseBuffer(err == E_OK ? 1 : 0, lm_nl);
  if (err == E_OK && extend)
    err = writeGrownInode(opP);
  if (err == E_OK)
  {
    zeroedHeader_ = false;
    setFreeEntry(0, usable_ - aclAreaStart(0));
  }
  return err;
}

// ---------------------------------------------------------------- the tables

void AclDataFile::discardAclInfo()
{
  MutexHold hold(infoMutex_);
  freeTable_.reset();
  nFree_ = 0;
  buckets_.reset();
  nHash_ = 0;
  nodes_.reset();
  nNodes_ = nodeRoom_ = freeNodes_ = 0;
  usageCount_ = 0;
  insertCounter_ = 0;
}

void AclDataFile::hashInsert(uint32_t hash, uint32_t index)
{
  if (buckets_ == nullptr)
    return;
  uint32_t n = freeNodes_;
  if (n != 0)
    freeNodes_ = nodes_[n - 1].next;
  else
  {
    if (nNodes_ == nodeRoom_)
    {
      // Grows by chunks; past the limit an entry is not kept (a later
      // store of the same image then makes a second record).
      const uint32_t room = nodeRoom_ + 500;
      if (room > maxHashNodes)
        return;
      std::unique_ptr<HashNode[]> grown(new (std::nothrow) HashNode[room]);
      if (grown == nullptr)
        return;
      if (nodeRoom_ > 0)
        memcpy(grown.get(), nodes_.get(), sizeof(HashNode) * nodeRoom_);
      nodes_ = std::move(grown);
      nodeRoom_ = room;
    }
    n = ++nNodes_;
  }
  uint32_t &head = buckets_[hash & (nHash_ - 1)];
  nodes_[n - 1] = HashNode{head, index};
  head = n;
  insertCounter_++;
}

void AclDataFile::hashInsertOnce(uint32_t hash, uint32_t index)
{
  if (buckets_ == nullptr)
    return;
  for (uint32_t i = buckets_[hash & (nHash_ - 1)]; i != 0; i = nodes_[i - 1].next)
    if (nodes_[i - 1].index == index)
      return;
  hashInsert(hash, index);
}

void AclDataFile::hashDelete(uint32_t hash, uint32_t index)
{
  if (buckets_ == nullptr)
    return;
  for (uint32_t *linkP = &buckets_[hash & (nHash_ - 1)]; *linkP != 0; linkP = &nodes_[*linkP - 1].next)
  {
    const uint32_t n = *linkP;
    if (nodes_[n - 1].index != index)
      continue;
    *linkP = nodes_[n - 1].next;
    nodes_[n - 1].next = freeNodes_;
    freeNodes_ = n;
    return;
  }
}

void AclDataFile::setFreeEntry(int64_t block, uint32_t largest)
{
  MutexHold hold(infoMutex_);
  if (block >= 0 && block < nFree_)
    freeTable_[block] = static_cast<int32_t>(largest);
}

int32_t AclDataFile::freeEntryOf(int64_t block) const
{
  return block >= 0 && block < nFree_ ? freeTable_[block] : -1;
}

void AclDataFile::updateFreeStats(int64_t block, const char *dataP, uint32_t usedLen, int32_t given)
{
  MutexHold hold(infoMutex_);
  if (block >= nFree_ && nFree_ < maxFreeEntries && freeTable_ != nullptr)
  {
    uint64_t want = static_cast<uint64_t>(block > nFree_ ? block : nFree_) + 100;
    const uint32_t n = want > maxFreeEntries ? maxFreeEntries : static_cast<uint32_t>(want);
    std::unique_ptr<int32_t[]> grown(new (std::nothrow) int32_t[n]());
    if (grown != nullptr)
    {
      memcpy(grown.get(), freeTable_.get(), sizeof(int32_t) * nFree_);
      freeTable_ = std::move(grown);
      nFree_ = n;
    }
  }
  if (block < 0 || block >= nFree_ || static_cast<int64_t>(usedLen) < freeTable_[block])
    return;
  if (given >= 0 || dataP == nullptr)
  {
    if (given >= 0)
      freeTable_[block] = given;
    return;
  }
  uint32_t largest = 0;
  for (uint32_t off = aclAreaStart(block); off < usable_; off += aclRecordLength(aclRecordAt(dataP, off)))
    if ((aclRecordAt(dataP, off)->flags.get() & aclRecFree) != 0 && aclRecordLength(aclRecordAt(dataP, off)) > largest)
      largest = aclRecordLength(aclRecordAt(dataP, off));
  freeTable_[block] = static_cast<int32_t>(largest);
}

// One checked block's records into the tables.
void AclDataFile::loadBlock(int64_t block, const char *dataP)
{
  MutexHold hold(infoMutex_);
  if (block == 0)
    collectedCount_ = static_cast<int32_t>(reinterpret_cast<const AclFileHeader *>(dataP)->collectedUnits.get());
  for (uint32_t off = aclAreaStart(block); off < usable_; off += aclRecordLength(aclRecordAt(dataP, off)))
  {
    const AclRecordHead *h = aclRecordAt(dataP, off);
    if ((h->flags.get() & aclRecFree) != 0)
    {
      if (block < nFree_ && static_cast<int32_t>(aclRecordLength(h)) > freeTable_[block])
        freeTable_[block] = static_cast<int32_t>(aclRecordLength(h));
      continue;
    }
    uint32_t index = 0;
    if (aclIndexOf(block, off, static_cast<uint32_t>(blockBytes_), &index) != E_OK)
      continue;
    hashInsert(h->hashOrLen.get(), index);
    usageCount_ += static_cast<int32_t>((h->dataLen.get() + 23u) / aclUnit);
  }
}

Errno AclDataFile::initAclInfo(FSOperation *opP)
{
  MutexHold hold(initMutex_);
  if (buckets_ != nullptr || freeTable_ != nullptr)
    return E_OK;
  const int64_t last = lastBlock(opP);
  {
    MutexHold info(infoMutex_);
    const uint64_t nf = static_cast<uint64_t>(last + 1) + 99;
    nFree_ = nf > maxFreeEntries ? maxFreeEntries : static_cast<uint32_t>(nf);
    freeTable_.reset(new (std::nothrow) int32_t[nFree_]());
    if (freeTable_ == nullptr)
      nFree_ = 0;
    const uint64_t c = static_cast<uint64_t>(last + 1) * (usable_ / 32);
    uint64_t n = 4096;
    while (n <= c && n < (uint64_t(1) << 31))
      n <<= 1;
    nHash_ = static_cast<uint32_t>(n);
    buckets_.reset(new (std::nothrow) uint32_t[nHash_]());
    if (buckets_ == nullptr)
      nHash_ = 0;
    usageCount_ = 0;
  }
  for (int64_t block = zeroedHeader_ ? 1 : 0; block <= last; block++)
  {
    Errno err = accessAcl(opP, block, lm_ro);
    if (err != E_OK)
      return err;
    loadBlock(block, opP->bgP->bufAddr());
    opP->releaseBuffer(0, lm_nl);
  }
  return E_OK;
}

// ---------------------------------------------------------------- reading

Errno AclDataFile::retrieveAcl(uint32_t index, AclAccess *accessP)
{
  *accessP = AclAccess();
  if (!opened_ || index == 0)
    return E_VALIDATE;
  FSOperation op;
  Errno err = lockFile(&op, lm_rf);
  if (err == E_OK)
    err = readRecord(&op, index, accessP);
  op.relAllLocks();
  return err;
}

Errno AclDataFile::readRecord(FSOperation *opP, uint32_t index, AclAccess *accessP)
{
  *accessP = AclAccess();
  int64_t block = 0;
  uint32_t off = 0;
  aclIndexToBlock(index, static_cast<uint32_t>(blockBytes_), &block, &off);
  if (index == 0 || (block == 0 && zeroedHeader_))
    return E_VALIDATE;
  Errno err = accessAcl(opP, block, lm_ro);
  if (err != E_OK)
    return err;
  const char *imageP = nullptr;
  uint32_t len = 0;
  bool unref = false;
  if (aclCheckRecord(opP->bgP->bufAddr(), block, off, static_cast<uint32_t>(blockBytes_), &imageP, &len, &unref) !=
      E_OK)
  {
    opP->releaseBuffer(0, lm_nl);
    return E_VALIDATE;
  }
  accessP->aclLen = static_cast<int32_t>(len);
  accessP->aclP = imageP;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  accessP->otherByteOrder = true;
#endif
  accessP->bufDescP = opP->bgP;
  accessP->unreferenced = unref;
  opP->releaseBuffer(0, lm_ro);
  return E_OK;
}

void AclDataFile::releaseAcl(AclAccess *accessP)
{
  if (auto *bdP = static_cast<BufferDesc *>(accessP->bufDescP); bdP != nullptr)
    bdP->bufLk.unlock_pelix(bdP, lm_ro);
  *accessP = AclAccess();
}

Errno AclDataFile::fetchAclBuffer(int64_t block, int mode, FSOperation *opP)
{
  // Readers only: the block is handed out in the mode it was read in.
  if (mode != lm_ro || !opened_)
    return E_INVAL;
  Errno err = lockFile(opP, lm_rf);
  if (err != E_OK)
    return err;
  if ((err = accessAcl(opP, block, lm_ro)) != E_OK)
    return err;
  opP->releaseBuffer(0, mode);
  return E_OK;
}

// Walks the chain without the info mutex while the records are read: a
// chain's indexes are taken under it, each record read after.
Errno AclDataFile::findAcl(FSOperation *opP, uint32_t hash, uint32_t len, const char *imageP, uint32_t *indexP,
                           bool *unrefP)
{
  *indexP = 0;
  *unrefP = false;
  std::unique_ptr<uint32_t[]> chain;
  uint32_t n = 0;
  {
    MutexHold hold(infoMutex_);
    if (buckets_ == nullptr)
      return E_OK;
    const uint32_t head = buckets_[hash & (nHash_ - 1)];
    for (uint32_t i = head; i != 0; i = nodes_[i - 1].next)
      n++;
    if (n == 0)
      return E_OK;
    chain.reset(new (std::nothrow) uint32_t[n]);
    if (chain == nullptr)
      return E_OK;  // a miss only makes a second copy
    uint32_t k = 0;
    for (uint32_t i = head; i != 0; i = nodes_[i - 1].next)
      chain[k++] = nodes_[i - 1].index;
  }
  for (uint32_t k = 0; k < n; k++)
  {
    AclAccess a;
    if (readRecord(opP, chain[k], &a) != E_OK)
    {
      MutexHold hold(infoMutex_);
      hashDelete(hash, chain[k]);
      continue;
    }
    const bool same = static_cast<uint32_t>(a.aclLen) == len && memcmp(a.aclP, imageP, len) == 0;
    const bool unref = a.unreferenced;
    releaseAcl(&a);
    if (same)
    {
      *indexP = chain[k];
      *unrefP = unref;
      return E_OK;
    }
  }
  return E_OK;
}

// ---------------------------------------------------------------- storing

int64_t AclDataFile::chooseBlock(uint32_t need, int64_t last) const
{
  for (uint32_t b = 0; b < nFree_ && b <= last; b++)
    if (freeTable_[b] >= static_cast<int32_t>(need))
      return b;
  return last;
}

Errno AclDataFile::storeInNewBlock(FSOperation *opP, int64_t block, const char *imageP, uint32_t len,
                                   uint32_t hash, uint32_t *indexP, AclStoreInfo *newP)
{
  if (static_cast<uint64_t>(block + 1) * static_cast<uint64_t>(blockBytes_) >= aclFileLimit)
    return E_FBIG;
  LOGASSERT_TEXT(block > 0, "blockNum != 0");
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[blockBytes_]);
  if (fresh == nullptr)
    return E_NOMEM;
  memset(fresh.get(), 0, static_cast<size_t>(blockBytes_));
  uint32_t largest = 0;
  bool reformatted = false;
  Errno err = aclInitFreeSpace(fresh.get(), block, static_cast<uint32_t>(blockBytes_), true, &largest);
  if (err == E_OK)
    err = aclPlaceRecord(fresh.get(), block, static_cast<uint32_t>(blockBytes_), 0, largest, imageP, len, hash,
                         &reformatted);
  if (err == E_OK)
    err = aclIndexOf(block, 0, static_cast<uint32_t>(blockBytes_), indexP);
  if (err != E_OK)
    return err;
  if ((err = opP->acquireBuffer(block, lm_xw, opP->fsOfP, LO_CREAT | fsoFetchBlock)) != E_OK)
    return err;
  err = writeBlock(opP, block, fresh.get(), true);
  opP->releaseBuffer(err == E_OK ? 1 : 0, lm_nl);
  if (err == E_OK)
    err = writeGrownInode(opP);
  if (err != E_OK)
    return err;
  {
    MutexHold hold(infoMutex_);
    usageCount_ += static_cast<int32_t>(aclRecordLengthFor(len) / aclUnit);
    hashInsert(hash, *indexP);
  }
  updateFreeStats(block, fresh.get(), largest);
  MutexHold hold(infoMutex_);
  *newP = AclStoreInfo{*indexP, largest, freeEntryOf(block), 0};
  return E_OK;
}

// One pass of a store in an existing block: *placedP when the image is
// there (an equal record found or a new one written).
Errno AclDataFile::storeInBlock(FSOperation *opP, int64_t block, const char *imageP, uint32_t len, uint32_t hash,
                                uint32_t *indexP, bool *placedP, AclStoreInfo *newP)
{
  *placedP = false;
  const uint32_t bb = static_cast<uint32_t>(blockBytes_);
  Errno err = accessAcl(opP, block, lm_xw);
  if (err != E_OK)
    return err;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[bb]);
  auto done = [&](Errno e) {
    opP->releaseBuffer(e == E_OK ? 1 : 0, lm_nl);
    return e;
  };
  if (copy == nullptr)
    return done(E_NOMEM);
  memcpy(copy.get(), opP->bgP->bufAddr(), bb);
  AclBlockScan scan;
  if ((err = aclScanBlock(copy.get(), block, bb, imageP, len, hash, &scan)) != E_OK)
    return done(err);
  if (scan.existing >= 0)
  {
    if ((err = aclIndexOf(block, static_cast<uint32_t>(scan.existing), bb, indexP)) != E_OK)
      return done(err);
    const bool unref = (aclRecordAt(copy.get(), static_cast<uint32_t>(scan.existing))->flags.get() & aclRecUnref) != 0;
    {
      MutexHold hold(infoMutex_);
      hashInsert(hash, *indexP);
    }
    *placedP = true;
    (void)done(E_OK);
    uint32_t one = *indexP;
    return unref ? markAclsReferenced(1, &one, opP) : E_OK;
  }
  setFreeEntry(block, scan.largestFree);
  if (scan.candidate < 0)
    return done(E_OK);
  const uint32_t off = static_cast<uint32_t>(scan.candidate);
  bool reformatted = false;
  err = aclPlaceRecord(copy.get(), block, bb, off, scan.candidateLen, imageP, len, hash, &reformatted);
  if (err == E_OK)
    err = aclIndexOf(block, off, bb, indexP);
  if (err == E_OK)
    err = writeBlock(opP, block, copy.get(), false);
  if (err != E_OK)
    return done(err);
  {
    MutexHold hold(infoMutex_);
    usageCount_ += static_cast<int32_t>(aclRecordLengthFor(len) / aclUnit);
    hashInsert(hash, *indexP);
  }
  updateFreeStats(block, copy.get(), scan.candidateLen);
  *placedP = true;
  {
    MutexHold hold(infoMutex_);
    *newP = AclStoreInfo{*indexP, scan.candidateLen, freeEntryOf(block), reformatted ? 1u : 0u};
  }
  return done(E_OK);
}

Errno AclDataFile::storeAcl(uint32_t len, const ACL *aclP, uint32_t *indexP)
{
  *indexP = 0;
  // A classic image may be its 24-byte header alone (a mask, no names).
  if (aclP == nullptr || len < aclHeaderV1 || len > aclMaxDataLen || !opened_ ||
      aclRecordLengthFor(len) > usable_ - aclAreaStart(1))
    return E_INVAL;
  std::unique_ptr<char[]> image;
  Errno err = storedForm(aclP, len, &image);
  if (err != E_OK)
    return err;
  const uint32_t hash = hashAcl(len, image.get());
  FSOperation op;
  // A lookup under the shared lock first: most stores find their image.
  if ((err = lockFile(&op, lm_rf)) != E_OK)
    return err;
  (void)initAclInfo(&op);
  uint64_t counter = 0;
  {
    MutexHold hold(infoMutex_);
    counter = insertCounter_;
  }
  bool unref = false;
  err = findAcl(&op, hash, len, image.get(), indexP, &unref);
  op.relAllLocks();
  if (err != E_OK || (*indexP != 0 && !unref))
    return err;
  const bool foundFirst = *indexP != 0;
  if ((err = lockFile(&op, lm_wa)) != E_OK)
    return err;
  err = formatIfZeroed(&op);
  if (err == E_OK)
    (void)initAclInfo(&op);
  bool again = foundFirst;
  {
    MutexHold hold(infoMutex_);
    again = again || counter != insertCounter_;
  }
  if (err == E_OK && again && (err = findAcl(&op, hash, len, image.get(), indexP, &unref)) == E_OK && *indexP != 0)
  {
    uint32_t one = *indexP;
    err = unref ? markAclsReferenced(1, &one, &op) : E_OK;
    op.relAllLocks();
    return err;
  }
  bool triedLast = false;
  const uint32_t need = aclRecordLengthFor(len);
  AclStoreInfo told = {0, 0, -1, 0};
  while (err == E_OK)
  {
    const int64_t last = lastBlock(&op);
    int64_t block;
    {
      MutexHold hold(infoMutex_);
      block = chooseBlock(need, last);
    }
    if (block == last && triedLast)
      block = last + 1;
    triedLast = triedLast || block == last;
    if (block > last)
    {
      err = storeInNewBlock(&op, block, image.get(), len, hash, indexP, &told);
      break;
    }
    bool placed = false;
    err = storeInBlock(&op, block, image.get(), len, hash, indexP, &placed, &told);
    if (placed)
      break;
  }
  // A new record: every other node learns of it before its index is
  // handed out, so that none reads a stale block or stores the image
  // again.
  const bool wroteNew = err == E_OK && told.index != 0;
  if (wroteNew)
    err = tellStore(told, image.get(), len);
  const bool collect = wroteNew && err == E_OK && wantsCollection();
  op.relAllLocks();
  if (err != E_OK)
    *indexP = 0;
  if (collect)
    (void)SGGarbageCollectAcl(sgP_);
  return err;
}

bool AclDataFile::wantsCollection()
{
  MutexHold hold(infoMutex_);
  return 2 * static_cast<int64_t>(collectedCount_) < usageCount_ &&
         usageCount_ >= static_cast<int32_t>(2 * usable_ / aclUnit);
}
