// A node of another cluster uses this cluster: cluster A is node 1, cluster
// B node 2, on one network.  B finds A by name through A's contact nodes
// (its administration program names node 1), joins A's group as a node of
// another cluster and is then a member there.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>

#include "tests/support/ClusterTest.h"
#include "tests/support/LockProgramTest.h"
#include "tests/support/NsdClusterTest.h"

namespace {

class RemoteClusterTest : public ClusterTest
{
 protected:
  void TearDown() override
  {
    for (size_t i = 1; i < nodes.size(); i++)
      nodes[i]->exec("umount -l /brix/a");
    if (!nodes.empty())
      nodes[0]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    if (!dir.empty())
      (void)system(("rm -rf " + dir).c_str());
  }
  // Node 1 is cluster A (id 4660), node 2 cluster B (id 200) and, with
  // three clusters, node 3 cluster C (id 300); each lists only itself.
  // A's two NSDs are disk files on node 1, which serves them; fs1 is made
  // on them.  B's and C's administration programs name node 1 as A's
  // contact and A's NSDs with node 1 as their server.
  void makeClusters(const std::string &extraCfg = "", int clusters = 2)
  {
    namePrefix = "rc";
    clusterName = "A";
    pagePool = "64M";
    dir = TestNode::runDir() + "/rc-" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    std::string nsdData, discover;
    for (int d = 1; d <= 2; d++)
    {
      const std::string path = dir + "/nsd" + std::to_string(d);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 128LL << 20), 0);
      const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + d)};
      ASSERT_TRUE(writeNsdDesc(fd, id));
      close(fd);
      startArgs[1] += (d == 1 ? "--disk " : " --disk ") + path;
      nsdData += "nsd" + std::to_string(d) + ":0A0B0C0D112233" + std::to_string(40 + d) + ":file::10.202.7.1\n";
      discover += "echo /dev/nsd" + std::to_string(d) + " file\n";
    }
    ASSERT_NO_FATAL_FAILURE(
        makeNodes(clusters, clusters, std::string(kFastLeases) + "allowremoteconnections yes\n" + extraCfg));
    const char *names[] = {"A", "B", "C"};
    const char *ids[] = {"4660", "200", "300"};
    for (int i = 1; i <= clusters; i++)
    {
      const std::string n = std::to_string(i);
      nodes[i - 1]->writeVar("nodelist", "1 10.202.7." + n + " m" + n + ".t.example quorum,manager\n");
      if (i == 1)
        continue;
      std::string cfg = nodes[i - 1]->readVar("etc/brix.cfg");
      replace(&cfg, "clustername A\n", std::string("clustername ") + names[i - 1] + "\n");
      replace(&cfg, "clusterid 4660\n", std::string("clusterid ") + ids[i - 1] + "\n");
      nodes[i - 1]->writeVar("etc/brix.cfg", cfg);
    }
    for (int i = 1; i <= clusters; i++)
    {
      TestNode &n = *nodes[i - 1];
      n.writeVar("nsddata", nsdData);
      n.writeVar("program.tmp",
                 "#!/bin/sh\ncase \"$1\" in\n"
                 "getNodeList) cat /var/brix/nodelist ;;\n"
                 "getNsdData) cat /var/brix/nsddata ;;\n" +
                     std::string(i == 1 ? "getFSNames) echo /dev/fs1 ;;\n"
                                          "getEFOptions) [ \"$2\" = fs1 ] || exit 19; "
                                          "printf '" + fsOptions + ",disks=nsd1;nsd2\\n/brix/fs1\\n' ;;\n"
                                          // The access of another cluster's node: what the
                                          // test wrote, else read-write.
                                          "checkAuth) echo \"$2 $3 $4\" >>/var/brix/checkauth.log; "
                                          "if [ -f /var/brix/checkauth ]; then cat /var/brix/checkauth; "
                                          "else echo rw; fi ;;\n"
                                        : "getContactNodes) [ \"$2\" = A ] || exit 19; echo 10.202.7.1 ;;\n") +
                     "esac\nexit 0\n",
                 true);
      n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    }
    nodes[0]->exec("mkdir -p /brix/fs1");
    nodes[0]->exec("mknod /dev/fs1 c 239 1");
    nodes[0]->writeVar("disc.tmp", "#!/bin/sh\n" + discover, true);
    nodes[0]->exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
    for (int i = 2; i <= clusters; i++)
    {
      nodes[i - 1]->exec("mkdir -p /brix/a");
      nodes[i - 1]->exec("mknod /dev/fs1a c 239 1");
    }
  }
  static void replace(std::string *s, const std::string &from, const std::string &to)
  {
    size_t at = s->find(from);
    ASSERT_NE(at, std::string::npos) << *s;
    s->replace(at, from.size(), to);
  }
  void startBoth()
  {
    for (size_t i = 1; i <= nodes.size(); i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(static_cast<int>(i)));
    for (size_t i = 1; i <= nodes.size(); i++)
      ASSERT_TRUE(ready(static_cast<int>(i))) << out(static_cast<int>(i)) << err(static_cast<int>(i));
  }
  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  void makeFs1()
  {
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'nsd1;nsd2' 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << out(1) << err(1);
  }
  // Both clusters started, fs1 made on A.
  void startWithFs1()
  {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_NO_FATAL_FAILURE(makeFs1());
  }
  RunResult mountA(const std::string &extra = "", int node = 2)
  {
    return run(node, "timeout 120 " + TestNode::bin("mount.brix") + " A:fs1 /brix/a -o ldev=fs1a" + extra + " 2>&1");
  }
  std::string logs(int i) { return "node " + std::to_string(i) + ":\n" + out(i) + err(i); }
  std::string waiters(int i)
  {
    return "waiters of node " + std::to_string(i) + ":\n" +
           run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  }
  std::string dir;
  // fs1's configured options on A: B's mount takes them over.
  std::string fsOptions = "rw";
};

// B mounts A's fs1 as "A:fs1": it joins A through A's contact node, takes
// A's NSD definitions from A's manager and reads and writes through A's
// NSD server; what either cluster writes the other reads.
TEST_F(RemoteClusterTest, AFileSystemOfAnotherClusterMountsReadsWritesAndUnmounts)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  EXPECT_NE(out(2).find("Waiting to join remote cluster A"), std::string::npos) << out(2);
  EXPECT_NE(out(2).find("Joined remote cluster A"), std::string::npos) << out(2);
  std::string dump = dumpCfg(2);
  EXPECT_NE(dump.find("Cluster Configuration [1] \"A\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("nClusters 2"), std::string::npos) << dump;
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);

  auto written = [&](int i, const std::string &path) {
    RunResult r = run(i, "dd if=/dev/urandom of=" + path + " bs=1M count=64 conv=fsync 2>/dev/null && sha256sum <" +
                             path);
    EXPECT_EQ(r.rc, 0) << r.out << logs(i);
    return r.out;
  };
  auto sum = [&](int i, const std::string &path) { return run(i, "sha256sum <" + path).out; };
  std::string fromB = written(2, "/brix/a/fromB");
  EXPECT_EQ(fromB.size(), 68u) << fromB;
  EXPECT_EQ(sum(1, "/brix/fs1/fromB"), fromB);
  std::string fromA = written(1, "/brix/fs1/fromA");
  EXPECT_EQ(sum(2, "/brix/a/fromA"), fromA);
  EXPECT_NE(fromA, fromB);

  RunResult u = run(2, "umount /brix/a 2>&1");
  EXPECT_EQ(u.rc, 0) << u.out << logs(2);
  EXPECT_TRUE(eventually([&] { return run(2, "grep -c ' /brix/a ' /proc/self/mountinfo").out == "0\n"; }));
  EXPECT_EQ(kill(pids[1], 0), 0) << logs(2);
  EXPECT_EQ(sum(1, "/brix/fs1/fromB"), fromB);
}

