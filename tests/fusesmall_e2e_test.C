// Small files through a FUSE mount end to end with the real daemon: the
// last writer's close cuts a file's last block down to a fragment of the
// subblocks its bytes need, so small files take about the space of their
// bytes, not a whole block each; appends and rewrites grow such a block
// back as they need, and the data and sizes hold across a mount again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

// qxcrfs's default geometry: blocks of 256 KiB in 32 subblocks.
const long long kBlock = 256 << 10;
const long long kSubblock = kBlock / 32;

// st_blocks (512-byte units) of a file of `size` bytes whose last block
// takes the subblocks its bytes need and whose other blocks are whole.
long long blocksFor(long long size)
{
  const long long rest = size % kBlock;
  return (size / kBlock) * (kBlock / 512) + (rest + kSubblock - 1) / kSubblock * (kSubblock / 512);
}

class FuseSmallFilesTest : public FuseMountedTest
{
 protected:
  FuseSmallFilesTest() : FuseMountedTest("fusesmall") {}
  // "size blocks" of each name, one a line.
  std::string sizesAndBlocks(const std::string &names) { return run("cd /brix/fs1 && stat -c \"%s %b\" " + names).out; }
  // The names reach these sizes and blocks (the kernel may send the last
  // close's release after close(2) returned): "" or what they show.
  std::string reach(const std::string &names, const std::string &want)
  {
    if (eventually([&] { return sizesAndBlocks(names) == want; }))
      return "";
    return "want\n" + want + "shown\n" + sizesAndBlocks(names);
  }
  // What sizesAndBlocks should answer for these sizes.
  static std::string expected(const std::vector<long long> &sizes)
  {
    std::ostringstream s;
    for (long long n : sizes)
      s << n << " " << blocksFor(n) << "\n";
    return s.str();
  }
};

// 100 files of 1 to 3,000 bytes copied in by cp -a, closed and synced: each takes
// the one subblock its bytes need, and the free space falls by about 100
// subblocks (a few blocks), not by 100 blocks.  After a mount again every
// file reads back as it was written, with the same size and blocks.
TEST_F(FuseSmallFilesTest, SmallFilesTakeTheSubblocksTheirBytesNeed)
{
  const long long blocks = space("%b");
  ASSERT_GT(blocks, 0);
  ASSERT_EQ(space("%S"), kBlock);
  // The free figure once the manager has summed its regions.
  ASSERT_TRUE(eventually([&] { return space("%f") > blocks * 3 / 4; })) << space("%f");
  const long long freeBefore = space("%f");

  std::vector<long long> sizes;
  std::string names;
  for (int i = 0; i < 100; i++)
  {
    sizes.push_back(1 + (i * 997) % 3000);
    names += " f" + std::to_string(i);
  }
  std::string make = "mkdir -p /var/brix/small && cd /var/brix/small";
  for (int i = 0; i < 100; i++)
    make += " && head -c " + std::to_string(sizes[static_cast<size_t>(i)]) + " /dev/urandom > f" + std::to_string(i);
  ASSERT_EQ(run(make + " && echo ok").out, "ok\n");
  RunResult r = run("cp -a /var/brix/small /brix/fs1/s && cd /brix/fs1/s && sync" + names + " && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console() << node->readVar("brixd.err");

  std::string listed;
  for (int i = 0; i < 100; i++)
    listed += " s/f" + std::to_string(i);
  EXPECT_EQ(reach(listed, expected(sizes)), "");
  EXPECT_TRUE(eventually([&] { return freeBefore - space("%f") <= 8; }))
      << "free blocks " << freeBefore << " before, " << space("%f") << " after";
  EXPECT_EQ(run("diff -r /var/brix/small /brix/fs1/s && echo same").out, "same\n");

  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("diff -r /var/brix/small /brix/fs1/s && echo same").out, "same\n");
  EXPECT_EQ(sizesAndBlocks(listed), expected(sizes));
  EXPECT_TRUE(eventually([&] { return freeBefore - space("%f") <= 8; }))
      << "free blocks " << freeBefore << " before, " << space("%f") << " after the mount";
}

