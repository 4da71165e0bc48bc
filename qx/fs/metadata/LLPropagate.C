// The file system manager's changes of a metadata file told to every node
// that mounts the file system, and each node's copies brought up to date:
// a moved block (its cached parent block, its cached child or the cached
// record addresses of its records), the inode flags a repair changed, and
// the inode re-read after a recovery, a growth or a re-initialisation,
// with the cached indirect blocks dropped.
//
// A message from a failed node or from another node than the manager
// changes nothing.  What a message names is checked against this node's
// copy of the file before anything changes: a slot beyond its block, a
// block beyond the file, records this node does not hold locked for the
// manager, or an inode of another geometry are refused with 22.
//
// Lock order: the update lock, then indCacheMutex, released before
// rangeLockMutex is taken.
#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/metadata/LLBroadcast.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {

const int NoIndLevel = -1;
const int LingerSeconds = 2;  // how long a migration's update counts as recent

int levelOf(const Inode *inodeP)
{
  return IB_indirectionLevel.get(inodeP->statusLevel);
}

// The entries of a message, copied out of its view.
template <class View>
std::unique_ptr<LLAddrUpdate[]> copyEntries(const View &m)
{
  const int32_t n = m.nUpdates();
  std::unique_ptr<LLAddrUpdate[]> ups(new (std::nothrow) LLAddrUpdate[n > 0 ? static_cast<size_t>(n) : 1]);
  for (int32_t i = 0; ups != nullptr && i < n; i++)
    ups[i] = m.update(i);
  return ups;
}

// The records [*fromP, *toP) of the blocks the level-1 entries name.
void entryRecords(const LLOpenFile *fP, int64_t indIndex, int n, const LLAddrUpdate *ups, uint32_t *fromP,
                  uint32_t *toP)
{
  int32_t lo = ups[0].index, hi = ups[0].index;
  for (int i = 1; i < n; i++)
  {
    lo = ups[i].index < lo ? ups[i].index : lo;
    hi = ups[i].index > hi ? ups[i].index : hi;
  }
  const int64_t base = indIndex * fP->dataBlocksPerIndirectBlock;
  *fromP = static_cast<uint32_t>((base + lo) * fP->recordsPerBlock);
  *toP = static_cast<uint32_t>((base + hi + 1) * fP->recordsPerBlock);
}

// Whether the locks held here allow the entries' records to move.
// rangeLockMutex held.
bool recordsCovered(const LLOpenFile *fP, int64_t indIndex, int n, const LLAddrUpdate *ups)
{
  if (fP->snapId != 0)
    return fP->lockRangeNode != NodeAddr() || n == 1;
  uint32_t from = 0, to = 0;
  entryRecords(fP, indIndex, n, ups, &from, &to);
  return fP->lockRangeNode != NodeAddr() && fP->lockFrom <= from && fP->lockTo >= to;
}

// Whether n (at least one) level-1 entries of block indIndex name slots
// below `fan` whose records have 32-bit record numbers.
bool recordsFit(const LLOpenFile *fP, int64_t indIndex, int n, const LLAddrUpdate *ups, int fan)
{
  if (n < 1 || indIndex < 0 || fP->recordsPerBlock <= 0 || fP->dataBlocksPerIndirectBlock <= 0 ||
      indIndex > static_cast<int64_t>(UINT32_MAX) / fP->dataBlocksPerIndirectBlock)
    return false;
  for (int i = 0; i < n; i++)
    if (ups[i].index < 0 || ups[i].index >= fan ||
        (indIndex * fP->dataBlocksPerIndirectBlock + ups[i].index + 1) * fP->recordsPerBlock > UINT32_MAX)
      return false;
  return true;
}

}  // namespace

bool LLOpenFile::fromLiveManager(const NodeIncarnation &sender) const
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP != nullptr && sender.hasFailed(ccP))
    return false;
  return sender.addr != NodeAddr() && sender.addr == sgServices.getMgrAddr(sgP);
}

bool LLOpenFile::beginUpdateFrom(const NodeIncarnation &sender)
{
  updateLockAcquire();
  indCacheMutex.acquire();
  if (fromLiveManager(sender))
    return true;
  indCacheMutex.release();
  updateLockRelease();
  return false;
}

