// The challenge thread of the disk election ("Paxos Challenge Thread",
// see GroupLeader.h): once per lease renewal interval it reads the quorum
// disks, answers a challenge addressed to this node and, on the leader,
// renews this node's lease from the pass.  A leader whose answer came too
// late, or that sees a later instance decided, stops leading through it.
#include <stdlib.h>

#include "qx/cfgmgr/DiskPaxos.h"
#include "qx/cfgmgr/GroupLeader.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName PaxosChallengeThreadName = 242;
// The longest single sleep between passes, so that a stop request is
// seen soon.
const int kSleepStep = 5;

}  // namespace

void GroupLeader::startChallengeThread_m()
{
  if (chgRunning)
    return;
  chgRunning = true;
  chgStopReq = false;
  if (newThread(PaxosChallengeThreadName, challengeThreadBody, this) == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
}

void GroupLeader::stopChallengeThread_m(const char *waitText)
{
  if (chgRunning)
    chgStopReq = true;
  while (chgRunning)
    (void)pxThCond.wait(0, waitText);
  chgStopReq = false;
}

void GroupLeader::challengeThreadBody(void *arg)
{
  static_cast<GroupLeader *>(arg)->challengeLoop();
}

void GroupLeader::challengeLoop()
{
  // One area per disk; the disks do not change while the thread runs (a
  // quorum change stops it first).
  auto *bufs = static_cast<uint8_t(*)[PAXOS_DATA_SIZE]>(calloc(MAX_PAXOS_DISKS, PAXOS_DATA_SIZE));
  HiResTime start = HiResTime::now();
  for (bool end = bufs == nullptr; !end;)
  {
    HiResTime prevStart = start;
    start = HiResTime::now();
    TickTime leaseStart = tickNow();
    ccP->gpdMutex.acquire();
    bool leader = ccP->IamGroupLeader;
    ccP->gpdMutex.release();
    pxThMutex.acquire();
    int32_t instance = leaderInstance;
    pxThMutex.release();
    const int leaseDuration = ccP->leaseState.leaseDuration;
    bool responded = false;
    Errno err = paxosP->checkAndRespondChallenge(start, bufs, leader, instance, leaseDuration, &responded);
    const int wait = challengeWait();
    pxThMutex.acquire();
    // A leader that answered a challenge after its own lease could have
    // ended may be deposed already: it must not renew.
    bool late = leader && responded && wait >= 10 &&
                static_cast<double>(HiResTime::now() - prevStart) > static_cast<double>(wait - 10);
    end = err != E_OK || chgStopReq || late;
    chgFirstIterDone = true;
    pxThCond.broadcast(E_OK);
    pxThMutex.release();
    if (err != E_OK)
      dprintf("challenge thread ends: %d\n", err);
    if (end)
      break;
    if (leader)
    {
      ccP->gpdMutex.acquire();
      if (ccP->IamGroupLeader)
        ccP->leaseState.updateMyLease(leaseStart);
      ccP->gpdMutex.release();
    }
    const double interval = ccP->leaseState.leaseRenewalInterval;
    for (;;)
    {
      double left = interval - static_cast<double>(HiResTime::now() - start);
      pxThMutex.acquire();
      bool stop = chgStopReq;
      pxThMutex.release();
      if (stop || left <= 0)
        break;
      Thread::delayFor(HiResTime(left < kSleepStep ? left : kSleepStep), 0, "waiting for challenge");
    }
  }
  free(bufs);
  pxThMutex.acquire();
  chgRunning = false;
  pxThCond.broadcast(E_OK);
  pxThMutex.release();
}