// A small file's fragment grows back as writes need it: appends within
// the last block, across into the next block, a rewrite to a larger size,
// one to a smaller size, a write through a descriptor that stayed open
// across another's last close and a truncate each leave the file's bytes whole
// and its last block at the subblocks the new size needs, before and
// after a mount again.
TEST_F(FuseSmallFilesTest, AppendsAndRewritesGrowASmallFilesLastBlockBack)
{
  struct Step
  {
    const char *name;
    const char *source;  // the piece written
    long long bytes;     // its length
    bool append;         // or the file rewritten with it
  };
  const Step steps[] = {
      {"a small file", "p1", 1000, false},
      {"an append within the last block", "p2", 100000, true},
      {"an append into a second block", "p3", 200000, true},
      {"a rewrite to a larger size", "p4", 600000, false},
      {"a rewrite to a smaller size", "p5", 500, false},
      {"an append to the small file again", "p6", 30000, true},
  };
  long long size = 0;
  for (const Step &s : steps)
  {
    SCOPED_TRACE(s.name);
    const std::string piece = std::string("/var/brix/") + s.source;
    const std::string op = s.append ? " >> " : " > ";
    ASSERT_EQ(run("head -c " + std::to_string(s.bytes) + " /dev/urandom > " + piece + " && cat " + piece + op +
                  "/var/brix/copy && cat " + piece + op + "/brix/fs1/a && sync /brix/fs1/a && echo ok")
                  .out,
              "ok\n")
        << node->hostLog() << console() << node->readVar("brixd.err");
    size = s.append ? size + s.bytes : s.bytes;
    EXPECT_EQ(reach("a", expected({size})), "");
    EXPECT_EQ(run("cmp /var/brix/copy /brix/fs1/a && echo same").out, "same\n");
  }
  // A descriptor open for writing across another's last close writes on
  // beyond the block that close cut.
  node->writeVar("two.py", "import os\n"
                           "a = os.urandom(1000)\n"
                           "b = os.urandom(100000)\n"
                           "open('/var/brix/copy', 'wb').write(a + b)\n"
                           "one = os.open('/brix/fs1/a', os.O_WRONLY | os.O_TRUNC)\n"
                           "two = os.open('/brix/fs1/a', os.O_WRONLY)\n"
                           "os.write(one, a)\n"
                           "os.close(one)\n"
                           "os.pwrite(two, b, 1000)\n"
                           "os.close(two)\n"
                           "os.system('sync /brix/fs1/a')\n"
                           "print('ok')\n");
  ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/two.py 2>&1").out, "ok\n") << node->readVar("brixd.err");
  size = 101000;
  EXPECT_EQ(reach("a", expected({size})), "");
  EXPECT_EQ(run("cmp /var/brix/copy /brix/fs1/a && echo same").out, "same\n");
  // A truncate to a smaller size within the block cuts it as well.
  ASSERT_EQ(run("truncate -s 1000 /brix/fs1/a && truncate -s 1000 /var/brix/copy && sync /brix/fs1/a && echo ok").out,
            "ok\n");
  size = 1000;
  EXPECT_EQ(reach("a", expected({size})), "");
  EXPECT_EQ(run("cmp /var/brix/copy /brix/fs1/a && echo same").out, "same\n");
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("cmp /var/brix/copy /brix/fs1/a && echo same").out, "same\n");
  EXPECT_EQ(sizesAndBlocks("a"), expected({size}));
}

// Two processes append 1,400 lines each to one file, opening and closing
// it for every line: each close that is the last writer's cuts the last
// block while the other process may be writing into it or past it (and
// the file grows into a second block on the way); the file ends with
// every line whole and its last block cut to its size.
TEST_F(FuseSmallFilesTest, ClosesCutTheLastBlockWhileAnotherProcessAppends)
{
  node->writeVar("lines.py", "import os, sys\n"
                             "pids = []\n"
                             "for w in (1, 2):\n"
                             "    pid = os.fork()\n"
                             "    if pid == 0:\n"
                             "        for i in range(1400):\n"
                             "            fd = os.open('/brix/fs1/log', os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)\n"
                             "            line = ('%d %d ' % (w, i)).ljust(99, 'x') + '\\n'\n"
                             "            assert os.write(fd, line.encode()) == 100\n"
                             "            os.close(fd)\n"
                             "        os._exit(0)\n"
                             "    pids.append(pid)\n"
                             "ok = all(os.waitpid(p, 0)[1] == 0 for p in pids)\n"
                             "lines = open('/brix/fs1/log').read().split('\\n')[:-1]\n"
                             "whole = all(len(l) == 99 and l.endswith('x') for l in lines)\n"
                             "seen = sorted(tuple(map(int, l.split()[:2])) for l in lines)\n"
                             "print(ok, len(lines), whole, seen == sorted((w, i) for w in (1, 2) for i in range(1400)))\n");
  EXPECT_EQ(node->exec("/usr/bin/python3 /var/brix/lines.py 2>&1").out, "True 2800 True True\n")
      << node->readVar("brixd.err");
  ASSERT_EQ(run("sync /brix/fs1/log && echo ok").out, "ok\n");
  EXPECT_EQ(reach("log", expected({280000})), "");
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(sizesAndBlocks("log"), expected({280000}));
  EXPECT_EQ(run("wc -l < /brix/fs1/log").out, "2800\n");
}

