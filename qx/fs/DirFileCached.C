// A directory over the open-file and buffer caches (DirFileCached.h).
#include "qx/fs/DirFileCached.h"

#include <string.h>
#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint flushSpareKill("FlushSpare", "releaseSpare - Kill after flushing spare buffer during PVXRename");

}  // namespace

CachedDirFile::CachedDirFile(FSOperation *op) : opP(op), ofP(op->fsOfP), dlP(nullptr)
{
  LOGASSERT_TEXT(ofP != nullptr, "fsOfP != __null");
  // The layout the file was made with, else the file system's for full
  // blocks, else one of the directory's own block size.
  const FileMetadata &m = ofP->metadata;
  StripeGroup *sgP = ofP->sgP.get();
  if (m.dirLayoutP != 0)
    dlP = static_cast<const DirLayout *>(sxPtr(m.dirLayoutP));
  else if (sgP->dirLayoutP.get() != nullptr && m.getSubblocksPerFileBlock() == sgP->sgDesc.subblocksPerFullBlock)
    dlP = sgP->dirLayoutP.get();
  else
  {
    ownLayout.init(&sgP->sgDesc, m.getSubblocksPerFileBlock());
    dlP = &ownLayout;
  }
}

CachedDirFile::~CachedDirFile()
{
  for (Held &h : held)
    if (h.bdP != nullptr)
      release(&h);
}

FileUID CachedDirFile::uid() const
{
  FileUID u;
  u.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  u.gen = ofP->metadata.getGeneration().gen;
  u.snapId = ofP->getSnapId();
  u.filesetId = ofP->getFilesetId() < 0 ? 0 : ofP->getFilesetId();
  return u;
}

bool CachedDirFile::isDirectory() const
{
  return S_ISDIR(ofP->metadata.getMode());
}

int64_t CachedDirFile::fileSize() const
{
  return ofP->metadata.getFileSize();
}

int64_t CachedDirFile::lastDataBlock() const
{
  return ofP->metadata.getLastDataBlock();
}

int CachedDirFile::maxHashLevel() const
{
  return ofP->metadata.getMaxHashLevel();
}

int CachedDirFile::lastBlockSubblocks() const
{
  return ofP->metadata.getLastBlockSubblocks();
}

int CachedDirFile::subblocksPerFileBlock() const
{
  return ofP->metadata.getSubblocksPerFileBlock();
}

int CachedDirFile::subblockSize() const
{
  return ofP->sgP.get()->sgDesc.subblockSize;
}

int CachedDirFile::sectorsPerSubblock() const
{
  return ofP->sgP.get()->sgDesc.sectorsPerSubblock;
}

const DirLayout *CachedDirFile::layout() const
{
  return dlP;
}

int CachedDirFile::fmtVersion() const
{
  return ofP->sgP.get()->sgDesc.curFmtVersion;
}

StripeGroup *CachedDirFile::stripeGroup() const
{
  return ofP->sgP.get();
}

bool CachedDirFile::isFilesetRoot() const
{
  const FileMetadata &m = ofP->metadata;
  return m.isInodeValid() && m.isFilesetRoot() != 0;
}

RepDiskAddr CachedDirFile::inodeAddr() const
{
  return ofP->metadata.inodeDAm.recDA;
}

void CachedDirFile::setSize(int64_t size, int64_t lastBlock)
{
  FileMetadata &m = ofP->metadata;
  if (m.setFileSizeIfBigger(size, lastBlock, 1) == 0)
  {
    // A directory shrinks only by merging its last blocks away.
    m.inode.fileSize = size;
    m.lastDataBlock = lastBlock;
    m.setInodeDirty();
  }
}

void CachedDirFile::setTimes()
{
  ofP->metadata.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
}

void CachedDirFile::addLinks(int delta)
{
  FileMetadata &m = ofP->metadata;
  // The count read from disk may already stand at a bound: it stays
  // there rather than wrapping round.
  int n = static_cast<int>(m.getNlink()) + delta;
  n = n < 0 ? 0 : n > MAX_NLINK ? MAX_NLINK : n;
  m.setNlink(static_cast<uint16_t>(n));
  m.setInodeDirty();
}