// Three clusters: B and C both mount A's fs1 and each reads what the
// other wrote.  Each learns of the other's node through A's joins: B's
// table of A holds C's node under C's cluster id, with C's record in
// B's member-cluster list of A, and C's likewise of B.
TEST_F(RemoteClusterTest, TwoOtherClustersShareTheFileSystemAndKnowEachOthersNodes)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters("", 3));
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  for (int i : {2, 3})
  {
    RunResult m = mountA("", i);
    ASSERT_EQ(m.rc, 0) << m.out << logs(i) << logs(1);
  }
  RunResult w = run(3, "dd if=/dev/urandom of=/brix/a/fromC bs=1M count=8 conv=fsync 2>/dev/null && "
                       "sha256sum </brix/a/fromC");
  ASSERT_EQ(w.rc, 0) << w.out << logs(3);
  EXPECT_TRUE(eventually([&] { return run(2, "sha256sum </brix/a/fromC").out == w.out; })) << logs(2);
  RunResult w2 = run(2, "dd if=/dev/urandom of=/brix/a/fromB bs=1M count=8 conv=fsync 2>/dev/null && "
                        "sha256sum </brix/a/fromB");
  ASSERT_EQ(w2.rc, 0) << w2.out << logs(2);
  EXPECT_TRUE(eventually([&] { return run(3, "sha256sum </brix/a/fromB").out == w2.out; })) << logs(3);
  struct Other
  {
    int node;
    const char *otherIp, *otherId, *otherName;
  };
  for (const Other &o : {Other{2, "10.202.7.3", "000000000000012C", "C"}, Other{3, "10.202.7.2", "00000000000000C8", "B"}})
  {
    SCOPED_TRACE(o.node);
    std::string dump;
    EXPECT_TRUE(eventually([&] {
      dump = dumpCfg(o.node);
      const size_t at = dump.find("Cluster Configuration [1] \"A\"");
      const size_t c = at == std::string::npos ? at : dump.find(std::string("(cluster ") + o.otherId + ")", at);
      return c != std::string::npos && dump.find(o.otherIp, c) != std::string::npos &&
             dump.find(std::string("\n") + o.otherName + " ", at) != std::string::npos;
    })) << dump;
  }
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
  EXPECT_EQ(kill(pids[2], 0), 0);
}

