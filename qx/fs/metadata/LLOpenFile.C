// The low-level open file's life: construction in the shared heap,
// opening an existing metadata file, its allocator, the dump, finding the
// object of a metadata file and the page pool's steal routine of its
// indirect blocks.
#include "qx/fs/metadata/LLOpenFile.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/SGServices.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/unpinnedAlloc.h"

namespace {
const MutexName IndCacheMutexName = 16;       // "LL indirect cache"
const MutexName AppendTruncMutexName = 17;    // "LL append/trunc"
const MutexName RangeLockMutexName = 19;      // "LL range lock"
const MutexName IndListMutexName = 129;       // "LLIndListMutex"
const CondvarName RangeLockCondName = 11;     // "LL range lock"
const CondvarName UpdateLoggerCondName = 61;   // "UpdateLoggerInstanceCondVar"
const uint32_t btLLInode = 11;

// The inode's logger writes the inode when a log wrap needs its block.
Errno inodeFlushForLogWrap(void *argP, Buffer *)
{
  return static_cast<LLOpenFile *>(argP)->writeInode(0);
}
}  // namespace

void *LLOpenFile::operator new(size_t len)
{
  return unpinnedAlloc(len, "LLOpenFile");
}

void LLOpenFile::operator delete(void *p)
{
  unpinnedFree(p);
}

LLOpenFile *LLOpenFile::New(StripeGroup *sgP, Errno *errP)
{
  *errP = E_OK;
  auto *p = new LLOpenFile(sgP, errP);
  if (p == nullptr)
    *errP = E_NOMEM;
  return p;
}

Errno LLOpenFile::openWithAllocator(StripeGroup *sgP, LLOpenFile *inodeFileP, int inodeNum, int recordSize,
                                    BaseAllocMap *allocP, LLOpenFile **filePP)
{
  Errno err = E_OK;
  LLOpenFile *fP = New(sgP, &err);
  if (fP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    fP->inode0FileP = inodeFileP;
    err = fP->open(inodeNum, 0, recordSize, nullptr);
  }
  if (err == E_OK && allocP != nullptr)
    err = fP->useAllocator(allocP);
  if (err != E_OK)
  {
    delete fP;
    return err;
  }
  *filePP = fP;
  return E_OK;
}

LLOpenFile::LLOpenFile(StripeGroup *sg, Errno *errP)
  : inodeUpdateLogger(inodeFlushForLogWrap, this, UpdateLoggerCondName)
{
  sgP = sg;
  sgDescP = sg == nullptr ? nullptr : sg->getSGDescP();
  inodeNum = -1;
  snapId = 0;
  inode0FileP = nullptr;
  llInode0DA.setNULL();
  inodeBufP = nullptr;
  inodeP = nullptr;
  if (sgDescP != nullptr && sgDescP->inodeSize > 0)
    inodeBufP = newUMALLOCBuffer(sgDescP->inodeSize, btLLInode);
  if (inodeBufP != nullptr)
    inodeP = reinterpret_cast<Inode *>(dataOf(inodeBufP));
  subblocksPerFileBlock = sectorsPerFileBlock = dataBytesPerFileBlock = -1;
  dataPtrsPerInode = indPtrsPerInode = dataBlocksPerIndirectBlock = indPtrsPerIndirectBlock = -1;
  recordSize = recordSectors = recordsPerBlock = -1;
  maxDataReplicas = maxMetadataReplicas = -1;
  indBlockHashKey1 = sg == nullptr ? 0 : static_cast<uint32_t>(sg->localSGId) & 0xFFFFu;
  indAnchor.nextIndBlockP = LLindBlockListP();
  indAnchor.prevIndBlockP = LLindBlockListP();
  LLindListChangeCount = 0;
  LLindStealCount = 0;
  pseudoIbdP = nullptr;
  indListMutex.init(IndListMutexName);
  indCacheMutex.init(IndCacheMutexName);
  appendTruncMutex.init(AppendTruncMutexName);
  metadataAllocP = nullptr;
  baseAllocP = nullptr;
  lastAllocLsn = 0;
  deferInode0BlockFree = 0;
  rangeLockMutex.init(RangeLockMutexName);
  rangeLockCond.init(&rangeLockMutex, RangeLockCondName);
  cachedRecAddrListP = nullptr;
  migratingBlockBgn = migratingBlockEnd = 0;
  N_read = N_write = WantLock = WantUpdate = 0;
  asyncUpdateTick = 1;
  lastMigrateUpdateTick = lastOutOfBandUpdateTick = 0;
  migrateUpdateLingerTime = HiResTime();
  inodeBlockCopyPending = -1;
  inodeCopiedSnapId = 0;
  isValid = 0;
  lockRangeNode = NodeAddr();
  lockFrom = lockTo = 0;
  lockSetNode = NodeAddr();
  lockSetSize = 0;
  lockSetP = nullptr;
  nLookups = 0;
  *errP = inodeBufP == nullptr ? E_NOMEM : E_OK;
}

