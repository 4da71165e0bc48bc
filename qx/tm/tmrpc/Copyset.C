// Reply records of the token protocol: export, import and copyset building
// (see Copyset.h).
#include "qx/tm/tmrpc/Copyset.h"

#include "qx/tm/tmrpc/WireField.h"

namespace {

bool otherOrder(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

// The head and, when the head is whole, whether `need` bytes are there for
// a record of `kind`: *fullP says the body may be read.
Errno importHead(ReturnableObject *headP, const char *bufP, int len, const NodeChar *ncP,
                 int16_t kind, int need, int *usedP, bool *fullP)
{
  *fullP = false;
  Errno err = headP->roImport(bufP, len, ncP, usedP);
  if (err != E_OK || *usedP < RO_WIRE || headP->kind != kind)
    return err;
  if (len < need)
    return E_INVAL;
  *fullP = true;
  return E_OK;
}

// The head, count and flag of an exported copyset, with the entries
// checked to lie within the buffer and the 4096-entry array.  An error
// reply (a bare code) carries no copyset: *countP 0, *usedP 4.
Errno importCount(ReturnableObject *headP, const char *bufP, int len, const NodeChar *ncP, int entryWire,
                  int32_t *countP, uint8_t *flagP, int *usedP)
{
  *countP = 0;
  *flagP = 0;
  Errno err = headP->roImport(bufP, len, ncP, usedP);
  if (err != E_OK || *usedP < RO_WIRE)
    return err;
  if (len < CS_WIRE_HEAD)
    return E_INVAL;
  WireReader r(bufP + RO_WIRE, otherOrder(ncP));
  int32_t count = static_cast<int32_t>(r.u32());
  uint8_t flag = r.u8();
  if (count < 0 || count > CS_MAX_ENTRIES ||
      static_cast<int64_t>(count) * entryWire > len - CS_WIRE_HEAD)
    return E_INVAL;
  *countP = count;
  *flagP = flag;
  *usedP = CS_WIRE_HEAD + count * entryWire;
  return E_OK;
}

}  // namespace

// ---- ReturnableObject

int ReturnableObject::roExport(char *bufP) const
{
  WireWriter w(bufP);
  w.u32(static_cast<uint32_t>(roRC));
  w.u16(static_cast<uint16_t>(mode));
  w.u16(static_cast<uint16_t>(kind));
  w.u32(node);
  return w.length();
}

Errno ReturnableObject::roImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  WireReader r(bufP, otherOrder(ncP));
  if (len < 4)
    return E_INVAL;
  roRC = static_cast<int32_t>(r.u32());
  if (len < RO_WIRE)
  {
    *usedP = 4;  // an error reply: the bare code
    return E_OK;
  }
  mode = static_cast<int16_t>(r.u16());
  kind = static_cast<int16_t>(r.u16());
  node = r.u32();
  if (ncP != nullptr && ncP->clusterIdx >= 0)
    setciReturnableObject(this, ncP);
  *usedP = RO_WIRE;
  return E_OK;
}

void remapReturnableObject(ReturnableObject *)
{
}

void setciReturnableObject(ReturnableObject *roP, const NodeChar *ncP)
{
  if (roP->node < NODEADDR_RESERVED)
    roP->node = (roP->node & 0x00FFFFFFu) | (static_cast<uint32_t>(ncP->clusterIdx) << 24);
}

// ---- ReturnableRange, ReturnableRangeRevoke

int ReturnableRange::rrExport(char *bufP) const
{
  int len = head.roExport(bufP);
  WireWriter w(bufP + len);
  putRange(w, range);
  return len + w.length();
}

Errno ReturnableRange::rrImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  bool full;
  Errno err = importHead(&head, bufP, len, ncP, RO_KIND_RANGE, RR_WIRE, usedP, &full);
  if (err != E_OK || !full)
    return err;
  WireReader r(bufP + RO_WIRE, otherOrder(ncP));
  getRange(r, &range);
  *usedP = RR_WIRE;
  return E_OK;
}

int ReturnableRangeRevoke::rrrExport(char *bufP) const
{
  int len = head.roExport(bufP);
  WireWriter w(bufP + len);
  putRange(w, range);
  w.u64(static_cast<uint64_t>(seqNum));
  return len + w.length();
}

