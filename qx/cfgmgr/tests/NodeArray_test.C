// Node arrays: entries, growth, removal order, updates and the dump.
#include "qx/cfgmgr/NodeArray.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/tests/testNodes.h"

namespace {

class NodeArrayTest : public ::testing::Test
{
 protected:
  void SetUp() override { memset(&a, 0, sizeof a); }  // zeroed storage is empty
  void TearDown() override { a.release(); }
  std::string dump(const char *title)
  {
    ::testing::internal::CaptureStdout();
    a.dump(title);
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
  NodeArray a;
};

TEST_F(NodeArrayTest, AddFindAndOverwrite)
{
  EXPECT_EQ(a.find(naddr(0)), -1);
  int i = -1;
  EXPECT_EQ(a.add(naddr(5), 0x10, false, &i), E_OK);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(a.add(naddr(6), 0x20, false, nullptr), E_OK);
  EXPECT_EQ(a.add(naddr(5), 0x99, false, &i), 56);  // present: refused, kept
  EXPECT_EQ(a.entries.get()[0].value, 0x10);
  EXPECT_EQ(a.add(naddr(5), 0x99, true, &i), E_OK);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(a.entries.get()[0].value, 0x99);
  EXPECT_EQ(a.getN(naddr(5)), 1);
  EXPECT_EQ(a.getN(naddr(7)), 2);
  EXPECT_EQ(a.getNByFlag(0x10), std::make_pair(1, 2));
  EXPECT_EQ(a.getNByFlag(0x40), std::make_pair(0, 2));

  // Cleared, storage kept: address 0 is not found.
  a.clear();
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.capacity, NODEARRAY_GROWTH);
  EXPECT_EQ(a.find(naddr(0)), -1);
}

TEST_F(NodeArrayTest, GrowsBySixtyFourKeepingOrder)
{
  for (int i = 0; i < 65; i++)
    ASSERT_EQ(a.add(naddr(100 + i), i, false, nullptr), E_OK);
  EXPECT_EQ(a.capacity, 128);
  for (int i = 0; i < 65; i++)
    EXPECT_EQ(a.find(naddr(100 + i)), i);
}

TEST_F(NodeArrayTest, RemovalMovesTheLastEntryIntoTheHole)
{
  ASSERT_EQ(a.add(naddr(1), 1, false, nullptr), E_OK);
  ASSERT_EQ(a.add(naddr(2), 2, false, nullptr), E_OK);
  ASSERT_EQ(a.add(naddr(3), 3, false, nullptr), E_OK);
  EXPECT_EQ(a.rm(naddr(1), false), E_OK);
  EXPECT_EQ(a.find(naddr(3)), 0);
  EXPECT_EQ(a.entries.get()[2].addr, NODE_NONE);  // the vacated entry
  EXPECT_EQ(a.entries.get()[2].value, 0);
  EXPECT_EQ(a.rm(naddr(9), false), E_NOENT);
  EXPECT_EQ(a.rm(naddr(9), true), E_OK);
  EXPECT_EQ(a.count, 2);
}

// The node to remove often comes from a peer's message: an empty array
// refuses it as missing, as a full one does, and stays empty.
TEST_F(NodeArrayTest, RemovalFromAnEmptyArrayIsAMissingNode)
{
  EXPECT_EQ(a.rm(naddr(1), false), E_NOENT);  // never had storage
  EXPECT_EQ(a.rm(naddr(1), true), E_OK);
  ASSERT_EQ(a.add(naddr(1), 1, false, nullptr), E_OK);
  ASSERT_EQ(a.rm(naddr(1), false), E_OK);
  EXPECT_EQ(a.rm(naddr(1), false), E_NOENT);  // emptied again
  EXPECT_EQ(a.rm(naddr(1), true), E_OK);
  EXPECT_EQ(a.count, 0);
}

TEST_F(NodeArrayTest, UpdateOfPresentAndAbsentNodes)
{
  EXPECT_EQ(a.update(naddr(4), 0x4, 0x4, false), E_NOENT);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.update(naddr(4), 0x4, 0x4, true), E_OK);
  EXPECT_EQ(a.entries.get()[0].value, 4);
  EXPECT_EQ(a.update(naddr(4), 0x3, 0x6, false), E_OK);  // bits under the mask only
  EXPECT_EQ(a.entries.get()[0].value, 2);

  const NodeEntry e = {naddr(8), 9};
  EXPECT_EQ(a.replace_node_entry(1, &e), E_INVAL);
  EXPECT_EQ(a.replace_node_entry(0, &e), E_OK);
  EXPECT_EQ(a.find(naddr(8)), 0);

  // An exact copy of more entries than it holds.
  NodeEntry many[70];
  for (int i = 0; i < 70; i++)
    many[i] = {naddr(200 + i), i};
  EXPECT_EQ(a.replace(70, many), E_OK);
  EXPECT_EQ(a.count, 70);
  EXPECT_EQ(a.capacity, 134);
  EXPECT_EQ(a.find(naddr(269)), 69);
  EXPECT_EQ(a.replace(1, many), E_OK);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.entries.get()[1].addr, naddr(0));  // the rest zeroed
}

TEST_F(NodeArrayTest, BadNodesLeaveAndTheMovedEntryIsTested)
{
  TestCluster t;
  t.add({1, "10.0.0.1", "a", 1, NodeInfo::nodeUp});
  t.add({2, "10.0.0.2", "b", 2, NodeInfo::nodeDown});
  t.add({3, "10.0.0.3", "c", 3, NodeInfo::nodeUnknown});
  t.add({4, "10.0.0.4", "d", 4, NodeInfo::nodeFailed});
  for (uint32_t n : {2u, 1u, 3u, 4u})
    ASSERT_EQ(a.add(naddr(n), 0, false, nullptr), E_OK);
  // 2 goes, 4 moves into its place and goes too.
  EXPECT_EQ(a.rmBadNodes(t.cc), 2);
  EXPECT_EQ(a.count, 2);
  EXPECT_GE(a.find(naddr(1)), 0);
  EXPECT_GE(a.find(naddr(3)), 0);
}

TEST_F(NodeArrayTest, DumpForms)
{
  TestCluster t;
  t.add({1, "10.0.0.1", "a", 1});
  EXPECT_EQ(dump("mounts"), "mounts  0 nodes\n");
  ASSERT_EQ(a.add(naddr(1), 0x1F, false, nullptr), E_OK);
  EXPECT_EQ(dump("mounts"), "mounts  1 node:  10.0.0.1:1F\n");
  for (uint32_t n = 2; n <= 6; n++)
    ASSERT_EQ(a.add(naddr(n), static_cast<int>(n), false, nullptr), E_OK);
  EXPECT_EQ(dump("mounts"),
            "mounts  6 nodes:\n    10.0.0.1:1F  <0:2>:2  <0:3>:3  <0:4>:4  <0:5>:5\n    <0:6>:6\n");
}

}  // namespace
