// The open-file table and this node's share of it (FileCache.h).
#include "qx/fs/FileCache.h"

#include <errno.h>

#include <algorithm>

#include <string.h>

#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/fs/CompactOpenFileExpand.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SnapPush.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/PrereadRecords.h"
#include "qx/fs/fetch-vfs/InodeFetch.h"
#include "qx/fs/FileSystem.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

FileHashTab::FileHashTab(int fileCacheLimit, int statCacheLimit, const FileCacheSettings &s)
  // Files carry tokens on a cluster of several nodes (the table keeps
  // the flag only there): a file's lock objects start without rights and
  // ask the token server, so a mode a lock object holds is one its token
  // was granted.
  : SharedHashTab(objClassFile, 1, 2 * (fileCacheLimit + statCacheLimit), 100, statCacheLimit)
{
  FileCleanerLimits l = fileCleanerLimits(fileCacheLimit, s);
  maxFileCleaners = l.maxFileCleaners;
  flushedDataTarget = l.flushedDataTarget;
  flushedInodeTarget = l.flushedInodeTarget;
  nFileCleaners = 0;
  nStealsForNew = nDirtySteals = dirtyStealsAtLastClean = totalFileCleaners = 0;
  for (int32_t &k : dirtyStealKinds)
    k = 0;
  movedToList1[0] = movedToList1[1] = movedToList2[0] = movedToList2[1] = 0;
  TRACE_X(TRACE_fs, 1, 0x46484101,
          "FileHashTab: %d buckets, statCacheLimit %d (%d for directories), maxFileCleaners %d, "
          "flushedDataTarget %d, flushedInodeTarget %d",
          nbuckets, maxCompact, maxDirCompact, maxFileCleaners, flushedDataTarget, flushedInodeTarget);
}

FileHashTab *FileHashTab::create(int fileCacheLimit, int statCacheLimit)
{
  return new FileHashTab(fileCacheLimit, statCacheLimit, fileCacheSettings());
}

CacheObj *FileHashTab::new_entry()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muFsOpenFile, nullptr, "OpenFile");
  if (p == nullptr)
    return nullptr;
  auto *ofP = new (p) OpenFile(47);  // "InodeCacheObj"
  TRACE_X(TRACE_fs, 4, 0x46484103, "FileHashTab::new_entry: 0x%lX", reinterpret_cast<unsigned long>(ofP));
  return ofP;
}

void FileHashTab::delete_entry(CacheObj *cP)
{
  if (cP == nullptr)
    return;
  auto *ofP = static_cast<OpenFile *>(cP);
  LOGASSERT_TEXT(ofP->getObjList() == LRU_NONE, "getObjList() == 0x0F");
  LOGASSERT_TEXT(ofP->metadata.inode.hdrComplete != civCompleteX,
                 "metadata.getInodeHdrComplete() != civCompleteX");
  LOGASSERT_TEXT(ofP->brLk.isEmpty() && ofP->fcntlLk.isEmpty(), "crtTreeP == NULL");
  ofP->~OpenFile();
  memset(static_cast<void *>(ofP), 0xFA, sizeof(OpenFile));
  shSeg()->unpinnedMallocPool.shFree(ofP, muFsOpenFile);
}

CompactOpenFile *FileHashTab::new_compact()
{
  // A stat-cache entry lives long: among the short-lived blocks (inode
  // and indirect buffers) thousands of them would leave the free list
  // holes that every later allocation walks.
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(CompactOpenFile), mdLong, muFsCompactOpenFile, nullptr,
                                                "CompactOpenFile");
  if (p == nullptr)
    return nullptr;
  memset(p, 0, sizeof(CompactOpenFile));
  auto *coP = static_cast<CompactOpenFile *>(new (p) BaseCacheObj());
  coP->mnodeAddr = 0xFFFFFFFFu;
  coP->vfsReference = 0;
  TRACE_X(TRACE_fs, 4, 0x46484105, "FileHashTab::new_compact: 0x%lX", reinterpret_cast<unsigned long>(coP));
  return coP;
}

