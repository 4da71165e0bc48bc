// The handlers of the module's per-file requests: truncate (6) and clear
// (4), which run on the file's metanode under its xw file lock, and those
// that forward to one operation: fsync (5), preallocate (43), set
// buffering (13), toss buffers (36), acquire and release a byte-range
// token (38, 86), expand the last block (41), retrieve a block's disk
// address (121), store a file's access control list (39), set extended
// attributes (52), direct I/O
// (40), whether another node maps the file (96) and the module's own
// requests for the file's byte-range token (44, 124).  Each answers 52 while the daemon
// does not serve requests; a stripe group, file or instance word that
// names no such object, a range whose end lies before its start or a
// negative block is refused with 22 before the operation runs.
#include "qx/fs/FileHandlers.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/AclImage.h"
#include "qx/fs/Chown.h"
#include "qx/fs/SetQXfattr.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/SyncFile.h"
#include "qx/fs/FileMapped.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/RecLock/RecLock.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/xvfsFrame.h"

SizeChangeAnswers sizeChangeAnswers = {nullptr, nullptr};

namespace {

// A file's instance list is walked at most this far: a longer one is
// damaged, and the word is refused.
const int maxInstanceWalk = 1 << 20;

bool admitted(int32_t *resultP)
{
  if (xvfsDaemonActive())
    return true;
  *resultP = E_XVFS_STALE;
  return false;
}

// A request's byte range: a start that is not negative and an end not
// before it (an end of -1 reaches the end of the file).
bool rangeOf(const MBByteRange &r, ByteRange *outP)
{
  if (r.start < 0 || static_cast<uint64_t>(r.end) < static_cast<uint64_t>(r.start))
    return false;
  outP->start = static_cast<uint64_t>(r.start);
  outP->end = static_cast<uint64_t>(r.end);
  return true;
}

// The file lock of a size change.
Errno lockForSizeChange(FSOperation &op, OpenFile *ofP)
{
  if (sizeChangeAnswers.lock != nullptr)
  {
    Errno err = sizeChangeAnswers.lock(ofP);
    if (err != E_OK)
      return err;
  }
  return lockAsMetanode(op, ofP, 0x4001000);
}

// Rounds of a size change (file locks, sends to a metanode) before it
// ends with the last error: a run or a metanode that keeps moving does
// not keep the request forever.
const int kMaxSizeChangeTries = 10000;
// A change that keeps answering 310 stops here; the copy is made once.
const int kMaxSnapRounds = 4;

// Where a size change that the file lock refused with 254 (the file is
// in a data-shipping run whose node keeps its inode token) is sent: from
// a live client instance of the run, to the file's recorded metanode;
// a data-management caller's through any instance, to the node the token
// server names (235 while none is known or it names this node: the lock
// is tried again).  Any other instance: 254.
Errno forwardDestination(OpenInstance *oiP, bool dmCaller, NodeAddr *destP)
{
  OpenFile *ofP = oiP->ofP.get();
  if (oiP->dsOIState.dsInstanceType == dsClient && oiP->dsOIState.dsStale == 0)
  {
    *destP = MNodeMgr::metanodeOf(ofP);
    return E_OK;
  }
  if (!dmCaller)
    return E_DATA_SHIPPING;
  StripeGroup *sgP = ofP->sgP.get();
  NodeAddr mn;
  Errno err = queryMNodeAddr(sgP, static_cast<uint32_t>(ofP->getInodeNum()), ofP->getSnapId(), &mn);
  if (err != E_OK)
    return err;
  if (mn.value() == MN_NODE_UNKNOWN || mn == sgP->myAddr)
    return E_MNODE_REDIRECT;
  *destP = mn;
  return E_OK;
}

// One size change sent to a metanode: 235 or 254 (the metanode moved, or
// the run is still on) start again from the lock.
template <class Forward>
Errno forwardOnce(OpenInstance *oiP, bool dmCaller, Forward forward, bool *againP)
{
  NodeAddr dest;
  Errno err = forwardDestination(oiP, dmCaller, &dest);
  *againP = err == E_MNODE_REDIRECT;
  if (err != E_OK)
    return err;
  if (sizeChangeAnswers.forward != nullptr)
    err = sizeChangeAnswers.forward(dest);
  else
    err = forward(dest);
  *againP = err == E_MNODE_REDIRECT || err == E_DATA_SHIPPING;
  return err;
}

// Runs a size change under the file lock; after 310 (the snapshot copy
// was made and every lock given up) the file is locked again and the
// change repeated with its retried flag.  A file in a data-shipping run
// changes size only through a client instance of that run (with
// anyInstance, a data-management application's, through any instance):
// any other instance is answered 254 and nothing is sent anywhere.  When
// the run's node keeps the file's lock (254 from the lock itself) the
// change is sent whole to the metanode (forward) and the lock tried
// again while that answers 235 or 254.
template <class Change, class Forward>
Errno sizeChangeLocked(OpenInstance *oiP, bool anyInstance, Change change, Forward forward)
{
  OpenFile *ofP = oiP->ofP.get();
  FSOperation op;
  Errno err = op.CheckSGUse(ofP->sgP.get());
  int snapRounds = 0;
  for (int tries = 0; err == E_OK && tries < kMaxSizeChangeTries; tries++)
  {
    err = lockForSizeChange(op, ofP);
    if (err == E_DATA_SHIPPING)
    {
      bool again = false;
      Errno sent = forwardOnce(oiP, anyInstance, forward, &again);
      if (!again)
        return sent;
      err = E_OK;
      if (tries + 1 == kMaxSizeChangeTries)
        return sent;
      continue;
    }
    if (err != E_OK)
      break;
    if (!anyInstance && !dsInstanceMayResize(ofP->dsOFState, oiP->dsOIState))
    {
      op.relFileLock();
      err = E_DATA_SHIPPING;
      break;
    }
    err = change(op, snapRounds != 0 ? 1 : 0);
    if (err != E_SNAP_COPIED)
    {
      op.relFileLock();
      break;
    }
    // The operation gave every lock up.
    if (++snapRounds == kMaxSnapRounds)
      break;
    err = E_OK;
  }
  return err;
}

}  // namespace

