// Benchmark, not a test: what extended attributes and ACLs cost on the
// paths that do not use them, and what a named entry costs against mode
// bits, through the whole system on one node.
//
// 1. WRITES writes of 4 KiB (200,000 unless given) into a file without
//    attributes, cycling over its first 64 MiB, on a mount served with
//    the session's extended-attribute operations, against the same on a
//    mount without them (the test build's "noxattrops"): each write has
//    the file's capability attribute taken, which the session asks the
//    module's cached inode for (the kernel asks once, where it leaves
//    the drop to the session).  ROUNDS rounds (3 unless given), each
//    mount in turn, so that a change of the machine's load touches both
//    alike: the figures are the rounds' medians, the ratio the median of
//    the rounds' ratios.  Goal at least 0.95x.
// 2. FILES files (10,000 unless given), each stat'ed and opened and
//    closed for reading by uid 1000 after the caches were dropped, the
//    read granted by a named-user entry of each file's ACL, against the
//    same files granting it by their mode bits.  Goal at least 0.8x.
//
// A figure is printed only for work that was done: a step that fails
// makes the bench say why and fail.
//
//   acl_bench [WRITES [FILES [ROUNDS]]]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

long writes = 200000;
long files = 10000;
long rounds = 3;

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char *const kWriteTool = R"PY(import os, sys, time
path, n = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
buf = b"w" * 4096
t = time.monotonic()
for i in range(n):
    os.pwrite(fd, buf, (i % 16384) * 4096)
os.close(fd)
print("writes %.0f" % (n / (time.monotonic() - t)))
)PY";

const char *const kOpenTool = R"PY(import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
paths = [d + "/f%d" % i for i in range(n)]
t = time.monotonic()
for p in paths:
    os.stat(p)
    os.close(os.open(p, os.O_RDONLY))
print("opens %.0f" % (n / (time.monotonic() - t)))
)PY";

class AclBench : public FuseFsTest
{
 protected:
  AclBench() : FuseFsTest("aclbench")
  {
    createOptions = " -N " + std::to_string(files + 10000);
    moreConfig = "maxFilesToCache " + std::to_string(files + 1000) + "\n";
  }
  // The figure `what` a tool printed, or false with *whyP.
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
  bool writeRate(double *rateP, std::string *whyP)
  {
    return figure("python3 /var/brix/write.py /brix/fs1/w " + std::to_string(writes), "writes", rateP, whyP);
  }
  bool openRate(double *rateP, std::string *whyP)
  {
    return figure("sync && echo 3 > /proc/sys/vm/drop_caches && setpriv --reuid=1000 --regid=1000 --clear-groups "
                  "/usr/bin/python3 /var/brix/open.py /brix/fs1/many " + std::to_string(files),
                  "opens", rateP, whyP);
  }
};

TEST_F(AclBench, AttributesAndAclsOnTheirPaths)
{
  ASSERT_TRUE(node->writeVar("write.py", kWriteTool));
  ASSERT_TRUE(node->writeVar("open.py", kOpenTool));
  std::string why;
  // 1. Writes with the attribute operations served, then without, in
  // rounds.
  std::vector<double> withRates, withoutRates, ratios;
  for (long r = 0; r < rounds; r++)
  {
    double withOps = 0, without = 0;
    ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
    ASSERT_TRUE(writeRate(&withOps, &why)) << why << node->hostLog();
    ASSERT_EQ(unmount(), "");
    ASSERT_EQ(run("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 -o noxattrops").rc, 0)
        << node->hostLog();
    ASSERT_TRUE(writeRate(&without, &why)) << why << node->hostLog();
    ASSERT_EQ(unmount(), "");
    withRates.push_back(withOps);
    withoutRates.push_back(without);
    ratios.push_back(withOps / without);
  }

  // 2. Opens granted by a named entry, then by the mode bits.
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string n = std::to_string(files);
  RunResult r = run("mkdir -p /brix/fs1/many && cd /brix/fs1/many && seq -f f%.0f 0 " + std::to_string(files - 1) +
                    " | xargs touch && find . -type f -exec chmod 0600 {} + && "
                    "find . -type f -exec setfacl -m u:1000:r {} + && ls -f . | wc -l");
  ASSERT_EQ(r.out, std::to_string(files + 2) + "\n") << r.out << node->hostLog();
  double byAcl = 0, byMode = 0;
  ASSERT_TRUE(openRate(&byAcl, &why)) << why << node->hostLog();
  r = run("cd /brix/fs1/many && find . -type f -exec setfacl -b {} + && find . -type f -exec chmod 0644 {} + "
          "&& echo ok");
  ASSERT_EQ(r.out, "ok\n") << r.out;
  ASSERT_TRUE(openRate(&byMode, &why)) << why << node->hostLog();
  printf("xattr, %ld writes of 4 KiB into a file without attributes, medians of %ld rounds: with the attribute "
         "operations %.0f/s, without them %.0f/s, ratio %.2fx (goal at least 0.95x)\n",
         writes, rounds, median(withRates), median(withoutRates), median(ratios));
  printf("acl, stat+open+close of %ld files as uid 1000 after dropping caches: granted by a named entry %.0f/s, "
         "by the mode bits %.0f/s, ratio %.2fx (goal at least 0.8x)\n",
         files, byAcl, byMode, byAcl / byMode);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if ((argc > 1 && atol(argv[1]) <= 0) || (argc > 2 && atol(argv[2]) <= 0) || (argc > 3 && atol(argv[3]) <= 0))
  {
    fprintf(stderr, "usage: acl_bench [WRITES [FILES [ROUNDS]]]\n");
    return 2;
  }
  if (argc > 1)
    writes = atol(argv[1]);
  if (argc > 2)
    files = atol(argv[2]);
  if (argc > 3)
    rounds = atol(argv[3]);
  return RUN_ALL_TESTS();
}
