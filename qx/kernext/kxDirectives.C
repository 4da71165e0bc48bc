// The hint and directive buffer of the file-control call (see
// kxDirectives.h).  The attribute records run here; the hints and the
// data-shipping directives are handed to their functions once the buffer's
// records are known to be sound up to them.
#include "qx/kernext/kxDirectives.h"

#include <stddef.h>
#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxAttrRequests.h"
#include "qx/kernext/kxDataShip.h"
#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/kernext/kxHints.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

const Errno E_BUFFER_TOO_BIG = 7;
const Errno E_BAD_VERSION = 109;
const Errno E_NO_PERM = 1;
const int32_t kNoPermReason = 13;
// The daemon's attribute-change flags.
const int32_t kChangeReplication = 1;
const int32_t kChangePool = 2;
const int32_t kChangeRestripe = 4;

bool singleNodeModule()
{
  return multiNode == 0 || clusterType == 0;
}

// A record's fields in the kernel copy: the caller has checked that the
// record's length covers T.
template <class T>
T *recordAt(kovaFcntlHeader_t *bufP, uint32_t offset)
{
  return reinterpret_cast<T *>(reinterpret_cast<uint8_t *>(bufP) + offset);
}

// One attribute change gathered from the records 2005, 2006 and 2007 that
// follow each other.
struct AttrChange
{
  int32_t what = 0;
  int32_t restripe = 0;
  int32_t values[4] = {};  // meta, max meta, data, max data
  const char *poolP = nullptr;
  int32_t poolLen = 0;
};

class DirectiveWalk
{
 public:
  DirectiveWalk(KernelOperation *opP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, OpenInstance *oiP,
                kovaFcntlHeader_t *bufP, const ext_cred_t *credP)
      : opP(opP), nodeP(nodeP), vinfoP(vinfoP), oiP(oiP), bufP(bufP), credP(credP)
  {
  }
  Errno run(bool *copyBackP);

 private:
  Errno walk();
  Errno record(const kovaFcntlRecordHead &head);
  Errno remember(const kovaFcntlRecordHead &head);
  Errno gather(const kovaFcntlRecordHead &head);
  Errno sendChange();
  Errno getReplication();
  Errno getName(const kovaFcntlRecordHead &head);
  Errno dataShip();
  uint32_t nextType(const kovaFcntlRecordHead &head) const;
  int32_t *reasonOf(const kovaFcntlRecordHead &head);

  KernelOperation *opP;
  kovaNode_t *nodeP;
  BRIXVInfo *vinfoP;
  OpenInstance *oiP;
  kovaFcntlHeader_t *bufP;
  const ext_cred_t *credP;
  uint32_t total = 0;
  uint32_t at = 0;
  bool copyBack = false;
  AttrChange change;
  uint32_t startAt = 0, mapAt = 0, stopAt = 0;
};

Errno DirectiveWalk::run(bool *copyBackP)
{
  *copyBackP = false;
  total = bufP->totalLength;
  if (total < sizeof(kovaFcntlHeader_t))
    return E_INVAL;
  if (bufP->version != kFcntlVersion)
    return E_BAD_VERSION;
  Errno err = walk();
  if (err == E_OK)
    err = dataShip();
  if (err != E_OK)
  {
    bufP->errorOffset = at;
    copyBack = true;
  }
  *copyBackP = copyBack;
  return err;
}

Errno DirectiveWalk::walk()
{
  at = sizeof(kovaFcntlHeader_t);
  // What asks for the cluster is refused on a node alone in its own.
  if (at + sizeof(kovaFcntlRecordHead) <= total && singleNodeModule() &&
      clusterOnlyRecord(recordAt<kovaFcntlRecordHead>(bufP, at)->type))
    return E_BAD_VERSION;
  while (at < total)
  {
    if (total - at < sizeof(kovaFcntlRecordHead))
      return E_INVAL;
    const kovaFcntlRecordHead head = *recordAt<kovaFcntlRecordHead>(bufP, at);
    // A map's counts are read only when its fixed part is there.
    int32_t unit = 0, agents = 0;
    if (head.type == FCNTL_DATA_SHIP_MAP && head.length >= sizeof(kovaDataShipMapVariable_t) &&
        total - at >= sizeof(kovaDataShipMapVariable_t))
    {
      unit = recordAt<kovaDataShipMapVariable_t>(bufP, at)->partitionSize;
      agents = recordAt<kovaDataShipMapVariable_t>(bufP, at)->agentCount;
    }
    Errno err = checkDirectiveRecord(head, at, total, unit, agents);
    if (err == E_OK)
      err = record(head);
    if (err != E_OK)
      return err;
    at += head.length;
  }
  return E_OK;
}