void LLOpenFile::dropRangeLock(bool outOfBand)
{
  if (lockRangeNode != NodeAddr())
    LocalUnlock(lockRangeNode, -1, nullptr, outOfBand);
}

// Whether n entries of block (level, indIndex) name slots of this file:
// the level within the tree, the block within the file, every slot within
// the block, and records within 32-bit record numbers.  indCacheMutex or
// the update lock held.
bool LLOpenFile::entriesFit(int level, int64_t indIndex, int n, const LLAddrUpdate *ups) const
{
  const int L = levelOf(inodeP);
  if (level < 1 || level > L || indIndex > capacity() || (level == L && indIndex != 0))
    return false;
  if (level == 1)
    return recordsFit(this, indIndex, n, ups, fanout(1));
  const int fan = fanout(level);
  for (int i = 0; i < n; i++)
    if (ups[i].index < 0 || ups[i].index >= fan)
      return false;
  return n >= 1 && indIndex >= 0;
}

Errno LLOpenFile::updateCachedRecAddrs(int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP)
{
  LOGASSERT_TEXT(WantUpdate, "WantUpdate");
  if (nUpdates < 1 || !recordsCovered(this, indIndex, nUpdates, updatesP))
    return E_INVAL;
  uint32_t from = 0, to = 0;
  entryRecords(this, indIndex, nUpdates, updatesP, &from, &to);
  lastMigrateUpdateTick = asyncUpdateTick + 1;
  migrateUpdateLingerTime = HiResTime::now() + HiResTime(LingerSeconds, 0);
  const int64_t base = indIndex * dataBlocksPerIndirectBlock;
  for (LLCachedRecAddr *r = cachedRecAddrListP; r != nullptr; r = r->nextP.get())
  {
    const uint32_t rec = static_cast<uint32_t>(r->recordNum);
    if (rec < from || rec >= to)
      continue;
    const int64_t slot = rec / static_cast<uint32_t>(recordsPerBlock) - base;
    for (int i = 0; i < nUpdates; i++)
      if (updatesP[i].index == slot)
      {
        r->recDA = updatesP[i].addr;
        r->recDA.incSectorAddress(static_cast<int64_t>(rec % static_cast<uint32_t>(recordsPerBlock)) *
                                  recordSectors);
        // A snapshot's record that was a hole (no sectors of its own) has
        // the whole record now.
        if (r->nSectors == 0 && !r->recDA.isNULL())
          r->nSectors = static_cast<int16_t>(recordSectors);
        break;
      }
  }
  return E_OK;
}

// ---- The receivers

Errno LLOpenFile::indBlockUpdate(const NodeIncarnation &sender, const rpc_llMsgIndBlockUpdate &m)
{
  std::unique_ptr<LLAddrUpdate[]> ups = copyEntries(m);
  if (ups == nullptr)
    return E_NOMEM;
  const int n = m.nUpdates(), level = m.indLevel();
  const int64_t indIndex = m.indIndex();
  const bool fromSelf = sender.addr == sgP->myAddr;
  if (!beginUpdateFrom(sender))
    return E_OK;
  if (!fromSelf && m.indirectionLevel() != levelOf(inodeP))
  {
    // The tree changed shape: its cached copy goes and the inode is read
    // again; the entries are not applied.
    Errno err = rereadInode();
    if (err == E_OK)
      initIndCache();
    else
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    indCacheMutex.release();
    updateLockRelease();
    return E_OK;
  }
  bool fits = entriesFit(level, indIndex, n, ups.get());
  indCacheMutex.release();
  if (fits && level == 1)
  {
    rangeLockMutex.acquire();
    fits = recordsCovered(this, indIndex, n, ups.get());
    rangeLockMutex.release();
  }
  if (!fits)
  {
    updateLockRelease();
    return E_INVAL;
  }
  indCacheMutex.acquire();
  // The manager's own blocks already hold the change.
  if (!fromSelf)
  {
    inodeP->nFullBlocks.set(static_cast<uint64_t>(m.nFullBlocks()));
    patchCachedIndBlock(level, indIndex, n, ups.get());
  }
  Errno err = moveCachedCopies(level, indIndex, n, ups.get());
  updateLockRelease();
  return err;
}

