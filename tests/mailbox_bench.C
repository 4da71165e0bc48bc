// Benchmark, not a test: the kernel-to-daemon mailbox round trip (take a
// record, send, the daemon's worker runs the handler, reply, free) from
// kernel threads of a real host to mbtestd inside a node.  Prints the median
// and 99th percentile per round trip, for one sender and for several at
// once.
//
//   mailbox_bench [ROUND_TRIPS [SENDERS]]
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

std::string hook(TestNode &node, const std::string &args)
{
  return node.admin("hook " + args).out;
}


}  // namespace

int main(int argc, char **argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  int senders = argc > 2 ? atoi(argv[2]) : 4;
  TestNode node("mbbench");
  if (!node.start() || !node.startHost())
  {
    fprintf(stderr, "no node\n");
    return 1;
  }
  node.exec("sh -c '" + TestNode::bin("mbtestd") + " /var/brix/stop 600 >/var/brix/mbtestd.out 2>&1 &'");
  if (!node.varShows("mbtestd.out", "ready\n"))
  {
    fprintf(stderr, "mbtestd did not start\n");
    return 1;
  }

  hook(node, "mbbench 1000");  // warm up
  printf("1 sender:  %s", hook(node, "mbbench " + std::to_string(n)).c_str());

  std::vector<std::string> ids;
  for (int s = 0; s < senders; s++)
    ids.push_back(node.hookBg("mbbench " + std::to_string(n)));
  for (int s = 0; s < senders; s++)
    printf("%d senders, sender %d: %s", senders, s, node.waitHook(ids[s]).c_str());

  node.writeVar("stop", "");
  node.varShows("mbtestd.out", "done\n");
  return 0;
}
