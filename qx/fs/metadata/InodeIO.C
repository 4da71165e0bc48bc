// Reading, checking and writing a file's inode on its metanode
// (FileMetadata.h).  The inode comes from the record of the inode file (or
// an image the caller read), is checked before anything is derived from
// it, and is written back whole, between the begin and done records of
// the inode's update logger.
#include <stddef.h>
#include <string.h>

#include "qx/fs/BxpmonCount.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenInstance.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/log/LogWrapRun.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

FileMetadata::InodeStats FileMetadata::inodeStats;
void (*FileMetadata::writeInodeHookP)(FileMetadata *) = nullptr;
LLOpenFile *(*FileMetadata::snapshotInodeFileHookP)(int32_t) = nullptr;

namespace {

const uint32_t btLLInode = 11;  // the buffer type of an inode image

}  // namespace

// The file system's, or the snapshot's inode file for a file of a
// snapshot (or the one snapshotInodeFileHookP hands over).
LLOpenFile *FileMetadata::inodeFileOf(Errno *errP) const
{
  OpenFile *fP = ofP.get();
  if (fP->getSnapId() != 0)
  {
    if (snapshotInodeFileHookP != nullptr)
    {
      LLOpenFile *f = snapshotInodeFileHookP(fP->getSnapId());
      *errP = f != nullptr ? E_OK : E_NOENT;
      return f;
    }
    *errP = E_OK;
    LLOpenFile *f = fP->sgP->getSnapshotFileP(fP->getSnapId(), 1, errP);
    if (f == nullptr && *errP == E_OK)
      *errP = 228;
    return f;
  }
  FileSystem *fsP = fP->fsP.get();
  LLOpenFile *f = fsP != nullptr ? fsP->inodeFileP : nullptr;
  *errP = f != nullptr ? E_OK : 228;
  return f;
}

Errno FileMetadata::checkHeader(const CachedInodeHeader &h, int blockBytes, const char *imageP, int len,
                               bool checkSizes, int32_t counts[4], int64_t *lastP) const
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  const int inodeNum = static_cast<int>(fP->getInodeNum());

  const int curM = h.currentMetadataReplicas, maxM = h.maxMetadataReplicas;
  const int curD = h.currentDataReplicas, maxD = h.maxDataReplicas;
  if (curM < 1 || curM > 2 || curD < 1 || curD > 2 || maxM < curM || maxD < curD)
  {
    LogFSError(FSErrInodeReplicas, sg->getFullName(), "4 v", inodeNum, imageP, len);
    return E_VALIDATE;
  }

  const int perInode = d->getDiskAddrsPerInode(), perInd = d->getDiskAddrsPerIndBlock();
  counts[0] = perInode / maxD;
  counts[1] = perInode / maxM;
  counts[2] = perInd / maxD;
  counts[3] = perInd / maxM;
  if (counts[0] <= 0 || counts[1] <= 0 || counts[2] <= 0 || counts[3] <= 0)
  {
    LogFSError(FSErrInodePtrCounts, sg->getFullName(), "4 2222 v", inodeNum, counts[0], counts[1], counts[2],
               counts[3], imageP, len);
    return E_VALIDATE;
  }

  const int64_t size = h.fileSize;
  *lastP = size <= 0 ? -1 : (size - 1) / blockBytes;
  const int64_t nFull = h.nFullBlocks;
  bool bad = false;
  int64_t senseFirst = size;
  if (checkSizes && size == 0)
  {
    if (IB_sanHyperAllocated.get(h.summaryBits))
      bad = nFull < 0;
    else
      bad = nFull != 0 || h.lastBlockSubblocks != 0;
  }
  else if (checkSizes && (size < 0 || nFull < 0))
  {
    bad = true;
    if (nFull < 0)
      senseFirst = nFull / curD;
  }
  if (bad)
  {
    LogFSError(FSErrInodeSizes, sg->getFullName(), "4 882 v", inodeNum, senseFirst, *lastP,
               static_cast<int>(h.lastBlockSubblocks), imageP, len);
    return E_VALIDATE;
  }
  return E_OK;
}

