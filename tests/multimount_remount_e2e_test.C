// Three nodes mounting fs1 (tests/support/MultiMountTest.h) read the same
// files, so that their byte ranges are shared in ro at the token server,
// node 1, the manager; then every node unmounts, the manager first and
// the others together, and mounts again, six times.  The manager's token
// domain goes with its last use of fs1, in the handler of the last
// unmount it hears of, which may come before the others' cleanup requests
// (a race: a round may or may not meet it, a busy machine more often), so
// the nodes' ranges are still held then: no daemon may stop on that, and
// every node reads the files again after the new mount.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountRemount : public MultiMountTest
{
 protected:
  // Runs a shell line on node i that must succeed.
  void must(int i, const std::string &line)
  {
    RunResult r = run(i, "timeout -k 5 120 sh -c '" + line + "' 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << line << "\n" << r.out << logs(i) << logs(1);
  }
  void umount(int i)
  {
    RunResult r = run(i, "timeout -k 5 120 umount /brix/fs1 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
  }
};

TEST_F(MultiMountRemount, EveryNodeUnmountsAfterSharedReadsAndMountsAgain)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  std::string want[2];
  for (int round = 0; round < 6; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    // A file made on node 1 and one written on node 2, both read on
    // nodes 2 and 3; one more written on node 3 and removed there.
    const std::string r = std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(
        must(1, "dd if=/dev/urandom of=/brix/fs1/a" + r + " bs=64k count=16 conv=fsync 2>/dev/null"));
    ASSERT_NO_FATAL_FAILURE(
        must(2, "dd if=/dev/urandom of=/brix/fs1/b" + r + " bs=64k count=16 conv=fsync 2>/dev/null"));
    ASSERT_NO_FATAL_FAILURE(
        must(3, "dd if=/dev/urandom of=/brix/fs1/c" + r + " bs=64k count=4 conv=fsync 2>/dev/null && rm /brix/fs1/c" + r));
    want[0] = sha(1, "/brix/fs1/a" + r);
    want[1] = sha(2, "/brix/fs1/b" + r);
    for (int i : {2, 3})
    {
      EXPECT_EQ(sha(i, "/brix/fs1/a" + r), want[0]) << i << logs(i);
      EXPECT_EQ(sha(i, "/brix/fs1/b" + r), want[1]) << i << logs(i);
    }
    // The manager first; then nodes 2 and 3 together, so that the
    // manager's last use of fs1 may end before their holdings are purged.
    ASSERT_NO_FATAL_FAILURE(umount(1));
    RunResult three;
    std::thread t([&] { three = run(3, "timeout -k 5 120 umount /brix/fs1 2>&1"); });
    RunResult two = run(2, "timeout -k 5 120 umount /brix/fs1 2>&1");
    t.join();
    ASSERT_EQ(two.rc, 0) << two.out << logs(2);
    ASSERT_EQ(three.rc, 0) << three.out << logs(3);
    for (int i = 1; i <= kNodes; i++)
    {
      ASSERT_TRUE(alive(i)) << i << logs(i);
      EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
    }
    ASSERT_NO_FATAL_FAILURE(mountAll());
    for (int i = 1; i <= kNodes; i++)
    {
      EXPECT_EQ(sha(i, "/brix/fs1/a" + r), want[0]) << i << logs(i);
      EXPECT_EQ(sha(i, "/brix/fs1/b" + r), want[1]) << i << logs(i);
      EXPECT_EQ(run(i, "test -e /brix/fs1/c" + r + " && echo there || echo gone").out, "gone\n") << i;
    }
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

}  // namespace
