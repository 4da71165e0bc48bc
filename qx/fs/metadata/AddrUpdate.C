// Changing the disk address stored for a data block of a file.  On the
// metanode every change follows one order: log space is reserved, the
// indirect block locked, the logged updates of the indirect block and then
// of the inode begun, the slot changed under the open file's mutex, the
// block count adjusted, the pointer change and the inode's new size
// appended as one compound record (with the frees of the old space the
// caller hands in, FreeWithChange, as its end), and both updates ended
// with the record's positions; the changed blocks reach the disk later, never
// before the log.  Elsewhere the change goes into the cached copy and is
// queued for the metanode, which applies queued changes in batches, one
// indirect block at a time.
#include <string.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/MNodeBlockMsgs.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/IndirectUpdate.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/fs/metadata/NewSpaceTail.h"
#include "qx/log/CompoundTail.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/xvfsNamedFiles.h"

void (*FileMetadata::osNodeRefreshHookP)(FileMetadata *fmP, int flags) = nullptr;

TriggerPoint IndirectPtrChangeForceAndKill("IndirectPtrChangeForceAndKill",
                                           "Force log and kill daemon after spooling indirect block pointer change "
                                           "records");
TriggerPoint IndirectPtrBatchChangeForceAndKill("IndirectPtrBatchChangeForceAndKill",
                                                "Force log and kill daemon after spooling batch indirect block "
                                                "pointer change records");
// Forces the log after a change's new space is prepared (logged, where it
// is logged ahead of the change) and before the change's records, as
// another thread's fsync may, and holds the change there until the point
// is disarmed (count -1), so that a test can kill the daemon in between.
TriggerPoint holdAddrChangeAfterNewSpace("holdAddrChangeAfterNewSpace",
                                         "Force the log after a block's new space is prepared and hold its change");

namespace {

const int AIB_VALID = 0x01;
const int AIB_ALLOCATE = 0x02;
const int AIB_BECOMING_MN = 0x04;
// Room an entry of a batch record needs at least.
const int BatchEntryRoom = 32;
// kxUpdateOSNode: the inode's attributes changed.
const int OSNodeInodeChanged = 8;

// The module's copy of a file whose inode an update left dirty (its size,
// block count or last block) is refreshed at the end of the update.  A
// file always lies in the shared segment's window in the daemon; only
// test files lie outside it, and the module knows nothing of them.
thread_local FileMetadata *osNodeRefreshDeferredP = nullptr;
thread_local bool osNodeRefreshOwed = false;

void refreshOSNode(FileMetadata *fmP)
{
  if (FileMetadata::osNodeRefreshHookP != nullptr)
  {
    FileMetadata::osNodeRefreshHookP(fmP, OSNodeInodeChanged);
    return;
  }
  const OpenFile *ofP = fmP->ofP.get();
  const uintptr_t a = reinterpret_cast<uintptr_t>(ofP);
  if (a >= SharedSegmentSwizzledBase && a <= SharedSegmentSwizzledMax)
    (void)kxUpdateOSNode(toKernelForm(ofP), osNodeUpdateFlags(OSNodeInodeChanged, ofP->sgP.get(),
                                                              ofP->getInodeNum(), ofP->getSnapId()));
}

void refreshOSNodeAfterAddrUpdate(FileMetadata *fmP)
{
  if (__atomic_load_n(&fmP->inodeDirtyCount, __ATOMIC_SEQ_CST) == 0)
    return;
  if (fmP == osNodeRefreshDeferredP)
  {
    osNodeRefreshOwed = true;
    return;
  }
  refreshOSNode(fmP);
}

// Declared before an update's reservations: the refresh comes last, on
// every way out of the update.
struct OSNodeRefreshAtEnd
{
  FileMetadata *fmP;
  ~OSNodeRefreshAtEnd() { refreshOSNodeAfterAddrUpdate(fmP); }
};

}  // namespace

namespace {

thread_local const OpenFile *newSpaceLoggedByCallerP = nullptr;

}  // namespace

OSNodeRefreshDeferral::OSNodeRefreshDeferral(FileMetadata *fmArgP)
  : fmP(fmArgP), prevP(osNodeRefreshDeferredP), prevOwed(osNodeRefreshOwed)
{
  osNodeRefreshDeferredP = fmP;
  osNodeRefreshOwed = false;
}

// Made whether or not the inode is still dirty: it may have been written
// since the update that owed the refresh.
OSNodeRefreshDeferral::~OSNodeRefreshDeferral()
{
  const bool owed = osNodeRefreshOwed;
  osNodeRefreshDeferredP = prevP;
  osNodeRefreshOwed = prevOwed;
  if (owed)
    refreshOSNode(fmP);
}

OSNodeRefreshUnneeded::OSNodeRefreshUnneeded(FileMetadata *fmP)
  : prevP(osNodeRefreshDeferredP), prevOwed(osNodeRefreshOwed)
{
  osNodeRefreshDeferredP = fmP;
  osNodeRefreshOwed = false;
}

// What the scope's updates owed is dropped.
OSNodeRefreshUnneeded::~OSNodeRefreshUnneeded()
{
  osNodeRefreshDeferredP = prevP;
  osNodeRefreshOwed = prevOwed;
}

