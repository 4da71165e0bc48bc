// The module's directory search over shared-segment buffers (see
// kxDirSearch.h).
#include "qx/kernext/kxDirSearch.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirRead.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxShHash.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

DirSearchStats dirSearchStats;

namespace {

const int32_t kRootDirInode = 3;

// The fileset of a locked directory: its inode's, which a directory read
// under its lock always has; the one its lookup gave otherwise; the root
// fileset on file systems without filesets.
int32_t dirFilesetOf(const OpenFile *ofP, const StripeGroup *sgP)
{
  if (sgP->sgDesc.curFmtVersion <= DirFmtFilesets)
    return 0;
  if (ofP->metadata.filesetId >= 0)
    return ofP->metadata.filesetId;
  return ofP->getFilesetId() < 0 ? 0 : ofP->getFilesetId();
}

// Whether the locked directory is a fileset's root (the file system's
// root directory among them): its ".." leads into the parent fileset.
bool isRootDir(const OpenFile *ofP)
{
  return ofP->getInodeNum() == kRootDirInode || IB_filesetRoot.get(ofP->metadata.inode.hashBits) != 0;
}

// The hit of name found as uid in the locked directory ofP.  The
// directory code of the module leaves the fileset of a junction and of a
// root's ".." unknown (DirOtherFileset); both are marked for the lookup,
// which asks the fileset records once the directory is released.
void fillHit(const OpenFile *ofP, const StripeGroup *sgP, const char *name, const FileUID &uid, int64_t b,
             DirSearchHit *hitP)
{
  hitP->inodeNum = static_cast<uint32_t>(uid.inodeNum);
  hitP->gen16 = uid.gen.get() & 0xFFFFu;
  hitP->dirBlock = b >= 0 && b <= INT32_MAX ? static_cast<int32_t>(b) : -1;
  hitP->dirFilesetId = dirFilesetOf(ofP, sgP);
  hitP->kind = DirHitPlain;
  if (sgP->sgDesc.curFmtVersion <= DirFmtFilesets)
    return;
  // The directory code leaves ".." of a root with DirOtherFileset too.
  if (isRootDir(ofP) && strcmp(name, "..") == 0)
    hitP->kind = DirHitRootDotDot;
  else if (uid.filesetId == DirOtherFileset)
    hitP->kind = DirHitJunction;
}

// kHoldFileBlock's buffer, under the block's byte-range lock.
Errno holdRangeLockedBlock(KernelOperation *kopP, OpenFile *ofP, StripeGroup *sgP, int64_t b, uint32_t reqType,
                           HeldFileBlock *hP, bool cachedOnly)
{
  SharedHashTab *htP = kSharedHashTable(objClassData);
  if (htP == nullptr)
    return E_INVAL;
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), b), sgP,
                                 cachedOnly ? LO_NO_DAEMON : 0);
  if (err != E_OK)
    return cachedOnly ? E_TOKEN_NEEDED : err;
  if (cP->getObjClass() != objClassData)
  {
    cP->cacheObjReleM();
    return E_INVAL;
  }
  auto *bdP = static_cast<BufferDesc *>(cP);
  LkObj *loP = kLkObjOf(cP, objTypeData);
  if (loP == nullptr)
  {
    cP->cacheObjReleM();
    return E_INVAL;
  }
  err = loP->lock_vfs_m(cP, lm_ro, cachedOnly ? LKV_NOWAIT : 0);
  if (err == E_OK && bdP->dataValid == 0)
  {
    // Held, but without data: the daemon reads it under the same lock.
    loP->unlock_vfs_m(cP, lm_ro);
    err = E_TOKEN_NEEDED;
  }
  if (err != E_OK && cachedOnly)
  {
    cP->cacheObjReleM();
    return E_TOKEN_NEEDED;
  }
  if (err == E_OK)
    dirSearchStats.blockHits++;
  else if (err == E_TOKEN_NEEDED)
  {
    dirSearchStats.blockFetches++;
    cP->mutex.release();
    BufferReq req = {};
    req.reqType = reqType;
    req.ofP = kAddr(ofP);
    req.dataBlockNumLo = static_cast<uint32_t>(static_cast<uint64_t>(b));
    req.dataBlockNumHi = static_cast<uint32_t>(static_cast<uint64_t>(b) >> 32);
    err = kShHashFetch(kopP, cP, objTypeData, lm_ro, 0, &req, sizeof req, 0);
    if (err == E_DAEMON_DEATH)
      return err;
    Errno merr = cP->mutex.kAcquire();
    if (merr != E_OK)
      return merr;
  }
  if (err != E_OK)
  {
    cP->cacheObjReleM();
    return err;
  }
  // What the daemon left in the segment is checked before it is trusted:
  // a valid buffer of at most the block's bytes.
  Buffer *bufP = bdP->dataBufP.get();
  const int32_t blockBytes = ofP->metadata.subblocksPerFileBlock * sgP->sgDesc.subblockSize;
  if (bdP->dataValid == 0 || bufP == nullptr || bufP->getDataAddr() == 0 || bufP->getDataLen() <= 0 ||
      bufP->getDataLen() > blockBytes || bdP->blockOffset != 0 || bdP->bufferOffset != 0)
  {
    loP->unlock_vfs_m(cP, lm_ro);
    cP->cacheObjReleM();
    return E_VALIDATE;
  }
  cP->mutex.release();
  hP->bdP = bdP;
  hP->dataP = kPtr<char>(bufP->getDataAddr());
  hP->dataLen = bufP->getDataLen();
  hP->subblocks = bdP->assigned.nSubblocks;
  return E_OK;
}

}  // namespace

