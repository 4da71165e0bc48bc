// The disk election of the group leader (see GroupLeader.h): the quorum
// disks made from the configuration and opened, and the election by disk
// Paxos, challenging the node that holds the latest decision first.
#include <string.h>

#include "qx/cfgmgr/DiskPaxos.h"
#include "qx/cfgmgr/GroupLeader.h"
#include "qx/cfgmgr/PaxosDiskFile.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

namespace {

// The tiebreaker names of the configuration, split at their semicolons
// into `names` (at most MAX_PAXOS_DISKS + 1, so that a list too long
// shows); the count.
int splitTiebreakers(char *list, char *names[MAX_PAXOS_DISKS + 1])
{
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(list, ";", &save); t != nullptr && n <= MAX_PAXOS_DISKS; t = strtok_r(nullptr, ";", &save))
    names[n++] = t;
  return n;
}

}  // namespace

int GroupLeader::challengeWait() const
{
  const MyLeaseState &ls = ccP->leaseState;
  return ls.useDiskLease ? ls.leaseDuration + ls.recoveryWait : 0;
}

Errno GroupLeader::readQuorumDiskInfo()
{
  paxosP->clearDisks();
  int numbers[PAXOS_VOTERS];
  int nVoters = ccP->getDiskQuorumNodes(numbers);
  if (nVoters < 0)
    return E_INVAL;
  PaxosDisk *voters[PAXOS_VOTERS] = {};
  PaxosDisk *tiebreakers[MAX_PAXOS_DISKS + 1] = {};
  int nTiebreakers = 0;
  Errno err = E_OK;
  for (int i = 0; i < nVoters && err == E_OK; i++)
    if ((voters[i] = new PaxosDiskFile(ccP, numbers[i], MyNodeNumber)) == nullptr)
      err = E_NOMEM;
  char list[1024];
  snprintf(list, sizeof list, "%s", minQuorumDisksP != nullptr ? minQuorumDisksP : "");
  char *names[MAX_PAXOS_DISKS + 1];
  int nNames = err == E_OK ? splitTiebreakers(list, names) : 0;
  for (int i = 0; i < nNames && err == E_OK; i++)
  {
    PaxosDisk *d = newTiebreakerDiskP != nullptr ? newTiebreakerDiskP(names[i], MyNodeNumber, &err)
                                                  : (err = E_NO_QUORUM_DISKS, nullptr);
    if (d != nullptr)
      tiebreakers[nTiebreakers++] = d;
  }
  if (err == E_OK && nVoters + nTiebreakers > MAX_PAXOS_DISKS)
  {
    consprintf(stderr, "Too many quorum disks: %d quorum nodes and %d tiebreaker disks, at most %d in all.\n",
               nVoters, nTiebreakers, MAX_PAXOS_DISKS);
    err = E_INVAL;
  }
  if (err == E_OK)
    err = paxosP->setDisks(voters, nVoters, tiebreakers, nTiebreakers, cfgMinQuorumNodes);
  if (err != E_OK)
  {
    for (PaxosDisk *d : voters)
      delete d;
    for (PaxosDisk *d : tiebreakers)
      delete d;
  }
  return err;
}

Errno GroupLeader::openAndInitializeQuorumDisks(bool fencingAllowed)
{
  uint32_t open = 0;
  const char *fenced[MAX_PAXOS_DISKS];
  char fenceNames[MAX_PAXOS_DISKS][PAXOS_FENCE_NAME_LEN];
  int nFenced = 0;
  paxosP->remembered = E_OK;
  for (int pass = 0; pass < 2; pass++)
  {
    for (int d = 0; d < paxosP->nQuorumDisks; d++)
    {
      Errno err = paxosP->disks[d]->pxOpen(pass == 0 && fencingAllowed, fenceNames[nFenced]);
      if (err == E_OK)
        open |= 1u << d;
      else if (err == E_RESERVATION_REFUSED)
        paxosP->remembered = err;
      if (err == E_NOMEM || err == 48)
        return err;
      if (pass == 0 && fenceNames[nFenced][0] != '\0')
      {
        fenced[nFenced] = fenceNames[nFenced];
        nFenced++;
      }
    }
    if (pass == 1 || nFenced == 0 || unfenceQuorumDisksP == nullptr)
      break;
    Errno err = unfenceQuorumDisksP(fenced, nFenced, ccP->myAddr);
    if (err != E_OK && err != 728)
      break;
  }
  return paxosP->isQuorum(open) ? E_OK : E_QUORUM_LOST;
}

void GroupLeader::closeQuorumDisks()
{
  paxosP->mutex.acquire();
  for (int d = 0; d < paxosP->nQuorumDisks; d++)
    paxosP->disks[d]->pxClose();
  paxosP->mutex.release();
  openResult = E_DISK_NOT_OPEN;
}

