// Scripted nodes for the allocation manager's recovery and free-space
// tests: every begin-recovery message is recorded and answered as the test
// says, a mount list and a summary read can be given, and a send can be
// held at a gate until the test opens it.
#ifndef QX_FS_ALLOC_TESTS_RECOVERYSCRIPT_H
#define QX_FS_ALLOC_TESTS_RECOVERYSCRIPT_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/tests/mountDestsList.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/allocMgrFixture.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

struct SentRecovery
{
  AllocRecoveryRequest req;
  std::vector<NodeAddr> dests;
};

// What the scripted nodes saw and how they answer.
struct RecoveryScript
{
  std::mutex m;
  std::vector<SentRecovery> sent;
  // Runs for every send after the default answers (success, E_OK, a
  // status record) are filled, without the manager mutex.
  std::function<void(const AllocRecoveryRequest &, int, const NodeAddr *, AllocRecoveryAnswer *)> onSend;
  // While closed, sends of this message type (working mode only when
  // gateWorking) stop at the gate.
  std::atomic<int> gateType{-1};
  std::atomic<int> gateWorking{0};
  std::atomic<int> gateOpen{1};
  std::atomic<int> atGate{0};

  int count(int msgType, int working)
  {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto &s : sent)
      if (s.req.msgType == msgType && s.req.working == working)
        n++;
    return n;
  }
};
RecoveryScript *scriptP = nullptr;

void scriptedSend(StripeGroup *, const AllocRecoveryRequest &req, int n, const NodeAddr *destsP,
                  AllocRecoveryAnswer *answersP)
{
  {
    std::lock_guard<std::mutex> g(scriptP->m);
    scriptP->sent.push_back({req, std::vector<NodeAddr>(destsP, destsP + n)});
  }
  for (int i = 0; i < n; i++)
  {
    answersP[i] = AllocRecoveryAnswer();
    answersP[i].status = QxcReply::success;
    answersP[i].err = E_OK;
    answersP[i].hasData = 1;
    answersP[i].amTime = 7;
  }
  if (req.msgType == scriptP->gateType && req.working == scriptP->gateWorking)
  {
    scriptP->atGate++;
    while (!scriptP->gateOpen)
      (void)eventually([] { return scriptP->gateOpen.load() != 0; });
  }
  if (scriptP->onSend)
    scriptP->onSend(req, n, destsP, answersP);
}

// The manager's fixture with scripted nodes; the mount list is this node
// unless a test lists others.
class RecoveryFixture : public MgrFixture
{
 public:
  RecoveryScript script;
  AllocRecoverySendFn savedSend;

  RecoveryFixture()
  {
    scriptP = &script;
    savedSend = allocRecoverySendP;
    allocRecoverySendP = scriptedSend;
    mountList({sg->myAddr});
    allocSumFileReadWatchP = nullptr;
    allocSumFileReads = 0;
  }
  ~RecoveryFixture()
  {
    allocRecoverySendP = savedSend;
    mountDestsTestList.count = -1;
    allocSumFileReadWatchP = nullptr;
    scriptP = nullptr;
    sg->panicked = 0;
    sg->panicReason = 0;
  }
  AllocManager *am() { return sg->allocManagerP.get(); }
  void mountList(std::initializer_list<NodeAddr> nodes)
  {
    mountDestsTestList.count = 0;
    for (NodeAddr a : nodes)
      mountDestsTestList.dests[mountDestsTestList.count++] = a;
  }
  void closeGate(int msgType, int working)
  {
    script.gateType = msgType;
    script.gateWorking = working;
    script.gateOpen = 0;
  }
  int condWaiters()
  {
    lock();
    int w = sg->allocMgrCond.waitCount;
    unlock();
    return w;
  }
  int status(NodeAddr a)
  {
    lock();
    int s = am()->nodeStatus(a);
    unlock();
    return s;
  }
};

}  // namespace

#endif