Errno FileMetadata::deriveGeometry(const char *imageP, int len, bool checkSizes)
{
  const StripeGroupDesc *d = ofP->sgP.get()->getSGDescP();
  subblocksPerFileBlock = 1 << IB_fblockSize.get(inode.flagBits);
  dataBytesPerFileBlock = subblocksPerFileBlock * d->subblockSize;
  log2DataBytesPerFileBlock =
    d->subblockShift != 0 ? static_cast<int16_t>(IB_fblockSize.get(inode.flagBits) + d->subblockShift) : 0;
  int32_t counts[4] = {-1, -1, -1, -1};
  int64_t last = -1;
  Errno err = checkHeader(inode, dataBytesPerFileBlock, imageP, len, checkSizes, counts, &last);
  dataPtrsPerInode = counts[0];
  indPtrsPerInode = counts[1];
  dataBlocksPerIndirectBlock = counts[2];
  indPtrsPerIndirectBlock = counts[3];
  lastDataBlock = last;
  if (err != E_OK)
    return err;
  fragmentSubblocks = static_cast<int16_t>(inode.lastBlockSubblocks);
  committedInodeFlags = 0;
  return E_OK;
}

Errno FileMetadata::loadPseudoIndirect(const Inode *imageP, int recReplicas, int level)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  const int entries = d->getDiskAddrsPerInode();

  // The slots: all of a full image's, or the header's inline addresses
  // followed by null ones.
  DiskAddrContainer src;
  int nSrc = entries;
  if (imageP != nullptr)
    src.init(const_cast<Inode *>(imageP), d);
  else
  {
    nSrc = CachedInodeHeader::nInlineAddrs - recReplicas;
    if (nSrc > entries)
      nSrc = entries;
    src.init(inode.var.inlineAddrs, 12, nSrc);
  }

  // A slot naming a disk the file system does not have can only come
  // from damaged metadata: refused like the other checks, before any
  // descriptor exists.
  for (int i = 0; i < nSrc; i++)
  {
    DiskAddr96 a = src[i];
    if (a.isMarker())
      continue;
    int disk = a.getDiskNum();
    if (disk < 1 || disk > d->nDiskDataItems)
    {
      LogFSError(FSErrBadDiskAddr, sg->getFullName(), "d 2", &a, i);
      return E_VALIDATE;
    }
  }

  Errno err = makePseudoIndirect(level, inode.generation, 0);
  if (err != E_OK)
    return err;
  indBlockDesc *ibdP = pseudoIbdP.get();
  DiskAddrContainer dst;
  dst.init(reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get())), d->diskAddrSize);
  dst.copyInArray(src, nSrc);
  for (int i = nSrc; i < entries; i++)
    dst.setDA(i, *DiskAddr96::invalidDiskAddrP);
  // Never read from disk: its contents are what was just copied in.
  ibdP->lk.obj_status = LkObj::valid;
  ibdP->unlockInd();
  return E_OK;
}

Errno FileMetadata::attachOwnInodeRecord()
{
  Errno err = E_OK;
  LLOpenFile *inodeFileP = inodeFileOf(&err);
  if (inodeFileP == nullptr)
    return err;
  // Readers of the file under a shared lock may come here together: the
  // address stays attached (a detach here would pull it from under the
  // others) and the inode file fills it in under its mutex.
  if (inodeDAm.llfP.get() != inodeFileP)
    inodeDAm.detach();
  return inodeFileP->setCachedRecAddr(static_cast<int>(ofP->getInodeNum()), ofP->sgP->getSGDescP()->inodeSize, 0,
                                      &inodeDAm);
}