Errno kHoldFileBlock(KernelOperation *kopP, OpenFile *ofP, StripeGroup *sgP, int64_t b, uint32_t reqType,
                     HeldFileBlock *hP, bool cachedOnly)
{
  *hP = HeldFileBlock();
  if (b < 0 || ofP == nullptr)
    return E_INVAL;
  // The block's bytes, or the whole file's when it is smaller than a
  // block, locked for reading before the buffer.
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  const int64_t size = ofP->metadata.inode.fileSize;
  if (bs <= 0 || b > (INT64_MAX - bs) / bs)
    return bs <= 0 ? E_VALIDATE : E_INVAL;
  const int64_t start = size > 0 && size < bs ? 0 : b * bs;
  const int64_t end = size > 0 && size < bs ? size - 1 : b * bs + bs - 1;
  Errno err = kBrLock(ofP, start, end, BRLock::ro,
                      cachedOnly ? BRF_NO_FETCH | BRF_NO_CONFLICT_WAIT | BRF_NO_FETCH_WAIT : 0, &hP->range);
  if (err != E_OK)
    return cachedOnly && err == E_WOULDBLOCK ? E_TOKEN_NEEDED : err;
  KBRLHold range = hP->range;
  err = holdRangeLockedBlock(kopP, ofP, sgP, b, reqType, hP, cachedOnly);
  hP->range = range;
  if (err != E_OK)
    kBrUnlock(&hP->range);
  return err;
}

void kReleaseFileBlock(HeldFileBlock *hP)
{
  BufferDesc *bdP = hP->bdP;
  KBRLHold range = hP->range;
  *hP = HeldFileBlock();
  // Only the mutex acquire can fail, when the daemon is gone and with it
  // the descriptor.
  if (bdP != nullptr && bdP->mutex.kAcquire() == E_OK)
  {
    LkObj *loP = kLkObjOf(bdP, objTypeData);
    if (loP != nullptr)
      loP->unlock_vfs_m(bdP, lm_ro);
    bdP->cacheObjReleM();
  }
  kBrUnlock(&range);
}

namespace {

// The directory as a read-only file of the directory code: blocks held in
// the read mode of their buffer lock, for as long as a search or a
// listing needs.
class KernelDirFile : public DirFile
{
 public:
  KernelDirFile(KernelOperation *kop, OpenFile *of, StripeGroup *sg, int mode, bool cached = false)
    : kopP(kop), ofP(of), sgP(sg), lockmode(mode), cachedOnly(cached)
  {
    const FileMetadata &m = ofP->metadata;
    if (m.dirLayoutP != 0)
      dlP = static_cast<const DirLayout *>(sxPtr(m.dirLayoutP));
    else if (sgP->dirLayoutP.get() != nullptr && m.subblocksPerFileBlock == sgP->sgDesc.subblocksPerFullBlock)
      dlP = sgP->dirLayoutP.get();
    else
    {
      ownLayout.init(&sgP->sgDesc, m.subblocksPerFileBlock);
      dlP = &ownLayout;
    }
  }
  ~KernelDirFile() override
  {
    for (Held &h : held)
      if (h.blk.bdP != nullptr)
        release(&h);
  }
  KernelDirFile(const KernelDirFile &) = delete;
  KernelDirFile &operator=(const KernelDirFile &) = delete;

  // Set when the search asked for a stronger lock than the caller holds.
  int needed = lm_nl;

