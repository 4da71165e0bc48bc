// Benchmark, not a test: the offline check of a file system of many small
// files and a large sparse one, every phase.  fs1 of one node gets FILES
// files (100,000 unless given) in directories of 1,000 and a sparse file
// of GIB GiB (10 unless given) with a block every GiB; unmounted, `qxfsck
// fs1 -n` checks it.  Beside it in the same run, e2fsck -fn checks an
// ext4 image that mkfs.ext4 -d made from the same tree.  Prints each as
// seconds per million inodes of the file system checked, and the ratio
// against the goal of at most 4x.  A figure is printed only for work that
// was done: the check must find fs1 clean and e2fsck must exit 0.
//
//   fsck_bench [FILES [GIB]]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long files = 100000;
long gib = 10;

class FsckBench : public FuseFsTest
{
 protected:
  // A file takes about 8 KiB of the disks (its inode, its share of a
  // directory).
  FsckBench() : FuseFsTest("fsckbench", kDiskBytes + files * 8192LL)
  {
    createOptions = " -N " + std::to_string(files + 10000);
  }
  // The seconds a command line took, -1 when it failed (its output in
  // *outP); inNode: run in the node, else on this machine.
  double timed(const std::string &line, std::string *outP, bool inNode)
  {
    const std::string out = inNode ? "/var/brix/tmp/timed.out" : dir + "/timed.out";
    const std::string cmd =
        "s=$(date +%s.%N); " + line + " > " + out + " 2>&1; rc=$?; e=$(date +%s.%N); echo $rc $s $e";
    RunResult r = inNode ? run(cmd) : runCommand(cmd);
    *outP = inNode ? node->readVar("tmp/timed.out") : runCommand("cat " + out).out;
    int rc = -1;
    double s = 0, e = 0;
    if (sscanf(r.out.c_str(), "%d %lf %lf", &rc, &s, &e) != 3 || rc != 0 || e <= s)
      return -1;
    return e - s;
  }
  // The tree under root: FILES empty files in folders of 1,000 and the
  // sparse file; "" or what failed.
  std::string makeTree(const std::string &root, bool inNode)
  {
    const std::string line = "mkdir -p " + root + " && cd " + root + " && n=" + std::to_string(files) +
                             " && d=0 && while [ $n -gt 0 ]; do c=$((n < 1000 ? n : 1000)); mkdir d$d && "
                             "(cd d$d && seq -f f%.0f 1 $c | xargs touch) || exit 1; n=$((n - c)); d=$((d + 1)); "
                             "done && for g in $(seq 0 " +
                             std::to_string(gib - 1) + "); do dd if=/dev/urandom of=sparse bs=4096 count=1 seek=$((g "
                             "* 262144)) conv=notrunc status=none || exit 1; done && truncate -s " +
                             std::to_string(gib) + "G sparse && echo made";
    RunResult r = inNode ? run(line) : runCommand(line);
    return r.out == "made\n" ? "" : "make in " + root + ": " + r.out;
  }
};

TEST_F(FsckBench, TheOfflineCheckNextToE2fsck)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(makeTree("/brix/fs1/t", true), "");
  ASSERT_EQ(unmount(), "");
  std::string out;
  const double checked = timed("timeout 3600 " + TestNode::bin("qxfsck") + " fs1 -n", &out, true);
  ASSERT_GT(checked, 0) << out << console();
  ASSERT_TRUE(has(out, "File system is clean.\n")) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\n *([0-9]+) inodes\\n"))) << out;
  const double inodes = std::stod(m[1].str());

  // The same tree on this machine, as an ext4 image.
  const std::string tree = dir + "/tree", image = dir + "/ext4.img";
  ASSERT_EQ(makeTree(tree, false), "");
  RunResult r = runCommand("mkfs.ext4 -q -F -N " + std::to_string(files + 10000) + " -d " + tree + " " + image +
                           " " + std::to_string(files / 100 + 512) + "M 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)runCommand("rm -rf " + tree);
  const double e2 = timed("e2fsck -fn " + image, &out, false);
  ASSERT_GT(e2, 0) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9]+)/([0-9]+) files"))) << out;
  const double extInodes = std::stod(m[2].str());
  const double perK = checked / (inodes / 1e6), perE = e2 / (extInodes / 1e6);
  printf("offline check, %ld files and a %ld GiB sparse file: qxfsck -n %.2f s per million inodes (%.0f inodes in "
         "%.2f s), e2fsck -fn %.2f s per million inodes (%.0f inodes in %.2f s), ratio %.2fx (goal at most 4x)\n",
         files, gib, perK, inodes, checked, perE, extInodes, e2, perK / perE);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 3 || (argc >= 2 && atol(argv[1]) <= 0) || (argc == 3 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: fsck_bench [FILES [GIB]]\n");
    return 2;
  }
  if (argc >= 2)
    files = atol(argv[1]);
  if (argc == 3)
    gib = atol(argv[2]);
  return RUN_ALL_TESTS();
}