Errno FileMetadata::getInode(GenNum gen, int flags, const Inode *imageP)
{
  OpenFile *fP = ofP.get();
  Errno err = E_OK;
  if (isInodeValid())
  {
    if ((flags & 0x10) == 0)
      inodeStats.hits++;
    bxpmonCount(fP->sgP.get(), &Bxpmon_FS_Statistics::statHits);
    // A snapshot's file read through a newer version's record had no
    // record of its own; once the snapshot has its copy (made before the
    // newer one changes), that copy is the one its changes go to.
    if (fP->getSnapId() != 0 && inodeDAm.recDA.isNULL())
      err = attachOwnInodeRecord();
  }
  else
  {
    if ((flags & 0x10) == 0)
      inodeStats.reads++;
    bxpmonCount(fP->sgP.get(), &Bxpmon_FS_Statistics::statMisses);
    StripeGroup *sg = fP->sgP.get();
    const StripeGroupDesc *d = sg->getSGDescP();
    const int inodeSize = d->inodeSize;
    Buffer *tmpP = nullptr;
    // Not the metanode: the inode comes from the metanode; with no other
    // node to ask, this node becomes the metanode (its take-over reads the
    // inode) or, told to stop at the token, reads it below.
    bool remote = false;
    AuxGetInodeData aux = {};
    for (int tries = 0; !mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE); tries++)
    {
      if (tmpP == nullptr && (tmpP = newUMALLOCBuffer(inodeSize, btLLInode)) == nullptr)
        return E_NOMEM;
      memset(dataOf(tmpP), 0, static_cast<size_t>(inodeSize));
      err = mnGetInode(reinterpret_cast<Inode *>(dataOf(tmpP)), inodeSize, &aux);
      if (err == E_OK)
      {
        imageP = reinterpret_cast<const Inode *>(dataOf(tmpP));
        remote = true;
        break;
      }
      if (err == E_NO_MNODE && tries < 10000)
        err = mnTryToBecomeMnode(fP, lm_ww, flags & 0x48);
      if (err == E_OK && isInodeValid())
        break;
      if (err != E_OK)
      {
        delete tmpP;
        return err;
      }
    }
    if (!remote && isInodeValid())
    {
      delete tmpP;
      return E_OK;
    }
    if (!remote)
    {
      delete tmpP;
      tmpP = nullptr;
    }

    LLOpenFile *inodeFileP = inodeFileOf(&err);
    if (inodeFileP == nullptr)
    {
      delete tmpP;
      return err;
    }
    const int inodeNum = static_cast<int>(fP->getInodeNum());
    // A header the stat cache kept with its addresses in separate blocks
    // is not used: its blocks go back and the record is read.
    if (imageP == nullptr && inode.hdrComplete == civCompleteX)
    {
      freeAddrBlocks();
      inode.hdrComplete = civNone;
    }
    // A kept header holds the file's first 4 - R slots; the last R of its
    // four hold the record's own address (R: the inode file's replicas).
    const int recReplicas = inodeFileP->maxMetadataReplicas;
    const bool fromHeader =
      imageP == nullptr && inode.hdrComplete == civComplete && recReplicas >= 1 && recReplicas <= 2;
    if (imageP != nullptr)
      err = inodeFileP->setCachedRecAddr(inodeNum, inodeSize, 0, &inodeDAm);
    else if (fromHeader)
    {
      // The header and inline addresses the stat cache kept: no read.
      inodeStats.civCompleteHits++;
      err = inodeFileP->setCachedRecAddr(inodeNum, inodeSize, inode.updateCookie, &inodeDAm);
    }
    else
    {
      tmpP = newUMALLOCBuffer(inodeSize, btLLInode);
      if (tmpP == nullptr)
        return E_NOMEM;
      err = inodeFileP->readInodeRecord(inodeNum, tmpP, 0, true, &inodeDAm);
      if (err == E_OK)
        bxpmonCount(sg, &Bxpmon_FS_Statistics::inodeReads);
      imageP = reinterpret_cast<const Inode *>(dataOf(tmpP));
    }
    if (err == E_OK && !fromHeader)
      err = inode.importFromInode(imageP, d);
    if (err == E_OK)
    {
      // The metanode's assigned flags, not yet all written, are the ones
      // in force.
      assignedInodeFlags = remote ? aux.assignedInodeFlags : inodeFlagsFromHeader();
      if (inode.getStatus() != INODE_DELETED)
      {
        // The metanode's image carries the header and the first two
        // address slots only: its sizes are the metanode's to check, and
        // the file's addresses stay the metanode's (no pseudo-indirect
        // block is built from a part of them).
        if (fromHeader)
          err = deriveGeometry(reinterpret_cast<const char *>(&inode), offsetof(CachedInodeHeader, var), false);
        else
          err = deriveGeometry(reinterpret_cast<const char *>(imageP), inodeSize, !remote);
        if (err == E_OK)
        {
          fetchStats.reset();
          inodeCopiedSnapId = inode.fileModifiedSnapId;
          inodeCopiedSnapIdValid = 0;
          if (!remote && inode.getIndirectionLevel() >= INDIRECTION_DIRECT)
            err = loadPseudoIndirect(fromHeader ? nullptr : imageP, recReplicas, inode.getIndirectionLevel());
        }
      }
      else
      {
        LOGASSERT_TEXT(inodeDirtyCount == 0 && dirtyIndBufs == 0 && loggedUpdatesPresent == 0,
                       "!fileDirty()");
        lastDataBlock = -1;
      }
    }
    delete tmpP;
    if (err != E_OK)
    {
      // A kept header that failed is not used again: the next call reads.
      if (fromHeader)
        inode.hdrComplete = civNone;
      return err;
    }
    atimeDirty = 0;
    mtimeDirty = 0;
    inodeDirtyCount = 0;
    synchedFileSize = inode.fileSize;
    committedFileModifiedSnapId = inode.fileModifiedSnapId;
    committedFileModifiedSnapIdLsn = 0;
    // A free inode's word is its earlier life's.
    if (inode.getStatus() != INODE_DELETED)
      takeInodeFileset();
    else
      filesetId = static_cast<int32_t>(inode.filesetId);
    inode.hdrComplete = civHeader;
  }
  // The inode lock object's status says whether the cached inode may be
  // used: a holder that read it (or found it valid) makes it so, and the
  // kernel, which only looks at that status, can take its modes.
  fP->inodeLk.obj_status = LkObj::valid;

  // Checks on the valid inode.
  const bool deleted = inode.getStatus() == INODE_DELETED;
  if (!deleted && inode.nlink == 0 && (flags & 0x02) == 0)
    return E_NOENT;
  if (deleted && (flags & 0x04) == 0)
    return E_NOENT;
  if (!deleted && !genMatches(gen.get(), inode.generation.get()))
    return E_NOENT;
  return E_OK;
}

