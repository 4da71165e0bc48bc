// Three quorum nodes of one cluster on one private network, each with a
// FUSE mount of the same file system: two 128 MiB disk files attached to
// node 1 only (or to every node: disksOnEveryNode), each holding an NSD
// descriptor and declared as NSDs nsd1
// and nsd2 served by node 1 in every node's administration data; fs1 made
// on node 1 with qxcrfs on the two NSDs, mounted on /brix/fs1 by mount()
// on any node.  Node 1 (or managerNode) is the only manager node, so it
// manages fs1.  With sharedFileDisks, two file disks d1 and d2 are
// attached to every node instead (any node may then die), and
// moreManagerNodes are manager nodes too.  The disk files lie in the
// nodes' run directory and go when the test ends.
#ifndef TESTS_SUPPORT_MULTIMOUNTTEST_H
#define TESTS_SUPPORT_MULTIMOUNTTEST_H

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"
#include "tests/support/NsdClusterTest.h"

class MultiMountTest : public ClusterTest
{
 protected:
  static constexpr int kNodes = 3;

  void SetUp() override
  {
    namePrefix = "multimount";
    pagePool = "64M";
    dir = TestNode::runDir() + "/mm-" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    std::string nsdData, discover;
    if (sharedFileDisks)
    {
      ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, kNodes));
      // The shared disks' names, unless the test gave their descriptors.
      if (diskDescs == "nsd1;nsd2")
        diskDescs = "d1:file;d2:file";
    }
    for (int d = 1; d <= 2 && !sharedFileDisks; d++)
    {
      const std::string path = dir + "/nsd" + std::to_string(d);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 128LL << 20), 0);
      const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + d)};
      if (!preparedDisks)
      {
        ASSERT_TRUE(writeNsdDesc(fd, id));
      }
      close(fd);
      for (int i = 1; i <= (disksOnEveryNode ? kNodes : 1); i++)
        startArgs[i] += (d == 1 ? "--disk " : " --disk ") + path;
      nsdData += "nsd" + std::to_string(d) + ":0A0B0C0D112233" + std::to_string(40 + d) + ":file::10.202.7.1\n";
      discover += "echo /dev/nsd" + std::to_string(d) + " file\n";
    }
    ASSERT_NO_FATAL_FAILURE(makeNodes(kNodes, kNodes, kFastLeases + extraCfg));
    if (preparedDisks)
    {
      ASSERT_NO_FATAL_FAILURE(prepareDisks(&nsdData));
    }
    std::string nodeList;
    for (int i = 1; i <= kNodes; i++)
      nodeList += std::to_string(i) + " 10.202.7." + std::to_string(i) + " m" + std::to_string(i) +
                  ".t.example quorum" + (isManagerNode(i) ? ",manager" : "") + "\n";
    for (int i = 1; i <= kNodes; i++)
    {
      TestNode &n = *nodes[i - 1];
      n.writeVar("nodelist", nodeList);
      if (sharedFileDisks)
      {
        listFs1(i);
        continue;
      }
      n.writeVar("nsddata", nsdData);
      n.writeVar("program.tmp",
                 "#!/bin/sh\ncase \"$1\" in\n"
                 "getNodeList) cat /var/brix/nodelist ;;\n"
                 "getNsdData) cat /var/brix/nsddata ;;\n"
                 "getFSNames) echo /dev/fs1 ;;\n"
                 "getQuotaEnabledFS) " + std::string(fs1Options.find("quota=") != std::string::npos ? "echo fs1" : ":") + " ;;\n"
                 "getEFOptions) [ \"$2\" = fs1 ] || exit 19; printf '" + fs1Options + "disks=nsd1;nsd2\\n/brix/fs1\\n' ;;\n"
                 "esac\nexit 0\n",
                 true);
      n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
      n.exec("mkdir -p /brix/fs1");
      n.exec("mknod /dev/fs1 c 239 1");
      if (i == 1 || disksOnEveryNode)
      {
        n.writeVar("disc.tmp", "#!/bin/sh\n" + discover, true);
        n.exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
      }
    }
    for (int i = 1; i <= kNodes; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= kNodes; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d '" + diskDescs + "'" + createOptions + " 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << out(1) << err(1);
  }
  void TearDown() override
  {
    for (size_t k = 0; k < nodes.size(); k++)
      nodes[k]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    if (!dir.empty())
      (void)system(("rm -rf " + dir).c_str());
  }

  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  RunResult mount(int i) { return run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1"); }
  // fs1 mounted on every node.
  void mountAll() { mountFirst(kNodes); }
  // fs1 mounted on nodes 1 to n.
  void mountFirst(int n)
  {
    for (int i = 1; i <= n; i++)
    {
      RunResult r = mount(i);
      ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
      ASSERT_TRUE(fuseMounted(i)) << i;
    }
  }
  // What node i's daemon and host printed, for a failure's message.
  std::string logs(int i) { return "node " + std::to_string(i) + ":\n" + out(i) + err(i) + nodes[i - 1]->hostLog(); }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  int hostPid(int i)
  {
    std::ifstream f(TestNode::runDir() + "/" + nodes[i - 1]->name() + "/host.pid");
    int pid = 0;
    f >> pid;
    return pid;
  }
  // kill -9 of node i's daemon and of its host, which serves its mount.
  void killNode(int i)
  {
    const int host = hostPid(i);
    ASSERT_GT(host, 0);
    ASSERT_NO_FATAL_FAILURE(killDaemon(i));
    ASSERT_TRUE(nodes[i - 1]->signalProcess(host, SIGKILL));
    ASSERT_TRUE(eventually([&] { return kill(host, 0) != 0; }));
  }
  // The debug command "test trigger POINT COUNT" on node i, done once
  // node i's daemon has armed or disarmed the point (a daemon without test
  // commands says so); "test trigger ?" lists the points.
  void trigger(int i, const std::string &pointAndCount)
  {
    if (pointAndCount.rfind('?', 0) == 0)
    {
      RunResult r = run(i, "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + pointAndCount + " 2>&1");
      ASSERT_EQ(r.rc, 0) << r.out;
      return;
    }
    RunResult r = nodes[i - 1]->armTrigger(pointAndCount);
    ASSERT_TRUE(r.rc == 0 || r.contains("Unrecognized command")) << r.out;
  }
  bool fuseMounted(int i)
  {
    return nodes[i - 1]->exec("grep -c \" /brix/fs1 .* fuse.brix \" /proc/self/mountinfo").out != "0\n";
  }
  // A writer on node i in the background: piece k of `file` (k below
  // `pieces`) holds the line "k" repeated over 1 MiB, fsynced before k goes
  // to /var/brix/pieces.  With holdAt >= 0 it stops before piece holdAt
  // until releaseWriter(i), so that a test acts while it is surely
  // mid-way, however fast the machine writes.
  void startWriter(int i, const std::string &file, int pieces = 400, int holdAt = -1)
  {
    std::string hold;
    if (holdAt >= 0)
    {
      ASSERT_EQ(run(i, "rm -f /var/brix/writer.go && mkfifo /var/brix/writer.go").rc, 0);
      hold = "[ $k -eq " + std::to_string(holdAt) + " ] && cat /var/brix/writer.go >/dev/null; ";
    }
    const std::string loop = "k=0; while [ $k -lt " + std::to_string(pieces) + " ]; do " + hold +
                             "yes $k | head -c 1048576 | dd of=" + file +
                             " bs=1M seek=$k conv=notrunc,fsync iflag=fullblock status=none 2>>/var/brix/writer.err || "
                             "{ echo piece $k failed >>/var/brix/writer.err; exit 1; }; "
                             "echo $k >>/var/brix/pieces; k=$((k+1)); done";
    RunResult r = nodes[i - 1]->execArgv({"sh", "-c", "setsid sh -c '" + loop + "' >/dev/null 2>&1 & echo $!"});
    helperPids.push_back({static_cast<size_t>(i - 1), atoi(r.out.c_str())});
  }
  void releaseWriter(int i)
  {
    ASSERT_EQ(run(i, "timeout 60 sh -c 'echo go > /var/brix/writer.go'").rc, 0);
  }
  int piecesDone(int i)
  {
    return count(nodes[i - 1]->readVar("pieces"), "\n");
  }
  // The pieces node `writer` recorded that read back wrong on node i.
  std::string badPieces(int i, int writer, const std::string &file)
  {
    nodes[i - 1]->writeVar("want", nodes[writer - 1]->readVar("pieces"));
    return run(i, "for k in $(cat /var/brix/want); do a=$(timeout -k 5 60 dd if=" + file +
                      " bs=1M skip=$k count=1 2>/dev/null | sha256sum); b=$(yes $k | head -c 1048576 | sha256sum); "
                      "[ \"$a\" = \"$b\" ] || echo -n \"$k \"; done")
        .out;
  }
  // The lines of the manager's log list in a `dump fsmgr` that name `user`.
  static std::string logLinesOf(const std::string &dump, const std::string &user)
  {
    std::string lines;
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);)
      if (l.find("log group ") != std::string::npos && l.find(", user " + user) != std::string::npos)
        lines += l + "\n";
    return lines;
  }

  std::string sha(int i, const std::string &file)
  {
    const std::string s = run(i, "timeout -k 5 120 sha256sum " + file + " 2>&1").out;
    return s.substr(0, s.find(' '));
  }

  std::string dir;
  // The disks and options of fs1's format; set before SetUp.
  std::string diskDescs = "nsd1;nsd2";
  std::string createOptions;
  // Lines added to every node's configuration file; set before SetUp.
  std::string extraCfg;
  // The only node that may manage a file system, so fs1's manager; set
  // before SetUp.
  int managerNode = 1;
  // The two disk files attached to every node, each of which finds them
  // itself (shared disks), instead of to node 1 alone; set before SetUp.
  bool disksOnEveryNode = false;
  // Set before SetUp: the disks on every node, and other manager nodes.
  bool sharedFileDisks = false;
  // Set before SetUp: node 1's disk preparation tool gives the two NSDs
  // their ids and descriptors, which the NSD data then names.
  bool preparedDisks = false;
  void prepareDisks(std::string *nsdDataP)
  {
    nsdDataP->clear();
    for (int d = 1; d <= 2; d++)
    {
      const std::string dev = "/dev/nsd" + std::to_string(d);
      RunResult r = nodes[0]->exec(TestNode::bin("qxpreparedisk") + " -n " + dev + " -t file");
      const size_t at = r.out.find("qxpreparedisk:0:");
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string id = r.out.substr(at + 16, 16);
      ASSERT_EQ(r.out.substr(at + 32, dev.size() + 6), ":" + dev + ":new:") << r.out;
      *nsdDataP += "nsd" + std::to_string(d) + ":" + id + ":file::10.202.7.1\n";
    }
  }
  std::vector<int> moreManagerNodes;
  bool isManagerNode(int i) const
  {
    return i == managerNode || std::find(moreManagerNodes.begin(), moreManagerNodes.end(), i) != moreManagerNodes.end();
  }
};

#endif