Errno LLOpenFile::moveCachedCopies(int level, int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP)
{
  if (level != 1)
  {
    moveCachedChildren(level, indIndex, nUpdates, updatesP);
    indCacheMutex.release();
    return E_OK;
  }
  indCacheMutex.release();
  rangeLockMutex.acquire();
  Errno err = updateCachedRecAddrs(indIndex, nUpdates, updatesP);
  rangeLockMutex.release();
  return err;
}

void LLOpenFile::inodeStatUpdate(const NodeIncarnation &sender, const rpc_llMsgInodeStatUpdate &m)
{
  indCacheMutex.acquire();
  if (fromLiveManager(sender))
  {
    const uint32_t f = m.statFlags();
    // `unbalanced` travels along but stays as this node has it.
    IB_exposed.set(inodeP->flagBits, (f & LLStatExposed) != 0);
    IB_illReplicated.set(inodeP->flagBits, (f & LLStatIllReplicated) != 0);
    IB_illPlaced.set(inodeP->placeBits, (f & LLStatIllPlaced) != 0);
    inodeP->currentMetadataReplicas = static_cast<uint8_t>(m.currentMetadataReplicas());
    inodeP->currentDataReplicas = static_cast<uint8_t>(m.currentDataReplicas());
  }
  indCacheMutex.release();
}

// Whether an inode image from another node may replace the cached one:
// valid, and of the geometry this file was opened with.
bool LLOpenFile::inodeFits(const char *imageP) const
{
  const int inodeSize = sgDescP->inodeSize;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(inodeSize)]);
  if (copy == nullptr)
    return false;
  memcpy(copy.get(), imageP, static_cast<size_t>(inodeSize));
  if (Inode::validateInode(copy.get(), reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize))) != E_OK)
    return false;
  const Inode *newP = reinterpret_cast<const Inode *>(copy.get());
  return IB_fblockSize.get(newP->flagBits) == IB_fblockSize.get(inodeP->flagBits) &&
         newP->maxDataReplicas == inodeP->maxDataReplicas &&
         newP->maxMetadataReplicas == inodeP->maxMetadataReplicas && levelOf(newP) >= 1;
}

Errno LLOpenFile::failureUpdate(const NodeIncarnation &sender, const rpc_llMsgFailureUpdate &m)
{
  std::unique_ptr<LLAddrUpdate[]> ups = copyEntries(m);
  if (ups == nullptr)
    return E_NOMEM;
  const int n = m.nUpdates();
  if (!beginUpdateFrom(sender))
    return E_OK;
  // The entries are checked against the tree of the new inode.
  bool fits = inodeFits(m.inodeImage()) &&
              (n == 0 || recordsFit(this, m.indIndex(), n, ups.get(), dataBlocksPerIndirectBlock));
  indCacheMutex.release();
  if (fits && n > 0)
  {
    rangeLockMutex.acquire();
    fits = lockRangeNode == NodeAddr() || recordsCovered(this, m.indIndex(), n, ups.get());
    rangeLockMutex.release();
  }
  if (!fits)
  {
    updateLockRelease();
    return E_INVAL;
  }
  indCacheMutex.acquire();
  memcpy(inodeP, m.inodeImage(), static_cast<size_t>(sgDescP->inodeSize));
  initIndCache();
  indCacheMutex.release();
  rangeLockMutex.acquire();
  if (n > 0 && lockRangeNode != NodeAddr())
    (void)updateCachedRecAddrs(m.indIndex(), n, ups.get());  // covered: checked above
  if ((m.imFlags() & LLIMKeepRangeLock) == 0)
    dropRangeLock(false);
  rangeLockMutex.release();
  updateLockRelease();
  return E_OK;
}

void LLOpenFile::invalidateIndCache(const NodeIncarnation &newMgr)
{
  updateLockAcquire();
  indCacheMutex.acquire();
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || !newMgr.hasFailed(ccP))
    initIndCache();
  indCacheMutex.release();
  updateLockRelease();
}

// ---- The manager's side