LLOpenFile::~LLOpenFile()
{
  if (deferInode0BlockFree)
  {
    LOGASSERT_TEXT(inodeNum == INODENUM_INODE_FILE, "inodeNum == INODENUM_INODE_FILE");
    LOGASSERT_TEXT(snapId != SNAPID_ROOT, "snapId != SNAPID_ROOT");
    fsDiskAddr fsda;
    static_cast<RepDiskAddr &>(fsda) = llInode0DA;
    fsda.nSubblocks = static_cast<uint8_t>(subblocksPerFileBlock);
    if (baseAllocP != nullptr)
      (void)baseAllocP->dealloc(fsda, 0, 0);
  }
  discardIndirects();
  LOGASSERT_TEXT(indAnchor.nextIndBlockP.get() == LLindBlockListP(), "LLindBlockListP->nextIndBlockP == LLindBlockListP");
  LOGASSERT_TEXT(indAnchor.prevIndBlockP.get() == LLindBlockListP(), "LLindBlockListP->prevIndBlockP == LLindBlockListP");
  LOGASSERT_TEXT(pseudoIbdP.get() == nullptr, "pseudoIbdP == NULL");
  inodeRecAddr.detach();
  LOGASSERT_TEXT(cachedRecAddrListP == nullptr, "cachedRecAddrListP == NULL");
  if (inodeBufP != nullptr)
    delete inodeBufP;
  inodeBufP = nullptr;
  inodeP = nullptr;
  delete metadataAllocP;
  metadataAllocP = nullptr;
  baseAllocP = nullptr;
  delete[] lockSetP;
  lockSetP = nullptr;
}

indBlockDesc *LLOpenFile::LLindBlockListP()
{
  return reinterpret_cast<indBlockDesc *>(reinterpret_cast<char *>(&indAnchor.nextIndBlockP) - IndBlockDescListOffset);
}

const char *LLOpenFile::inodeToName(int n)
{
  static const char *const names[] = {"Inode File",    "Block Allocation Map", "Inode Allocation Map",
                                      "Root Directory", "ACL Data File",       "Extened Attribute File"};
  return n >= 0 && n < 6 ? names[n] : "Unknown";
}

Errno LLOpenFile::rereadInode()
{
  const int inodeSize = sgDescP->inodeSize;
  const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  void *sizeArg = reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize));
  if (inodeNum == INODENUM_INODE_FILE)
  {
    BlockCheckCall call{Inode::validateInode, sizeArg, bcInode};
    return sgP->readRepDA(llInode0DA, (inodeSize + ss - 1) / ss, inodeBufP, 0, blockCheckThrough, &call);
  }
  return inode0FileP->readRecord(inodeNum, inodeBufP, 0, inodeSize, Inode::validateInode, sizeArg, &inodeRecAddr);
}