NewSpaceLoggedByCaller::NewSpaceLoggedByCaller(const OpenFile *ofP) : prevP(newSpaceLoggedByCallerP)
{
  newSpaceLoggedByCallerP = ofP;
}

NewSpaceLoggedByCaller::~NewSpaceLoggedByCaller()
{
  newSpaceLoggedByCallerP = prevP;
}

bool NewSpaceLoggedByCaller::covers(const OpenFile *ofP)
{
  return ofP != nullptr && newSpaceLoggedByCallerP == ofP;
}

bool addrIsAllocated(const RepDiskAddr &a)
{
  return a.isOK() && !a.isDITTO();
}

bool isActiveMetanode(FileMetadata *fmP)
{
  return mnodeStatusIs(fmP->ofP.get(), MN_ACTIVE);
}

void holdAfterNewSpace(LogFile *logP, bool wasNew)
{
  if (wasNew && logP != nullptr)
    forceAndHold(logP, &holdAddrChangeAfterNewSpace, "holdAddrChangeAfterNewSpace trigger");
}

bool namedNewSpaceForHold(StripeGroup *sgP, const fsDiskAddr &da)
{
  return holdAddrChangeAfterNewSpace.isEnabled() && addrIsAllocated(da) && sgP->namesNewSpace(da);
}

namespace {

// The allocation of a change's new space in the change's compound: its
// segments held right before the slot changes.  Where another thread has
// one, the begun updates are given up while it is waited for, and begun
// again.  Where the segments stay busy through every try or cannot be
// held at all, the allocation is logged ahead of the change (as any
// change that cannot carry it does): no record of the change goes before
// the allocation it names.  Logged ahead, the allocation reached the disk
// with a force and a death before the change left the space owned by no
// file, so the wait comes first.  *heldP: the tail is to be appended.
Errno holdAllocOrLogAhead(FileMetadata *fmP, LogFile *logP, indBlockDesc *ibdP, NewSpaceTail *tailP,
                          bool *indBegunP, bool *inodeBegunP, bool *heldP)
{
  Errno err = E_OK;
  for (int tries = 1;; tries++)
  {
    *heldP = tailP->hold();
    if (*heldP)
      return E_OK;
    if (*indBegunP)
      ibdP->indLogger.cancelUpdate();
    if (*inodeBegunP)
      fmP->inodeLogger.cancelUpdate();
    *indBegunP = *inodeBegunP = false;
    const bool again = tailP->missedBusy() && tries < CompoundTail::BusyTries;
    if (again)
      tailP->waitForBusy();
    else
      err = tailP->commitRest();
    if (err == E_OK)
    {
      err = beginIndUpdates(fmP, logP, ibdP, indBegunP);
      *inodeBegunP = err == E_OK;
    }
    if (err != E_OK || !again)
      return err;
  }
}

}  // namespace

void checkNoNewSpaceNamed(StripeGroup *sgP, const fsDiskAddr &da, Errno err)
{
  // A route that stored an address past the commit of its new space
  // would let a replay name space the segment on disk shows free.
  if (err == E_OK && addrIsAllocated(da))
    LOGASSERT_TEXT(!sgP->namesNewSpace(da), "a block map names space whose allocation is not logged");
}

Errno beginIndUpdates(FileMetadata *fmP, LogFile *logP, indBlockDesc *ibdP, bool *indBegunP)
{
  FileMetadata &m = *fmP;
  *indBegunP = false;
  if (m.inode.getIndirectionLevel() == INDIRECTION_DIRECT)
    return m.inodeLogger.beginUpdate(logP, FileInodeBlock, &m.inodeDAm, nullptr, 0, 0);
  const StripeGroupDesc *d = m.ofP->sgP.get()->getSGDescP();
  for (;;)
  {
    m.inodeDAm.waitForMigrate();
    Errno err;
    do
      err = ibdP->indLogger.beginUpdate(logP, FileIndirectBlock, &m.inodeDAm, &ibdP->assignedIndDA,
                                        indBlockSectors(d), 1);
    while (err == E_STALE);
    if (err != E_OK)
      return err;
    err = m.inodeLogger.beginUpdate(logP, FileInodeBlock, &m.inodeDAm, nullptr, 0, 1);
    if (err == E_OK)
    {
      *indBegunP = true;
      return E_OK;
    }
    ibdP->indLogger.cancelUpdate();
    if (err != E_STALE)
      return err;
  }
}

Errno makeBlock0PagePool(FileMetadata *fmP, indBlockDesc *ibdP, int64_t blockNum, int options)
{
  Buffer *bufP = ibdP->bufferP.get();
  if (ibdP->getIndIndex() != 0 || blockNum < fmP->dataPtrsPerInode || bufP == nullptr ||
      bufP->getMemArea() == Buffer::areaPagePool)
    return E_OK;
  if ((options & AU_NOWAIT) != 0)
    return E_NEED_IO;
  return fmP->getIndirectBuffer(ibdP, 0, 1);
}

