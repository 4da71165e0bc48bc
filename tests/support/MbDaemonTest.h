// A fixture for whole-system tests of the module's mailbox users: a node
// with its host and a registered segment, and the test client's minimal
// daemon side (`kxclient mbdaemon`) run on demand.
#ifndef TESTS_SUPPORT_MBDAEMONTEST_H
#define TESTS_SUPPORT_MBDAEMONTEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/TestNode.h"

class MbDaemonTest : public ::testing::Test
{
 protected:
  explicit MbDaemonTest(const std::string &tag) : tag_(tag) {}

  void SetUp() override
  {
    node = std::make_unique<TestNode>(tag_);
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
  }
  void TearDown() override
  {
    if (daemon.joinable())
      daemon.join();
  }

  // Runs the test daemon with `records` class-4 records of `recSize` bytes
  // for `seconds`; returns once the module can take a record.
  void startDaemon(int records, int seconds, int recSize = 128)
  {
    std::string args = "mbdaemon " + std::to_string(records) + " " + std::to_string(seconds) +
                       " " + std::to_string(recSize);
    daemon = std::thread([=, this] { daemonOut = node->kxclient(args).out; });
    for (int i = 0; i < 100 && hook("mbget 0 0") != "ok rc 0\n"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }

  std::unique_ptr<TestNode> node;
  std::thread daemon;
  std::string daemonOut;

 private:
  std::string tag_;
};

#endif
