// The data events of the read, write and truncate paths (kxDmDataEvent.h).
#include "qx/kernext/kxDmDataEvent.h"

#include <string.h>

#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/xattr/DmRegionAttr.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmDataEventOrphan.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxXAttr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

const uint32_t kRegionBytes = sizeof(dmRegionDisk);

// The region flag each data event matches.
uint32_t regionFlagOf(uint32_t type)
{
  return type == DM_EVENT_READ ? 0x1 : type == DM_EVENT_WRITE ? 0x2 : 0x4;
}

// Whether the file's summary says some region asks for the event.
bool summaryHas(uint8_t sum, uint32_t type)
{
  if (type == DM_EVENT_READ)
    return IB_dmReadEventSummary.get(sum) != 0;
  if (type == DM_EVENT_WRITE)
    return IB_dmWriteEventSummary.get(sum) != 0;
  return IB_dmTruncateEventSummary.get(sum) != 0;
}

struct DataEvent
{
  uint32_t type;
  KernelOperation *kopP;
  uint32_t dmFlags;
  kovaNode_t *nodeP;
  OpenFile *ofP;
  int64_t offset;   // as the caller gave it (the new size of a truncate)
  uint64_t length;
  dmHandleRec handle;
  // Of the last attempt.
  int64_t eventOffset = 0;
  uint64_t eventLength = 0;
  int64_t fileSize = 0;
  bool sizeRead = false;
};

bool needsSize(const DataEvent &d)
{
  return d.type == DM_EVENT_TRUNCATE || (d.dmFlags & DM_FLAG_CURRENT_SIZE) != 0;
}

// The file's regions (at most 32) into `out`, read with the file locked:
// *nP 0 when it has none.  A stored value that is not whole records, or
// more of them than a file may have, is EIO.
Errno readRegions(DataEvent &d, dmRegion *out, uint32_t *nP)
{
  *nP = 0;
  XAttrAccess reader;
  Errno err = reader.prepare(d.kopP, d.ofP);
  const char *valueP = nullptr;
  int len = -1;
  if (err == E_OK)
    err = reader.getattr(DmRegionAttrAppId, DmRegionAttrKey, DmRegionAttrKeyLen, &valueP, &len);
  if (err != E_OK || len <= 0)
    return err;
  if (len % kRegionBytes != 0 || static_cast<uint32_t>(len) / kRegionBytes > DM_MAX_MANAGED_REGIONS)
    return E_IO;
  const uint32_t n = static_cast<uint32_t>(len) / kRegionBytes;
  for (uint32_t i = 0; i < n; i++)
  {
    dmRegionDisk rec;
    memcpy(&rec, valueP + i * kRegionBytes, sizeof rec);
    out[i].offset = rec.offset.get();
    out[i].size = rec.size.get();
    out[i].flags = rec.flags.get();
    out[i].reserved = 0;
  }
  *nP = n;
  return E_OK;
}

// With the file locked: whether a region asks for the event over its
// range, which the size may move.
Errno decideLocked(DataEvent &d, bool *enabledP)
{
  const uint8_t sum = d.ofP->metadata.inode.summaryBits;
  if (needsSize(d))
  {
    d.fileSize = static_cast<int64_t>(d.ofP->metadata.inode.fileSize);
    d.sizeRead = true;
  }
  d.eventOffset = d.offset;
  d.eventLength = d.length;
  if (d.type == DM_EVENT_TRUNCATE)
  {
    d.eventOffset = d.offset < d.fileSize ? d.offset : d.fileSize;
    d.eventLength = 0;
  }
  else if ((d.dmFlags & DM_FLAG_CURRENT_SIZE) != 0)
    d.eventOffset = d.fileSize;
  *enabledP = false;
  if (!summaryHas(sum, d.type))
    return E_OK;
  dmRegion regions[DM_MAX_MANAGED_REGIONS];
  uint32_t n = 0;
  Errno err = readRegions(d, regions, &n);
  if (err != E_OK || n == 0)
    return err;
  const dmRegion range = {static_cast<uint64_t>(d.eventOffset), d.eventLength, regionFlagOf(d.type), 0};
  *enabledP = regionsOverlap(range, regions, n, true);
  return E_OK;
}

