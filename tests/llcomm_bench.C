// Benchmark, not a test: node messaging between two daemons in nodes of
// their own (the test service's throughput command), next to plain TCP
// between the same two namespaces in the same run, and then node messaging
// again between two daemons whose connections are encrypted (cipherlist
// AES128-SHA, keys made by tools/kovakeys).  Prints per-call round trips
// of small messages and the rate of 1 MiB messages, with and without TLS.  A figure is
// printed only for work that was done: when a run did not deliver every
// message (or plain TCP did not get every answer), the bench prints why
// and exits with 1.
//
//   llcomm_bench [SMALL_CALLS [BIG_MESSAGES]]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/BenchCluster.h"

namespace {

std::string keyDir;
void removeKeys()
{
  if (!keyDir.empty())
    (void)system(("rm -rf " + keyDir).c_str());
}
BenchCluster cluster("llcomm_bench", removeKeys);
BenchCluster tlsCluster("llcomm_bench", removeKeys);

double tcp(const char *mode, int n, int size)
{
  RunResult r = cluster.node(1).exec(TestNode::bin("tcpbench") + " " + mode + " " + cluster.ip(2) + " 7777 " +
                                     std::to_string(n) + " " + std::to_string(size));
  double secs = -1;
  int done = 0, len = 0;
  if (r.rc != 0 || sscanf(r.out.c_str(), "%d %d %lf", &done, &len, &secs) != 3 || done != n || len != size ||
      secs <= 0)
    cluster.fail(std::string("tcpbench ") + mode + " " + std::to_string(n) + " x " + std::to_string(size) +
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
  cluster.start({"lkb", "10.201.7.",
                 "clustertype lc\npagepool 64M\nclustername bench.cluster\nclusterid 4661\nlistenonallinterfaces no\n",
                 "", nullptr, nullptr});
  cluster.waitJoined();
  cluster.node(2).exec("sh -c 'setsid " + TestNode::bin("tcpbench") + " serve 7777 >/var/brix/tcp.out 2>&1 &'");
  if (!eventually([&] { return cluster.node(2).readVar("tcp.out").find("listening") != std::string::npos; }))
    cluster.fail("the TCP server did not start: " + cluster.node(2).readVar("tcp.out"));

  // Node 1 towards node 2 (its node number), as the TCP client goes.
  cluster.qxcperf(1, "2", 1, 1000, 8);  // connect and warm up
  tcp("pingpong", 1000, 8);
  double rpc = cluster.qxcperf(1, "2", 1, small, 8);
  double ping = tcp("pingpong", small, 8);
  printf("round trip, 8 bytes:  node messaging %.1f us   plain TCP %.1f us   ratio %.2f\n", rpc * 1e6 / small,
         ping * 1e6 / small, rpc / ping);
  double big1 = cluster.qxcperf(1, "2", 1, big, mib);
  double big4 = cluster.qxcperf(1, "2", 4, big, mib);
  double stream = tcp("stream", big, mib);
  double pp = tcp("pingpong", big, mib);
  auto rate = [&](double s) { return big * 1.048576 / s; };
  printf("1 MiB messages:       node messaging %.0f MB/s (1 thread), %.0f MB/s (4 threads)   "
         "plain TCP %.0f MB/s (stream), %.0f MB/s (ping-pong)   ratio %.2f\n",
         rate(big1), rate(big4), rate(stream), rate(pp), rate(big4) / rate(stream));
  cluster.stop();

  // The same calls over encrypted connections.
  char tmpl[] = "/tmp/llcbenchkeysXXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    tlsCluster.fail("no key directory");
  keyDir = tmpl;
  if (system(("'" + std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys' -d " + keyDir +
              " -g 1 -c AES128-SHA -a bench.cluster 4661 >/dev/null").c_str()) != 0)
    tlsCluster.fail("tools/kovakeys could not make the keys");
  tlsCluster.start({"lkt", "10.201.8.",
                    "clustertype lc\npagepool 64M\nclustername bench.cluster\nclusterid 4661\n"
                    "listenonallinterfaces no\ncipherlist AES128-SHA\n",
                    "", nullptr,
                    [](int, TestNode &n) {
                      (void)system(("mkdir -p " + n.varPath("ssl") + " && cp -a " + keyDir + "/. " +
                                    n.varPath("ssl")).c_str());
                    }});
  tlsCluster.waitJoined();
  tlsCluster.qxcperf(1, "2", 1, 1000, 8);
  double trpc = tlsCluster.qxcperf(1, "2", 1, small, 8);
  double tbig1 = tlsCluster.qxcperf(1, "2", 1, big, mib);
  double tbig4 = tlsCluster.qxcperf(1, "2", 4, big, mib);
  printf("with TLS AES128-SHA:  round trip %.1f us (%.2fx without)   1 MiB messages %.0f MB/s on 1 thread "
         "(%.2fx without), %.0f MB/s on 4 (%.2fx without; goal 0.7)\n",
         trpc * 1e6 / small, trpc / rpc, rate(tbig1), rate(tbig1) / rate(big1), rate(tbig4),
         rate(tbig4) / rate(big4));
  tlsCluster.stop();
  removeKeys();
  return 0;
}
