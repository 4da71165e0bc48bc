// The directory inode prefetch through the FUSE mount with the real
// daemon: a long listing of a directory nothing of which is cached starts
// a prefetch whose workers fetch the entries' inodes ahead of the lister,
// every attribute the listing shows is the one written, a depth of 0
// starts nothing, and an unmount leaves no instance and no worker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

constexpr int kFiles = 3000;

class InodePrefetchTest : public FuseFsTest
{
 protected:
  InodePrefetchTest() : FuseFsTest("inodepref") {}

  RunResult debug(const std::string &words)
  {
    return node->exec("sh -c 'timeout 60 " + TestNode::bin("debugcmdtool") + " " + words + " 2>&1'");
  }
  // The prefetch's figures of the fs dump (word -> value: nStarted,
  // totalFetched, active, threads, ...); empty when the dump shows none.
  std::map<std::string, long> figures()
  {
    std::map<std::string, long> m;
    std::istringstream in(debug("dump fs").out);
    bool seen = false;
    for (std::string line; std::getline(in, line);)
    {
      if (has(line, "InodePrefetchInstance dump"))
        seen = true;
      if (!seen)
        continue;
      std::istringstream l(line);
      std::string w;
      long v = 0;
      while (l >> w)
        if (w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos &&
            (l >> v))
          m[w] = v;
        else
          l.clear();
    }
    return m;
  }
  // Files f1..fN in /brix/fs1/big, file i of i % 13 bytes.
  void makeDirectory()
  {
    ASSERT_EQ(run("mkdir /brix/fs1/big && cd /brix/fs1/big && i=1; while [ $i -le " + std::to_string(kFiles) +
                  " ]; do head -c $((i % 13)) /dev/zero > f$i; i=$((i + 1)); done; echo ok")
                  .out,
              "ok\n");
  }
  // The listing's lines whose size is the one written.
  std::string rightSizes()
  {
    return node
        ->execArgv({"sh", "-c",
                    "ls -l /brix/fs1/big | awk '$9 ~ /^f/ { n = substr($9, 2) + 0; if ($5 == n % 13) ok++ } END "
                    "{ print ok + 0 }'"})
        .out;
  }
};

// A cold long listing is prefetched: an instance started, its workers
// fetched most of the entries' inodes and the lister used them, and every
// size listed is right.  The unmount cancels what is left and ends the
// workers.
TEST_F(InodePrefetchTest, AColdLongListingIsPrefetchedAndRight)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  makeDirectory();
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  const long startedBefore = figures()["nStarted"];
  EXPECT_EQ(rightSizes(), std::to_string(kFiles) + "\n");
  std::map<std::string, long> f = figures();
  EXPECT_GE(f["nStarted"], startedBefore + 1) << debug("dump fs").out;
  EXPECT_GE(f["totalFetched"], kFiles * 9 / 10) << debug("dump fs").out;
  EXPECT_GE(f["totalUsed"], kFiles / 4) << debug("dump fs").out;
  ASSERT_EQ(unmount(), "") << console() << node->hostLog();
  EXPECT_TRUE(eventually([&] {
    std::map<std::string, long> g = figures();
    return g["active"] == 0 && g["threads"] == 0;
  })) << debug("dump fs").out;
}

// With the depth 0 the same listing starts nothing and lists the same;
// the debug command refuses a depth that is not a number of 0 or more and
// keeps the one it had.
TEST_F(InodePrefetchTest, DepthZeroStartsNothing)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  makeDirectory();
  EXPECT_TRUE(has(debug("test inodepref 4").out, "InodePrefetchDepth = 4"));
  for (const char *bad : {"-1", "four", "4x"})
    EXPECT_TRUE(has(debug(std::string("test inodepref ") + bad).out, "InodePrefetchDepth = 4")) << bad;
  EXPECT_TRUE(has(debug("test inodepref 100").out, "InodePrefetchDepth = 64"));
  const long startedBefore = figures()["nStarted"];
  EXPECT_TRUE(has(debug("test inodepref 0").out, "InodePrefetchDepth = 0"));
  EXPECT_TRUE(figures().empty());
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  EXPECT_EQ(rightSizes(), std::to_string(kFiles) + "\n");
  EXPECT_TRUE(has(debug("test inodepref 8").out, "InodePrefetchDepth = 8"));
  std::map<std::string, long> f = figures();
  EXPECT_EQ(f["nStarted"], startedBefore) << debug("dump fs").out;
  EXPECT_EQ(f["threads"], 0) << debug("dump fs").out;
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// An unmount cancels a prefetch left paused by a lister that stopped
// after the first names: the unmount completes, the instance counts as
// cancelled, and no instance and no worker is left.
TEST_F(InodePrefetchTest, AnUnmountCancelsAPausedPrefetch)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  makeDirectory();
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  const long canceled = figures()["nCanceled"];
  ASSERT_EQ(node
                ->execArgv({"python3", "-c",
                            "import os\nd = '/brix/fs1/big'\nfor n in os.listdir(d)[:40]:\n    "
                            "os.stat(d + '/' + n)\nprint('ok')"})
                .out,
            "ok\n");
  ASSERT_TRUE(eventually([&] {
    std::map<std::string, long> f = figures();
    return f["active"] >= 1 && f["paused"] == f["active"];
  })) << debug("dump fs").out;
  ASSERT_EQ(unmount(), "") << console() << node->hostLog();
  std::map<std::string, long> f = figures();
  EXPECT_GE(f["nCanceled"], canceled + 1) << debug("dump fs").out;
  EXPECT_TRUE(eventually([&] {
    std::map<std::string, long> g = figures();
    return g["active"] == 0 && g["threads"] == 0;
  })) << debug("dump fs").out;
}

}  // namespace
