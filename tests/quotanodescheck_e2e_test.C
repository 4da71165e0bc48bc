// The quota check of fs1 mounted on three nodes, node 1 its manager, run
// from node 2: writers on nodes 1 and 3 during the checks leave usage that
// the next check finds exact once every node's pending usage is in; a
// second check from node 3 while one runs is refused; a node killed with
// kill -9 during a check gives the advice to repeat it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class QuotaNodesCheck : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "quonodeschk";
    fs1Options = "rw,quota=userquota,";
    extraCfg = "syncinterval 1\n";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
    ASSERT_EQ(run(2, "mkdir /brix/fs1/u && chown 1000:1000 /brix/fs1/u && echo ok").out, "ok\n");
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  // A script written on node i and run as uid 1000 there.
  RunResult asUser(int i, const std::string &name, const std::string &script, bool background = false)
  {
    EXPECT_TRUE(nodes[i - 1]->writeVar(name, script));
    const std::string line = "setpriv --reuid=1000 --regid=1000 --clear-groups sh /var/brix/" + name;
    return run(i, background ? line + " > /dev/null 2>&1 &" : line + " 2>&1");
  }
  std::string ctl(int i, int cmd, unsigned id, const std::string &rec)
  {
    return run(i, TestNode::bin("kxclient") + " quotactl /brix/fs1/u " + std::to_string(cmd) + " " +
                      std::to_string(id) + " " + rec + " 2>&1")
        .out;
  }
  RunResult check(int i, const std::string &args)
  {
    return run(i, "timeout 300 " + TestNode::bin("qxcheckquota") + " " + args + " 2>&1");
  }
  // A writer on node i in u/w<i>: files made, grown and removed until the
  // checks are over (at most 3000 rounds); w<i>.started says it writes.
  static std::string writer(int i)
  {
    const std::string d = "/brix/fs1/u/w" + std::to_string(i);
    return "mkdir -p " + d + " && cd " + d + " && i=0\n"
           "while [ $i -lt 3000 ] && [ ! -e /brix/fs1/u/checked ]; do\n"
           "  dd if=/dev/zero of=n$i bs=8k count=$((i % 3 + 1)) status=none\n"
           "  if [ $((i % 3)) -eq 0 ]; then rm -f n$((i / 2)); fi\n"
           "  if [ $i -eq 0 ]; then : > " + d + ".started; fi\n"
           "  i=$((i+1))\ndone\n: > " + d + ".done\n";
  }
};

const int GetUserQuota = 0x300 << 8, SyncQuotas = 0x600 << 8;

