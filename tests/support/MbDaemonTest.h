// A fixture for whole-system tests of the module's mailbox users: a node
// with its host and either the test client's minimal daemon side
// (`kxclient mbdaemon`, on a segment the test client registers) or the
// daemon's own start-up up to its mailboxes (mbtestd, which creates its
// segment itself), run on demand.
#ifndef TESTS_SUPPORT_MBDAEMONTEST_H
#define TESTS_SUPPORT_MBDAEMONTEST_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/TestNode.h"

class MbDaemonTest : public ::testing::Test
{
 protected:
  // testClientSegment: the test client registers a segment first (for
  // kxclient mbdaemon); mbtestd needs none.
  explicit MbDaemonTest(const std::string &tag, bool testClientSegment = true)
    : tag_(tag), testClientSegment_(testClientSegment)
  {
  }

  void SetUp() override
  {
    node = std::make_unique<TestNode>(tag_);
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    if (testClientSegment_)
    {
      ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
    }
  }
  void TearDown() override
  {
    if (daemon.joinable())
      daemon.join();
    if (node)
      node->signalProcess(mbtestdPid, SIGKILL);
  }

  // Starts mbtestd (options: -w worker1Threads, -d dmapiWorkerThreads);
  // returns once its workers serve requests.
  void startMbTestd(const std::string &options = "")
  {
    RunResult r = node->exec("sh -c '" + TestNode::bin("mbtestd") + " " + options +
                             " /var/brix/mbtestd.stop 100 >/var/brix/mbtestd.out 2>&1 & echo $!'");
    mbtestdPid = atoi(r.out.c_str());
    ASSERT_GT(mbtestdPid, 0);
    ASSERT_TRUE(node->varShows("mbtestd.out", "ready\n")) << mbtestdOutput().out;
  }
  // Stops its mailboxes as clean-up does; daemonOut gets its output.
  void stopMbTestd()
  {
    node->writeVar("mbtestd.stop", "");
    node->varShows("mbtestd.out", "done\n");
    daemonOut = mbtestdOutput().out;
    ASSERT_TRUE(daemonOut.find("done\n") != std::string::npos) << daemonOut;
    mbtestdPid = -1;
  }
  RunResult mbtestdOutput() { return {0, node->readVar("mbtestd.out")}; }

  // Runs the test daemon with `records` class-4 records of `recSize` bytes
  // for `seconds`; returns once the module can take a record.
  void startDaemon(int records, int seconds, int recSize = 128)
  {
    std::string args = "mbdaemon " + std::to_string(records) + " " + std::to_string(seconds) +
                       " " + std::to_string(recSize);
    daemon = std::thread([=, this] { daemonOut = node->kxclient(args).out; });
    eventually([&] { return hook("mbget 0 0") == "ok rc 0\n"; });
  }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }

  std::unique_ptr<TestNode> node;
  std::thread daemon;
  std::string daemonOut;
  int mbtestdPid = -1;

 private:
  std::string tag_;
  bool testClientSegment_;
};

#endif
