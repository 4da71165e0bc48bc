// The fsync of one file (PVXSyncFile): the file's own flush on this node,
// and first, for a whole-file fsync, the request to every other node that
// may hold dirty state of the file to write it back too
// (OpenFile::broadcastSyncMsg).
#include "qx/fs/SyncFile.h"

#include <memory>
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileKey.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/FileMsgService.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

const int MaxSyncDests = 4096;
const int MaxRelays = 10000;
// The inode lock taken under the token the node already holds.
const int SyncFileLockFlags = LK_NO_TOKEN_CHANGE | LK_NO_LX;
// A local flush option no step of the flush tests: the flush after the
// others were asked behaves as one without option bits.
const int SyncFileAfterBroadcast = 0x1000;

// The nodes that may hold tokens on the file's inode: none when this node
// holds the token in xw, else those the token server names.
Errno inodeTokenDests(OpenFile *ofP, NodeAddr *destsP, int *countP)
{
  *countP = 0;
  if (ofP->inodeLk.eff_token_mode == lm_xw)
    return E_OK;
  TokenClass *tcP = ofP->sgP.get() != nullptr ? ofP->sgP->tokenDomainP.get() : nullptr;
  if (tcP == nullptr)
    return E_OK;
  return GetTokenDests(tcP, ofP->key, objTypeInode, destsP, MaxSyncDests, countP, 0);
}

// The access time read here goes to disk with the inode.  An inode
// record the newest snapshot still shares is copied into it first, or
// the snapshot would show the new time; when the copy fails the record
// is left alone and the failure is the sync's.
Errno markAccessTimeDirty(OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  if (!m.isAtimeDirty())
    return E_OK;
  const StripeGroup *sgP = ofP->sgP.get();
  if (sgP != nullptr && static_cast<int64_t>(m.getInodeCopiedSnapId()) < sgP->getMaxSnapId())
  {
    const Errno err = m.copyInodeForAccessTime();
    if (err != E_OK)
      return err;
  }
  m.setInodeDirtyAndVerify(1);
  return E_OK;
}

// The file's writes a failed flush lost, once its sync flushed every
// written disk: the caller's open reports each loss found after its
// attach once (E_IO unless the sync failed already); a sync through no
// open reports those found since it began.
Errno reportLostWrites(OpenFile *ofP, OpenInstance *oiP, uint32_t epochBefore, Errno err)
{
  const uint32_t stamp = UnflushedWrites::fileLossStamp(ofP->sgP.get(), ofP->getInodeNum());
  if (oiP == nullptr || oiP->ofP.get() != ofP)
    return stamp > epochBefore && err == E_OK ? E_IO : err;
  if (stamp <= __atomic_load_n(&oiP->writeLossSeen, __ATOMIC_SEQ_CST))
    return err;
  __atomic_store_n(&oiP->writeLossSeen, stamp, __ATOMIC_SEQ_CST);
  return err == E_OK ? E_IO : err;
}

uint32_t lossEpoch()
{
  const GlobalFS *g = gblFS();
  return g != nullptr ? __atomic_load_n(&g->writeLossEpoch, __ATOMIC_SEQ_CST) : 0;
}

}  // namespace

bool syncFileAsksOthers(int options, const ByteRange &range, int effTokenMode)
{
  return options == 0 && range.start == 0 && range.end == ~0ull && effTokenMode != lm_xw;
}

Errno syncRepliesError(int failures, int n, const QxcReply *repliesP)
{
  if (failures == 0)
    return E_OK;
  // A holder that failed has nothing left to write back: what it had
  // logged its recovery replays, what it had not is gone with it.  Its
  // failure is no failure of this sync.
  for (int i = 0; i < n; i++)
    if (repliesP[i].status != QxcReply::node_failed && repliesP[i].err != E_OK)
      return repliesP[i].err;
  return failures >= QXC_FAILED_OTHER ? E_IO : E_OK;
}