int64_t appendSizeRecord(FileMetadata *fmP, LogFile *logP, int compKind, int64_t size, Errno *errP)
{
  FileMetadata &m = *fmP;
  int64_t lsn = 0;
  *errP = logP->append(SnapFileSizeChangeLogRec, compKind, 0, 0, &lsn, "r288844", &m.inodeDAm.recDA,
                       static_cast<int>(m.inodeDAm.nSectors), static_cast<long long>(m.inode.objectVersion),
                       static_cast<long long>(size),
                       static_cast<long long>(__atomic_load_n(&m.inode.nFullBlocks, __ATOMIC_SEQ_CST)),
                       static_cast<int>(m.inode.lastBlockSubblocks), static_cast<int>(m.inode.fileModifiedSnapId));
  checkAppend(*errP);
  if (*errP == E_OK && m.committedFileModifiedSnapId < m.inode.fileModifiedSnapId &&
      m.committedFileModifiedSnapIdLsn == 0)
    m.committedFileModifiedSnapIdLsn = static_cast<uint64_t>(lsn);
  return lsn;
}

void countFullBlocks(FileMetadata *fmP, const fsDiskAddr &oldDA, const fsDiskAddr &newDA)
{
  FileMetadata &m = *fmP;
  const int full = m.subblocksPerFileBlock;
  if (addrIsAllocated(oldDA) && oldDA.nSubblocks == full)
  {
    const int64_t n = __atomic_load_n(&m.inode.nFullBlocks, __ATOMIC_SEQ_CST);
    if (n < oldDA.nValidDiskAddrs)
      // Only a node that is not the metanode can count fewer; the count
      // is the metanode's to keep.
      LOGASSERT_TEXT(mnodeStatusIs(m.ofP.get(), MN_NOT | MN_BECOMING),
                     "ofP->mnodeStatusIs(NOT_MN | BECOMING_MN)");
    else
    {
      __atomic_sub_fetch(&m.inode.nFullBlocks, static_cast<int64_t>(oldDA.nValidDiskAddrs), __ATOMIC_SEQ_CST);
      m.setInodeDirtyAndVerify(0);
      LOGASSERT_TEXT(m.inode.nFullBlocks >= 0, "inode.nFullBlocks >= 0");
    }
  }
  if (addrIsAllocated(newDA) && newDA.nSubblocks == full)
  {
    __atomic_add_fetch(&m.inode.nFullBlocks, static_cast<int64_t>(newDA.nValidDiskAddrs), __ATOMIC_SEQ_CST);
    m.setInodeDirtyAndVerify(0);
  }
}

Errno pushIndirectUpdate(FileMetadata *fmP, int64_t blockNum, const fsDiskAddr &newDA, int options)
{
  FileMetadata &m = *fmP;
  for (;;)
  {
    if ((options & AU_NOWAIT) != 0)
    {
      if (!m.indirectUpdateMutex.tryAcquire())
        return E_NEED_IO;
    }
    else
      m.indirectUpdateMutex.acquire();
    LOGASSERT_TEXT(mnodeStatusIs(m.ofP.get(), MN_NOT | MN_BECOMING), "ofP->mnodeStatusIs(0x1 | 0x2)");
    if (m.indirectUpdateChainP == 0)
    {
      LOGASSERT_TEXT(m.nDirtyIndirectUpdates == 0, "nDirtyIndirectUpdates == 0");
      m.indirectUpdateMergeWasInProgress = 0;
    }
    if (m.nDirtyIndirectUpdates < MN_MAX_BATCH)
      break;
    // A full queue ships everything before it takes another change.
    m.indirectUpdateMutex.release();
    const ByteRange all = {0, ~0ULL};
    Errno err = m.mnUpdateSomeDataBlockDiskAddrs(all, options);
    if (err != E_OK)
      return err;
  }
  SXPtr<IndirectUpdateChunk> head, tail;
  head.setStored(m.indirectUpdateChainP);
  tail.setStored(m.indirectUpdateChainTailP);
  IndirectUpdateChunk *chP = tail.get();
  if (chP == nullptr || chP->count >= IndirectUpdateChunk::maxEntries)
  {
    IndirectUpdateChunk *newP = IndirectUpdateChunk::alloc();
    if (newP == nullptr)
    {
      m.indirectUpdateMutex.release();
      return E_NOMEM;
    }
    if (chP != nullptr)
      chP->nextP = newP;
    else
      head = newP;
    tail = newP;
    chP = newP;
  }
  IndirectUpdateEntry &e = chP->updates[chP->count];
  e.blockNum = blockNum;
  e.newAddr = newDA;
  e.nSubblocks = newDA.nSubblocks;
  e.status = IndirectUpdateEntry::unsynced;
  e.version = 0;
  chP->count++;
  m.nDirtyIndirectUpdates++;
  m.indirectUpdateChainP = head.stored();
  m.indirectUpdateChainTailP = tail.stored();
  m.dirtyIndirectUpdates = 1;
  m.indirectUpdateMutex.release();
  return E_OK;
}

Errno FileMetadata::intendModifyIndirect(int64_t blockNum, unsigned asMetanode)
{
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(blockNum, asMetanode != 0 ? (AIB_ALLOCATE | AIB_BECOMING_MN) : AIB_ALLOCATE, &ibdP);
  if (err == E_OK)
    releaseIndirectBlock(ibdP);
  return err;
}

