// The parallel check's records, their converters and views (PfsckMsg.h).
#include "qx/pfsck/PfsckMsg.h"

#include <string.h>

#include <initializer_list>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/DebugOutput.h"

namespace {

bool swapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

void swap(int32_t *p)
{
  *p = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(*p)));
}

void swap(uint32_t *p)
{
  *p = ByteSwap32(*p);
}

void swap(int64_t *p)
{
  *p = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(*p)));
}

bool isPass(int32_t phase)
{
  return phase == PfsckPhaseBlocks || phase == PfsckPhaseFrags;
}

// A step record's numbers as either side sends them: step -1 or a step,
// and with a step an inode range (a request without one carries -1s).
bool stepFieldsSound(const pfsckStepMsg &m)
{
  if (!isPass(m.phase) || m.step < -1 || m.lowRegion < 0 || m.highRegion < m.lowRegion)
    return false;
  if (m.step == -1)
    return true;
  return m.startInode >= 0 && m.endInode >= m.startInode;
}

}  // namespace

int32_t cnvCheckPhase(int32_t phase)
{
  return static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(phase)));
}

void cnvpfsckStartMsg(pfsckStartMsg *mP)
{
  mP->phase = cnvCheckPhase(mP->phase);
  swap(&mP->mgrNode);
  swap(&mP->poolId);
  swap(&mP->lowRegion);
  swap(&mP->highRegion);
  swap(&mP->fsckFlags);
  swap(&mP->nThreads);
  swap(&mP->nInodesPerStep);
  swap(&mP->dupFragLength);
}

void cnvpfsckStepMsg(pfsckStepMsg *mP)
{
  // Packed fields are copied out and back (no reference to them).
  pfsckStepMsg m;
  memcpy(&m, mP, sizeof m);
  int32_t w[6] = {m.phase, m.err, m.poolId, m.lowRegion, m.highRegion, m.step};
  w[0] = cnvCheckPhase(w[0]);
  for (int i = 1; i < 6; i++)
    swap(&w[i]);
  int64_t first = m.startInode, last = m.endInode;
  swap(&first);
  swap(&last);
  m.phase = w[0];
  m.err = w[1];
  m.poolId = w[2];
  m.lowRegion = w[3];
  m.highRegion = w[4];
  m.step = w[5];
  m.startInode = first;
  m.endInode = last;
  memcpy(mP, &m, sizeof m);
}

void cnvpfsckWorkInfoMsg(pfsckWorkInfoMsg *mP)
{
  char *p = reinterpret_cast<char *>(mP);
  const size_t words[] = {
      offsetof(pfsckWorkInfoMsg, msgType),           offsetof(pfsckWorkInfoMsg, step),
      offsetof(pfsckWorkInfoMsg, repStatsLength),    offsetof(pfsckWorkInfoMsg, repStatsOffset),
      offsetof(pfsckWorkInfoMsg, dupFragLength),     offsetof(pfsckWorkInfoMsg, dupFragOffset),
      offsetof(pfsckWorkInfoMsg, problemListLength), offsetof(pfsckWorkInfoMsg, problemListOffset),
      offsetof(pfsckWorkInfoMsg, statsLength),       offsetof(pfsckWorkInfoMsg, statsOffset),
      offsetof(pfsckWorkInfoMsg, poolId),            offsetof(pfsckWorkInfoMsg, inodeMapLength),
      offsetof(pfsckWorkInfoMsg, inodeMapOffset),    offsetof(pfsckWorkInfoMsg, subblockStartRegion),
      offsetof(pfsckWorkInfoMsg, subblockEndRegion), offsetof(pfsckWorkInfoMsg, subblockMapLength),
      offsetof(pfsckWorkInfoMsg, subblockMapOffset),
  };
  for (size_t off : words)
  {
    uint32_t w;
    memcpy(&w, p + off, sizeof w);
    w = ByteSwap32(w);
    memcpy(p + off, &w, sizeof w);
  }
  int32_t phase;
  memcpy(&phase, p + offsetof(pfsckWorkInfoMsg, phase), sizeof phase);
  phase = cnvCheckPhase(phase);
  memcpy(p + offsetof(pfsckWorkInfoMsg, phase), &phase, sizeof phase);
  for (size_t off : {offsetof(pfsckWorkInfoMsg, inodeMapStartInode), offsetof(pfsckWorkInfoMsg, inodeMapEndInode)})
  {
    uint64_t w;
    memcpy(&w, p + off, sizeof w);
    w = ByteSwap64(w);
    memcpy(p + off, &w, sizeof w);
  }
}

