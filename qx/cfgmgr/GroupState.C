// The group state of a cluster configuration: node quorum, the node and
// quorum report, the hold of messages from nodes one group change ahead,
// and the ballot file (see cfgmgr.h and groupsvc.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// More than half of the quorum nodes.
int halfPlusOne(const ClusterConfiguration *ccP)
{
  return ccP->quorumCount / 2 + 1;
}

bool joinedQuorumMet(const ClusterConfiguration *ccP, int count)
{
  return (ccP->quorumOverride >= 1 && count >= ccP->quorumOverride) || count >= halfPlusOne(ccP);
}

}  // namespace

bool ClusterConfiguration::isQuorum(const NodeArray *nodes, bool locked)
{
  if (!locked)
    nodeTableMutex.acquire();
  int count = 0;
  for (int i = 0; i < nodes->count; i++)
  {
    NodeInfo *p = addr2NodeInfo(nodes->entries.get()[i].addr);
    if (p != nullptr && p->quorumNode && !p->newNode)
      count++;
  }
  int threshold = quorumOverride >= 1 ? quorumOverride : halfPlusOne(this);
  if (!locked)
    nodeTableMutex.release();
  return count >= threshold;
}

bool ClusterConfiguration::isNodeQuorumJoined(int *countP)
{
  nodeTableMutex.acquire();
  int count = 0;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->local && p->quorumNode && p->gpnStatus == gpsJoined && p->gpnTrans == 0)
      count++;
  bool met = joinedQuorumMet(this, count);
  nodeTableMutex.release();
  if (countP != nullptr)
    *countP = count;
  return met;
}

Errno ClusterConfiguration::printClusterNodeInfo()
{
  nodeTableMutex.acquire();
  int local = 0, remote = 0, quorumActive = 0;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->gpnStatus != gpsJoined)
      continue;
    if (p->local)
      local++;
    else
      remote++;
    if (p->quorumNode && p->gpnTrans == 0)
      quorumActive++;
  }
  int defined = localCount, quorumDefined = quorumCount;
  bool achieved = joinedQuorumMet(this, quorumActive);
  int threshold = quorumOverride >= 1 ? quorumOverride : halfPlusOne(this);
  nodeTableMutex.release();
  dprintf("Number of nodes defined in the cluster:        %5d\n", defined);
  dprintf("Number of local nodes active in the cluster:   %5d\n", local);
  dprintf("Number of remote nodes joined in this cluster: %5d\n", remote);
  dprintf("Number of quorum nodes defined in the cluster: %5d\n", quorumDefined);
  dprintf("Number of quorum nodes active in the cluster:  %5d\n", quorumActive);
  if (usingQuorumDisks)
  {
    ClusterConfiguration *localP = myClusterCfg();
    bool joined = localP != nullptr && localP->IHaveJoined;
    dprintf("Quorum = 1*, %s\n", joined ? "Quorum achieved" : "Quorum not achieved");
  }
  else
    dprintf("Quorum = %d, %s\n", threshold, achieved ? "Quorum achieved" : "Quorum not achieved");
  return local == 0 ? E_BUSY : E_OK;
}

bool ClusterConfiguration::isEarlyMessage(uint32_t senderSeq)
{
  gpdMutex.acquire();
  bool early = senderSeq > groupSeq && gpdStatus == gpdJoin && gpdPhase == 0;
  gpdMutex.release();
  return early;
}

void ClusterConfiguration::SetGroupProtocolIdle()
{
  gpdStatus = gpdIdle;
  gpdIdleCond.broadcast(E_OK);
}

// ---- The ballot file

const char *ballotFilePath = "/var/brix/gen/BallotNum";

Errno NextDiskBallot(uint32_t *seqP, bool increment)
{
  int fd = open(ballotFilePath, O_RDWR | O_CREAT, 0);
  if (fd < 0)
    return KovaErrno(errno);
  // Digits up to the first non-digit; the whole number of a 32-bit
  // counter fits in 10 digits.  Fewer than 4 bytes is no number.
  char text[16] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  Errno err = E_OK;
  if (n < 0)
    err = KovaErrno(errno);
  else if (n >= 4)
  {
    uint64_t recorded = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++)
      recorded = recorded * 10 + static_cast<uint64_t>(text[i] - '0');
    if (recorded > UINT32_MAX)
      err = E_INVAL;
    else if (recorded > *seqP)
      *seqP = static_cast<uint32_t>(recorded);
  }
  if (err == E_OK && increment)
  {
    // Peers refuse a ballot above the highest they can still go past.
    if (*seqP >= BallotNum::maxSeq)
      err = E_INVAL;
    else
      (*seqP)++;
  }
  if (err == E_OK)
  {
    // The number and its NUL, padded to the 4 bytes older readers take.
    char out[16] = {};
    int len = snprintf(out, sizeof out, "%u", *seqP) + 1;
    if (len < 4)
      len = 4;
    ssize_t w = pwrite(fd, out, static_cast<size_t>(len), 0);
    if (w < 0)
      err = KovaErrno(errno);
    else if (w != len)
      err = E_NOSPC;
  }
  if (close(fd) != 0 && err == E_OK)
    err = KovaErrno(errno);
  return err;
}

Errno ResetDiskBallot()
{
  int fd = open(ballotFilePath, O_RDWR | O_CREAT | O_TRUNC, 0);
  if (fd < 0)
    return KovaErrno(errno);
  Errno err = fsync(fd) != 0 ? KovaErrno(errno) : E_OK;
  if (close(fd) != 0 && err == E_OK)
    err = KovaErrno(errno);
  return err;
}