int CachedDirFile::lockMode() const
{
  return opP->lockmode;
}

Errno CachedDirFile::changeLockNoWait(int mode)
{
  if (opP->lockmode == mode)
    return E_OK;
  int got = lm_nl;
  Errno err = ofP->inodeLk.change_lock_pelix(ofP, opP->lockmode, mode, &got, LK_NOWAIT, 0);
  if (err != E_OK)
    return err;
  opP->lockmode = got;
  return E_OK;
}

Errno CachedDirFile::acquireFlushFlag()
{
  return ofP->AcquireFlushFlag(0, 0);
}

Errno CachedDirFile::wholeRangeHeld() const
{
  return opP->brLock == br_xw ? E_OK : E_NEED_RANGE;
}

Errno CachedDirFile::lockWholeRange()
{
  if (opP->brLock == br_xw)
    return E_OK;
  // A range held in another mode is not raised in place.
  if (opP->brLock != br_nl)
    return E_NEED_RANGE;
  for (Held &h : held)
    LOGASSERT_TEXT(h.bdP == nullptr, "no block held while the whole range is taken");
  return opP->lockRange(br_xw);
}

void CachedDirFile::releaseFlushFlag()
{
  ofP->ReleaseFlushFlag(0);
}

CachedDirFile::Held *CachedDirFile::slotFor(int64_t b)
{
  Held *freeP = nullptr;
  for (Held &h : held)
  {
    if (h.bdP != nullptr && h.blockNum == b)
      return &h;
    if (h.bdP == nullptr && freeP == nullptr)
      freeP = &h;
  }
  return freeP;
}

CachedDirFile::Held *CachedDirFile::asHeld(DirBlock *bP)
{
  for (Held &h : held)
    if (&h == bP)
      return &h;
  return nullptr;
}

BufferDesc *CachedDirFile::descOf(const DirBlock *bP) const
{
  for (const Held &h : held)
    if (&h == bP)
      return h.bdP;
  return nullptr;
}

void CachedDirFile::sync(Held *hP)
{
  BufferDesc *bdP = hP->bdP;
  Buffer *bufP = bdP->dataBufP.get();
  hP->dataP = bufP != nullptr ? bdP->bufAddr() : nullptr;
  hP->dataLen = bufP != nullptr ? bufP->getDataLen() : 0;
  hP->subblocks = bdP->assigned.nSubblocks;
  hP->assigned = bdP->assigned;
  hP->addrDirty = bdP->addrDirty != 0;
  hP->dataDirty = __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0;
}

// Block b in an operation slot, locked lx with its byte range, as the
// caller's flags ask.
Errno CachedDirFile::take(int64_t b, int flags, Held **hPP)
{
  *hPP = nullptr;
  Held *hP = slotFor(b);
  // The protocol holds at most four blocks of one directory at a time.
  LOGASSERT_TEXT(hP != nullptr, "fsbP != __null");
  if (hP->bdP != nullptr)
  {
    // Held already by this operation: the protocol's second hold.
    *hPP = hP;
    return E_OK;
  }
  Errno err = opP->acquireBuffer(b, lm_lx, ofP, flags);
  if (err != E_OK)
    return err;
  hP->blockNum = b;
  hP->bdP = opP->bgP;
  *hPP = hP;
  return E_OK;
}

Errno CachedDirFile::acquire(int64_t b, bool forUpdate, DirBlock **bPP)
{
  return acquireBlock(b, forUpdate, bPP, nullptr);
}

Errno CachedDirFile::acquireWithSpare(int64_t b, bool forUpdate, DirBlock **bPP, Buffer **spareBufPP)
{
  return acquireBlock(b, forUpdate, bPP, spareBufPP);
}