void setcipfsckStartMsg(pfsckStartMsg *mP, const NodeChar *ncP)
{
  mP->mgrNode = static_cast<int32_t>(rewriteNodeAddr(NodeAddr(mP->mgrNode), ncP).value());
}

bool pfsckItemFits(int32_t length, int32_t offset, size_t dataLen)
{
  if (length == 0)
    return true;
  return length > 0 && offset >= 0 &&
         static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) <= static_cast<uint64_t>(dataLen);
}

// ---- PFSCK_START

Errno rpc_PFSCK_START2::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen == 0)
    return E_INVAL;
  const char *nul = static_cast<const char *>(memchr(msgDataP, '\0', msgLen));
  if (nul == nullptr || nul == msgDataP)
    return E_INVAL;
  const size_t nameLen = static_cast<size_t>(nul - msgDataP) + 1;
  if (msgLen - nameLen < sizeof(pfsckStartMsg))
    return E_INVAL;
  recP = msgDataP + nameLen;
  restLen = msgLen - nameLen;
  memcpy(&rec, recP, sizeof rec);
  if (swapped(ncP))
    cnvpfsckStartMsg(&rec);
  setcipfsckStartMsg(&rec, ncP);
  memcpy(recP, &rec, sizeof rec);
  const size_t exportLen = restLen - sizeof(pfsckStartMsg);
  if (!isPass(rec.phase) || rec.nThreads < 1 || rec.nInodesPerStep < 1 || rec.lowRegion < 0 ||
      rec.highRegion < rec.lowRegion || rec.dupFragLength < 0 ||
      static_cast<size_t>(rec.dupFragLength) != exportLen ||
      (rec.phase != PfsckPhaseFrags && rec.dupFragLength != 0))
    return E_INVAL;
  return E_OK;
}

// ---- PFSCK_GETSTEP

Errno rpc_PFSCK_GETSTEP::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof(pfsckStepMsg))
    return E_INVAL;
  if (swapped(ncP))
    cnvpfsckStepMsg(recordP());
  remappfsckStepMsg(recordP());
  pfsckStepMsg m;
  memcpy(&m, msgDataP, sizeof m);
  // A request without a step carries no inodes.
  if (!stepFieldsSound(m) || (m.step == -1 && (m.startInode != -1 || m.endInode != -1)))
    return E_INVAL;
  return E_OK;
}

Errno rpc_PFSCK_GETSTEP_REPLY::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof(pfsckStepMsg))
    return E_INVAL;
  if (swapped(ncP))
    cnvpfsckStepMsg(recordP());
  remappfsckStepMsg(recordP());
  pfsckStepMsg m;
  memcpy(&m, msgDataP, sizeof m);
  return stepFieldsSound(m) && m.err == 0 ? E_OK : E_INVAL;
}

Errno rpc_PFSCK_GETSTEP_REPLY::forScan(int32_t phase, int32_t poolId, int32_t lowRegion, int32_t highRegion,
                                       int64_t nInodes) const
{
  pfsckStepMsg m;
  memcpy(&m, msgDataP, sizeof m);
  if (m.phase != phase || m.poolId != poolId || m.lowRegion != lowRegion || m.highRegion != highRegion)
    return E_INVAL;
  return m.step == -1 || m.endInode <= nInodes - 1 ? E_OK : E_INVAL;
}

