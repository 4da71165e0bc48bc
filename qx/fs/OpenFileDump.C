// The printers of a cached file for the dump command's "files": the open
// file with its metadata and indirect blocks, the stat cache (the
// compacted files of the open-file table) and the cached record address
// of an inode.
//
// Values are read as they stand, except the inode's 64-bit size, block
// and time values, which the module changes under the atomic-variable
// mutex: they are read under it when it is free.  Lists are walked only
// under the lock their writers take, and only when it is free: a dump is
// taken when threads are stuck, so a busy lock is reported in one line
// and what it guards is not walked.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"

namespace {

// Entries of one list printed at most; the rest are counted.
const int OfdMaxEntries = 1000;

unsigned long ofdAddr(const void *p)
{
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// The ten characters of a long listing's type and permissions.
char *ofdModeText(uint32_t mode, char buf[11])
{
  char t;
  switch (mode & 0xF000u)
  {
    case 0x8000u: t = '-'; break;
    case 0x4000u: t = 'd'; break;
    case 0xA000u: t = 'l'; break;
    case 0x1000u: t = 'p'; break;
    case 0x2000u: t = 'c'; break;
    case 0x6000u: t = 'b'; break;
    case 0xC000u: t = 's'; break;
    default: t = '?'; break;
  }
  auto exec = [mode](uint32_t x, uint32_t special, char both, char alone) {
    if ((mode & special) != 0)
      return (mode & x) != 0 ? both : alone;
    return (mode & x) != 0 ? 'x' : '-';
  };
  buf[0] = t;
  buf[1] = (mode & 0400) ? 'r' : '-';
  buf[2] = (mode & 0200) ? 'w' : '-';
  buf[3] = exec(0100, 04000, 's', 'S');
  buf[4] = (mode & 040) ? 'r' : '-';
  buf[5] = (mode & 020) ? 'w' : '-';
  buf[6] = exec(010, 02000, 's', 'S');
  buf[7] = (mode & 04) ? 'r' : '-';
  buf[8] = (mode & 02) ? 'w' : '-';
  buf[9] = exec(01, 01000, 't', 'T');
  buf[10] = '\0';
  return buf;
}

// The six inode flags of a flag word (IF_*).
void ofdFlagsLine(const char *title, uint32_t f)
{
  dprintf("  %sexposed %d illRepl %d illPlac %d unbal %d dataMiss %d metaMiss %d\n", title,
          (f & IF_exposed) ? 1 : 0, (f & IF_illReplicated) ? 1 : 0, (f & IF_illPlaced) ? 1 : 0,
          (f & IF_unbalanced) ? 1 : 0, (f & IF_dataUpdateMiss) ? 1 : 0, (f & IF_metaUpdateMiss) ? 1 : 0);
}

// The inode values the module changes under the atomic-variable mutex,
// read together under it when it is free.
struct OfdAtomicValues
{
  int64_t fileSize, nFullBlocks, lastDataBlock;
  uint32_t t[6];  // atime, mtime, ctime: seconds and nanoseconds
};

OfdAtomicValues ofdReadAtomic(const FileMetadata &m)
{
  ThMutex *avpP = atomicVarMutexP;
  bool held = avpP != nullptr && avpP->tryAcquire();
  const CachedInodeHeader &h = m.inode;
  OfdAtomicValues v = {h.fileSize,   h.nFullBlocks, m.lastDataBlock,
                       {h.atimeSecs, h.atimeNsecs, h.mtimeSecs, h.mtimeNsecs, h.ctimeSecs, h.ctimeNsecs}};
  if (held)
    avpP->release();
  return v;
}

void ofdTimeLine(const char *name, uint32_t secs, uint32_t nsecs)
{
  time_t s = static_cast<time_t>(secs);
  char buf[32];
  const char *text = ctime_r(&s, buf);
  dprintf("  %s %d.%09d: %s", name, static_cast<int>(secs), static_cast<int>(nsecs),
          text != nullptr ? text : "?\n");
}

const char *ofdUpdateStatusName(int s)
{
  switch (s)
  {
    case IndirectUpdateEntry::unsynced: return "dirty  ";
    case IndirectUpdateEntry::shipped: return "sent   ";
    case IndirectUpdateEntry::synced: return "synced ";
    default: return "unknown";
  }
}

// The address slots of an indirect block: each item one slot of `r`
// replicas in 12 columns per replica, as many per line as fit in 74.
class OfdAddrTable
{
 public:
  explicit OfdAddrTable(int r) : width(r * 12), perLine(74 / (r * 12)) {}
  void item(const char *text)
  {
    separator();
    dprintf("%-*s", width, text);
    items++;
  }
  void separator()
  {
    if (items == 0)
      dprintf("      ");
    else if (items % perLine != 0)
      dprintf(" ");
    else
      dprintf("\n      ");
  }

 private:
  int width, perLine;
  int items = 0;
};

void ofdAddrText(const RepDiskAddr &a, char *buf, size_t size)
{
  if (a.isBroken())
  {
    snprintf(buf, size, "(broken)");
    return;
  }
  if (a.isDITTO())
  {
    snprintf(buf, size, "(ditto)");
    return;
  }
  size_t n = static_cast<size_t>(snprintf(buf, size, "("));
  const int k = a.nValidDiskAddrs <= RepDiskAddr::MAX_REPLICAS ? a.nValidDiskAddrs : RepDiskAddr::MAX_REPLICAS;
  for (int i = 0; i < k && n < size; i++)
  {
    const DiskAddr96 &d = a.da[i];
    n += static_cast<size_t>(snprintf(buf + n, size - n, "%s%d:%lld", i > 0 ? ", " : "",
                                      d.isMarker() ? -1 : d.getDiskNum(), static_cast<long long>(d.getSector())));
  }
  if (n < size)
    snprintf(buf + n, size - n, ")");
}

void ofdBrTokenText(uint16_t state, char *buf)
{
  crtToString(buf, state);
}

}  // namespace

char *LkTokenState::sprint(char *buf) const
{
  // The token text is at most 23 bytes, a mode's name at most 18; the
  // state lies in memory the module writes too, so both are bounded.
  char token[40];
  ctToString(token, state);
  snprintf(buf, LkTokenStateTextSize, "%s %s", lockmode_tostring(mode), token);
  return buf;
}

void LLCachedRecAddr::xcdb() const
{
  recDA.dump("");
  dprintf("    nSectors %d, llfP 0x%lX (0x%lX), recordNum %d, outOfBandUpdate %d, this 0x%08lX, nextP 0x%08lX "
          "(0x%08lX)\n",
          nSectors, ofdAddr(llfP.get()), static_cast<unsigned long>(llfP.stored()), recordNum, outOfBandUpdate,
          ofdAddr(this), ofdAddr(nextP.get()), static_cast<unsigned long>(nextP.stored()));
}

void indBlockDesc::dump(unsigned verbose, int replicas, int pointers) const
{
  dprintf("  indBlockDesc[0x%08X,%d,%d,%lld]:\n", key.w[0], static_cast<int>(key.w[1]), getIndLevel(),
          static_cast<long long>(getIndIndex()));
  CacheObj::dump("    ", 6, 0);
  dprintf("     llfileP 0x%08lX (0x%lX) ofP 0x%08lX (0x%lX) \n", ofdAddr(llfileP.get()),
          static_cast<unsigned long>(llfileP.stored()), ofdAddr(ofP.get()), static_cast<unsigned long>(ofP.stored()));
  dprintf("    beingFlushed %d beingDestroyed %d indDirty %d indLockMode %s\n", beingFlushed, beingDestroyed,
          indDirty != 0 ? 1 : 0, lockmode_tostring(indLockMode));
  const Buffer *bP = bufferP.get();
  dprintf("    indbuffer @ 0x%08lX len 0x%X\n", bP != nullptr ? static_cast<unsigned long>(bP->getDataAddr()) : 0ul,
          bP != nullptr ? static_cast<unsigned>(bP->getDataLen()) : 0u);
  assignedIndDA.dump("    disk addr:");
  indLogger.dump("    ");
  if (verbose == 0 || bP == nullptr || bP->getDataAddr() == 0 || bP->getDataLen() < IndirectBlock::headerLen)
    return;
  auto *blkP = reinterpret_cast<IndirectBlock *>(static_cast<uintptr_t>(bP->getDataAddr()));
  uint32_t magic = blkP->magic.get();
  dprintf("      IndBlock: magic 0x%X %s gen 0x%X lev %d blk %lld inode %d chk 0x%X\n", magic,
          magic == IndBlockMagic ? "valid" : "invalid", blkP->ibGeneration.get(), blkP->ibLevel,
          static_cast<long long>(blkP->ibBlockNum.get()), static_cast<int>(blkP->ibInodeNum.get()),
          blkP->checksum.get());
  // The slots the buffer holds, whatever the geometry says.
  int r = replicas < 1 ? 1 : replicas > RepDiskAddr::MAX_REPLICAS ? RepDiskAddr::MAX_REPLICAS : replicas;
  StripeGroup *groupP = sgP.get();
  int daSize = groupP != nullptr && groupP->sgDesc.diskAddrSize == 6 ? 6 : 12;
  int fit = (bP->getDataLen() - IndirectBlock::headerLen) / (r * daSize);
  int n = pointers < 0 ? 0 : pointers > fit ? fit : pointers;
  const auto *arrayP = reinterpret_cast<const DiskAddr96 *>(blkP->getVar());
  OfdAddrTable table(r);
  int nulls = 0;
  char text[80];
  for (int j = 0; j < n; j++)
  {
    RepDiskAddr a;
    a.getFromArray(arrayP, j, r, daSize);
    if (a.isNULL())
    {
      nulls++;
      if (j != n - 1)
        continue;
    }
    if (nulls > 0)
    {
      if (nulls == 1)
        snprintf(text, sizeof text, "(null)");
      else
        snprintf(text, sizeof text, "(%d null ...)", nulls);
      table.item(text);
      nulls = 0;
    }
    if (a.isNULL())
      table.separator();
    else
    {
      ofdAddrText(a, text, sizeof text);
      table.item(text);
    }
  }
  dprintf("\n");
}

void OpenFile::xcdb(unsigned verbose) const
{
  dprintf("\nOpenFile: ");
  CacheObj::dump("", 2, 1);
  char modeText[11];
  dprintf("  inode %d snap %d nlink %d genNum 0x%X mode 0%o: %s\n", static_cast<int>(getInodeNum()), getSnapId(),
          metadata.inode.nlink, metadata.inode.generation.get(), metadata.inode.mode,
          ofdModeText(metadata.inode.mode, modeText));
  char mnText[160];
  dprintf("%s", mnodeLk.xcdb(sgP.get(), mnText, sizeof mnText));
  // The byte-range lock lists change under the file's mutex.
  auto *self = const_cast<OpenFile *>(this);
  if (self->mutex.tryAcquire())
  {
    brl.xcdb();
    self->mutex.release();
  }
  else
    dprintf("  mutex busy: byte-range locks not shown\n");
  LOGASSERT_TEXT(!(cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & CO_IS_COMPACTED)");
  dprintf("  destroyOnLastClose %d, vfsReference %d, dioCount %d, dioFlushNeeded %d\n", destroyOnLastClose,
          vfsReference, __atomic_load_n(&dioCount, __ATOMIC_RELAXED), dioFlushNeeded);
  dprintf("  invalidateCachedPages %d, mappedRW %d, mmapIndflush %d, mmapDataP 0x%lX\n", invalidateCachedPages,
          mappedRW, 0, static_cast<unsigned long>(mmapDataP));
  dprintf("  lastAllocLsn 0x%llX, inodeStatusFieldChangeLSN 0x%llX\n", static_cast<unsigned long long>(lastAllocLsn),
          static_cast<unsigned long long>(inodeStatusFieldChangeLSN));
  dprintf("  inodeFlushFlag %d, inodeFlushHolder %d, inodeFlushWaiters %d, openInstCount %d\n", inodeFlushFlag,
          inodeFlushHolder, inodeFlushCond.waitCount != 0 ? 1 : 0, openInstCount);
  dprintf("  syncIteration: init %ld lastData %d lastFile %d\n", static_cast<long>(syncIterInit), syncIterLastData,
          syncIterLastFile);
  dsOFState.dump();
  sanOFState.dump();
  if (dsOFState.dsMode != notDataShipping)
    dsXferCountersDump();
  if (const DataShipMetaNodeState *mnP = dsMNStateP.get())
    mnP->dump();
  // The metanode's SAN state, read without its lock: a dump of a state in
  // change may show a field's old or new value.
  if (const FluxarMNodeState *sP = sanMNOFStateP.get())
    sP->dump();
  else
    dprintf("  Fluxar metanode info: none\n");
  dprintf("  Fluxar hyper allocated: %d\n", IB_sanHyperAllocated.get(metadata.inode.summaryBits));
  smbOpLkLk.dumpCounts();
  char shareBuf[64];
  dprintf("  SMB share state: %s\n", smbOpenLk.SMBlockStateToString(shareBuf, static_cast<int>(sizeof shareBuf)));
  metadata.xcdb(verbose);
}

void FileMetadata::xcdb(unsigned verbose) const
{
  const CachedInodeHeader &h = inode;
  OpenFile *fileP = ofP.get();
  StripeGroup *groupP = fileP != nullptr ? fileP->sgP.get() : nullptr;
  const bool newFormat = groupP == nullptr || groupP->sgDesc.curFmtVersion > 901;
  switch (h.getStatus())
  {
    case 1: dprintf("  status=USERFILE\n"); break;
    case 0: dprintf("  status=DELETED\n"); break;
    case 3: dprintf("  status=RESERVED\n"); break;
    case 5: dprintf("  status=LOGFILE\n"); break;
    default: dprintf("  status=%d\n", h.getStatus()); break;
  }
  const int inodeValid = fileP == nullptr || fileP->inodeLk.obj_status == LkObj::valid ? 1 : 0;
  dprintf("  inodeValid %d, inodeDirtyCount %d, dirtyIndirectUpdates %d, inodeUpdateVersion %llu\n", inodeValid,
          static_cast<int>(inodeDirtyCount), dirtyIndirectUpdates, static_cast<unsigned long long>(inodeUpdateVersion));
  dprintf("  objectVersion %lld \n", static_cast<long long>(h.objectVersion));
  dprintf("  flushVersion %llu, mnodeChangeCount %u, atimeDirty %d, mtimeDirty %d\n",
          static_cast<unsigned long long>(flushVersion), static_cast<unsigned>(mnodeChangeCount),
          static_cast<int>(atimeDirty), mtimeDirty);
  ofdFlagsLine("cached inode flags:  ", inodeFlagsFromHeader());
  ofdFlagsLine("assignedInodeFlags:  ", assignedInodeFlags);
  ofdFlagsLine("committedInodeFlags: ", committedInodeFlags);
  dprintf("  dirtyIndBufs %d, dirtyDataBufs %d, staleDataBufs %d, loggedUpdatesPresent %d\n", dirtyIndBufs,
          dirtyDataBufs, staleDataBufs, loggedUpdatesPresent);
  dprintf("  block size code %d (%d subblocksPerFileBlock)\n", IB_fblockSize.get(h.flagBits), subblocksPerFileBlock);
  dprintf("  dataBytesPerFileBlock %d log2DataBytesPerFileBlock %d\n", dataBytesPerFileBlock,
          log2DataBytesPerFileBlock);
  OfdAtomicValues av = ofdReadAtomic(*this);
  dprintf("  file size %lld (0x%llX), synchedFileSize %lld, indirectionLevel %d\n",
          static_cast<long long>(av.fileSize), static_cast<unsigned long long>(av.fileSize),
          static_cast<long long>(synchedFileSize), h.getIndirectionLevel());
  ofdTimeLine("atime", av.t[0], av.t[1]);
  ofdTimeLine("mtime", av.t[2], av.t[3]);
  ofdTimeLine("ctime", av.t[4], av.t[5]);
  if (newFormat)
    dprintf("  owner uid %d gid %d\n", static_cast<int>(h.uid), static_cast<int>(h.gid));
  else
    dprintf("  owner uid %d gid %d (rate %d)\n", static_cast<int>(h.uid), static_cast<int>(h.gid),
            static_cast<int>(h.filesetId));
  dprintf("  extendedAcl %d defaultAcl %d\n", static_cast<int>(h.extendedAcl), static_cast<int>(h.defaultAcl));
  dprintf("  last data block num %lld, num blocks allocated %lld\n", static_cast<long long>(av.lastDataBlock),
          static_cast<long long>(av.nFullBlocks));
  dprintf("  lastBlockSubblocks %d, fragmentChanged %d, fragmentSubblocks %d\n", h.lastBlockSubblocks,
          static_cast<int>(fragmentChanged), fragmentSubblocks);
  dprintf("  dataPtrsPerInode %d, indPtrsPerInode %d\n", dataPtrsPerInode, indPtrsPerInode);
  dprintf("  dataBlocksPerIndirectBlock %d, indPtrsPerIndirectBlock %d\n", dataBlocksPerIndirectBlock,
          indPtrsPerIndirectBlock);
  dprintf("  replicas: maxMeta %d curMeta %d maxData %d curData %d\n", h.maxMetadataReplicas,
          h.currentMetadataReplicas, h.maxDataReplicas, h.currentDataReplicas);
  dprintf("  indBlockHashKey1 0x%08X\n", indBlockHashKey1);
  if (restrictedAllocationDisk != -1)
    dprintf("  restrictedAllocationDisk %d\n", restrictedAllocationDisk);
  if (dirLayoutP == 0)
    dprintf("  dirLayoutP (nil)\n");
  else
  {
    const auto *lP = static_cast<const DirLayout *>(sxPtr(dirLayoutP));
    dprintf("  dirLayoutP 0x%08lX (0x%lX) (ss %d, ts %d, bs %d, as %d)\n", ofdAddr(lP),
            static_cast<unsigned long>(dirLayoutP), lP->sectorSize, lP->dirBlockSize, lP->nPages, lP->alignment);
  }
  if ((h.mode & 0xF000u) == 0x4000u)
    dprintf("  dirMaxHashLevel %d\n", IB_dirMaxHashLevel.get(h.hashBits));
  dprintf("  inodeDAm: ");
  inodeDAm.xcdb();
  inodeLogger.dump("  ");
  dprintf("  dmEventListSummary %d, dmOpaqueAttrSummary %d\n", IB_dmEventListSummary.get(h.summaryBits),
          IB_dmOpaqueAttrSummary.get(h.summaryBits));
  dprintf("  dmReadEventSummary %d, dmWriteEventSummary %d, dmTruncateEventSummary %d\n",
          IB_dmReadEventSummary.get(h.summaryBits), IB_dmWriteEventSummary.get(h.summaryBits),
          IB_dmTruncateEventSummary.get(h.summaryBits));
  dprintf("  dmOpaqueAttr1 %d, dmOpaqueAttr2 %d", IB_dmOpaqueAttr1.get(h.placeBits),
          IB_dmOpaqueAttr2.get(h.placeBits));
  dprintf("  hasXAttr %d\n", IB_hasXAttr.get(h.summaryBits));
  dprintf("  fileModifiedSnapId %d (synced %d lsn 0x%llX)\n", static_cast<int>(h.fileModifiedSnapId),
          static_cast<int>(committedFileModifiedSnapId),
          static_cast<unsigned long long>(committedFileModifiedSnapIdLsn));
  dprintf("  inodeCopiedSnapId %d %s  dataCopiedSnapId %d\n", static_cast<int>(inodeCopiedSnapId),
          inodeCopiedSnapIdValid != 0 ? "isValid" : "isUnknown", static_cast<int>(h.dataCopiedSnapId));
  dprintf("  dataPoolIndex %d\n", h.dataPoolIndex);
  if (newFormat)
    dprintf("  filesetId %d (%d), filesetRoot %d, noSnapRestore %d\n", static_cast<int>(h.filesetId), filesetId,
            IB_filesetRoot.get(h.hashBits), IB_noSnapRestore.get(h.hashBits));

  // The indirect-block descriptors join and leave the file's list under
  // the file's mutex.
  if (fileP != nullptr)
  {
    if (fileP->mutex.tryAcquire())
    {
      auto *self = const_cast<FileMetadata *>(this);
      const indBlockDesc *headP = self->indBlockListP();
      int shown = 0, total = 0;
      for (const indBlockDesc *ibdP = nextIndBlockP.get(); ibdP != nullptr && ibdP != headP;
           ibdP = ibdP->nextIndBlockP.get())
      {
        if (++total > OfdMaxEntries)
          continue;
        shown++;
        const int level = ibdP->getIndLevel();
        const int r = level <= 1 ? h.maxDataReplicas : h.maxMetadataReplicas;
        int n;
        if (h.getIndirectionLevel() == 1)
          n = dataPtrsPerInode;
        else if (level == h.getIndirectionLevel())
          n = indPtrsPerInode;
        else if (level == 1)
          n = dataBlocksPerIndirectBlock;
        else
          n = indPtrsPerIndirectBlock;
        ibdP->dump(verbose, r, n);
      }
      fileP->mutex.release();
      if (total > shown)
        dprintf("  ... %d more indirect blocks not shown\n", total - shown);
    }
    else
      dprintf("  mutex busy: indirect blocks not shown\n");
  }

  const auto *dataAllocatorP = static_cast<const FileAllocator *>(sxPtr(dataAllocP));
  dprintf("  data allocP 0x%lX\n", ofdAddr(dataAllocatorP));
  if (dataAllocatorP != nullptr)
    dataAllocatorP->dump();
  const auto *metaAllocatorP = static_cast<const FileAllocator *>(sxPtr(_MetadataAllocP));
  dprintf("  metadata allocP 0x%lX owned by threadP 0x%lX\n", ofdAddr(metaAllocatorP),
          static_cast<unsigned long>(_MetadataAllocOwnerP));
  if (metaAllocatorP != nullptr)
    metaAllocatorP->dump();
  dprintf("  indirectUpdateMergeWasInProgress %d\n", indirectUpdateMergeWasInProgress);

  // The queued indirect updates change under their chain's mutex.
  if (indirectUpdateChainP == 0)
    return;
  auto *chainMutexP = const_cast<ThMutex *>(&indirectUpdateMutex);
  if (!chainMutexP->tryAcquire())
  {
    dprintf("  indirectUpdateMutex busy: indirect updates not shown\n");
    return;
  }
  SXPtr<IndirectUpdateChunk> head;
  head.setStored(indirectUpdateChainP);
  if (head.get() != nullptr)
  {
    dprintf("  Indirect updates (%d dirty):\n", nDirtyIndirectUpdates);
    int total = 0;
    for (const IndirectUpdateChunk *chP = head.get(); chP != nullptr; chP = chP->nextP.get())
    {
      const int n = chP->count < 0                               ? 0
                    : chP->count < IndirectUpdateChunk::maxEntries ? chP->count
                                                                   : IndirectUpdateChunk::maxEntries;
      for (int i = 0; i < n; i++)
      {
        if (++total > OfdMaxEntries)
          continue;
        const IndirectUpdateEntry &e = chP->updates[i];
        dprintf("    data block %lld status %s version %llu\n", static_cast<long long>(e.blockNum),
                ofdUpdateStatusName(e.getStatus()), static_cast<unsigned long long>(e.version));
        e.newAddr.dump("      new addr:");
      }
    }
    if (total > OfdMaxEntries)
      dprintf("  ... %d more indirect updates not shown\n", total - OfdMaxEntries);
  }
  chainMutexP->release();
}

void CompactOpenFile::dump() const
{
  dprintf(" key %08X:%08X:%08X:%08X, addr 0x%08lX\n", __builtin_bswap32(key.w[0]), __builtin_bswap32(key.w[1]),
          key.w[2], key.w[3], ofdAddr(this));
  char inodeText[LkTokenStateTextSize], mnodeText[LkTokenStateTextSize], dmText[LkTokenStateTextSize];
  char brText[40], fcntlText[40];
  ofdBrTokenText(brTs, brText);
  ofdBrTokenText(fcntlTs, fcntlText);
  dprintf("  tokens: inode %s mnode %s dm %s BR %s fcntl %s\n", inodeTs.sprint(inodeText), mnodeTs.sprint(mnodeText),
          dmapiTs.sprint(dmText), brText, fcntlText);
  const CompactInodeHeader &h = inodeHdr;
  char modeText[11];
  dprintf("  inode number %d status %d nlink %d genNum 0x%X mode 0%o: %s\n", static_cast<int>(key.w[2]),
          IB_status.get(h.levelStatus), h.nlink, h.generation.get(), h.mode, ofdModeText(h.mode, modeText));
  const int code = IB_fblockSize.get(h.flagBits);
  dprintf("  block size code %d (%d subblocks) lastBlockSubblocks %d\n", code, 1 << code, h.lastBlockSubblocks);
  dprintf("  file size %lld (0x%llX), indirectionLevel %d, hdrComplete %d\n", static_cast<long long>(h.fileSize),
          static_cast<unsigned long long>(h.fileSize), IB_indirectionLevel.get(h.levelStatus), h.getHdrComplete());
  dprintf("  sanHyperAllocated %d\n", IB_sanHyperAllocated.get(h.summaryBits));
  dprintf("  vfsReference %d\n", vfsReference);
  LOGASSERT_TEXT((cacheObjFlags & CO_IS_COMPACTED), "(cacheObjFlags & CO_IS_COMPACTED)");
}

void FileHashTab::dump(int inodeNum)
{
  dprintf("\nFileHashTab cleaner controls:\n");
  dprintf("  flushedDataTarget %d flushedInodeTarget %d\n", flushedDataTarget, flushedInodeTarget);
  dprintf("  nFileCleaners %d maxFileCleaners %d\n", nFileCleaners, maxFileCleaners);
  dprintf("\nStat cache: %d total entries\n", nCompactInUse);
  // The module and the daemon change the compact lists under the table
  // mutex.
  if (!htMutex.tryAcquire())
  {
    dprintf("\n  htMutex busy: stat cache entries not shown\n");
    return;
  }
  const struct
  {
    const char *name;
    int list;
  } lists[] = {{"CO_LIST_COMPACT_LRU", LRU_COMPACT}, {"CO_LIST_COMPACT_DIRS", LRU_COMPACT_DIR}};
  for (const auto &l : lists)
  {
    const BaseCacheObj *headP = &lruListHead[l.list];
    dprintf("\n  %s lru head 0x%08lX\n\n", l.name, ofdAddr(headP->lruNextP.get()));
    int total = 0;
    for (const BaseCacheObj *p = headP->lruNextP.get(); p != nullptr && p != headP; p = p->lruNextP.get())
    {
      if (inodeNum != -1 && p->key.w[2] != static_cast<uint32_t>(inodeNum))
        continue;
      if (++total > OfdMaxEntries)
        continue;
      static_cast<const CompactOpenFile *>(p)->dump();
      dprintf("\n");
    }
    if (total > OfdMaxEntries)
      dprintf("  ... %d more entries not shown\n", total - OfdMaxEntries);
  }
  htMutex.release();
}