Errno LLOpenFile::open(int inum, int sid, int recSize, const RepDiskAddr *inode0DAP)
{
  LOGASSERT_TEXT(sgDescP != nullptr, "sgDescP != NULL");
  if (inodeP == nullptr)
    return E_NOMEM;
  LOGASSERT_TEXT(sid == SNAPID_ROOT || inum == INODENUM_INODE_FILE || inum == sgDescP->filesetMetadataFileInode,
                 "(snapId == SNAPID_ROOT) || (inodeNum == INODENUM_INODE_FILE) || "
                 "(sgP->isFilesetMetadataFileInode(inodeNum))");
  if (inum == INODENUM_INODE_FILE)
  {
    if (sid == SNAPID_ROOT)
      llInode0DA = sgDescP->inode0Addr;
    else if (inode0DAP != nullptr)
      llInode0DA = *inode0DAP;
  }
  else
    LOGASSERT_TEXT(inode0FileP != nullptr, "inode0FileP != NULL");
  LOGASSERT_TEXT(inode0FileP != nullptr || !llInode0DA.isNULL(), "inode0FileP != __null || !llInode0DA.isNULL()");
  LOGASSERT_TEXT(inum >= 0, "inodeNum >= 0");
  inodeNum = inum;
  snapId = sid;
  delete metadataAllocP;
  metadataAllocP = nullptr;
  baseAllocP = nullptr;

  const int inodeSize = sgDescP->inodeSize;
  const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  Errno err = rereadInode();
  if (err != E_OK)
    return err;

  // The inode passed its validation; its geometry is checked again
  // against this file system before anything is derived from it.
  const int sbShift = IB_fblockSize.get(inodeP->flagBits);
  subblocksPerFileBlock = 1 << sbShift;
  dataBytesPerFileBlock = sgDescP->subblockSize * subblocksPerFileBlock;
  sectorsPerFileBlock = dataBytesPerFileBlock / ss;
  maxDataReplicas = inodeP->maxDataReplicas;
  maxMetadataReplicas = inodeP->maxMetadataReplicas;
  const int level = IB_indirectionLevel.get(inodeP->statusLevel);
  if (maxDataReplicas < 1 || maxDataReplicas > RepDiskAddr::MAX_REPLICAS || maxMetadataReplicas < 1 ||
      maxMetadataReplicas > RepDiskAddr::MAX_REPLICAS || level < 1 || dataBytesPerFileBlock <= 0 ||
      sectorsPerFileBlock <= 0)
    return E_VALIDATE;
  dataPtrsPerInode = sgDescP->getDiskAddrsPerInode() / maxDataReplicas;
  indPtrsPerInode = sgDescP->getDiskAddrsPerInode() / maxMetadataReplicas;
  dataBlocksPerIndirectBlock = sgDescP->getDiskAddrsPerIndBlock() / maxDataReplicas;
  indPtrsPerIndirectBlock = sgDescP->getDiskAddrsPerIndBlock() / maxMetadataReplicas;
  LOGASSERT_TEXT(dataPtrsPerInode > 0, "dataPtrsPerInode > 0");
  LOGASSERT_TEXT(indPtrsPerInode > 0, "indPtrsPerInode > 0");
  LOGASSERT_TEXT(dataBlocksPerIndirectBlock > 0, "dataBlocksPerIndirectBlock > 0");

  indBlockHashKey1 = (static_cast<uint32_t>(sid) % 65536u) << 16 | (static_cast<uint32_t>(sgP->localSGId) & 0xFFFFu);
  indCacheMutex.acquire();
  initIndCache();
  indCacheMutex.release();

  if (recSize == -1)
    recSize = dataBytesPerFileBlock;
  // The block size comes from the inode on disk: a record that does not
  // fit in one block means the inode (or the descriptor's record size)
  // is damaged.
  if (recSize <= 0 || recSize > dataBytesPerFileBlock)
  {
    LogFSError(FSErrInodeSizes, sgErrLogName(sgP), "4 882 v", inum, static_cast<int64_t>(recSize),
               static_cast<int64_t>(dataBytesPerFileBlock), sbShift, inodeP, inodeSize);
    return E_VALIDATE;
  }
  recordSize = recSize;
  recordSectors = (recSize + ss - 1) / ss;
  recordsPerBlock = sectorsPerFileBlock / recordSectors;
  // The manager may hold locks of this file that this node has not seen.
  return queryLockState();
}