Errno DirectiveWalk::record(const kovaFcntlRecordHead &head)
{
  switch (head.type)
  {
    case FCNTL_ACCESS_RANGE:
      return accessRangeHint(opP, nodeP, recordAt<kovaAccessRange_t>(bufP, at));
    case FCNTL_FREE_RANGE:
      return freeRangeHint(opP, nodeP, recordAt<kovaFreeRange_t>(bufP, at));
    case FCNTL_MULTIPLE_ACCESS_RANGE:
    {
      copyBack = true;
      kovaMultipleAccessRange_t *rP = recordAt<kovaMultipleAccessRange_t>(bufP, at);
      if (checkMultipleRangeCounts(rP->accessCount, rP->releaseCount) != 0)
        return E_INVAL;
      return multAccessRangeHint(opP, nodeP, oiP, rP);
    }
    case FCNTL_CLEAR_FILE_CACHE:
      return freeRangeHint(opP, nodeP, nullptr);
    case FCNTL_CANCEL_HINTS:
      return cancelHintsDirective(oiP);
    case FCNTL_DATA_SHIP_START: case FCNTL_DATA_SHIP_MAP: case FCNTL_DATA_SHIP_STOP:
      return remember(head);
    case FCNTL_SET_REPLICATION: case FCNTL_SET_STORAGE_POOL: case FCNTL_RESTRIPE:
      return gather(head);
    case FCNTL_GET_REPLICATION:
      copyBack = true;
      return getReplication();
    default:
      copyBack = true;
      return getName(head);
  }
}

Errno DirectiveWalk::remember(const kovaFcntlRecordHead &head)
{
  uint32_t *slotP = head.type == FCNTL_DATA_SHIP_START ? &startAt : head.type == FCNTL_DATA_SHIP_MAP ? &mapAt : &stopAt;
  if (*slotP != 0)
    return E_INVAL;
  if (head.type == FCNTL_DATA_SHIP_START)
  {
    const int32_t n = recordAt<kovaDataShipStart_t>(bufP, at)->numInstances;
    if (n < 1 || n > kFcntlMaxShipInstances)
      return E_INVAL;
  }
  *slotP = at;
  return E_OK;
}

// The type of the record after head's, 0 when none is there.
uint32_t DirectiveWalk::nextType(const kovaFcntlRecordHead &head) const
{
  const uint64_t next = static_cast<uint64_t>(at) + head.length;
  if (next + sizeof(kovaFcntlRecordHead) > total)
    return 0;
  return recordAt<kovaFcntlRecordHead>(bufP, static_cast<uint32_t>(next))->type;
}

int32_t *DirectiveWalk::reasonOf(const kovaFcntlRecordHead &head)
{
  if (head.type == FCNTL_SET_REPLICATION)
    return recordAt<kovaSetReplication_t>(bufP, at)->reason;
  if (head.type == FCNTL_SET_STORAGE_POOL)
    return recordAt<kovaSetStoragePool_t>(bufP, at)->reason;
  return recordAt<kovaRestripeData_t>(bufP, at)->reason;
}

Errno DirectiveWalk::gather(const kovaFcntlRecordHead &head)
{
  int32_t *reasonP = reasonOf(head);
  reasonP[0] = reasonP[1] = reasonP[2] = 0;
  copyBack = true;
  if (head.type == FCNTL_SET_REPLICATION)
  {
    const kovaSetReplication_t *r = recordAt<kovaSetReplication_t>(bufP, at);
    change.what |= kChangeReplication;
    change.values[0] = r->metaReplicas;
    change.values[1] = r->maxMetaReplicas;
    change.values[2] = r->dataReplicas;
    change.values[3] = r->maxDataReplicas;
  }
  else if (head.type == FCNTL_SET_STORAGE_POOL)
  {
    if (cxiIsSuperUser() == 0)
    {
      reasonP[0] = kNoPermReason;
      return E_NO_PERM;
    }
    // The name lies between offset 24 and the record's end, ended by its
    // NUL within the record and at most 255 characters long.
    const uint32_t room = head.length > sizeof(kovaSetStoragePool_t) ? head.length - sizeof(kovaSetStoragePool_t) : 0;
    const char *nameP = reinterpret_cast<const char *>(bufP) + at + sizeof(kovaSetStoragePool_t);
    const size_t len = room > 0 ? __builtin_strnlen(nameP, room) : 0;
    if (room > 0 && (len == room || len > static_cast<size_t>(kFcntlPoolNameMax)))
      return E_INVAL;
    change.what |= kChangePool;
    change.poolP = room > 0 ? nameP : nullptr;
    change.poolLen = room > 0 ? static_cast<int32_t>(len) + 1 : 0;
  }
  else
  {
    const int32_t word = restripeWord(recordAt<kovaRestripeData_t>(bufP, at)->flags);
    if (word == 0)
      return E_INVAL;
    change.what |= kChangeRestripe;
    change.restripe = word;
  }
  if (joinsAttrChange(head.type, nextType(head)))
    return E_OK;
  return sendChange();
}