// Sends one type-0 message of the manager's change of nUpdates slots of
// block (level, indIndex) to the destinations; 666 (and the file system
// panicked) when a node answered otherwise than with success or its own
// failure.
Errno LLOpenFile::sendIndUpdateMessage(LLBroadcast *bP, int level, int64_t indIndex, int nUpdates,
                                       const LLAddrUpdate *updatesP)
{
  LLIndBlockUpdateLayout fixed = {};
  fixed.prefix = LLMsgPrefixLayout{sgP->sgUid, snapId, 0, static_cast<uint64_t>(inodeNum)};
  fixed.nFullBlocks = static_cast<int64_t>(inodeP->nFullBlocks.get());
  fixed.indirectionLevel = levelOf(inodeP);
  fixed.indLevel = level;
  fixed.indIndex = indIndex;
  fixed.nUpdates = nUpdates;
  const size_t len = rpc_llMsgIndBlockUpdate::length(nUpdates);
  std::unique_ptr<char[]> msg(new (std::nothrow) char[len]);
  if (msg == nullptr)
    return E_NOMEM;
  rpc_llMsgIndBlockUpdate::build(msg.get(), fixed, updatesP);
  return broadcastChecked(bP, llMsgIndBlockUpdate, len, msg.get());
}

Errno LLOpenFile::broadcastChecked(LLBroadcast *bP, int type, size_t len, char *msgP)
{
  bP->send(sgP, type, len, msgP);
  if (bP->firstFault < 0)
    return E_OK;
  sgP->SGPanic(__FILE__, __LINE__, bP->failures, bP->replies[bP->firstFault].err, 0);
  return E_PANIC;
}

Errno LLOpenFile::sendIndBlockUpdate(int64_t blockNum, const RepDiskAddr &da, LLMsgIndBlockUpdate *msgP)
{
  LLBroadcast b;
  if (!b.ok())
    return E_NOMEM;
  Errno err = sync();
  if (err != E_OK)
    return err;
  b.mountDests(sgP);
  if (b.n < NODEADDR_MAX_NODES)
    b.dests[b.n++] = sgP->myAddr;  // the manager's cached records follow too
  Errno result = E_OK;
  if (msgP->indLevel != NoIndLevel)
  {
    const LLAddrUpdate higher = {msgP->index, msgP->addr};
    result = sendIndUpdateMessage(&b, msgP->indLevel, msgP->indIndex, 1, &higher);
  }
  msgP->indLevel = 1;
  msgP->indIndex = blockNum / dataBlocksPerIndirectBlock;
  msgP->index = static_cast<int32_t>(blockNum - msgP->indIndex * dataBlocksPerIndirectBlock);
  msgP->addr = da;
  const LLAddrUpdate entry = {msgP->index, da};
  err = sendIndUpdateMessage(&b, 1, msgP->indIndex, 1, &entry);
  return result != E_OK ? result : err;
}

Errno LLOpenFile::announceMovedSlots(int level, int64_t indIndex, int nUpdates, const LLAddrUpdate *updatesP)
{
  LLBroadcast b;
  if (!b.ok())
    return E_NOMEM;
  // This node's copies first: the manager applies its own change only to
  // what it caches, its blocks hold the change already.
  updateLockAcquire();
  indCacheMutex.acquire();
  Errno err = moveCachedCopies(level, indIndex, nUpdates, updatesP);
  updateLockRelease();
  if (err != E_OK)
    return err;
  b.mountDests(sgP);
  return b.n > 0 ? sendIndUpdateMessage(&b, level, indIndex, nUpdates, updatesP) : E_OK;
}

Errno LLOpenFile::sendInodeStatUpdate()
{
  LLBroadcast b;
  if (!b.ok())
    return E_NOMEM;
  b.mountDests(sgP);
  if (b.n == 0)
    return E_OK;
  LLInodeStatUpdateLayout m = {};
  m.prefix = LLMsgPrefixLayout{sgP->sgUid, snapId, 0, static_cast<uint64_t>(inodeNum)};
  m.statFlags = (IB_exposed.get(inodeP->flagBits) ? LLStatExposed : 0) |
                (IB_illReplicated.get(inodeP->flagBits) ? LLStatIllReplicated : 0) |
                (IB_unbalanced.get(inodeP->flagBits) ? LLStatUnbalanced : 0) |
                (IB_illPlaced.get(inodeP->placeBits) ? LLStatIllPlaced : 0);
  m.currentMetadataReplicas = inodeP->currentMetadataReplicas;
  m.currentDataReplicas = inodeP->currentDataReplicas;
  char msg[sizeof m];
  memcpy(msg, &m, sizeof m);
  return broadcastChecked(&b, llMsgInodeStatUpdate, sizeof msg, msg);
}

