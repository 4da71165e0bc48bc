// Benchmark, not a test: node messaging between two daemons in nodes of
// their own (the test service's throughput command), next to plain TCP
// between the same two namespaces in the same run.  Prints per-call round
// trips of small messages and the rate of 1 MiB messages.  A figure is
// printed only for work that was done: when a run did not deliver every
// message (or plain TCP did not get every answer), the bench prints why
// and exits with 1.
//
//   llcomm_bench [SMALL_CALLS [BIG_MESSAGES]]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

std::vector<std::unique_ptr<TestNode>> nodes;
std::vector<int> pids;

[[noreturn]] void fail(const std::string &why)
{
  fprintf(stderr, "llcomm_bench: %s\n", why.c_str());
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  exit(1);
}

std::string out(int i)
{
  return nodes[i - 1]->readVar("brixd.out");
}

// Runs "test qxcperf" on node 1 towards node 2; the seconds it reports
// for all `msgs` messages delivered, else the bench fails with the
// daemon's report.
double qxcperf(int threads, int msgs, int len)
{
  size_t before = out(1).size();
  nodes[0]->exec(TestNode::bin("msgtool") + " debug test qxcperf 2 " + std::to_string(threads) + " " +
                 std::to_string(msgs) + " " + std::to_string(len));
  std::smatch m;
  std::regex done("Sent (\\d+) messages of (\\d+) bytes using (\\d+) threads in ([0-9.]+) sec");
  std::regex failed("qxcperf failed: .*|Invalid data length .*|Not enough space .*");
  std::string o;
  bool ended = eventually([&] {
    o = out(1).substr(before);
    return std::regex_search(o, m, done) || std::regex_search(o, m, failed);
  }, std::chrono::milliseconds(600000));
  if (!ended)
    fail("no result from qxcperf within 10 minutes; node 1 printed:\n" + o);
  if (!std::regex_search(o, m, done) || atoi(m[1].str().c_str()) != msgs || atoi(m[2].str().c_str()) != len ||
      atoi(m[3].str().c_str()) != threads)
    fail("qxcperf " + std::to_string(threads) + " threads, " + std::to_string(msgs) + " messages of " +
         std::to_string(len) + " bytes did not complete; node 1 printed:\n" + o);
  double secs = atof(m[4].str().c_str());
  if (secs <= 0)
    fail("qxcperf reported " + m[4].str() + " seconds");
  return secs;
}

double tcp(const char *mode, int n, int size)
{
  RunResult r = nodes[0]->exec(TestNode::bin("tcpbench") + " " + mode + " 10.201.7.2 7777 " + std::to_string(n) +
                               " " + std::to_string(size));
  double secs = -1;
  int done = 0, len = 0;
  if (r.rc != 0 || sscanf(r.out.c_str(), "%d %d %lf", &done, &len, &secs) != 3 || done != n || len != size ||
      secs <= 0)
    fail(std::string("tcpbench ") + mode + " " + std::to_string(n) + " x " + std::to_string(size) +
         " bytes failed (exit " + std::to_string(r.rc) + "): " + r.out);
  return secs;
}

}  // namespace

int main(int argc, char **argv)
{
  int small = argc > 1 ? atoi(argv[1]) : 20000;
  int big = argc > 2 ? atoi(argv[2]) : 500;
  const int mib = 1 << 20;
  if (small <= 0 || big <= 0)
  {
    fprintf(stderr, "usage: llcomm_bench [SMALL_CALLS>0 [BIG_MESSAGES>0]]\n");
    return 2;
  }
  std::string sw = "lkb" + std::to_string(getpid());
  for (int i = 1; i <= 2; i++)
  {
    auto node = std::make_unique<TestNode>("lkb" + std::to_string(i));
    if (!node->start("--net " + sw + " --addr 10.201.7." + std::to_string(i) + "/24") || !node->startHost())
      fail("node " + std::to_string(i) + " did not start");
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 64M\nclustername bench.cluster\nclusterid 4661\n"
                                  "listenonallinterfaces no\n");
    node->writeVar("nodelist", "1 10.201.7.1 n1 quorum,manager\n2 10.201.7.2 n2 quorum\n");
    node->writeVar("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && exit 0\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n", true);
    node->exec("cp /var/brix/bxcommon /opt/brix/bin/bxcommon");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids.push_back(atoi(r.out.c_str()));
    nodes.push_back(std::move(node));
  }
  for (int i = 1; i <= 2; i++)
    if (!eventually([&] { return out(i).find("brixd ready") != std::string::npos; }))
      fail("daemon " + std::to_string(i) + " did not start:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
  // Node messaging talks to members: wait until both have joined.
  for (int i = 1; i <= 2; i++)
    if (!eventually([&] {
          size_t before = out(i).size();
          nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
          return eventually([&] { return out(i).find(", joined", before) != std::string::npos; },
                            std::chrono::milliseconds(2000));
        }))
      fail("node " + std::to_string(i) + " did not join:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
  nodes[1]->exec("sh -c 'setsid " + TestNode::bin("tcpbench") + " serve 7777 >/var/brix/tcp.out 2>&1 &'");
  if (!eventually([&] { return nodes[1]->readVar("tcp.out").find("listening") != std::string::npos; }))
    fail("the TCP server did not start: " + nodes[1]->readVar("tcp.out"));

  qxcperf(1, 1000, 8);  // connect and warm up
  tcp("pingpong", 1000, 8);
  double rpc = qxcperf(1, small, 8);
  double ping = tcp("pingpong", small, 8);
  printf("round trip, 8 bytes:  node messaging %.1f us   plain TCP %.1f us   ratio %.2f\n", rpc * 1e6 / small,
         ping * 1e6 / small, rpc / ping);
  double big1 = qxcperf(1, big, mib);
  double big4 = qxcperf(4, big, mib);
  double stream = tcp("stream", big, mib);
  double pp = tcp("pingpong", big, mib);
  auto rate = [&](double s) { return big * 1.048576 / s; };
  printf("1 MiB messages:       node messaging %.0f MB/s (1 thread), %.0f MB/s (4 threads)   "
         "plain TCP %.0f MB/s (stream), %.0f MB/s (ping-pong)   ratio %.2f\n",
         rate(big1), rate(big4), rate(stream), rate(pp), rate(big4) / rate(stream));
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  return 0;
}
