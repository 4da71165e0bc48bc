// The metadata of an open file (FileMetadata.h): construction, start of a
// new file, the invalidations, dirtying the cached inode and the export of
// the cached header into an inode image.
#include "qx/fs/metadata/FileMetadata.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const MutexName IndirectUpdateChainMutexName = 73;  // "Indirect update chain"
const MutexName InodeIOBufMutexName = 15;           // "Inode I/O buffer"
const CondvarName InodeLoggerCondName = 62;         // "InodeUpdateLoggerInstanceCondVar"
const CondvarName MetadataCondName = 44;           // "wait for ind block access"
const int InodeIOBufSize = 4096;

}  // namespace

StaticThMutex FileMetadata::InodeIOBufMutex;
Buffer *FileMetadata::InodeIOBufP = nullptr;

FileMetadata::FileMetadata(OpenFile *ofArgP)
  : inodeLogger(FileMetadata::writeInodeForLogWrap, this, InodeLoggerCondName),
    indirectUpdateMutex(IndirectUpdateChainMutexName),
    metadataCond(ofArgP != nullptr ? static_cast<BaseMutexClass *>(&ofArgP->mutex) : &indirectUpdateMutex,
                 MetadataCondName)
{
  ofP = ofArgP;
  inode.clear();
  resetState();
  indBlockHashKey1 = 0xFFFFFFFFu;
  pseudoIbdP = nullptr;
  dataAllocP = 0;
  createState = 0;
}

// What the file's release would do (its indirect blocks, allocators and
// chain) is not built yet; the members are destroyed in the order the
// release leaves them.
FileMetadata::~FileMetadata()
{
  LOGASSERT_TEXT(pseudoIbdP.get() == nullptr, "pseudoIbdP == NULL");
  if (inode.hdrComplete == civCompleteX)
    freeAddrBlocks();
}

void FileMetadata::freeAddrBlocks()
{
  uint8_t refs[sizeof inode.var.addrBlockRefs];
  __builtin_memcpy(refs, inode.var.addrBlockRefs, sizeof refs);
  __builtin_memset(inode.var.addrBlockRefs, 0, sizeof inode.var.addrBlockRefs);
  fileCacheCalls.freeExtraBlock(refs);
}

indBlockDesc *FileMetadata::indBlockListP()
{
  // The anchor's two links stand where a descriptor keeps its own.
  return reinterpret_cast<indBlockDesc *>(reinterpret_cast<char *>(&nextIndBlockP) - IndBlockDescListOffset);
}

void FileMetadata::init(bool headerKept, uint16_t sgLocalId)
{
  if (!headerKept)
  {
    bool extra = inode.hdrComplete == civCompleteX;
    if (extra)
      freeAddrBlocks();
    inode.clear();
    IB_status.set(inode.statusLevel, INODE_INVALID);
    inode.fileSize = -1;
    inode.nFullBlocks = -1;
    inode.generation = GenNum(0xFFFFFFFFu);
    inode.filesetId = 0xFFFFFFFFu;
    inode.objectVersion = 0;
    inode.hdrComplete = civNone;
  }
  else
  {
    LOGASSERT_TEXT(inode.hdrComplete != civNone, "isInodeHeaderValid()");
  }

  LOGASSERT_TEXT(pseudoIbdP.get() == nullptr, "pseudoIbdP == NULL");
  LOGASSERT_TEXT(dataAllocP == 0, "getDataAllocP() == NULL");
  resetState();
  uint32_t snapId = ofP.get() != nullptr ? static_cast<uint32_t>(ofP->getSnapId()) : 0;
  indBlockHashKey1 = (snapId << 16) | sgLocalId;
}

// What the constructor and init both set: counts, dirty state, the
// geometry (unknown until the inode is read), the empty descriptor list
// and the allocator and update chains.
void FileMetadata::resetState()
{
  inodeDAm.setToNULL();
  mtimeUpdateSecs = 0;
  inodeDirtyCount = 0;
  inodeUpdateVersion = 0;
  synchedFileSize = 0;
  committedFileModifiedSnapId = 0;
  committedFileModifiedSnapIdLsn = 0;
  maxStolenDoneLsn = 0;
  atimeDirty = 0;
  assignedInodeFlags = 0;
  committedInodeFlags = 0;
  mtimeUpdate = 0;
  mtimeDirty = 0;

  lastDataBlock = -1;
  fragmentChanged = 0;
  fragmentSubblocks = -1;
  log2DataBytesPerFileBlock = 0;
  dataBytesPerFileBlock = -1;
  subblocksPerFileBlock = -1;
  dataPtrsPerInode = -1;
  indPtrsPerInode = -1;
  dataBlocksPerIndirectBlock = -1;
  indPtrsPerIndirectBlock = -1;

  nextIndBlockP = indBlockListP();
  prevIndBlockP = indBlockListP();
  indChangeCount = 0;
  indAccessFlag = 0;
  dirLayoutP = 0;
  fetchStats.reset();

  dirtyIndBufs = 0;
  dirtyDataBufs = 0;
  staleDataBufs = 0;
  loggedUpdatesPresent = 0;
  restrictedAllocationDisk = -1;
  _MetadataAllocP = 0;
  _MetadataAllocOwnerP = 0;
  metadataFile = 0;
  flushVersion = 1;

  indirectUpdateChainP = 0;
  indirectUpdateChainTailP = 0;
  dirtyIndirectUpdates = 0;
  indirectUpdateMergeWasInProgress = 0;
  nDirtyIndirectUpdates = 0;
  mnodeChangeCount = 0;
  inodeCopiedSnapId = 0;
  inodeCopiedSnapIdValid = 0;
  filesetId = -1;
}

