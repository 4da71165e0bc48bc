// Benchmark, not a test: what a data-management application's hold on
// reads costs a file it never asked about, through the whole system on one
// node.  MIB MiB (256 unless given) read with dd in 1 MiB pieces from a
// file without a managed region on fs1, made and mounted with DMAPI while
// a session holds the READ disposition of the file system (and the mount
// event, which it answers), against the same read of a file on fs2,
// which has no DMAPI and is laid out alike.  The page cache is dropped
// before each read; the two take turns ROUNDS times (3 unless given), and
// the ratio is the median of the rounds' ratios.  Each read must raise no
// event: the file's region summary decides before anything is asked.
// Goal at least 0.95x.
//
// A figure is printed only for work that was done: a step that fails
// makes the bench say why and fail.
//
//   dmread_bench [MIB [ROUNDS]]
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

long long diskBytesFor(long fileMib)
{
  return std::max(128LL << 20, (static_cast<long long>(fileMib) << 20) + (256LL << 20));
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class DmReadBench : public FuseFsTest
{
 protected:
  DmReadBench() : FuseFsTest("dmreadbench", diskBytesFor(mib))
  {
    diskFiles.push_back("d3");
    diskFiles.push_back("d4");
    createOptions = " -z yes";
    moreConfig = "dmapiEnable\n";
  }
  void TearDown() override
  {
    if (node)
    {
      if (server > 0)
        node->signalProcess(server, SIGKILL);
      node->exec("umount -l /brix/fs2");
    }
    FuseFsTest::TearDown();
  }
  std::string served() { return node->readVar("tmp/serve.log"); }
  // MB/s of dd reading `path` (its own count of bytes and seconds) after
  // the page cache was dropped, or -1 with *whyP.
  double readRate(const std::string &path, std::string *whyP)
  {
    run("sync; echo 3 > /proc/sys/vm/drop_caches");
    RunResult r = run("dd if=" + path + " of=/dev/null bs=1M 2>&1");
    std::smatch m;
    static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
    if (r.rc != 0 || !std::regex_search(r.out, m, copied) ||
        std::stoll(m[1].str()) != (static_cast<long long>(mib) << 20) || std::stod(m[2].str()) <= 0)
    {
      *whyP = "dd of " + path + ": " + r.out;
      return -1;
    }
    return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
  }

  pid_t server = 0;
};

TEST_F(DmReadBench, AReadWithoutARegionOnADmapiFileSystemAgainstOneWithout)
{
  // fs2 on the third and fourth disks, laid out as fs1, without DMAPI.
  ASSERT_TRUE(node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n"
                                             "[ \"$2\" = fs1 ] && printf 'rw,disks=" + diskDescs +
                                                 "\\n/brix/fs1\\n' && exit 0\n"
                                                 "[ \"$2\" = fs2 ] && printf 'rw,disks=d3:file;d4:file\\n/brix/fs2\\n' && "
                                                 "exit 0\nexit 19\n"));
  node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
  node->exec("sh -c 'mknod /dev/fs2 c 239 2 && mkdir -p /brix/fs2'");
  RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs2 -d \"d3:file;d4:file\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();

  // The session that answers fs1's mount event and holds its reads.
  r = run("mkfifo /var/brix/tmp/serve.in && setsid " + TestNode::bin("dmtest") +
          " serve hsm-bench continue <> /var/brix/tmp/serve.in > /var/brix/tmp/serve.log 2>&1 & echo $!");
  server = atoi(r.out.c_str());
  std::string sid;
  ASSERT_TRUE(eventually([&] {
    std::smatch m;
    const std::string log = served();
    if (!std::regex_search(log, m, std::regex("serve: session (0x[0-9a-f]+)\n")))
      return false;
    sid = m[1].str();
    return true;
  })) << served() << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console() << served();
  r = run("timeout 120 " + TestNode::bin("mount.brix") + " fs2 /brix/fs2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  std::smatch m;
  const std::string d = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
  r = run("timeout 120 " + TestNode::bin("dmtest") + " disp set " + sid + " " + m[1].str() + " READ");
  ASSERT_NE(r.out.find("dm_set_disp fs: 0\n"), std::string::npos) << r.out << console();

  for (const char *fs : {"fs1", "fs2"})
  {
    r = run("dd if=/dev/zero of=/brix/" + std::string(fs) + "/big bs=1M count=" + std::to_string(mib) +
            " conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << fs << ": " << r.out << console();
  }
  std::vector<double> with, without, ratios;
  std::string why;
  for (long i = 0; i < rounds; i++)
  {
    // Taking turns, each starting every other round.
    for (int k = 0; k < 2; k++)
    {
      const bool dmapi = (k == 0) == (i % 2 == 0);
      const double rate = readRate(dmapi ? "/brix/fs1/big" : "/brix/fs2/big", &why);
      ASSERT_GT(rate, 0) << why << console();
      (dmapi ? with : without).push_back(rate);
      fprintf(stderr, "round %ld: %s %.0f MB/s\n", i + 1, dmapi ? "fs1" : "fs2", rate);
    }
    ratios.push_back(with.back() / without.back());
  }
  ASSERT_EQ(served().find("serve: READ"), std::string::npos) << "a read raised an event:\n" << served();
  // The ratio is the median of the rounds' own: on a loaded machine the
  // rates of one round move together, those of different rounds do not.
  printf("dmapi read, %ld MiB with dd in 1 MiB pieces, medians of %ld rounds: fs1 with DMAPI and a READ disposition "
         "%.0f MB/s, fs2 without DMAPI %.0f MB/s, ratio %.2fx (goal at least 0.95x)\n",
         mib, rounds, median(with), median(without), median(ratios));
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if ((argc > 1 && atol(argv[1]) <= 0) || (argc > 2 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: dmread_bench [MIB [ROUNDS]]\n");
    return 2;
  }
  if (argc > 1)
    mib = atol(argv[1]);
  if (argc > 2)
    rounds = atol(argv[2]);
  return RUN_ALL_TESTS();
}
