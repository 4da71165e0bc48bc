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

class FuseSmallFilesTest : public FuseFsTest
{
 protected:
  FuseSmallFilesTest() : FuseFsTest("fusesmall") {}

  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  }
  long long space(const char *fmt) { return atoll(run(std::string("stat -f -c ") + fmt + " /brix/fs1").out.c_str()); }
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
// one to a smaller size and a truncate each leave the file's bytes whole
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

}  // namespace
