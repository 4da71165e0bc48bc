// Benchmark, not a test: node messaging between two daemons in nodes of
// their own (the test service's throughput command), next to plain TCP
// between the same two namespaces in the same run.  Prints per-call round
// trips of small messages and the rate of 1 MiB messages.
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

std::string out(int i)
{
  return nodes[i - 1]->readVar("brixd.out");
}

// Runs "test qxcperf" on node 1 towards node 2; the seconds it reports.
double qxcperf(int threads, int msgs, int len)
{
  size_t before = out(1).size();
  nodes[0]->exec(TestNode::bin("msgtool") + " debug test qxcperf 2 " + std::to_string(threads) + " " +
                 std::to_string(msgs) + " " + std::to_string(len));
  std::smatch m;
  std::regex re("Sent \\d+ messages of \\d+ bytes using \\d+ threads in ([0-9.]+) sec");
  double secs = -1;
  eventually([&] {
    std::string o = out(1).substr(before);
    if (!std::regex_search(o, m, re))
      return false;
    secs = atof(m[1].str().c_str());
    return true;
  }, std::chrono::milliseconds(600000));
  return secs;
}

double tcp(const char *mode, int n, int size)
{
  RunResult r = nodes[0]->exec(TestNode::bin("tcpbench") + " " + mode + " 10.201.7.2 7777 " + std::to_string(n) +
                               " " + std::to_string(size));
  double secs = -1;
  if (sscanf(r.out.c_str(), "%*d %*d %lf", &secs) != 1)
    fprintf(stderr, "tcpbench: %s\n", r.out.c_str());
  return secs;
}

}  // namespace

int main(int argc, char **argv)
{
  int small = argc > 1 ? atoi(argv[1]) : 20000;
  int big = argc > 2 ? atoi(argv[2]) : 500;
  const int mib = 1 << 20;
  std::string sw = "lkb" + std::to_string(getpid());
  std::vector<int> pids;
  for (int i = 1; i <= 2; i++)
  {
    auto node = std::make_unique<TestNode>("lkb" + std::to_string(i));
    if (!node->start("--net " + sw + " --addr 10.201.7." + std::to_string(i) + "/24") || !node->startHost())
    {
      fprintf(stderr, "no node\n");
      return 1;
    }
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 64M\nqxcprimary 10.201.7.1\n");
    node->writeVar("nodelist", "1 10.201.7.1 n1 quorum,manager\n2 10.201.7.2 n2 quorum\n");
    node->writeVar("bxcommon", "#!/bin/sh\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n", true);
    node->exec("cp /var/brix/bxcommon /opt/brix/bin/bxcommon");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids.push_back(atoi(r.out.c_str()));
    nodes.push_back(std::move(node));
  }
  for (int i = 1; i <= 2; i++)
    if (!eventually([&] { return out(i).find("brixd ready") != std::string::npos; }))
    {
      fprintf(stderr, "daemon %d did not start\n", i);
      return 1;
    }
  nodes[1]->exec("sh -c 'setsid " + TestNode::bin("tcpbench") + " serve 7777 >/var/brix/tcp.out 2>&1 &'");
  eventually([&] { return nodes[1]->readVar("tcp.out").find("listening") != std::string::npos; });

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
  auto rate = [&](double s) { return s > 0 ? big * 1.048576 / s : 0; };
  printf("1 MiB messages:       node messaging %.0f MB/s (1 thread), %.0f MB/s (4 threads)   "
         "plain TCP %.0f MB/s (stream), %.0f MB/s (ping-pong)   ratio %.2f\n",
         rate(big1), rate(big4), rate(stream), rate(pp), rate(big4) / rate(stream));
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  return 0;
}