void FileHashTab::compactObject(CacheObj *cP, CompactOpenFile *coP)
{
  auto *ofP = static_cast<OpenFile *>(cP);
  LOGASSERT_TEXT(!(ofP->cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & CO_IS_COMPACTED)");
  ofP->metadata.inode.compact(&coP->inodeHdr);
  if (ofP->vfsReference)
  {
    coP->vfsReference = 1;
    LOGASSERT_TEXT(coP->inodeHdr.nlink > 0, "cfP->inodeHdr.nlink > 0");
  }
  ofP->dmLk.compactToken(ofP, &coP->dmapiTs);
  ofP->inodeLk.compactToken(ofP, &coP->inodeTs);
  NodeAddr mnAddr;
  ofP->mnodeLk.compactToken(ofP, &coP->mnodeTs, &mnAddr);
  coP->mnodeAddr = mnAddr.value();
  if (coP->isDirectory())
  {
    // The module drops what it caches about the directory.
    FileUID id;
    id.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
    id.gen = ofP->metadata.inode.generation.gen;
    id.snapId = ofP->getSnapId();
    id.filesetId = ofP->filesetId;
    (void)kxInvalidateOSNode(sgKernelForm(ofP->sgP.get()), &id, 0x20000);
  }
  coP->brTs = ofP->brLk.compactToken(ofP);
  coP->fcntlTs = ofP->fcntlLk.compactToken(ofP);
  ofP->smbOpenLk.compactToken(ofP, &coP->smbOpenTs);
  ofP->smbOpLkLk.compactToken(ofP, &coP->smbOpLkTs);
  if (ofP->vfsAccess == 0)
    ofP->vfsAccess = static_cast<uint32_t>(HiResTime::now().tv_sec);
  coP->lastAccess = ofP->vfsAccess;
}

namespace {

// Whether inode n is the attribute file of the file system (snapId 0) or
// of snapshot snapId.
bool isAttrFileNumber(StripeGroup *sgP, uint32_t n, SGSnapId snapId)
{
  if (n == 0 || n > static_cast<uint32_t>(INT32_MAX))
    return false;
  if (snapId != 0)
    return sgP->isSnapXAttrFile(static_cast<int>(n), snapId);
  if (sgP->descMutex.kAcquire() != E_OK)
    return false;
  const bool is = sgP->sgDesc.xAttrFileInode > 0 && static_cast<uint32_t>(sgP->sgDesc.xAttrFileInode) == n;
  sgP->descMutex.release();
  return is;
}

}  // namespace

namespace {

// The module's fetch of a share mode for one of the file's open
// instances (its address and the asynchronous flag in the record).  The
// instance must be one of this file's: the module's word is checked
// against the file's list, never followed blindly.
Errno fetchShareMode(OpenFile *ofP, int mode, const void *argsP, int len)
{
  if ((mode & lm_smb) == 0 || (mode & ~0x7F) != 0 || argsP == nullptr || len < 4)
    return E_INVAL;
  uint32_t oiW;
  memcpy(&oiW, argsP, sizeof oiW);
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  OpenInstance *oiP = nullptr;
  for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr && oiW != 0; p = p->nextoiP.get())
    if (sxForm(p) == oiW)
    {
      oiP = p;
      break;
    }
  if (oiW != 0 && oiP == nullptr)
    err = E_INVAL;
  else
    err = ofP->smbOpenLk.SMBchange_lock_pelix_m(ofP, lm_nl, mode, nullptr, 0, oiP, 0);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}

}  // namespace

namespace {

// The module changes the inode of a file it holds in a write mode on its
// own (its mode, owner, times), and asks for the mode only while the
// inode is not yet in the newest snapshot: the old version goes there
// before the mode is granted, or the snapshot would show the change.
Errno copyInodeBeforeModuleChange(OpenFile *ofP, StripeGroup *sgP)
{
  FileMetadata &m = ofP->metadata;
  if (ofP->getSnapId() != 0 || static_cast<int64_t>(m.getInodeCopiedSnapId()) >= sgP->getMaxSnapId())
    return E_OK;
  return m.copyInodeToPrevSnapshot();
}

}  // namespace

