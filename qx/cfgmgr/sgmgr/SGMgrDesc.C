// The manager's side of the file system descriptor: only the manager
// writes it, raising its configuration version, and then sends it to the
// other nodes that mount the file system, which apply it when it is newer
// than theirs; changes flagged for a commit are committed once every node
// has them.  Also the lists of mounting nodes and the entry that makes
// this node act as the manager.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"
#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGNsdInfo.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const int SgmDescService = 2;
const int SgmDescVersion = 1;
const int MsgDescUpdate = 16;
const int MsgDescUpdateCommit = 30;
const int MsgMigrateLogs = 24;
const int MsgReinitAllocMap = 17;
const int MsgNsdUpdate = 19;
const int MsgRepWriteWait = 20;
// migrateLogs: the logs no node uses are repaired first.
const int MigrateRepairUnused = 0x2;
// Peers from this version on read the descriptor's newer form.
const int DescFormat1Version = 807;
const int ReplyFailure = 0x10000;

using Dests = SgmBcastDests;

// The other mounting nodes of a broadcast (only those of other clusters
// with remoteOnly); null when there are none, or with *errP set when they
// cannot be collected.  Every address starts as -1 (NodeAddr's default).
Dests *otherMountDests(SGMgrData *mgrP, Errno *errP, bool remoteOnly = false)
{
  auto *d = new (std::nothrow) Dests;
  *errP = d == nullptr ? E_NOMEM
          : remoteOnly ? mgrP->getRemoteMountDests(d->addrs, MaxNodesPerStripeGroup, &d->n)
                       : mgrP->getMountDests(d->addrs, MaxNodesPerStripeGroup, &d->n, false);
  if (d != nullptr && (*errP != E_OK || d->n == 0))
  {
    delete d;
    d = nullptr;
  }
  return d;
}

// One broadcast of the file system's uid and `len` more bytes (none
// when 0) to the destinations; a failure other than failed nodes panics
// the file system: 666.
Errno bcastOrPanic(StripeGroup *sgP, int type, Dests *d, const void *dataP, int len)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  const int uidLen = static_cast<int>(sizeof sgP->sgUid);
  int result = len > 0 ? qxcSendVa(ccP, QXC_SVC(SgmDescService, SgmDescVersion), type, d->n, d->addrs, d->replies,
                                   nullptr, uidLen, &sgP->sgUid, len, dataP, QXC_PL_END)
                       : qxcSendVa(ccP, QXC_SVC(SgmDescService, SgmDescVersion), type, d->n, d->addrs, d->replies,
                                   nullptr, uidLen, &sgP->sgUid, QXC_PL_END);
  Errno err = E_OK;
  if (result >= ReplyFailure)
  {
    Errno first = E_OK;
    for (int i = 0; i < d->n && first == E_OK; i++)
      first = d->replies[i].err;
    // The panic's reason is what a command's tool is told: the refusal,
    // never the failure count (traced instead).
    TRACE_X(TRACE_fs, 1, 0x4B2E0007, "bcastOrPanic: type %d to %d nodes: failures 0x%x, first err %d\n", type, d->n,
            static_cast<unsigned>(result), first);
    sgP->SGPanic(__FILE__, __LINE__, first != E_OK ? first : E_IO, 0, 0);
    err = E_PANIC;
  }
  qxcFreeReplyData(d->n, d->replies);
  return err;
}

const char *stateWord(int v)
{
  switch (v)
  {
    case 0: return "none";
    case 1: return "some";
    case 2: return "all";
    default: return "??";
  }
}

}  // namespace