Errno OpenFile::broadcastSyncMsg(int options)
{
  std::unique_ptr<NodeAddr[]> destsP(new (std::nothrow) NodeAddr[MaxSyncDests]);
  std::unique_ptr<QxcReply[]> repliesP(new (std::nothrow) QxcReply[MaxSyncDests]);
  if (!destsP || !repliesP)
    return E_NOMEM;
  for (int i = 0; i < MaxSyncDests; i++)
    destsP[i] = NodeAddr(-1);
  FileKey fk(this);
  StripeGroup *groupP = sgP.get();
  ClusterConfiguration *ccP = groupP->homeClusterP.get();

  // A file system of another cluster: its metanode asks for us, unless
  // this node is or becomes the file's metanode.
  if (!mnodeStatusIs(this, MN_ACTIVE) && ccP != nullptr && ccP->clusterIdx != 0)
  {
    int k = 0;
    for (; k < MaxRelays && !mnodeStatusIs(this, MN_ACTIVE); k++)
    {
      Errno err = MNodeMgr::RelaySyncMsg(this, options);
      if (err != E_NO_MNODE)
        return err;
      err = mnTryToBecomeMnode(this, lm_ww, 0);
      if (err != E_OK)
        return err;
    }
    // The metanode's answers come from the network: a metanode that
    // never settles is refused, not asserted.
    if (k == MaxRelays && !mnodeStatusIs(this, MN_ACTIVE))
    {
      TRACE_X(TRACE_fs, 1, 0x32105104, "broadcastSyncMsg inode %u: no metanode after %d relays\n", getInodeNum(), k);
      return E_NO_MNODE;
    }
  }

  int n = 0;
  Errno err = inodeTokenDests(this, destsP.get(), &n);
  if (err != E_OK || n == 0)
    return err;
  int32_t opts = options;
  int failures = qxcSendVa(ccP, QXC_SVC(FileMsgService, 1), fileMsgSyncFile, n, destsP.get(), repliesP.get(),
                           nullptr, static_cast<int>(sizeof fk), &fk, static_cast<int>(sizeof opts), &opts,
                           QXC_PL_END);
  err = syncRepliesError(failures, n, repliesP.get());
  qxcFreeReplyData(n, repliesP.get());
  TRACE_X(TRACE_fs, 3, 0x32105103, "broadcastSyncMsg inode %u to %d nodes: %d\n", getInodeNum(), n, err);
  return err;
}

Errno PVXSyncFile(StripeGroup *sgP, int inodeNum, int options, const ByteRange &range, OpenInstance *oiP)
{
  const FileUID uid = FileUID::anyGeneration(inodeNum);
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  Errno err = LockFile(&ofP, sgP, uid, 0, lm_ro, &got, nullptr, SyncFileLockFlags);
  if (err == E_NOENT)
    return E_OK;
  if (err != E_OK)
    return err;
  err = syncLockedFile(ofP, options, range, oiP);
  if (got != lm_nl)
    ofP->inodeLk.unlock_pelix(ofP, got);
  return err;
}

Errno syncLockedFile(OpenFile *ofP, int options, const ByteRange &range, OpenInstance *oiP)
{
  Errno err = E_OK;
  StripeGroup *sgP = ofP->sgP.get();
  const uint64_t flushFailures = DiskSched::flushFailuresOf(sgP);
  const uint32_t epochBefore = lossEpoch();
  if (syncFileAsksOthers(options, range, ofP->inodeLk.eff_token_mode))
  {
    err = ofP->broadcastSyncMsg(FLUSH_SKIP_INODE_IF_SYNCHED | FLUSH_NO_MNODE_SYNC);
    const Errno atimeErr = markAccessTimeDirty(ofP);
    if (err == E_OK)
      err = atimeErr;
    options = SyncFileAfterBroadcast;
  }
  // The commit of a direct write that fell back to the cache asks for its
  // data written and no more (FLUSH_SKIP_INODE_IF_SYNCHED alone): it was
  // promised no durability.  Every other sync is durable when it returns:
  // data written in place has no flush point after it.
  const bool durable = options != FLUSH_SKIP_INODE_IF_SYNCHED;
  if (err == E_OK)
    err = ofP->metadata.flushFile(options, range, nullptr, nullptr, nullptr);
  if (err == E_OK && durable)
    err = DiskSched::syncFlushes(sgP, flushFailures);
  if (durable)
    err = reportLostWrites(ofP, oiP, epochBefore, err);
  return err;
}