  FileUID uid() const override
  {
    FileUID u;
    u.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
    u.gen = ofP->metadata.inode.generation.gen;
    u.snapId = ofP->getSnapId();
    u.filesetId = dirFilesetOf(ofP, sgP);
    return u;
  }
  bool isDirectory() const override { return S_ISDIR(ofP->metadata.inode.mode); }
  int64_t fileSize() const override { return ofP->metadata.inode.fileSize; }
  int64_t lastDataBlock() const override { return ofP->metadata.lastDataBlock; }
  int maxHashLevel() const override { return IB_dirMaxHashLevel.get(ofP->metadata.inode.hashBits); }
  int lastBlockSubblocks() const override { return ofP->metadata.inode.lastBlockSubblocks; }
  int subblocksPerFileBlock() const override { return ofP->metadata.subblocksPerFileBlock; }
  int subblockSize() const override { return sgP->sgDesc.subblockSize; }
  int sectorsPerSubblock() const override { return sgP->sgDesc.sectorsPerSubblock; }
  const DirLayout *layout() const override { return dlP; }
  int fmtVersion() const override { return sgP->sgDesc.curFmtVersion; }
  StripeGroup *stripeGroup() const override { return sgP; }
  bool isFilesetRoot() const override { return isRootDir(ofP); }
  RepDiskAddr inodeAddr() const override { return ofP->metadata.inodeDAm.recDA; }
  int lockMode() const override { return lockmode; }
  // The module never waits for a stronger directory lock in the middle of
  // a search: it tells its caller, which starts again with that mode.
  Errno changeLockNoWait(int mode) override
  {
    if (mode == lockmode)
      return E_OK;
    needed = mode;
    return E_WOULDBLOCK;
  }

  Errno acquire(int64_t b, bool, DirBlock **bPP) override;
  void release(DirBlock *bP) override;

  // A search changes nothing: the update side of the file is refused
  // (a search reaches none of it).
  void setSize(int64_t, int64_t) override {}
  void setTimes() override {}
  void addLinks(int) override {}
  Errno acquireFlushFlag() override { return E_INVAL; }
  Errno wholeRangeHeld() const override { return E_INVAL; }
  void releaseFlushFlag() override {}
  Errno acquireNew(int64_t, int, DirBlock **bPP) override
  {
    *bPP = nullptr;
    return E_INVAL;
  }
  Errno newDiskBlock(DirBlock *, int) override { return E_INVAL; }
  void deallocSurplus(DirBlock *) override {}
  void markDirty(DirBlock *) override {}
  Errno writeBlock(DirBlock *) override { return E_INVAL; }
  Errno commitAddrs(DirBlock *, DirBlock *) override { return E_INVAL; }
  Errno flushDir() override { return E_INVAL; }
  Errno blockMapAddr(int64_t, RepDiskAddr *) override { return E_INVAL; }
  Errno deallocBlock(DirBlock *) override { return E_INVAL; }
  Errno logRecord(const DirLogRecord &, int, int64_t *) override { return E_INVAL; }
  void panic(int, Errno) override {}
  const char *errLogName() const override { return dirSGName(sgP); }

 private:
  struct Held : DirBlock
  {
    HeldFileBlock blk;
  };
  KernelOperation *kopP;
  OpenFile *ofP;
  StripeGroup *sgP;
  int lockmode;
  bool cachedOnly;  // blocks only from the cache, never waited for
  const DirLayout *dlP = nullptr;
  DirLayout ownLayout;
  Held held[4];
};

Errno KernelDirFile::acquire(int64_t b, bool, DirBlock **bPP)
{
  *bPP = nullptr;
  if (b < 0 || b > lastDataBlock())
    return E_INVAL;
  Held *hP = nullptr;
  for (Held &h : held)
    if (h.blk.bdP == nullptr)
    {
      hP = &h;
      break;
    }
  if (hP == nullptr)
    return E_INVAL;
  Errno err = kHoldFileBlock(kopP, ofP, sgP, b, brDirBlockRead, &hP->blk, cachedOnly);
  if (err != E_OK)
    return err;
  hP->blockNum = b;
  hP->dataP = hP->blk.dataP;
  hP->dataLen = hP->blk.dataLen;
  hP->subblocks = hP->blk.subblocks;
  *bPP = hP;
  return E_OK;
}

void KernelDirFile::release(DirBlock *bP)
{
  for (Held &h : held)
    if (&h == bP && h.blk.bdP != nullptr)
    {
      h.dataP = nullptr;
      h.dataLen = 0;
      kReleaseFileBlock(&h.blk);
      return;
    }
}


}  // namespace