Errno FileHashTab::fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int len)
{
  auto *ofP = static_cast<OpenFile *>(cP);
  LkObj *loP = cP->lkObjP(otype);
  StripeGroup *sgP = cP->sgP.get();
  if (sgP == nullptr || sgP->fsP.isNull() || sgP->isPanicked())
    return E_STALE;
  if (otype == objTypeSMBOpen)
    return fetchShareMode(ofP, mode, argsP, len);
  LOGASSERT_TEXT(otype == objTypeInode || otype == objTypeDMAPI, "unexpected object type in FileHashTab::fetch");
  const auto *reqP = static_cast<const OpenFileReq *>(argsP);
  if (otype == objTypeInode)
    LOGASSERT_TEXT(len == static_cast<int>(sizeof(OpenFileReq)) && reqP != nullptr, "len == sizeof(OpenFileReq)");
  // The file system's own files are never the kernel's: a request naming
  // one (a damaged directory entry leads a lookup there) is refused as
  // inconsistent metadata before anything of the daemon's use is touched.
  // Only the module's attribute reader has the attribute file and the
  // ACL data file (whose records it reads for its access checks), and
  // only those files.
  const bool attrReader = otype == objTypeInode && reqP->purpose == kFetchForAttrReader;
  const bool aclFile = ofP->getSnapId() == 0 && ofP->getInodeNum() == static_cast<uint32_t>(INODENUM_ACLDATA_FILE);
  const bool attrFile = aclFile || isAttrFileNumber(sgP, ofP->getInodeNum(), ofP->getSnapId());
  if (attrFile ? !attrReader : attrReader || sgP->isMetadataFileNumber(ofP->getInodeNum(), ofP->getSnapId()))
    return E_VALIDATE;
  if (otype == objTypeInode)
  {
    if (reqP->fileId.snapId != 0 && !sgP->isSnapshotValid(reqP->fileId.snapId))
      return E_STALE;
  }

  // A write mode of an active file is granted with its inode copied into
  // the newest snapshot (copyInodeBeforeModuleChange): the copy's push out
  // of a snapshot being emptied goes first, before the mode is held.
  if (otype == objTypeInode && (mode & 0x38) != 0 && reqP->fileId.snapId == 0)
    pushOutOfEmptiedSnapshot(sgP, reqP->fileId.inodeNum);

  int tokOpts = 0;
  if (flags & 0xFF000000)
  {
    tokOpts = (flags & 0xFF000000) | 0x8000;
    if (!sgP->dmapiIsEnabled())
      tokOpts |= 0x20000000;
    if (ofP->brLk.crtGetTreeState() == 3)
      tokOpts |= 0x10000000;
  }
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  int got = lm_nl;
  err = loP->lock_pelix_m(cP, mode, &got, flags, tokOpts);
  if (err != 307)
    cP->mutex.release();
  if (err != E_OK)
    return err;

  if (otype == objTypeInode)
  {
    LOGASSERT_TEXT(reqP->fileId.inodeNum != -1, "reqP->fileId.inodeNum != -1");
    LOGASSERT_TEXT(mode != lm_nl, "lm != LkObj::nl");
    FileUID id = reqP->fileId;
    if (!ofP->cached)
      err = ofP->InitOpenFile(id, sgP);
    if (err == E_OK)
    {
      LOGASSERT_TEXT(ofP->getInodeNum() == static_cast<uint32_t>(id.inodeNum),
                     "ofP->getInodeNum() == reqP->fileId.inodeNum");
      int readFlags = 0x12;
      if (mode & 0x38)
      {
        if (id.snapId != 0)
          err = E_SNAPSHOT_CHANGE;
        readFlags |= 0x20;
      }
      GenNum gen;
      gen.gen = id.gen;
      if (err == E_OK)
        err = ofP->metadata.getInode(gen, readFlags, nullptr);
      if (err == E_OK && (mode & 0x38) != 0)
        err = copyInodeBeforeModuleChange(ofP, sgP);
    }
  }
  else
  {
    if (cP->mutex.kAcquire() == E_OK)
    {
      loP->obj_status = LkObj::valid;
      cP->mutex.release();
    }
  }

  if (err == E_OK && got != mode)
  {
    LOGASSERT_TEXT(got == lm_lx, "lm_got == LkObj::lx");
    loP->downgrade_lock_pelix(cP, got, mode, &got);
  }
  if (err != E_OK)
    loP->unlock_pelix(cP, got);
  else if (otype == objTypeInode)
    ipsInodeFetched(sgP, reqP->lookupDetails);
  TRACE_X(TRACE_fs, 3, 0x46484104, "FileHashTab::fetch: inode %u type %d mode %d rc %d", ofP->getInodeNum(), otype,
          mode, err);
  return err;
}

Errno FileHashTab::kernelKeyRefusal(const ObjKey &key, StripeGroup *sgP)
{
  // The attribute file's object is handed out: its inode only to the
  // attribute reader (fetch above).
  const SGSnapId snapId = static_cast<SGSnapId>(key.w[3]);
  if (isAttrFileNumber(sgP, key.w[2], snapId))
    return E_OK;
  return sgP->isMetadataFileNumber(key.w[2], snapId) ? E_VALIDATE : E_OK;
}