// With LLIMAddrsUpdated: the current addresses of blocks [firstBlock,
// endBlock) in *upsP, and the cached record addresses of a range lock
// held here moved to them.  The update lock held.
Errno LLOpenFile::currentBlockAddrs(int64_t firstBlock, int64_t endBlock, int64_t *indIndexP,
                                    std::unique_ptr<LLAddrUpdate[]> *upsP)
{
  const int64_t n = endBlock - firstBlock;
  LOGASSERT_TEXT(n > 0 && n < dataBlocksPerIndirectBlock,
                 "mFailureUpdate.nUpdates > 0 && mFailureUpdate.nUpdates < dataBlocksPerIndirectBlock");
  upsP->reset(new (std::nothrow) LLAddrUpdate[static_cast<size_t>(n)]);
  std::unique_ptr<RepDiskAddr[]> addrs(new (std::nothrow) RepDiskAddr[static_cast<size_t>(n)]);
  if (*upsP == nullptr || addrs == nullptr)
    return E_NOMEM;
  Errno err = getBlockAddrs(firstBlock, indIndexP, static_cast<int>(n), addrs.get());
  if (err != E_OK)
    return err;
  const int64_t first = firstBlock - *indIndexP * dataBlocksPerIndirectBlock;
  for (int64_t i = 0; i < n; i++)
    (*upsP)[i] = LLAddrUpdate{static_cast<int32_t>(first + i), addrs[i]};
  rangeLockMutex.acquire();
  if (lockRangeNode != NodeAddr())
  {
    // The range came from the manager before this one: records it does
    // not cover are told stale rather than moved.
    const bool moved = updateCachedRecAddrs(*indIndexP, static_cast<int>(n), upsP->get()) == E_OK;
    dropRangeLock(!moved);
  }
  rangeLockMutex.release();
  return E_OK;
}

Errno LLOpenFile::updateOrInvalidateMetadata(int imFlags, int64_t firstBlock, int64_t endBlock)
{
  LOGASSERT_TEXT(imFlags == 0 || imFlags == LLIMAddrsUpdated || imFlags == LLIMKeepRangeLock, "IMflags");
  LLBroadcast b;
  if (!b.ok())
    return E_NOMEM;
  updateLockAcquire();
  indCacheMutex.acquire();
  Errno err = rereadInode();
  if (err == E_OK)
    initIndCache();
  indCacheMutex.release();
  int64_t indIndex = 0;
  std::unique_ptr<LLAddrUpdate[]> ups;
  int n = 0;
  if (err == E_OK && (imFlags & LLIMAddrsUpdated) != 0)
  {
    err = currentBlockAddrs(firstBlock, endBlock, &indIndex, &ups);
    n = static_cast<int>(endBlock - firstBlock);
  }
  else if (err == E_OK && (imFlags & LLIMKeepRangeLock) == 0)
  {
    rangeLockMutex.acquire();
    dropRangeLock(false);
    rangeLockMutex.release();
  }
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    updateLockRelease();
    return err;
  }
  b.mountDests(sgP);
  if (b.n > 0)
    err = sendFailureUpdate(&b, imFlags, indIndex, n, ups.get());
  updateLockRelease();
  return err;
}

// The type-2 message of updateOrInvalidateMetadata to the destinations.
Errno LLOpenFile::sendFailureUpdate(LLBroadcast *bP, int imFlags, int64_t indIndex, int n, const LLAddrUpdate *ups)
{
  const int32_t inodeSize = sgDescP->inodeSize;
  const size_t len = rpc_llMsgFailureUpdate::length(inodeSize, n);
  std::unique_ptr<char[]> msg(new (std::nothrow) char[len]);
  if (msg == nullptr)
    return E_NOMEM;
  LLFailureUpdateLayout fixed = {};
  fixed.prefix = LLMsgPrefixLayout{sgP->sgUid, snapId, 0, static_cast<uint64_t>(inodeNum)};
  fixed.indIndex = indIndex;
  fixed.nUpdates = n;
  fixed.inodeSize = inodeSize;
  rpc_llMsgFailureUpdate::build(msg.get(), fixed, reinterpret_cast<const char *>(inodeP), ups, imFlags);
  return broadcastChecked(bP, llMsgFailureUpdate, len, msg.get());
}
