// A file system that panics on one node takes its token domain there out
// of use at once, while the mount is still in use: three daemons mount
// fs1, node 2 keeps a file of it open (so that its last use of fs1 does
// not end, and with it the unmount's teardown), and a test-build trigger
// point makes node 2 fail to install a new placement policy, which
// panics fs1 there alone.  Node 2's domain is disabled; the other nodes'
// stay in use.  The disable comes at the panic itself, not with the
// unmount's teardown: a mkdir held on node 2 by a test-build hold point
// keeps fs1 in use there through the panic, so that only the disable
// takes the domain out of use and answers the revoke of another node.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class TokenPanic : public MultiMountTest
{
 protected:
  std::string dump(int i, const std::string &what)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what + " 2>&1").out;
  }
  // The "Domain ..." line of fs1's token domain in node i's dump.
  std::string domainLine(int i)
  {
    const std::string d = dump(i, "tokenmgr");
    size_t at = d.find("  Domain ");
    for (; at != std::string::npos; at = d.find("  Domain ", at + 1))
    {
      std::string l = d.substr(at, d.find('\n', at) - at);
      if (l.find(" tmtest ") == std::string::npos)
        return l;
    }
    return "no domain:\n" + d;
  }
  // A process on node i that keeps `path` open until the test ends.
  void keepOpen(int i, const std::string &path)
  {
    RunResult r = nodes[i - 1]->execArgv(
      {"sh", "-c", "setsid sh -c 'exec 3<" + path + "; exec sleep 600' >/dev/null 2>&1 & echo $!"});
    helperPids.push_back({static_cast<size_t>(i - 1), atoi(r.out.c_str())});
  }
  // Makes fs1 panic on node 2 alone: its install of a new placement
  // policy, run from node 3, fails.
  void panicOnNode2()
  {
    ASSERT_NO_FATAL_FAILURE(trigger(2, "policyInstallFails 1"));
    nodes[2]->writeVar("p.txt", "RULE 'all' SET POOL 'system'\n");
    RunResult r = run(3, "timeout 120 " + TestNode::bin("qxchpolicy") + " fs1 /var/brix/p.txt 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  }
  // The requests node i's token server of fs1 had (-1 when not found).
  long long serverRequests(int i)
  {
    const std::string d = dump(i, "tokenmgr");
    size_t at = d.find("  Domain fs1 ");
    const std::string key = "    Server stats: requests ";
    at = at == std::string::npos ? at : d.find(key, at);
    return at == std::string::npos ? -1 : atoll(d.c_str() + at + key.size());
  }
  bool domainDisabled(int i)
  {
    std::string l = domainLine(i);
    return l.find("Domain not used ") != std::string::npos && l.find(" tcRecoveryState 3 ") != std::string::npos;
  }
};

TEST_F(TokenPanic, APanicDisablesTheTokenDomainOfThatNodeOnly)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(run(2, "echo held >/brix/fs1/held && cat /brix/fs1/held").out, "held\n") << logs(2);
  keepOpen(2, "/brix/fs1/held");
  for (int i = 1; i <= kNodes; i++)
    ASSERT_NE(domainLine(i).find(" tcRecoveryState 1 "), std::string::npos) << i << " " << domainLine(i);

  ASSERT_NO_FATAL_FAILURE(panicOnNode2());
  // Node 2's domain goes out of use although the open file keeps fs1 in
  // use there.
  EXPECT_TRUE(eventually([&] { return domainDisabled(2); })) << domainLine(2) << "\n" << logs(2);
  EXPECT_TRUE(run(2, "timeout -k 5 60 ls /brix/fs1 2>&1").contains("Stale file handle")) << logs(2);
  // What node 2 still holds is the others' once the file system manager
  // has recovered node 2; their own domains stay in use meanwhile.
  for (int i : {1, 3})
    EXPECT_NE(domainLine(i).find(" tcRecoveryState 1 "), std::string::npos) << i << " " << domainLine(i);
}

// Node 2 holds the tokens of a file it wrote, and a mkdir of node 2 is
// held (a use of fs1 that the panic's forced unmount does not end, so
// the domain's teardown cannot come).  After the panic node 2's domain
// is out of use all the same.  Node 1's read of the file, whose revoke
// node 2 answers for its panicked file system, waits until node 2's
// holdings are purged at the servers, and never ends with a stale file
// handle.
TEST_F(TokenPanic, ThePanicItselfDisablesTheDomainAndTheOthersWaitForItsHoldings)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "hold points exist in test builds only";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(run(2, "mkdir /brix/fs1/p && echo written >/brix/fs1/w && sync /brix/fs1 && cat /brix/fs1/w").out, "written\n") << logs(2);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "holdMkdirAfterFirstBlock 1"));
  run(2, "setsid mkdir /brix/fs1/p/new </dev/null >/dev/null 2>&1 &");
  const std::string threads = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads 2>&1";
  RunResult held;
  ASSERT_TRUE(eventually([&] {
    held = run(2, threads);
    return held.contains("holdMkdirAfterFirstBlock trigger");
  })) << held.out << logs(2);

  ASSERT_NO_FATAL_FAILURE(panicOnNode2());
  EXPECT_TRUE(eventually([&] { return domainDisabled(2); })) << domainLine(2) << "\n" << logs(2);
  // The mkdir is still held: the domain went out of use with the panic.
  EXPECT_TRUE(run(2, threads).contains("holdMkdirAfterFirstBlock trigger"));
  // Node 1 serves fs1's tokens.
  const long long requests = serverRequests(1);
  ASSERT_GE(requests, 0) << dump(1, "tokenmgr");
  run(1, "(timeout -k 5 600 cat /brix/fs1/w >/var/brix/read.out 2>&1; echo $? >/var/brix/read.rc) "
         "</dev/null >/dev/null 2>&1 &");
  // The read asks again while node 2 is listed as a holder, until the
  // manager's recovery of node 2 (told of the panic) or the end of fs1's
  // last use there purges node 2's holdings; which comes first depends on
  // the timing, so only the outcome is checked.
  ASSERT_NO_FATAL_FAILURE(trigger(2, "holdMkdirAfterFirstBlock -1"));
  EXPECT_TRUE(eventually([&] { return !nodes[0]->readVar("read.rc").empty(); }))
      << domainLine(2) << "\n" << logs(2) << logs(1);
  // What the read then finds is the file system's recovery of node 2
  // (its log and its metanode roles); the token layer only must not
  // fail it with a stale file handle while node 2 still held the file.
  EXPECT_FALSE(nodes[0]->readVar("read.out").find("Stale file handle") != std::string::npos)
      << nodes[0]->readVar("read.out");
  for (int i : {1, 3})
    EXPECT_NE(domainLine(i).find(" tcRecoveryState 1 "), std::string::npos) << i << " " << domainLine(i);
}

}  // namespace