namespace {

// The kernel gives up its inode of a compacted file; 16 while it still
// uses it, the entry then staying in the stat cache.  Reads the file
// only (the caller forgets the reference): a steal asks with the table
// mutex released.
Errno invalidateCompactVFSReference(CompactOpenFile *coP, int flags)
{
  LOGASSERT_TEXT(coP->getObjClass() == objClassFile, "getObjClass() == 2");
  LOGASSERT_TEXT(coP->isCompact(), "cacheObjFlags & CO_IS_COMPACTED");
  if (!coP->vfsReference)
    return E_OK;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(coP->key.w[2]);
  id.gen = coP->inodeHdr.generation.gen;
  id.snapId = static_cast<int32_t>(coP->key.w[3]);
  id.filesetId = static_cast<int32_t>(coP->inodeHdr.filesetId);
  int rc = kxInvalidateOSNode(sgKernelForm(coP->sgP.get()), &id, flags | 0x30003);
  return rc == EBUSY ? E_BUSY : E_OK;
}

// The blocks that held a civCompleteX header's addresses go back to the
// subpool they came from.
void freeHeaderAddrBlocks(uint8_t *ref24)
{
  voidSXPtr refs[CachedInodeHeader::nAddrBlockRefs];
  static_assert(sizeof refs == CompactOpenFile::extraBlockBytes);
  for (int i = 0; i < CachedInodeHeader::nAddrBlockRefs; i++)
  {
    uint32_t w;
    memcpy(&w, ref24 + 4 * i, sizeof w);
    refs[i].setStored(w);
  }
  shSeg()->subpools[spDiskAddrBuff].spFreeM(CachedInodeHeader::nAddrBlockRefs, refs);
  memset(ref24, 0, CompactOpenFile::extraBlockBytes);
}

// An unused inode read ahead of file creation: its file object locked
// xw (created and bound when new), its inode read as creation reads it (a
// deleted inode or a link count of 0 accepted, not counted), the lock
// given back.  The object stays cached with its token and inode block.
// The room it takes in the cache is made first: the create that takes
// this inode waits on its lock, and would wait for the stolen file's
// inode write too.
//
// The free inodes after it in the same inode block are locked too
// (ascending, after it), and the records of those not yet read come in
// one transfer while every lock is held: each is read under its own
// token, as a read of its own would be.
Errno prefetchUnusedInodeFile(StripeGroup *sgP, int32_t inodeNum, const int32_t *alsoP, int nAlso)
{
  const int maxFiles = 1 + SGInodeMap::maxReadAlong;
  FSOperation ops[maxFiles];
  OpenFile *files[maxFiles] = {};
  MakeRoomForOneFile();
  Errno err = ops[0].createLockedFile(sgP, FileUID::anyGeneration(inodeNum), 0, lm_xw, &files[0], nullptr, 0);
  if (err != E_OK)
    return err;
  FileSystem *fsP = files[0]->fsP.get();
  LLOpenFile *inodeFileP = fsP != nullptr ? fsP->inodeFileP : nullptr;
  const int perBlock = inodeFileP != nullptr ? inodeFileP->recordsPerBlock : 0;
  // Read along only when this inode needs a read: the ones after it
  // that an earlier run read are found valid one by one.
  const bool toRead = !files[0]->metadata.isInodeValid();
  int nFiles = 1;
  // The inodes read along are locked without waiting for a lock held on
  // this node: one a creation took meanwhile (a creation past the ring
  // takes the free inodes after the current one, these among them) is
  // left out.  Waiting for it, this thread held the inodes it had locked
  // already, and creations that took those waited in turn for it.
  for (int i = 0; toRead && i < nAlso && nFiles < maxFiles && perBlock > 0; i++)
  {
    if (alsoP[i] <= inodeNum || alsoP[i] / perBlock != inodeNum / perBlock)
      break;
    MakeRoomForOneFile();
    const Errno alsoErr = ops[nFiles].createLockedFile(sgP, FileUID::anyGeneration(alsoP[i]), 0, lm_xw,
                                                       &files[nFiles], nullptr, LK_NOWAIT_HERE);
    if (alsoErr == E_WOULDBLOCK)
      continue;
    if (alsoErr != E_OK)
      break;
    nFiles++;
  }
  // The records from the first inode still to read to the last.
  int first = -1, last = -1;
  for (int i = 0; i < nFiles; i++)
    if (!files[i]->metadata.isInodeValid())
    {
      const int ino = static_cast<int>(files[i]->getInodeNum());
      if (first < 0)
        first = ino;
      last = ino;
    }
  {
    const bool run = first >= 0 && last > first;
    PrereadRecords preread(run ? inodeFileP : nullptr, first, run ? last - first + 1 : 0);
    for (int i = 0; i < nFiles; i++)
    {
      Errno e = files[i]->metadata.getInode(GenNum(0xFFFFFFFFu), 0x24, nullptr);
      if (i == 0)
        err = e;
    }
  }
  for (int i = 0; i < nFiles; i++)
    ops[i].relAllLocks();
  return err;
}

// A full file object retiring names no file any more.  The mark that the
// kernel holds the file went with it to its stat-cache entry, or was
// given up when the file left; the object goes to the free list and is
// reused for another file without being built again, which would
// otherwise take the mark over and have the kernel told of a file it
// never looked up.
void retireOpenFile(CacheObj *cP)
{
  auto *ofP = static_cast<OpenFile *>(cP);
  ofP->metadata.invalidateInodeHeader();
  ofP->vfsReference = 0;
}

}  // namespace

