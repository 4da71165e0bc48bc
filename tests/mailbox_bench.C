// Benchmark, not a test: the kernel-to-daemon mailbox round trip (take a
// record, send, the daemon's worker runs the handler, reply, free) from
// kernel threads of a real host to mbtestd inside a node.  Prints the median
// and 99th percentile per round trip, for one sender and for several at
// once.
//
//   mailbox_bench [ROUND_TRIPS [SENDERS]]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

std::string hook(TestNode &node, const std::string &args)
{
  return node.admin("hook " + args).out;
}

std::string waitResult(TestNode &node, const std::string &id)
{
  std::string r;
  for (int k = 0; k < 6000; k++)
  {
    r = node.admin("hookresult " + id).out;
    if (r.find("done") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r;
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
  for (int i = 0; i < 200 && !node.exec("cat /var/brix/mbtestd.out").contains("ready\n"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  hook(node, "mbbench 1000");  // warm up
  printf("1 sender:  %s", hook(node, "mbbench " + std::to_string(n)).c_str());

  std::vector<std::string> ids;
  for (int s = 0; s < senders; s++)
  {
    std::string r = node.admin("hookbg mbbench " + std::to_string(n)).out;
    ids.push_back(r.substr(3, r.find('\n') - 3));
  }
  for (int s = 0; s < senders; s++)
    printf("%d senders, sender %d: %s", senders, s, waitResult(node, ids[s]).c_str());

  node.exec("touch /var/brix/stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
