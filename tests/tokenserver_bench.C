// Benchmark, not a test: grants per second of a token server on node 1
// asked by 1, 3 and 8 client threads on node 2, for uncontended
// whole-object tokens (a new object per grant) and for byte-range tokens
// (a new range of one file per thread), printed next to the node-messaging
// round trip of small messages between the same two daemons in the same
// run.  Goal: one uncontended whole-object grant from another node costs at
// most 1.5 times that round trip.  Needs a build with test hooks (the
// daemon's "test tmdomain" and "test tmperf" commands).
//
//   tokenserver_bench [GRANTS_PER_THREAD]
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
  fprintf(stderr, "tokenserver_bench: %s\n", why.c_str());
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  exit(1);
}

std::string out(int i)
{
  return nodes[i - 1]->readVar("brixd.out");
}

// Runs "test tmperf" on node 2 towards node 1: the seconds it reports.
double tmperf(int threads, int n, bool range)
{
  size_t before = out(2).size();
  nodes[1]->exec(TestNode::bin("msgtool") + " debug test tmperf 10.201.8.1 " + std::to_string(threads) + " " +
                 std::to_string(n) + (range ? " 1" : " 0"));
  std::smatch m;
  std::regex done("tmperf: (\\d+) grants of [a-z-]+ tokens using (\\d+) threads in ([0-9.]+) sec");
  std::regex failed("tmperf failed: .*");
  std::string o;
  bool ended = eventually([&] {
    o = out(2).substr(before);
    return std::regex_search(o, m, done) || std::regex_search(o, m, failed);
  }, std::chrono::milliseconds(600000));
  if (!ended || !std::regex_search(o, m, done) || atoi(m[1].str().c_str()) != threads * n)
    fail("tmperf " + std::to_string(threads) + " threads did not complete; node 2 printed:\n" + o);
  return atof(m[3].str().c_str());
}

}  // namespace

int main(int argc, char **argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 5000;
  if (n <= 0)
  {
    fprintf(stderr, "usage: tokenserver_bench [GRANTS_PER_THREAD>0]\n");
    return 2;
  }
  std::string sw = "tkb" + std::to_string(getpid());
  for (int i = 1; i <= 2; i++)
  {
    auto node = std::make_unique<TestNode>("tkb" + std::to_string(i));
    if (!node->start("--net " + sw + " --addr 10.201.8." + std::to_string(i) + "/24") || !node->startHost())
      fail("node " + std::to_string(i) + " did not start");
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 64M\nclustername bench.cluster\nclusterid 4662\n"
                                  "listenonallinterfaces no\n");
    node->writeVar("nodelist", "1 10.201.8.1 n1 quorum,manager\n2 10.201.8.2 n2 quorum\n");
    node->writeVar("bxcommon", "#!/bin/sh\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n", true);
    node->exec("cp /var/brix/bxcommon /opt/brix/bin/bxcommon");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids.push_back(atoi(r.out.c_str()));
    nodes.push_back(std::move(node));
  }
  for (int i = 1; i <= 2; i++)
    if (!eventually([&] { return out(i).find("brixd ready") != std::string::npos; }))
      fail("daemon " + std::to_string(i) + " did not start:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
  for (int i = 1; i <= 2; i++)
    if (!eventually([&] {
          size_t before = out(i).size();
          nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
          return eventually([&] { return out(i).find(", joined", before) != std::string::npos; },
                            std::chrono::milliseconds(2000));
        }))
      fail("node " + std::to_string(i) + " did not join:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
  size_t before = out(1).size();
  nodes[0]->exec(TestNode::bin("msgtool") + " debug test tmdomain 10.201.8.1");
  if (!eventually([&] { return out(1).find("tmdomain: ready", before) != std::string::npos; }))
    fail("node 1 made no token domain:\n" + out(1).substr(before));

  // The round trip, from node 2 to node 1 as the grants go.
  auto qxcperf = [&](int msgs) {
    size_t b = out(2).size();
    nodes[1]->exec(TestNode::bin("msgtool") + " debug test qxcperf 10.201.8.1 1 " + std::to_string(msgs) + " 8");
    std::smatch m;
    std::regex done("Sent (\\d+) messages of (\\d+) bytes using (\\d+) threads in ([0-9.]+) sec");
    std::string o;
    if (!eventually([&] { o = out(2).substr(b); return std::regex_search(o, m, done); },
                    std::chrono::milliseconds(600000)))
      fail("qxcperf did not complete; node 2 printed:\n" + o);
    return atof(m[4].str().c_str());
  };
  qxcperf(1000);
  tmperf(1, 500, false);  // warm up
  double rpc = qxcperf(n) / n;
  printf("node messaging round trip, 8 bytes: %.1f us\n", rpc * 1e6);
  double one = 0;
  for (bool range : {false, true})
    for (int threads : {1, 3, 8})
    {
      double secs = tmperf(threads, n, range);
      double rate = threads * n / secs;
      if (!range && threads == 1)
        one = secs / n;
      printf("%-12s grants, %d thread%s: %8.0f per second (%.1f us each)\n", range ? "byte-range" : "whole-object",
             threads, threads == 1 ? " " : "s", rate, secs * 1e6 / (threads * n));
    }
  printf("uncontended whole-object grant / round trip: %.2f (goal: at most 1.50)\n", one / rpc);
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  return 0;
}
