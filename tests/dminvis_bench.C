// Benchmark, not a test: what a data-management application's invisible
// transfers of a file's data cost beside the same through the mount, on
// one node.  MIB MiB (256 unless given) written with dm_write_invis in 1
// MiB calls (the file synced at the end) and read back with
// dm_read_invis, against dd bs=1M writing (conv=fsync) and reading a file
// of the same size through the FUSE mount of fs1, made and mounted with
// DMAPI (a session answers the mount event).  The page cache is dropped
// before each read; the pairs take turns ROUNDS times (3 unless given),
// and each ratio is the median of the rounds' ratios.  Goal at least 0.5x
// for each.
//
// A figure is printed only for work that was done: a step that fails
// makes the bench say why and fail.
//
//   dminvis_bench [MIB [ROUNDS]]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

long mib = 256;
long rounds = 3;

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class DmInvisBench : public FuseFsTest
{
 protected:
  DmInvisBench() : FuseFsTest("dminvisbench", std::max(128LL << 20, (static_cast<long long>(mib) << 20) + (256LL << 20)))
  {
    createOptions = " -z yes";
    moreConfig = "dmapiEnable\n";
  }
  void TearDown() override
  {
    if (node && server > 0)
      node->signalProcess(server, SIGKILL);
    FuseFsTest::TearDown();
  }
  std::string served() { return node->readVar("tmp/serve.log"); }
  long long bytes() const { return static_cast<long long>(mib) << 20; }
  // MB/s of one dd through the mount (its own count of bytes and seconds),
  // or -1 with *whyP.
  double ddRate(const std::string &args, std::string *whyP)
  {
    RunResult r = run("dd " + args + " bs=1M 2>&1");
    std::smatch m;
    static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
    if (r.rc != 0 || !std::regex_search(r.out, m, copied) || std::stoll(m[1].str()) != bytes() ||
        std::stod(m[2].str()) <= 0)
    {
      *whyP = "dd " + args + ": " + r.out;
      return -1;
    }
    return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
  }
  // MB/s of dmtest's timed invisible transfer of the file, or -1.
  double invisRate(const std::string &op, std::string *whyP)
  {
    RunResult r = run("timeout 600 " + TestNode::bin("dmtest") + " data /brix/fs1/inv bench " + op + " " +
                      std::to_string(mib));
    std::smatch m;
    static const std::regex timed("bench: ([0-9]+) bytes ([0-9.]+) s");
    if (r.rc != 0 || !std::regex_search(r.out, m, timed) || std::stoll(m[1].str()) != bytes() ||
        std::stod(m[2].str()) <= 0)
    {
      *whyP = "dmtest data bench " + op + ": " + r.out;
      return -1;
    }
    return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
  }

  pid_t server = 0;
};

TEST_F(DmInvisBench, InvisibleReadsAndWritesAgainstDdThroughTheMount)
{
  RunResult r = run("mkfifo /var/brix/tmp/serve.in && setsid " + TestNode::bin("dmtest") +
                    " serve hsm-bench continue <> /var/brix/tmp/serve.in > /var/brix/tmp/serve.log 2>&1 & echo $!");
  server = atoi(r.out.c_str());
  ASSERT_TRUE(eventually([&] { return served().find("serve: session 0x") != std::string::npos; }))
      << served() << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console() << served();

  std::vector<double> iw, dw, ir, dr, wRatios, rRatios;
  std::string why;
  for (long i = 0; i < rounds; i++)
  {
    ASSERT_EQ(run("rm -f /brix/fs1/dd /brix/fs1/inv && touch /brix/fs1/inv").rc, 0) << console();
    // Taking turns, each starting every other round.
    for (int k = 0; k < 2; k++)
    {
      const bool invis = (k == 0) == (i % 2 == 0);
      const double rate = invis ? invisRate("write", &why)
                                : ddRate("if=/dev/zero of=/brix/fs1/dd count=" + std::to_string(mib) + " conv=fsync",
                                         &why);
      ASSERT_GT(rate, 0) << why << console();
      (invis ? iw : dw).push_back(rate);
    }
    for (int k = 0; k < 2; k++)
    {
      const bool invis = (k == 0) == (i % 2 == 0);
      run("sync; echo 3 > /proc/sys/vm/drop_caches");
      const double rate = invis ? invisRate("read", &why) : ddRate("if=/brix/fs1/dd of=/dev/null", &why);
      ASSERT_GT(rate, 0) << why << console();
      (invis ? ir : dr).push_back(rate);
    }
    wRatios.push_back(iw.back() / dw.back());
    rRatios.push_back(ir.back() / dr.back());
    fprintf(stderr, "round %ld: dm_write_invis %.0f dd write %.0f dm_read_invis %.0f dd read %.0f MB/s\n", i + 1,
            iw.back(), dw.back(), ir.back(), dr.back());
  }
  printf("invisible write, %ld MiB in 1 MiB calls, medians of %ld rounds: dm_write_invis %.0f MB/s, dd write %.0f "
         "MB/s, ratio %.2fx (goal at least 0.5x)\n",
         mib, rounds, median(iw), median(dw), median(wRatios));
  printf("invisible read, %ld MiB in 1 MiB calls, medians of %ld rounds: dm_read_invis %.0f MB/s, dd read %.0f "
         "MB/s, ratio %.2fx (goal at least 0.5x)\n",
         mib, rounds, median(ir), median(dr), median(rRatios));
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if ((argc > 1 && atol(argv[1]) <= 0) || (argc > 2 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: dminvis_bench [MIB [ROUNDS]]\n");
    return 2;
  }
  if (argc > 1)
    mib = atol(argv[1]);
  if (argc > 2)
    rounds = atol(argv[2]);
  return RUN_ALL_TESTS();
}