Errno CachedDirFile::acquireBlock(int64_t b, bool forUpdate, DirBlock **bPP, Buffer **spareBufPP)
{
  *bPP = nullptr;
  Held *hP = nullptr;
  Errno err = take(b, LO_CREAT | fsoFetchBlock | (forUpdate ? fsoRangeXw : fsoRangeRo), &hP);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = hP->bdP;
  if (!bdP->dataValid)
  {
    // No usable address: the block does not exist.
    if (!bdP->assigned.isOK())
    {
      release(hP);
      return E_HOLE;
    }
    if (spareBufPP != nullptr)
    {
      // The apply steps run after their records are logged: the spare
      // spares them an allocation that could fail or wait.
      LOGASSERT_TEXT(*spareBufPP != nullptr, "*spareBufPP != NULL");
      if (bdP->dataBufP.isNull())
      {
        gblFS()->prefetchListMutex.acquire();
        bdP->dataBufP = *spareBufPP;
        gblFS()->prefetchListMutex.release();
        *spareBufPP = nullptr;
      }
      int need = bdP->assigned.nSubblocks * subblockSize();
      if (need > 0x7FFF)
        need = 0x8000;
      LOGASSERT_TEXT(bdP->dataBufP.get()->getDataLen() >= need, "bgP->dataBufP->getDataLen() >= bufSizeNeeded");
    }
    err = bdP->makeBufferValid(opP, 0, -1, 0x20);
    if (err != E_OK)
    {
      release(hP);
      return err;
    }
  }
  sync(hP);
  // The whole block must lie in the data buffer before a view is bound.
  if (hP->dataP == nullptr || bdP->blockOffset + bdP->bufferOffset != 0 ||
      hP->dataLen < hP->subblocks * subblockSize())
  {
    release(hP);
    return E_VALIDATE;
  }
  *bPP = hP;
  return E_OK;
}

Errno CachedDirFile::acquireNew(int64_t b, int bytes, DirBlock **bPP)
{
  *bPP = nullptr;
  if (bytes <= 0 || bytes > ofP->metadata.getDataBytesPerFileBlock())
    return E_INVAL;
  Held *hP = nullptr;
  Errno err = take(b, LO_CREAT | fsoFetchBlock | fsoRangeXw, &hP);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = hP->bdP;
  err = bdP->getDatabuf(ofP->metadata.getDataBytesPerFileBlock(), PBT_METADATA);
  if (err != E_OK)
  {
    release(hP);
    return err;
  }
  memset(bdP->bufAddr(), 0, static_cast<size_t>(bdP->dataBufP.get()->getDataLen()));
  bdP->blockOffset = 0;
  bdP->bufferOffset = 0;
  bdP->validBufferLength = bytes;
  bdP->initializedDataLength = bytes;
  // Valid data, as a read leaves it: the block's writers may write it.
  bdP->dataValid = 1;
  bdP->bufLk.obj_status = LkObj::valid;
  sync(hP);
  *bPP = hP;
  return E_OK;
}

void CachedDirFile::release(DirBlock *bP)
{
  Held *hP = asHeld(bP);
  if (hP == nullptr || hP->bdP == nullptr)
    return;
  opP->releaseBuffer(hP->blockNum, 1, lm_nl, 0);
  *hP = Held();
}

Errno CachedDirFile::newDiskBlock(DirBlock *bP, int subblocks)
{
  Held *hP = asHeld(bP);
  if (hP == nullptr || hP->bdP == nullptr)
    return E_INVAL;
  BufferDesc *bdP = hP->bdP;
  int n = subblocks != 0 ? subblocks : bdP->assigned.nSubblocks;
  Errno err = bdP->addrDirty ? bdP->reallocAssigned(n, 1) : bdP->getNewDataBlock(n);
  if (err == E_OK && bdP->validBufferLength < n * subblockSize())
    bdP->validBufferLength = bdP->initializedDataLength = n * subblockSize();
  sync(hP);
  return err;
}

void CachedDirFile::deallocSurplus(DirBlock *bP)
{
  Held *hP = asHeld(bP);
  if (hP == nullptr || hP->bdP == nullptr || !hP->bdP->addrDirty)
    return;
  hP->bdP->deallocSurplus();
  sync(hP);
}

void CachedDirFile::markDirty(DirBlock *bP)
{
  Held *hP = asHeld(bP);
  if (hP == nullptr || hP->bdP == nullptr)
    return;
  hP->bdP->becameDirty();
  hP->dataDirty = true;
}