namespace {

// The entries of `mounts` in order, less this node unless includeSelf
// and less the local cluster's nodes with remoteOnly: 231 away from the
// manager, 12 when they do not fit.
Errno copyMountDests(SGMgrData *mgrP, NodeAddr *destsP, int room, int *countP, bool includeSelf, bool remoteOnly)
{
  StripeGroup *sgP = mgrP->sgP;
  *countP = 0;
  if (!mgrP->isSGMgr() && !sgP->isPanicked())
    return E_NOT_MANAGER;
  ClusterConfiguration *ccP = remoteOnly ? sgP->homeClusterP.get() : nullptr;
  mgrP->mountListMutex.acquire();
  Errno err = E_OK;
  for (int i = 0; i < mgrP->mounts.count; i++)
  {
    NodeAddr a = mgrP->mounts.entries.get()[i].addr;
    if ((!includeSelf && a == sgP->myAddr) || (ccP != nullptr && ccP->isLocalNode(a)))
      continue;
    if (*countP >= room)
    {
      err = E_NOMEM;
      break;
    }
    destsP[(*countP)++] = a;
  }
  mgrP->mountListMutex.release();
  return err;
}

}  // namespace

Errno SGMgrData::getMountDests(NodeAddr *destsP, int room, int *countP, bool includeSelf)
{
  return copyMountDests(this, destsP, room, countP, includeSelf, false);
}

Errno SGMgrData::getRemoteMountDests(NodeAddr *destsP, int room, int *countP)
{
  return copyMountDests(this, destsP, room, countP, false, true);
}

Errno writeStripeGroupDesc(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  // Only the manager writes the descriptor.
  if (!mgrP->isSGMgr() && !sgP->isPanicked())
    return E_NOT_MANAGER;
  sgP->sgDesc.configVersion++;
  Errno err = sgP->sgDesc.writeSGDesc(sgP, 0);
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return E_PANIC;
  }
  return E_OK;
}

Errno bcast_desc_update(StripeGroup *sgP, int flags)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  Errno err = E_OK;
  Dests *d = otherMountDests(mgrP, &err);
  if (d == nullptr)
    return err;
  uint32_t uflags = static_cast<uint32_t>(flags);
  // A disk state change sends its commit while it still holds descMutex.
  const bool descHeld = sgP->descMutex.isLockedByCaller();
  if (uflags != 0)
  {
    if (!descHeld)
      sgP->descMutex.acquire();
    sgP->descUpdateFlags |= uflags;
    if (!descHeld)
      sgP->descMutex.release();
  }
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  int result = 0;
  Errno firstErr = E_OK;
  for (int format = 1; format >= 0; format--)
  {
    int size = sgP->sgDesc.calcSize(static_cast<unsigned>(format));
    auto *bufP = new (std::nothrow) char[static_cast<size_t>(size > 0 ? size : 1)];
    err = bufP == nullptr ? E_NOMEM : sgP->sgDesc.writeToBuf(bufP, size, size, static_cast<unsigned>(format));
    if (err != E_OK)
    {
      delete[] bufP;
      result = ReplyFailure;
      firstErr = err;
      break;
    }
    if (format == 1)
      result = qxcSendVa(ccP, QXC_SVC(SgmDescService, SgmDescVersion), MsgDescUpdate, d->n, d->addrs, d->replies, nullptr,
                         static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, 4, &uflags, size, bufP,
                         QXC_PL_MIN_VERSION, DescFormat1Version, QXC_PL_END);
    else
      result = qxcResendVa(ccP, QXC_SVC(SgmDescService, SgmDescVersion), MsgDescUpdate, d->n, d->addrs, d->replies,
                           static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, 4, &uflags, size, bufP, QXC_PL_END);
    delete[] bufP;
    if (format == 1)
      firstErr = d->replies[0].err;
    if (result < ReplyFailure)
      break;
  }
  if (result >= ReplyFailure)
  {
    sgP->SGPanic(__FILE__, __LINE__, firstErr != E_OK ? firstErr : E_IO, result, 0);
    err = E_PANIC;
  }
  else
  {
    err = E_OK;
    if (uflags != 0)
    {
      result = qxcSendVa(ccP, QXC_SVC(SgmDescService, SgmDescVersion), MsgDescUpdateCommit, d->n, d->addrs, d->replies,
                         nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, 4, &uflags, QXC_PL_END);
      if (result >= ReplyFailure)
      {
        sgP->SGPanic(__FILE__, __LINE__, d->replies[0].err != E_OK ? d->replies[0].err : E_IO, result, 0);
        err = E_PANIC;
      }
    }
  }
  qxcFreeReplyData(d->n, d->replies);
  if (uflags != 0)
  {
    if (!descHeld)
      sgP->descMutex.acquire();
    sgP->descUpdateFlags &= ~uflags;
    sgP->descUpdateCond.broadcast(E_OK);
    if (!descHeld)
      sgP->descMutex.release();
  }
  delete d;
  return err;
}

