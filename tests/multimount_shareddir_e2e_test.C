// Several nodes change one directory at the same moment, two processes
// on each: the directory's byte ranges go back and forth between them
// while each grows the directory by splits, or empties its blocks so that
// they merge and go, so that revokes of its ranges meet growths and
// merges on every node.  Long names fill the blocks soon, for many
// growths and merges.  Every call must end, every name made must be
// found by name from another node, and every node must see exactly the
// names that should be left.  A run that does not end within
// a generous bound prints each node's threads, tokens and locks, then
// kills the nodes' hosts, which ends the calls waiting on their mounts.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
    if (!HasFatalFailure())
      installOps();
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
  // The commands (node number, shell line printing the number of names it
  // did) at once, each expected to print `wanted`; fails naming what waits
  // when they have not all ended within the bound.
  void together(const std::vector<std::pair<int, std::string>> &commands, const std::vector<long> &wanted)
  {
    std::atomic<int> done{0};
    std::vector<RunResult> results(commands.size());
    std::vector<std::thread> threads;
    for (size_t w = 0; w < commands.size(); w++)
      threads.emplace_back([&, w] {
        results[w] = run(commands[w].first, commands[w].second);
        done++;
      });
    const bool ended =
        eventually([&] { return done.load() == static_cast<int>(commands.size()); }, std::chrono::seconds(600));
    std::string evidence;
    if (!ended)
    {
      evidence = dumps();
      for (int i = 1; i <= kNodes; i++)
        (void)system(("kill -KILL $(cat " + TestNode::runDir() + "/" + nodes[i - 1]->name() + "/host.pid)").c_str());
    }
    for (std::thread &t : threads)
      t.join();
    ASSERT_TRUE(ended) << "the calls did not all end" << evidence;
    for (size_t w = 0; w < commands.size(); w++)
      ASSERT_EQ(results[w].rc, 0) << "node " << commands[w].first << ": " << results[w].out << lostNames(results[w].out)
                                  << logs(commands[w].first);
    for (size_t w = 0; w < commands.size(); w++)
      EXPECT_EQ(atol(results[w].out.c_str()), wanted[w]) << "node " << commands[w].first << ": " << results[w].out;
  }
  // For each name a call found gone ("lost PATH" lines of its output):
  // whether each node finds it by name and by listing the directory, so a
  // name gone everywhere tells from one missed by a single lookup.
  std::string lostNames(const std::string &out)
  {
    std::string s;
    std::istringstream in(out);
    int shown = 0;
    for (std::string line; std::getline(in, line) && shown < 5;)
    {
      if (line.rfind("lost ", 0) != 0)
        continue;
      shown++;
      const std::string path = line.substr(5);
      const std::string base = path.substr(path.rfind('/') + 1);
      s += "\n" + line;
      for (int i = 1; i <= kNodes; i++)
        s += "\n  node " + std::to_string(i) + ": " +
             run(i, "timeout -k 5 120 stat -c 'stat: inode %i links %h' " + path +
                        " 2>&1; echo \"listed: $(timeout -k 5 120 ls -f /brix/fs1/shared | grep -cFx " + base +
                        ")\"")
                 .out;
    }
    return s;
  }
  // The creates of `writers` (node numbers, one process each) at once, n
  // each; then a process on the next node looks each name up.
  void createTogether(const std::vector<int> &writers, int n)
  {
    std::vector<std::pair<int, std::string>> commands, finds;
    for (size_t w = 0; w < writers.size(); w++)
    {
      commands.emplace_back(writers[w], ops("create", "w" + std::to_string(w), 0, n, 1));
      finds.emplace_back(writers[w] % kNodes + 1, ops("find", "w" + std::to_string(w), 0, n, 1));
    }
    together(commands, std::vector<long>(writers.size(), n));
    together(finds, std::vector<long>(writers.size(), n));
  }

  // ---- Names of the remove and mixed cases: PREFIX-LONG-k.
  static std::string name(const std::string &prefix, int k) { return prefix + "-" + std::string(200, 'x') + "-" + std::to_string(k); }
  // The program every node runs for them: ACTION on the names of PREFIX
  // with k from FIRST below N by STEP, printing how many it did, then
  // "lost PATH" for each name it found gone (and exits 3 if any):
  //   create: makes each;
  //   find:   looks each up;
  //   remove: removes each but every 50th (k % 50 == 0), which stays;
  //   mix:    k % 3 == 0 removed, 1 renamed to "v" PREFIX, 2 kept and a
  //           new name "n" PREFIX made beside it.
  void installOps()
  {
    const std::string script = "import os, sys\n"
                               "act, d, p, first, n, step = sys.argv[1], sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7])\n"
                               "name = lambda q, k: '%s/%s-%s-%d' % (d, q, 'x' * 200, k)\n"
                               "make = lambda f: os.close(os.open(f, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))\n"
                               "done, lost = 0, []\n"
                               "def unlink(f):\n"
                               "    try:\n"
                               "        os.unlink(f)\n"
                               "    except FileNotFoundError:\n"
                               "        lost.append(f)\n"
                               "        return False\n"
                               "    return True\n"
                               "for k in range(first, n, step):\n"
                               "    if act == 'create':\n"
                               "        make(name(p, k))\n"
                               "    elif act == 'find':\n"
                               "        try:\n"
                               "            os.lstat(name(p, k))\n"
                               "        except FileNotFoundError:\n"
                               "            lost.append(name(p, k))\n"
                               "            continue\n"
                               "    elif act == 'remove':\n"
                               "        if k % 50 and not unlink(name(p, k)):\n"
                               "            continue\n"
                               "    elif k % 3 == 0:\n"
                               "        if not unlink(name(p, k)):\n"
                               "            continue\n"
                               "    elif k % 3 == 1:\n"
                               "        try:\n"
                               "            os.rename(name(p, k), name('v' + p, k))\n"
                               "        except FileNotFoundError:\n"
                               "            lost.append(name(p, k))\n"
                               "            continue\n"
                               "    else:\n"
                               "        make(name('n' + p, k))\n"
                               "    done += 1\n"
                               "print(done)\n"
                               "for f in lost:\n"
                               "    print('lost ' + f)\n"
                               "sys.exit(3 if lost else 0)\n";
    for (int i = 1; i <= kNodes; i++)
      ASSERT_TRUE(nodes[i - 1]->writeVar("dirops.py", script));
  }
  static std::string ops(const std::string &act, const std::string &prefix, int first, int n, int step)
  {
    return "timeout -k 5 900 python3 /var/brix/dirops.py " + act + " /brix/fs1/shared " + prefix + " " +
           std::to_string(first) + " " + std::to_string(n) + " " + std::to_string(step) + " 2>&1";
  }
  static long steps(int first, int n, int step) { return first >= n ? 0 : (n - first + step - 1) / step; }
  // The directory's names as node i lists them, sorted; "ls failed" and
  // its output when the listing fails.
  std::vector<std::string> listing(int i)
  {
    RunResult r = run(i, "timeout -k 5 120 ls -f /brix/fs1/shared 2>&1");
    if (r.rc != 0)
      return {"ls failed: " + r.out};
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line != "." && line != "..")
        names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every node lists exactly `want`.
  void expectListing(std::vector<std::string> want)
  {
    std::sort(want.begin(), want.end());
    for (int i = 1; i <= kNodes; i++)
    {
      const std::vector<std::string> got = listing(i);
      std::vector<std::string> missing, extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
      EXPECT_TRUE(missing.empty() && extra.empty())
          << "node " << i << ": " << missing.size() << " missing (first " << (missing.empty() ? "" : missing[0])
          << "), " << extra.size() << " extra (first " << (extra.empty() ? "" : extra[0]) << ")";
    }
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

// Two processes on each node make names of three prefixes; then two on
// each node remove all but every 50th of another node's, so that blocks
// empty and merge with their buddies while the other nodes hold and take
// the directory's ranges.
TEST_F(MultiMountSharedDir, RemovesFromEveryNodeAtOnceInOneDirectoryAllEnd)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(run(1, "mkdir /brix/fs1/shared 2>&1").rc, 0);
  const int n = 1500;
  std::vector<std::pair<int, std::string>> creates, finds, removes;
  std::vector<long> made, removed;
  for (int j = 0; j < 2 * kNodes; j++)
  {
    const std::string prefix = "w" + std::to_string(j % kNodes);
    creates.emplace_back(j % kNodes + 1, ops("create", prefix, j / kNodes, n, 2));
    made.push_back(steps(j / kNodes, n, 2));
    finds.emplace_back((j + 2) % kNodes + 1, ops("find", prefix, j / kNodes, n, 2));
    removes.emplace_back((j + 1) % kNodes + 1, ops("remove", prefix, j / kNodes, n, 2));
    removed.push_back(made.back());
  }
  ASSERT_NO_FATAL_FAILURE(together(creates, made));
  ASSERT_NO_FATAL_FAILURE(together(finds, made));
  ASSERT_NO_FATAL_FAILURE(together(removes, removed));
  std::vector<std::string> left;
  for (int p = 0; p < kNodes; p++)
    for (int k = 0; k < n; k += 50)
      left.push_back(name("w" + std::to_string(p), k));
  expectListing(left);
}