void FileMetadata::setDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, const fsDiskAddr &newDA,
                                        unsigned markDirty, fsDiskAddr *oldFoundP, uint32_t *changedP)
{
  LOGASSERT_TEXT(ibdP != nullptr, "ibdP != NULL");
  const bool activeMn = isActiveMetanode(this);
  const int64_t last = __atomic_load_n(&lastDataBlock, __ATOMIC_SEQ_CST);
  if ((last >= dataPtrsPerInode || inode.getIndirectionLevel() >= 2) && activeMn)
  {
    LOGASSERT_TEXT(inode.getIndirectionLevel() >= 2, "inode.indirectionLevel >= 2");
    LOGASSERT_TEXT(ibdP->assignedIndDA.isOK(), "ibdP->assignedIndDA.isOK()");
  }
  Buffer *bufP = ibdP->bufferP.get();
  LOGASSERT_TEXT(bufP->getMemArea() == Buffer::areaPagePool || blockNum < dataPtrsPerInode,
                 "ibdP->bufferP->isInPagePool() || dataBlockNum < dataPtrsPerInode");

  const int32_t slot =
    static_cast<int32_t>(blockNum - ibdP->getIndIndex() * static_cast<int64_t>(dataBlocksPerIndirectBlock));
  DiskAddrContainer dac;
  blockEntries(this, ibdP, &dac);
  const int fanout = ibdP == pseudoIbdP.get() && inode.getIndirectionLevel() == INDIRECTION_DIRECT
                       ? dataPtrsPerInode
                       : dataBlocksPerIndirectBlock;
  LOGASSERT_TEXT(slot >= 0 && slot < fanout, "ptrnum >= 0 && ptrnum < indFanout(INDLEV_LEAF)");
  oldFoundP->getFromArray(&dac, slot, inode.maxDataReplicas);
  const bool oldAlloc = addrIsAllocated(*oldFoundP);
  oldFoundP->nSubblocks = static_cast<uint8_t>(oldAlloc ? subblocksPerFileBlock : 0);
  if (blockNum == last && oldAlloc && inode.lastBlockSubblocks != 0)
    oldFoundP->nSubblocks = inode.lastBlockSubblocks;

  const bool changed = newDA.putIntoArray(&dac, slot, inode.maxDataReplicas);
  *changedP = changed ? 1 : 0;

  LOGASSERT_TEXT(blockNum == last || !addrIsAllocated(newDA) || newDA.nSubblocks == subblocksPerFileBlock,
                 "dataBlockNum == lastDataBlock || !newDA.isALLOC() || newDA.getNSubblocks() == "
                 "subblocksPerFileBlock");
  if (blockNum == last)
  {
    const uint8_t want = addrIsAllocated(newDA) ? newDA.nSubblocks : 0;
    if (inode.lastBlockSubblocks != want)
    {
      inode.lastBlockSubblocks = want;
      setInodeDirtyAndVerify(0);
    }
  }
  if (changed && (activeMn || markDirty != 0))
  {
    setInodeDirtyAndVerify(0);
    markIndDirty(ibdP);
  }
}

namespace {

// One call's change of a block's address on its way through the order
// above: what it logs with, what it holds and how far it got.
struct AddrChange
{
  AddrChange(FileMetadata *m, int64_t b, const fsDiskAddr &a, int o, CompoundTail *t, NewSpaceTail *n)
    : fmP(m), fP(m->ofP.get()), sg(fP->sgP.get()), logP(sg->logFileP.get()), blockNum(b), newDA(a), options(o),
      tailP(t), allocP(n), rsv32(logP, FilePtrChange1LogRec), rsv40(logP, SnapIndirectPtrChange1LogRec),
      rsv43(logP, SnapFileSizeChangeLogRec)
  {
  }
  // One record of each kind the change may append.
  [[nodiscard]] Errno reserve()
  {
    Errno e = rsv32.take(1);
    if (e == E_OK)
      e = rsv40.take(1);
    if (e == E_OK)
      e = rsv43.take(1);
    return e;
  }