Errno ReturnableRangeRevoke::rrrImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  bool full;
  Errno err = importHead(&head, bufP, len, ncP, RO_KIND_RANGE_REVOKE, RRR_WIRE, usedP, &full);
  if (err != E_OK || !full)
    return err;
  WireReader r(bufP + RO_WIRE, otherOrder(ncP));
  getRange(r, &range);
  seqNum = static_cast<int64_t>(r.u64());
  *usedP = RRR_WIRE;
  return E_OK;
}

// ---- ReturnableSeq, ReturnableMultiAcquire

int ReturnableSeq::rsExport(char *bufP) const
{
  int len = head.roExport(bufP);
  WireWriter w(bufP + len);
  for (int64_t s : seqNums)
    w.u64(static_cast<uint64_t>(s));
  w.u8(opIndex);
  return len + w.length();
}

Errno ReturnableSeq::rsImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  bool full;
  Errno err = importHead(&head, bufP, len, ncP, RO_KIND_SEQ, RS_WIRE, usedP, &full);
  if (err != E_OK || !full)
    return err;
  WireReader r(bufP + RO_WIRE, otherOrder(ncP));
  for (int64_t &s : seqNums)
    s = static_cast<int64_t>(r.u64());
  opIndex = r.u8();
  *usedP = RS_WIRE;
  return E_OK;
}

int ReturnableMultiAcquire::rmaExport(char *bufP)
{
  head.kind = RO_KIND_MULTI_ACQUIRE;
  int len = head.roExport(bufP);
  WireWriter w(bufP + len);
  for (const multiEntry &e : entries)
  {
    w.u64(static_cast<uint64_t>(e.seqNum));
    w.u8(e.mode);
    w.zero(7);
  }
  return len + w.length();
}

Errno ReturnableMultiAcquire::rmaImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  bool full;
  Errno err = importHead(&head, bufP, len, ncP, RO_KIND_MULTI_ACQUIRE, RMA_WIRE, usedP, &full);
  if (err != E_OK || !full)
    return err;
  WireReader r(bufP + RO_WIRE, otherOrder(ncP));
  for (multiEntry &e : entries)
  {
    e.seqNum = static_cast<int64_t>(r.u64());
    e.mode = r.u8();
    r.raw(e.unused, 7);
  }
  *usedP = RMA_WIRE;
  return E_OK;
}

// ---- Copyset