// Names made first by two processes on each node are then, by a process
// on another node each, removed, renamed within the directory and joined
// by new ones, all at once: blocks split, empty and merge while the
// other nodes do the same.
TEST_F(MultiMountSharedDir, MixedChangesFromEveryNodeAtOnceInOneDirectoryAllEnd)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(run(1, "mkdir /brix/fs1/shared 2>&1").rc, 0);
  const int n = 900;
  std::vector<std::pair<int, std::string>> creates, finds, mixes;
  std::vector<std::string> left;
  for (int j = 0; j < 2 * kNodes; j++)
  {
    const std::string prefix = "w" + std::to_string(j);
    creates.emplace_back(j % kNodes + 1, ops("create", prefix, 0, n, 1));
    finds.emplace_back((j + 2) % kNodes + 1, ops("find", prefix, 0, n, 1));
    mixes.emplace_back((j + 1) % kNodes + 1, ops("mix", prefix, 0, n, 1));
    for (int k = 0; k < n; k++)
      if (k % 3 == 1)
        left.push_back(name("v" + prefix, k));
      else if (k % 3 == 2)
      {
        left.push_back(name(prefix, k));
        left.push_back(name("n" + prefix, k));
      }
  }
  ASSERT_NO_FATAL_FAILURE(together(creates, std::vector<long>(creates.size(), n)));
  ASSERT_NO_FATAL_FAILURE(together(finds, std::vector<long>(finds.size(), n)));
  ASSERT_NO_FATAL_FAILURE(together(mixes, std::vector<long>(mixes.size(), n)));
  expectListing(left);
}

}  // namespace