Errno CachedDirFile::writeBlock(DirBlock *bP)
{
  return writeHeld(bP, 0);
}

Errno CachedDirFile::writeFirstBlock(DirBlock *bP)
{
  return writeHeld(bP, BufferDesc::WriteFresh);
}

// A grown directory's blocks at their fresh places: named only by the
// directory's block map, whose change reaches the disk through the log
// (a log write flushes every written disk first), the directory's inode
// (written behind, it flushes its own file's fresh blocks first) or an
// indirect block (a flush point); off the metanode the commit flushes
// them before it asks.
Errno CachedDirFile::writeNewBlock(DirBlock *bP)
{
  return writeHeld(bP, BufferDesc::WriteFresh);
}

Errno CachedDirFile::writeHeld(DirBlock *bP, int writeFlags)
{
  Held *hP = asHeld(bP);
  if (hP == nullptr || hP->bdP == nullptr)
    return E_INVAL;
  BufferDesc *bdP = hP->bdP;
  Errno err = bdP->writeBuffer(writeFlags);
  if (err == E_OK)
  {
    // Written to its new place: the block map's address is stale until
    // the commit.
    if (bdP->addrDirty)
      bdP->setSynchedStale();
    bdP->becameClean();
  }
  sync(hP);
  return err;
}

Errno CachedDirFile::commitAddrs(DirBlock *newP, DirBlock *curP)
{
  Held *newHP = newP != nullptr ? asHeld(newP) : nullptr;
  Held *curHP = curP != nullptr ? asHeld(curP) : nullptr;
  if (newHP == nullptr || newHP->bdP == nullptr)
    return E_INVAL;
  // A new block beyond the end becomes the last one: the directory is a
  // whole number of full blocks.  The size changes first, so that the
  // record of the address changes carries it: a replay that brought back
  // the new block under the old size would lose the names in it.
  if (newP->blockNum > lastDataBlock())
    setSize((newP->blockNum + 1) * ofP->metadata.getDataBytesPerFileBlock(), newP->blockNum);
  if (curHP == nullptr || curHP->bdP == nullptr)
  {
    // A new directory's first block alone.
    BufferDesc *bdP = newHP->bdP;
    return bdP->addrDirty || bdP->synchedStale ? bdP->commitAssigned(0) : E_OK;
  }
  // Both block-map entries change together: on the directory's metanode
  // logged as one record with the size, the allocations of both blocks'
  // new space and the frees of their old space, so that a replay, by
  // whichever node, brings back all of them or none; elsewhere by the
  // metanode, asked once this node's log holds the space.
  BufferDesc *nbP = newHP->bdP;
  BufferDesc *cbP = curHP->bdP;
  int64_t lastLsn = 0;
  AllocWithChange newAlloc, curAlloc;
  FreeWithChange oldFrees;
  Errno err = ofP->metadata.commitAddrPair(nbP->bufferdataBlockNum, nbP->synched, nbP->assigned,
                                           cbP->bufferdataBlockNum, cbP->synched, cbP->assigned, &lastLsn,
                                           &newAlloc, &curAlloc, &oldFrees);
  // Old places in a region another node owns cannot end this node's
  // record and wait on the queue, lost with a death before it is flushed:
  // settled at once, by a helper (this thread holds the directory's
  // buffers, which a settle may wait for).  Off the metanode the metanode
  // settled them before it answered.
  const bool left = err == E_OK && mnodeStatusIs(ofP, MN_ACTIVE) &&
                    (oldFrees.leftToQueue(nbP->synched, 0) || oldFrees.leftToQueue(cbP->synched, 1));
  newAlloc.finish();
  curAlloc.finish();
  oldFrees.finish();
  SGAllocSet *setP = ofP->sgP.get()->allocSetP.get();
  if (left && setP != nullptr)
    setP->settleQueuedFreesLater();
  if (err != E_OK)
    return err;
  // Both blocks are where the map says; the protocol clears its own
  // views' addrDirty.
  for (BufferDesc *bdP : {nbP, cbP})
  {
    bdP->synched = bdP->assigned;
    bdP->synched.nSubblocks = bdP->assigned.nSubblocks;
    bdP->addrDirty = 0;
    bdP->clearSynchedStale();
  }
  return E_OK;
}

