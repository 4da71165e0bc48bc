// Creating a file (FileMetadata.h): the freshly allocated, still deleted
// inode of an open file becomes the new file's inode in memory before the
// caller logs the change that makes it visible, and gets its status and
// generation after it; a create that fails in between is undone.
#include <string.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

const uint32_t S_IFMT_ = 0170000, S_IFDIR_ = 0040000, S_IFLNK_ = 0120000;

bool isDir(uint32_t mode)
{
  return (mode & S_IFMT_) == S_IFDIR_;
}

bool isLink(uint32_t mode)
{
  return (mode & S_IFMT_) == S_IFLNK_;
}

}  // namespace

int FileMetadata::isMetadataFileInode(uint32_t mode) const
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  const int32_t n = static_cast<int32_t>(fP->getInodeNum());
  const int32_t snap = fP->getSnapId();
  if (snap != 0 && (sg->isSnapXAttrFile(n, snap) || sg->isSnapQuotaFile(n, snap)))
    return 1;
  if (n == 4 || sg->isAllocSumFile(n))
    return 1;
  for (int32_t special : {d->userQFInode, d->groupQFInode, d->filesetQFInode, d->xAttrFileInode, d->sumFileInode,
                          d->policyInode, d->filesetMetadataFileInode})
    if (special >= 0 && special == n)
      return 1;
  if (n < d->nReservedInodes)
    return 1;
  return restrictedAllocationDisk != -1 || isLink(mode) ? 1 : 0;
}