// B's node joined A's group is numbered in A's table like A's own nodes,
// yet A's manager asks A's administration program what B may do with
// fs1 ("checkAuth B fs1 norefresh") at each mount: an answer of "ro"
// refuses B's read-write mount and lets a read-only one through, and a
// root squash in the answer makes B's root A's 99:99.
TEST_F(RemoteClusterTest, TheOwnersAccessAnswerAppliesToTheOtherClustersNode)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  EXPECT_EQ(run(1, "cat /var/brix/checkauth.log 2>/dev/null").out, "") << "A's own mount asks nothing";
  ASSERT_EQ(run(1, "echo old >/brix/fs1/f && chmod 1777 /brix/fs1 && echo ok").out, "ok\n");

  nodes[0]->writeVar("checkauth", "ro\n");
  RunResult refused = mountA();
  EXPECT_NE(refused.rc, 0) << refused.out << logs(2);
  EXPECT_EQ(run(1, "cat /var/brix/checkauth.log").out, "B fs1 norefresh\n") << logs(1);
  EXPECT_EQ(run(2, "grep -c ' /brix/a ' /proc/self/mountinfo").out, "0\n");

  RunResult ro = mountA(",ro");
  ASSERT_EQ(ro.rc, 0) << ro.out << logs(2) << logs(1);
  EXPECT_EQ(run(2, "cat /brix/a/f").out, "old\n") << logs(2);
  RunResult write = run(2, "echo new >/brix/a/g 2>&1");
  EXPECT_NE(write.rc, 0) << write.out;
  ASSERT_EQ(run(2, "umount /brix/a 2>&1 && echo ok").out, "ok\n") << logs(2);
  ASSERT_TRUE(eventually([&] { return run(2, "grep -c ' /brix/a ' /proc/self/mountinfo").out == "0\n"; }));

  nodes[0]->writeVar("checkauth", "rw rootSquash=99:99\n");
  RunResult rw = mountA();
  ASSERT_EQ(rw.rc, 0) << rw.out << logs(2) << logs(1);
  RunResult made = run(2, "echo x >/brix/a/byroot 2>&1 && echo made");
  EXPECT_EQ(made.out, "made\n") << logs(2);
  EXPECT_TRUE(eventually([&] { return run(1, "stat -c %u:%g /brix/fs1/byroot").out == "99:99\n"; }))
      << run(1, "stat -c %u:%g /brix/fs1/byroot").out;
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// fs1 with user quotas, mounted on A and on B as fs1a: B's quota commands
// for fs1a go to A's quota manager, which answers the listing and refuses
// the report (an administrative request from another cluster) with 1.
// B never takes fs1a for a file system of its own (it would appoint
// itself its manager, fail the takeover and end the mount), and its mount
// goes on.
TEST_F(RemoteClusterTest, AQuotaCommandOnTheOtherClustersNodeIsAnsweredByTheOwner)
{
  fsOptions = "rw,quota=userquota";
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  ASSERT_EQ(run(2, "echo x >/brix/a/before && echo ok").out, "ok\n") << logs(2);

  RunResult rep = run(2, "timeout 120 " + TestNode::bin("qxrepquota") + " -u fs1a 2>&1");
  EXPECT_EQ(rep.rc, 1) << rep.out << logs(2) << logs(1);
  EXPECT_EQ(rep.out, "An error occurred while executing command for fs1a:\nOperation not permitted\n") << logs(2);
  RunResult ls = run(2, "timeout 120 " + TestNode::bin("qxlsquota") + " -u 0 fs1a 2>&1");
  EXPECT_EQ(ls.rc, 0) << ls.out << logs(2);
  // The remark names the cluster that owns the file system; its own
  // cluster's listing remarks nothing.
  EXPECT_NE(ls.out.find("\nfs1a       USR         no limits " + std::string(34, ' ') + "A\n"), std::string::npos)
      << ls.out;
  RunResult home = run(1, "timeout 120 " + TestNode::bin("qxlsquota") + " -u 0 fs1 2>&1");
  EXPECT_EQ(home.rc, 0) << home.out << logs(1);
  EXPECT_NE(home.out.find("\nfs1        USR         no limits " + std::string(35, ' ') + "\n"), std::string::npos)
      << home.out;

  EXPECT_EQ(out(2).find("appointed as manager for fs1"), std::string::npos) << logs(2);
  EXPECT_EQ(run(2, "grep -c ' /brix/a ' /proc/self/mountinfo").out, "1\n") << logs(2);
  EXPECT_EQ(run(2, "echo y >/brix/a/after && cat /brix/a/before").out, "x\n") << logs(2);
  EXPECT_EQ(run(1, "cat /brix/fs1/after").out, "y\n") << logs(1);
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// B knows A's fs1 by its local device name fs1a from its mount, and A has
// gone: a quota command on B for fs1a names fs1a and the error once (the
// file system's state, or, once B's mount has ended, that no such device
// is known), exits with it, and B neither takes fs1a for a file system of
// its own nor stops.
TEST_F(RemoteClusterTest, AQuotaCommandForTheOtherClustersFileSystemItCannotReachNamesIt)
{
  fsOptions = "rw,quota=userquota";
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  ASSERT_EQ(run(2, "timeout 120 " + TestNode::bin("qxlsquota") + " -u 0 fs1a 2>&1").rc, 0) << logs(2);
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  const std::string named = "An error occurred while executing command for fs1a:\n";
  for (const char *tool : {"qxlsquota -u 0 fs1a", "qxrepquota -u fs1a"})
  {
    RunResult r = run(2, "timeout 300 " + TestNode::bin("") + tool + " 2>&1");
    EXPECT_NE(r.rc, 0) << tool << ": " << r.out << logs(2);
    EXPECT_NE(r.rc, 124) << tool << ": " << r.out << logs(2);
    const size_t at = r.out.find(named);
    EXPECT_NE(at, std::string::npos) << tool << ": " << r.out << logs(2);
    if (at != std::string::npos)
    {
      EXPECT_EQ(r.out.find(named, at + 1), std::string::npos) << "named once: " << r.out;
      const std::string why = r.out.substr(at + named.size());
      EXPECT_GT(why.size(), 1u) << "the error follows: " << r.out;
    }
    EXPECT_EQ(r.out.find("Block Limits"), std::string::npos) << tool << ": " << r.out;
  }
  EXPECT_EQ(out(2).find("appointed as manager for fs1"), std::string::npos) << logs(2);
  EXPECT_EQ(kill(pids[1], 0), 0) << logs(2);
}

// B mounts A's fs1 (user quotas) as fs1a, and each repository lists its
// name among its quota-enabled file systems: every command on B that would
// change A's quotas (limits, grace periods, defaults, the switches, the
// check) is answered 1 by A's manager and named, and nothing of A's
// quotas changes; A's own edit is still taken.
TEST_F(RemoteClusterTest, AQuotaChangeFromTheOtherClustersNodeIsAnswered1AndChangesNothing)
{
  fsOptions = "rw,quota=userquota";
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  for (int i : {1, 2})
  {
    const std::string name = i == 1 ? "fs1" : "fs1a";
    ASSERT_EQ(run(i, "sed -i 's/^esac$/getQuotaEnabledFS) echo " + name +
                         " ;;\\nesac/' /opt/brix/bin/bxcommon && /opt/brix/bin/bxcommon getQuotaEnabledFS")
                  .out,
              name + "\n");
  }
  // Editors that set a hard block limit of 1M and a grace period of 10
  // hours.
  ASSERT_EQ(run(2, "printf '#!/bin/sh\\nsed -i \"/^fs1a: blocks/s/hard = [0-9]*K)/hard = 1M)/\" \"$1\"\\n' "
                   ">/var/brix/sethard && printf '#!/bin/sh\\nsed -i \"s/7days/10 hours/g\" \"$1\"\\n' "
                   ">/var/brix/setgrace && chmod +x /var/brix/sethard /var/brix/setgrace && echo ok")
                .out,
            "ok\n");
  const std::string before = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump quota").out;
  ASSERT_NE(before.find("quota type 0: enabled 1; on 1; default quotas 0"), std::string::npos) << before;
  const std::string refused = "An error occurred while executing command for fs1a:\nOperation not permitted\n";
  const struct
  {
    const char *editor;
    const char *tool;
    const char *args;
  } rows[] = {
      {"/var/brix/sethard", "qxedquota", "-u 1000"},   {"/var/brix/setgrace", "qxedquota", "-t -u"},
      {nullptr, "qxquotaoff", "-u fs1a"},              {nullptr, "qxquotaon", "-u fs1a"},
      {nullptr, "qxdefquotaon", "-d -u fs1a"},         {nullptr, "qxcheckquota", "fs1a"},
      {nullptr, "qxcheckquota", "-a"},
  };
  for (const auto &row : rows)
  {
    const std::string editor = row.editor != nullptr ? std::string("EDITOR=") + row.editor + " " : "";
    RunResult r = run(2, editor + "timeout 120 " + TestNode::bin(row.tool) + " " + row.args + " 2>&1");
    EXPECT_EQ(r.rc, 1) << row.tool << " " << row.args << ": " << r.out << logs(2) << logs(1);
    EXPECT_NE(r.out.find(refused), std::string::npos) << row.tool << " " << row.args << ": " << r.out;
  }
  const std::string after = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump quota").out;
  EXPECT_NE(after.find("quota type 0: enabled 1; on 1; default quotas 0"), std::string::npos) << after;
  EXPECT_EQ(after.find("HL 128;"), std::string::npos) << after;
  EXPECT_EQ(after.find("G 36000"), std::string::npos) << after;
  EXPECT_EQ(after.find("id 1000:"), std::string::npos) << after;

  // A's own edit is taken.
  ASSERT_EQ(run(1, "printf '#!/bin/sh\\nsed -i \"/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/\" \"$1\"\\n' "
                   ">/var/brix/sethard && chmod +x /var/brix/sethard && echo ok")
                .out,
            "ok\n");
  RunResult r = run(1, "EDITOR=/var/brix/sethard timeout 120 " + TestNode::bin("qxedquota") + " -u 1000 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(eventually([&] {
    return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump quota").out.find("HL 128;") !=
           std::string::npos;
  })) << logs(1);
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// B mounts A's fs1 as fs1a: a command B routes by a file system's name
// or sends to its own cluster manager about one, given fs1a, is refused
// with a message naming it (the file system's manager is A's, which knows
// no fs1a), and a new file system is not given that name.  B
// never takes fs1a for a file system of its own (it would appoint itself
// its manager, fail the takeover and end the mount), nothing of fs1
// changes, and the mount goes on.
TEST_F(RemoteClusterTest, AFileSystemCommandGivenTheOtherClustersLocalNameIsRefused)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  ASSERT_EQ(run(2, "echo x >/brix/a/before && echo ok").out, "ok\n") << logs(2);
  const std::string refused = "fs1a: the file system of another cluster mounted here under this name";
  struct Row
  {
    const char *line;
    const char *says;
  };
  const Row rows[] = {
      {"qxdf fs1a", nullptr},
      {"qxlsfs fs1a", nullptr},
      {"qxlsdisk fs1a", nullptr},
      {"qxlssnapshot fs1a", nullptr},
      {"qxlsfileset fs1a", nullptr},
      {"qxchfs /dev/fs1a -Q yes", nullptr},
      {"qxrestripefs fs1a -b", nullptr},
      {"qxdefragfs fs1a", nullptr},
      {"qxcrsnapshot fs1a s1", nullptr},
      {"qxdelsnapshot fs1a s1", nullptr},
      {"qxcrfileset fs1a f1", nullptr},
      {"qxlinkfileset fs1a f1 -J /brix/a/f1", nullptr},
      {"qxchfileset fs1a f1 -j x", nullptr},
      {"qxunlinkfileset fs1a f1", nullptr},
      {"qxchpolicy fs1a /dev/null", nullptr},
      {"qxlspolicy fs1a", nullptr},
      {"qxfsctl fs1a query", nullptr},
      {"qxstatus fs1a", nullptr},
      {"qxdelfs fs1a", nullptr},
      {"qxcrfs fs1a -d nsd1", "File exists"},
      // To this cluster's cluster manager, which cannot see the name.
      {"qxlsmgr fs1a", nullptr},
      {"qxlsmgr /dev/fs1a", nullptr},
      {"qxchmgr fs1a", nullptr},
      {"qxctl resetEFOptions fs1a", nullptr},
  };
  for (const Row &row : rows)
  {
    RunResult r = run(2, "timeout 120 " + TestNode::bin("") + row.line + " 2>&1");
    EXPECT_NE(r.rc, 0) << row.line << ": " << r.out;
    EXPECT_NE(r.out.find(row.says != nullptr ? row.says : refused.c_str()), std::string::npos)
        << row.line << ": " << r.out << logs(2);
  }
  EXPECT_EQ(out(2).find("appointed as manager"), std::string::npos) << logs(2);
  RunResult mgrs = run(2, "timeout 120 " + TestNode::bin("qxlsmgr") + " 2>&1");
  EXPECT_EQ(mgrs.out.find("fs1a"), std::string::npos) << "no record made: " << mgrs.out;
  EXPECT_EQ(run(2, "grep -c ' /brix/a ' /proc/self/mountinfo").out, "1\n") << logs(2);
  EXPECT_EQ(run(2, "echo y >/brix/a/after && cat /brix/a/before").out, "x\n") << logs(2);
  EXPECT_EQ(run(1, "cat /brix/fs1/after").out, "y\n") << logs(1);
  RunResult snaps = run(1, "timeout 120 " + TestNode::bin("qxlssnapshot") + " fs1 2>&1");
  EXPECT_EQ(snaps.out.find("\ns1 "), std::string::npos) << snaps.out;
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// B's daemon killed while it writes A's fs1: A expels B's node and
// recovers what it held, and every piece B wrote with fsync before the
// kill reads back on A; A's own mount goes on working.
TEST_F(RemoteClusterTest, AKilledWriterOfAnotherClusterIsRecoveredWithWhatItSynced)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);

  // Piece k is 1 MiB of "k\n", written in place and synced; each synced
  // piece is then recorded.
  const std::string loop = "k=0; while [ $k -lt 400 ]; do yes $k | head -c 1048576 | dd of=/brix/a/w bs=1M seek=$k "
                           "conv=notrunc,fsync iflag=fullblock 2>/dev/null || exit 1; echo $k >>/var/brix/pieces; "
                           "k=$((k+1)); done";
  RunResult w = nodes[1]->execArgv({"sh", "-c", "setsid sh -c '" + loop + "' >/dev/null 2>&1 & echo $!"});
  helperPids.push_back({1, atoi(w.out.c_str())});
  ASSERT_TRUE(eventually([&] { return atoi(run(2, "cat /var/brix/pieces 2>/dev/null | wc -l").out.c_str()) >= 3; }))
      << logs(2);
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  std::string synced = run(2, "cat /var/brix/pieces").out;

  // The node is named with its cluster.
  EXPECT_TRUE(eventually([&] { return out(1).find("Recovering nodes: 10.202.7.2 (in B)") != std::string::npos; },
                         std::chrono::seconds(60)))
      << logs(1);
  EXPECT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.") != std::string::npos; },
                         std::chrono::seconds(60)))
      << logs(1);
  int n = 0;
  for (size_t at = 0; at < synced.size();)
  {
    size_t nl = synced.find('\n', at);
    if (nl == std::string::npos)
      break;
    std::string k = synced.substr(at, nl - at);
    at = nl + 1;
    RunResult c = run(1, "yes " + k + " | head -c 1048576 >/var/brix/want && dd if=/brix/fs1/w bs=1M skip=" + k +
                             " count=1 2>/dev/null | cmp - /var/brix/want && echo same");
    EXPECT_EQ(c.out, "same\n") << "piece " << k << ": " << c.out << logs(1);
    n++;
  }
  EXPECT_GE(n, 3) << synced;
  RunResult after = run(1, "echo after >/brix/fs1/after && cat /brix/fs1/after");
  EXPECT_EQ(after.out, "after\n") << logs(1);
}