  FileMetadata *fmP;
  OpenFile *fP;
  StripeGroup *sg;
  LogFile *logP;
  int64_t blockNum;
  const fsDiskAddr &newDA;
  int options;
  CompoundTail *tailP;   // the old space's frees
  NewSpaceTail *allocP;  // the new space's allocation
  LogReservation rsv32, rsv40, rsv43;
  indBlockDesc *ibdP = nullptr;
  bool logging = false;
  bool accessed = false;
  bool indBegun = false, inodeBegun = false;
  // The allocation is still to be logged by the tail; held for the
  // compound.
  bool allocLeft = false, allocHeld = false;
  // The old space's frees' segments are held for the compound.
  bool freesHeld = false;
  int64_t firstLsn = 0, lastLsn = 0;
};

// Logged here, the allocation goes in the change's own compound record:
// logged ahead of it, another thread's force in between and a death
// left the space owned by no file.  Prepared with nothing of the file's
// block map locked, as its looking up may wait.  Elsewhere, or for the
// caller's own indirect block, it is logged ahead now (forced when
// another node logs the change), unless the caller logs it.
Errno prepareNewSpace(AddrChange &c, bool callerLogs, bool logsHere, bool callerIbd)
{
  c.allocLeft =
    c.allocP != nullptr && !callerLogs && logsHere && !callerIbd && addrIsAllocated(c.newDA);
  if (c.allocLeft)
    c.allocP->prepare(c.sg, c.newDA);
  if (c.allocLeft && !c.allocP->pending())
  {
    // Nothing to hold: the commit still refuses a replica it cannot look at.
    c.allocLeft = false;
    return c.allocP->commitRest();
  }
  if (!c.allocLeft && !callerLogs)
    return c.sg->commitNewSpace(c.newDA, !logsHere);
  return E_OK;
}

// Without the caller's indirect block (the caller holds the inode flush):
// whether the change is logged here, its reservations, and the indirect
// block of the slot accessed, again as the metanode when this node became
// it while waiting.
Errno accessBlockMap(AddrChange &c)
{
  FileMetadata &m = *c.fmP;
  LOGASSERT_TEXT(c.fP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  c.logging = ((c.options & AU_AUTHORITATIVE) != 0 || isActiveMetanode(&m)) && m.getInodeStatus() != INODE_DELETED;
  Errno err = E_OK;
  if (c.allocLeft && !c.logging)
  {
    // No compound to carry it.
    c.allocLeft = false;
    if ((err = c.allocP->commitRest()) != E_OK)
      return err;
  }
  if (c.logging && (err = c.reserve()) != E_OK)
    return err;
  // Options 4 and 8 mean to the access what they mean here.
  const int aibOptions = c.options | AIB_VALID | AIB_ALLOCATE;
  err = m.accessIndirectBlock(c.blockNum, aibOptions, &c.ibdP);
  if (err != E_OK)
    return err;
  if (!c.logging && isActiveMetanode(&m) && m.getInodeStatus() != INODE_DELETED)
  {
    // This node became the metanode while waiting: the change is logged.
    m.releaseIndirectBlock(c.ibdP);
    c.ibdP = nullptr;
    c.logging = true;
    if ((err = c.reserve()) != E_OK)
      return err;
    err = m.accessIndirectBlock(c.blockNum, aibOptions, &c.ibdP);
    if (err != E_OK)
      return err;
  }
  c.accessed = true;
  return E_OK;
}

// The pointer change, the compound's first record: in the inode for a
// file whose pointers are there, else in the indirect block.
Errno appendPtrChange(AddrChange &c)
{
  FileMetadata &m = *c.fmP;
  indBlockDesc *ibdP = c.ibdP;
  const StripeGroupDesc *d = c.sg->getSGDescP();
  Errno err;
  if (m.inode.getIndirectionLevel() == INDIRECTION_DIRECT)
  {
    LOGASSERT_TEXT(ibdP->getIndIndex() == 0, "ibdP->getIndIndex() == 0");
    LOGASSERT_TEXT(c.blockNum < m.dataPtrsPerInode, "dataBlockNum < dataPtrsPerInode");
    LOGASSERT_TEXT(addrIsAllocated(m.inodeDAm.recDA), "inodeDAm.getDiskAddr().isALLOC()");
    LOGASSERT_TEXT(m.inode.maxDataReplicas > 0 && m.inode.maxDataReplicas <= RepDiskAddr::MAX_REPLICAS,
                   "inode.maxDataReplicas > 0 && inode.maxDataReplicas <= MAX_REPLICAS");
    m.inode.objectVersion++;
    m.setInodeDirtyAndVerify(0);
    err = c.logP->append(FilePtrChange1LogRec, BeginCompoundRec, 0, 0, &c.firstLsn, "r2842r", &m.inodeDAm.recDA,
                         static_cast<int>(m.inodeDAm.nSectors), static_cast<long long>(m.inode.objectVersion),
                         static_cast<int>(c.blockNum), static_cast<int>(m.inode.maxDataReplicas),
                         static_cast<const RepDiskAddr *>(&c.newDA));
    checkAppend(err);
    if (err == E_OK)
      c.rsv32.used();
    return err;
  }
  LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
  const int64_t ptrnum = c.blockNum - ibdP->getIndIndex() * static_cast<int64_t>(m.dataBlocksPerIndirectBlock);
  LOGASSERT_TEXT(ptrnum >= 0 && ptrnum < m.dataBlocksPerIndirectBlock,
                 "ptrnum >= 0 && ptrnum < indFanout(INDLEV_LEAF)");
  err = c.logP->append(SnapIndirectPtrChange1LogRec, BeginCompoundRec, 0, 0, &c.firstLsn, "r244r2842r",
                       static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), indBlockSectors(d),
                       static_cast<int>(c.fP->getInodeNum()), static_cast<int>(c.fP->getSnapId()), &m.inodeDAm.recDA,
                       ibdP->getIndLevel(), static_cast<long long>(ibdP->getIndIndex()), static_cast<int>(ptrnum),
                       static_cast<int>(m.inode.maxDataReplicas), static_cast<const RepDiskAddr *>(&c.newDA));
  checkAppend(err);
  if (err == E_OK)
    c.rsv40.used();
  return err;
}

// The change's compound record: the pointer change, the inode's size and
// then the new space's allocation and the old space's frees, which end it,
// so that the log replays the change and them or neither; the begun
// updates ended at its positions.
Errno appendChangeRecords(AddrChange &c)
{
  FileMetadata &m = *c.fmP;
  const bool withFrees = c.freesHeld;
  const bool withTail = c.allocHeld || withFrees;
  Errno err = appendPtrChange(c);
  if (err == E_OK)
  {
    if (__atomic_load_n(&m.inodeDirtyCount, __ATOMIC_SEQ_CST) != 0)
      m.inode.objectVersion++;
    const int64_t last = __atomic_load_n(&m.lastDataBlock, __ATOMIC_SEQ_CST);
    const int64_t size = c.newDA.isNULL() && c.blockNum == last ? last * m.dataBytesPerFileBlock : m.inode.fileSize;
    c.lastLsn = appendSizeRecord(&m, c.logP, withTail ? ContCompoundRec : EndCompoundRec, size, &err);
    if (err == E_OK)
      c.rsv43.used();
    if (err == E_OK && c.allocHeld)
    {
      err = withFrees ? c.allocP->appendContinued(&c.lastLsn) : c.allocP->append(&c.lastLsn);
      c.allocLeft = err != E_OK;
    }
    if (err == E_OK && withFrees)
      err = c.tailP->append(&c.lastLsn);
  }
  if (withFrees)
    c.tailP->release();
  c.freesHeld = false;
  if (err != E_OK)
    return err;
  if (IndirectPtrChangeForceAndKill.goesOff())
    forceAndKill(c.logP, c.lastLsn, &IndirectPtrChangeForceAndKill, __FILE__, __LINE__);
  LOGASSERT_TEXT(c.ibdP->indDirty != 0, "ibdP->indDirty");
  LOGASSERT_TEXT(c.inodeBegun, "inodeUpdateBegun");
  if (c.indBegun)
    c.ibdP->indLogger.endUpdate(c.firstLsn, c.lastLsn, 1);
  m.inodeLogger.endUpdate(c.firstLsn, c.lastLsn, 1);
  c.indBegun = c.inodeBegun = false;
  return E_OK;
}

// The segments of the new space's allocation and of the old space's
// frees held for the compound, before the slot changes.  A frees' segment
// another thread has (or whose data the page pool took back) is waited
// for with the begun updates and the allocation's hold given up, and
// both held again, for as long as it is missed so: left to the queue,
// the free followed the change only once the change was on disk, and a
// death in between left the old space owned by no file.  A segment that
// cannot be held at all still leaves its frees to the queue.
Errno holdTails(AddrChange &c)
{
  FileMetadata &m = *c.fmP;
  for (;;)
  {
    if (c.allocLeft && !c.allocHeld)
    {
      Errno err = holdAllocOrLogAhead(&m, c.logP, c.ibdP, c.allocP, &c.indBegun, &c.inodeBegun, &c.allocHeld);
      c.allocLeft = c.allocHeld;
      if (err != E_OK)
        return err;
    }
    c.freesHeld = c.tailP != nullptr && c.tailP->hold();
    if (c.tailP == nullptr || !c.tailP->missedBusy())
      return E_OK;
    if (c.freesHeld)
      c.tailP->release();
    c.freesHeld = false;
    if (c.allocHeld)
      c.allocP->release();
    c.allocHeld = false;
    if (c.indBegun)
      c.ibdP->indLogger.cancelUpdate();
    if (c.inodeBegun)
      m.inodeLogger.cancelUpdate();
    c.indBegun = c.inodeBegun = false;
    c.tailP->waitForBusy();
    Errno err = beginIndUpdates(&m, c.logP, c.ibdP, &c.indBegun);
    c.inodeBegun = err == E_OK;
    if (err != E_OK)
      return err;
  }
}

// The slot changed under the open file's mutex (the metanode told first
// where this node is not it), and where it changed, the full blocks
// counted and the change logged.
Errno storeAndLog(AddrChange &c, const fsDiskAddr *oldDAP)
{
  FileMetadata &m = *c.fmP;
  // Pointers kept in an inode whose own record is on no disk any more (its
  // block lost with a disk deleted as lost) can take no logged change: the
  // file is lost, and nothing is changed for it.
  if (c.logging && m.inode.getIndirectionLevel() == INDIRECTION_DIRECT && !addrIsAllocated(m.inodeDAm.recDA))
    return E_DATA_LOST;
  Errno err = makeBlock0PagePool(&m, c.ibdP, c.blockNum, c.options);
  if (err == E_OK && c.accessed && (c.options & AU_AUTHORITATIVE) == 0 && mnodeStatusIs(c.fP, MN_NOT | MN_BECOMING))
    // The metanode learns of the change before the cached slot shows it.
    err = pushIndirectUpdate(&m, c.blockNum, c.newDA, c.options);
  if (err == E_OK && c.logging)
  {
    err = beginIndUpdates(&m, c.logP, c.ibdP, &c.indBegun);
    c.inodeBegun = err == E_OK;
  }
  if (err == E_OK && c.logging)
    err = holdTails(c);
  if (err != E_OK)
    return err;
  fsDiskAddr found;
  uint32_t changed = 0;
  c.fP->mutex.acquire();
  m.setDataBlockDiskAddr(c.ibdP, c.blockNum, c.newDA, (c.options & AU_AUTHORITATIVE) != 0 ? 1 : 0, &found, &changed);
  c.fP->mutex.release();
  LOGASSERT_TEXT(oldDAP == nullptr || (found.nSubblocks == oldDAP->nSubblocks && found.compAddr(*oldDAP)),
                 "oldDiskAddrP == NULL || oldDiskAddrFound.compAddr(*oldDiskAddrP)");
  if (changed == 0)
    return E_OK;
  if (c.fP->getSnapId() == 0)
    countFullBlocks(&m, found, c.newDA);
  return c.logging ? appendChangeRecords(c) : E_OK;
}

}  // namespace