Errno FileMetadata::createFilePrepare(int fblockSize, int curMetaReplicas, int maxMetaReplicas,
                                      int curDataReplicas, int maxDataReplicas, int dataPoolIndex,
                                      uint32_t filesetIdArg, const HiResTime &createTime, uint32_t uidArg,
                                      uint32_t gidArg, int status, uint32_t mode, const uint16_t *devP,
                                      uint32_t extendedAclArg, uint32_t defaultAclArg)
{
  LOGASSERT_TEXT(static_cast<unsigned>(fblockSize) < MAX_FILE_BLOCK_SIZES,
                 "(unsigned int)fblockSize < MAX_FILE_BLOCK_SIZES");
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  // The inode comes from a map that calls it free; a disk whose inode
  // says otherwise is damaged, and the create is refused before anything
  // of the file is built.
  fP->mutex.acquire();
  const int onDisk = inode.getStatus();
  fP->mutex.release();
  if (onDisk != INODE_DELETED)
  {
    TRACE_X(TRACE_fs, 1, 0x46435201, "createFilePrepare: inode %u status %d is not free\n", fP->getInodeNum(),
            onDisk);
    return E_VALIDATE;
  }
  const GenNum gen = inode.generation.next();
  const bool device = InodeModeIsDevice(mode);

  // The pseudo-indirect block is built before the mutex is taken: it may
  // wait for the descriptor cache.
  if (!device)
  {
    Errno err = makePseudoIndirect(INDIRECTION_DIRECT, gen, 1);
    if (err != E_OK)
    {
      LOGASSERT_TEXT(err == E_NOMEM, "err == E_NOMEM");
      return err;
    }
    indBlockDesc *ibdP = pseudoIbdP.get();
    ibdP->lk.obj_status = LkObj::valid;
    LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "indLockMode != LkObj::nl");
    ibdP->unlockInd();
  }

  fP->mutex.acquire();
  LOGASSERT_TEXT(inode.getStatus() == INODE_DELETED, "inode.status == INODE_DELETED");
  // Directory and link blocks are metadata: their replicas are the
  // metadata's.
  LOGASSERT_TEXT((!isDir(mode) && !isLink(mode)) || curDataReplicas == curMetaReplicas,
                 "!((((mode)) & 0170000) == (0040000)) && !((((mode)) & 0170000) == (0120000)) || "
                 "currentDataReplicas == currentMetadataReplicas");
  LOGASSERT_TEXT((!isDir(mode) && !isLink(mode)) || maxDataReplicas == maxMetaReplicas,
                 "!((((mode)) & 0170000) == (0040000)) && !((((mode)) & 0170000) == (0120000)) || "
                 "maxDataReplicas == maxMetadataReplicas");

  inode.hashBits = 0;
  IB_indirectionLevel.set(inode.statusLevel, device ? INDIRECTION_INODE : INDIRECTION_DIRECT);
  IB_fblockSize.set(inode.flagBits, static_cast<unsigned>(fblockSize));
  clearInodeFlags();
  inode.lastBlockSubblocks = 0;
  inode.fileSize = 0;
  inode.nFullBlocks = 0;
  inode.placeBits = 0;
  inode.summaryBits = static_cast<uint8_t>(inode.summaryBits & (1u << IB_hasXAttr.shift));
  inode.currentMetadataReplicas = static_cast<uint8_t>(curMetaReplicas);
  inode.maxMetadataReplicas = static_cast<uint8_t>(maxMetaReplicas);
  inode.currentDataReplicas = static_cast<uint8_t>(curDataReplicas);
  inode.maxDataReplicas = static_cast<uint8_t>(maxDataReplicas);
  inode.dataPoolIndex = static_cast<uint8_t>(dataPoolIndex);
  inode.reserved38 = 0;
  setTimes(ST_atime | ST_mtime | ST_ctime | ST_noDirty, &createTime);
  inode.mode = mode;
  inode.uid = uidArg;
  inode.gid = gidArg;
  inode.filesetId = filesetIdArg;
  takeInodeFileset();
  inode.reserved86 = 0;
  inode.nlink = isDir(mode) ? 2 : 1;
  const uint32_t latest = static_cast<uint32_t>(sg->getMaxSnapId());
  inode.fileModifiedSnapId = latest;
  inode.dataCopiedSnapId = latest;
  inodeCopiedSnapId = latest;
  inodeCopiedSnapIdValid = 0;
  inode.extendedAcl = extendedAclArg;
  inode.defaultAcl = defaultAclArg;
  memset(inode.iReserved_0x68, 0, sizeof inode.iReserved_0x68);
  memset(static_cast<void *>(&inode.var), 0, sizeof inode.var);
  if (device)
  {
    const uint16_t dev = devP != nullptr ? *devP : 0;
    inode.var.dev.devNum = (static_cast<uint32_t>(dev >> 8) << 16) | (dev & 0xFFu);
    inode.fileSize = 4;
  }

  subblocksPerFileBlock = 1 << fblockSize;
  dataBytesPerFileBlock = subblocksPerFileBlock * d->subblockSize;
  if (d->subblockShift != 0)
  {
    log2DataBytesPerFileBlock = static_cast<int16_t>(d->subblockShift + fblockSize);
    LOGASSERT_TEXT(dataBytesPerFileBlock == (1 << log2DataBytesPerFileBlock),
                   "dataBytesPerFileBlock == (1 << log2DataBytesPerFileBlock)");
  }
  else
    log2DataBytesPerFileBlock = 0;
  dataPtrsPerInode = d->getDiskAddrsPerInode() / maxDataReplicas;
  indPtrsPerInode = d->getDiskAddrsPerInode() / maxMetaReplicas;
  dataBlocksPerIndirectBlock = d->getDiskAddrsPerIndBlock() / maxDataReplicas;
  indPtrsPerIndirectBlock = d->getDiskAddrsPerIndBlock() / maxMetaReplicas;
  lastDataBlock = inode.fileSize == 0 ? -1 : 0;
  fragmentSubblocks = 0;
  synchedFileSize = inode.fileSize;

  if (isDir(mode))
  {
    DirLayout *shared = sg->dirLayoutP.get();
    if (dirLayoutP != 0 && sxPtr(dirLayoutP) != shared)
      shSeg()->unpinnedMallocPool.shFree(sxPtr(dirLayoutP), muGeneral);
    dirLayoutP = 0;
    if (subblocksPerFileBlock == d->subblocksPerFullBlock && shared != nullptr)
      dirLayoutP = sxForm(shared);
    else
    {
      void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(DirLayout)), mdPermanent, muGeneral,
                                                    nullptr, "DirLayout");
      LOGASSERT_TEXT(p != nullptr, "dirLayoutP != NULL");
      auto *dlP = static_cast<DirLayout *>(p);
      dlP->init(d, subblocksPerFileBlock);
      dirLayoutP = sxForm(dlP);
    }
    const int hash = Direct::calcMaxHashLevel(
      d, subblocksPerFileBlock, static_cast<int64_t>(dataBlocksPerIndirectBlock) * indPtrsPerInode);
    IB_dirMaxHashLevel.set(inode.hashBits, static_cast<unsigned>(hash & 0x1F));
    metadataFile = 1;
  }
  else
    metadataFile = isMetadataFileInode(mode);

  createState = status == INODE_RESERVED ? 3 : 2;
  fP->mutex.release();
  return E_OK;
}

