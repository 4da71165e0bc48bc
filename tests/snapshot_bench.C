// Benchmark, not a test: what a snapshot costs the writes after it,
// through the whole system on one node.
//
// 1. A file of MIB MiB (1024 unless given) overwritten in 1 MiB pieces
//    right after a snapshot, against the same overwrite with no snapshot:
//    whole blocks are handed to the snapshot, nothing is copied.  Goal at
//    least 0.8x.
// 2. WRITES writes of 4 KiB (20,000 unless given) at random offsets of
//    that file right after a new snapshot, against the same writes with
//    none: the first write into each block copies it.  Goal at least
//    0.3x.
//
// 3. FILES small files (10,000 unless given) under two snapshots with
//    nothing changed between them, and every inode-file block of them
//    changed after the newer: the time qxdelsnapshot takes for the newer
//    (its blocks handed to the older one whole) and then for the older
//    (the last, each copy destroyed).
//
// Each pass ends with an fsync, inside its time.  A figure is printed
// only for work that was done: a step that fails makes the bench say why
// and fail.
//
//   snapshot_bench [MIB [WRITES [FILES]]]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long mib = 1024;
long writes = 20000;
long files = 10000;

const char *const kWriteTool = R"PY(import os, random, sys, time
mode, path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
t = time.monotonic()
if mode == "seq":
    buf = os.urandom(1 << 20)
    for i in range(mib):
        os.pwrite(fd, buf, i << 20)
    os.fsync(fd)
    print("rate %.1f" % (mib / (time.monotonic() - t)))
else:
    n, seed = int(sys.argv[4]), int(sys.argv[5])
    r = random.Random(seed)
    buf = os.urandom(4096)
    pieces = (mib << 20) // 4096
    for i in range(n):
        os.pwrite(fd, buf, r.randrange(pieces) * 4096)
    os.fsync(fd)
    print("rate %.0f" % (n / (time.monotonic() - t)))
os.close(fd)
)PY";

class SnapshotBench : public FuseFsTest
{
 protected:
  // Room for the file and for a copy of each of its blocks.
  SnapshotBench() : FuseFsTest("snapbench", (mib + 256) << 20) {}

  // The rate the tool printed, or false with *whyP.
  bool rate(const std::string &args, double *valueP, std::string *whyP)
  {
    RunResult r = run("python3 /var/brix/write.py " + args + " 2>&1");
    std::smatch m;
    const std::regex re("rate ([0-9.]+)");
    if (r.rc != 0 || !std::regex_search(r.out, m, re))
    {
      *whyP = args + ": " + r.out;
      return false;
    }
    *valueP = std::stod(m[1].str());
    return true;
  }
  bool snapshotTool(const std::string &tool, const std::string &name, std::string *whyP)
  {
    RunResult r = run("timeout 600 " + TestNode::bin(tool) + " fs1 " + name + " 2>&1");
    if (r.rc != 0)
      *whyP = tool + " " + name + ": " + r.out;
    return r.rc == 0;
  }
  // Seconds the tool took, or -1 with *whyP.
  double timedTool(const std::string &tool, const std::string &name, std::string *whyP)
  {
    const auto t = std::chrono::steady_clock::now();
    if (!snapshotTool(tool, name, whyP))
      return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
};

TEST_F(SnapshotBench, WritesRightAfterASnapshot)
{
  ASSERT_TRUE(node->writeVar("write.py", kWriteTool));
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string m = std::to_string(mib), n = std::to_string(writes);
  std::string why;
  double first = 0;
  ASSERT_TRUE(rate("seq /brix/fs1/f " + m, &first, &why)) << why;

  // 1. Whole pieces, with no snapshot and right after one.
  double seqPlain = 0, seqSnap = 0;
  ASSERT_TRUE(rate("seq /brix/fs1/f " + m, &seqPlain, &why)) << why;
  ASSERT_TRUE(snapshotTool("qxcrsnapshot", "s1", &why)) << why << console();
  ASSERT_TRUE(rate("seq /brix/fs1/f " + m, &seqSnap, &why)) << why;
  ASSERT_TRUE(snapshotTool("qxdelsnapshot", "s1", &why)) << why << console();

  // 2. 4 KiB pieces at random offsets, the same ones both times.
  double randPlain = 0, randSnap = 0;
  ASSERT_TRUE(rate("rand /brix/fs1/f " + m + " " + n + " 7", &randPlain, &why)) << why;
  ASSERT_TRUE(snapshotTool("qxcrsnapshot", "s2", &why)) << why << console();
  ASSERT_TRUE(rate("rand /brix/fs1/f " + m + " " + n + " 7", &randSnap, &why)) << why;
  ASSERT_TRUE(snapshotTool("qxdelsnapshot", "s2", &why)) << why << console();

  printf("snapshot, overwrite of a %ld MiB file in 1 MiB pieces: right after a snapshot %.1f MB/s, with none "
         "%.1f MB/s, ratio %.2fx (goal at least 0.8x)\n",
         mib, seqSnap, seqPlain, seqSnap / seqPlain);
  printf("snapshot, %ld writes of 4 KiB at random offsets of it: right after a snapshot %.0f/s, with none %.0f/s, "
         "ratio %.2fx (goal at least 0.3x)\n",
         writes, randSnap, randPlain, randSnap / randPlain);
}

TEST_F(SnapshotBench, DeletingSnapshotsOverManyFiles)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string n = std::to_string(files);
  ASSERT_EQ(run("mkdir /brix/fs1/m && cd /brix/fs1/m && for i in $(seq 1 " + n + "); do echo $i > $i; done && echo ok")
                .out,
            "ok\n");
  std::string why;
  ASSERT_TRUE(snapshotTool("qxcrsnapshot", "s1", &why)) << why << console();
  ASSERT_TRUE(snapshotTool("qxcrsnapshot", "s2", &why)) << why << console();
  // One file in every 100 changed: every inode-file block of them goes
  // to s2, which s1 reads through.
  ASSERT_EQ(run("cd /brix/fs1/m && for i in $(seq 1 100 " + n + "); do chmod 600 $i; done && sync && echo ok").out,
            "ok\n");
  const double newer = timedTool("qxdelsnapshot", "s2", &why);
  ASSERT_GE(newer, 0) << why << console();
  const double older = timedTool("qxdelsnapshot", "s1", &why);
  ASSERT_GE(older, 0) << why << console();
  printf("snapshot delete over %ld files: the newer of two (its inode blocks to the older) %.2f s, then the last "
         "%.2f s\n",
         files, newer, older);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if ((argc > 1 && atol(argv[1]) <= 0) || (argc > 2 && atol(argv[2]) <= 0) || (argc > 3 && atol(argv[3]) <= 0))
  {
    fprintf(stderr, "usage: snapshot_bench [MIB [WRITES [FILES]]]\n");
    return 2;
  }
  if (argc > 1)
    mib = atol(argv[1]);
  if (argc > 2)
    writes = atol(argv[2]);
  if (argc > 3)
    files = atol(argv[3]);
  return RUN_ALL_TESTS();
}