// A's daemon killed while B has A's fs1 mounted and writes there, with a
// file held open: B loses its membership in A, its mount answers errors
// (never data nor a hang), the unmount leaves nothing and B's daemon
// lives on.  Once A is back B mounts again and reads what it had synced.
TEST_F(RemoteClusterTest, LosingTheOtherClusterWhileMountedFailsTheMountAndLetsItGo)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  RunResult f = run(2, "echo kept | dd of=/brix/a/kept conv=fsync 2>/dev/null && cat /brix/a/kept");
  ASSERT_EQ(f.out, "kept\n") << f.out << logs(2);
  // A reader holding a file open, and a writer going on until it fails.
  RunResult h =
      nodes[1]->execArgv({"sh", "-c", "setsid sh -c 'exec sleep 600 3</brix/a/kept' >/dev/null 2>&1 & echo $!"});
  helperPids.push_back({1, atoi(h.out.c_str())});
  const std::string loop = "k=0; while :; do yes $k | head -c 262144 | dd of=/brix/a/w bs=256k seek=$k "
                           "conv=notrunc,fsync iflag=fullblock 2>/dev/null || exit 1; k=$((k+1)); "
                           "echo $k >/var/brix/wrote; done";
  RunResult w = nodes[1]->execArgv({"sh", "-c", "setsid sh -c '" + loop + "' >/dev/null 2>&1 & echo $!"});
  helperPids.push_back({1, atoi(w.out.c_str())});
  ASSERT_TRUE(eventually([&] { return atoi(run(2, "cat /var/brix/wrote 2>/dev/null").out.c_str()) >= 3; }))
      << logs(2);

  ASSERT_NO_FATAL_FAILURE(killDaemon(1));
  ASSERT_TRUE(eventually([&] { return err(2).find("Lost membership in cluster A") != std::string::npos; },
                         std::chrono::seconds(90)))
      << logs(2);
  // Requests fail rather than hang or answer.
  EXPECT_TRUE(eventually([&] { return run(2, "timeout -k 5 60 cat /brix/a/kept 2>&1").rc != 0; })) << logs(2);
  EXPECT_NE(run(2, "timeout -k 5 60 sh -c 'echo x >/brix/a/new' 2>&1").rc, 0) << logs(2);
  // The writer ends (its whole process group); the held file goes with
  // its holder.
  for (auto [k, pid] : helperPids)
    (void)nodes[k]->exec("kill -9 -- -" + std::to_string(pid));
  EXPECT_TRUE(eventually([&] {
    for (auto [k, pid] : helperPids)
      if (nodes[k]->exec("kill -0 -- -" + std::to_string(pid) + " 2>/dev/null && echo alive").contains("alive"))
        return false;
    return true;
  })) << run(2, "ps -eo pid,pgid,stat,wchan:20,args").out;
  helperPids.clear();
  RunResult u = run(2, "timeout -k 5 120 umount /brix/a 2>&1");
  EXPECT_EQ(u.rc, 0) << u.out << logs(2);
  EXPECT_TRUE(eventually([&] { return run(2, "grep -c ' /brix/a ' /proc/self/mountinfo").out == "0\n"; }))
      << logs(2);
  // The daemon is still there and sound: its dump answers, nothing
  // asserted.
  EXPECT_EQ(kill(pids[1], 0), 0) << logs(2);
  EXPECT_NE(dumpCfg(2).find("Cluster Configuration [1] \"A\""), std::string::npos) << logs(2);
  EXPECT_EQ(err(2).find("Assert"), std::string::npos) << logs(2);
  EXPECT_EQ(err(2).find("assert"), std::string::npos) << logs(2);

  // A back: B joins it again and mounts again.
  ASSERT_NO_FATAL_FAILURE(startDaemon(1));
  ASSERT_TRUE(ready(1)) << logs(1);
  RunResult again;
  bool mounted = eventually([&] { return (again = mountA()).rc == 0; }, std::chrono::seconds(180));
  ASSERT_TRUE(mounted) << again.out << logs(2) << logs(1) << waiters(2);
  EXPECT_EQ(run(2, "cat /brix/a/kept").out, "kept\n") << logs(2);
  EXPECT_EQ(kill(pids[1], 0), 0) << logs(2);
}

