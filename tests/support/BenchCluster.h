// Two daemons (or more) in nodes of their own on a bridge of their own, for
// the benchmarks that measure something between nodes: the node set-up
// (configuration, node list, administration script), the daemons' start
// and join, node messaging's own figure (the daemon's "test qxcperf"), and
// a failure that says why, stops every node and exits 1 - a benchmark
// never prints a figure for work that was not done.
#ifndef TESTS_SUPPORT_BENCHCLUSTER_H
#define TESTS_SUPPORT_BENCHCLUSTER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

class BenchCluster
{
 public:
  struct Setup
  {
    std::string tag;          // node names: tag1, tag2, ...
    std::string subnet;       // "10.201.7.": node i is subnet + i
    std::string config;       // brix.cfg
    std::string script;       // bxcommon; empty: answers the node list and an empty NSD list
    std::function<std::string(int)> startArgs;  // extra launcher arguments of node i
    std::function<void(int, TestNode &)> prepare;  // before node i's daemon starts
    int count = 2;            // nodes, all quorum nodes; node 1 the manager
  };

  // `program` names the benchmark in its failure messages; `cleanUp` runs
  // on a failure after the nodes are stopped.
  explicit BenchCluster(std::string program, std::function<void()> cleanUp = nullptr)
    : program(std::move(program)), cleanUp(std::move(cleanUp))
  {
  }
  ~BenchCluster() { stop(); }

  // Every node with its daemon started and ready.
  void start(const Setup &s);
  // Every daemon joined in one group.
  void waitJoined();
  void stop();
  // kill -9 of node i's daemon and of its host (which serves its mounts),
  // both gone on return.
  void killNode(int i);
  // Node i's host and daemon started again after killNode, the daemon
  // ready.
  void restartNode(int i);

  std::string ip(int i) const { return subnet + std::to_string(i); }
  std::string out(int i) const { return nodes[i - 1]->readVar("brixd.out"); }
  TestNode &node(int i) { return *nodes[i - 1]; }

  // Node messaging from node `from` to `dest` (an address or node number):
  // the seconds for `msgs` messages of `len` bytes on `threads` threads,
  // all of them delivered, or a failure.
  double qxcperf(int from, const std::string &dest, int threads, int msgs, int len);

  [[noreturn]] void fail(const std::string &why);

 private:
  // Node i's daemon started; its pid recorded in slot i.
  void launch(int i);
  void waitReady(int i);

  std::string program;
  std::function<void()> cleanUp;
  std::string subnet;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<int> pids;
};

#endif
