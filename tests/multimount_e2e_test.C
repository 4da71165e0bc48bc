// Three nodes mount fs1, whose disks are attached to node 1 only and
// reached by the others through node 1's NSD server; node 1 manages it.
// Every join but node 1's goes through the manager's join message, and
// the nodes then read and write the same files.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMount : public MultiMountTest
{
};

TEST_F(MultiMount, EveryNodeMountsAndReadsTheSameBytes)
{
  for (int i = 1; i <= kNodes; i++)
  {
    RunResult r = mount(i);
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
    EXPECT_TRUE(fuseMounted(i)) << i;
  }
  RunResult r = run(1, "dd if=/dev/urandom of=/brix/fs1/big bs=1M count=64 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string want = sha(1, "/brix/fs1/big");
  ASSERT_EQ(want.size(), 64u) << want;
  for (int i = 2; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/big"), want) << i << logs(i);
  r = run(3, "dd if=/dev/urandom of=/brix/fs1/from3 bs=64k count=16 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3);
  EXPECT_EQ(sha(1, "/brix/fs1/from3"), sha(3, "/brix/fs1/from3")) << logs(1);
}

}  // namespace
