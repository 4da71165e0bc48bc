// The address changes a node that is not a file's metanode queued,
// shipped to the metanode in batches, and applied there (FileMetadata.h;
// the messages are qx/fs/MNodeBlockAddrs.C's).  A shipped change is kept,
// stamped with the metanode's flush version before its batch, until the
// metanode's flush version passes the stamp: a new metanode gets it again.
#include <memory>
#include <new>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/IndirectUpdate.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {
const int kMaxRedirects = 10000;
}  // namespace

void (*FileMetadata::batchLogForcedWatchP)(FileMetadata *fmP, int64_t lsn) = nullptr;

namespace {

// What the chain holds, sent entries below the flush version made
// synced on the way.
struct ChainCount
{
  int dirty = 0, dirtyInRange = 0, sent = 0, sentInRange = 0;
};

template <typename F>
void forEachEntry(FileMetadata &m, F f)
{
  SXPtr<IndirectUpdateChunk> head;
  head.setStored(m.indirectUpdateChainP);
  for (IndirectUpdateChunk *chP = head.get(); chP != nullptr; chP = chP->nextP.get())
  {
    const int n = chP->count < IndirectUpdateChunk::maxEntries ? chP->count : IndirectUpdateChunk::maxEntries;
    for (int i = 0; i < n; i++)
      if (!f(chP->updates[i]))
        return;
  }
}

ChainCount countChain(FileMetadata &m, uint64_t first, uint64_t last)
{
  ChainCount c;
  forEachEntry(m, [&](IndirectUpdateEntry &e) {
    const bool inRange = static_cast<uint64_t>(e.blockNum) >= first && static_cast<uint64_t>(e.blockNum) <= last;
    if (e.getStatus() == IndirectUpdateEntry::unsynced)
    {
      c.dirty++;
      c.dirtyInRange += inRange ? 1 : 0;
    }
    else if (e.getStatus() == IndirectUpdateEntry::shipped && e.version >= m.flushVersion)
    {
      c.sent++;
      c.sentInRange += inRange ? 1 : 0;
    }
    else if (e.getStatus() == IndirectUpdateEntry::shipped)
      e.status = IndirectUpdateEntry::synced;
    else
      LOGASSERT_TEXT(e.getStatus() == IndirectUpdateEntry::synced,
                     "chP->updates[i].getStatus() == IndirectUpdateEntry::synced");
    return true;
  });
  return c;
}

// The first n dirty entries in chain order, in wire form.
int copyDirty(FileMetadata &m, IndirectUpdate96 *toP, int n)
{
  int index = 0;
  forEachEntry(m, [&](IndirectUpdateEntry &e) {
    if (index >= n)
      return false;
    if (e.getStatus() != IndirectUpdateEntry::unsynced)
      return true;
    IndirectUpdate96 &w = toP[index++];
    memset(static_cast<void *>(&w), 0, sizeof w);
    w.blockNum = e.blockNum;
    w.addr = e.newAddr;
    w.nSubblocks = e.nSubblocks;
    return true;
  });
  return index;
}

// The first n dirty entries in chain order sent with the stamp.
void markSent(FileMetadata &m, int n, uint64_t stamp)
{
  int left = n;
  forEachEntry(m, [&](IndirectUpdateEntry &e) {
    if (left == 0)
      return false;
    if (e.getStatus() == IndirectUpdateEntry::unsynced)
    {
      e.status = IndirectUpdateEntry::shipped;
      e.version = stamp;
      m.nDirtyIndirectUpdates--;
      left--;
    }
    return true;
  });
}

}  // namespace

Errno FileMetadata::forceAllocLog()
{
  OpenFile *fP = ofP.get();
  const int64_t lsn = fP->lastAllocLsn;
  if (lsn == 0)
    return E_OK;
  if (batchLogForcedWatchP != nullptr)
    batchLogForcedWatchP(this, lsn);
  LogFile *lfP = fP->sgP.get()->logFileP.get();
  return lfP != nullptr ? lfP->force(lsn) : E_OK;
}

Errno FileMetadata::shipBatch(const ByteRange &range, int flags, int n, bool *moreP)
{
  OpenFile *fP = ofP.get();
  *moreP = false;
  std::unique_ptr<IndirectUpdate96[]> batch;
  if (n > 0)
  {
    // The allocations are durable here before the metanode records them.
    Errno err = forceAllocLog();
    if (err != E_OK)
      return err;
    batch.reset(new (std::nothrow) IndirectUpdate96[static_cast<size_t>(n)]);
    if (!batch)
      return E_NOMEM;
    LOGASSERT_TEXT(copyDirty(*this, batch.get(), n) == n, "index == nUpdatesThisMessage");
  }
  if (mnodeStatusIs(fP, MN_ACTIVE))
    return E_OK;
  if (fP->sgP.get()->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(isInodeValid(), "ofIsInodeValid()");
  uint64_t stamp = 0;
  Errno err = MNodeMgr::UpdateDataBlockDiskAddrs(fP, getFileSize(), inode.lastBlockSubblocks, flags, range, n,
                                                 batch.get(), &stamp, &flushVersion, &synchedFileSize);
  if (err != E_MNODE_REDIRECT)
    fP->mnodeLk.revokeOnNextTry = 0;
  if (err != E_OK)
    return err;
  if (n > 0)
    markSent(*this, n, stamp);
  *moreP = nDirtyIndirectUpdates > 0 && n == MN_MAX_BATCH;
  return E_OK;
}

Errno FileMetadata::mnUpdateSomeDataBlockDiskAddrs(const ByteRange &range, int flags)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(fP->cached != 0, "ofP->cached != 0");
  const uint64_t B = static_cast<uint64_t>(dataBytesPerFileBlock > 0 ? dataBytesPerFileBlock : 1);
  const uint64_t first = range.start / B, last = range.end / B;
  Errno err = E_OK;
  int redirects = 0;
  indirectUpdateMutex.acquire();
  for (;;)
  {
    const ChainCount c = countChain(*this, first, last);
    LOGASSERT_TEXT(nDirtyIndirectUpdates == c.dirty, "nDirtyIndirectUpdates == nUpdatesTotal");
    const int n = c.dirty < MN_MAX_BATCH ? c.dirty : MN_MAX_BATCH;
    const bool ship = c.dirtyInRange > 0 || ((flags & 0x10) != 0 && c.sentInRange > 0) || (flags & 0x20) != 0 ||
                      ((flags & 0x4) != 0 && n + c.sent > 0);
    if (!ship)
      break;
    bool more = false;
    err = shipBatch(range, flags, n, &more);
    // Metanodes that never settle come from the network: refused, not
    // asked forever.
    if (err == E_MNODE_REDIRECT && ++redirects < kMaxRedirects)
    {
      // The election takes the mutex itself.
      indirectUpdateMutex.release();
      err = mnTryToBecomeMnode(fP, lm_ww, 0);
      indirectUpdateMutex.acquire();
      if (err == E_OK && !mnodeStatusIs(fP, MN_ACTIVE))
        continue;
      break;
    }
    // A batch of 0 asked for by the flags is sent once.
    if (err != E_OK || !more)
      break;
    flags &= ~0x20;
  }
  cleanIndirectUpdates();
  indirectUpdateMutex.release();
  return err;
}