Errno lockAsMetanode(FSOperation &op, OpenFile *ofP, int lockFlags)
{
  Errno err = op.getFileLock(ofP, lm_xw, 2, lockFlags);
  if (err != E_OK)
    return err;
  if (!mnodeStatusIs(ofP, MN_ACTIVE))
    (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  if (!mnodeStatusIs(ofP, MN_ACTIVE))
  {
    op.relFileLock();
    return E_NO_MNODE;
  }
  return E_OK;
}

StripeGroup *kernelStripeGroup(uint32_t w)
{
  StripeGroup *sgP = segmentObject<StripeGroup>(w);
  if (sgP == nullptr || StripeGroupCfg::getStripeGroup(sgP->sgUid) != sgP)
    return nullptr;
  return sgP;
}

OpenFile *kernelOpenFile(uint32_t w)
{
  OpenFile *ofP = segmentObject<OpenFile>(w);
  if (ofP == nullptr || ofP->get_magic() != CACHEOBJ_MAGIC || ofP->isCompact() || ofP->getHoldCount() <= 0)
    return nullptr;
  SharedHashTab *filesP = gblFS() != nullptr ? gblFS()->OpenFileHTP.get() : nullptr;
  if (filesP == nullptr || SharedHashTab::tableOf(ofP->getObjClass()) != filesP)
    return nullptr;
  return ofP;
}

OpenInstance *kernelOpenInstance(uint32_t w)
{
  OpenInstance *oiP = segmentObject<OpenInstance>(w);
  if (oiP == nullptr)
    return nullptr;
  OpenFile *ofP = kernelOpenFile(oiP->ofP.stored());
  if (ofP == nullptr)
    return nullptr;
  bool found = false;
  ofP->mutex.acquire();
  int n = 0;
  for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr && n < maxInstanceWalk; p = p->nextoiP.get(), n++)
    if (p == oiP)
    {
      found = true;
      break;
    }
  ofP->mutex.release();
  return found ? oiP : nullptr;
}

Errno PVXSetBuffg(OpenInstance *oiP, int32_t buffering)
{
  if (buffering < -1)
    return E_INVAL;
  FSOperation op;
  Errno err = op.CheckSGUse(oiP->ofP.get()->sgP.get());
  if (err != E_OK)
    return err;
  return oiP->changeBuffering(buffering);
}

