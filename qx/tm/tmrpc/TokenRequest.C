// Token request records: field-by-field wire forms and converters (see
// TokenRequest.h).
#include "qx/tm/tmrpc/TokenRequest.h"

#include "qx/tm/tmrpc/WireField.h"

const AcqFlagName AcqFlagNameTable[22] = {
  {CTM_A_GIVEUP, "GIVEUP"},
  {CTM_A_SECOND_TELL_REQUEST, "SECOND_TELL_REQUEST"},
  {CTM_A_RESET_STATE, "RESET_STATE"},
  {CTM_A_RELINQUISH, "RELINQUISH"},
  {CTM_A_RELEASE, "RELEASE"},
  {CTM_A_RECOVERY_REQ, "RECOVERY_REQ"},
  {CTM_A_NO_RELINQUISH, "NO_RELINQUISH"},
  {CTM_A_RECLOCK_GETLK, "RECLOCK_GETLK"},
  {CTM_A_RECLOCK_SETLK, "RECLOCK_SETLK"},
  {CTM_A_METANODE_ACQUIRE, "METANODE_ACQUIRE"},
  {CTM_A_METANODE_DO_REVOKE, "METANODE_DO_REVOKE"},
  {CTM_A_METANODE_FORCE, "METANODE_FORCE"},
  {CTM_A_DESIGNATED_MNODE_CHECK, "DESIGNATED_MNODE_CHECK"},
  {CTM_A_DONT_MULTICAST, "DONT_MULTICAST"},
  {CTM_A_OPLOCK_READER, "OPLOCK_READER"},
  {CTM_A_OPLOCK_WRITER, "OPLOCK_WRITER"},
  {CTM_A_MULTIRELEASE, "MULTIRELEASE"},
  {CTM_A_MULTIACQUIRE, "MULTIACQUIRE"},
  {CTM_A_BEING_DESTROYED, "BEING_DESTROYED"},
  {CTM_A_FOPEN_QUERY, "FOPEN_QUERY"},
  {CTM_A_BR_SHARE_EXCL, "BR_SHARE_EXCL"},
  {CTM_A_BR_DELETE_OLD_BR, "BR_DELETE_OLD_BR"},
};

namespace {

// The converted fields of each record.
const WireField kTokenIDFields[] = {{8, 4}, {12, 4}};
const WireField kRequestFields[] = {{16, 4}, {20, 4}, {32, 2}, {34, 2}, {36, 4}, {40, 8}, {48, 4}};
const WireField kRangeFields[] = {{0, 8}, {8, 8}};
const WireField kCopysetEntryFields[] = {{0, 2}, {8, 8}, {16, 8}, {24, 8}};
const WireField kCopysetRevokeEntryFields[] = {{0, 2}};
const WireField kReturnableObjectFields[] = {{0, 4}, {4, 2}, {6, 2}, {8, 4}};
const WireField krevokeEntryFields[] = {{0, 2}, {8, 8}};
const WireField kMultiRequestFields[] = {{0, 2}, {4, 4}, {8, 8}, {24, 4}, {28, 4}, {40, 8}, {48, 8}};
const WireField kChangeCacheReqFields[] = {{0, 2}, {2, 2}};
const WireField kactEntryFields[] = {{0, 4}, {4, 4}, {8, 4}};

void putTokenID(WireWriter &w, const TokenID_t &id)
{
  w.u32(id.key.w[0]);  // the file system id: as stored, never converted
  w.u32(id.key.w[1]);
  w.u32(id.key.w[2]);
  w.u32(id.key.w[3]);
  w.u8(id.majType);
  w.u8(id.minType);
  w.zero(2);
  w.u8(id.tokType);
  w.zero(3);
}

void getTokenID(WireReader &r, TokenID_t *idP)
{
  r.raw(&idP->key.w[0], 4);
  r.raw(&idP->key.w[1], 4);
  idP->key.w[2] = r.u32();
  idP->key.w[3] = r.u32();
  idP->majType = r.u8();
  idP->minType = r.u8();
  r.raw(idP->unused18, 2);
  idP->tokType = r.u8();
  r.raw(idP->unused21, 3);
}

}  // namespace

namespace {

// Room for `count` revoke entries after a head of `head` bytes.
bool entriesFit(int32_t count, int len, size_t head)
{
  const int64_t room = (len - static_cast<int64_t>(head)) / static_cast<int64_t>(sizeof(revokeEntry));
  return count >= 0 && static_cast<int64_t>(count) <= room;
}

}  // namespace

bool revokeRequestFits(const Request &r, int len)
{
  const int t = r.id.tokType;
  return t != objTypeNone && t < objTypeMax && t != objTypeBR && t != objTypeFcntl && revokeModeFits(t, r.mode) &&
         entriesFit(r.count, len, sizeof(Request));
}