void FileMetadata::takeInodeFileset()
{
  OpenFile *fP = ofP.get();
  filesetId = static_cast<int32_t>(inode.filesetId);
  if (fP->sgP.get()->sgDesc.curFmtVersion > 901)
    fP->filesetId = filesetId;
}

void FileMetadata::invalidateInodeHeader()
{
  IB_status.set(inode.statusLevel, INODE_INVALID);
  inode.objectVersion = 0;
  if (inode.hdrComplete == civCompleteX)
    freeAddrBlocks();
  inode.hdrComplete = civNone;
}

void FileMetadata::invalidateInodePtrs()
{
  if (inode.hdrComplete == civCompleteX)
    freeAddrBlocks();
  // A header already dropped stays dropped: raising it would make the
  // invalidated image (status INODE_INVALID) look like a valid inode.
  if (inode.hdrComplete != civNone)
    inode.hdrComplete = civHeader;
}

void FileMetadata::invalidateInodeGeneration()
{
  inode.generation = GenNum(0xFFFFFFFFu);
}

void FileMetadata::setInodeDirtyAndVerify(unsigned verify)
{
  (void)verify;  // the check against the previous snapshot comes with the snapshot copy
  OpenFile *fP = ofP.get();
  if (fP != nullptr && fP->getSnapId() != 0 && inode.hdrComplete != civNone &&
      inode.getStatus() == INODE_USERFILE)
  {
    const RepDiskAddr &a = inodeDAm.recDA;
    LOGASSERT_TEXT(!a.isNULL() && !a.isBroken() && !a.isDITTO(), "inodeDAm.isALLOC()");
  }
  uint32_t old = __atomic_load_n(&inodeDirtyCount, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&inodeDirtyCount, &old, old + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
  {
  }
}

void FileMetadata::copyInodeHeader(Inode *imageP, unsigned avpHeld) const
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(fP != nullptr && fP->sgP.get() != nullptr, "ofP->sgP != NULL");
  copyInodeHeader(imageP, avpHeld, fP->sgP.get()->getSGDescP());
}

// The atomic-variable mutex does not exist yet; until it does no locking
// is done (avpHeld says nothing then).
void FileMetadata::copyInodeHeader(Inode *inodeP, unsigned avpHeld, const StripeGroupDesc *sgDescP) const
{
  (void)avpHeld;
  inode.copyToInode(inodeP, sgDescP);
}

uint32_t FileMetadata::getRdev() const
{
  if (!inode.isDevice())
    return 0;
  uint32_t major = inode.var.dev.devNum >> 16;
  uint32_t minor = inode.var.dev.devNum & 0xFFFFu;
  return (major << 8) | (minor & 0xFFu);
}

uint32_t FileMetadata::inodeFlagsFromHeader() const
{
  return flagWord(inode.flagBits, inode.placeBits);
}

uint32_t FileMetadata::flagWord(uint8_t flagBits, uint8_t placeBits)
{
  uint32_t f = 0;
  if (IB_exposed.get(flagBits))
    f |= IF_exposed;
  if (IB_illReplicated.get(flagBits))
    f |= IF_illReplicated;
  if (IB_unbalanced.get(flagBits))
    f |= IF_unbalanced;
  if (IB_dataUpdateMiss.get(flagBits))
    f |= IF_dataUpdateMiss;
  if (IB_metaUpdateMiss.get(flagBits))
    f |= IF_metaUpdateMiss;
  if (IB_illPlaced.get(placeBits))
    f |= IF_illPlaced;
  return f;
}

uint32_t FileMetadata::getInodeFlags() const
{
  static const struct
  {
    uint32_t inner, outer;
  } map[] = {{IF_exposed, 0x40000000u},        {IF_illReplicated, 0x20000000u}, {IF_unbalanced, 0x10000000u},
             {IF_dataUpdateMiss, 0x08000000u}, {IF_metaUpdateMiss, 0x04000000u}, {IF_illPlaced, 0x02000000u}};
  uint32_t in = inodeFlagsFromHeader();
  uint32_t out = 0;
  for (const auto &m : map)
    if (in & m.inner)
      out |= m.outer;
  return out;
}

namespace {

// An inode about to be written: sealed through its format's seal (one
// written unchecksummed stays so), then held to its read check.
Errno inodeBeforeWrite(char *imageP, void *sizeArg)
{
  Inode::reseal(imageP, static_cast<int>(reinterpret_cast<intptr_t>(sizeArg)));
  return Inode::validateInode(imageP, sizeArg);
}

}  // namespace

Errno FileMetadata::classInit()
{
  Errno err = InitBlockMapLog();
  if (err != E_OK)
    return err;
  registerLogWrapRuns();
  registerBlockCheck(bcInode, {"inode", vkInode, Inode::validateInode, inodeBeforeWrite});
  registerBlockCheck(bcInodeBlock, {"inode block", vkOther, ValidateInodeBlock, nullptr});
  registerBlockCheck(bcIndirectBlock, {"indirect block", vkIndirectBlock, ValidateIndirectBlock, nullptr});
  InodeIOBufMutex.init(InodeIOBufMutexName);
  BufferStealingFunctionsArray[IndBlockStealIndex] = StealIndBlockBufferCallback;
  if (InodeIOBufP == nullptr)
    InodeIOBufP = newUMALLOCBuffer(InodeIOBufSize, 11);  // an inode image's buffer type
  LOGASSERT_TEXT(InodeIOBufP != nullptr, "InodeIOBufP != NULL");
  return E_OK;
}