Errno FileMetadata::marshallInode(char *imageP, int len)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE),
                 "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  const StripeGroupDesc *d = fP->sgP.get()->getSGDescP();
  const int inodeSize = d->inodeSize;
  if (len < inodeSize)
    return E_NOMEM;
  const int hdr = Inode::getHeaderLen(d);
  memset(imageP + hdr, 0, static_cast<size_t>(inodeSize - hdr));
  auto *tP = reinterpret_cast<Inode *>(imageP);
  copyInodeHeader(tP, 0);
  const int entries = d->getDiskAddrsPerInode();
  DiskAddrContainer dst;
  dst.init(tP, d);
  if (inode.getStatus() != INODE_DELETED)
  {
    const int level = inode.getIndirectionLevel();
    if (level == INDIRECTION_INODE)
      LOGASSERT_TEXT(InodeModeIsDevice(inode.mode), "S_ISBLK(inode.mode) || S_ISCHR(inode.mode)");
    else
    {
      indBlockDesc *ibdP = pseudoIbdP.get();
      LOGASSERT_TEXT(ibdP != nullptr && ibdP->bufferP.get() != nullptr,
                     "pseudoIbdP != NULL && pseudoIbdP->bufferP != NULL");
      DiskAddrContainer src;
      src.init(reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get())), d->diskAddrSize);
      dst.copyInArray(src, entries);
    }
  }
  else
  {
    IB_indirectionLevel.set(tP->statusLevel, 0);
    tP->fileSize.set(0);
    tP->nFullBlocks.set(0);
    tP->lastBlockSubblocks = 0;
    for (int i = 0; i < entries; i++)
      dst.setDA(i, *DiskAddr96::invalidDiskAddrP);
  }
  Inode::seal(imageP, inodeSize);
  return E_OK;
}

