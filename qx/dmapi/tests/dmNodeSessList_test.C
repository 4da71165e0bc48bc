// A node's session list over a segment's unpinned pool: the registered
// part first, moves by swapping with every cached-token record told its
// new index, growth, removal, and the mount wait flag cleared once.
#include "qx/dmapi/dmNodeSessList.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/dmapi/shared/dmRecords.h"
#include "qx/fs/GlobalFS.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const uint32_t kOtherNode = 0x0ACA0702u;

class DmNodeSessListTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    // Only the list's members and the session mutex are used: no
    // constructor runs.
    memset(space, 0, sizeof space);
    g.dmSessionMutex.init(114);
    shSeg()->dmWaitFlag = 1;
  }
  void TearDown() override { fs.destroy(); }

  static dmSessionLocatorAndInfo entry(uint64_t sid)
  {
    dmSessionLocatorAndInfo e = {};
    e.sid.set(sid);
    e.node = kOtherNode;
    memcpy(e.info, "hsm", 3);
    e.cleanupTicks = 26;
    return e;
  }
  Errno apply(uint32_t isSet, std::initializer_list<uint64_t> sids, uint32_t remove = 0)
  {
    std::vector<dmSessionLocatorAndInfo> es;
    for (uint64_t s : sids)
      es.push_back(entry(s));
    return dmUpdateRegForMountList(&g, isSet, static_cast<int>(es.size()), es.data(), remove);
  }
  // The registered ids, the others, each entry's record checked to name
  // its index and the record list to hold one record per entry.
  std::pair<std::vector<uint64_t>, std::vector<uint64_t>> parts()
  {
    std::vector<uint64_t> reg, rest;
    const dmSessionLocatorAndInfo *lP = g.dmSessList.get();
    for (int i = 0; i < g.dmNumSess; i++)
    {
      (i < g.dmNumSessRegForMount ? reg : rest).push_back(lP[i].sid.get());
      const uint32_t w = dmTokensRef(lP[i]);
      EXPECT_NE(w, 0u) << i;
      if (w != 0)
      {
        EXPECT_EQ(static_cast<dmCachedSessionTokens *>(sxPtr(w))->sessIndex, i) << i;
      }
    }
    EXPECT_EQ(g.dmCachedTokensList.get() != nullptr ? g.dmCachedTokensList.get()->numRecords : 0, g.dmNumSess);
    return {reg, rest};
  }
  using V = std::vector<uint64_t>;

  FakeSegment fs;
  alignas(GlobalFS) char space[sizeof(GlobalFS)];
  GlobalFS &g = *reinterpret_cast<GlobalFS *>(space);
};

TEST_F(DmNodeSessListTest, RegistrationsMoveEntriesBetweenTheTwoParts)
{
  ASSERT_EQ(apply(1, {1}), E_OK);
  EXPECT_EQ(shSeg()->dmWaitFlag, 0);
  ASSERT_EQ(apply(0, {2, 3}), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{1}, V{2, 3}));
  // B registers: A and B registered, C behind them.
  ASSERT_EQ(apply(1, {2}), E_OK);
  EXPECT_EQ(g.dmNumSessRegForMount, 2);
  EXPECT_EQ(parts(), std::make_pair(V{1, 2}, V{3}));
  // A resets: it goes behind the registered part.
  ASSERT_EQ(apply(0, {1}), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{2}, V{1, 3}));
  // A new registered session takes the first unregistered place's entry
  // to the end.
  ASSERT_EQ(apply(1, {4}), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{2, 4}, V{3, 1}));
  // Removal from either part: the last registered entry fills the gap and
  // the list's last entry the registered part's end; an unknown id
  // changes nothing.
  ASSERT_EQ(apply(0, {2, 99}, 1), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{4}, V{1, 3}));
  ASSERT_EQ(apply(0, {3}, 1), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{4}, V{1}));
  ASSERT_EQ(apply(0, {4, 1}, 1), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{}, V{}));
  EXPECT_EQ(g.dmCachedTokensList.get()->recordHead.get(), nullptr);
}

TEST_F(DmNodeSessListTest, TheListGrowsInStepsOfFiveAndKeepsItsEntries)
{
  ASSERT_EQ(apply(0, {1, 2, 3}), E_OK);
  EXPECT_EQ(g.dmNumAllocated, 5);
  ASSERT_EQ(apply(0, {4, 5, 6, 7}), E_OK);
  EXPECT_EQ(g.dmNumAllocated, 10);
  // A known id is updated in place, never listed twice.
  dmSessionLocatorAndInfo e = entry(3);
  memcpy(e.info, "newinfo", 7);
  ASSERT_EQ(dmUpdateRegForMountList(&g, 0, 1, &e, 0), E_OK);
  EXPECT_EQ(parts(), std::make_pair(V{}, V{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(memcmp(g.dmSessList.get()[2].info, "newinfo", 7), 0);
  EXPECT_EQ(shSeg()->dmWaitFlag, 1);
  dmSessionLocatorAndInfo out;
  EXPECT_EQ(PVXdmGetSessLocAndInfo(3, &out), E_NOTREADY);  // no GlobalFS of the segment here
}

}  // namespace
