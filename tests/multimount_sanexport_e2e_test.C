// The SAN export of fs1 on three mounting nodes: asked for on node 3, it
// is switched on through the manager, node 1, at every mounting node; the
// active count is the manager's count of mounting nodes where the SAN
// service is active, the manager included (marked active by a test
// command of test builds, the only builds of this program).  With only
// the manager mounting, its own request switches the export on there.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountSanExport : public MultiMountTest
{
 protected:
  std::string dump(int i, const std::string &what)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what).out;
  }
  bool exported(int i) { return dump(i, "stripe").find("  Fluxar export on\n") != std::string::npos; }
};

const char kNoneActive[] = "\"fs1\" fluxar active=false (local), nActNodes 0, err 0\n";

TEST_F(MultiMountSanExport, AnExportAskedForOnNode3ReachesEveryMountingNode)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  for (int i = 1; i <= kNodes; i++)
    ASSERT_FALSE(exported(i)) << i;
  std::string said = debug(3, "test sanexport fs1", "sanexport fs1: err");
  ASSERT_NE(said.find("sanexport fs1: err 0\n"), std::string::npos) << said << logs(3) << logs(1);
  // The request answered only after every node had switched.
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(exported(i)) << i << "\n" << dump(i, "stripe");
  EXPECT_NE(dump(1, "fsmgr").find("fluxarExportDone 1"), std::string::npos) << dump(1, "fsmgr");

  said = debug(2, "fluxarActive fs1", "nActNodes");
  EXPECT_NE(said.find(kNoneActive), std::string::npos) << said;
  for (int i : {1, 3})
    debug(i, "test sanactive 1", "");
  said = debug(2, "fluxarActive fs1", "nActNodes");
  EXPECT_NE(said.find("\"fs1\" fluxar active=false (local), nActNodes 2, err 0\n"), std::string::npos) << said;
  for (int i : {1, 3})
    debug(i, "test sanactive 0", "");
}

TEST_F(MultiMountSanExport, OnlyTheManagerMountingSwitchesItsOwnExport)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  std::string said = debug(1, "test sanexport fs1", "sanexport fs1: err");
  ASSERT_NE(said.find("sanexport fs1: err 0\n"), std::string::npos) << said << logs(1);
  EXPECT_TRUE(exported(1)) << dump(1, "stripe");
  EXPECT_NE(dump(1, "fsmgr").find("fluxarExportDone 1"), std::string::npos) << dump(1, "fsmgr");
  said = debug(1, "fluxarActive fs1", "nActNodes");
  EXPECT_NE(said.find(kNoneActive), std::string::npos) << said;
}

}  // namespace