// ---- PFSCK_WORKINFO

Errno rpc_PFSCK_WORKINFO::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof(pfsckWorkInfoMsg))
    return E_INVAL;
  if (swapped(ncP))
    cnvpfsckWorkInfoMsg(recordP());
  pfsckWorkInfoMsg m;
  memcpy(&m, msgDataP, sizeof m);
  if (m.msgType < PfsckAskToSend || m.msgType > PfsckLastPart)
    return E_INVAL;
  if (m.msgType != PfsckPart && m.msgType != PfsckLastPart)
    return E_OK;
  const size_t n = dataLen();
  if (!isPass(m.phase) || m.step < 0 || !pfsckItemFits(m.repStatsLength, m.repStatsOffset, n) ||
      !pfsckItemFits(m.dupFragLength, m.dupFragOffset, n) ||
      !pfsckItemFits(m.problemListLength, m.problemListOffset, n) ||
      !pfsckItemFits(m.statsLength, m.statsOffset, n) || !pfsckItemFits(m.inodeMapLength, m.inodeMapOffset, n) ||
      !pfsckItemFits(m.subblockMapLength, m.subblockMapOffset, n))
    return E_INVAL;
  if (m.inodeMapLength > 0 && (m.inodeMapStartInode < 0 || m.inodeMapEndInode < m.inodeMapStartInode))
    return E_INVAL;
  if (m.subblockMapLength > 0 &&
      (m.subblockStartRegion < 0 || m.subblockEndRegion < m.subblockStartRegion))
    return E_INVAL;
  return E_OK;
}

Errno rpc_PFSCK_WORKINFO_REPLY::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof(pfsckWorkInfoMsg))
    return E_INVAL;
  if (swapped(ncP))
    cnvpfsckWorkInfoMsg(recordP());
  int32_t t;
  memcpy(&t, msgDataP + offsetof(pfsckWorkInfoMsg, msgType), sizeof t);
  return t >= PfsckAskToSend && t <= PfsckLastPart ? E_OK : E_INVAL;
}

// ---- Dump

void pfsckWorkInfoMsg::dump(int client) const
{
  pfsckWorkInfoMsg m;
  memcpy(&m, this, sizeof m);
  char uid[32];
  if (m.sgID.asString(uid, sizeof uid) != 0)
    uid[0] = '\0';
  dcprintf(client, "  pfsckWorkInfoMsg:\n");
  dcprintf(client, "    sgID.................%s\n", uid);
  // One table in the record's order; the 32-bit fields widen without change.
  const struct
  {
    const char *label;
    int64_t v;
  } fields[] = {
      {"step.................", m.step},
      {"phase................", m.phase},
      {"msgType..............", m.msgType},
      {"repStatsLength.......", m.repStatsLength},
      {"repStatsOffset.......", m.repStatsOffset},
      {"dupFragLength........", m.dupFragLength},
      {"dupFragOffset........", m.dupFragOffset},
      {"problemListLength....", m.problemListLength},
      {"problemListOffset....", m.problemListOffset},
      {"statsLength..........", m.statsLength},
      {"statsOffset..........", m.statsOffset},
      {"inodeMapStartInode...", m.inodeMapStartInode},
      {"inodeMapEndInode.....", m.inodeMapEndInode},
      {"inodeMapLength.......", m.inodeMapLength},
      {"inodeMapOffset.......", m.inodeMapOffset},
      {"poolId...............", m.poolId},
      {"subblockStartRegion..", m.subblockStartRegion},
      {"subblockEndRegion....", m.subblockEndRegion},
      {"subblockMapLength....", m.subblockMapLength},
      {"subblockMapOffset....", m.subblockMapOffset},
  };
  for (const auto &f : fields)
    dcprintf(client, "    %s%lld\n", f.label, static_cast<long long>(f.v));
}