Errno OpenFile::tossBuffers(const ByteRange &range)
{
  Errno err = AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = flushAllBuffers(FLUSH_FREE_SURPLUS | FLUSH_DISCARD | FLUSH_HAVE_FLAG | FLUSH_SKIP_INODE, range, nullptr,
                        nullptr, nullptr);
  ReleaseFlushFlag(0);
  return err;
}

Errno PVXAcquireBRT(OpenFile *ofP, const ByteRange &desired, const ByteRange &required, int mode)
{
  LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  return ofP->acquireBRT(desired, required, mode);
}

Errno PVXReleaseBRT(OpenFile *ofP, const ByteRange &range)
{
  LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  return ofP->releaseBRT(ofP->brl.stretch(range), 0);
}

void HandleMBFSyncFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBFSyncFileParms>(mbP);
  if (!admitted(&p->result))
    return;
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  ByteRange range;
  if (sgP == nullptr || p->inodeNum < 0 || !rangeOf(p->range, &range) ||
      sgP->isMetadataFileNumber(static_cast<uint32_t>(p->inodeNum), 0))
  {
    p->result = E_INVAL;
    return;
  }
  // An open named that is not one is refused; it must be of this file
  // to count (syncLockedFile).
  OpenInstance *oiP = nullptr;
  if (p->oiP.kernelForm() != 0)
  {
    oiP = kernelOpenInstance(p->oiP.kernelForm());
    if (oiP == nullptr)
    {
      p->result = E_INVAL;
      return;
    }
  }
  setQuotaFlags(p->quotaFlags);
  p->result = PVXSyncFile(sgP, p->inodeNum, p->syncFlags, range, oiP);
}

void HandleMBSetBuffgFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBSetBuffgFileParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  p->result = oiP == nullptr ? E_INVAL : PVXSetBuffg(oiP, p->buffering);
}

void HandleMBTossBuffers(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBTossBuffersParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  ByteRange range;
  p->result = ofP == nullptr || !rangeOf(p->range, &range) ? E_INVAL : ofP->tossBuffers(range);
}

void HandleMBAcquireBRT(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBAcquireBRTParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  ByteRange desired, required;
  // Whole granules of a file whose block size is known, the required
  // range within the desired one.
  if (ofP == nullptr || !rangeOf(p->desired, &desired) || !rangeOf(p->required, &required) ||
      p->mode > static_cast<uint32_t>(BRLock::sx) || ofP->brl.getGranul() <= 0 || !ofP->brl.aligned(desired) ||
      !ofP->brl.aligned(required) || desired.start > required.start || desired.end < required.end)
  {
    p->result = E_INVAL;
    return;
  }
  p->result = PVXAcquireBRT(ofP, desired, required, static_cast<int>(p->mode));
}

void HandleMBReleaseBRT(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBReleaseBRTParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  ByteRange range;
  // Rounding to whole granules needs the file's block size, except for
  // the whole file.
  if (ofP == nullptr || !rangeOf(p->range, &range) ||
      (ofP->brl.getGranul() <= 0 && (range.start != 0 || range.end != BR_INF)))
  {
    p->result = E_INVAL;
    return;
  }
  p->result = PVXReleaseBRT(ofP, range);
}

void HandleMBExpandLastBlock(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBExpandLastBlockParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  if (oiP == nullptr || p->offset < 0)
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  // The module names the block to expand in the record's offset word.
  p->result = PVXExpandLastBlock(oiP, p->offset);
}

void HandleMBRetrieveDiskAddr(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRetrieveDiskAddrParms>(mbP);
  if (!admitted(&p->result))
    return;
  static_assert(sizeof(fsDiskAddr) <= sizeof(p->repDiskAddr));
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  if (ofP == nullptr || p->blockNum < 0 || !ofP->metadata.isInodeValid())
  {
    p->result = E_INVAL;
    return;
  }
  // A word of 1 asks only for the block's indirect block to be cached.
  const bool wantAddr = p->unused != 1;
  fsDiskAddr da;
  da.setNULL();
  Errno err = ofP->metadata.retrieveDataBlockDiskAddr(p->blockNum, nullptr, wantAddr ? &da : nullptr, nullptr, 0);
  memset(p->repDiskAddr, 0, sizeof p->repDiskAddr);
  if (err == E_OK && wantAddr)
    memcpy(p->repDiskAddr, &da, sizeof da);
  p->result = err;
}

void HandleMBFTruncFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBFTruncFileParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  if (oiP == nullptr || p->newSize < 0 || p->checkSize > 1)
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  p->result = sizeChangeLocked(
    oiP, false,
    [&](FSOperation &op, int retried) {
      return PVXTrunc(&op, oiP, p->openFlags, p->newSize, static_cast<int>(p->checkSize), p->expectedSize,
                      retried);
    },
    [&](NodeAddr dest) {
      return MNodeMgr::FTruncFile(oiP->ofP.get(), dest, p->openFlags, p->newSize, static_cast<int>(p->checkSize),
                                  p->expectedSize, p->quotaFlags);
    });
}

void HandleMBFClearFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBFClearFileParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  if (oiP == nullptr || p->start < 0 || p->length < 0 || p->length > INT64_MAX - p->start)
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  const bool dmCaller = threadOpContext() > 3;
  p->result = sizeChangeLocked(
    oiP, dmCaller,
    [&](FSOperation &op, int retried) { return PVXClear(&op, oiP, p->openFlags, p->start, p->length, retried); },
    [&](NodeAddr dest) {
      return MNodeMgr::FClearFile(oiP->ofP.get(), dest, p->openFlags, p->start, p->length, p->quotaFlags);
    });
}

void HandleMBFPreAlloc(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBFPreAllocParms>(mbP);
  if (!admitted(&p->result))
    return;
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  if (oiP == nullptr)
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  p->result = PVXPreAlloc(oiP, p->openFlags, p->start, p->length);
}

namespace {

// The longest access control list a request may carry; the module copies
// a list into one buffer of the ephemeral pool.
const uint32_t maxPutAclBytes = 1u << 20;

// The bytes [w, w + len) of the shared segment, or null when the word is
// 0 or the span leaves the segment.
const uint8_t *segmentSpan(uint32_t w, uint32_t len)
{
  if (w == 0)
    return nullptr;
  if (SharedSegmentSwizzledSize != 0 &&
      (w < SharedSegmentKernelBase || w > SharedSegmentKernelMax || len > SharedSegmentKernelMax - w))
    return nullptr;
  return static_cast<const uint8_t *>(sxPtr(w));
}

}  // namespace

void HandleMBPutACL(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBPutACLParms>(mbP);
  if (!admitted(&p->result))
    return;
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  const uint32_t len = p->aclLen;
  if (sgP == nullptr || ofP == nullptr || ofP->sgP.get() != sgP || len < aclHeaderV1 || len > maxPutAclBytes)
  {
    p->result = E_INVAL;
    return;
  }
  // A short list sits in the record, a longer one in the module's copy.
  const uint8_t *srcP = len <= static_cast<uint32_t>(MB_ACL_AREA_BYTES) ? p->aclArea
                                                                         : segmentSpan(p->aclP.kernelForm(), len);
  if (srcP == nullptr)
  {
    p->result = E_INVAL;
    return;
  }
  // The module can still write the shared bytes: the list is checked and
  // stored from a copy of its own.
  std::unique_ptr<uint32_t[]> copy(new (std::nothrow) uint32_t[(len + 3) / 4]);
  if (copy == nullptr)
  {
    p->result = E_NOMEM;
    return;
  }
  memcpy(copy.get(), srcP, len);
  auto *aclP = reinterpret_cast<ACL *>(copy.get());
  // The list's first word is its length: it must be the request's.
  if (aclP->totalLen != len)
  {
    p->result = E_INVAL;
    return;
  }
  p->result = PVXPutACL(sgP, GenNum(p->genNum), ofP, aclP);
}