// Small files whose last blocks were cut survive kill -9 of the daemon:
// those closed and then synced keep their fragments; those synced before
// their close keep the whole last blocks the sync committed (their cut
// waits for a later flush, which the death takes away).  Either way,
// after a new daemon's replay and a mount every file reads back as
// written, with its size.
TEST_F(FuseSmallFilesTest, SmallFilesSurviveTheDaemonsDeath)
{
  const std::vector<long long> sizes = {1, 700, 2999, 8192, 8193, 20000, 262144 + 5000, 600000};
  std::string make = "mkdir -p /var/brix/src && cd /var/brix/src";
  std::string names;
  for (size_t i = 0; i < sizes.size(); i++)
  {
    make += " && head -c " + std::to_string(sizes[i]) + " /dev/urandom > f" + std::to_string(i);
    names += " f" + std::to_string(i);
  }
  ASSERT_EQ(run(make + " && echo ok").out, "ok\n");
  RunResult r = run("mkdir /brix/fs1/closed /brix/fs1/synced && cd /var/brix/src && for f in" + names +
                    "; do cp $f /brix/fs1/closed/$f && sync /brix/fs1/closed/$f && "
                    "dd if=$f of=/brix/fs1/synced/$f conv=fsync status=none || exit 1; done && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console() << node->readVar("brixd.err");
  std::string closed, synced;
  for (size_t i = 0; i < sizes.size(); i++)
  {
    closed += " closed/f" + std::to_string(i);
    synced += " synced/f" + std::to_string(i);
  }
  EXPECT_EQ(reach(closed, expected(sizes)), "");

  kill(daemon, SIGKILL);
  ASSERT_TRUE(eventually([&] { return has(node->hostLog(), "died; running its clean-up"); })) << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_EQ(run("diff -r /var/brix/src /brix/fs1/closed && diff -r /var/brix/src /brix/fs1/synced && echo same").out,
            "same\n")
      << console();
  EXPECT_EQ(sizesAndBlocks(closed), expected(sizes));
  EXPECT_EQ(run("cd /brix/fs1 && stat -c %s" + synced).out, run("cd /brix/fs1 && stat -c %s" + closed).out);
}

// The commit of a small file's new space failing once in its write-back,
// each way it can fail: the sync that met it fails and keeps the file's
// data and size, the next sync writes them, and the file reads back whole
// after a mount again.  An unmount that meets the failure writes the
// file all the same.
TEST_F(FuseSmallFilesTest, AFailedCommitOfASmallFilesSpaceKeepsItsData)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const char *const points[] = {"newAddrCommitNoSpace", "newAddrCommitNoMem", "newAddrCommitStale"};
  auto arm = [&](const std::string &point) {
    RunResult a = node->armTrigger(point + " 1");
    EXPECT_EQ(a.rc, 0) << point << ": " << a.out;
    return a.rc == 0;
  };
  ASSERT_EQ(run("mkdir /brix/fs1/d && sync /brix/fs1/d && echo ok").out, "ok\n");
  std::string want;
  for (const char *point : points)
  {
    SCOPED_TRACE(point);
    const std::string f = std::string("/brix/fs1/d/") + point;
    ASSERT_EQ(run("echo hello " + std::string(point) + " > " + f + " && echo ok").out, "ok\n");
    ASSERT_TRUE(arm(point));
    RunResult r = run("sync " + f + " 2>&1");
    EXPECT_NE(r.rc, 0) << r.out << console();
    EXPECT_EQ(run("cat " + f).out, "hello " + std::string(point) + "\n") << console();
    r = run("sync " + f + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    want += "hello " + std::string(point) + "\n";
  }
  ASSERT_EQ(run("echo bye > /brix/fs1/d/last && echo ok").out, "ok\n");
  want += "bye\n";
  ASSERT_TRUE(arm(points[0]));
  ASSERT_EQ(remount(), "") << console();
  const std::string names = std::string(" d/") + points[0] + " d/" + points[1] + " d/" + points[2] + " d/last";
  EXPECT_EQ(run("cd /brix/fs1 && cat" + names).out, want) << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("cd /brix/fs1 && stat -c %s" + names).out, "27\n25\n25\n4\n");
}