// A remote cluster no use has held for a while (3 s here, 300 s in an
// installation) is left: B prints "Leaving remote cluster A", drops its
// group there without the loss message and without probing again, and a
// later mount joins A again.
TEST_F(RemoteClusterTest, AnUnusedClusterIsLeftAndJoinedAgainWhenUsed)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the daemon's test switches";
#endif
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  setenv("KOVA_UNUSED_CLUSTER_SECS", "3", 1);
  startWithFs1();
  unsetenv("KOVA_UNUSED_CLUSTER_SECS");
  if (HasFatalFailure())
    return;
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  RunResult w = run(2, "echo kept | dd of=/brix/a/kept conv=fsync 2>/dev/null && cat /brix/a/kept");
  ASSERT_EQ(w.out, "kept\n") << logs(2);
  // In use: never left.
  EXPECT_EQ(out(2).find("Leaving remote cluster A"), std::string::npos);
  RunResult u = run(2, "umount /brix/a 2>&1");
  ASSERT_EQ(u.rc, 0) << u.out << logs(2);
  ASSERT_TRUE(eventually([&] { return out(2).find("Leaving remote cluster A\n") != std::string::npos; },
                         std::chrono::seconds(60)))
      << logs(2);
  EXPECT_TRUE(eventually([&] { return dumpCfg(2).find("gpdNoQuorum phase 0, not yet joined") != std::string::npos; }))
      << dumpCfg(2);
  EXPECT_EQ(err(2).find("Lost membership in cluster A"), std::string::npos) << logs(2);
  // Left once.
  const size_t first = out(2).find("Leaving remote cluster A\n");
  EXPECT_EQ(out(2).find("Leaving remote cluster A\n", first + 1), std::string::npos) << logs(2);

  RunResult again = mountA();
  ASSERT_EQ(again.rc, 0) << again.out << logs(2) << logs(1);
  EXPECT_EQ(run(2, "cat /brix/a/kept").out, "kept\n") << logs(2);
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// User ids remapped between the clusters through fake mapping programs:
// on B uid 1000 is "alice" and gid 1000 "users", on A "alice" is 2000 and
// "users" 3000.  A file B's alice makes belongs to 2000:3000 on A and
// shows as 1000:1000 on B; uidinvalidate removes B's cached credential.
// A mapping program that prints what is no number makes the create fail
// with EINVAL.
class UidRemapClusterTest : public RemoteClusterTest
{
 protected:
  void makeRemapClusters()
  {
    ASSERT_NO_FATAL_FAILURE(makeClusters("enableuidremap yes\nenablestatuidremap yes\n"));
    const char *maps[2] = {"u alice 2000\ng users 3000\nu root 0\ng root 0\nu bob 2001\n",
                           "u alice 1000\ng users 1000\nu root 0\ng root 0\nu bob 1001\n"};
    for (int i = 1; i <= 2; i++)
    {
      TestNode &n = *nodes[i - 1];
      std::string cfg = n.readVar("etc/brix.cfg");
      n.writeVar("etc/brix.cfg", cfg + (i == 1 ? "uiddomain adom\n" : "uiddomain bdom\n"));
      n.writeVar("etc/map", maps[i - 1]);
      // Numbers to names: the first $3 lines are user numbers.
      n.writeVar("etc/bxuid2name",
                 "#!/bin/sh\nPATH=/usr/bin:/bin\nk=0\nwhile read id; do\n  if [ $k -lt $3 ]; then t=u; else t=g; fi\n"
                 "  v=$(grep \"^$t [^ ]* $id\\$\" /var/brix/etc/map | cut -d' ' -f2)\n"
                 "  [ -n \"$v\" ] || exit 1\n  echo $v; k=$((k+1))\ndone\n",
                 true);
      // Names to numbers; for stat each name is followed by the owner's
      // number.
      n.writeVar("etc/bxname2uid",
                 "#!/bin/sh\nPATH=/usr/bin:/bin\n[ -f /var/brix/etc/bad ] && { echo 12x; exit 0; }\nk=0\nwhile read name; do\n"
                 "  [ \"$2\" = stat ] && read other\n"
                 "  if [ $k -lt $3 ]; then t=u; else t=g; fi\n"
                 "  v=$(grep \"^$t $name \" /var/brix/etc/map | cut -d' ' -f3)\n"
                 "  [ -n \"$v\" ] || exit 1\n  echo $v; k=$((k+1))\ndone\n",
                 true);
      // bxuid2name runs as the caller: it reaches its directory.
      n.exec("chmod 755 /var/brix /var/brix/etc && chmod 644 /var/brix/etc/map");
    }
  }
  RunResult asAlice(const std::string &line)
  {
    return run(2, "setpriv --reuid 1000 --regid 1000 --clear-groups sh -c '" + line + "' 2>&1");
  }
};