Errno FileMetadata::updateDataBlockDiskAddr(int64_t blockNum, const fsDiskAddr *oldDAP, const fsDiskAddr &newDA,
                                            int options, indBlockDesc *callerIbdP, CompoundTail *tailP,
                                            NewSpaceTail *allocP)
{
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  OSNodeRefreshAtEnd refreshAtEnd{this};
  AddrChange c(this, blockNum, newDA, options, tailP, allocP);
  c.ibdP = callerIbdP;
  // Space the write took in memory only is logged as taken before any
  // record or node learns the address: a replay with the change has the
  // allocation.  Logged elsewhere, the change waits for it to be on disk.
  // A change that may not wait (a stolen buffer's, a log wrap's) cannot
  // take the maps' locks for that: it is left to the next flush, the debt
  // kept by the caller, while any such space exists.
  if ((options & AU_NOWAIT) != 0 && addrIsAllocated(newDA) && c.sg->holdsNewSpace())
    return E_NEED_IO;
  const bool logsHere = (options & AU_AUTHORITATIVE) != 0 || isActiveMetanode(this);
  const bool callerLogs = NewSpaceLoggedByCaller::covers(c.fP);
  const bool wasNew = namedNewSpaceForHold(c.sg, newDA);
  Errno err = prepareNewSpace(c, callerLogs, logsHere, callerIbdP != nullptr);
  if (err != E_OK)
    return err;
  holdAfterNewSpace(c.logP, wasNew);
  if (callerIbdP != nullptr)
    LOGASSERT_TEXT(callerIbdP->indLockMode != lm_nl, "ibdP->lk.get_lock_state() != 0");
  else if ((err = accessBlockMap(c)) != E_OK)
    return err;
  err = storeAndLog(c, oldDAP);
  // Held and not appended (the slot already held the address): given up.
  if (c.freesHeld)
    tailP->release();
  if (allocP != nullptr)
    allocP->release();
  if (c.indBegun)
    c.ibdP->indLogger.cancelUpdate();
  if (c.inodeBegun)
    inodeLogger.cancelUpdate();
  if (c.accessed)
    releaseIndirectBlock(c.ibdP);
  // A change that stored nothing leaves no record for it to go with.
  if (c.allocLeft && err == E_OK)
    err = allocP->commitRest();
  if (!callerLogs)
    checkNoNewSpaceNamed(c.sg, newDA, err);
  return err;
}