Errno CachedDirFile::flushDir()
{
  // The directory's updates call it holding the directory's locks but not
  // its flush flag, which a flush of its buffers needs: taken here unless
  // this thread holds it already.
  const bool held = ofP->inodeFlushHolder == LkObj::myWriterId();
  if (!held)
  {
    Errno err = ofP->AcquireFlushFlag(0, 0);
    if (err != E_OK)
      return err;
  }
  Errno err = ofP->flushAllBuffers(FLUSH_HAVE_FLAG, WholeFileRange, nullptr, nullptr, nullptr);
  if (!held)
    ofP->ReleaseFlushFlag(0);
  return err;
}

Errno CachedDirFile::blockMapAddr(int64_t b, RepDiskAddr *daP)
{
  fsDiskAddr a;
  a.setNULL();
  Errno err = ofP->metadata.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0);
  if (err != E_OK)
    return err;
  *daP = a;
  return E_OK;
}

Errno CachedDirFile::deallocBlock(DirBlock *bP)
{
  Held *hP = asHeld(bP);
  if (hP == nullptr || hP->bdP == nullptr)
    return E_INVAL;
  Errno err = hP->bdP->deallocDataBlock();
  release(hP);
  return err;
}

Errno CachedDirFile::beginUpdate(const DirUpdateDesc *dudP)
{
  BufferDesc *bdP = descOf(dudP->bdP);
  LOGASSERT_TEXT(bdP != nullptr, "bdP != NULL");
  LOGASSERT_TEXT(ofP->metadata.isInodeValid(), "ofIsInodeValid()");
  int nSectors = bdP->assigned.nSubblocks * sectorsPerSubblock();
  return bdP->dataUpdate.beginUpdate(ofP->sgP.get()->logFileP.get(), FileDataBlock, &ofP->metadata.inodeDAm,
                                     &bdP->assigned, nSectors, 1);
}

void CachedDirFile::endUpdate(const DirUpdateDesc *dudP, int64_t firstLsn, int64_t lastLsn)
{
  BufferDesc *bdP = descOf(dudP->bdP);
  LOGASSERT_TEXT(bdP != nullptr, "bdP != NULL");
  bdP->dataUpdate.endUpdate(firstLsn, lastLsn, 1);
}

void CachedDirFile::cancelUpdate(const DirUpdateDesc *dudP)
{
  BufferDesc *bdP = descOf(dudP->bdP);
  LOGASSERT_TEXT(bdP != nullptr, "bdP != NULL");
  bdP->dataUpdate.cancelUpdate();
}

void waitForInodeRecord(FileMetadata *mP)
{
  if (mP != nullptr && mP->inodeDAm.isMigrating())
    mP->inodeDAm.waitForMigrate();
}

Errno CachedDirFile::beginUpdates(const DirUpdateDesc *dudP, FileMetadata *fileMP, bool dirInodeToo)
{
  LOGASSERT_TEXT(descOf(dudP->bdP) != nullptr, "bdP != NULL");
  FileMetadata &dm = ofP->metadata;
  LOGASSERT_TEXT(dm.isInodeValid(), "ofIsInodeValid()");
  LOGASSERT_TEXT(fileMP == nullptr || fileMP->isInodeValid(), "fileOfP->ofIsInodeValid()");
  for (;;)
  {
    // Waited for outside every bracket: a begin that finds the record
    // moving answers 52 rather than wait with the others open.
    waitForInodeRecord(&dm);
    waitForInodeRecord(fileMP);
    Errno err = beginUpdate(dudP);
    if (err == E_STALE)
      continue;
    if (err != E_OK)
      return err;
    if (fileMP != nullptr)
    {
      err = fileMP->beginUpdate();
      if (err != E_OK)
      {
        cancelUpdate(dudP);
        if (err == E_STALE)
          continue;
        return err;
      }
    }
    if (dirInodeToo)
    {
      err = dm.beginUpdate();
      if (err != E_OK)
      {
        cancelUpdate(dudP);
        if (fileMP != nullptr)
          fileMP->inodeLogger.cancelUpdate();
        if (err == E_STALE)
          continue;
        return err;
      }
    }
    return E_OK;
  }
}

