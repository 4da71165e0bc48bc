// Several nodes create files in one directory at the same moment, two
// processes on each: the directory's byte ranges go back and forth between
// them while each grows the directory by splits, so that revokes of its
// ranges meet growths on every node.  Long names fill the blocks soon, for
// many growths.  Every create must end and every node must see every
// name.  A run that does not end within a generous bound prints each
// node's threads, tokens and locks, then kills the nodes' hosts, which
// ends the calls waiting on their mounts.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountSharedDir : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    createOptions = " -N 60000";
    MultiMountTest::SetUp();
  }
  // Makes n empty files PREFIXk in /brix/fs1/shared on node i: the number
  // made, printed by the program.
  RunResult create(int i, const std::string &prefix, int n)
  {
    return run(i, "timeout -k 5 900 python3 -c 'import os, sys\n"
                  "k = 0\n"
                  "while k < int(sys.argv[2]):\n"
                  "    os.close(os.open(\"%s/%s%d\" % (sys.argv[1], sys.argv[3], k), os.O_CREAT | os.O_WRONLY, "
                  "0o644))\n"
                  "    k += 1\n"
                  "print(k)' /brix/fs1/shared " +
                      std::to_string(n) + " " + prefix + " 2>&1");
  }
  long count(int i)
  {
    return atol(run(i, "timeout -k 5 120 ls /brix/fs1/shared 2>/dev/null | wc -l").out.c_str());
  }
  // What a hang leaves to look at: every node's threads, tokens and locks.
  std::string dumps()
  {
    std::string s;
    for (int i = 1; i <= kNodes; i++)
      for (const char *what : {"threads", "tokens", "lock", "waiters"})
        s += "\n===== node " + std::to_string(i) + " dump " + what + " =====\n" +
             run(i, "timeout 30 " + TestNode::bin("debugcmdtool") + " dump " + what + " 2>&1").out;
    return s;
  }
  // The creates of `writers` (node numbers, one process each) at once, n
  // each; fails naming
  // what waits when they have not all ended within the bound.
  void createTogether(const std::vector<int> &writers, int n)
  {
    std::atomic<int> done{0};
    std::vector<RunResult> results(writers.size());
    std::vector<std::thread> threads;
    for (size_t w = 0; w < writers.size(); w++)
      threads.emplace_back([&, w] {
        results[w] = create(writers[w], "w" + std::to_string(w) + "-" + std::string(200, 'x') + "-", n);
        done++;
      });
    const bool ended =
        eventually([&] { return done.load() == static_cast<int>(writers.size()); }, std::chrono::seconds(600));
    std::string evidence;
    if (!ended)
    {
      evidence = dumps();
      for (int i = 1; i <= kNodes; i++)
        (void)system(("kill -KILL $(cat " + TestNode::runDir() + "/" + nodes[i - 1]->name() + "/host.pid)").c_str());
    }
    for (std::thread &t : threads)
      t.join();
    ASSERT_TRUE(ended) << "the creates did not all end" << evidence;
    for (size_t w = 0; w < writers.size(); w++)
      ASSERT_EQ(results[w].rc, 0) << "node " << writers[w] << ": " << results[w].out << logs(writers[w]);
    for (size_t w = 0; w < writers.size(); w++)
      EXPECT_EQ(atol(results[w].out.c_str()), n) << "node " << writers[w] << ": " << results[w].out;
  }
};

TEST_F(MultiMountSharedDir, CreatesFromTwoNodesAtOnceInOneDirectoryAllEnd)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(run(1, "mkdir /brix/fs1/shared 2>&1").rc, 0);
  const int n = 1500;
  ASSERT_NO_FATAL_FAILURE(createTogether({2, 3, 2, 3}, n));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(count(i), 4 * n) << "node " << i;
}

TEST_F(MultiMountSharedDir, CreatesFromEveryNodeAtOnceInOneDirectoryAllEnd)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(run(1, "mkdir /brix/fs1/shared 2>&1").rc, 0);
  const int n = 1500;
  ASSERT_NO_FATAL_FAILURE(createTogether({1, 2, 3, 1, 2, 3}, n));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(count(i), 6 * n) << "node " << i;
}

}  // namespace