void FileMetadata::createFileFinish(int status, unsigned filesetRootArg)
{
  OpenFile *fP = ofP.get();
  fP->mutex.acquire();
  IB_status.set(inode.statusLevel, static_cast<unsigned>(status & 7));
  inode.objectVersion++;
  inode.generation = inode.generation.next();
  createState = 0;
  set_mtimeUpdate();
  mtimeDirty = 1;
  atimeDirty = 1;
  if (filesetRootArg != 0)
    IB_filesetRoot.set(inode.hashBits, 1);
  setInodeDirtyAndVerify(1);
  fP->mutex.release();
}

void FileMetadata::createInodeFinish(int status, const kova_iattr *iattrP)
{
  OpenFile *fP = ofP.get();
  fP->mutex.acquire();
  LOGASSERT_TEXT(fP->getInodeNum() == iattrP->ia_inode, "ofP->getInodeNum() == iattrP->ia_inode");
  IB_status.set(inode.statusLevel, static_cast<unsigned>(status & 7));
  inode.objectVersion++;
  inode.generation.set(iattrP->ia_generation);
  inode.uid = iattrP->ia_uid;
  inode.gid = iattrP->ia_gid;
  inode.nlink = iattrP->ia_nlink;
  // The blocks of the file name the generation they belong to.
  indBlockDesc *ibdP = pseudoIbdP.get();
  if (ibdP != nullptr && ibdP->bufferP.get() != nullptr)
    reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get()))->ibGeneration = inode.generation.gen;
  set_mtimeUpdate();
  atimeDirty = 1;
  mtimeDirty = 1;
  inode.dataPoolIndex = static_cast<uint8_t>(iattrP->ia_pool & 0xFF);
  if ((iattrP->ia_flags & IA_filesetRoot) != 0)
  {
    IB_filesetRoot.set(inode.hashBits, 1);
    inode.filesetId = iattrP->ia_fileset;
    takeInodeFileset();
  }
  createState = 0;
  setInodeDirtyAndVerify(1);
  fP->mutex.release();
}

void FileMetadata::createFileCancel()
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(inode.getStatus() == INODE_DELETED, "inode.status == INODE_DELETED");
  fileLifeCalls.DiscardData(fP, 3);
  LOGASSERT_TEXT(inode.getIndirectionLevel() <= INDIRECTION_DIRECT, "inode.indirectionLevel <= INDIRECTION_DIRECT");

  indBlockDesc *ibdP = nullptr;
  // A block that cannot be locked keeps its address: the size is reset
  // all the same.
  if (inode.getIndirectionLevel() == INDIRECTION_DIRECT && accessIndirectBlock(0, 1, &ibdP) == E_OK)
  {
    auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get()));
    ibP->ibGeneration = inode.generation.gen;
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    fsDiskAddr da;
    da.getFromArray(&dac, 0, inode.maxDataReplicas);
    if (da.isOK() && !da.isDITTO())
    {
      LOGASSERT_TEXT(lastDataBlock == 0, "lastDataBlock == 0");
      da.nSubblocks = static_cast<uint8_t>(inode.lastBlockSubblocks != 0 ? inode.lastBlockSubblocks
                                                                         : subblocksPerFileBlock);
      (void)fP->sgP->deallocBlock(da, fP, -1, 0);
      RepDiskAddr none;
      none.setNULL();
      (void)none.putIntoArray(&dac, 0, inode.maxDataReplicas);
    }
    clearIndDirty(ibdP);
    releaseIndirectBlock(ibdP);
  }
  inode.fileSize = 0;
  inode.nFullBlocks = 0;
  inode.lastBlockSubblocks = 0;
  LOGASSERT_TEXT(dirtyIndBufs == 0, "dirtyIndBufs == 0");
}

void FileMetadata::clearIndDirty(indBlockDesc *ibdP)
{
  if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
    __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
}