Errno decideData(void *ctxP, dmKxAttempt *aP)
{
  DataEvent &d = *static_cast<DataEvent *>(ctxP);
  const int lm = needsSize(d) ? lm_rf : lm_ro;
  Errno err = lockFileHeld(d.kopP, d.ofP, d.nodeP->fileId, lm, 0);
  bool enabled = false;
  if (err == E_OK)
  {
    err = decideLocked(d, &enabled);
    if (d.ofP->mutex.kAcquire() == E_OK)
    {
      unlockFileHeld(d.ofP, lm);
      d.ofP->mutex.release();
    }
  }
  if (err == E_DAEMON_DEATH)
    return err;
  // A file whose event state cannot be read raises its event when a
  // session takes it, and goes on when none does.
  aP->stateError = err != E_OK;
  aP->enabled = enabled || aP->stateError;
  if (!aP->enabled)
    return E_OK;
  return dmKxDispForEvent(d.kopP->getSGP(), d.type, &aP->loc);
}

void fillData(void *ctxP, MailboxHeader *mbP, const dmToken &token)
{
  const DataEvent &d = *static_cast<const DataEvent *>(ctxP);
  auto *boxP = reinterpret_cast<MBdmDataEventbox *>(mbP);
  // The caller's size bit, which a repeated request's orphan search
  // compares: a write at its own offset is matched by that offset.
  boxP->head.flags = d.dmFlags & DM_DATA_EVENT_APPEND;
  dmDataEventImage &e = boxP->element;
  e.base.type = d.type;
  e.base.token = token;
  e.base.sequence = token;
  e.base.nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
  e.handle = d.handle;
  e.offset.set(static_cast<uint64_t>(d.eventOffset));
  e.length.set(d.eventLength);
}

// A retried NFS request's event takes the outcome of its orphan: 1 when
// there is none, else the event's result.
Errno takeOrphan(DataEvent &d, int32_t *dmrcP, bool *sentP)
{
  dmOrphanSearchStatus status = dmOrphanNone;
  KernelMailbox *mbP = nullptr;
  Errno err = findOrphanDataEvent(d.type, d.handle, d.offset, d.length, d.dmFlags & DM_FLAG_CURRENT_SIZE, &status,
                                  &mbP);
  if (err != E_OK)
    return err;
  if (status == dmOrphanUnanswered)
    return E_DM_EVENT_TIMEDOUT;
  if (status != dmOrphanAnswered || mbP == nullptr)
    return 1;
  *sentP = true;
  auto *boxP = reinterpret_cast<MBdmDataEventbox *>(static_cast<MailboxHeader *>(mbP));
  const int32_t st = __atomic_load_n(&boxP->head.status, __ATOMIC_ACQUIRE);
  if ((d.dmFlags & DM_FLAG_CURRENT_SIZE) != 0)
  {
    d.fileSize = static_cast<int64_t>(boxP->element.offset.get());
    d.sizeRead = true;
  }
  if (dmrcP != nullptr)
    *dmrcP = boxP->head.dmrc;
  err = st != dmEbReplyReceived                        ? E_DM_FAILED
        : boxP->head.response == DM_RESP_CONTINUE ? E_OK
        : boxP->head.response == DM_RESP_ABORT    ? E_DM_ABORT
                                                  : E_DM_FAILED;
  mbP->kFree();
  return err;
}

}  // namespace

Errno dmEventFailure(Errno err, int32_t dmrc)
{
  if (err == E_DM_ABORT && dmrc > 0 && PelixToVorixErrno(dmrc) == dmrc)
    return dmrc;
  return err;
}

