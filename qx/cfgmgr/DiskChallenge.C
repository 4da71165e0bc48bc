// The leader's answer to challenges through the quorum disks (see
// DiskPaxos.h): a node that wants to take over writes the response it
// saw for the leader and waits; a living leader raises its response
// above it within one pass of its challenge thread.
#include "qx/cfgmgr/DiskPaxos.h"

#include "qx/cfgmgr/groupsvc.h"
#include "qx/tasking/DebugOutput.h"

uint32_t DiskPaxos::readForChallenge(uint8_t (*bufs)[PAXOS_DATA_SIZE], PaxosSector (*secs)[PAXOS_VOTERS])
{
  uint32_t readable = 0, failed = 0;
  mutex.acquire();
  for (int d = 0; d < nQuorumDisks && !isQuorum(readable) && !isQuorum(failed); d++)
  {
    int known = disks[d]->slot;
    Errno err = disks[d]->pxReadAllSectors(bufs[d], &remembered);
    for (int i = 0; err == E_OK && i < PAXOS_VOTERS; i++)
      err = decodePaxosSector(bufs[d] + i * PAXOS_SECTOR_SIZE, &secs[d][i]);
    // This node's sector moved: the area is not the one it wrote.
    if (err == E_OK && known >= 0 && disks[d]->slot != known)
      err = E_INVAL;
    (err == E_OK ? readable : failed) |= 1u << d;
  }
  mutex.release();
  return readable;
}

bool DiskPaxos::myResponse(uint32_t readable, int32_t *valueP) const
{
  for (int d = 0; d < nQuorumDisks; d++)
  {
    if ((readable & (1u << d)) == 0)
      continue;
    int32_t r = disks[d]->mySector.hb.response;
    uint32_t holding = 0;
    for (int e = 0; e < nQuorumDisks; e++)
      if ((readable & (1u << e)) != 0 && disks[e]->mySector.hb.response == r)
        holding |= 1u << e;
    if (isQuorum(holding))
    {
      *valueP = r;
      return true;
    }
  }
  return false;
}

Errno DiskPaxos::checkAndRespondChallenge(HiResTime start, uint8_t (*bufs)[PAXOS_DATA_SIZE], bool leader,
                                          int32_t leaderInstance, int leaseDuration, bool *respondedP)
{
  *respondedP = false;
  PaxosSector secs[MAX_PAXOS_DISKS][PAXOS_VOTERS];
  uint32_t readable = readForChallenge(bufs, secs);
  if (!isQuorum(readable))
    return E_QUORUM_LOST;
  int32_t value = -1;
  bool answer = !myResponse(readable, &value);
  // A later decision on any disk read ends this leadership, challenged
  // or not.
  for (int d = 0; leader && d < nQuorumDisks; d++)
    for (int i = 0; (readable & (1u << d)) != 0 && i < PAXOS_VOTERS; i++)
      if (secs[d][i].nn != -1 && secs[d][i].committed.seq > leaderInstance)
        return E_STALE;
  const int32_t expected = value;
  for (int d = 0; !answer && d < nQuorumDisks; d++)
    for (int i = 0; (readable & (1u << d)) != 0 && i < PAXOS_VOTERS && !answer; i++)
    {
      const PaxosSector &s = secs[d][i];
      if (s.nn != -1 && s.hb.challengeNode == myNode && s.hb.challengeResponse >= expected)
      {
        value = s.hb.challengeResponse;
        answer = true;
      }
    }
  if (!answer)
    return E_OK;
  dprintf("responding to challenge by setting my response field to %d\n", value + 1);
  Errno err = writeChallenge(ChallengeResponse{-1, -1, value + 1});
  if (err != E_OK)
    return err;
  *respondedP = true;
  HiResTime lease(static_cast<uint32_t>(leaseDuration > 0 ? leaseDuration : 0), 0u);
  return HiResTime::now() - start > lease ? E_ANSWERED_LATE : E_OK;
}
