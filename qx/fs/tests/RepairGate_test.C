// The one-run gate of a file system repair on a node: a run that finds
// others registered says so on its tool, counting them, and waits until
// the last of them has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/fs/FileSystem.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

std::string joined(CmdToolPeer &tool)
{
  std::string s;
  for (const std::string &l : tool.lines())
    s += l;
  return s;
}

TEST(RepairGate, ARunWaitsForTheRunsRegisteredBeforeIt)
{
  RepairInfo gate;
  CmdToolPeer first, second, third;
  gate.beginRepair(first.fd());
  EXPECT_EQ(joined(first), "") << "the first run goes straight on";
  std::atomic<int> through{0};
  Job secondRun([&] {
    gate.beginRepair(second.fd());
    through++;
  });
  ASSERT_NE(secondRun.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&gate.repairCond.condvarEventWordP) == 1; }));
  EXPECT_EQ(joined(second), "Waiting for pending file system scan to finish ...\n");
  EXPECT_EQ(through.load(), 0);

  gate.endRepair();
  secondRun.done.wait();
  EXPECT_EQ(through.load(), 1) << "the second starts once the first has ended";
  EXPECT_EQ(gate.nPendingRepairs, 1);

  // Two counted (the second and one more, as a count the waits cannot
  // make alone): the next names the number.
  gate.repairMutex.acquire();
  gate.nPendingRepairs++;
  gate.repairMutex.release();
  Job thirdRun([&] {
    gate.beginRepair(third.fd());
    through++;
  });
  ASSERT_NE(thirdRun.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&gate.repairCond.condvarEventWordP) == 1; }));
  EXPECT_EQ(joined(third), "Waiting for 2 pending file system scans to finish ...\n");
  gate.endRepair();
  // Woken with one still registered, it says so again and waits on.
  ASSERT_TRUE(eventually([&] { return joined(third) == "Waiting for pending file system scan to finish ...\n"; }));
  EXPECT_EQ(through.load(), 1);
  gate.endRepair();
  thirdRun.done.wait();
  EXPECT_EQ(through.load(), 2);
  gate.endRepair();
  EXPECT_EQ(gate.nPendingRepairs, 0);
}

}  // namespace