// The record's attributes are checked and copied before the operation
// runs: the module can still write the shared bytes, and its lengths and
// pointers are not trusted.  A count above 16, a name of 0 or more than
// 254 bytes, a value above 1022 bytes or a name or value that leaves the
// segment is refused with 22 and nothing changes.
void HandleMBSetXAttr(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBSetXAttrParms>(mbP);
  if (!admitted(&p->result))
    return;
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  const int n = p->nAttrs;
  if (sgP == nullptr || ofP == nullptr || ofP->sgP.get() != sgP || n < 0 || n > MB_XATTR_MAX)
  {
    p->result = E_INVAL;
    return;
  }
  struct Copy
  {
    char name[XAttrMaxNameLen];
    char value[XAttrMaxValueLen];
  };
  std::unique_ptr<Copy[]> copies(new (std::nothrow) Copy[n > 0 ? n : 1]);
  if (copies == nullptr)
  {
    p->result = E_NOMEM;
    return;
  }
  uint8_t ids[MB_XATTR_MAX];
  XAttrArg args[MB_XATTR_MAX];
  for (int i = 0; i < n; i++)
  {
    const qxxattrMB &a = p->values[i];
    const int32_t nameLen = a.nameLen, valueLen = a.valueLen;
    const uint8_t *nameP = nameLen > 0 && nameLen <= XAttrMaxNameLen
                             ? segmentSpan(a.nameP.kernelForm(), static_cast<uint32_t>(nameLen))
                             : nullptr;
    const uint8_t *valueP = valueLen > 0 && valueLen <= XAttrMaxValueLen
                              ? segmentSpan(a.valueP.kernelForm(), static_cast<uint32_t>(valueLen))
                              : nullptr;
    if (nameP == nullptr || valueLen > XAttrMaxValueLen || (valueLen > 0 && valueP == nullptr))
    {
      p->result = E_INVAL;
      return;
    }
    memcpy(copies[i].name, nameP, static_cast<size_t>(nameLen));
    if (valueLen > 0)
      memcpy(copies[i].value, valueP, static_cast<size_t>(valueLen));
    ids[i] = p->ids[i];
    args[i] = XAttrArg{copies[i].name, nameLen, copies[i].value, valueLen < 0 ? -1 : valueLen};
  }
  // Attributes are charged to no one's quota.
  setQuotaFlags(3);
  p->result = PVXSetXAttr(sgP, ofP, p->request, n, ids, args, p->option, p->flags);
}

// Once armed, every direct transfer waits in its handler, before it takes
// anything, until the point is disarmed (count -1), so that a test can
// kill the daemon while the module waits for one.
TriggerPoint holdDirectIO("holdDirectIO", "Hold direct transfers in their handler until disarmed");

void HandleMBDio(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDioParms>(mbP);
  if (!admitted(&p->result))
    return;
  if (holdDirectIO.goesOffStanding())
    while (holdDirectIO.isEnabled())
      Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdDirectIO trigger");
  p->transferred = 0;
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  // A file whose inode was never read has no block size to go by.
  if (ofP == nullptr || p->offset < 0 || !ofP->metadata.isInodeValid() ||
      ofP->metadata.getDataBytesPerFileBlock() <= 0)
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  uint32_t done = 0;
  // The caller's buffer lies in the host, reached only by the disk I/O
  // the module does for this transfer.
  p->result = ofP->doDirectio(p->dioOperation, p->offset, p->length,
                              reinterpret_cast<char *>(static_cast<uintptr_t>(p->userBuf)),
                              reinterpret_cast<cxiXmem_t *>(static_cast<uintptr_t>(p->xmem)), &done);
  p->transferred = done <= p->length ? done : 0;
}

void HandleMBIsFileMapped(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBIsFileMappedParms>(mbP);
  if (!admitted(&p->result))
    return;
  p->mapped = 1;
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  if (ofP == nullptr)
  {
    p->result = E_INVAL;
    return;
  }
  // The question needs the module's inode lock on the file; a failure
  // leaves it counted as mapped.
  if (ofP->inodeLk.lock_state == 0)
  {
    p->result = E_INVAL;
    return;
  }
  uint32_t mapped = 1;
  p->result = PVXIsFileMapped(ofP, &mapped);
  p->mapped = mapped;
}