void forceAndKill(LogFile *logP, int64_t lsn, TriggerPoint *tpP, const char *file, int line)
{
  if (lsn != 0)
    (void)logP->force(lsn);
  tpP->abort(file, line);
}

void forceAndHold(LogFile *logP, TriggerPoint *tpP, const char *reason)
{
  if (!tpP->goesOffStanding())
    return;
  (void)logP->force(logP->getLastLsn());
  while (tpP->isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, reason);
}

Errno FileMetadata::updateDataBlockDiskAddrBatch(IndirectUpdate **updates, int *indexP, int lastIndex)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LogFile *logP = sg->logFileP.get();
  LOGASSERT_TEXT(isActiveMetanode(this), "ofP->mnodeStatusIs(ACTIVE_MN)");
  LOGASSERT_TEXT(fP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(inode.getIndirectionLevel() >= 2, "inode.indirectionLevel >= 2");

  int index = *indexP;
  if (index > lastIndex)
    return E_OK;
  if (logP == nullptr)
    return E_NO_LOG;
  OSNodeRefreshAtEnd refreshAtEnd{this};
  // The 4096 bytes of entries are reserved with the record itself.
  Errno err = logP->reserve(SnapIndirectBatchPtrChangeLogRec, BLOCKMAP_BATCH_MAX_BYTES, 1);
  if (err != E_OK)
    return err;
  bool rsv49 = true;
  LogReservation rsv43(logP, SnapFileSizeChangeLogRec);
  err = rsv43.take(1);

  indBlockDesc *ibdP = nullptr;
  const int64_t firstBlock0 = updates[index]->blockNum;
  if (err == E_OK)
    err = accessIndirectBlock(firstBlock0, AIB_VALID | AIB_ALLOCATE, &ibdP);
  bool accessed = err == E_OK;
  if (err == E_OK)
    err = makeBlock0PagePool(this, ibdP, firstBlock0, 0);
  bool indBegun = false, inodeBegun = false;
  if (err == E_OK)
  {
    err = beginIndUpdates(this, logP, ibdP, &indBegun);
    inodeBegun = err == E_OK;
  }
  if (err == E_OK)
  {
    const int64_t first = ibdP->getIndIndex() * static_cast<int64_t>(dataBlocksPerIndirectBlock);
    const int64_t last = first + dataBlocksPerIndirectBlock - 1;
    LOGASSERT_TEXT(firstBlock0 >= first, "updates[*index]->blockNum >= first");
    char var[BLOCKMAP_BATCH_MAX_BYTES];
    int used = 0, nEntries = 0;
    const int daSize = d->diskAddrSize;
    for (; index <= lastIndex; index++)
    {
      const IndirectUpdate *uP = updates[index];
      LOGASSERT_TEXT(uP->blockNum >= first, "blockNum >= first");
      if (uP->blockNum > last || BLOCKMAP_BATCH_MAX_BYTES - used < BatchEntryRoom)
        break;
      fsDiskAddr found;
      uint32_t changed = 0;
      fP->mutex.acquire();
      setDataBlockDiskAddr(ibdP, uP->blockNum, uP->newAddr, 0, &found, &changed);
      fP->mutex.release();
      if (changed == 0)
        continue;
      if (fP->getSnapId() == 0)
      {
        if (addrIsAllocated(found))
        {
          LOGASSERT_TEXT(found.nSubblocks == subblocksPerFileBlock,
                         "oldDiskAddrFound.getNSubblocks() == subblocksPerFileBlock");
          __atomic_sub_fetch(&inode.nFullBlocks, static_cast<int64_t>(found.nValidDiskAddrs), __ATOMIC_SEQ_CST);
          setInodeDirtyAndVerify(0);
        }
        if (addrIsAllocated(uP->newAddr))
        {
          LOGASSERT_TEXT(uP->newAddr.nSubblocks == subblocksPerFileBlock,
                         "newDiskAddr.getNSubblocks() == subblocksPerFileBlock");
          __atomic_add_fetch(&inode.nFullBlocks, static_cast<int64_t>(uP->newAddr.nValidDiskAddrs),
                             __ATOMIC_SEQ_CST);
          setInodeDirtyAndVerify(0);
        }
      }
      const int64_t ptr = uP->blockNum - first;
      LOGASSERT_TEXT(ptr >= 0 && ptr < indFanout(1), "subRecord.ptrIndex >= 0 && subRecord.ptrIndex < indFanout(1)");
      LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
      const uint32_t slot = static_cast<uint32_t>(ptr);
      memcpy(var + used, &slot, 4);
      const int n = static_cast<const RepDiskAddr &>(uP->newAddr).exportDA(var + used + 4,
                                                                          BLOCKMAP_BATCH_MAX_BYTES - used - 4, daSize);
      LOGASSERT_TEXT(n > 0, "exportDA");
      used += 4 + n;
      nEntries++;
    }
    if (nEntries > 0)
    {
      LOGASSERT_TEXT(inodeDirtyCount != 0, "isInodeDirty()");
      inode.objectVersion++;
      int64_t firstLsn = 0;
      err = logP->append(SnapIndirectBatchPtrChangeLogRec, BeginCompoundRec, 0, used, &firstLsn, "r244r2822v",
                         static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), indBlockSectors(d),
                         static_cast<int>(fP->getInodeNum()), static_cast<int>(fP->getSnapId()), &inodeDAm.recDA,
                         ibdP->getIndLevel(), static_cast<long long>(ibdP->getIndIndex()),
                         static_cast<int>(inode.maxDataReplicas), nEntries, used, var);
      checkAppend(err);
      if (err == E_OK)
      {
        rsv49 = false;
        int64_t lastLsn = appendSizeRecord(this, logP, EndCompoundRec, inode.fileSize, &err);
        if (err == E_OK)
        {
          rsv43.used();
          if (IndirectPtrBatchChangeForceAndKill.goesOff())
            forceAndKill(logP, lastLsn, &IndirectPtrBatchChangeForceAndKill, __FILE__, __LINE__);
          LOGASSERT_TEXT(ibdP->indDirty != 0, "ibdP->indDirty");
          if (indBegun)
            ibdP->indLogger.endUpdate(firstLsn, lastLsn, 1);
          inodeLogger.endUpdate(firstLsn, lastLsn, 1);
          indBegun = inodeBegun = false;
        }
      }
    }
  }
  if (indBegun)
    ibdP->indLogger.cancelUpdate();
  if (inodeBegun)
    inodeLogger.cancelUpdate();
  if (accessed)
    releaseIndirectBlock(ibdP);
  if (rsv49)
    logP->releaseReservation(SnapIndirectBatchPtrChangeLogRec, BLOCKMAP_BATCH_MAX_BYTES, 1);
  // Other nodes' addresses: their space was logged where it was taken.
  for (int i = *indexP; i < index; i++)
    checkNoNewSpaceNamed(sg, updates[i]->newAddr, err);
  *indexP = index;
  return err;
}
