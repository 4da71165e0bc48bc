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

#include "tests/support/BenchCluster.h"

namespace {

BenchCluster cluster("tokenserver_bench");

// Runs "test tmperf" on node 2 towards node 1: the seconds it reports.
double tmperf(int threads, int n, bool range)
{
  size_t before = cluster.out(2).size();
  cluster.node(2).exec(TestNode::bin("msgtool") + " debug test tmperf " + cluster.ip(1) + " " + std::to_string(threads) + " " +
                 std::to_string(n) + (range ? " 1" : " 0"));
  std::smatch m;
  std::regex done("tmperf: (\\d+) grants of [a-z-]+ tokens using (\\d+) threads in ([0-9.]+) sec");
  std::regex failed("tmperf failed: .*");
  std::string o;
  bool ended = eventually([&] {
    o = cluster.out(2).substr(before);
    return std::regex_search(o, m, done) || std::regex_search(o, m, failed);
  }, std::chrono::milliseconds(600000));
  if (!ended || !std::regex_search(o, m, done) || atoi(m[1].str().c_str()) != threads * n)
    cluster.fail("tmperf " + std::to_string(threads) + " threads did not complete; node 2 printed:\n" + o);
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
  cluster.start({"tkb", "10.201.8.",
                 "clustertype lc\npagepool 64M\nclustername bench.cluster\nclusterid 4662\nlistenonallinterfaces no\n",
                 "", nullptr, nullptr});
  cluster.waitJoined();
  size_t before = cluster.out(1).size();
  cluster.node(1).exec(TestNode::bin("msgtool") + " debug test tmdomain " + cluster.ip(1));
  if (!eventually([&] { return cluster.out(1).find("tmdomain: ready", before) != std::string::npos; }))
    cluster.fail("node 1 made no token domain:\n" + cluster.out(1).substr(before));

  // The round trip, from node 2 to node 1 as the grants go.
  auto qxcperf = [&](int msgs) { return cluster.qxcperf(2, cluster.ip(1), 1, msgs, 8); };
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
  cluster.stop();
  return 0;
}
