// Benchmark, not a test: what quota enforcement costs a user far below its
// limits, through the whole system on one node.  FILES creates (10,000
// unless given) and MIB MiB (1024 unless given) written in 1 MiB pieces
// with an fsync at the end, both as uid 1000 in a directory of its own, on
// fs1 mounted with user and group quotas and limits far above the use,
// against the same on fs1 mounted without quotas.  Shares are handed out
// ahead of need, so most charges send nothing.  A round before, not
// counted, grows the inode file and the maps; each measured round has a
// mount of its own.  Goal at least 0.9x.
//
// A figure is printed only for work that was done: a step that fails
// makes the bench say why and fail.
//
//   quota_bench [FILES [MIB]]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long files = 10000;
long mib = 1024;

const char *const kCreateTool = R"PY(import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
os.mkdir(d)
t = time.monotonic()
for i in range(n):
    os.close(os.open(d + "/f%d" % i, os.O_WRONLY | os.O_CREAT, 0o644))
print("creates %.0f" % (n / (time.monotonic() - t)))
)PY";

const char *const kWriteTool = R"PY(import os, sys, time
path, n = sys.argv[1], int(sys.argv[2])
buf = b"q" * (1 << 20)
t = time.monotonic()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
for i in range(n):
    os.write(fd, buf)
os.fsync(fd)
os.close(fd)
print("writes %.1f" % (n / (time.monotonic() - t)))
)PY";

long long diskBytesFor(long fileMib)
{
  return std::max(128LL << 20, (static_cast<long long>(fileMib) << 20) + (256LL << 20));
}

class QuotaBench : public FuseFsTest
{
 protected:
  QuotaBench() : FuseFsTest("quotabench", diskBytesFor(mib))
  {
    createOptions = " -N " + std::to_string(files + 10000);
    moreConfig = "maxFilesToCache " + std::to_string(files + 1000) + "\n";
  }
  // fs1's options from now on, and fs1 the only file system with quotas
  // when they name any.
  void options(const std::string &quota)
  {
    ASSERT_TRUE(node->writeVar("bxcommon.tmp",
                               "#!/bin/sh\n[ \"$1\" = getQuotaEnabledFS ] && { " +
                                   std::string(quota.empty() ? ":" : "echo fs1") +
                                   "; exit 0; }\n[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                                   "printf 'rw," + quota + "disks=" + diskDescs +
                                   "\\n/brix/fs1\\n' && exit 0\nexit 19\n"));
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
  }
  bool figure(const std::string &line, const std::string &what, double *valueP, std::string *whyP)
  {
    RunResult r = run(line);
    std::smatch m;
    const std::regex re(what + " ([0-9.]+)");
    if (r.rc != 0 || !std::regex_search(r.out, m, re))
    {
      *whyP = line + ": " + r.out;
      return false;
    }
    *valueP = std::stod(m[1].str());
    return true;
  }
  // The creates and the writes of one round as uid 1000 in a fresh
  // directory of its own.
  bool round(const std::string &tag, double *createsP, double *writesP, std::string *whyP)
  {
    const std::string d = "/brix/fs1/" + tag;
    if (run("mkdir " + d + " && chown 1000:1000 " + d + " && echo ok").out != "ok\n")
    {
      *whyP = "no directory " + d;
      return false;
    }
    const std::string as = "setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/python3 ";
    return figure(as + "/var/brix/create.py " + d + "/c " + std::to_string(files), "creates", createsP, whyP) &&
           figure(as + "/var/brix/write.py " + d + "/big " + std::to_string(mib), "writes", writesP, whyP);
  }
};

TEST_F(QuotaBench, CreatesAndWritesWithQuotasAgainstWithout)
{
  ASSERT_TRUE(node->writeVar("create.py", kCreateTool));
  ASSERT_TRUE(node->writeVar("write.py", kWriteTool));
  std::string why;
  options("");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // A round not counted first: the inode file and the maps grow once,
  // not in the first measured round.
  double createsOff = 0, writesOff = 0;
  ASSERT_TRUE(round("warm", &createsOff, &writesOff, &why)) << why << console();
  ASSERT_EQ(run("rm -rf /brix/fs1/warm && echo ok").out, "ok\n");
  // Each measured round on a mount of its own.
  ASSERT_EQ(remount(), "") << console();
  ASSERT_TRUE(round("off", &createsOff, &writesOff, &why)) << why << console();
  ASSERT_EQ(run("rm -rf /brix/fs1/off && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "");

  options("quota=userquota;groupquota,");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // Limits far above the use: 1000 times the data, a million files.
  ASSERT_TRUE(node->writeVar("setlimits", "#!/bin/sh\nsed -i '/^fs1: blocks/s/hard = [0-9]*K)/hard = " +
                                              std::to_string(mib * 1000) +
                                              "M)/; /inodes in use/s/hard = [0-9]*)/hard = 1000000)/' \"$1\"\n"));
  RunResult r = run("chmod +x /var/brix/setlimits && EDITOR=/var/brix/setlimits timeout 120 " +
                    TestNode::bin("qxedquota") + " -u 1000 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  double createsOn = 0, writesOn = 0;
  ASSERT_TRUE(round("on", &createsOn, &writesOn, &why)) << why << console();
  printf("quota, %ld creates as uid 1000: with quotas %.0f/s, without %.0f/s, ratio %.2fx (goal at least 0.9x)\n",
         files, createsOn, createsOff, createsOn / createsOff);
  printf("quota, %ld MiB written in 1 MiB pieces as uid 1000: with quotas %.1f MB/s, without %.1f MB/s, "
         "ratio %.2fx (goal at least 0.9x)\n",
         mib, writesOn * 1.048576, writesOff * 1.048576, writesOn / writesOff);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if ((argc > 1 && atol(argv[1]) <= 0) || (argc > 2 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: quota_bench [FILES [MIB]]\n");
    return 2;
  }
  if (argc > 1)
    files = atol(argv[1]);
  if (argc > 2)
    mib = atol(argv[2]);
  return RUN_ALL_TESTS();
}