Errno FileMetadata::writeInode(Buffer *bufP, int options)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  Errno err = E_OK;
  LLOpenFile *inodeFileP = inodeFileOf(&err);
  if (inodeFileP == nullptr)
    return err;
  if (sg->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE), "mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  const int inodeSize = sg->getSGDescP()->inodeSize;
  const int inodeNum = static_cast<int>(fP->getInodeNum());
  Buffer *ownP = nullptr;
  if (bufP == nullptr)
  {
    ownP = bufP = newUMALLOCBuffer(inodeSize, btLLInode);
    if (bufP == nullptr)
      return E_NOMEM;
  }
  char *imageP = dataOf(bufP);
  LogFile *logP = sg->logFileP.get();
  for (;;)
  {
    const bool logged = (options & 0x01) == 0 && logP != nullptr;
    if (logged)
    {
      err = inodeLogger.beginWrite(logP, FileInodeBlock, inodeNum, 1, 0, &inodeDAm, nullptr, 0);
      if (err != E_OK)
        break;
    }
    const uint32_t counted = prepareInodeImage(imageP, inodeSize);
    // Behind: the inode names only data, flushed before it, and indirect
    // blocks, written before it as flush points; whatever names or frees
    // what it holds is a flush point that makes it durable first (a
    // directory block, an allocation segment, the log's tail past the
    // records of its change), and a sync or fsync flushes it at its end.
    err = inodeFileP->writeRecord(inodeNum, bufP, inodeSize, &inodeDAm, nullptr, FileInodeBlock, 0, true);
    if (err == E_OK)
      noteInodeWritten(imageP, counted, options);
    if (logged)
    {
      Errno endErr = inodeLogger.endWrite(err, (options & 0x02) == 0 ? 1 : 0);
      if (err == E_OK)
        err = endErr;
    }
    if (err != E_STALE)
      break;
    err = refreshInodeFlags(bufP);
    if (err != E_OK)
      break;
  }
  delete ownP;
  return err;
}

uint32_t FileMetadata::prepareInodeImage(char *imageP, int inodeSize)
{
  if (inode.getIndirectionLevel() >= INDIRECTION_DIRECT && inode.getStatus() != INODE_DELETED)
  {
    indBlockDesc *ibdP = pseudoIbdP.get();
    LOGASSERT_TEXT(ibdP != nullptr && ibdP->bufferP.get() != nullptr,
                   "pseudoIbdP != NULL && pseudoIbdP->bufferP != NULL");
    if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
    {
      __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
      if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_SEQ_CST) == 0)
        setInodeDirtyAndVerify(0);
    }
  }
  const uint32_t counted = __atomic_load_n(&inodeDirtyCount, __ATOMIC_SEQ_CST);
  Errno mErr = marshallInode(imageP, inodeSize);
  LOGASSERT_TEXT(mErr == E_OK, "err == E_OK");
  const auto *tP = reinterpret_cast<const Inode *>(imageP);
  if (AssertOnStructureError && static_cast<int64_t>(tP->nFullBlocks.get()) < 0)
    LogFSError(FSErrInodeSizes, ofP->sgP.get()->getFullName(), "4 882 v", static_cast<int>(ofP->getInodeNum()),
               static_cast<int64_t>(tP->nFullBlocks.get()), lastDataBlock, static_cast<int>(tP->lastBlockSubblocks),
               imageP, inodeSize);
  if (writeInodeHookP != nullptr)
    writeInodeHookP(this);
  return counted;
}

