// The event lists of files (dmEventListCalls.h).
#include "qx/dmapi/dmEventListCalls.h"

#include "qx/classes/basic/BigEndian.h"
#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/dmDataShip.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"
#include "qx/tm/Conflict.h"

namespace {

const int kBookkeepingAppId = 2;
const char kListKey[] = "eventlist";
const int kListKeyLen = 9;

const uint32_t kAllEvents = 0x7FFFFFu;
const unsigned kNoOwnList = 0, kStoredList = 1, kEmptyList = 2, kFullList = 3;
const uint32_t kReadBit = 1u << 16, kWriteBit = 1u << 17, kTruncateBit = 1u << 18;
const uint32_t kOwnListTypes = 23, kRegionListTypes = 3;

// A file system's handle: its id, inode 0, any generation.
bool fsHandle(const dmHandleRec &h)
{
  return h.inode.get() == 0 && h.generation == 0xFFFFFFFFu;
}

void HandleMBdmSetEventlist(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSetEventlistParm *>(mbP);
  if (fsHandle(p->handle) && dmSGEventListHooks.set == nullptr)
    mbNotSupported(mbP);
  else if (fsHandle(p->handle))
    p->result = dmSGEventListHooks.set(p->sid.get(), p->handle.fsId, p->eventSet);
  else
    p->result = PVXdmSetFEEventlist(p->sid.get(), p->handle, p->eventSet, p->token);
}

void HandleMBdmGetEventlist(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetEventlistParm *>(mbP);
  uint32_t list = 0, nelem = 0;
  if (fsHandle(p->handle) && dmSGEventListHooks.get == nullptr)
  {
    mbNotSupported(mbP);
    return;
  }
  if (fsHandle(p->handle))
    p->result = dmSGEventListHooks.get(p->sid.get(), p->handle.fsId, &list, &nelem);
  else
    p->result = PVXdmGetFEEventlist(p->sid.get(), p->handle, p->token, &list, &nelem);
  p->eventSet = list;
  p->nelem = nelem;
}

void traceCall(const char *what, uint64_t sid, const dmHandleRec &h, uint32_t list, Errno err)
{
  TRACE_X(TRACE_dmapi, 2, 0x1E0E2301, "%s: sid 0x%llX inode %llu generation 0x%08X eventlist 0x%X: err %d", what,
          static_cast<unsigned long long>(sid), static_cast<unsigned long long>(h.inode.get()), h.generation, list,
          err);
}

}  // namespace

Errno dmSetFileEventList(OpenFile *ofP, uint32_t list)
{
  FileMetadata &m = ofP->metadata;
  const uint32_t events = list & kAllEvents;
  const unsigned summary = events == 0 ? kEmptyList : events == kAllEvents ? kFullList : kStoredList;
  Errno err = E_OK;
  if (summary == kStoredList)
  {
    // The whole word as the caller gave it, big-endian; storing it makes
    // the summary 1.
    uint8_t value[4];
    StoreBe32(value, list);
    XAttrArg a{kListKey, kListKeyLen, reinterpret_cast<char *>(value), 4};
    err = m.setAttrs(kBookkeepingAppId, XAttrSumDmEventList, 1, &a);
  }
  else if (IB_dmEventListSummary.get(m.inode.summaryBits) == kStoredList)
  {
    XAttrArg a{kListKey, kListKeyLen, nullptr, -1};
    err = m.setAttrs(kBookkeepingAppId, 0, 1, &a);
  }
  if (err != E_OK || IB_dmEventListSummary.get(m.inode.summaryBits) == summary)
    return err;
  IB_dmEventListSummary.set(m.inode.summaryBits, summary);
  m.setInodeDirtyAndVerify(1);
  return m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
}

Errno dmGetFileEventList(OpenFile *ofP, uint32_t *listP, bool *ownP)
{
  FileMetadata &m = ofP->metadata;
  const uint8_t sum = m.inode.summaryBits;
  const unsigned own = IB_dmEventListSummary.get(sum);
  *ownP = own != kNoOwnList;
  uint32_t list = own == kFullList ? kAllEvents : 0;
  Errno err = E_OK;
  if (own == kStoredList)
  {
    uint8_t value[8] = {};
    XAttrArg a{kListKey, kListKeyLen, reinterpret_cast<char *>(value), static_cast<int>(sizeof value)};
    err = m.getAttrs(kBookkeepingAppId, 1, &a);
    if (err == E_OK && a.valueLen >= 0 && a.valueLen != 4)
      err = dmCorruptRecord(ofP, 2, value, a.valueLen < 8 ? static_cast<uint32_t>(a.valueLen) : 8);
    if (err == E_OK && a.valueLen == 4)
      list = LoadBe32(value);
  }
  list &= ~(kReadBit | kWriteBit | kTruncateBit);
  list |= (IB_dmReadEventSummary.get(sum) != 0 ? kReadBit : 0) | (IB_dmWriteEventSummary.get(sum) != 0 ? kWriteBit : 0) |
          (IB_dmTruncateEventSummary.get(sum) != 0 ? kTruncateBit : 0);
  *listP = list;
  return err;
}

Errno PVXdmSetFEEventlist(uint64_t sid, const dmHandleRec &h, uint32_t list, const dmToken &token,
                          uint32_t shipped)
{
  Errno err = shipped != 0 ? E_OK : dmCheckTokenRight(sid, token, h, DM_RIGHT_EXCL);
  dmFileOp f;
  dmDShipSetfeeventlist rec = {dmShipHead(sid, token, h), list, threadOpContext()};
  bool shippedThere = false;
  if (err == E_OK)
    err = dmLockOrShip(f, h, dmFileWrite, lm_xw, shipped, {dmShipSetEventlist, &rec, sizeof rec, nullptr, 0},
                       nullptr, &shippedThere);
  if (err == E_OK && !shippedThere)
    err = dmSetFileEventList(f.ofP, list);
  traceCall("PVXdmSetFEEventlist", sid, h, list, err);
  return err;
}

Errno PVXdmGetFEEventlist(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t *listP,
                          uint32_t *nelemP)
{
  *listP = 0;
  *nelemP = 0;
  Errno err = dmCheckTokenRight(sid, token, h, DM_RIGHT_SHARED);
  dmFileOp f;
  if (err == E_OK)
    err = f.lock(h, dmFileRead, lm_ro, dmReservedAttrCalls);
  bool own = false;
  if (err == E_OK)
    err = dmGetFileEventList(f.ofP, listP, &own);
  if (err == E_OK)
    *nelemP = own ? kOwnListTypes : kRegionListTypes;
  traceCall("PVXdmGetFEEventlist", sid, h, *listP, err);
  return err;
}

dmSGEventListCalls dmSGEventListHooks;

void dmRegisterEventListRequests()
{
  dmRequestHooks[kDmSetEventList] = HandleMBdmSetEventlist;
  dmRequestHooks[kDmGetEventList] = HandleMBdmGetEventlist;
}
