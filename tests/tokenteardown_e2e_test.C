// A node's last unmount takes its token domain down: three nodes mount
// fs1 (tests/support/MultiMountTest.h), node 1 is its manager and only
// token server, node 2 reads files of its own, which leaves their tokens
// cached there, and then unmounts.  The teardown of its domain sends the
// server a cleanup request, which drops every record of node 2 there,
// and leaves node 2's domain out of use with no server list.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class TokenTeardown : public MultiMountTest
{
 protected:
  std::string dump(int i, const std::string &what)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what + " 2>&1").out;
  }
  // The section of a domain in a dump that begins with `head` ("" when
  // there is none).
  static std::string domain(const std::string &d, const std::string &head)
  {
    size_t at = d.find(head);
    if (at == std::string::npos)
      return "";
    size_t end = d.find("\n  Domain ", at + 1);
    return d.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  static std::string fs1Domain(const std::string &d) { return domain(d, "  Domain fs1 "); }
  // The nodes that node 1's server tokens of fs1 record ("<N>" each).
  std::set<std::string> recorded()
  {
    const std::string d = fs1Domain(dump(1, "tokens"));
    std::set<std::string> nodes;
    static const std::regex client("ClientNode 0x[0-9A-F]+ flags [0-9A-F]+ node (<[0-9]+>)\n");
    for (std::sregex_iterator it(d.begin(), d.end(), client), end; it != end; ++it)
      nodes.insert((*it)[1].str());
    return nodes;
  }
  // The records of node 1's server tokens that name `node`.
  int recordsOf(const std::string &node)
  {
    const std::string d = fs1Domain(dump(1, "tokens"));
    const std::string line = " node " + node + "\n";
    int n = 0;
    for (size_t at = d.find(line); at != std::string::npos; at = d.find(line, at + 1))
      n++;
    return n;
  }
};

TEST_F(TokenTeardown, TheLastUnmountOfANodeThatServesNoTokensPurgesItsRecordsAtTheServer)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult w = run(2, "mkdir /brix/fs1/d2 && for f in 1 2 3 4 5 6 7 8; do echo $f >/brix/fs1/d2/$f; done && "
                       "sync /brix/fs1 && cat /brix/fs1/d2/* | wc -l");
  ASSERT_EQ(w.out, "8\n") << w.out << logs(2);
  // Node 2 serves nothing of fs1: node 1 alone is in its server list.
  const std::string mine = fs1Domain(dump(2, "tokenmgr"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mine, m, std::regex("    Servers: 1 \\[ ([0-9]+):"))) << mine;
  const std::string serverNo = m[1].str(), server = "<" + serverNo + ">";
  ASSERT_EQ(mine.find("Server stats:"), std::string::npos) << mine;
  ASSERT_TRUE(std::regex_search(mine, m, std::regex("^  Domain fs1 (id [0-9A-F:]+) tcRecoveryState 1 "))) << mine;
  const std::string id = m[1].str();

  const std::set<std::string> before = recorded();
  // Node 3 holds what its mount took, node 2 the files it made too: it
  // is the client with the most records.
  std::string two;
  int most = 0;
  for (const std::string &n : before)
  {
    const int k = recordsOf(n);
    if (n != server && k > most)
    {
      most = k;
      two = n;
    }
  }
  ASSERT_GE(most, 8) << dump(1, "tokens");

  RunResult u = run(2, "timeout -k 5 120 umount /brix/fs1 2>&1");
  ASSERT_EQ(u.rc, 0) << u.out << logs(2);
  EXPECT_TRUE(eventually([&] { return recordsOf(two) == 0; })) << two << "\n" << dump(1, "tokens") << logs(1);
  // Node 3 keeps its records.
  const std::set<std::string> after = recorded();
  for (const std::string &n : before)
    if (n != two && n != server) {
      EXPECT_EQ(after.count(n), 1u) << n << "\n" << dump(1, "tokens");
    }
  // Node 2's domain is out of use, with no server list left and the
  // last one kept as the previous list.
  const std::string gone = domain(dump(2, "tokenmgr"), "  Domain not used " + id + " tcRecoveryState 3 ");
  const std::string lists = "    Servers: 0 [ ] changeCount 0\n        old: 1 [ " + serverNo + ":";
  EXPECT_NE(gone.find(lists), std::string::npos) << dump(2, "tokenmgr");
  // The file system is whole for the others.
  EXPECT_EQ(run(3, "cat /brix/fs1/d2/* | wc -l").out, "8\n") << logs(3);
}

}  // namespace
