// Whole-file operations sent to a file's metanode by a node that may not
// run them itself (the file is in a data-shipping run, or a SAN client
// holds its block map): truncate, clear and remove, run here under this
// node's own file lock as a local caller's would be, with the caller's
// operation context and quota flags; and the sending halves of these and
// of a file's repair (MNodeMgr.h).
#include <string.h>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/MNodeFileOpMsgs.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SizeChange.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const int kSvc = QXC_SVC(MN_SERVICE, MN_VERSION);
// A change that keeps answering 310 stops here; the copy is made once,
// so a second round ends it.
const int kMaxSnapRounds = 4;

// The caller's operation context and quota flags on this worker thread
// for one request, the thread's own given back after.
class CallerScope
{
 public:
  CallerScope(int context, uint32_t quotaFlags) : savedContext(threadOpContext()), savedQuota(currentQuotaFlags())
  {
    setThreadOpContext(context);
    setQuotaFlags(quotaFlags);
  }
  ~CallerScope()
  {
    setThreadOpContext(savedContext);
    setQuotaFlags(savedQuota);
  }
  CallerScope(const CallerScope &) = delete;
  CallerScope &operator=(const CallerScope &) = delete;

 private:
  int savedContext;
  uint32_t savedQuota;
};

// The file system a request's first 8 bytes name, in use; 235 when this
// node cannot serve it (not known, not open or panicked here).
Errno useRequestFileSystem(const uint32_t (&fsUid)[2], StripeGroup **sgPP)
{
  FileKey key;
  memset(static_cast<void *>(&key), 0, sizeof key);
  memcpy(key.sgUid, fsUid, sizeof key.sgUid);
  return MNodeMgr::useFileSystemOf(key, sgPP) == E_OK ? E_OK : E_MNODE_REDIRECT;
}

// One round of a size change: the file locked in xw, its inode valid for
// the request's generation, this node its metanode, the requester still
// the node that asked; then the change.  The file lock is given back.
template <typename Change>
Errno sizeChangeRound(RpcContext *rctxP, FSOperation &op, StripeGroup *sgP, const FileUID &id, int retried,
                      Change change)
{
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, id, 2, lm_xw, &ofP, nullptr, 0);
  if (err != E_OK)
    return err;
  err = ofP->metadata.getInode(GenNum(id.gen.get()), 0x20, nullptr);
  if (err == E_OK && !mnodeStatusIs(ofP, MN_BECOMING | MN_ACTIVE))
    err = E_MNODE_REDIRECT;
  if (err == E_OK && rctxP->sender.hasFailed(rctxP->ccP))
    err = E_STALE_INCARNATION;
  if (err == E_OK)
    err = change(op, retried);
  op.relFileLock();
  return err;
}

// A truncate or clear for the remote caller: 310 (the snapshot copy made,
// every lock given back) runs the change again with its retried flag; an
// empty reply on success, the error reply otherwise.
template <typename Change>
Errno runSizeChange(RpcContext *rctxP, const uint32_t (&fsUid)[2], const FileUIDRpc &wireId, int context,
                    uint32_t quotaFlags, Change change)
{
  FileUID id;
  if (!wireId.toFileUID(&id))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = useRequestFileSystem(fsUid, &sgP);
  if (err != E_OK)
    return err;
  {
    CallerScope scope(context, quotaFlags);
    FSOperation op;
    err = op.CheckSGUse(sgP) == E_OK ? E_OK : E_MNODE_REDIRECT;
    for (int round = 0; err == E_OK || (err == E_SNAP_COPIED && round < kMaxSnapRounds); round++)
    {
      err = sizeChangeRound(rctxP, op, sgP, id, round != 0 ? 1 : 0, change);
      if (err != E_SNAP_COPIED)
        break;
    }
  }
  sgP->EndUse();
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return err;
}

// The request's pieces, in the order of the record: at most two lists of
// 8 ids behind the head.
struct RepairRequest
{
  char bytes[sizeof(MnRepairHead) + 2 * 4 * (1 + SGPoolIdList::MaxPools)];
  uint32_t len = 0;

  void put(const void *p, size_t n)
  {
    memcpy(bytes + len, p, n);
    len += static_cast<uint32_t>(n);
  }
  void putList(const SGPoolIdList &l)
  {
    const int32_t n = l.nPools;
    put(&n, sizeof n);
    if (n > 0)
      put(l.poolIdsP, 4 * static_cast<size_t>(n));
  }
};

}  // namespace

Errno MNodeMgr::mhFTruncFile(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgFTrunc msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const MnFTruncInfo t = msg.record();
  return runSizeChange(rctxP, t.fsUid, t.fileId, t.context, t.quotaFlags, [&t](FSOperation &op, int retried) {
    return PVXTrunc(&op, nullptr, t.flags, t.newSize, t.checkSize, t.expectedSize, retried);
  });
}

Errno MNodeMgr::mhFClearFile(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgFClear msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const MnFClearInfo c = msg.record();
  return runSizeChange(rctxP, c.fsUid, c.fileId, c.context, c.quotaFlags, [&c](FSOperation &op, int retried) {
    return PVXClear(&op, nullptr, c.flags, c.offset, c.length, retried);
  });
}

