// Benchmark, not a test: the check spread over three nodes, and a writer
// beside the online check.  Three nodes share fs1's two file disks; node
// 1 manages it.
//
// The parallel check: fs1 mounted on node 1 gets FILES empty files
// (20,000 unless given) in directories of 1,000, then is unmounted; in
// each of KOVA_BENCH_ROUNDS rounds (3 unless set) `qxfsck fs1 -n` on node
// 1 alone and `qxfsck fs1 -N <node 2>,<node 3> -n` run in turns (each
// round starts with the one that went second in the one before, so that
// a change of the machine's load weighs on both alike).  Prints each
// round, then the medians and the three nodes' time against one node's,
// goal at most 1x (on one machine the three share its processors).
//
// The writer: fs1 mounted on nodes 1 and 2; in each round a dd of MIB
// MiB (1024 unless given, 1 MiB pieces, fsync at the end) on node 2 alone
// and the same dd while node 1 runs `qxfsck fs1 -o -n` one after the
// other (the dd starts once the first has begun) for as long as the dd
// lasts, in turns.  Prints the medians in
// MB/s and the ratio, goal at least 0.5x.
//
// A figure is printed only for work that was done: every check must find
// fs1 clean, every dd must end well, and at least one online check must
// have run beside each dd.
//
//   [KOVA_BENCH_ROUNDS=N] pfsck_bench [FILES [MIB]]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/Median.h"
#include "tests/support/MultiMountTest.h"

namespace {

long files = 20000;
long mib = 1024;
int rounds = 3;

class PfsckBench : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    // A file takes about 8 KiB of the disks; the dd's file goes on them
    // twice over in the worst case (the old file not yet freed).
    sharedDiskBytes = (128LL << 20) + files * 4096LL + mib * (1LL << 20);
    createOptions = " -N " + std::to_string(files + 10000);
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  // The seconds line took on node i, or -1 when it did not print ok.
  double timed(int i, const std::string &line, std::string *outP)
  {
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(i, line);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *outP = r.out;
    return r.rc == 0 ? s : -1;
  }
  // The seconds of a clean check with these options on node 1; -1 else.
  // A node's daemon logs its unmount before the manager has recorded the
  // close, so a refusal naming no mounting node is asked again.
  double check(const std::string &options, std::string *outP)
  {
    double s = -1;
    (void)eventually([&] {
      s = timed(1, "timeout 3600 " + TestNode::bin("qxfsck") + " fs1 " + options + " 2>&1", outP);
      return !has(*outP, "is mounted on 0 node(s) and in use on");
    });
    return s > 0 && has(*outP, "File system is clean.\n") ? s : -1;
  }
  void unmount(int i)
  {
    const std::string done = "Command: err 0: unmount fs1";
    const int before = count(out(i), done);
    ASSERT_EQ(run(i, "umount /brix/fs1; echo $?").out, "0\n") << logs(i);
    ASSERT_TRUE(eventually([&] { return !fuseMounted(i); })) << logs(i);
    ASSERT_TRUE(eventually([&] { return count(out(i), done) > before; })) << logs(i);
  }
  // The MB/s of the dd on node 2, -1 when it failed.
  double dd(std::string *outP)
  {
    const double s = timed(2,
                           "dd if=/dev/zero of=/brix/fs1/dd bs=1M count=" + std::to_string(mib) +
                               " conv=fsync status=none 2>&1 && rm -f /brix/fs1/dd && sync",
                           outP);
    return s > 0 ? static_cast<double>(mib) * (1 << 20) / 1e6 / s : -1;
  }
};