void FileMetadata::noteInodeWritten(const char *imageP, uint32_t counted, int options)
{
  OpenFile *fP = ofP.get();
  const auto *tP = reinterpret_cast<const Inode *>(imageP);
  inodeStats.writes++;
  bxpmonCount(fP->sgP.get(), &Bxpmon_FS_Statistics::inodeUpdates);
  if ((options & 0x03) != 0)
    loggedUpdatesPresent = 1;
  __atomic_sub_fetch(&inodeDirtyCount, counted, __ATOMIC_SEQ_CST);
  atimeDirty = 0;
  mtimeDirty = 0;
  synchedFileSize = static_cast<int64_t>(tP->fileSize.get());
  committedFileModifiedSnapId = tP->fileModifiedSnapId.get();
  committedFileModifiedSnapIdLsn = 0;
  fP->mutex.acquire();
  committedInodeFlags = flagWord(tP->flagBits, tP->placeBits);
  fP->mutex.release();
}

Errno FileMetadata::writeInodeForLogWrap(void *fmP, Buffer *bufP)
{
  return static_cast<FileMetadata *>(fmP)->writeInode(bufP, 0x01 | 0x02);
}

namespace {

bool tryInodeFileWriteLock(void *keyP)
{
  return static_cast<LLOpenFile *>(keyP)->tryWriteLock();
}

void releaseInodeFileWriteLock(void *keyP)
{
  static_cast<LLOpenFile *>(keyP)->writeLockRelease();
}

// A staged inode image is on disk (or failed): what writeInode notes
// after its own write.
void stagedInodeWritten(void *argP, const char *imageP, uint64_t counted, Errno err)
{
  if (err == E_OK)
    static_cast<FileMetadata *>(argP)->noteInodeWritten(imageP, static_cast<uint32_t>(counted), 0x01 | 0x02);
}

}  // namespace

Errno FileMetadata::stageInodeForLogWrap(void *fmP, LogWrapRun *runP, Errno *resultP)
{
  auto *m = static_cast<FileMetadata *>(fmP);
  OpenFile *fP = m->ofP.get();
  StripeGroup *sg = fP->sgP.get();
  Errno err = E_OK;
  LLOpenFile *inodeFileP = m->inodeFileOf(&err);
  // Anything but the plain case goes the single record's way, which
  // reports it.
  if (inodeFileP == nullptr)
    return E_WOULDBLOCK;
  if (sg->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE), "mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  const int inodeSize = sg->getSGDescP()->inodeSize;
  const int ss = runP->sectorBytes();
  if (ss <= 0)
    return E_WOULDBLOCK;
  const int nSectors = (inodeSize + ss - 1) / ss;
  char *imageP = runP->room(nSectors);
  if (imageP == nullptr)
    return E_WOULDBLOCK;
  // As the record's own write: under the inode file's write lock (until
  // the run is written), at the record's cached address.
  if (!runP->hold(inodeFileP, tryInodeFileWriteLock, releaseInodeFileWriteLock))
    return E_WOULDBLOCK;
  const LLCachedRecAddr &ra = m->inodeDAm;
  const int inodeNum = static_cast<int>(fP->getInodeNum());
  if (ra.llfP.get() != inodeFileP || ra.recordNum != inodeNum || ra.outOfBandUpdate || ra.recDA.isNULL())
    return E_WOULDBLOCK;
  const uint32_t counted = m->prepareInodeImage(imageP, inodeSize);
  memset(imageP + inodeSize, 0, static_cast<size_t>(nSectors * ss - inodeSize));
  runP->add(ra.recDA, nSectors, stagedInodeWritten, m, counted, resultP);
  return E_OK;
}

void FileMetadata::registerLogWrapRuns()
{
  UpdateLogger::registerStageRtn(writeInodeForLogWrap, stageInodeForLogWrap);
}

int FileMetadata::isFilesetRoot() const
{
  LOGASSERT_TEXT(isInodeValid(), "ofIsInodeValid()");
  return ofP->getInodeNum() == 3 || IB_filesetRoot.get(inode.hashBits) != 0 ? 1 : 0;
}