void CachedDirFile::endUpdates(const DirUpdateDesc *dudP, int64_t firstLsn, int64_t lastLsn, FileMetadata *fileMP,
                               bool dirInodeToo)
{
  endUpdate(dudP, firstLsn, lastLsn);
  if (fileMP != nullptr)
    fileMP->inodeLogger.endUpdate(firstLsn, lastLsn, 1);
  if (dirInodeToo)
    ofP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, 1);
}

void CachedDirFile::cancelUpdates(const DirUpdateDesc *dudP, FileMetadata *fileMP, bool dirInodeToo)
{
  cancelUpdate(dudP);
  if (fileMP != nullptr)
    fileMP->inodeLogger.cancelUpdate();
  if (dirInodeToo)
    ofP->metadata.inodeLogger.cancelUpdate();
}

Errno CachedDirFile::beginDirUpdate(const DirUpdateDesc *dudP)
{
  for (;;)
  {
    waitForInodeRecord(&ofP->metadata);
    Errno err = beginUpdate(dudP);
    if (err != E_STALE)
      return err;
  }
}

Errno CachedDirFile::logRecord(const DirLogRecord &rec, int kind, int64_t *lsnP)
{
  return appendDirEntryRecord(ofP->sgP.get()->logFileP.get(), rec, kind, lsnP);
}

void CachedDirFile::panic(int line, Errno err)
{
  ofP->sgP.get()->SGPanic("qx/fs/dirop", line, err, 0, 0);
}

const char *CachedDirFile::errLogName() const
{
  return ofP->sgP.get()->getName();
}

Errno CachedDirFile::releaseSpare(DirBlock *bP, Buffer **spareBufPP, unsigned flushSpare)
{
  Held *hP = asHeld(bP);
  LOGASSERT_TEXT(hP != nullptr && hP->bdP != nullptr, "bdP != NULL");
  Errno err = releaseSpareBuffer(hP->bdP, spareBufPP, flushSpare);
  sync(hP);
  return err;
}

Errno CachedDirFile::dropDataBuffer(DirBlock *bP)
{
  Held *hP = asHeld(bP);
  LOGASSERT_TEXT(hP != nullptr && hP->bdP != nullptr, "bdP != NULL");
  BufferDesc *bdP = hP->bdP;
  Errno err = bdP->flushBuffer(0);
  if (err != E_OK)
    return err;
  GlobalFS *gP = gblFS();
  gP->prefetchListMutex.acquire();
  Buffer *bufP = bdP->dataBufP.get();
  bdP->dataBufP = nullptr;
  bdP->dataValid = 0;
  gP->prefetchListMutex.release();
  if (bufP != nullptr)
    dataBufferSource.free(bufP);
  sync(hP);
  return E_OK;
}

Errno releaseSpareBuffer(BufferDesc *bdP, Buffer **spareBufPP, unsigned flushSpare)
{
  if (spareBufPP == nullptr || *spareBufPP != nullptr || flushSpare == 0)
    return E_OK;
  StripeGroup *sgP = bdP->sgP.get();
  if (__atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0)
  {
    // The buffer leaves the block: what it holds must be on disk, after
    // the records that describe it.
    LogFile *lfP = sgP->logFileP.get();
    Errno err = E_OK;
    int64_t last = lfP != nullptr ? lfP->getLastLsn() : 0;
    if (last != 0)
      err = lfP->force(last);
    if (err == E_OK)
      err = bdP->writeForLogWrap();
    if (flushSpareKill.goesOff())
      flushSpareKill.abort(__FILE__, __LINE__);
    if (err != E_OK)
    {
      sgP->SGPanic("qx/fs/dirop", __LINE__, err, 0, 0);
      return E_PANIC;
    }
  }
  GlobalFS *gP = gblFS();
  gP->prefetchListMutex.acquire();
  *spareBufPP = bdP->dataBufP.get();
  bdP->dataBufP = nullptr;
  bdP->dataValid = 0;
  bdP->addrValid = 0;
  gP->prefetchListMutex.release();
  return E_OK;
}
