// The question the manager's deferred deletions ask before they finish an
// inode marked as being created: is any other node that mounts the file
// system still creating it?  With fs1 mounted on nodes 1 (the manager)
// and 2, the manager asks node 2 about files both nodes made, which are
// created and done: node 2's daemon must answer (message 8 of service 6),
// else the manager counts the inode as busy and never finishes it while
// node 2 mounts.  Node 3 does not mount and is not asked.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountInTransit : public MultiMountTest
{
 protected:
  std::string inodeOf(int i, const std::string &file)
  {
    RunResult r = run(i, "timeout -k 5 60 stat -c %i " + file + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    return r.out.substr(0, r.out.find('\n'));
  }
};

TEST_F(MultiMountInTransit, TheManagerHearsFromTheOtherMountingNodeThatACreatedFileIsDone)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  for (int i : {1, 2})
  {
    RunResult r = run(i, "timeout -k 5 60 sh -c 'echo made on " + std::to_string(i) + " > /brix/fs1/f" +
                             std::to_string(i) + " && sync' 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(i);
  }
  for (int i : {1, 2})
  {
    const std::string ino = inodeOf(2, "/brix/fs1/f" + std::to_string(i));
    ASSERT_FALSE(ino.empty());
    const std::string line = "intransit fs1 " + ino + ": err ";
    size_t at = out(1).size();
    RunResult r = run(1, "timeout 60 " + TestNode::bin("msgtool") + " debug test intransit fs1 " + ino + " 2>&1");
    ASSERT_TRUE(eventually([&] {
      return out(1).find(line, at) != std::string::npos || out(1).find("Unrecognized command", at) != std::string::npos;
    })) << r.out << logs(1);
    if (out(1).find("Unrecognized command", at) != std::string::npos)
      GTEST_SKIP() << "the daemon has no test commands";
    EXPECT_NE(out(1).find(line + "0\n", at), std::string::npos) << out(1).substr(at) << logs(2);
  }
  for (int i = 1; i <= kNodes; i++)
  {
    ASSERT_TRUE(alive(i)) << i << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

}  // namespace
