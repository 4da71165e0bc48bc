#include "qx/cfgmgr/PaxosSector.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"

namespace {

void decodeBlock(const PaxosDBlockRec &r, DBlock *bP)
{
  bP->vote = static_cast<int32_t>(r.vote.get());
  bP->seq = static_cast<int32_t>(r.seq.get());
  bP->mbal.node = static_cast<int32_t>(r.mbalNode.get());
  bP->mbal.seq = r.mbalSeq.get();
  bP->bal.node = static_cast<int32_t>(r.balNode.get());
  bP->bal.seq = r.balSeq.get();
}

void encodeBlock(const DBlock &b, PaxosDBlockRec *rP)
{
  rP->vote.set(static_cast<uint32_t>(b.vote));
  rP->seq.set(static_cast<uint32_t>(b.seq));
  rP->mbalNode.set(static_cast<uint32_t>(b.mbal.node));
  rP->mbalSeq.set(b.mbal.seq);
  rP->balNode.set(static_cast<uint32_t>(b.bal.node));
  rP->balSeq.set(b.bal.seq);
}

}  // namespace

PaxosSector PaxosSector::fresh(int32_t nn)
{
  PaxosSector s;
  s.nn = nn;
  return s;
}

Errno decodePaxosSector(const void *diskP, PaxosSector *sP)
{
  PaxosSectorRec r;
  memcpy(&r, diskP, sizeof(r));
  sP->magic = r.magic.get();
  sP->nn = static_cast<int32_t>(r.nn.get());
  decodeBlock(r.pending, &sP->pending);
  decodeBlock(r.committed, &sP->committed);
  sP->hb.challengeResponse = static_cast<int32_t>(r.challengeResponse.get());
  sP->hb.challengeNode = static_cast<int32_t>(r.challengeNode.get());
  sP->hb.response = static_cast<int32_t>(r.response.get());
  return sP->magic == PAXOS_MAGIC ? E_OK : E_INVAL;
}

void encodePaxosSector(const PaxosSector &s, void *diskP)
{
  LOGASSERT(s.magic == PAXOS_MAGIC);
  PaxosSectorRec r{};
  r.magic.set(s.magic);
  r.nn.set(static_cast<uint32_t>(s.nn));
  encodeBlock(s.pending, &r.pending);
  encodeBlock(s.committed, &r.committed);
  r.challengeResponse.set(static_cast<uint32_t>(s.hb.challengeResponse));
  r.challengeNode.set(static_cast<uint32_t>(s.hb.challengeNode));
  r.response.set(static_cast<uint32_t>(s.hb.response));
  memcpy(diskP, &r, sizeof(r));
}

void DBlock::dump() const
{
  dprintf("vote %d, seq %d, mbal <%d:%u>, bal <%d:%u>\n", vote, seq, mbal.node, mbal.seq, bal.node, bal.seq);
}

void ChallengeResponse::dump() const
{
  dprintf("challengeResponse %d, challengeNode %d, response %d\n", challengeResponse, challengeNode, response);
}

void PaxosSector::dump() const
{
  dprintf("PaxosSector: nn %d\n", nn);
  if (nn == -1)
    return;
  dprintf("PaxosSector: pending block\n");
  pending.dump();
  dprintf("PaxosSector: commited block\n");
  committed.dump();
  dprintf("PaxosSector: heartbeat block\n");
  hb.dump();
}
