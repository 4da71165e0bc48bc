// The daemon's half of the DM attribute calls (dmAttrCalls.h).
#include "qx/dmapi/dmAttrCalls.h"

#include <stdlib.h>
#include <string.h>

#include "qx/disk/fserrlog.h"
#include "qx/dmapi/dmDataShip.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/tasking/TriggerPoint.h"
#endif
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"
#include "qx/tm/Conflict.h"

namespace {

// The application id of the DM attributes.
const int kDmAttrAppId = 1;
const int kNameLen = 8;

const char kBuiltin1[kNameLen] = {'_', 'K', 'O', 'V', 'A', 'Q', 'A', '1'};
const char kBuiltin2[kNameLen] = {'_', 'K', 'O', 'V', 'A', 'Q', 'A', '2'};

// The 2-bit states of a built-in attribute.
const int kStateAbsent = 0;
const int kStateInvalid = 1;
const int kStateZero = 2;

#ifdef KOVA_TEST_HOOKS
// Once armed, the next built-in attribute set stores the state no set
// stores, as a damaged inode would hold it.
TriggerPoint dmOpaqueStoreInvalid("dmOpaqueStoreInvalid", "Store the invalid state of a built-in DM attribute");
#endif

// The head of one record of the list get all writes (host byte order).
struct AttrListHead
{
  uint32_t next;  // distance to the next record, 0 in the last
  uint32_t zero;
  char name[kNameLen];
  uint32_t valueOffset;  // 24
  uint32_t valueLen;
};
static_assert(sizeof(AttrListHead) == 24);
const uint32_t kHeadLen = sizeof(AttrListHead);

uint32_t roundUp8(uint32_t n)
{
  return (n + 7) & ~7u;
}

int builtinState(OpenFile *ofP, int which)
{
  const uint8_t b = ofP->metadata.inode.placeBits;
  return which == 1 ? IB_dmOpaqueAttr1.get(b) : IB_dmOpaqueAttr2.get(b);
}

// The state of built-in `which`, EIO (logged) for the state never stored.
Errno readBuiltin(OpenFile *ofP, int which, int *stateP)
{
  *stateP = builtinState(ofP, which);
  if (*stateP != kStateInvalid)
    return E_OK;
  const uint8_t b = ofP->metadata.inode.placeBits;
  return dmCorruptRecord(ofP, 3, &b, 1);
}

void traceCall(const char *what, uint64_t sid, const dmHandleRec &h)
{
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0401, "%s: sid 0x%llX inode %llu generation 0x%08X", what,
          static_cast<unsigned long long>(sid), static_cast<unsigned long long>(h.inode.get()), h.generation);
}

// One record at `at` of the list, the value copied behind it.
void putRecord(char *buf, uint32_t at, const char *name, int nameLen, const char *value, uint32_t valueLen,
               bool last)
{
  AttrListHead head = {};
  head.next = last ? 0 : kHeadLen + roundUp8(valueLen);
  memset(head.name, ' ', kNameLen);
  memcpy(head.name, name, static_cast<size_t>(nameLen));
  head.valueOffset = kHeadLen;
  head.valueLen = valueLen;
  memcpy(buf + at, &head, kHeadLen);
  memcpy(buf + at + kHeadLen, value, valueLen);
  // The padding up to the next record is zero.
  const uint32_t end = at + kHeadLen + valueLen;
  if (!last)
    memset(buf + end, 0, roundUp8(valueLen) - valueLen);
}

// The ordinary attributes of the list read into the caller's buffers.
struct AttrList
{
  int count = 0;
  int returned = 0;
  char *names = nullptr;
  char *values = nullptr;
  int *nameLens = nullptr;
  int *valueLens = nullptr;
  int valueBytes = 0;

  ~AttrList()
  {
    free(names);
    free(values);
    free(nameLens);
    free(valueLens);
  }
};

Errno readOrdinary(OpenFile *ofP, uint32_t buflen, AttrList *lP)
{
  const int n = static_cast<int>(buflen / kHeadLen);
  lP->names = static_cast<char *>(malloc(buflen + 1));
  lP->values = static_cast<char *>(malloc(buflen + 1));
  lP->nameLens = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n + 1)));
  lP->valueLens = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n + 1)));
  if (lP->names == nullptr || lP->values == nullptr || lP->nameLens == nullptr || lP->valueLens == nullptr)
    return E_NOMEM;
  lP->count = n;
  int nameBytes = static_cast<int>(buflen);
  lP->valueBytes = static_cast<int>(buflen);
  return ofP->metadata.getAllAttrs(kDmAttrAppId, &lP->count, &lP->returned, lP->names, &nameBytes, lP->nameLens,
                                   lP->values, &lP->valueBytes, lP->valueLens);
}