Errno writeSGDescAndBcast(StripeGroup *sgP, int flags)
{
  Errno err = writeStripeGroupDesc(sgP);
  if (err != E_OK)
    return err;
  err = bcast_desc_update(sgP, flags);
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return E_PANIC;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  const int32_t now[6] = {d.userFilesUnbalanced,    d.metaFilesUnbalanced, d.userFilesIllReplicated,
                          d.metaFilesIllReplicated, d.userFilesExposed,    d.metaFilesExposed};
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (memcmp(now, mgrP->lastExportedState, sizeof now) != 0 && sgMgrLayerCalls.eventsExporterActive())
  {
    char text[512];
    snprintf(text, sizeof text,
             "_event_ fsstatechange _fs_ %s _unbalanced_ _user_ %s _meta_ %s _illreplicated_ _user_ %s _meta_ %s "
             "_exposed_ _user_ %s _meta_ %s\n",
             sgP->getName(), stateWord(now[0]), stateWord(now[1]), stateWord(now[2]), stateWord(now[3]),
             stateWord(now[4]), stateWord(now[5]));
    sgMgrLayerCalls.exportEvent(text);
  }
  memcpy(mgrP->lastExportedState, now, sizeof now);
  return E_OK;
}

Errno writeSGDescAndBcastLogdata(StripeGroup *sgP)
{
  Errno err = writeStripeGroupDesc(sgP);
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  // Newer nodes learn log changes with the log assignment itself.
  if (mgrP->oldestDaemonVersion >= DescFormat1Version)
    return E_OK;
  Dests *d = otherMountDests(mgrP, &err);
  if (d == nullptr)
    return err;
  int size = sgP->sgDesc.calcSize(0);
  auto *bufP = new (std::nothrow) char[static_cast<size_t>(size > 0 ? size : 1)];
  err = bufP == nullptr ? E_NOMEM : sgP->sgDesc.writeToBuf(bufP, size, size, 0);
  if (err != E_OK)
  {
    delete[] bufP;
    delete d;
    return err;
  }
  uint32_t flags = 0;
  int result = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(SgmDescService, SgmDescVersion), MsgDescUpdate, d->n, d->addrs,
                         d->replies, nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, 4, &flags, size, bufP,
                         QXC_PL_VERSION_LIMIT, DescFormat1Version, QXC_PL_END);
  delete[] bufP;
  err = E_OK;
  for (int i = 0; i < d->n; i++)
  {
    int st = d->replies[i].status;
    if (st == QxcReply::success || st == QxcReply::node_failed || st == QxcReply::ver_mismatch)
      continue;
    sgP->SGPanic(__FILE__, __LINE__, d->replies[i].err != E_OK ? d->replies[i].err : E_IO, result, 0);
    err = E_PANIC;
    break;
  }
  qxcFreeReplyData(d->n, d->replies);
  delete d;
  return err;
}

Errno migrateLogs(StripeGroup *sgP, int flags)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (flags & MigrateRepairUnused)
  {
    Errno err = mgrP->repair_unused_logs();
    if (err != E_OK)
      return err;
  }
  Errno err = E_OK;
  Dests *d = otherMountDests(mgrP, &err);
  if (d == nullptr)
    return err;
  int result = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(SgmDescService, SgmDescVersion), MsgMigrateLogs, d->n,
                         d->addrs, d->replies, nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, QXC_PL_END);
  // A node that failed meanwhile is left to node recovery.
  if (result >= ReplyFailure)
    for (int i = 0; i < d->n && err == E_OK; i++)
      err = d->replies[i].err;
  qxcFreeReplyData(d->n, d->replies);
  delete d;
  return err;
}

