// The set-up of node messaging's daemon tests: messaging started once per
// process, a local cluster of five nodes (this node and A to D) and the
// network double in the link layer's place; plus service 19, whose handlers
// the tests steer.
#ifndef QX_CLASSES_QXCOMM_TESTS_QXCTESTSUPPORT_H
#define QX_CLASSES_QXCOMM_TESTS_QXCTESTSUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/tests/FakeLink.h"
#include "qx/tasking/tests/daemonTestSupport.h"

const int TSVC = 19;  // the tests' service (no daemon part registers it)
enum TestSvcType
{
  T_ECHO = 0,        // replies with its data
  T_FAIL = 1,        // returns tsvc.failCode without replying
  T_DIRECT = 2,      // flag 0x1: returns tsvc.directResult on the receiver thread
  T_FAILED_OK = 3,   // flag 0x2: echoes, even from a failed incarnation
  T_NOREPLY = 4,     // returns E_NO_REPLY
  T_REPLY_FAIL = 5,  // replies, then returns 5
  T_BIG = 6,         // replies with tsvc.bigLen bytes of 'x'
  T_NAME = 7,        // replies with the running thread's name
  T_NTYPES = 8,
};

struct TestSvcState
{
  std::atomic<int> calls{0};
  std::atomic<int> directCalls{0};
  Errno failCode = 5;
  Errno directResult = E_OK;
  int bigLen = 0;
};
extern TestSvcState tsvc;

// Messaging started, the cluster and the network double in place: what
// QxcTest sets up, for a fixture that has a base of its own.
class QxcTestNet
{
 public:
  void startNet();
  void stopNet();

  NodeAddr self = NodeAddr(0), A = NodeAddr(1), B = NodeAddr(2), C = NodeAddr(3), D = NodeAddr(4);
  std::unique_ptr<TestCluster> t;
  ClusterConfiguration *cc = nullptr;
  FakeLink link;
};

class QxcTest : public ::testing::Test, public QxcTestNet
{
 protected:
  void SetUp() override { startNet(); }
  void TearDown() override { stopNet(); }
};

// The pending-message dump.
std::string pendingDump();

#endif
