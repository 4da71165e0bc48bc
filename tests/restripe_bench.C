// Benchmark, not a test: the re-replication of a restripe on one node.
// fs1 keeps two replicas of data and metadata on two failure groups (d1,
// d2; d3 holds descriptors only); with d2 suspended a file of MIB MiB (1
// GiB unless given) is written through /brix/fs1 with dd (fsync at the
// end), so that it has one replica; d2 is resumed and `qxrestripefs -r`
// gives every block its second replica.  (A stopped disk keeps its share
// of new blocks, written once it is started: that start, not a restripe,
// copies them.)  Prints the MB/s re-replicated
// next to dd's MB/s of the same file in the same run, and the ratio
// against the goal of 0.5x.  A figure is printed only for work that was
// done: the restripe must end with "Scan completed successfully." and
// leave d1 and d2 with the same free space.
//
//   restripe_bench [MIB]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long mib = 1024;

// Each of d1 and d2 holds a replica of the file, with room for the
// metadata.
long long diskBytesFor(long fileMib)
{
  return std::max(128LL << 20, (static_cast<long long>(fileMib) << 20) + (256LL << 20));
}

class RestripeBench : public FuseFsTest
{
 protected:
  RestripeBench() : FuseFsTest("restripebench", diskBytesFor(mib))
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:0:0";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 3600 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  // The seconds a command line run in the node took, -1 when it failed
  // (its output in *outP).
  double timed(const std::string &line, std::string *outP)
  {
    RunResult r = run("s=$(date +%s.%N); " + line + " > /var/brix/tmp/timed.out 2>&1; rc=$?; e=$(date +%s.%N); "
                      "echo $rc $s $e");
    *outP = node->readVar("tmp/timed.out");
    int rc = -1;
    double s = 0, e = 0;
    if (sscanf(r.out.c_str(), "%d %lf %lf", &rc, &s, &e) != 3 || rc != 0 || e <= s)
      return -1;
    return e - s;
  }
  // qxdf's free KB of a disk, in full blocks and in fragments.
  std::string freeOf(const std::string &df, const std::string &disk)
  {
    std::smatch m;
    if (!std::regex_search(df, m, std::regex("\\n" + disk + " +\\d+ +\\d+ \\w+ +\\w+ +(\\d+) \\([^)]*\\) +(\\d+) ")))
      return "no line for " + disk;
    return m[1].str() + "/" + m[2].str();
  }
};

TEST_F(RestripeBench, ReReplicationNextToTheWriteThroughTheMount)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  RunResult r = tool("qxchdisk", "suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  std::string out;
  const long long bytes = static_cast<long long>(mib) << 20;
  const double written = timed("dd if=/dev/zero of=/brix/fs1/big bs=1M count=" + std::to_string(mib) +
                                 " conv=fsync status=none",
                               &out);
  ASSERT_GT(written, 0) << out;
  ASSERT_EQ(run("stat -c %s /brix/fs1/big").out, std::to_string(bytes) + "\n");
  r = tool("qxchdisk", "resume -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string dfBefore = tool("qxdf", "").out;
  ASSERT_NE(freeOf(dfBefore, "d1"), freeOf(dfBefore, "d2")) << "d2 holds the file already:\n" << dfBefore;
  const double restriped = timed(TestNode::bin("qxrestripefs") + " fs1 -r", &out);
  ASSERT_GT(restriped, 0) << out << console();
  ASSERT_TRUE(has(out, "Scan completed successfully.\n")) << out;
  const std::string df = tool("qxdf", "").out;
  ASSERT_EQ(freeOf(df, "d1"), freeOf(df, "d2")) << "the restripe left blocks with one replica:\n" << df;
  const double rate = bytes / 1e6 / restriped, dd = bytes / 1e6 / written;
  printf("restripe, %ld MiB written while a disk was suspended: qxrestripefs -r re-replicated %.0f MB/s, dd through "
         "/brix/fs1 %.0f MB/s, ratio %.2fx (goal at least 0.5x)\n",
         mib, rate, dd, rate / dd);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 2 || (argc == 2 && atol(argv[1]) <= 0))
  {
    fprintf(stderr, "usage: restripe_bench [MIB]\n");
    return 2;
  }
  if (argc == 2)
    mib = atol(argv[1]);
  return RUN_ALL_TESTS();
}