Errno dmRdWrEvent(uint32_t type, KernelOperation *kopP, uint32_t dmFlags, kovaVfsData_t *vfsP, kovaNode_t *nodeP,
                  OpenFile *ofP, int64_t offset, int64_t length)
{
  if (!dmKxEventsOn(kopP))
    return E_OK;
  int32_t dmrc = 0;
  Errno err = dmGenerateDataEvent(type, kopP, dmFlags, vfsP, nodeP, ofP, offset, static_cast<uint64_t>(length), &dmrc,
                                  nullptr, nullptr, nullptr);
  return err == E_OK ? E_OK : dmEventFailure(err, dmrc);
}

Errno dmGenerateDataEvent(uint32_t type, KernelOperation *kopP, uint32_t dmFlags, kovaVfsData_t *vfsP,
                          kovaNode_t *nodeP, OpenFile *ofP, int64_t offset, uint64_t length, int32_t *dmrcP,
                          int32_t *timeoutCounterP, int64_t *fileSizeP, int *fileSizeValidP)
{
  if (type != DM_EVENT_READ && type != DM_EVENT_WRITE && type != DM_EVENT_TRUNCATE)
    kAssertFailed("qx/kernext/kxDmDataEvent", __LINE__, "Invalid event type");
  if (type != DM_EVENT_WRITE && (dmFlags & DM_FLAG_CURRENT_SIZE) != 0)
    kAssertFailed("qx/kernext/kxDmDataEvent", __LINE__,
                  "(eventType == DM_EVENT_WRITE) || !(dmFlags & 0x0004)");
  if (kopP->getSGP() == nullptr || vfsP == nullptr || nodeP == nullptr || ofP == nullptr)
    kAssertFailed("qx/kernext/kxDmDataEvent", __LINE__, "sgP != NULL");
  DataEvent d{type, kopP, dmFlags, nodeP, ofP, offset, length, {}};
  memcpy(&d.handle.fsId, &vfsP->sgUid, sizeof d.handle.fsId);
  d.handle.inode.set(static_cast<uint64_t>(static_cast<int64_t>(nodeP->fileId.inodeNum)));
  d.handle.generation = HostToBe32(nodeP->fileId.gen.get());
  int32_t ownDmrc = 0;
  int32_t *rcP = dmrcP != nullptr ? dmrcP : &ownDmrc;
  const bool forced = (dmFlags & DM_FLAG_FORCED_ASYNC) != 0;
  const bool timed = !forced && (dmFlags & DM_FLAG_TIMEOUT) != 0;
  bool sent = false;
  Errno err = 1;
  if (timed)
    err = takeOrphan(d, rcP, &sent);
  if (err == 1)
  {
    dmKxEvent ev;
    ev.kopP = kopP;
    ev.type = type;
    ev.mode = forced ? dmKxForcedAsync : dmKxSync;
    ev.code = forced ? kDmDataEventASync : kDmDataEventSync;
    ev.boxSize = sizeof(MBdmDataEventbox);
    ev.dmFlags = dmFlags;
    ev.dmrcP = rcP;
    ev.timeoutCounterP = timeoutCounterP;
    ev.noSession = E_DM_NO_DATA_DISP;
    ev.decide = decideData;
    ev.fill = fillData;
    ev.ctxP = &d;
    ev.sgIdP = &d.handle.fsId;
    err = dmKxSendEvent(ev);
    sent = ev.sent;
  }
  if (fileSizeP != nullptr)
    *fileSizeP = d.fileSize;
  if (fileSizeValidP != nullptr)
    *fileSizeValidP = err == E_OK && ((type == DM_EVENT_TRUNCATE && d.sizeRead && !sent) ||
                                      ((dmFlags & DM_FLAG_CURRENT_SIZE) != 0 && (d.sizeRead || sent)))
                          ? 1
                          : 0;
  return err;
}