TEST_F(PfsckBench, ThreeNodesBesideOne)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  const std::string make = "cd /brix/fs1 && n=" + std::to_string(files) +
                           " && d=0 && while [ $n -gt 0 ]; do c=$((n < 1000 ? n : 1000)); mkdir d$d && "
                           "(cd d$d && seq -f f%.0f 1 $c | xargs touch) || exit 1; n=$((n - c)); d=$((d + 1)); "
                           "done && echo made";
  ASSERT_EQ(run(1, make).out, "made\n");
  ASSERT_NO_FATAL_FAILURE(unmount(1));
  std::vector<double> one, three;
  for (int r = 0; r < rounds; r++)
  {
    for (int k = 0; k < 2; k++)
    {
      const bool alone = (k == 0) == (r % 2 == 0);
      std::string out;
      const double s = check(alone ? "-n" : "-N 10.202.7.2,10.202.7.3 -n", &out);
      ASSERT_GT(s, 0) << out << logs(1);
      (alone ? one : three).push_back(s);
    }
    printf("round %d: qxfsck -n %.2f s, with -N over three nodes %.2f s\n", r + 1, one.back(), three.back());
  }
  const double m1 = median(one), m3 = median(three);
  printf("parallel check, %ld files: one node %.2f s, three nodes (-N) %.2f s, ratio %.2fx (goal at most 1x)\n", files,
         m1, m3, m3 / m1);
}

TEST_F(PfsckBench, ADdBesideTheOnlineCheck)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  // Node 1 checks one check after the other until told to stop, each
  // check's exit status and verdict kept.
  const std::string loop = "rm -f /var/brix/stop /var/brix/loop.*; (n=0; while [ ! -e /var/brix/stop ]; do "
                           "timeout 3600 " +
                           TestNode::bin("qxfsck") +
                           " fs1 -o -n > /var/brix/loop.out 2>&1; echo $? >> /var/brix/loop.rcs; "
                           "grep -c 'File system is clean.' /var/brix/loop.out >> /var/brix/loop.clean; done; "
                           "echo done > /var/brix/loop.done) > /dev/null 2>&1 &";
  std::vector<double> alone, beside;
  for (int r = 0; r < rounds; r++)
  {
    size_t checks = 0;
    for (int k = 0; k < 2; k++)
    {
      const bool quiet = (k == 0) == (r % 2 == 0);
      if (!quiet)
      {
        ASSERT_EQ(run(1, loop).rc, 0);
        // The dd starts once the first check has printed its start.
        ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("loop.out").empty(); },
                               std::chrono::milliseconds(600000)))
            << "no online check began" << logs(1);
      }
      std::string out;
      const double rate = dd(&out);
      if (!quiet)
      {
        ASSERT_EQ(run(1, "touch /var/brix/stop").rc, 0);
        ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("loop.done").empty(); },
                               std::chrono::milliseconds(600000)))
            << logs(1);
        const std::string rcs = nodes[0]->readVar("loop.rcs"), clean = nodes[0]->readVar("loop.clean");
        ASSERT_FALSE(rcs.empty()) << logs(1);
        checks = static_cast<size_t>(std::count(rcs.begin(), rcs.end(), '\n'));
        ASSERT_EQ(rcs.find_first_not_of("0\n"), std::string::npos) << rcs << nodes[0]->readVar("loop.out");
        ASSERT_EQ(clean.find_first_not_of("1\n"), std::string::npos) << clean << nodes[0]->readVar("loop.out");
      }
      ASSERT_GT(rate, 0) << out << logs(2);
      (quiet ? alone : beside).push_back(rate);
    }
    printf("round %d: dd of %ld MiB on node 2 %.1f MB/s alone, %.1f MB/s beside qxfsck -o -n (%zu checks)\n", r + 1,
           mib, alone.back(), beside.back(), checks);
  }
  const double ma = median(alone), mb = median(beside);
  printf("dd of %ld MiB on node 2: beside the online check %.1f MB/s, alone %.1f MB/s, ratio %.2fx (goal at least "
         "0.5x)\n",
         mib, mb, ma, mb / ma);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 3 || (argc >= 2 && atol(argv[1]) <= 0) || (argc == 3 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: pfsck_bench [FILES [MIB]]\n");
    return 2;
  }
  if (argc >= 2)
    files = atol(argv[1]);
  if (argc == 3)
    mib = atol(argv[2]);
  if (const char *r = getenv("KOVA_BENCH_ROUNDS"); r != nullptr && atoi(r) > 0)
    rounds = atoi(r);
  return RUN_ALL_TESTS();
}
