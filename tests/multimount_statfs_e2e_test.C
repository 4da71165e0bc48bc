// df on a node that only looks: three nodes mount fs1
// (tests/support/MultiMountTest.h); node 3 reads statfs once, then stays
// idle while node 2 writes a file and removes it.  The free space node 3
// shows follows both within a bounded time, though node 3 itself neither
// allocates nor frees anything.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountStatfs : public MultiMountTest
{
 protected:
  // statfs free blocks of fs1 as node i shows them.
  long long freeBlocks(int i) { return atoll(run(i, "stat -f -c %f /brix/fs1").out.c_str()); }
  // Whether node i's free data space is the manager's figure alone: no
  // local change of data space that a report has yet to carry, no free
  // queued.
  bool allReported(int i)
  {
    const std::string out =
        run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump alloc 2>&1 | grep -E 'total free data|queued'")
            .out;
    long long total = -1, local = -1;
    return sscanf(out.c_str(), " total free data %lld+%lld", &total, &local) == 2 && local == 0 &&
           out.find("queued") == std::string::npos;
  }
  // Waits until node 3 shows what node 2, which made the change, shows,
  // and that is what pleases `want`; "" or both figures.
  template <typename Want>
  std::string node3Follows(Want want)
  {
    long long two = -1, three = -1;
    const bool ok = eventually(
        [&] {
          two = freeBlocks(2);
          three = freeBlocks(3);
          return want(two) && three == two;
        },
        std::chrono::milliseconds(480000));
    return ok ? "" : "node 2 " + std::to_string(two) + ", node 3 " + std::to_string(three) + "\n" + figures();
  }
  // Each node's figures (the manager's totals + the local changes no
  // report has carried yet, and whether a region waits to be reported),
  // then whether the space is free in the maps: this tells a late local
  // figure from a lost free.  qxdf last, as its collection has every
  // node report its regions.
  std::string figures()
  {
    std::string f;
    for (int i = 1; i <= kNodes; i++)
      f += "node " + std::to_string(i) + ":\n" +
           run(i, "timeout 60 " + TestNode::bin("debugcmdtool") +
                      " dump alloc 2>&1 | grep -E 'free data|queued|changedRegions'")
               .out;
    return f + run(1, "timeout 60 " + TestNode::bin("qxdf") + " fs1 2>&1").out;
  }
};

// The changes reach the manager's totals at the owner's next periodic
// sync (each node reports its changed regions once per sync period of a
// minute; one the manager did not take, the next period) and the other
// nodes' figures at their own next exchange with the manager, so node 3
// follows a minute or two late, more on a busy machine: the limit is
// eight such periods.
TEST_F(MultiMountStatfs, AnIdleNodesDfFollowsAnotherNodesWritesAndRemoves)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const long long blockKB = atoll(run(2, "stat -f -c %S /brix/fs1").out.c_str()) / 1024;
  ASSERT_GT(blockKB, 0);
  const long long before = freeBlocks(3);
  ASSERT_GT(before, 0);
  // 16 MiB: more than any allocation the nodes' own metadata makes.
  const long long fileBlocks = 16 * 1024 / blockKB;
  RunResult r = run(2, "dd if=/dev/zero of=/brix/fs1/big bs=1M count=16 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_EQ(node3Follows([&](long long f) { return f <= before - fileBlocks; }), "") << logs(3);
  const long long written = freeBlocks(3);
  r = run(2, "rm /brix/fs1/big 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  // Node 2 counts the frees at once; node 3 follows once node 2 reported
  // them.  Not written + fileBlocks: the file system's own metadata may
  // take blocks meanwhile (33 were seen taken about a minute after the
  // first mount, in some runs after the write).
  EXPECT_EQ(node3Follows([&](long long f) { return f > written && allReported(2); }), "") << logs(3);
}

}  // namespace
