// The SAN export of fs1 on three mounting nodes: asked for on node 3, it
// is switched on through the manager, node 1, at every mounting node; the
// active count is the manager's count of mounting nodes where the SAN
// service is active, the manager included (marked active by a test
// command of test builds, the only builds of this program).  With only
// the manager mounting, its own request switches the export on there.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

  said = debug(2, "test fluxarActive fs1", "nActNodes");
  EXPECT_NE(said.find(kNoneActive), std::string::npos) << said;
  for (int i : {1, 3})
    debug(i, "test sanactive 1", "");
  said = debug(2, "test fluxarActive fs1", "nActNodes");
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
  said = debug(1, "test fluxarActive fs1", "nActNodes");
  EXPECT_NE(said.find(kNoneActive), std::string::npos) << said;
}

// Service-17 records cut short or naming no file system, and updates
// from a node that is not the manager, sent by a raw peer in node 3's
// namespace speaking as node 3 (which does not mount: the raw peer takes
// over its connections): each gets an error reply, node 2's export stays
// off and no daemon stops.
TEST_F(MultiMountSanExport, BadSanRecordsAndUpdatesFromANonManagerAreRefused)
{
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  std::string d;
  const std::string uid = fs1Uid(1, &d);
  ASSERT_EQ(uid.size(), 16u) << d;
  struct Case
  {
    int to;
    uint32_t type;
    std::string body;
    const char *answer;
  };
  const Case table[] = {
    {2, 5, "", "253 22"},
    {2, 5, uid.substr(0, 10), "253 22"},
    {2, 6, "0a0b", "253 22"},
    {2, 5, uid, "253 231"},
    {2, 5, uid + "01000000", "253 231"},
    {2, 6, uid, "253 231"},
    {2, 5, "0000000000000000" "01000000", "253 19"},
    {1, 3, "", "253 22"},
    {1, 4, uid.substr(0, 14), "253 22"},
    {1, 3, "0000000000000000", "253 231"},
    {1, 4, "0000000000000000", "253 231"},
    // The holder messages: shorter than their 36 bytes, refused; naming a
    // file system the receiver does not know, answered 19 (the unlock and
    // flush) or never (the lease query), which the sender takes as done.
    {1, 0, uid, "253 22"},
    {1, 2, uid, "253 22"},
    {1, 1, uid + std::string(54, '0'), "253 22"},
    {1, 0, std::string(72, '0'), "255 4294967295"},
    {1, 1, std::string(72, '0'), "255 19"},
    {1, 2, std::string(72, '0'), "255 19"},
  };
  for (int to : {2, 1})
  {
    std::vector<std::string> msgs;
    for (const Case &c : table)
      if (c.to == to)
        msgs.push_back(rawHeader(3, 17, c.type, 700 + uint32_t(&c - table), c.body.size() / 2) + c.body);
    std::string raws;
    std::map<uint32_t, std::string> got = rawCalls(3, to, msgs, &raws);
    for (const Case &c : table)
      if (c.to == to) {
        EXPECT_EQ(got[700 + uint32_t(&c - table)], c.answer)
            << "to " << to << " type " << c.type << " '" << c.body << "'\n" << raws;
      }
    for (int i = 1; i <= kNodes; i++)
      ASSERT_TRUE(alive(i)) << i << logs(i);
  }
  EXPECT_FALSE(exported(2)) << dump(2, "stripe");
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

}  // namespace
