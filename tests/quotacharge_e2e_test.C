// What a block charges on the quota, on one node with the real daemon and
// a FUSE mount of fs1 with user and group quotas: on a file system that
// keeps two replicas of data and metadata, the writes charge what the
// quota check recounts from the inodes (every block on each replica: the
// inode's count of full blocks counts their replicas, and the partial
// last block is multiplied by them), so checks after them, online and
// offline, find no differences; and a user at its hard limit still gets
// its last block shrunk to the fragment its data needs, and a block moved
// off a disk that failed its write.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/QuotaFuseTest.h"

namespace {

class QuotaChargeTest : public QuotaFuseTest
{
 protected:
  explicit QuotaChargeTest(const std::string &tag = "quotacharge") : QuotaFuseTest(tag) {}

  // Space of a file in KiB as the file system reports it.
  long long kib(const std::string &path)
  {
    RunResult r = run("stat -c %b:%B " + path);
    long long blocks = 0, unit = 0;
    if (sscanf(r.out.c_str(), "%lld:%lld", &blocks, &unit) != 2)
      return -1;
    return blocks * unit / 1024;
  }
};

class ReplicatedQuotaChargeTest : public QuotaChargeTest
{
 protected:
  ReplicatedQuotaChargeTest() : QuotaChargeTest("quotachargerep")
  {
    diskDescs = "d1:file::1;d2:file::2";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
};

TEST_F(ReplicatedQuotaChargeTest, ChecksAfterWritesOfFullAndPartialBlocksFindNoDifferences)
{
  // A limit far above the use gives uid 1000 its entry; a first check
  // takes in the root directory, which the format made before there were
  // quota files.
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "100M"));
  RunResult first = tool("qxcheckquota", "fs1");
  ASSERT_EQ(first.rc, 0) << first.out << console();
  // Whole blocks (256K each), a partial last block after whole ones, a
  // file of one fragment, a file grown by an append, one shrunk by a
  // truncate, a directory and one removed file.
  for (const char *line : {"dd if=/dev/zero of=/brix/fs1/u/whole bs=256k count=4 conv=fsync status=none",
                           "dd if=/dev/zero of=/brix/fs1/u/partial bs=1k count=600 conv=fsync status=none",
                           "dd if=/dev/zero of=/brix/fs1/u/small bs=1k count=10 conv=fsync status=none",
                           "dd if=/dev/zero of=/brix/fs1/u/grown bs=1k count=100 conv=fsync status=none",
                           "dd if=/dev/zero of=/brix/fs1/u/grown bs=1k count=400 oflag=append conv=notrunc,fsync "
                           "status=none",
                           "dd if=/dev/zero of=/brix/fs1/u/cut bs=256k count=3 conv=fsync status=none",
                           "truncate -s 300k /brix/fs1/u/cut", "mkdir /brix/fs1/u/d",
                           "dd if=/dev/zero of=/brix/fs1/u/gone bs=256k count=2 conv=fsync status=none",
                           "rm /brix/fs1/u/gone", "sync /brix/fs1/u/cut"})
  {
    RunResult w = asUser(line);
    ASSERT_EQ(w.rc, 0) << line << ": " << w.out;
  }
  // Every node's usage reported and no share in doubt: the manager's
  // figures are the nodes' counts.
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0; })) << dumpQuota();
  RunResult r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "USR 1000")) << r.out;

  ASSERT_EQ(unmount(), "");
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "USR 1000")) << r.out;
  EXPECT_FALSE(has(r.out, "GRP 1000")) << r.out;
}

// uid 1000 stands at its hard limit while a file's last block still holds
// a whole block: the shrink to the fragment its data needs takes the new
// fragment before it gives the block back, and is made all the same.
TEST_F(QuotaChargeTest, AUserAtItsHardLimitStillGetsItsLastBlockShrunk)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  // The directory (8K) and two whole blocks and 80K: 600K of the 1024K.
  RunResult w = asUser("dd if=/dev/zero of=/brix/fs1/u/a bs=1k count=592 conv=fsync status=none");
  ASSERT_EQ(w.rc, 0) << w.out;
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0; })) << dumpQuota();
  const long long before = mgrBlocks(1000, "U");
  // A write takes a whole block (856K in use) and the writer's close
  // fits it to the 200K written, taking the fragment before it gives the
  // block back: 200K more would pass the limit.
  w = asUser("dd if=/dev/zero of=/brix/fs1/u/b bs=1k count=200 conv=fsync status=none");
  ASSERT_EQ(w.rc, 0) << w.out;
  EXPECT_TRUE(eventually([&] { return kib("/brix/fs1/u/b") == 200; })) << kib("/brix/fs1/u/b") << " KiB";
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0 && mgrBlocks(1000, "U") == before + 25; }))
      << before << "\n" << dumpQuota();
}

// Data kept once and metadata twice over three disks in failure groups,
// so that a block whose only replica cannot be written is moved to
// another disk while the file system goes on without the failed one.
class MovedBlockQuotaChargeTest : public QuotaChargeTest
{
 protected:
  MovedBlockQuotaChargeTest() : QuotaChargeTest("quotachargemove")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:1:1";
    createOptions = " -m 2 -M 2 -r 1 -R 2";
  }
};

// uid 1000 writes up to exactly its hard limit while every write to d2
// fails: the blocks placed on d2 move to the other disks, which takes new
// space before the old is given back, and the write is made all the same
// (the move charges nothing).
TEST_F(MovedBlockQuotaChargeTest, AUserAtItsHardLimitStillGetsABlockMovedOffAFailedDisk)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "100M"));
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0; })) << dumpQuota();
  const long long before = mgrBlocks(1000, "U");
  ASSERT_GE(before, 0) << dumpQuota();
  // The limit leaves room for 1M (4 blocks of 32 subblocks of 8K) exactly.
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", std::to_string((before + 128) * 8) + "K"));
  ASSERT_EQ(run("head -c 1048576 /dev/urandom > /var/brix/data && echo ok").out, "ok\n");
  run("for i in $(seq 1 40); do timeout 60 " + TestNode::bin("msgtool") +
      " debug test trigger diskError.d2.$i 0 >/dev/null 2>&1; done");
  ASSERT_TRUE(eventually([&] {
    return has(console(), "Enabling trigger point diskError.d2.") || has(console(), "Unrecognized command");
  })) << console();
  if (!has(console(), "Enabling trigger point diskError.d2."))
    GTEST_SKIP() << "the daemon has no test commands";
  RunResult w = asUser("dd if=/var/brix/data of=/brix/fs1/u/f bs=256k conv=fsync status=none");
  EXPECT_EQ(w.rc, 0) << w.out << console();
  // A write to d2 failed: the disk is down.
  EXPECT_TRUE(eventually([&] { return has(tool("qxlsdisk", "fs1 -e").out, "down"); }))
      << tool("qxlsdisk", "fs1 -e").out;
  EXPECT_EQ(run("cmp /var/brix/data /brix/fs1/u/f && echo same").out, "same\n");
  // The old places given back: the usage is the limit, none in doubt.
  EXPECT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0 && mgrBlocks(1000, "U") == before + 128; }))
      << before << "\n" << dumpQuota();
}

}  // namespace