// The records of the list; the estimate fits the buffer.
Errno writeList(OpenFile *ofP, const AttrList &l, const int states[2], char *buf)
{
  const int builtins = (states[0] != kStateAbsent ? 1 : 0) + (states[1] != kStateAbsent ? 1 : 0);
  uint32_t at = 0;
  const char *nameP = l.names;
  const char *valueP = l.values;
  for (int i = 0; i < l.returned; i++)
  {
    if (l.nameLens[i] < 1 || l.nameLens[i] > kNameLen)
      return dmCorruptRecord(ofP, 4, nameP, static_cast<uint32_t>(l.nameLens[i] > 0 ? l.nameLens[i] : 0));
    const uint32_t v = static_cast<uint32_t>(l.valueLens[i]);
    const bool last = i == l.returned - 1 && builtins == 0;
    putRecord(buf, at, nameP, l.nameLens[i], valueP, v, last);
    at += kHeadLen + roundUp8(v);
    nameP += l.nameLens[i];
    valueP += v;
  }
  int left = builtins;
  for (int which = 1; which <= 2; which++)
  {
    if (states[which - 1] == kStateAbsent)
      continue;
    const char value = static_cast<char>(states[which - 1] - kStateZero);
    putRecord(buf, at, which == 1 ? kBuiltin1 : kBuiltin2, kNameLen, &value, 1, --left == 0);
    at += kHeadLen + 8;
  }
  return E_OK;
}

Errno getAll(OpenFile *ofP, uint32_t buflen, char *buf, uint32_t *rlenP)
{
  int states[2];
  for (int which = 1; which <= 2; which++)
    if (Errno err = readBuiltin(ofP, which, &states[which - 1]); err != E_OK)
      return err;
  const int builtins = (states[0] != kStateAbsent ? 1 : 0) + (states[1] != kStateAbsent ? 1 : 0);
  uint64_t need = builtins == 0 ? 0 : 25u * builtins + 7;
  AttrList l;
  if (IB_dmOpaqueAttrSummary.get(ofP->metadata.inode.summaryBits) != 0)
  {
    if (Errno err = readOrdinary(ofP, buflen, &l); err != E_OK)
      return err;
    need += 31ull * static_cast<uint64_t>(l.count) + static_cast<uint64_t>(l.valueBytes);
  }
  *rlenP = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(need);
  if (need > buflen)
    return E_DM_2BIG;
  // Everything fitted, so every attribute was read.
  if (l.returned != l.count)
    return E_IO;
  return need == 0 ? E_OK : writeList(ofP, l, states, buf);
}

void HandleMBdmSetDmattr(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSetDmattrParm *>(mbP);
  const char *valueP = p->valueP != 0 ? static_cast<const char *>(fromKernelForm(p->valueP)) : nullptr;
  if (p->valueLen == 0 || p->valueLen > DM_MAX_ATTR_VALUE || valueP == nullptr)
    p->result = E_INVAL;
  else
    p->result = PVXdmSetDmattr(p->sid.get(), p->token, p->handle, p->attrName, valueP, p->valueLen, p->setDtime);
}

void HandleMBdmRemoveDmattr(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmRemoveDmattrParm *>(mbP);
  p->result = PVXdmSetDmattr(p->sid.get(), p->token, p->handle, p->attrName, nullptr, 0, p->setDtime);
}

void HandleMBdmGetDmattr(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetDmattrParm *>(mbP);
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  uint32_t rlen = 0;
  p->result = PVXdmGetDmattr(p->sid.get(), p->token, p->handle, p->attrName, bufP, bufP != nullptr ? p->bufLen : 0,
                             &rlen);
  p->retLen = rlen;
}

void HandleMBdmGetAllDmattr(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetAllDmattrParm *>(mbP);
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  uint32_t rlen = 0;
  p->result = PVXdmGetAllDmattr(p->sid.get(), p->handle, p->token, bufP != nullptr ? p->bufLen : 0, bufP, &rlen);
  p->retLen = rlen;
}

}  // namespace

int dmBuiltinAttr(const dmAttrName &name)
{
  if (memcmp(name.name, kBuiltin1, kNameLen) == 0)
    return 1;
  return memcmp(name.name, kBuiltin2, kNameLen) == 0 ? 2 : 0;
}

Errno dmCorruptRecord(OpenFile *ofP, int what, const void *bytes, uint32_t len)
{
  LogFSError(FSErrDmapiRecord, sgErrLogName(ofP->sgP.get()), "4 2 v", static_cast<int>(ofP->getInodeNum()), what,
             bytes, static_cast<int32_t>(len));
  return E_IO;
}

Errno dmSetOpaqueAttrs(OpenFile *ofP, int which, int state, uint32_t setCtime)
{
  FileMetadata &m = ofP->metadata;
  const InodeBits &field = which == 1 ? IB_dmOpaqueAttr1 : IB_dmOpaqueAttr2;
#ifdef KOVA_TEST_HOOKS
  if (dmOpaqueStoreInvalid.goesOff())
    state = kStateInvalid;
#endif
  if (field.get(m.inode.placeBits) != state)
    field.set(m.inode.placeBits, static_cast<unsigned>(state));
  if (setCtime != 0)
    m.newCtime();
  // Written before the call returns, also when nothing changed.
  m.setInodeDirty();
  return m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
}