Copyset::Copyset()
{
  head = ReturnableObject{0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  rsvd21[0] = rsvd21[1] = rsvd21[2] = 0;
  csHolders.hbInit(0, 0);
  csClear();
}

void Copyset::csClear()
{
  head.roRC = ST_COPYSET;
  head.kind = RO_KIND_COPYSET;
  csCount = 0;
  csFlag = 0;
}

void Copyset::csAdd(int node)
{
  if (csHolders.hbIsMember(static_cast<int16_t>(node)))
    return;
  LOGASSERT_TEXT(csCount < CS_MAX_ENTRIES, "csAdd: csCount too large\n");
  CopysetEntry &e = csEntries[csCount++];
  e = CopysetEntry{};
  e.node = static_cast<int16_t>(node);
  e.mode = 0;
  e.seqNum = -1;
  csHolders.hbAdd(node);
}

void Copyset::csAddClient(const ClientNode *cliP, int tokType)
{
  LOGASSERT_TEXT(csCount < CS_MAX_ENTRIES, "csAddClient: csCount too large\n");
  LOGASSERT_TEXT(!csContains(cliP->cliNode), "!csContains(cliP->cliNode)");
  CopysetEntry &e = csEntries[csCount++];
  e = CopysetEntry{};
  e.node = cliP->cliNode;
  e.mode = static_cast<uint8_t>(cliP->getClMode(tokType));
  e.seqNum = cliP->getClSeqNum(tokType);
  csHolders.hbAdd(cliP->cliNode);
}

void Copyset::csDel(int node)
{
  if (!csContains(node))
    return;
  for (int i = 0; i < csCount; i++)
    if (csEntries[i].node == node)
      csEntries[i].node = -1;
  csHolders.hbRemove(node);
}

int Copyset::csExport(char *bufP) const
{
  int len = head.roExport(bufP);
  WireWriter w(bufP + len);
  w.u32(static_cast<uint32_t>(csCount));
  w.u8(csFlag);
  for (int i = 0; i < csCount; i++)
  {
    const CopysetEntry &e = csEntries[i];
    w.u16(static_cast<uint16_t>(e.node));
    w.u8(e.mode);
    w.zero(5);
    w.u64(static_cast<uint64_t>(e.seqNum));
    putRange(w, e.range);
  }
  return len + w.length();
}

Errno Copyset::csImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  int32_t count;
  uint8_t flag;
  Errno err = importCount(&head, bufP, len, ncP, CS_ENTRY_WIRE, &count, &flag, usedP);
  if (err != E_OK)
    return err;
  // Check every holder id before the set takes any.
  WireReader check(bufP + CS_WIRE_HEAD, otherOrder(ncP));
  for (int i = 0; i < count; i++)
  {
    int16_t node = static_cast<int16_t>(check.u16());
    check.skip(CS_ENTRY_WIRE - 2);
    if (node < -1 || node >= HB_MAX_NODES)
      return E_INVAL;
  }
  csCount = count;
  csFlag = flag;
  WireReader r(bufP + CS_WIRE_HEAD, otherOrder(ncP));
  for (int i = 0; i < count; i++)
  {
    CopysetEntry &e = csEntries[i];
    e.node = static_cast<int16_t>(r.u16());
    e.mode = r.u8();
    r.raw(e.unused, 5);
    e.seqNum = static_cast<int64_t>(r.u64());
    getRange(r, &e.range);
    if (e.node != -1)
      csHolders.hbAdd(e.node);
  }
  return E_OK;
}

// ---- CopysetRevoke

int CopysetRevoke::csrExport(char *bufP) const
{
  int len = head.roExport(bufP);
  WireWriter w(bufP + len);
  w.u32(static_cast<uint32_t>(csCount));
  w.u8(csFlag);
  for (int i = 0; i < csCount; i++)
  {
    const CopysetRevokeEntry &e = csrEntries[i];
    w.u16(static_cast<uint16_t>(e.node));
    w.u8(e.mode);
    w.u8(e.opIndex);
    w.zero(4);
    for (int64_t s : e.seqNums)
      w.u64(static_cast<uint64_t>(s));
  }
  return len + w.length();
}

Errno CopysetRevoke::csrImport(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  int32_t count;
  uint8_t flag;
  Errno err = importCount(&head, bufP, len, ncP, CSR_ENTRY_WIRE, &count, &flag, usedP);
  if (err != E_OK)
    return err;
  csCount = count;
  csFlag = flag;
  WireReader r(bufP + CS_WIRE_HEAD, otherOrder(ncP));
  for (int i = 0; i < count; i++)
  {
    CopysetRevokeEntry &e = csrEntries[i];
    e.node = static_cast<int16_t>(r.u16());
    e.mode = r.u8();
    e.opIndex = r.u8();
    r.raw(e.unused, 4);
    for (int64_t &s : e.seqNums)
      s = static_cast<int64_t>(r.u64());
  }
  return E_OK;
}

Errno CopysetRevoke::csrImportCopyset(const char *bufP, int len, const NodeChar *ncP, int *usedP)
{
  int32_t count;
  uint8_t flag;
  Errno err = importCount(&head, bufP, len, ncP, CS_ENTRY_WIRE, &count, &flag, usedP);
  if (err != E_OK)
    return err;
  csCount = count;
  csFlag = flag;
  WireReader r(bufP + CS_WIRE_HEAD, otherOrder(ncP));
  for (int i = 0; i < count; i++)
  {
    CopysetRevokeEntry &e = csrEntries[i];
    e = CopysetRevokeEntry{};
    e.node = static_cast<int16_t>(r.u16());
    e.mode = r.u8();
    r.skip(5);
    e.seqNums[0] = static_cast<int64_t>(r.u64());
    r.skip(16);  // the range
  }
  return E_OK;
}