void installFileCacheHooks()
{
  SGInodeMap::prefetchInodeP = prefetchUnusedInodeFile;
  fileCacheCalls.invalidateVFSReference = invalidateCompactVFSReference;
  fileCacheCalls.hasDataAllocator = [](CacheObj *cP) { return static_cast<OpenFile *>(cP)->metadata.dataAllocP != 0; };
  fileCacheCalls.freeExtraBlock = freeHeaderAddrBlocks;
  fileCacheCalls.expandHeader = [](CompactOpenFile *coP, CacheObj *cP) {
    expandCompactedHeader(coP, static_cast<OpenFile *>(cP));
  };
  fileCacheCalls.retireFile = retireOpenFile;
  installDiscardData();
  installOpenFileBRT();
  fileCacheCalls.becomeFileCleaner = [](SharedHashTab *htP, MailboxHeader *mbP) {
    static_cast<FileHashTab *>(htP)->becomeFileCleaner(mbP);
  };
  fileCacheCalls.cleanMnodeToken = [](CacheObj *cP) { static_cast<OpenFile *>(cP)->mnodeLk.cleanMnodeToken(); };
  fileCacheCalls.fileLeaving = [](CacheObj *cP) { (void)static_cast<OpenFile *>(cP)->invalidateVFSReference(0); };
  fileCacheCalls.acquireOplockTokenM = [](CacheObj *cP, int mode, int flags) {
    auto *ofP = static_cast<OpenFile *>(cP);
    return ofP->smbOpLkLk.acquireOplockTokenM(ofP, mode, flags, 0);
  };
}

void *FileHashTab::operator new(size_t n) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muFsOpenFile, nullptr,
                                            "FileHashTab");
}

void FileHashTab::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muFsOpenFile);
}

void GlobalFS::applyFileCacheShare(int q)
{
  FileCacheShare share = fileCacheShare(q, desiredStatCacheLimit, fileCacheMax);
  int previous = fileCacheLimit;
  statCacheLimit = share.statCacheLimit;
  if (SharedHashTab *htP = OpenFileHTP.get())
    htP->setMaxCompact(share.statCacheLimit);
  fileCacheLimit = std::clamp(share.fileLimit, std::min(fileCacheMin, fileCacheMax), fileCacheMax);
  FileCleanerLimits l = fileCleanerLimits(fileCacheLimit, fileCacheSettings());
  flushedDataTarget = l.flushedDataTarget;
  if (auto *htP = static_cast<FileHashTab *>(OpenFileHTP.get()))
  {
    htP->flushedDataTarget = l.flushedDataTarget;
    htP->flushedInodeTarget = l.flushedInodeTarget;
    htP->maxFileCleaners = l.maxFileCleaners;
  }
  TRACE_X(TRACE_fs, 1, 0x46484102, "applyFileCacheShare: share %d statCacheLimit %d fileCacheLimit %d", q,
          statCacheLimit, fileCacheLimit);
  if (share.fileLimit >= previous)
    return;
  while (__atomic_load_n(&nCachedFiles, __ATOMIC_SEQ_CST) > fileCacheLimit)
    if (StealOpenFile(stealToLimit, 0) != E_OK)
      break;
}