bool rangeRevokeRequestFits(const RangeRequest &rr, int len)
{
  const Request &r = rr.request;
  return (r.id.tokType == objTypeBR || r.id.tokType == objTypeFcntl) && r.mode >= br_nl && r.mode <= br_xw &&
         rr.range.end >= rr.range.start && rr.desRange.end >= rr.desRange.start &&
         entriesFit(r.count, len, sizeof(RangeRequest));
}

int requestEncode(const Request &q, char *bufP)
{
  WireWriter w(bufP);
  w.bytes(q.domain, 8);
  putTokenID(w, q.id);
  w.u16(static_cast<uint16_t>(q.mode));
  w.u16(static_cast<uint16_t>(q.node));
  w.u32(q.flags);
  w.u64(static_cast<uint64_t>(q.seqNum));
  w.u32(static_cast<uint32_t>(q.count));
  w.u32(q.reserved);
  return w.length();
}

void requestDecode(const char *bufP, bool otherOrder, Request *qP)
{
  WireReader r(bufP, otherOrder);
  r.raw(qP->domain, 8);
  getTokenID(r, &qP->id);
  qP->mode = static_cast<int16_t>(r.u16());
  qP->node = static_cast<int16_t>(r.u16());
  qP->flags = r.u32();
  qP->seqNum = static_cast<int64_t>(r.u64());
  qP->count = static_cast<int32_t>(r.u32());
  r.raw(&qP->reserved, 4);
}

int rangeRequestEncode(const RangeRequest &q, char *bufP)
{
  int len = requestEncode(q.request, bufP);
  WireWriter w(bufP + len);
  putRange(w, q.range);
  putRange(w, q.desRange);
  w.bytes(q.callerData, RANGE_CALLER_DATA);
  return len + w.length();
}

void rangeRequestDecode(const char *bufP, bool otherOrder, RangeRequest *qP)
{
  requestDecode(bufP, otherOrder, &qP->request);
  WireReader r(bufP + sizeof(Request), otherOrder);
  getRange(r, &qP->range);
  getRange(r, &qP->desRange);
  r.raw(qP->callerData, RANGE_CALLER_DATA);
}

int multiRequestEncode(const MultiRequest &m, char *bufP)
{
  WireWriter w(bufP);
  w.u16(static_cast<uint16_t>(m.node));
  w.u8(m.mode);
  w.u8(m.marker);
  w.u32(m.flags);
  w.u64(static_cast<uint64_t>(m.seqNum));
  putTokenID(w, m.id);
  putRange(w, m.range);
  return w.length();
}

void multiRequestDecode(const char *bufP, bool otherOrder, MultiRequest *mP)
{
  WireReader r(bufP, otherOrder);
  mP->node = static_cast<int16_t>(r.u16());
  mP->mode = r.u8();
  mP->marker = r.u8();
  mP->flags = r.u32();
  mP->seqNum = static_cast<int64_t>(r.u64());
  getTokenID(r, &mP->id);
  getRange(r, &mP->range);
}

int revokeEntryEncode(const revokeEntry &e, char *bufP)
{
  WireWriter w(bufP);
  w.u16(static_cast<uint16_t>(e.node));
  w.u8(e.mode);
  w.zero(5);
  w.u64(static_cast<uint64_t>(e.seqNum));
  return w.length();
}

void revokeEntryDecode(const char *bufP, bool otherOrder, revokeEntry *eP)
{
  WireReader r(bufP, otherOrder);
  eP->node = static_cast<int16_t>(r.u16());
  eP->mode = r.u8();
  r.raw(eP->unused, 5);
  eP->seqNum = static_cast<int64_t>(r.u64());
}

void cnvTokenID_t(void *p)
{
  cnvFields(p, kTokenIDFields);
}

void cnvRequest(void *p)
{
  cnvFields(p, kRequestFields);
}

void cnvByteRangeData(void *p)
{
  cnvFields(p, kRangeFields);
}

void cnvCopysetEntry(void *p)
{
  cnvFields(p, kCopysetEntryFields);
}

void cnvCopysetRevokeEntry(void *p)
{
  cnvFields(p, kCopysetRevokeEntryFields);
}

void cnvReturnableObject(void *p)
{
  cnvFields(p, kReturnableObjectFields);
}

void cnvrevokeEntry(void *p)
{
  cnvFields(p, krevokeEntryFields);
}

void cnvMultiRequest(void *p)
{
  cnvFields(p, kMultiRequestFields);
}

void cnvChangeCacheReq(void *p)
{
  cnvFields(p, kChangeCacheReqFields);
}

void cnvactEntry(void *p)
{
  cnvFields(p, kactEntryFields);
}