// The daemon's periodic sync every second.
class FuseSmallFilesSyncTest : public FuseSmallFilesTest
{
 protected:
  FuseSmallFilesSyncTest() { moreConfig = "syncinterval 1\n"; }
};

// Small files synced before their writer's close (as programs that fsync
// do): the close cuts a last block whose whole-block space is already on
// disk, and the periodic sync writes the cut block to its new space, so
// each file comes to take the subblock its bytes need, also after a
// mount again.  (The whole blocks go back to the free figure with the
// allocation maps' own sync, at most once a minute.)
TEST_F(FuseSmallFilesSyncTest, SmallFilesSyncedBeforeTheirCloseComeToTakeTheirSubblocks)
{
  std::vector<long long> sizes;
  std::string names;
  std::string make = "mkdir -p /var/brix/src && cd /var/brix/src";
  for (int i = 0; i < 50; i++)
  {
    sizes.push_back(1 + (i * 613) % 3000);
    names += " f" + std::to_string(i);
    make += " && head -c " + std::to_string(sizes.back()) + " /dev/urandom > f" + std::to_string(i);
  }
  ASSERT_EQ(run(make + " && echo ok").out, "ok\n");
  RunResult r = run("mkdir /brix/fs1/d && cd /var/brix/src && for f in" + names +
                    "; do dd if=$f of=/brix/fs1/d/$f conv=fsync status=none || exit 1; done && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console() << node->readVar("brixd.err");
  std::string listed;
  for (int i = 0; i < 50; i++)
    listed += " d/f" + std::to_string(i);
  EXPECT_EQ(reach(listed, expected(sizes)), "");
  EXPECT_EQ(run("diff -r /var/brix/src /brix/fs1/d && echo same").out, "same\n");
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(sizesAndBlocks(listed), expected(sizes));
  EXPECT_EQ(run("diff -r /var/brix/src /brix/fs1/d && echo same").out, "same\n");
}

// No periodic sync for the length of a test.
class FuseSmallFilesNoSyncTest : public FuseSmallFilesTest
{
 protected:
  FuseSmallFilesNoSyncTest() { moreConfig = "syncinterval 3600\n"; }
  // The number after `key` in the daemon's dump of the file system layer.
  long long dumped(const std::string &key)
  {
    const std::string out = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump fs").out;
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + key.size());
  }
};

// Many new small files before the first sync cycle: the mounted file
// system's disks count for the buffer cleaners at once, so cleaners write
// closed files' dirty buffers in the background (a new block then finds a
// clean buffer to take instead of writing another file's), and every file
// reads back as written, also after a mount again.
TEST_F(FuseSmallFilesNoSyncTest, CleanersRunBeforeTheFirstSyncCycle)
{
  EXPECT_GT(dumped("nAvailableDisksInUse "), 0);
  RunResult r = run("mkdir -p /var/brix/src && cd /var/brix/src && for i in $(seq 1 300); do"
                    " head -c $((i * 37 % 9000 + 1)) /dev/urandom > f$i || exit 1; done && cp -a /var/brix/src"
                    " /brix/fs1/d && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console() << node->readVar("brixd.err");
  const long long calls = dumped("becomeCleaner calls ");
  const long long refused = dumped(", returned too many threads ");
  EXPECT_GT(calls, 0);
  EXPECT_LT(refused, calls);
  EXPECT_EQ(run("diff -r /var/brix/src /brix/fs1/d && echo same").out, "same\n");
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("diff -r /var/brix/src /brix/fs1/d && echo same").out, "same\n");
}

}  // namespace