void HandleMBByteRange(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBByteRangeParms>(mbP);
  // Not serving: the second result word says so, the first stays 0.
  if (!xvfsDaemonActive())
  {
    p->result2 = E_XVFS_STALE;
    return;
  }
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  ByteRange range;
  if (ofP == nullptr || !rangeOf(p->range, &range))
  {
    p->result = E_INVAL;
    return;
  }
  static_assert(sizeof p->acquireData == 12);
  // The fcntl token, for the module's record locks: kind 0 only tests it;
  // 5 (test a lock), 6 (set) and 7 (set and wait) acquire it with the
  // requester's sleeper and retry id as the data a holder's revoke sees;
  // 8 withdraws a request of that sleeper that a holder queued.
  const int mode = static_cast<int>(p->mode & 0xFF);
  const int kind = p->option;
  if (mode < 1 || mode > 2 || (kind != 0 && (kind < 5 || kind > 8)))
  {
    p->result = E_INVAL;
    return;
  }
  if (kind == 8)
  {
    uint64_t handle = 0;
    uint32_t seq = 0;
    memcpy(&handle, p->acquireData, sizeof handle);
    memcpy(&seq, p->acquireData + sizeof handle, sizeof seq);
    WithdrawRemoteRequest(ofP->sgP.get(), handle, seq);
    p->result = E_OK;
    return;
  }
  if (kind == 0)
  {
    ofP->mutex.acquire();
    p->result = tokenClient().rangeTest(&ofP->fcntlLk, ofP, range, mode);
    ofP->mutex.release();
    p->byteValue = p->result == E_OK ? static_cast<uint32_t>(mode) : 0;
    return;
  }
  const int flags = static_cast<int>(CTM_A_DONT_MULTICAST) |
                    (kind == 5 ? static_cast<int>(CTM_A_RECLOCK_GETLK)
                               : kind == 6 ? static_cast<int>(CTM_A_RECLOCK_SETLK) : 0);
  int newMode = 0;
  ByteRange granted = range;
  ofP->mutex.acquire();
  Errno err = tokenClient().rangeAcquire(&ofP->fcntlLk, ofP, mode, &newMode, flags, range, range, &granted,
                                         p->acquireData, sizeof p->acquireData, nullptr);
  ofP->mutex.release();
  p->byteValue = static_cast<uint32_t>(newMode);
  if (err == E_OK)
  {
    p->granted.start = static_cast<int64_t>(granted.start);
    p->granted.end = static_cast<int64_t>(granted.end);
  }
  p->result = err;
}

// The blocks a write of the module is about to change, copied into the
// newest snapshot first; the record's start and length words carry the
// first and the last block.  The module holds no lock of the file while
// it asks.
void HandleMBCopyDataOnWrite(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBCopyDataOnWriteParms>(mbP);
  if (!admitted(&p->result))
    return;
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  const FileUID id = fileUIDFrom(p->fileUID);
  if (sgP == nullptr || id.inodeNum < 0 || id.snapId != 0 || p->start < 0 || p->length < p->start ||
      sgP->isMetadataFileNumber(static_cast<uint32_t>(id.inodeNum), 0))
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  p->result = PVXCopyDataOnWrite(sgP, id, 0, p->start, p->length);
}

void registerFileHandlers()
{
  setXVFSHandler(4, HandleMBFClearFile);
  setXVFSHandler(6, HandleMBFTruncFile);
  setXVFSHandler(43, HandleMBFPreAlloc);
  setXVFSHandler(5, HandleMBFSyncFile);
  setXVFSHandler(13, HandleMBSetBuffgFile);
  setXVFSHandler(36, HandleMBTossBuffers);
  setXVFSHandler(38, HandleMBAcquireBRT);
  setXVFSHandler(86, HandleMBReleaseBRT);
  setXVFSHandler(41, HandleMBExpandLastBlock);
  setXVFSHandler(121, HandleMBRetrieveDiskAddr);
  setXVFSHandler(103, HandleMBCopyDataOnWrite);
  setXVFSHandler(45, HandleMBChown);
  setXVFSHandler(17, HandleMBSetQXfattrFile);
  setXVFSHandler(39, HandleMBPutACL);
  setXVFSHandler(52, HandleMBSetXAttr);
  setXVFSHandler(40, HandleMBDio);
  setXVFSHandler(96, HandleMBIsFileMapped);
  // 124 is 44 without the reply.
  setXVFSHandler(44, HandleMBByteRange);
}