TEST_F(QuotaNodesCheck, WritersOnTwoNodesDuringChecksLeaveUsageTheNextCheckFindsExact)
{
  RunResult r = asUser(2, "many.sh", "mkdir /brix/fs1/u/many && cd /brix/fs1/u/many && i=0\n"
                                      "while [ $i -lt 300 ]; do : > f$i; i=$((i+1)); done\necho made\n");
  ASSERT_EQ(r.out, "made\n") << r.out << logs(2);
  asUser(1, "writer.sh", writer(1), true);
  asUser(3, "writer.sh", writer(3), true);
  ASSERT_TRUE(eventually([&] {
    return run(2, "[ -e /brix/fs1/u/w1.started ] && [ -e /brix/fs1/u/w3.started ] && echo yes").out == "yes\n";
  })) << logs(1) << logs(3);
  // Four checks from node 2 while both write; then the writers stop.
  r = run(2, "for k in 1 2 3 4; do timeout 300 " + TestNode::bin("qxcheckquota") +
                 " fs1 || echo check $k failed; done; : > /brix/fs1/u/checked; echo checked");
  EXPECT_EQ(r.out, "checked\n") << r.out << logs(1) << logs(2);
  ASSERT_TRUE(eventually([&] {
    return run(2, "[ -e /brix/fs1/u/w1.done ] && [ -e /brix/fs1/u/w3.done ] && echo yes").out == "yes\n";
  })) << logs(1) << logs(3);

  // Every node's pending usage in, a check finds nothing to correct.
  ASSERT_TRUE(has(ctl(2, SyncQuotas, 0, "null"), "result=0 errno=0"));
  r = check(2, "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "node failure")) << r.out;
  // The inodes counted are the files there are.  A file removed on
  // another node goes, and gives back its inode's charge, once that
  // node's kernel forgot it, which may come after the check (the check
  // rightly counted it then); node 2's view of the other nodes' last
  // changes may take a moment too.  So both are read again until they
  // agree: a change the check lost stays a difference.
  long long counted = -1, files = -1, firstCounted = -1;
  std::string q;
  const bool agree = eventually([&] {
    EXPECT_TRUE(has(ctl(2, SyncQuotas, 0, "null"), "result=0 errno=0"));
    q = ctl(2, GetUserQuota, 1000, "0 0 0 0 0 0");
    const size_t at = q.find(" iu=");
    counted = at == std::string::npos ? -1 : atoll(q.c_str() + at + 4);
    if (firstCounted < 0)
      firstCounted = counted;
    files = atoll(run(2, "find /brix/fs1 -user 1000 | wc -l").out.c_str());
    return counted >= 0 && files == counted;
  });
  // A difference shows the files each node still holds to destroy.
  std::string pending;
  for (int i = 1; i <= 3 && !agree; i++)
    pending += "node " + std::to_string(i) + ":\n" +
               run(i, "timeout 120 " + TestNode::bin("debugcmdtool") +
                          " dump files 2>&1 | grep -B1 -A3 'destroyOnLastClose 1'")
                   .out;
  EXPECT_TRUE(agree) << q << " files " << files << ", counted right after the check " << firstCounted << "\n"
                     << pending;
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

TEST_F(QuotaNodesCheck, ASecondCheckIsRefusedAndANodeKilledDuringACheckGivesTheAdvice)
{
  // Files node 3 holds: the walk takes each of them back from it.
  RunResult r = asUser(3, "many.sh", "mkdir /brix/fs1/u/many && cd /brix/fs1/u/many && i=0\n"
                                      "while [ $i -lt 1500 ]; do echo x > f$i; i=$((i+1)); done\necho made\n");
  ASSERT_EQ(r.out, "made\n") << r.out << logs(3);
  ASSERT_TRUE(nodes[1]->writeVar("first.sh", "timeout 300 " + TestNode::bin("qxcheckquota") +
                                                 " -v fs1 > /var/brix/first.out 2>&1\necho rc=$? >> /var/brix/first.out\n"));
  ASSERT_EQ(run(2, "rm -f /var/brix/first.out; sh /var/brix/first.sh > /dev/null 2>&1 & echo started").out,
            "started\n");
  ASSERT_TRUE(eventually([&] { return has(run(2, "cat /var/brix/first.out 2>/dev/null").out, "Start quota check"); }))
      << run(2, "cat /var/brix/first.out").out;
  // While it walks, a check from node 3 is refused; then node 3 dies.
  r = check(3, "fs1");
  const bool refused = has(r.out, "Operation already in progress");
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  ASSERT_TRUE(eventually([&] { return has(run(2, "cat /var/brix/first.out").out, "rc="); }, std::chrono::seconds(300)))
      << run(2, "cat /var/brix/first.out").out << logs(1);
  const std::string first = run(2, "cat /var/brix/first.out").out;
  EXPECT_TRUE(has(first, "rc=0")) << first << logs(1) << logs(2);
  EXPECT_TRUE(has(first, "fs1: There have been 1 node failure(s).\nIt is recommended to repeat quotacheck.\n"))
      << first << logs(1);
  EXPECT_TRUE(refused) << "the first check was still walking: " << r.out << first;
  // The check again, the failed node gone: no failure to advise on.
  r = check(2, "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_FALSE(has(r.out, "node failure")) << r.out;
  EXPECT_TRUE(alive(1) && alive(2)) << logs(1) << logs(2);
}

}  // namespace
