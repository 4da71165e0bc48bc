// Node 2 fills a new directory with names until it needs an indirect
// block (past 16 blocks of 8 KiB), which takes the whole directory's
// byte range in xw once; its own reads of the directory then ask ro over
// the whole file.  Nodes 1 and 3 must see every name, node 3 adds more,
// and after every node remounts all of them are still on disk: an ro
// grant must never lower the xw that node 2's unwritten blocks sit under.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountBigDir : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    createOptions = " -N 60000";
    MultiMountTest::SetUp();
  }
  // Makes n empty files prefix1..prefixn in d on node i; the number made.
  long create(int i, const std::string &prefix, int n)
  {
    return atol(run(i, "timeout -k 5 240 sh -c 'mkdir -p /brix/fs1/d && cd /brix/fs1/d || exit 0; m=0; for k in $(seq " +
                         std::to_string(n) + "); do : > " + prefix + "$k && m=$((m+1)); done; echo $m' 2>/dev/null")
                  .out.c_str());
  }
  long count(int i)
  {
    return atol(run(i, "timeout -k 5 120 ls /brix/fs1/d 2>/dev/null | wc -l").out.c_str());
  }
};

TEST_F(MultiMountBigDir, NamesMadeOnOneNodeSurviveOthersReadingAndWriting)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const int many = 3843;
  ASSERT_EQ(create(2, "f", many), many);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(count(i), many) << "node " << i << logs(i);
  ASSERT_EQ(create(3, "x", 200), 200);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(count(i), many + 200) << "node " << i;
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(run(i, "timeout -k 5 120 umount /brix/fs1 2>&1").rc, 0) << i;
  ASSERT_EQ(mount(1).rc, 0);
  EXPECT_EQ(count(1), many + 200) << logs(1);
}

}  // namespace
