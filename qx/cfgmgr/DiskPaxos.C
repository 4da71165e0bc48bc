#include "qx/cfgmgr/DiskPaxos.h"

#include "qx/cfgmgr/groupsvc.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The 8 sectors of an area in host order: E_INVAL when one is not valid.
Errno decodeArea(const uint8_t *buf, PaxosSector secs[PAXOS_VOTERS])
{
  for (int i = 0; i < PAXOS_VOTERS; i++)
    if (decodePaxosSector(buf + i * PAXOS_SECTOR_SIZE, &secs[i]) != E_OK)
      return E_INVAL;
  return E_OK;
}

bool newer(const DBlock &a, const DBlock &b)
{
  return a.seq > b.seq || (a.seq == b.seq && a.mbal > b.mbal);
}

// Merges one disk's sectors into the view; E_INVAL when the voters would
// be more than 8 (the view is then unchanged).
Errno mergeArea(const PaxosSector secs[PAXOS_VOTERS], PaxosSector view[PAXOS_VOTERS])
{
  PaxosSector merged[PAXOS_VOTERS];
  for (int i = 0; i < PAXOS_VOTERS; i++)
    merged[i] = view[i];
  for (int i = 0; i < PAXOS_VOTERS; i++)
  {
    const PaxosSector &s = secs[i];
    if (s.nn == -1)
      continue;
    int r = 0;
    while (r < PAXOS_VOTERS && merged[r].nn != s.nn)
      r++;
    if (r == PAXOS_VOTERS)
    {
      r = 0;
      while (r < PAXOS_VOTERS && merged[r].nn != -1)
        r++;
      if (r == PAXOS_VOTERS)
        return E_INVAL;
      merged[r].nn = s.nn;
    }
    PaxosSector &m = merged[r];
    if (newer(s.pending, m.pending))
      m.pending = s.pending;
    if (newer(s.committed, m.committed))
      m.committed = s.committed;
    if (s.hb.response > m.hb.response)
      m.hb.response = s.hb.response;
    m.hb.challengeNode = s.hb.challengeNode;
    m.hb.challengeResponse = s.hb.challengeResponse;
  }
  for (int i = 0; i < PAXOS_VOTERS; i++)
    view[i] = merged[i];
  return E_OK;
}

int findVoter(const PaxosSector view[PAXOS_VOTERS], int32_t nn)
{
  for (int i = 0; i < PAXOS_VOTERS; i++)
    if (nn != -1 && view[i].nn == nn)
      return i;
  return -1;
}

// A decided winner and its response counter: -1 for both when the vote
// names no voter.
void decision(const PaxosSector view[PAXOS_VOTERS], int32_t vote, int32_t *winnerP, int32_t *respP)
{
  int w = findVoter(view, vote);
  *winnerP = w < 0 ? -1 : vote;
  *respP = w < 0 ? -1 : view[w].hb.response;
}

}  // namespace

Errno DiskPaxos::setDisks(PaxosDisk *const *voters, int nVoters, PaxosDisk *const *tiebreakers,
                          int nTiebreakers, int cfgMinQuorumNodes)
{
  if (nVoters < 0 || nVoters > PAXOS_VOTERS || nTiebreakers < 0 || nVoters + nTiebreakers > MAX_PAXOS_DISKS)
    return E_INVAL;
  clearDisks();
  for (int i = 0; i < nVoters; i++)
    disks[i] = voters[i];
  for (int i = 0; i < nTiebreakers; i++)
    disks[nVoters + i] = tiebreakers[i];
  this->nVoters = nVoters;
  this->nTiebreakers = nTiebreakers;
  nQuorumDisks = nVoters + nTiebreakers;
  int majority = nVoters / 2 + 1;
  minQuorumNodes = cfgMinQuorumNodes < majority ? cfgMinQuorumNodes : majority;
  return E_OK;
}

void DiskPaxos::clearDisks()
{
  for (PaxosDisk *&d : disks)
  {
    if (d != nullptr)
      d->pxClose();
    delete d;
    d = nullptr;
  }
  nQuorumDisks = -1;
  nVoters = nTiebreakers = minQuorumNodes = 0;
}

bool DiskPaxos::isQuorum(uint32_t mask) const
{
  int n = 0, b = 0;
  for (int d = 0; d < nQuorumDisks; d++)
    if ((mask & (1u << d)) != 0)
      (d < nVoters ? n : b)++;
  return n >= minQuorumNodes && (nVoters - n < minQuorumNodes || 2 * b > nTiebreakers);
}

Errno DiskPaxos::readPaxos(PaxosSector view[PAXOS_VOTERS], int *myPosP)
{
  for (int i = 0; i < PAXOS_VOTERS; i++)
    view[i] = PaxosSector::fresh(-1);
  dprintf("readPaxos: nQuorumDisks %d\n", nQuorumDisks);
  uint32_t failed = 0;
  mutex.acquire();
  for (int d = 0; d < nQuorumDisks && !isQuorum(failed); d++)
  {
    PaxosSector secs[PAXOS_VOTERS];
    Errno err = disks[d]->pxReadAllSectors(ioBuf, &remembered);
    if (err == E_OK)
      err = decodeArea(ioBuf, secs);
    if (err == E_OK)
      err = mergeArea(secs, view);
    if (err != E_OK)
    {
      failed |= 1u << d;
      continue;
    }
    dprintf("dumping from disk %s\n", disks[d]->getName());
    for (int i = 0; i < PAXOS_VOTERS; i++)
      if (secs[i].nn != -1)
      {
        dprintf("psec %d paxos block\n", i);
        secs[i].dump();
      }
  }
  mutex.release();
  *myPosP = findVoter(view, myNode);
  return isQuorum(failed) ? E_QUORUM_LOST : E_OK;
}

