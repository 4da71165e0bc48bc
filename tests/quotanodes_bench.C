// Benchmark, not a test: what quota enforcement costs a user far below its
// limits on a node that is not the quota manager's.  Three nodes mount
// fs1 (node 1 serves its disks and manages it); on node 2, FILES creates
// (10,000 unless given) and MIB MiB (128 unless given: the disks hold
// 256 MiB) written in 1 MiB pieces with an fsync at the end, as uid 1000
// in a directory of its own, with user quotas and limits far above the
// use, against the same with fs1 mounted without quotas.  Node 2's shares
// come from node 1 ahead of need.  A round before, not counted, grows
// the inode file and the maps; each measured round has mounts of its
// own.  Goal at least 0.8x.
//
//   quotanodes_bench [FILES [MIB]]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

long files = 10000;
long mib = 128;

const char *const kTool = R"PY(import os, sys, time
d, n, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.mkdir(d)
t = time.monotonic()
for i in range(n):
    os.close(os.open(d + "/f%d" % i, os.O_WRONLY | os.O_CREAT, 0o644))
c = n / (time.monotonic() - t)
buf = b"q" * (1 << 20)
t = time.monotonic()
fd = os.open(d + "/big", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
for i in range(mib):
    os.write(fd, buf)
os.fsync(fd)
os.close(fd)
print("creates %.0f writes %.1f" % (c, mib * 1.048576 / (time.monotonic() - t)))
)PY";

class QuotaNodesBench : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "quonbench";
    extraCfg = "maxFilesToCache " + std::to_string(files + 1000) + "\n";
    createOptions = " -N " + std::to_string(files * 3 + 10000);
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
  // fs1's options on every node from now on; fs1 has quotas when they say
  // so.
  void options(const std::string &opts)
  {
    for (int i = 1; i <= kNodes; i++)
    {
      TestNode &n = *nodes[i - 1];
      n.writeVar("program.tmp",
                 "#!/bin/sh\ncase \"$1\" in\n"
                 "getNodeList) cat /var/brix/nodelist ;;\n"
                 "getNsdData) cat /var/brix/nsddata ;;\n"
                 "getFSNames) echo /dev/fs1 ;;\n"
                 "getQuotaEnabledFS) " + std::string(opts.empty() ? ":" : "echo fs1") + " ;;\n"
                 "getEFOptions) [ \"$2\" = fs1 ] || exit 19; printf 'rw," + opts + "disks=nsd1;nsd2\\n/brix/fs1\\n' ;;\n"
                 "esac\nexit 0\n",
                 true);
      n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    }
  }
  bool round(const std::string &tag, double *createsP, double *writesP, std::string *whyP)
  {
    const std::string d = "/brix/fs1/" + tag;
    if (run(2, "mkdir " + d + " && chown 1000:1000 " + d + " && echo ok").out != "ok\n")
    {
      *whyP = "no directory " + d;
      return false;
    }
    RunResult r = run(2, "setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/python3 /var/brix/q.py " + d +
                             "/w " + std::to_string(files) + " " + std::to_string(mib) + " 2>&1");
    std::smatch m;
    const std::regex re("creates ([0-9.]+) writes ([0-9.]+)");
    if (r.rc != 0 || !std::regex_search(r.out, m, re))
    {
      *whyP = r.out;
      return false;
    }
    *createsP = std::stod(m[1].str());
    *writesP = std::stod(m[2].str());
    return true;
  }
  // fs1 mounted again on every node, node 1 (its manager) first.
  void mountAgain()
  {
    ASSERT_TRUE(eventually([&] { return mount(1).rc == 0; })) << logs(1);
    for (int i = 2; i <= kNodes; i++)
      ASSERT_EQ(mount(i).rc, 0) << logs(i);
  }
  void unmountAll()
  {
    for (int i = kNodes; i >= 1; i--)
      ASSERT_EQ(run(i, "timeout 60 umount /brix/fs1 && echo ok").out, "ok\n") << logs(i);
  }
};

TEST_F(QuotaNodesBench, NodeTwoWithQuotasAgainstWithout)
{
  ASSERT_TRUE(nodes[1]->writeVar("q.py", kTool));
  std::string why;
  options("");
  ASSERT_NO_FATAL_FAILURE(mountAll());
  // A round not counted first: the inode file and the maps grow once,
  // not in the first measured round.
  double createsOff = 0, writesOff = 0;
  ASSERT_TRUE(round("warm", &createsOff, &writesOff, &why)) << why << logs(2);
  ASSERT_EQ(run(2, "rm -rf /brix/fs1/warm && echo ok").out, "ok\n");
  // Each measured round on mounts of its own.
  ASSERT_NO_FATAL_FAILURE(unmountAll());
  ASSERT_NO_FATAL_FAILURE(mountAgain());
  ASSERT_TRUE(round("off", &createsOff, &writesOff, &why)) << why << logs(2);
  ASSERT_EQ(run(2, "rm -rf /brix/fs1/off && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(unmountAll());

  options("quota=userquota,");
  ASSERT_NO_FATAL_FAILURE(mountAgain());
  ASSERT_TRUE(nodes[1]->writeVar("setlimits", "#!/bin/sh\nsed -i '/^fs1: blocks/s/hard = [0-9]*K)/hard = 100G)/; "
                                              "/inodes in use/s/hard = [0-9]*)/hard = 1000000)/' \"$1\"\n"));
  RunResult r = run(2, "chmod +x /var/brix/setlimits && EDITOR=/var/brix/setlimits timeout 120 " +
                           TestNode::bin("qxedquota") + " -u 1000 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  double createsOn = 0, writesOn = 0;
  ASSERT_TRUE(round("on", &createsOn, &writesOn, &why)) << why << logs(2);
  printf("quota on node 2 of three, %ld creates as uid 1000: with quotas %.0f/s, without %.0f/s, ratio %.2fx "
         "(goal at least 0.8x)\n",
         files, createsOn, createsOff, createsOn / createsOff);
  printf("quota on node 2 of three, %ld MiB written in 1 MiB pieces as uid 1000: with quotas %.1f MB/s, without "
         "%.1f MB/s, ratio %.2fx (goal at least 0.8x)\n",
         mib, writesOn, writesOff, writesOn / writesOff);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if ((argc > 1 && atol(argv[1]) <= 0) || (argc > 2 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: quotanodes_bench [FILES [MIB]]\n");
    return 2;
  }
  if (argc > 1)
    files = atol(argv[1]);
  if (argc > 2)
    mib = atol(argv[2]);
  return RUN_ALL_TESTS();
}