// The gathered change, asked of the daemon once; its reason code of a
// failure goes to the record that made the call.
Errno DirectiveWalk::sendChange()
{
  qxfattrReasonCodeInfo rc = {};
  const AttrChange c = change;
  change = AttrChange();
  Errno err = kPVXSetQXfattr(opP, vinfoP, c.what, c.restripe, c.values[2], c.values[3], c.values[0], c.values[1],
                             c.poolLen, c.poolP, &rc, credP);
  if (err != E_OK)
  {
    const kovaFcntlRecordHead head = *recordAt<kovaFcntlRecordHead>(bufP, at);
    int32_t *reasonP = reasonOf(head);
    reasonP[0] = rc.reason;
    reasonP[1] = rc.value;
    reasonP[2] = rc.limit;
  }
  return err;
}

Errno DirectiveWalk::getReplication()
{
  kovaGetReplication_t *r = recordAt<kovaGetReplication_t>(bufP, at);
  if (nodeP->fileId.snapId == SNAPID_SNAPLINK)
  {
    r->metaReplicas = r->maxMetaReplicas = r->dataReplicas = r->maxDataReplicas = 1;
    r->status = 0;
    return E_OK;
  }
  int32_t values[4] = {}, flags = 0;
  Errno err = kPVXGetQXfattr(opP, nodeP->fileId, QXFATTR_REPLICATION, values, &flags, nullptr, nullptr);
  if (err != E_OK)
    return err;
  r->dataReplicas = values[0];
  r->maxDataReplicas = values[1];
  r->metaReplicas = values[2];
  r->maxMetaReplicas = values[3];
  r->status = flags;
  return E_OK;
}

Errno DirectiveWalk::getName(const kovaFcntlRecordHead &head)
{
  char *textP = reinterpret_cast<char *>(bufP) + at + sizeof(kovaFcntlRecordHead);
  int32_t len = static_cast<int32_t>(head.length - sizeof(kovaFcntlRecordHead));
  int32_t values[4] = {}, flags = 0;
  return kPVXGetQXfattr(opP, nodeP->fileId, static_cast<int>(head.type), values, &flags, &len, textP);
}

// The data-shipping directives the walk remembered: a start and a stop
// together are refused at the stop.
Errno DirectiveWalk::dataShip()
{
  if (startAt != 0 && stopAt != 0)
  {
    at = stopAt;
    return E_INVAL;
  }
  if (startAt != 0)
  {
    at = startAt;
    const kovaDataShipMapVariable_t *mapP = mapAt != 0 ? recordAt<kovaDataShipMapVariable_t>(bufP, mapAt) : nullptr;
    return dataShipStartDirective(opP, nodeP, oiP, recordAt<kovaDataShipStart_t>(bufP, startAt)->numInstances, mapP);
  }
  if (stopAt != 0)
  {
    at = stopAt;
    return dataShipStopDirective(opP, nodeP, oiP);
  }
  return E_OK;
}

}  // namespace

Errno kPVXFcntl(KernelOperation *opP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, OpenInstance *oiP,
                kovaFcntlHeader_t *bufP, bool *copyBackP, const ext_cred_t *credP)
{
  DirectiveWalk w(opP, nodeP, vinfoP, oiP, bufP, credP);
  return w.run(copyBackP);
}

Errno processFcntlRequest(KernelOperation *opP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, OpenInstance *oiP, void *dataP,
                          const ext_cred_t *credP)
{
  uint32_t total = 0;
  Errno err = cxiCopyIn(dataP, &total, sizeof total);
  if (err != E_OK)
    return err;
  if (total > kFcntlMaxBuffer)
    return E_BUFFER_TOO_BIG;
  // A copy shorter than the header is still looked at as one: the walk
  // refuses it by its length before reading anything else.
  const uint32_t bytes = total < sizeof(kovaFcntlHeader_t) ? sizeof(kovaFcntlHeader_t) : total;
  auto *bufP = static_cast<kovaFcntlHeader_t *>(cxiMallocPinned(bytes));
  if (bufP == nullptr)
    return E_NOMEM;
  __builtin_memset(bufP, 0, bytes);
  err = cxiCopyIn(dataP, bufP, total < sizeof total ? sizeof total : total);
  if (err == E_OK)
  {
    bufP->totalLength = total;
    bool copyBack = false;
    err = kPVXFcntl(opP, nodeP, vinfoP, oiP, bufP, &copyBack, credP);
    if (copyBack)
    {
      const Errno cerr = cxiCopyOut(bufP, dataP, total);
      if (cerr != E_OK)
        err = cerr;
    }
  }
  cxiFreePinned(bufP);
  return err;
}