Errno GroupLeader::diskElectSetUp(bool joined, const NodeArray *responders)
{
  if (minQ == 0)
    return E_NO_QUORUM_DISKS;
  if (paxosP == nullptr && (paxosP = new DiskPaxos(MyNodeNumber)) == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  if (paxosP->nQuorumDisks <= 0)
  {
    err = readQuorumDiskInfo();
    if (err == E_OK && paxosP->nQuorumDisks <= 0)
      err = E_NO_QUORUM_DISKS;
    if (err == E_OK)
      err = openAndInitializeQuorumDisks(!joined);
    openResult = err;
  }
  else if (openResult != E_OK || paxosP->remembered != E_OK)
    err = openResult = openAndInitializeQuorumDisks(!joined);
  if (err != E_OK)
    return err;
  // Only the quorum nodes own a disk: at most 8 of them answer.
  int32_t nodes[PAXOS_VOTERS + 1];
  int n = 0;
  ccP->nodeTableMutex.acquire();
  for (int i = 0; i < responders->count && n < PAXOS_VOTERS; i++)
  {
    NodeInfo *p = ccP->findNodeInfo(responders->entries.get()[i].addr);
    if (p != nullptr && p->quorumNode != 0)
      nodes[n++] = p->nodeNumber;
  }
  ccP->nodeTableMutex.release();
  nodes[n++] = MyNodeNumber;
  for (int d = 0; d < paxosP->nQuorumDisks; d++)
    paxosP->disks[d]->setActive(nodes, n);
  return restartChallengeThread();
}

Errno GroupLeader::restartChallengeThread()
{
  pxThMutex.acquire();
  stopChallengeThread_m("waiting for challenge thread to stop");
  chgFirstIterDone = false;
  startChallengeThread_m();
  while (chgRunning && !chgFirstIterDone)
    (void)pxThCond.wait(0, "waiting for first challenge thread iteration to complete");
  bool running = chgRunning;
  pxThMutex.release();
  return running ? E_OK : E_AGAIN;
}

Errno GroupLeader::challengeLeader(bool joined, int32_t winner, int32_t winnerResp)
{
  Errno err = paxosP->writeChallenge(ChallengeResponse{winnerResp, winner, -1});
  if (err != E_OK)
    return err;
  ccP->gpdMutex.acquire();
  bool joinedNow = ccP->IHaveJoined;
  if (joined)
    ccP->leaseState.leaseTakeover();
  ccP->gpdMutex.release();
  if (!joined && joinedNow)
    return E_STALE;
  consprintf(stdout, "%s", CatGets(1, 348, "Waiting for challenge to be responded during disk election\n"));
  Thread::delayFor(HiResTime(static_cast<uint32_t>(challengeWait()), 0), 0,
                   "waiting for response to challenge during disk election");
  ccP->gpdMutex.acquire();
  joinedNow = ccP->IHaveJoined;
  ccP->gpdMutex.release();
  if (!joined && joinedNow)
    return E_STALE;
  PaxosSector view[PAXOS_VOTERS];
  int myPos = -1;
  err = paxosP->readPaxos(view, &myPos);
  if (err != E_OK)
    return err;
  for (const PaxosSector &s : view)
    if (s.nn == winner && s.hb.response != winnerResp)
      return E_AGAIN;
  return E_OK;
}

Errno GroupLeader::electByDisk(bool joined)
{
  for (;;)
  {
    int32_t winner = -1, winnerResp = -1, instance = -1;
    Errno err = paxosP->diskPaxos(-1, MyNodeNumber, &winner, &winnerResp, &instance);
    if (err != E_OK)
      return err;
    if (winner != -1 && winner != MyNodeNumber && (err = challengeLeader(joined, winner, winnerResp)) != E_OK)
      return err;
    TickTime start = tickNow();
    err = paxosP->diskPaxos(instance + 1, MyNodeNumber, &winner, &winnerResp, &instance);
    if (err == E_STALE)
      continue;
    if (err != E_OK)
      return err;
    if (winner != MyNodeNumber)
      return E_AGAIN;
    ccP->gpdMutex.acquire();
    ccP->leaseState.updateMyLease(start);
    ccP->gpdMutex.release();
    joinDiskElected();
    pxThMutex.acquire();
    leaderInstance = instance;
    pxThMutex.release();
    return E_OK;
  }
}

Errno GroupLeader::diskElect(bool joined, const NodeArray *responders)
{
  pxThMutex.acquire();
  while (quorumChangePending)
    (void)pxThCond.wait(0, "diskElect waiting for pending quorum change to complete");
  diskElectRunning = true;
  pxThMutex.release();

  Errno err = diskElectSetUp(joined, responders);
  if (err == E_OK)
    err = electByDisk(joined);

  pxThMutex.acquire();
  if (err == E_OK && (quorumChangePending || !chgRunning))
    err = E_AGAIN;
  if (err != E_OK)
    stopChallengeThread_m("waiting for challenge thread to stop");
  diskElectRunning = false;
  pxThCond.broadcast(E_OK);
  if (err != E_OK && paxosP != nullptr)
    closeQuorumDisks();
  pxThMutex.release();
  return err;
}

void GroupLeader::stopChgThread()
{
  pxThMutex.acquire();
  bool running = chgRunning;
  int32_t next = leaderInstance + 1;
  pxThMutex.release();
  if (!running || paxosP == nullptr)
    return;
  int32_t winner = -1, winnerResp = -1, instance = -1;
  (void)paxosP->diskPaxos(next, -1, &winner, &winnerResp, &instance);
}

Errno GroupLeader::diskQuorumChange()
{
  pxThMutex.acquire();
  quorumChangePending = true;
  while (diskElectRunning)
    (void)pxThCond.wait(0, "quorum change waiting for pending disk election");
  bool wasRunning = chgRunning;
  stopChallengeThread_m("quorum change waiting to stop disk challenge thread");
  chgFirstIterDone = false;
  Errno err = E_OK;
  if (paxosP != nullptr)
    paxosP->clearDisks();
  PaxosDiskFile::pxFileQuorumChange();
  if (wasRunning && minQ != 0 && paxosP != nullptr)
  {
    err = readQuorumDiskInfo();
    if (err == E_OK && paxosP->nQuorumDisks <= 0)
      err = E_NO_QUORUM_DISKS;
    if (err == E_OK)
      err = openResult = openAndInitializeQuorumDisks(false);
    if (err == E_OK)
      startChallengeThread_m();
  }
  quorumChangePending = false;
  pxThCond.broadcast(E_OK);
  pxThMutex.release();
  return err;
}