Errno dmGetOneAttr(const dmAttrName &name, uint32_t *rlenP, uint32_t buflen, char *buf, OpenFile *ofP)
{
  if (const int which = dmBuiltinAttr(name); which != 0)
  {
    *rlenP = 1;
    int state = 0;
    if (Errno err = readBuiltin(ofP, which, &state); err != E_OK)
      return err;
    if (buflen == 0)
      return E_DM_2BIG;
    if (state == kStateAbsent)
      return E_NOENT;
    buf[0] = static_cast<char>(state - kStateZero);
    return E_OK;
  }
  if (IB_dmOpaqueAttrSummary.get(ofP->metadata.inode.summaryBits) == 0)
    return E_NOENT;
  XAttrArg a{name.name, kNameLen, buf, static_cast<int>(buflen)};
  Errno err = ofP->metadata.getAttrs(kDmAttrAppId, 1, &a);
  if (err != E_OK)
    return err;
  if (a.valueLen < 0)
    return E_NOENT;
  *rlenP = static_cast<uint32_t>(a.valueLen);
  return static_cast<uint32_t>(a.valueLen) > buflen ? E_DM_2BIG : E_OK;
}

Errno PVXdmSetDmattr(uint64_t sid, const dmToken &token, const dmHandleRec &h, const dmAttrName &name,
                     const char *buf, uint32_t buflen, uint32_t setCtime, uint32_t shipped)
{
  traceCall("PVXdmSetDmattr", sid, h);
  Errno err = shipped != 0 ? E_OK : dmCheckTokenRight(sid, token, h, DM_RIGHT_EXCL);
  if (err != E_OK)
    return err;
  if (buflen > DM_MAX_ATTR_VALUE || (buflen > 0 && buf == nullptr))
    return E_INVAL;
  const int which = dmBuiltinAttr(name);
  if (which != 0 && (buflen > 1 || (buflen == 1 && buf[0] != 0 && buf[0] != 1)))
    return E_DM_2BIG;
  dmFileOp f;
  dmDShipSetdmattr rec = {dmShipHead(sid, token, h), name, {}, setCtime, threadOpContext()};
  rec.valueLen.set(buflen);
  bool shippedThere = false;
  err = dmLockOrShip(f, h, dmFileWrite, lm_xw, shipped, {dmShipSetDmattr, &rec, sizeof rec, buf, buflen}, nullptr,
                     &shippedThere);
  if (err != E_OK || shippedThere)
    return err;
  if (which != 0)
    err = dmSetOpaqueAttrs(f.ofP, which, buflen == 0 ? kStateAbsent : kStateZero + buf[0], setCtime);
  else
  {
    XAttrArg a{name.name, kNameLen, const_cast<char *>(buf), buflen == 0 ? -1 : static_cast<int>(buflen)};
    const int flags = (setCtime != 0 ? XAttrSumCtime : 0) | (buflen != 0 ? XAttrSumDmOpaque : 0);
    err = f.ofP->metadata.setAttrs(kDmAttrAppId, flags, 1, &a);
  }
  // A new change time is for stat to show.
  if (setCtime != 0)
    f.unlockAndDropKernelAttrs();
  return err;
}

Errno PVXdmGetDmattr(uint64_t sid, const dmToken &token, const dmHandleRec &h, const dmAttrName &name, char *buf,
                     uint32_t buflen, uint32_t *rlenP)
{
  traceCall("PVXdmGetDmattr", sid, h);
  *rlenP = 0;
  Errno err = dmCheckTokenRight(sid, token, h, DM_RIGHT_SHARED);
  if (err != E_OK)
    return err;
  dmFileOp f;
  if ((err = f.lock(h, dmFileRead, lm_ro, dmReservedAttrCalls)) != E_OK)
    return err;
  return dmGetOneAttr(name, rlenP, buf != nullptr ? buflen : 0, buf, f.ofP);
}

Errno PVXdmGetAllDmattr(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t buflen, char *buf,
                        uint32_t *rlenP)
{
  traceCall("PVXdmGetAllDmattr", sid, h);
  *rlenP = 0;
  Errno err = dmCheckTokenRight(sid, token, h, DM_RIGHT_SHARED);
  if (err != E_OK)
    return err;
  dmFileOp f;
  if ((err = f.lock(h, dmFileRead, lm_ro, dmReservedAttrCalls)) != E_OK)
    return err;
  return getAll(f.ofP, buf != nullptr ? buflen : 0, buf, rlenP);
}

void dmRegisterAttrRequests()
{
  dmRequestHooks[kDmSetDmattr] = HandleMBdmSetDmattr;
  dmRequestHooks[kDmRemoveDmattr] = HandleMBdmRemoveDmattr;
  dmRequestHooks[kDmGetDmattr] = HandleMBdmGetDmattr;
  dmRequestHooks[kDmGetAllDmattr] = HandleMBdmGetAllDmattr;
}