template <typename Change>
Errno DiskPaxos::writeMySectors(const char *what, const char *comma, Change change)
{
  uint32_t failed = 0, written = 0;
  mutex.acquire();
  for (int d = 0; d < nQuorumDisks && !isQuorum(failed); d++)
  {
    PaxosSector *sP = nullptr;
    Errno err = disks[d]->pxGetMySector(&sP, ioBuf, &remembered);
    if (err == E_OK)
    {
      change(sP);
      err = disks[d]->pxWriteMySector(ioBuf, &remembered);
    }
    if (err != E_OK)
    {
      failed |= 1u << d;
      continue;
    }
    written |= 1u << d;
    dprintf("%s: write Succeeded%sdumping ballot written to disk %s\n", what, comma, disks[d]->getName());
    sP->dump();
  }
  mutex.release();
  Errno result = isQuorum(written) ? E_OK : E_QUORUM_LOST;
  dprintf("%s: returning %d\n", what, result);
  return result;
}

Errno DiskPaxos::writeBallot(BallotType type, const DBlock &block)
{
  return writeMySectors("writeBallot", ", ", [&](PaxosSector *sP) {
    (type == BallotPending ? sP->pending : sP->committed) = block;
  });
}

Errno DiskPaxos::writeChallenge(const ChallengeResponse &hb)
{
  return writeMySectors("writeChallenge", " ,", [&](PaxosSector *sP) { sP->hb = hb; });
}

// The state of one decision: the candidate, this node's block and where
// the rounds are.
struct DiskPaxos::Round
{
  int32_t candidate = -1;
  DBlock block;
  int phase = 1;
  PaxosSector view[PAXOS_VOTERS];
  int me = -1;
};

Errno DiskPaxos::openInstance(int32_t instance, Round *rP, int32_t *winnerP, int32_t *winnerRespP,
                              int32_t *instanceP, bool *decidedP)
{
  *decidedP = false;
  Errno err = readPaxos(rP->view, &rP->me);
  if (err != E_OK)
    return err;
  // Without a sector of its own on the disks read this node is no voter
  // there: nothing it could decide would count.
  if (rP->me < 0)
    return E_QUORUM_LOST;
  int32_t top = -1;
  for (const PaxosSector &v : rP->view)
    if (v.nn != -1 && v.pending.seq > top)
      top = v.pending.seq;

  // A ballot above every one this node used before: one it used again
  // could carry another value under the same number.
  const PaxosSector &mine = rP->view[rP->me];
  PaxosBallot mbal{myNode, 0};
  bool haveOld = mine.pending.mbal.isSet() && !(mbal > mine.pending.mbal);
  if (haveOld)
    mbal.seq = mine.pending.mbal.seq + 1;

  bool committedTop = top != -1 && mine.committed.seq == top;
  int32_t open = top == -1 ? 0 : committedTop ? top + 1 : top;
  if (committedTop && instance == -1)
  {
    decision(rP->view, mine.committed.vote, winnerP, winnerRespP);
    *instanceP = top;
    *decidedP = true;
    return E_OK;
  }
  if (instance != -1 && instance != open)
    return E_STALE;
  rP->block = DBlock{-1, open, mbal, PaxosBallot{}};
  // What this node proposed or accepted for the open instance stays its
  // proposal, with the ballot it was accepted in: a vote of -1 (no
  // leader) accepted counts as any other.
  const DBlock &old = mine.pending;
  if (haveOld && old.seq == open && (old.vote != -1 || old.bal > PaxosBallot{}))
  {
    rP->candidate = rP->block.vote = old.vote;
    rP->block.bal = old.bal;
  }
  return E_OK;
}

Errno DiskPaxos::runRounds(Round *rP, int32_t *winnerP, int32_t *winnerRespP, int32_t *instanceP)
{
  DBlock &b = rP->block;
  for (;;)
  {
    if (rP->phase == 2)
      b.bal = b.mbal;
    Errno err = writeBallot(BallotPending, b);
    if (err != E_OK)
      return err;
    PaxosBallot best = b.bal;
    int32_t value = b.vote;
    err = readPaxos(rP->view, &rP->me);
    if (err != E_OK)
      return err;
    bool outbid = false;
    for (int v = 0; v < PAXOS_VOTERS && !outbid; v++)
    {
      const PaxosSector &other = rP->view[v];
      if (v == rP->me || other.nn == -1 || other.pending.seq < b.seq)
        continue;
      if (other.pending.seq > b.seq)
        return E_STALE;
      if (other.pending.mbal.isSet() && other.pending.mbal > b.mbal)
        outbid = true;
      else if (other.pending.bal > best)
      {
        value = other.pending.vote;
        best = other.pending.bal;
      }
    }
    if (outbid)
    {
      rP->phase = 1;
      b.mbal.seq++;
      continue;
    }
    if (rP->phase == 1)
    {
      rP->phase = 2;
      // No vote accepted anywhere: this node's candidate.
      b.vote = best == PaxosBallot{} ? rP->candidate : value;
      continue;
    }
    err = writeBallot(BallotCommitted, b);
    if (err != E_OK)
      return err;
    decision(rP->view, b.vote, winnerP, winnerRespP);
    *instanceP = b.seq;
    return E_OK;
  }
}

Errno DiskPaxos::diskPaxos(int32_t instance, int32_t candidate, int32_t *winnerP, int32_t *winnerRespP,
                           int32_t *instanceP)
{
  Round r;
  r.candidate = candidate;
  bool decided = false;
  Errno err = openInstance(instance, &r, winnerP, winnerRespP, instanceP, &decided);
  if (err != E_OK || decided)
    return err;
  return runRounds(&r, winnerP, winnerRespP, instanceP);
}
