// Direct I/O on several nodes of one file system, each with the file
// disks attached: a direct write that has returned is what every node
// reads next, buffered or direct, also a node that had the old bytes
// cached; so is what a shared mapping stored and msync'd.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountDirect : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string sum(int i, const std::string &cmd) { return run(i, cmd + " | sha256sum | cut -c1-64").out; }
  // 8 MiB of new random bytes in /var/brix/tmp/NAME on node i; their sum.
  std::string randomFile(int i, const std::string &name)
  {
    run(i, "mkdir -p /var/brix/tmp && head -c 8388608 /dev/urandom > /var/brix/tmp/" + name);
    return sum(i, "cat /var/brix/tmp/" + name);
  }
};

TEST_F(MultiMountDirect, ADirectWriteIsWhatEveryNodeReadsNext)
{
  const std::string first = randomFile(1, "a");
  ASSERT_EQ(first.size(), 65u);
  RunResult w = run(1, "dd if=/var/brix/tmp/a of=/brix/fs1/f bs=1M oflag=direct 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  // Node 2 reads it through its cache and keeps the bytes; node 3 direct.
  EXPECT_EQ(sum(2, "cat /brix/fs1/f"), first);
  EXPECT_EQ(sum(3, "dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), first);

  // Node 3 rewrites it in place, direct: node 2's cached bytes are gone.
  const std::string second = randomFile(3, "b");
  w = run(3, "dd if=/var/brix/tmp/b of=/brix/fs1/f bs=1M oflag=direct conv=notrunc 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  for (int i : {1, 2, 3})
  {
    EXPECT_EQ(sum(i, "cat /brix/fs1/f"), second) << "node " << i;
    EXPECT_EQ(sum(i, "dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), second) << "node " << i;
  }

  // A buffered write on node 2 is what a direct read on node 1 sees.
  const std::string third = randomFile(2, "c");
  ASSERT_EQ(run(2, "cat /var/brix/tmp/c > /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(sum(1, "dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), third);
}

// A shared mapping on one node: what it stored and msync'd is what every
// node reads next.
TEST_F(MultiMountDirect, ASharedMappingIsWhatEveryNodeReadsAfterItsMsync)
{
  const std::string first = randomFile(1, "a");
  ASSERT_EQ(first.size(), 65u);
  nodes[0]->writeVar("tmp/map.py", "import mmap, os\n"
                                   "n = 8 << 20\n"
                                   "fd = os.open('/brix/fs1/m', os.O_RDWR | os.O_CREAT, 0o644)\n"
                                   "os.ftruncate(fd, n)\n"
                                   "m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                                   "m[:] = open('/var/brix/tmp/a', 'rb').read()\n"
                                   "m.flush()\n"
                                   "print('stored')\n");
  RunResult r = run(1, "python3 /var/brix/tmp/map.py 2>&1");
  ASSERT_EQ(r.out, "stored\n") << r.out << logs(1);
  for (int i : {1, 2, 3})
  {
    EXPECT_EQ(sum(i, "cat /brix/fs1/m"), first) << "node " << i;
  }
}

}  // namespace
