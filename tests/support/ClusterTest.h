// A small cluster for whole-system tests of membership: `n` nodes on a
// switch of the test process, each in its own namespaces with a host and
// (once started) a daemon, the lowest `quorum` of them quorum nodes.
// Daemons can be killed, stopped and continued, and nodes cut off from
// each other inside their network namespaces.  Daemons are killed when the
// test ends, also when it fails.
#ifndef TESTS_SUPPORT_CLUSTERTEST_H
#define TESTS_SUPPORT_CLUSTERTEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

class ClusterTest : public ::testing::Test
{
 protected:
  // Short lease and ping settings, so that renewals, pings and expels
  // happen within seconds.
  static constexpr const char *kFastLeases =
      "leaseduration 5\nleaserecoverywait 3\npingperiod 1\ntotalpingtimeout 4\n"
      "minmissedpingtimeout 2\nmaxmissedpingtimeout 4\n";

  // `n` nodes on a switch of this test process; nodes 1 to `quorum` are
  // quorum nodes.  No daemon runs yet.  `extraCfg` is added to every
  // node's configuration file (lines ending in a newline).
  void makeNodes(int n, int quorum, const std::string &extraCfg = "")
  {
    sw = namePrefix + std::to_string(getpid());
    std::string list;
    for (int i = 1; i <= n; i++)
      list += std::to_string(i) + " 10.202.7." + std::to_string(i) + " m" + std::to_string(i) + ".t.example " +
              (i <= quorum ? "quorum" : "client") + (i == 1 ? ",manager" : "") + "\n";
    // Every node's object is there before any starts: a test that goes
    // on after a node failed to start (a failed assertion in a helper
    // returns only from the helper) reaches a node that is not running,
    // whose commands fail, never a missing one.
    for (int i = 1; i <= n; i++)
    {
      nodes.push_back(std::make_unique<TestNode>(namePrefix + std::to_string(i)));
      pids.push_back(0);
    }
    for (int i = 1; i <= n; i++)
    {
      TestNode *node = nodes[i - 1].get();
      ASSERT_TRUE(node->start("--net " + sw + " --addr 10.202.7." + std::to_string(i) + "/24" +
                              (startArgs.count(i) != 0 ? " " + startArgs[i] : "")));
      ASSERT_TRUE(node->startHost());
      node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
      node->writeVar("etc/brix.cfg", "clustertype lc\npagepool " + pagePool + "\n" +
                                         (clusterName.empty() ? "" : "clustername " + clusterName + "\n") +
                                         "clusterid 4660\nlistenonallinterfaces no\nsendtimeout 3\n"
                                         "jointimeout 20\n" + extraCfg);
      // The quorum loss exit script records its arguments, one a line.
      node->writeVar("etc/bxQuorumLossExit", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done "
                                             ">>/var/brix/qlexit.args\n", true);
      node->writeVar("nodelist", list);
      node->writeVar("program.tmp", "#!/bin/sh\n[ \"$1\" = getNsdData ] && exit 0\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n", true);
      node->exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    }
  }
  // The file disks of sharedDiskBytes (128 MiB unless a benchmark needs
  // more) in sharedDisks (d1 and d2 unless a test names more), made anew
  // in `dir` and given to nodes 1 to n when they start (call before
  // makeNodes).
  void shareFileDisks(const std::string &dir, int n)
  {
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    std::string args;
    for (const std::string &d : sharedDisks)
    {
      int fd = open((dir + "/" + d).c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, sharedDiskBytes), 0);
      close(fd);
      args += (args.empty() ? "--disk " : " --disk ") + dir + "/" + d;
    }
    for (int i = 1; i <= n; i++)
      startArgs[i] = args;
  }
  std::vector<std::string> sharedDisks = {"d1", "d2"};
  long long sharedDiskBytes = 128LL << 20;
  // Node i's administration program names the nodes of its node list and
  // fs1, on the two shared file disks and mounted at /brix/fs1.
  void listFs1(int i)
  {
    TestNode &n = *nodes[i - 1];
    n.writeVar("program.tmp",
               "#!/bin/sh\ncase \"$1\" in\n"
               "getNodeList) cat /var/brix/nodelist ;;\n"
               "getFSNames) echo /dev/fs1 ;;\n"
               "getQuotaEnabledFS) " + std::string(fs1Options.find("quota=") != std::string::npos ? "echo fs1" : ":") + " ;;\n"
               "getEFOptions) [ \"$2\" = fs1 ] || exit 19; printf '" + fs1Options + "disks=d1:file;d2:file\\n/brix/fs1\\n' ;;\n"
               "esac\nexit 0\n",
               true);
    n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    n.exec("mkdir -p /brix/fs1");
    n.exec("mknod /dev/fs1 c 239 1");
  }
  // Starts node i's daemon and returns at once.
  void launchDaemon(int i)
  {
    TestNode &node = *nodes[i - 1];
    node.exec("rm -f /var/brix/brixd.out /var/brix/brixd.err");
    RunResult r = node.exec("sh -c 'setsid " + TestNode::bin("brixd") +
                            " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids[i - 1] = atoi(r.out.c_str());
    ASSERT_GT(pids[i - 1], 0);
  }
  void startDaemon(int i)
  {
    TestNode &node = *nodes[i - 1];
    launchDaemon(i);
    // Up far enough to take commands (its probe runs by then).
    ASSERT_TRUE(eventually([&] {
      return kill(pids[i - 1], 0) != 0 ||
             node.exec("timeout 10 " + TestNode::bin("msgtool") + " debug test clusternodeinfo").contains("sent rc=");
    }));
    ASSERT_EQ(kill(pids[i - 1], 0), 0) << out(i) << err(i);
  }
  void TearDown() override
  {
    for (size_t k = 0; k < pids.size(); k++)
      if (nodes[k]->signalProcess(pids[k], SIGKILL))
        nodes[k]->signalProcess(pids[k], SIGCONT);
    for (auto [k, pid] : helperPids)
      nodes[k]->signalProcess(pid, SIGKILL);
    nodes.clear();
  }
  // Stops (SIGSTOP) or continues (SIGCONT) node i's daemon.
  void signalDaemon(int i, int sig) { ASSERT_EQ(kill(pids[i - 1], sig), 0); }
  // A request to node i's host on its admin socket.
  std::string hostAdmin(int i, const std::string &request) { return nodes[i - 1]->admin(request).out; }
  // kill -9 of node i's daemon; returns once it is gone (it can then be
  // started again).
  void killDaemon(int i)
  {
    ASSERT_GT(pids[i - 1], 0);
    kill(pids[i - 1], SIGKILL);
    int pid = pids[i - 1];
    pids[i - 1] = 0;
    ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0; }));
  }
  // Node i's network link goes down or up again inside its namespace.
  void linkDown(int i) { nodes[i - 1]->exec("ip link set eth0 down"); }
  void linkUp(int i) { nodes[i - 1]->exec("ip link set eth0 up"); }
  // Nodes i and j no longer reach each other (both still reach the rest):
  // each one's route to the other is unreachable inside its namespace.
  void partition(int i, int j)
  {
    nodes[i - 1]->exec("ip route add unreachable " + addr(j) + "/32");
    nodes[j - 1]->exec("ip route add unreachable " + addr(i) + "/32");
  }
  std::string addr(int i) { return "10.202.7." + std::to_string(i); }
  // The system log of node i (its private /dev/log) goes to
  // /var/brix/syslog.txt from now on.
  void captureSyslog(int i)
  {
    nodes[i - 1]->writeVar("syslog.py", "import socket\ns = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                        "s.bind('/dev/log')\nf = open('/var/brix/syslog.txt', 'ab', 0)\n"
                                        "while True:\n    f.write(s.recv(8192) + b'\\n')\n");
    RunResult r = nodes[i - 1]->exec("sh -c 'rm -f /dev/log; setsid python3 /var/brix/syslog.py "
                                     ">/dev/null 2>&1 & echo $!'");
    helperPids.push_back({static_cast<size_t>(i - 1), atoi(r.out.c_str())});
    ASSERT_TRUE(eventually([&] { return nodes[i - 1]->exec("test -S /dev/log && echo yes").contains("yes"); }));
  }
  std::string out(int i) { return nodes[i - 1]->readVar("brixd.out"); }
  std::string err(int i) { return nodes[i - 1]->readVar("brixd.err"); }
  // True once node i's console (or error output) holds `text`: for what a
  // daemon prints after the answer or the close the test saw.
  bool outShows(int i, const std::string &text) { return nodes[i - 1]->varShows("brixd.out", text); }
  bool errShows(int i, const std::string &text) { return nodes[i - 1]->varShows("brixd.err", text); }
  bool ready(int i)
  {
    return eventually([&] { return out(i).find("brixd ready") != std::string::npos; });
  }
  // The debug command's output on node i.
  std::string debug(int i, const std::string &words, const std::string &last)
  {
    size_t before = out(i).size();
    RunResult r = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug " + words);
    EXPECT_TRUE(eventually([&] { return out(i).find(last, before) != std::string::npos; })) << r.out;
    return out(i).substr(before);
  }
  std::string dumpCfg(int i) { return debug(i, "dump cfgmgr", "ccFluxarExport"); }
  // fs1's id as the stripe dump of node i (its manager) shows it: the
  // bytes of its two words in memory order, as messages carry them; ""
  // when the dump never names it.  The dump goes to *dumpP.
  std::string fs1Uid(int i, std::string *dumpP)
  {
    std::smatch m;
    bool found = eventually([&] {
      *dumpP = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
      return std::regex_search(*dumpP, m, std::regex("State of StripeGroup \"fs1\".*uid ([0-9A-F]{8}):([0-9A-F]{8})"));
    });
    return found ? m[1].str() + m[2].str() : "";
  }
  // The raw peer (rawpeer) run in node `from` (whose daemon may run)
  // against node `to`'s daemon port.
  RunResult raw(int from, int to, const std::string &args)
  {
    return nodes[from - 1]->exec("timeout 90 " + TestNode::bin("rawpeer") + " 10.202.7." + std::to_string(to) +
                                 " 1191 " + args);
  }
  // Node `from` (its daemon not running) connects to node `to` as a
  // little-endian daemon of cluster 4660 and sends one message of
  // `service` (version 1) and `type` with `body` (hex, `len` bytes); the
  // reply as "T RESULT": the message type (255 a reply, 253 an error
  // reply) and its first word, the result or error code; "" when none
  // came.
  std::string rawMsg(int from, int to, uint32_t service, uint32_t type, const std::string &body, size_t len)
  {
    // The reply's header and its first word are enough.
    RunResult r = raw(from, to, "=36 " + rawHello(from, to) + " + " + rawHeader(from, service, type, 7, len) + body);
    // The bytes after the connect reply: header, then the data.
    std::string bytes;
    size_t at = r.out.find("--\n");
    std::istringstream in(at == std::string::npos ? "" : r.out.substr(at + 3));
    for (std::string w; in >> w;)
      if (w != "got" && w.size() == 8)
        bytes += w;
    if (bytes.size() < 2 * 36)
      return "";
    auto byteAt = [&](size_t i) { return uint32_t(std::stoul(bytes.substr(2 * i, 2), nullptr, 16)); };
    uint32_t replyType = byteAt(17);
    uint32_t code = byteAt(32) | byteAt(33) << 8 | byteAt(34) << 16 | byteAt(35) << 24;
    return std::to_string(replyType) + " " + std::to_string(code);
  }
  // Node `from` connects to node `to` as itself (a little-endian daemon
  // of cluster 4660) and sends the messages (hex: header and data), one
  // connection for all of them; per message id the answer as "T CODE"
  // (type 255 a reply, 253 an error reply, with its first data word), ""
  // for none.  The peer's output is added to *rawP.
  std::map<uint32_t, std::string> rawCalls(int from, int to, const std::vector<std::string> &msgs, std::string *rawP,
                                           bool bigEndian = false)
  {
    std::string args = "@5 " + rawHello(from, to, bigEndian) + " +";
    for (const auto &m : msgs)
      args += " " + m;
    RunResult r = raw(from, to, args);
    std::string hex;
    size_t at = r.out.find("--\n");
    std::istringstream in(at == std::string::npos ? "" : r.out.substr(at + 3));
    for (std::string w; in >> w;)
      if (w != "got" && w.size() <= 8 && w != "open" && w != "closed")
        hex += w;
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      b.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    auto word = [&](size_t off) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; k--)
        v = v << 8 | static_cast<unsigned char>(b[off + static_cast<size_t>(k)]);
      return v;
    };
    std::map<uint32_t, std::string> got;
    for (size_t off = 0; off + 32 <= b.size();)
    {
      if (word(off) != 0xF3689038u)
      {
        off++;
        continue;
      }
      uint32_t len = word(off + 20);
      uint32_t type = static_cast<unsigned char>(b[off + 17]);
      std::string ans = std::to_string(type);
      if (len >= 4 && off + 36 <= b.size())
        ans += " " + std::to_string(word(off + 32));
      got[word(off + 12)] = ans;
      off += 32 + len;
    }
    *rawP += r.out;
    return got;
  }

  // The connect message of node `from` to node `to` as a little-endian
  // (or big-endian) daemon of cluster 4660, with its attributes attachment
  // (hex).
  static std::string rawHello(int from, int to, bool bigEndian = false)
  {
    uint32_t fromIp = 0x0ACA0700u | uint32_t(from), toIp = 0x0ACA0700u | uint32_t(to);
    const uint32_t features = bigEndian ? 0x82000020u : 0x02000020u;
    return hexWords({0xF3689038u, fromIp, toIp, 902, 901, 72, 0}) +
           hexWords({2, 0, 0, 0, features, 0, 0, 4660, 0, 0, 12345, 0, 0, 0, 0, 0, 0, 0});
  }
  // rawHeader as a big-endian daemon writes it: the sender's address word
  // as it is kept (the receiver takes the sender from the connection), the
  // other fields big-endian.
  static std::string rawHeaderBE(int from, uint32_t service, uint32_t type, uint32_t id, size_t len)
  {
    return hexWords({0xF3689038u, service << 16 | 1u}) + hexWordsLE({uint32_t(from)}) +
           hexWords({id, type << 16, uint32_t(len), 0, 0});
  }
  // The header of message `id` of `service` (version 1) and `type` with
  // `len` bytes of data, sent by node `from` (hex, little-endian).
  static std::string rawHeader(int from, uint32_t service, uint32_t type, uint32_t id, size_t len)
  {
    return hexWordsLE({0xF3689038u, 0x00010000u | service, uint32_t(from), id, type << 8, uint32_t(len), 0, 0});
  }
  // The words a raw peer printed after "got ", without spaces or line
  // breaks.
  static std::string gotWords(const std::string &out)
  {
    std::string flat;
    for (size_t at = out.find("got "); at != std::string::npos; at = out.find("got ", at + 1))
      for (size_t i = at + 4; i < out.size() && out[i] != '\n'; i++)
        if (out[i] != ' ')
          flat += out[i];
    return flat;
  }
  // Short waits for what must not be there.
  std::string dumpNow(int i)
  {
    size_t before = out(i).size();
    nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
    eventually([&] { return out(i).find("ccFluxarExport", before) != std::string::npos; },
               std::chrono::milliseconds(5000));
    return out(i).substr(before);
  }


  // The node lines of a cfgmgr dump as "number:index:failures", blank
  // separated in the dump's order: a provisional node shows failures -1.
  static std::string nodeIndexes(const std::string &dump)
  {
    std::string s;
    std::regex line("\\n +(\\d+) +(\\d+) +\\S+ +\\S+ +\\S+ +\\S+ +\\S+ +\\S+ +\\d+ +(-?\\d+) ");
    for (std::sregex_iterator m(dump.begin(), dump.end(), line), end; m != end; ++m)
      s += (s.empty() ? "" : " ") + (*m)[1].str() + ":" + (*m)[2].str() + ":" + (*m)[3].str();
    return s;
  }
  // nodeIndexes without the failure counts: "number:index".
  static std::string nodeSlots(const std::string &dump)
  {
    return std::regex_replace(nodeIndexes(dump), std::regex(":-?\\d+( |$)"), "$1");
  }

  std::string sw;
  std::string namePrefix = "mb";  // of the nodes and the switch; set before makeNodes
  std::map<int, std::string> startArgs;  // more launcher options of node i (e.g. --disk)
  std::string pagePool = "16M";  // of every node made afterwards
  // What the administration side gives as fs1's mount options, each with
  // its comma, before its disks; set before the nodes are listed.
  std::string fs1Options = "rw,";
  std::string clusterName = "kova.test";  // set before makeNodes; none when empty
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<int> pids;
  std::vector<std::pair<size_t, int>> helperPids;  // helper processes inside the nodes: node index, pid
};

#endif