Errno kDirSearch(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode, const char *name,
                 DirSearchHit *hitP, int *neededP, int *levelP)
{
  *neededP = lm_nl;
  if (levelP != nullptr)
    *levelP = -1;
  if (kopP == nullptr || dirOfP == nullptr || sgP == nullptr || name == nullptr || hitP == nullptr)
    return E_INVAL;
  KernelDirFile df(kopP, dirOfP, sgP, lockMode);
  if (!df.isDirectory())
    return 20;
  DirOp op(&df);
  const uint32_t fold = foldName(name);
  int64_t b = -1;
  int needed = lm_nl;
  Errno err = op.accessHashBucket(fold, &b, &needed, levelP);
  FileUID uid;
  if (err == E_OK)
    err = op.lookupDirEntry(name, fold, b, &uid, &needed, nullptr);
  op.releaseAll();
  if (err == E_WOULDBLOCK && df.needed != lm_nl)
    *neededP = df.needed;
  if (err != E_OK)
    return err;
  fillHit(dirOfP, sgP, name, uid, b, hitP);
  return E_OK;
}

Errno kDirSearchCached(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode, const char *name,
                       int level, DirSearchHit *hitP)
{
  if (kopP == nullptr || dirOfP == nullptr || sgP == nullptr || name == nullptr || hitP == nullptr)
    return E_INVAL;
  KernelDirFile df(kopP, dirOfP, sgP, lockMode, true);
  if (!df.isDirectory())
    return 20;
  if (level < 0 || level > df.maxHashLevel() || level >= 32 || df.fileSize() == 0)
    return E_TOKEN_NEEDED;
  // A last block whose subblocks the cached inode and block map may
  // disagree on is searched under a stronger lock than a lookup holds.
  const int lastSub = df.lastBlockSubblocks();
  if (lastSub != 0 && lastSub != df.subblocksPerFileBlock() && lockMode != lm_rf && lockMode != lm_wa &&
      lockMode != lm_xw)
    return E_TOKEN_NEEDED;
  const uint32_t fold = foldName(name);
  const uint32_t hash = hashExternal(fold);
  const int64_t b = hash & ((1u << level) - 1);
  if (b > df.lastDataBlock())
    return E_TOKEN_NEEDED;
  DirOp op(&df);
  DirBlock *bP = nullptr;
  Direct dir;
  Errno err = op.accessDir(b, false, &bP, &dir, true);
  if (err == E_OK)
  {
    // Only a block whose own level maps the hash to it serves the name:
    // after a split or a merge the level recorded is stale.
    const int D = dir.dhP->hashTreeLevel & 0x1F;
    const uint32_t mask = D >= 32 ? 0xFFFFFFFFu : (1u << D) - 1;
    op.releaseAll();
    FileUID uid;
    int needed = lm_nl;
    if ((hash & mask) != static_cast<uint64_t>(b))
      err = E_TOKEN_NEEDED;
    else
      err = op.lookupDirEntry(name, fold, b, &uid, &needed, nullptr);
    if (err == E_OK)
      fillHit(dirOfP, sgP, name, uid, b, hitP);
  }
  op.releaseAll();
  // A block the cache does not hold, an overflow beyond the cached size:
  // the full search answers.
  if (err == E_WOULDBLOCK || err == E_HOLE || err == E_INVAL)
    return E_TOKEN_NEEDED;
  return err;
}

uint64_t kDirExtraEntryOffset(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode)
{
  KernelDirFile df(kopP, dirOfP, sgP, lockMode);
  const DirLayout *dlP = df.layout();
  const int L = df.maxHashLevel();
  if (dlP == nullptr || L < 0 || L + 1 + dlP->slotShift > 31 || dlP->maxOv <= 0)
    return DirReadEnd;
  const uint64_t off = dlP->readdirOffset(static_cast<uint64_t>(dlP->maxOv), L + 1, L, 0);
  // Only where the offset reads back as that overflow block's first slot.
  if (off >= DirReadEnd || dlP->doff2hlev(off, L) != L + 1 || dlP->doff2slot(off, L) != 0)
    return DirReadEnd;
  return off;
}

Errno kDirList(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode, DirFiller *fillP,
               uint64_t *offsetP, int *neededP)
{
  *neededP = lm_nl;
  if (kopP == nullptr || dirOfP == nullptr || sgP == nullptr || fillP == nullptr || offsetP == nullptr)
    return E_INVAL;
  KernelDirFile df(kopP, dirOfP, sgP, lockMode);
  DirOp op(&df);
  int needed = lm_nl;
  Errno err = op.readDir(fillP, offsetP, &needed);
  op.releaseAll();
  if (err == E_WOULDBLOCK && df.needed != lm_nl)
    *neededP = df.needed;
  return err;
}