Errno LLOpenFile::useAllocator(BaseAllocMap *allocP)
{
  LOGASSERT_TEXT(recordSize != 0, "recordSize != 0");
  LOGASSERT_TEXT(allocP != nullptr, "allocP != NULL");
  if (baseAllocP != nullptr)
  {
    LOGASSERT_TEXT(baseAllocP == allocP, "baseAllocP == allocP");
    return E_OK;
  }
  LOGASSERT_TEXT(metadataAllocP == nullptr, "metadataAllocP == NULL");
  baseAllocP = allocP;
  Errno err = E_OK;
  metadataAllocP = newFileAllocator(allocP, sgP, 0, StripeRoundRobin, 0, -1, &err);
  LOGASSERT_TEXT(metadataAllocP != nullptr || err != E_OK, "metadataAllocP != __null || err != E_OK");
  return err;
}

bool LLOpenFile::getLLMigrateRange(int64_t *fromP, int64_t *toP)
{
  rangeLockMutex.acquire();
  const bool migrating = migratingBlockEnd > migratingBlockBgn;
  *fromP = migratingBlockBgn;
  *toP = migratingBlockEnd;
  rangeLockMutex.release();
  return migrating;
}

void LLOpenFile::dump() const
{
  const char *name = inodeToName(inodeNum);
  if (inodeNum > 5 || inodeNum < 0)
    name = sgDescP != nullptr && inodeNum == sgDescP->filesetMetadataFileInode ? "Fileset Metadata File" : "Unknown";
  dprintf("\nInodeNum:%d (%s):  snapId %d\n", inodeNum, name, snapId);
  dprintf(" dataBytesPerFileBlock: %d, dataPtrsPerInode: %d indPtrsPerInode: %d\n", dataBytesPerFileBlock,
         dataPtrsPerInode, indPtrsPerInode);
  dprintf(" dataBlocksPerIndirectBlock: %d, indPtrsPerIndirectBlock: %d\n", dataBlocksPerIndirectBlock,
         indPtrsPerIndirectBlock);
  dprintf(" indBlockHashKey1 0x%08X\n", indBlockHashKey1);
  dprintf(" LLindListChangeCount: %d, LLindStealCount: %d\n", LLindListChangeCount, LLindStealCount);
  dprintf(" migratingBlockBgn 0x%llX migratingBlockEnd 0x%llX-1\n", static_cast<unsigned long long>(migratingBlockBgn),
         static_cast<unsigned long long>(migratingBlockEnd));
  dprintf(" recordSize %d recordSectors %d recordsPerBlock %d\n", recordSize, recordSectors, recordsPerBlock);
  auto state = [](const RepDiskAddr &a) {
    return a.isBroken() ? "isBroken" : a.isNULL() ? "isNULL" : a.isDITTO() ? "isDITTO" : a.isOK() ? "isOk" : "isUnknown";
  };
  auto replicas = [](const RepDiskAddr &a) {
    for (int i = 0; i < a.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
      dprintf(" %d:%lld", a.da[i].getDiskNum(), static_cast<long long>(a.da[i].getSector()));
  };
  dprintf(" llInode0DA %s", state(llInode0DA));
  replicas(llInode0DA);
  if (inodeRecAddr.llfP.get() != nullptr)
  {
    dprintf(" cachedRec inodeDA %s", state(inodeRecAddr.recDA));
    replicas(inodeRecAddr.recDA);
    dprintf(" nSec %d migrate %d oobu %d\n", inodeRecAddr.nSectors, inodeRecAddr.isMigrating() ? 1 : 0,
           inodeRecAddr.outOfBandUpdate);
  }
  else
    dprintf(" cachedRec inodeDA is NULL\n");
  dprintf(" Cached record addresses:\n");
  for (const LLCachedRecAddr *r = cachedRecAddrListP; r != nullptr; r = r->nextP.get())
    dprintf("    0x%lX (0x%lX): record %d nSec %d oobu %d\n", reinterpret_cast<unsigned long>(r),
           reinterpret_cast<unsigned long>(r->llfP.get()), r->recordNum, r->nSectors, r->outOfBandUpdate);
  {
    char rangeNode[IPADDR_STRLEN], setNode[IPADDR_STRLEN];
    dprintf(" lockRangeNode %s lockSetNode %s lockFrom %u lockTo %u lockSetSize %d\n",
            lockRangeNode == NodeAddr() ? "none" : lockRangeNode.tostring(rangeNode),
            lockSetNode == NodeAddr() ? "none" : lockSetNode.tostring(setNode), lockFrom, lockTo, lockSetSize);
  }
  dprintf(" N_read %d N_write %d WantLock %d WantUpdate %d\n", N_read, N_write, WantLock, WantUpdate);
  dprintf(" asyncUpdateTick %d lastMigrateUpdateTick %d lastOutOfBandUpdateTick %d migrateUpdateLingerTime %f\n",
         asyncUpdateTick, lastMigrateUpdateTick, lastOutOfBandUpdateTick, static_cast<double>(migrateUpdateLingerTime));
  dprintf(" inodeBlockCopyPending %lld inodeCopiedSnapId %d isValid %d\n",
         static_cast<long long>(inodeBlockCopyPending), inodeCopiedSnapId, isValid);
  if (metadataAllocP != nullptr)
    metadataAllocP->dump();
  else
    dprintf("  metadataAllocP is NULL\n");
  if (inodeP != nullptr)
  {
    dprintf(" file size %lld (0x%llX), indirectionLevel %d, nFullBlocks %lld\n\n",
           static_cast<long long>(inodeP->fileSize.get()), static_cast<unsigned long long>(inodeP->fileSize.get()),
           IB_indirectionLevel.get(inodeP->statusLevel), static_cast<long long>(inodeP->nFullBlocks.get()));
    LLOpenFile *self = const_cast<LLOpenFile *>(this);
    self->indListMutex.acquire();
    for (indBlockDesc *d = self->indAnchor.nextIndBlockP.get(); d != self->LLindBlockListP(); d = d->nextIndBlockP.get())
      d->dump("  ");
    self->indListMutex.release();
  }
}

int StealLLIndBlockBufferCallback(Buffer *bufP, CacheObj *ownerP, int cleanOnly, int noHistory, unsigned short *seqP)
{
  return static_cast<indBlockDesc *>(ownerP)->stealIndirect(bufP, cleanOnly, noHistory, seqP);
}

namespace {

// The stripe group's calls of metadata files (LLFileCalls.h).
Errno openForStripeGroup(StripeGroup *sgP, LLOpenFile *containerP, int inodeNum, int snapId, int recordSize,
                         const RepDiskAddr *inodeDAP, LLOpenFile **filePP)
{
  Errno err = E_OK;
  LLOpenFile *fP = LLOpenFile::New(sgP, &err);
  *filePP = fP;
  if (fP == nullptr || err != E_OK)
    return err;
  fP->inode0FileP = containerP;
  return fP->open(inodeNum, snapId, recordSize, inodeDAP);
}

Errno destroyForStripeGroup(LLOpenFile *fP)
{
  // A snapshot's file is opened to be read; its blocks came from the
  // active inode file's allocator and go back to it.
  if (fP->baseAllocP == nullptr)
  {
    LLOpenFile *activeP = fP->sgP->getSnapshotFileP(0, 0, nullptr);
    if (activeP == nullptr || activeP->baseAllocP == nullptr)
      return E_LLFILE_NOT_OPEN;
    Errno err = fP->useAllocator(activeP->baseAllocP);
    if (err != E_OK)
      return err;
  }
  Errno err = fP->destroy();
  // A snapshot's inode file keeps its root block, which holds the file's
  // own inode, now deleted, until the record naming it is gone
  // (freeSnapshotInodeFileRoot): a recovery after a death in between
  // opens the root again and finds nothing left to free, where a root
  // freed first could be another file's block by then.
  // (What the destroy freed is on disk by now: the destroy forced it.)
  fP->deferInode0BlockFree = 0;
  return err;
}

void deleteForStripeGroup(LLOpenFile *fP)
{
  delete fP;
}

Errno syncForStripeGroup(LLOpenFile *fP)
{
  return fP->sync();
}

void invalidateForStripeGroup(LLOpenFile *fP)
{
  fP->indCacheMutex.acquire();
  fP->initIndCache();
  fP->indCacheMutex.release();
}

// Where snapshot snapId's inode file records the inode.
Errno inodeAddrForStripeGroup(StripeGroup *sgP, int snapId, int inodeNum, RepDiskAddr *addrP)
{
  addrP->setNULL();
  Errno err = E_OK;
  LLOpenFile *fP = sgP->getSnapshotFileP(snapId, 1, &err);
  if (fP == nullptr)
    return err != E_OK ? err : E_LLFILE_NOT_OPEN;
  RepDiskAddr da;
  err = fP->getBlockAddr(inodeNum / fP->recordsPerBlock, &da, LLOpenFile::gbaMayRead);
  if (err != E_OK)
    return err;
  if (fP->recordsPerBlock > 1)
    da.incSectorAddress(static_cast<int64_t>(inodeNum % fP->recordsPerBlock) * fP->recordSectors);
  *addrP = da;
  return E_OK;
}

void dumpForStripeGroup(LLOpenFile *fP)
{
  fP->dump();
}

}  // namespace

Errno freeSnapshotInodeFileRoot(StripeGroup *sgP, const RepDiskAddr &rootDA)
{
  if (!rootDA.isOK())
    return E_OK;
  LLOpenFile *activeP = sgP->getSnapshotFileP(0, 0, nullptr);
  if (activeP == nullptr || activeP->baseAllocP == nullptr)
    return E_LLFILE_NOT_OPEN;
  fsDiskAddr fsda;
  static_cast<RepDiskAddr &>(fsda) = rootDA;
  fsda.nSubblocks = static_cast<uint8_t>(activeP->subblocksPerFileBlock);
  Errno err = activeP->baseAllocP->dealloc(fsda, 0, 0);
  LogFile *lfP = sgP->logFileP.get();
  if (err == E_OK && lfP != nullptr)
    err = lfP->forceIfOpen(lfP->getLastLsn());
  return err;
}

namespace {

// The stripe group's services wait for a migrating block through it.
const bool waitForMigrateSet =
    (llWaitForMigrateHookP = [](LLOpenFile *fileP, int64_t blockNum) { fileP->waitForMigrate(blockNum); }, true);

// The stripe group's snapshots and descriptor merge read and set a file
// object through these.
const bool factsSet = (llFileFactsHookP = [](const LLOpenFile *fileP, LLFileFacts *factsP) {
  factsP->inodeNum = fileP->inodeNum;
  factsP->inodeDA = fileP->inodeRecAddr.recDA;
  factsP->recordsPerBlock = fileP->recordsPerBlock;
  factsP->nBlocks = fileP->nBlocks();
}, true);
const bool inode0AddrSet = (llSetInode0AddrHookP = [](LLOpenFile *fileP, const RepDiskAddr &da) {
  LOGASSERT(fileP->inodeNum == 0);
  fileP->llInode0DA = da;
}, true);

}  // namespace

void LLOpenFile_Init()
{
  BufferStealingFunctionsArray[LLIndBlockStealIndex] = StealLLIndBlockBufferCallback;
  llFileCalls = LLFileCalls{openForStripeGroup,      destroyForStripeGroup,  deleteForStripeGroup,
                            syncForStripeGroup,      invalidateForStripeGroup, inodeAddrForStripeGroup,
                            dumpForStripeGroup};
}
