// Benchmark, not a test: a restripe's scan of user files on one node
// beside the same scan spread over three.  Three nodes share fs1's two
// file disks and mount it; node 1 manages it.  fs1 gets FILES empty
// files (100,000 unless given) in directories of 1,000; in each of
// KOVA_BENCH_ROUNDS rounds (3 unless set) `qxrestripefs fs1 -r` on node
// 1 alone and `qxrestripefs fs1 -r -N all` run in turns (each round
// starts with the one that went second in the one before, so that a
// change of the machine's load weighs on both alike).  Prints each
// round, then the medians and the three nodes' time against one node's,
// goal at most 1x (on one machine the three share its processors).  A
// figure is printed only for work that was done: every run must end with
// "Scan completed successfully." and exit 0.
//
//   [KOVA_BENCH_ROUNDS=N] pit_bench [FILES]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/Median.h"
#include "tests/support/MultiMountTest.h"

namespace {

long files = 100000;
int rounds = 3;

class PitBench : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "pitbench";
    sharedDiskBytes = (128LL << 20) + files * 4096LL;
    createOptions = " -N " + std::to_string(files + 10000);
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  // The seconds of a restripe with these options on node 1, -1 when it
  // failed (its output in *outP).
  double restripe(const std::string &options, std::string *outP)
  {
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(1, "timeout 3600 " + TestNode::bin("qxrestripefs") + " fs1 " + options + " 2>&1");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *outP = r.out;
    return r.rc == 0 && has(r.out, "Scan completed successfully.") ? s : -1;
  }
};

TEST_F(PitBench, ThreeNodesBesideOne)
{
  const std::string make = "cd /brix/fs1 && n=" + std::to_string(files) +
                           " && d=0 && while [ $n -gt 0 ]; do c=$((n < 1000 ? n : 1000)); mkdir d$d && "
                           "(cd d$d && seq -f f%.0f 1 $c | xargs touch) || exit 1; n=$((n - c)); d=$((d + 1)); "
                           "done && sync && echo made";
  ASSERT_EQ(run(1, make).out, "made\n");
  std::vector<double> one, three;
  for (int r = 0; r < rounds; r++)
  {
    for (int k = 0; k < 2; k++)
    {
      const bool alone = (k == 0) == (r % 2 == 0);
      std::string out;
      const double s = restripe(alone ? "-r" : "-r -N all", &out);
      ASSERT_GT(s, 0) << out << logs(1);
      (alone ? one : three).push_back(s);
    }
    printf("round %d: qxrestripefs -r %.2f s, with -N all over three nodes %.2f s\n", r + 1, one.back(),
           three.back());
  }
  const double m1 = median(one), m3 = median(three);
  printf("restripe scan, %ld files: one node %.2f s, three nodes (-N all) %.2f s, ratio %.2fx (goal at most 1x)\n",
         files, m1, m3, m3 / m1);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 2 || (argc == 2 && atol(argv[1]) <= 0))
  {
    fprintf(stderr, "usage: pit_bench [FILES]\n");
    return 2;
  }
  if (argc == 2)
    files = atol(argv[1]);
  if (const char *r = getenv("KOVA_BENCH_ROUNDS"); r != nullptr && atoi(r) > 0)
    rounds = atoi(r);
  return RUN_ALL_TESTS();
}
