// Benchmark, not a test: what the request-size histograms cost the reads
// they count.  READS reads of 4 KiB (500,000 unless given) from a file
// the cache holds, through the mount, with the monitor's "rh" histograms
// on, against the same reads with them off (the counters run in both).
// Three rounds of each, in turn; the medians are compared.  Goal at least
// 0.95x.
//
// A figure is printed only for work that was done: a step that fails
// makes the bench say why and fail.
//
//   pmonhist_bench [READS]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"
#include "tests/support/MonClient.h"

namespace {

long reads = 500000;

const char *const kReadTool = R"PY(import os, sys, time
path, n = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDONLY)
t = time.monotonic()
for i in range(n):
    os.pread(fd, 4096, (i % 2048) * 4096)
os.close(fd)
print("reads %.0f" % (n / (time.monotonic() - t)))
)PY";

class PmonHistBench : public FuseFsTest
{
 protected:
  PmonHistBench() : FuseFsTest("pmonhist") {}
  bool readRate(double *rateP, std::string *whyP)
  {
    const std::string line = "python3 /var/brix/read.py /brix/fs1/r " + std::to_string(reads);
    RunResult r = run(line);
    std::smatch m;
    const std::regex re("reads ([0-9.]+)");
    if (r.rc != 0 || !std::regex_search(r.out, m, re))
    {
      *whyP = line + ": " + r.out;
      return false;
    }
    *rateP = std::stod(m[1].str());
    return true;
  }
};

TEST_F(PmonHistBench, ReadsWithAndWithoutTheRequestHistograms)
{
  ASSERT_TRUE(node->writeVar("read.py", kReadTool));
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/r bs=1M count=8 2>/dev/null && cat /brix/fs1/r >/dev/null && "
                "echo ok")
                .out,
            "ok\n");
  MonClient c(node->varPath("bxpmon/bxpmonSocket"));
  ASSERT_TRUE(c.ok());
  std::string why;
  double warm = 0;
  ASSERT_TRUE(readRate(&warm, &why)) << why;  // the cache holds the file after this
  // Three rounds, off and on in turn, so that a change of the machine's
  // load falls on both sides; the medians are compared.
  std::vector<double> offs, ons;
  for (int round = 0; round < 3; round++)
    for (const char *sw : {"off", "on"})
    {
      std::vector<std::string> a = c.ask(std::string("bxpmon rh ") + sw);
      ASSERT_TRUE(a.size() == 1 && a[0].find(" _rc_ 0 ") != std::string::npos) << (a.empty() ? "" : a[0]);
      double rate = 0;
      ASSERT_TRUE(readRate(&rate, &why)) << why;
      (sw[1] == 'n' ? ons : offs).push_back(rate);
    }
  std::sort(offs.begin(), offs.end());
  std::sort(ons.begin(), ons.end());
  const double off = offs[1], on = ons[1];
  // The reads were counted: the 4 KiB range holds them.
  std::vector<std::string> s = c.ask("bxpmon rh s");
  bool counted = false;
  for (const std::string &l : s)
    counted = counted || l.rfind("_R_ 4096 8191 _NR_ ", 0) == 0;
  ASSERT_TRUE(counted) << s.size();
  printf("pmonhist, %ld reads of 4 KiB from a cached file: request histograms on %.0f/s, off %.0f/s, "
         "ratio %.2fx (goal at least 0.95x)\n",
         reads, on, off, on / off);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1 && atol(argv[1]) <= 0)
  {
    fprintf(stderr, "usage: pmonhist_bench [READS]\n");
    return 2;
  }
  if (argc > 1)
    reads = atol(argv[1]);
  return RUN_ALL_TESTS();
}