TEST_F(UidRemapClusterTest, AFileOfAnotherClustersUserShowsEachClustersOwnNumbers)
{
  ASSERT_NO_FATAL_FAILURE(makeRemapClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  ASSERT_EQ(run(1, "mkdir /brix/fs1/d && chown 2000:3000 /brix/fs1/d && echo ok").out, "ok\n") << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);

  // B sees the directory as its alice's.
  EXPECT_EQ(run(2, "stat -c %u:%g /brix/a/d").out, "1000:1000\n") << logs(2) << logs(1);
  RunResult w = asAlice("echo hello >/brix/a/d/f && cat /brix/a/d/f");
  EXPECT_EQ(w.out, "hello\n") << logs(2) << logs(1);
  EXPECT_TRUE(eventually([&] { return run(1, "stat -c %u:%g /brix/fs1/d/f").out == "2000:3000\n"; }))
      << run(1, "stat -c %u:%g /brix/fs1/d/f").out << logs(1);
  EXPECT_EQ(run(2, "stat -c %u:%g /brix/a/d/f").out, "1000:1000\n") << logs(2);

  // The credential cached for B's uid 1000 goes once.
  auto invalidate = [&](const std::string &args) {
    return run(2, "timeout 60 " + TestNode::bin("qxctl") + " uidinvalidate " + args + " 2>&1");
  };
  RunResult inv = invalidate("A:fs1 -c 1000");
  EXPECT_EQ(inv.rc, 0) << inv.out << logs(2);
  EXPECT_NE(inv.out.find("Removed credential mapping for uid 1000"), std::string::npos) << inv.out;
  EXPECT_NE(invalidate("A:fs1 -c 1000").rc, 0);
  RunResult bad = invalidate("A:fs1 -x 1000");
  EXPECT_NE(bad.rc, 0);
  EXPECT_NE(bad.out.find("uidInvalidate: Incorrect option -x"), std::string::npos) << bad.out;

  // A's mapping program answers what is no number: the first create by
  // bob, whose names A has not answered before, fails with EINVAL and
  // nothing is made.
  nodes[0]->writeVar("etc/bad", "1\n");
  ASSERT_EQ(run(1, "chmod 777 /brix/fs1/d && echo ok").out, "ok\n");
  RunResult refused = run(2, "setpriv --reuid 1001 --regid 1000 --clear-groups sh -c 'echo x >/brix/a/d/g' 2>&1");
  EXPECT_NE(refused.rc, 0) << refused.out;
  EXPECT_NE(refused.out.find("Invalid argument"), std::string::npos) << refused.out << logs(2);
  EXPECT_NE(run(1, "test -e /brix/fs1/d/g && echo made").out, "made\n");
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// With remapping on, a mapping program the daemon cannot run stops its
// start with 109 and the program named; once it can run, the daemon
// starts.
TEST_F(UidRemapClusterTest, AMappingProgramThatCannotRunStopsTheStart)
{
  ASSERT_NO_FATAL_FAILURE(makeRemapClusters());
  for (const char *program : {"bxname2uid", "bxuid2name"})
  {
    SCOPED_TRACE(program);
    const std::string path = std::string("/var/brix/etc/") + program;
    nodes[1]->exec("chmod 644 " + path);
    RunResult r = run(2, "timeout -k 10 60 " + TestNode::bin("brixd") + " 2>&1");
    EXPECT_EQ(r.rc, 109) << r.out;
    EXPECT_NE(r.out.find("UID remapping is enabled, but helper application " + path + " cannot be executed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("brixd ready"), std::string::npos) << r.out;
    nodes[1]->exec("chmod 755 " + path);
  }
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  EXPECT_TRUE(ready(2)) << out(2) << err(2);
}

// B's alice changes a file of A's alice as its owner: mode, group (her
// own group 1000 is A's 3000), times, and appends to it; A shows its own
// numbers, B its.  B's root is squashed (fs1's configured options, which
// B's mount takes over, say rootSquash=99:99; A ignores them for its own
// file system): it reads nothing of alice's and makes files as 99:99.
TEST_F(UidRemapClusterTest, AnotherClustersUserChangesItsFilesAndItsRootIsSquashed)
{
  fsOptions = "rw,rootSquash=99:99";
  ASSERT_NO_FATAL_FAILURE(makeRemapClusters());
  for (int i = 1; i <= 2; i++)
    nodes[i - 1]->writeVar("etc/map", nodes[i - 1]->readVar("etc/map") + "u nobody 99\ng nogroup 99\n");
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  ASSERT_EQ(run(1, "mkdir /brix/fs1/d && chown 2000:3000 /brix/fs1/d && echo secret >/brix/fs1/d/f && "
                   "chown 2000:0 /brix/fs1/d/f && chmod 600 /brix/fs1/d/f && echo ok")
                .out,
            "ok\n")
      << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  auto onA = [&](const std::string &fmt) { return run(1, "stat -c " + fmt + " /brix/fs1/d/f").out; };
  auto onB = [&](const std::string &fmt) { return run(2, "stat -c " + fmt + " /brix/a/d/f").out; };
  ASSERT_EQ(onB("%u:%g"), "1000:0\n") << logs(2) << logs(1);

  struct Change
  {
    const char *line, *fmtA, *wantA, *fmtB, *wantB;
  };
  const Change changes[] = {
      {"chmod 640 /brix/a/d/f", "%a", "640\n", "%a", "640\n"},
      {"chgrp 1000 /brix/a/d/f", "%u:%g", "2000:3000\n", "%u:%g", "1000:1000\n"},
      {"chown 1000:1000 /brix/a/d/f", "%u:%g", "2000:3000\n", "%u:%g", "1000:1000\n"},
      {"touch -d @1577836800 /brix/a/d/f", "%Y", "1577836800\n", "%Y", "1577836800\n"},
      {"echo more >>/brix/a/d/f && cat /brix/a/d/f", "%s", "12\n", "%s", "12\n"},
  };
  for (const Change &c : changes)
  {
    RunResult r = asAlice(c.line);
    EXPECT_EQ(r.rc, 0) << c.line << ": " << r.out << logs(2);
    EXPECT_TRUE(eventually([&] { return onA(c.fmtA) == c.wantA; })) << c.line << ": " << onA(c.fmtA);
    EXPECT_EQ(onB(c.fmtB), c.wantB) << c.line;
  }
  EXPECT_EQ(asAlice("cat /brix/a/d/f").out, "secret\nmore\n");
  // A group B's root is not in has no number on A to be given.
  EXPECT_NE(run(2, "chgrp 4242 /brix/a/d/f 2>&1").rc, 0);
  EXPECT_EQ(onA("%u:%g"), "2000:3000\n");

  // B's root is A's 99: alice's file (640, group 3000) is closed to it,
  // and so is her directory's writing; in an open directory its file is
  // 99's.
  RunResult rootRead = run(2, "cat /brix/a/d/f 2>&1");
  EXPECT_NE(rootRead.rc, 0) << rootRead.out;
  EXPECT_NE(rootRead.out.find("Permission denied"), std::string::npos) << rootRead.out << logs(2);
  EXPECT_NE(run(2, "echo x >/brix/a/d/byroot 2>&1").rc, 0);
  ASSERT_EQ(run(1, "chmod 1777 /brix/fs1/d && echo ok").out, "ok\n");
  RunResult made = run(2, "echo x >/brix/a/d/byroot 2>&1 && echo made");
  EXPECT_EQ(made.out, "made\n") << logs(2);
  EXPECT_TRUE(eventually([&] { return run(1, "stat -c %u:%g /brix/fs1/d/byroot").out == "99:99\n"; }))
      << run(1, "stat -c %u:%g /brix/fs1/d/byroot").out;
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// ACL entries on A's file system hold A's numbers: B's alice grants her
// own user and group through B's mount, and A stores 2000 and 3000; an
// entry A gives its bob (2001) reads as B's bob (1001) on B.  A user
// that her credential does not map (B's bob) has no number known on A:
// the set is refused and nothing changes.
TEST_F(UidRemapClusterTest, ACLEntriesCarryEachClustersOwnNumbers)
{
  ASSERT_NO_FATAL_FAILURE(makeRemapClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  ASSERT_EQ(run(1, "mkdir /brix/fs1/d && chown 2000:3000 /brix/fs1/d && echo ok").out, "ok\n") << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  ASSERT_EQ(asAlice("echo x >/brix/a/d/f && echo ok").out, "ok\n") << logs(2);
  auto aclOf = [&](int i, const std::string &path) {
    return run(i, "getfacl -c -n --absolute-names " + path + " 2>&1 | grep -E '^(user|group):[0-9]'").out;
  };
  RunResult set = asAlice("setfacl -m u:1000:rw,g:1000:r /brix/a/d/f && echo ok");
  ASSERT_EQ(set.out, "ok\n") << logs(2);
  EXPECT_TRUE(eventually([&] { return aclOf(1, "/brix/fs1/d/f") == "user:2000:rw-\ngroup:3000:r--\n"; }))
      << aclOf(1, "/brix/fs1/d/f");
  EXPECT_EQ(aclOf(2, "/brix/a/d/f"), "user:1000:rw-\ngroup:1000:r--\n") << logs(2);

  RunResult refused = asAlice("setfacl -m u:1001:r /brix/a/d/f");
  EXPECT_NE(refused.rc, 0) << refused.out;
  EXPECT_EQ(aclOf(1, "/brix/fs1/d/f"), "user:2000:rw-\ngroup:3000:r--\n");

  ASSERT_EQ(run(1, "setfacl -m u:2001:r /brix/fs1/d/f 2>&1 && echo ok").out, "ok\n") << logs(1);
  EXPECT_TRUE(eventually([&] {
    return aclOf(2, "/brix/a/d/f") == "user:1000:rw-\nuser:1001:r--\ngroup:1000:r--\n";
  })) << aclOf(2, "/brix/a/d/f") << logs(2);
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// The ACL tools on B, for a file of A's: the remote stat says the file
// system is of another user-id domain, so qxgetacl and qxputacl send the
// ACL to A (codes 46 and 47, forwarded to A's manager), whose tools turn
// it into names and back as A knows them (A calls its 2000 "alicea").
TEST_F(UidRemapClusterTest, TheACLToolsConvertThroughTheOwningCluster)
{
  ASSERT_NO_FATAL_FAILURE(makeRemapClusters());
  ASSERT_NO_FATAL_FAILURE(startWithFs1());
  const std::string ownPasswd = "cp /etc/passwd /var/brix/etc/passwd && echo 'alicea:x:2000:3000::/:/bin/sh' "
                                ">>/var/brix/etc/passwd && mount --bind /var/brix/etc/passwd /etc/passwd && "
                                "cp " + TestNode::bin("qxputacl") + " /opt/brix/bin/bxputacl && "
                                "cp " + TestNode::bin("qxgetacl") + " /opt/brix/bin/bxgetacl && echo ok";
  ASSERT_EQ(run(1, ownPasswd).out, "ok\n");
  RunResult own = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(own.rc, 0) << own.out << logs(1);
  ASSERT_EQ(run(1, "mkdir /brix/fs1/d && chown 2000:3000 /brix/fs1/d && echo ok").out, "ok\n") << logs(1);
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  ASSERT_EQ(asAlice("echo x >/brix/a/d/f && setfacl -m u:1000:rw /brix/a/d/f && echo ok").out, "ok\n") << logs(2);

  RunResult get = run(2, "timeout 60 " + TestNode::bin("qxgetacl") + " /brix/a/d/f 2>&1");
  EXPECT_EQ(get.rc, 0) << get.out << logs(2) << logs(1);
  EXPECT_NE(get.out.find("this command is running on a remote node"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("\nuser:alicea:rw-"), std::string::npos) << get.out;

  // Put by name as A knows it: A stores its own number.
  nodes[1]->writeVar("tmp.acl", "user::rw-c\ngroup::r---\nother::r---\nmask::rw--\nuser:alicea:r---\n");
  RunResult put = run(2, "timeout 60 " + TestNode::bin("qxputacl") + " -i /var/brix/tmp.acl /brix/a/d/f 2>&1");
  EXPECT_EQ(put.rc, 0) << put.out << logs(2) << logs(1);
  EXPECT_TRUE(eventually([&] {
    return run(1, "getfacl -c -n --absolute-names /brix/fs1/d/f 2>&1 | grep '^user:[0-9]'").out == "user:2000:r--\n";
  })) << run(1, "getfacl -c -n --absolute-names /brix/fs1/d/f 2>&1").out;
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// A connect that says it comes from another cluster, from an address the
// cluster does not know: with remote connections off it is refused (16)
// and no node record is made; with them on, an announced address the
// socket does not come from is refused too (5), the real one accepted.
TEST_F(RemoteClusterTest, APeerOfAnotherClusterIsEnteredOnlyAsItself)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  std::string cfg = nodes[0]->readVar("etc/brix.cfg");
  replace(&cfg, "allowremoteconnections yes\n", "allowremoteconnections no\n");
  nodes[0]->writeVar("etc/brix.cfg", cfg);
  ASSERT_NO_FATAL_FAILURE(startDaemon(1));
  ASSERT_TRUE(ready(1)) << logs(1);
  // Node 2's daemon does not run: a raw peer there says it is of another
  // cluster (attributes flag 2) and names node 2's address or another.
  auto hello = [](uint32_t announced) {
    return hexWords({0xF3689038u, announced, 0x0ACA0701u, 902, 901, 72, 0}) +
           hexWords({2, 0, 2, 0, 0x02000020u, 0, 0, 4660, 0, 0, 12345, 0, 0, 0, 0, 0, 0, 0});
  };
  auto answer = [&](uint32_t announced) {
    return gotWords(raw(2, 1, "@3 " + hello(announced)).out).substr(0, 16);
  };
  EXPECT_EQ(answer(0x0ACA0702u), "F368903800000010");
  EXPECT_EQ(dumpCfg(1).find("10.202.7.2"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(killDaemon(1));
  replace(&cfg, "allowremoteconnections no\n", "allowremoteconnections yes\n");
  nodes[0]->writeVar("etc/brix.cfg", cfg);
  ASSERT_NO_FATAL_FAILURE(startDaemon(1));
  ASSERT_TRUE(ready(1)) << logs(1);
  EXPECT_EQ(answer(0x0ACA0709u), "F368903800000005");
  EXPECT_EQ(dumpCfg(1).find("10.202.7.9"), std::string::npos);
  EXPECT_EQ(answer(0x0ACA0702u), "F368903800000000");
  EXPECT_NE(dumpCfg(1).find("10.202.7.2"), std::string::npos);
  EXPECT_EQ(kill(pids[0], 0), 0);
}

// Both clusters authenticate with AUTHONLY: A's authorized_keys registers
// B's key, and B's known_cluster.A holds A's key (or, with `wrongKey`,
// another key under A's name).  Without `registerB` A does not list B.
class KeyedRemoteClusterTest : public RemoteClusterTest
{
 protected:
  void makeKeys(bool wrongKey, bool registerB)
  {
    keys = mkdtemp(std::string("/tmp/rckeysXXXXXX").data());
    const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
    auto make = [&](const std::string &dir, const std::string &args) {
      ASSERT_EQ(system((tool + " -d " + keys + "/" + dir + " -g 5 -c AUTHONLY " + args + " >" + keys + "/" + dir +
                        ".rec")
                           .c_str()),
                0);
    };
    ASSERT_NO_FATAL_FAILURE(make("a", "-a A 4660"));
    ASSERT_NO_FATAL_FAILURE(make("b", "-a B 200"));
    ASSERT_NO_FATAL_FAILURE(make("x", "A 4660"));
    if (registerB)
    {
      ASSERT_EQ(system(("cat " + keys + "/b.rec >>" + keys + "/a/authorized_keys").c_str()), 0);
    }
    ASSERT_EQ(system(("cp " + keys + (wrongKey ? "/x.rec " : "/a.rec ") + keys + "/b/known_cluster.A").c_str()), 0);
    // A third cluster C knows A alone, and only A knows it: B and C hold
    // no key of each other.
    if (nodes.size() >= 3)
    {
      ASSERT_NO_FATAL_FAILURE(make("c", "-a C 300"));
      ASSERT_EQ(system(("cat " + keys + "/c.rec >>" + keys + "/a/authorized_keys").c_str()), 0);
      ASSERT_EQ(system(("cp " + keys + "/a.rec " + keys + "/c/known_cluster.A").c_str()), 0);
    }
    const char *dirs[] = {"/a/. ", "/b/. ", "/c/. "};
    for (size_t i = 1; i <= nodes.size() && i <= 3; i++)
    {
      std::string ssl = nodes[i - 1]->varPath("ssl");
      ASSERT_EQ(system(("mkdir -p " + ssl + " && cp -a " + keys + dirs[i - 1] + ssl).c_str()), 0);
    }
  }
  // Both clusters under AUTHONLY with their keys (makeKeys), started,
  // fs1 made on A.
  void startKeyed(bool wrongKey, bool registerB, int clusters = 2)
  {
    ASSERT_NO_FATAL_FAILURE(makeClusters("cipherlist AUTHONLY\n", clusters));
    ASSERT_NO_FATAL_FAILURE(makeKeys(wrongKey, registerB));
    ASSERT_NO_FATAL_FAILURE(startWithFs1());
  }
  // B's mount m of A:fs1 failed without B joining A.
  void expectNotJoined(const RunResult &m)
  {
    EXPECT_NE(m.rc, 0) << m.out;
    EXPECT_NE(err(2).find("Failed to join remote cluster A"), std::string::npos) << logs(2) << logs(1);
    EXPECT_EQ(out(2).find("Joined remote cluster A"), std::string::npos) << logs(2);
    EXPECT_NE(out(2).find("err 693: mount A:fs1"), std::string::npos) << logs(2);
  }
  void TearDown() override
  {
    RemoteClusterTest::TearDown();
    if (!keys.empty())
      (void)system(("rm -rf " + keys).c_str());
  }
  std::string keys;
};

// With the keys registered both ways the mount works under authentication.
TEST_F(KeyedRemoteClusterTest, RegisteredKeysLetTheMountThrough)
{
  ASSERT_NO_FATAL_FAILURE(startKeyed(false, true));
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  RunResult w = run(2, "echo remote >/brix/a/f && cat /brix/a/f");
  EXPECT_EQ(w.out, "remote\n") << logs(2);
}

// A key in known_cluster.A that is not A's: B refuses A's node after the
// handshake, and the mount fails without joining.
TEST_F(KeyedRemoteClusterTest, AWrongKnownKeyRefusesTheCluster)
{
  ASSERT_NO_FATAL_FAILURE(startKeyed(true, true));
  RunResult m = mountA();
  expectNotJoined(m);
  EXPECT_NE(err(2).find("The key used by the cluster named"), std::string::npos) << logs(2);
}

// A cluster whose key A does not list is refused by A.
TEST_F(KeyedRemoteClusterTest, AClusterNotAuthorizedIsRefused)
{
  ASSERT_NO_FATAL_FAILURE(startKeyed(false, false));
  RunResult m = mountA();
  expectNotJoined(m);
}

// A new key of A, registered on both sides and taken up by qxauth, then
// committed: B's mount keeps working throughout.  Once A starts again with
// the committed key alone, B mounts again over a new connection: B's
// daemon took the key up without a restart.  B unmounts first: losing a
// remote cluster while its file system is mounted here is a known fault
// (docs/STATUS.md).
TEST_F(KeyedRemoteClusterTest, ANewKeyOfTheOtherClusterIsTakenUpThroughItsCommit)
{
  ASSERT_NO_FATAL_FAILURE(startKeyed(false, true));
  RunResult m = mountA();
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
  // A's record and B's go to A's authorized_keys, A's to B's
  // known_cluster.A; the key directories to the nodes; qxauth on each.
  auto install = [&](const std::string &aRecord) {
    ASSERT_EQ(system(("cat " + keys + "/" + aRecord + " " + keys + "/b.rec >" + keys + "/a/authorized_keys && cp " +
                      keys + "/" + aRecord + " " + keys + "/b/known_cluster.A")
                         .c_str()),
              0);
    for (int i = 1; i <= 2; i++)
    {
      std::string ssl = nodes[i - 1]->varPath("ssl");
      ASSERT_EQ(system(("rm -rf " + ssl + " && mkdir -p " + ssl + " && cp -a " + keys + (i == 1 ? "/a/. " : "/b/. ") +
                        ssl)
                           .c_str()),
                0);
      RunResult r = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("qxauth"));
      EXPECT_EQ(r.rc, 0) << r.out;
    }
  };
  auto works = [&](const std::string &text) {
    return run(2, "echo " + text + " | dd of=/brix/a/f conv=fsync 2>/dev/null && cat /brix/a/f").out == text + "\n";
  };
  EXPECT_TRUE(works("one")) << logs(2);

  ASSERT_EQ(system((tool + " -d " + keys + "/a -g 6 -n -c AUTHONLY A 4660 >" + keys + "/anew.rec").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(install("anew.rec"));
  EXPECT_TRUE(works("two")) << logs(2) << logs(1);

  // The commit: generation 6 alone.
  ASSERT_EQ(system(("cd " + keys + "/a && ln -sfn id_rsa6 id_rsa_committed && mv id_rsa_new.cert id_rsa_committed.cert"
                    " && rm -f id_rsa_new id_rsa5")
                       .c_str()),
            0);
  ASSERT_EQ(system(("{ echo clusterName=A; echo clusterID=4660; echo cipherList=AUTHONLY; "
                    "echo committedKeyGenNumber=6; echo committedPublicKey=; openssl x509 -in " +
                    keys + "/a/id_rsa_committed.cert -pubkey -noout; } >" + keys + "/acommit.rec")
                       .c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(install("acommit.rec"));
  EXPECT_TRUE(works("three")) << logs(2) << logs(1);

  // B unmounts and A starts again: B loses its membership there and
  // mounts again.
  EXPECT_EQ(run(2, "umount /brix/a 2>&1").rc, 0) << logs(2);
  ASSERT_NO_FATAL_FAILURE(killDaemon(1));
  ASSERT_TRUE(eventually([&] { return err(2).find("Lost membership in cluster A") != std::string::npos; },
                         std::chrono::seconds(60)))
      << logs(2);
  ASSERT_NO_FATAL_FAILURE(startDaemon(1));
  ASSERT_TRUE(ready(1)) << logs(1);
  RunResult again = mountA();
  ASSERT_EQ(again.rc, 0) << again.out << logs(2) << logs(1);
  EXPECT_EQ(run(2, "cat /brix/a/f").out, "three\n") << logs(2);
}

// Record locks of A's fs1 taken on B's and C's nodes, every cluster under
// authentication: B and C hold no key of each other, so the answers
// between them go through a node of A (the file's token server), the one
// cluster both are joined to.
class ThreeClusterLockTest : public LockProgramTest<KeyedRemoteClusterTest>
{
 protected:
  // Starts lock program `name` on node i with A's file l open.
  void start(int i, const std::string &name) { startWith(i, name, "/brix/a/l"); }
  bool sleeperQueued(int i) { return reclockDump(i).find("\n  sleeper ") != std::string::npos; }
};

// B holds a write lock on [0, 99] of A's file: C's F_SETLK on [50, 60]
// fails (EAGAIN), its F_GETLK reports B's lock, and its F_SETLKW queues
// behind B's lock and is granted when B unlocks; then B is refused.
TEST_F(ThreeClusterLockTest, ALockOfOneClusterBlocksAndLetsGoAnotherThroughTheOwner)
{
  ASSERT_NO_FATAL_FAILURE(startKeyed(false, true, 3));
  for (int i : {2, 3})
  {
    RunResult m = mountA("", i);
    ASSERT_EQ(m.rc, 0) << m.out << logs(i) << logs(1);
  }
  ASSERT_EQ(run(2, "echo >/brix/a/l && sync && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  ASSERT_NO_FATAL_FAILURE(start(3, "c"));
  ASSERT_EQ(ask("b", "set w 0 0 100"), "ok");
  EXPECT_EQ(ask("c", "set w 0 50 11"), "err 11") << logs(3) << logs(2) << logs(1);
  EXPECT_EQ(ask("c", "get w 0 50 11"), "lock w 0 100 " + pid("b")) << logs(3) << logs(2);
  send("c", "wait w 0 50 11");
  const int waitN = sent["c"];
  EXPECT_TRUE(eventually([&] { return sleeperQueued(2); })) << reclockDump(2) << logs(2);
  EXPECT_EQ(answer("c", waitN), "");
  ASSERT_EQ(ask("b", "set u 0 0 100"), "ok");
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("c", waitN)).empty(); })) << logs(3) << logs(2) << logs(1);
  EXPECT_EQ(a, "ok");
  EXPECT_EQ(ask("b", "set w 0 55 1"), "err 11") << logs(2);
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(kill(pids[i - 1], 0), 0) << i;
}

// C's waiter behind B's lock ends on a signal (EINTR): B, which C cannot
// reach, is told through A and keeps no copy of the request; B's unlock
// then grants C's next lock at once.
TEST_F(ThreeClusterLockTest, AWaiterOfOneClusterEndedByASignalLeavesNothingQueuedInAnother)
{
  ASSERT_NO_FATAL_FAILURE(startKeyed(false, true, 3));
  for (int i : {2, 3})
  {
    RunResult m = mountA("", i);
    ASSERT_EQ(m.rc, 0) << m.out << logs(i) << logs(1);
  }
  ASSERT_EQ(run(2, "echo >/brix/a/l && sync && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  ASSERT_NO_FATAL_FAILURE(start(3, "c"));
  ASSERT_EQ(ask("b", "set w 0 0 100"), "ok");
  send("c", "wait w 0 50 11");
  const int waitN = sent["c"];
  ASSERT_TRUE(eventually([&] { return sleeperQueued(2); })) << reclockDump(2) << logs(2);
  run(3, "kill -USR1 " + pid("c"));
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("c", waitN)).empty(); })) << logs(3);
  EXPECT_EQ(a, "err 4");
  EXPECT_TRUE(eventually([&] { return !sleeperQueued(2); })) << reclockDump(2) << logs(2) << logs(1);
  ASSERT_EQ(ask("b", "set u 0 0 100"), "ok");
  EXPECT_EQ(ask("c", "set w 0 50 11"), "ok") << logs(3);
}

}  // namespace
