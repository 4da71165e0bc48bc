// Timings, not a test: a whole-object token that another node holds,
// acquired in a conflicting mode (the request, the revoke of the holder and
// the second request: three round trips), next to the node-messaging round
// trip of the same run.  Node 2 is the token server and the acquirer, node
// 1 the holder.  Goal: at most 4 times the round trip.  Needs a build with
// test hooks (the daemon's "test tmfiles", "tmhold" and "tmrevperf").
//
//   tokenclient_bench [ACQUIRES]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/BenchCluster.h"
#include "tests/support/Eventually.h"

namespace {

BenchCluster cluster("tokenclient_bench");

// A debug command on node i, and what it printed from `first` on.
std::string run(int i, const std::string &words, const std::string &first)
{
  size_t before = cluster.out(i).size();
  cluster.node(i).exec(TestNode::bin("msgtool") + " debug " + words);
  std::string o;
  if (!eventually([&] {
        o = cluster.out(i).substr(before);
        return o.find(first) != std::string::npos;
      }, std::chrono::milliseconds(600000)))
    cluster.fail("node " + std::to_string(i) + " did not answer \"" + words + "\":\n" + o);
  return o;
}

// Node 1 holds ro tokens of n inodes from `first`; node 2 takes them in xw.
double revokes(unsigned first, int n)
{
  std::string h = run(1, "test tmhold " + std::to_string(first) + " " + std::to_string(n), "tmhold: ");
  if (h.find("tmhold: " + std::to_string(n) + " of") == std::string::npos)
    cluster.fail("node 1 did not hold its tokens:\n" + h);
  std::string o = run(2, "test tmrevperf " + std::to_string(first) + " " + std::to_string(n), "tmrevperf");
  std::smatch m;
  std::regex done("tmrevperf: (\\d+) conflicting acquires in ([0-9.]+) sec");
  if (!std::regex_search(o, m, done) || atoi(m[1].str().c_str()) != n)
    cluster.fail("node 2's acquires did not complete:\n" + o);
  return atof(m[2].str().c_str());
}

}  // namespace

int main(int argc, char **argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 2000;
  if (n <= 0 || n > 100000)
  {
    fprintf(stderr, "usage: tokenclient_bench [ACQUIRES, 1 to 100000]\n");
    return 2;
  }
  cluster.start({"tcb", "10.201.9.",
                 "clustertype lc\npagepool 64M\nclustername bench.cluster\nclusterid 4663\nlistenonallinterfaces no\n",
                 "", nullptr, nullptr});
  cluster.waitJoined();
  for (int i = 1; i <= 2; i++)
  {
    std::string o = run(i, "test tmfiles " + cluster.ip(2), "tmfiles: ");
    if (o.find("tmfiles: ready") == std::string::npos)
      cluster.fail("node " + std::to_string(i) + " made no test files:\n" + o);
  }
  auto qxcperf = [&](int msgs) { return cluster.qxcperf(2, cluster.ip(1), 1, msgs, 8); };
  qxcperf(1000);
  (void)revokes(1000000, 200);  // warm up
  double rpc = qxcperf(n) / n;
  double each = revokes(1, n) / n;
  printf("node messaging round trip, 8 bytes: %.1f us\n", rpc * 1e6);
  printf("conflicting whole-object acquire (request, revoke, second request): %.1f us\n", each * 1e6);
  printf("conflicting acquire / round trip: %.2f (goal: at most 4.00)\n", each / rpc);
  cluster.stop();
  return 0;
}
