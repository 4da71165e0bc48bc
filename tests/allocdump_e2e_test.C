// The allocation dumps of the debug command on one node with fs1 mounted
// through FUSE: the allocation set with its pool's map, the frees of a
// large file's remove in the deallocation queue, and the allocation
// manager the node runs as fs1's manager, each keyword printing its own
// part only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class AllocDumpTest : public FuseMountedTest
{
 protected:
  AllocDumpTest() : FuseMountedTest("allocdump") {}
  RunResult dump(const std::string &what)
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"" + what + "\"");
  }
  // The queue's high sequence number of pool 0, -1 when not shown.
  long long highSeq()
  {
    std::string out = dump("dealloc").out;
    size_t at = out.find("poolId 0 ");
    at = at == std::string::npos ? at : out.find("dealloc queue highSeq ", at);
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + 22);
  }
};

// Which lines each keyword prints, and which it leaves to the others.
TEST_F(AllocDumpTest, EachKeywordPrintsItsPartOfTheSetAndTheManager)
{
  ASSERT_EQ(run("head -c 1048576 /dev/urandom > /brix/fs1/f && sync /brix/fs1/f && echo ok").out, "ok\n")
      << console();
  struct Case
  {
    const char *keyword;
    std::vector<std::string> shown, notShown;
  } cases[] = {
      {"alloc",
       {"\nBlock allocation for stripe group ", "  pool[0]: Valid sharedInUse ", "  total free data ",
        "\nSpace allocation dump for stripe group fs1 poolId 0 'system':\n", "  ownedRegions: "},
       {"Stats for AllocClient", "Dealloc queue"}},
      {"alloc stats", {"Stats for AllocClient for fs1 poolId 0 at "}, {"Block allocation"}},
      {"alloc hist", {"\nSpace allocation histogram for fs1 poolId 0 'system':\n"}, {"Block allocation", "Stats for"}},
      {"dealloc",
       {"\nDealloc queue for stripe group fs1 poolId 0 'system':\n", "  dealloc queue highSeq ",
        "  dealloc requests sent ", "  deallocList: nRegions "},
       {"Block allocation"}},
      {"dealloc stats", {"  dealloc queue highSeq ", "  dealloc requests sent "}, {"  deallocList: "}},
      {"allocmgr",
       {"\nAllocation Manager for stripe group fs1:", "\n----- Storage pool 0 \"system\" -----\n", "Full: first "},
       {"  regNo 0 own ", "Statistics for Allocation Manager", "histogram"}},
      {"allocmgr all", {"\nAllocation Manager for stripe group fs1:", "  regNo 0 own "}, {"histogram"}},
      {"allocmgr stats",
       {"\nStatistics for Allocation Manager for fs1 since ", "  nCursorsActive ", " max ", "/32 maxInUse ",
        "  nFreeInfo comp ", "  nFreeInfo recoverReqs "},
       {"Allocation Manager for stripe group"}},
      {"allocmgr hist", {"\nAllocation Manager histogram for stripe group fs1:\n"}, {"Storage pool"}},
  };
  for (const Case &c : cases)
  {
    RunResult r = dump(c.keyword);
    EXPECT_EQ(r.rc, 0) << c.keyword << "\n" << r.out;
    for (const std::string &s : c.shown)
      EXPECT_TRUE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
    for (const std::string &s : c.notShown)
      EXPECT_FALSE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
  }
  // The manager has handed this node regions for the file.
  RunResult st = dump("allocmgr stats");
  EXPECT_FALSE(st.contains("  nRegionReqs 0 ")) << st.out;

  // The whole dump runs the three sections in full.
  RunResult all = dump("all");
  for (const char *s : {"===== dump alloc =====\n\nBlock allocation for stripe group ",
                        "===== dump dealloc =====\n\nDealloc queue for stripe group fs1",
                        "===== dump allocmgr =====\n\nAllocation Manager for stripe group fs1"})
    EXPECT_TRUE(all.contains(s)) << s;
  EXPECT_TRUE(all.contains("Allocation Manager histogram for stripe group fs1")) << all.out.size();
}

// A remove of a file with indirect blocks frees its blocks in the records
// that unreference them, not through the queue: the queue's high sequence
// number stays, and the blocks are free as soon as the remove is done.
TEST_F(AllocDumpTest, ARemovesFreesOfALargeFileGoInItsOwnRecords)
{
  auto freeKB = [&] {
    RunResult r = run("df -k --output=avail /brix/fs1 | tail -n 1");
    return r.rc == 0 && !r.out.empty() ? atoll(r.out.c_str()) : -1;
  };
  const long long emptyKB = freeKB();
  ASSERT_GT(emptyKB, 0);
  ASSERT_EQ(run("head -c 25165824 /dev/urandom > /brix/fs1/f && sync /brix/fs1/f && echo ok").out, "ok\n")
      << console();
  const long long before = highSeq();
  ASSERT_GE(before, 0) << dump("dealloc").out;
  ASSERT_LT(freeKB(), emptyKB - 24 * 1024);
  ASSERT_EQ(run("rm /brix/fs1/f && sync && echo ok").out, "ok\n") << console();
  EXPECT_TRUE(eventually([&] { return freeKB() >= emptyKB - 1024; })) << emptyKB << " " << freeKB();
  EXPECT_EQ(highSeq(), before) << dump("dealloc all").out;
}

}  // namespace