Errno reinitAllocMaps(StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools)
{
  if (sgP->isPanicked())
    return E_PANIC;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (!mgrP->isSGMgr())
    return E_NOT_MANAGER;
  if (sgP->fsP.get() == nullptr)
    return E_NOTREADY;
  LOGASSERT_TEXT(inodeNum == 1 || inodeNum == 2, "!\"unexpected inode number in reinitAllocMaps\"");
  const SGPoolIdList none;
  if (pools == nullptr)
    pools = &none;
  // The other nodes' cached inodes of the map files are brought up to date
  // first: their rebuild, like this one, reads the file through it.
  Errno err = sgUpdateCalls.refreshMapFiles(sgP, inodeNum, pools);
  if (err == E_OK)
    err = sgUpdateCalls.reinitMapHere(sgP, inodeNum, pools);
  if (err != E_OK)
    return err;
  // Every other mounting node rebuilds its own copy the same way.
  Dests *d = otherMountDests(mgrP, &err);
  if (d == nullptr)
    return err;
  char buf[64];
  static_assert(sizeof buf >= 8 + 12 + 4 * SGPoolIdList::MaxPools);
  const uint32_t len = encodeReinitAllocMap(buf, sgP->sgUid, inodeNum, *pools);
  err = bcastOrPanic(sgP, MsgReinitAllocMap, d, buf + sizeof(DiskUID), static_cast<int>(len - sizeof(DiskUID)));
  delete d;
  return err;
}

Errno bcastAddedNsdInfoToRemotes(StripeGroup *sgP)
{
  const int nDisks = sgP->sgDesc.nDiskDataItems;
  if (nDisks <= 0)
    return E_OK;
  Errno err = E_OK;
  Dests *d = otherMountDests(SGMgrData::of(sgP), &err, true);
  if (d == nullptr)
    return err;
  char *bufP = nullptr;
  int len = 0;
  // The disks being added are those still being formatted.
  err = getSGNsdFromDiskConfig(sgP, true, nDisks, &bufP, &len);
  if (err == E_OK)
  {
    struct
    {
      uint32_t len;
    } head = {static_cast<uint32_t>(len)};
    ClusterConfiguration *ccP = sgP->homeClusterP.get();
    int result = qxcSendVa(ccP, QXC_SVC(SgmDescService, SgmDescVersion), MsgNsdUpdate, d->n, d->addrs, d->replies,
                           nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, 4, &head, len, bufP, QXC_PL_END);
    if (result >= ReplyFailure)
    {
      sgP->SGPanic(__FILE__, __LINE__, d->replies[0].err != E_OK ? d->replies[0].err : E_IO, result, 0);
      err = E_PANIC;
    }
    qxcFreeReplyData(d->n, d->replies);
  }
  free(bufP);
  delete d;
  return err;
}

Errno bcastWaitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP)
{
  Errno err = E_OK;
  auto *d = new (std::nothrow) Dests;
  if (d == nullptr)
    return E_NOMEM;
  err = SGMgrData::of(sgP)->getMountDests(d->addrs, MaxNodesPerStripeGroup - 1, &d->n, false);
  // This node wraps its own log too, last.
  if (err == E_OK)
  {
    d->addrs[d->n++] = sgP->myAddr;
    err = bcastOrPanic(sgP, MsgRepWriteWait, d, nullptr, 0);
  }
  delete d;
  return err;
}

Errno SGMgrInit(StripeGroup *sgP, int arg1, unsigned arg2)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  Errno err = mgrP->acquireMgrMutex();
  if (err == E_OK && mgrP->status != sgStateUnknown)
    err = mgrP->status == sgRecoveryFailed ? 225 : E_OK;
  else if (err == E_OK)
  {
    err = mgrP->sgm_op_start(2, 1);
    if (err == E_OK)
    {
      err = mgrP->sg_mgr_init(arg1, static_cast<int>(arg2), 0);
      mgrP->sgm_op_end(2, 1);
    }
  }
  mgrP->releaseMgrMutex();
  return err;
}