Errno MNodeMgr::mhRemoveFile(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgRemoveFile msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const MnRemoveInfo r = msg.record();
  FileUID dir, target;
  if (!r.dirId.toFileUID(&dir) || !r.targetId.toFileUID(&target))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  err = useRequestFileSystem(r.fsUid, &sgP);
  if (err != E_OK)
    return err;
  MnRemoveReply reply;
  memset(static_cast<void *>(&reply), 0, sizeof reply);
  {
    // The requester checked the caller's access to the directory and the
    // file: no credentials here.
    CallerScope scope(r.context, currentQuotaFlags());
    reply.err = PVXRemove(sgP, dir, msg.name(), &target, r.smbLockMode, static_cast<unsigned>(r.removeFlags),
                          nullptr);
  }
  reply.inodeNum = target.inodeNum;
  sgP->EndUse();
  // The remove's own result travels inside a successful reply.
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof reply), &reply, QXC_PL_END);
  return E_OK;
}

namespace {

// The file system's id and the file's wire id of a request about ofP.
template <typename T>
void fillFileOf(T *p, OpenFile *ofP)
{
  memset(static_cast<void *>(p), 0, sizeof *p);
  memcpy(p->fsUid, ofP->sgP.get()->sgUid.word, sizeof p->fsUid);
  FileUID id;
  id.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  id.gen = ofP->metadata.getGeneration().gen;
  id.snapId = ofP->getSnapId();
  id.filesetId = ofP->getFilesetId();
  p->fileId = FileUIDRpc::of(id);
  p->context = threadOpContext();
}

}  // namespace

Errno MNodeMgr::FTruncFile(OpenFile *ofP, NodeAddr dest, int flags, int64_t newSize, int checkSize,
                           int64_t expectedSize, uint32_t quotaFlags)
{
  MnFTruncInfo t;
  fillFileOf(&t, ofP);
  t.newSize = newSize;
  t.expectedSize = expectedSize;
  t.flags = flags;
  t.checkSize = checkSize != 0 ? 1 : 0;
  t.quotaFlags = quotaFlags & MN_CALLER_QUOTA_FLAGS;
  return sendSimpleDSMNMsg(ofP->sgP.get()->homeClusterP.get(), dest, kSvc, mnMsgFTrunc, sizeof t, &t);
}

Errno MNodeMgr::FClearFile(OpenFile *ofP, NodeAddr dest, int flags, int64_t offset, int64_t length,
                           uint32_t quotaFlags)
{
  MnFClearInfo c;
  fillFileOf(&c, ofP);
  c.offset = offset;
  c.length = length;
  c.flags = flags;
  c.quotaFlags = quotaFlags & MN_CALLER_QUOTA_FLAGS;
  return sendSimpleDSMNMsg(ofP->sgP.get()->homeClusterP.get(), dest, kSvc, mnMsgFClear, sizeof c, &c);
}

Errno MNodeMgr::RemoveFile(StripeGroup *sgP, NodeAddr mnode, const FileUID &dir, const FileUID &target,
                           uint32_t smbLockMode, uint32_t removeFlags, const char *name, int32_t *removedInoP)
{
  *removedInoP = -1;
  const size_t nameLen = strlen(name);
  if (nameLen == 0 || nameLen > MN_REMOVE_NAME_MAX)
    return E_INVAL;
  if (mnode == sgP->myAddr || mnode.value() == MN_NODE_LOOPBACK || mnode.value() == MN_NODE_UNKNOWN)
    return E_MNODE_REDIRECT;
  MnRemoveInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  memcpy(r.fsUid, sgP->sgUid.word, sizeof r.fsUid);
  r.dirId = FileUIDRpc::of(dir);
  r.targetId = FileUIDRpc::of(target);
  r.context = threadOpContext();
  r.smbLockMode = static_cast<int32_t>(smbLockMode);
  r.removeFlags = removeFlags != 0 ? 1 : 0;
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(sgP->homeClusterP.get(), mnode, kSvc, mnMsgRemoveFile, &reply, sizeof r, &r,
                          static_cast<int>(nameLen + 1), name);
  if (err == E_OK)
  {
    rpc_mnReplyRemoveFile v(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = v.cnvmsg(reply.peer);
    if (err == E_OK)
    {
      const MnRemoveReply rr = v.record();
      // An inode number no file has is not believed either.
      *removedInoP = rr.inodeNum >= INT32_MIN && rr.inodeNum <= INT32_MAX ? static_cast<int32_t>(rr.inodeNum) : -1;
      err = rr.err;
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::RepairFile(ClusterConfiguration *ccP, NodeAddr dest, const SGPoolIdList &repair,
                           const SGPoolIdList &del, int repairFlags, unsigned *flagsRecordedP, const FileKey &key,
                           uint32_t genNum)
{
  if (dest.value() == MN_NODE_UNKNOWN || dest.value() == MN_NODE_LOOPBACK)
    return E_MNODE_REDIRECT;
  RepairRequest req;
  MnRepairHead h;
  memset(static_cast<void *>(&h), 0, sizeof h);
  h.repairFlags = repairFlags;
  h.genNum = genNum;
  h.key = key;
  req.put(&h, sizeof h);
  req.putList(repair);
  req.putList(del);
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(ccP, dest, QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgRepairFile, &reply,
                          static_cast<int>(req.len), req.bytes);
  if (err == E_OK)
  {
    rpc_mnReplyRepairFile v(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = v.cnvmsg(reply.peer);
    if (err == E_OK)
      *flagsRecordedP = static_cast<unsigned>(v.record().flagsRecorded);
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}
