// Benchmark, not a test: name lookups through the whole system on one
// node.  A directory of NAMES names (10,000 unless given) is made on
// /brix/fs1 and on libfuse's low-level passthrough example mounted in the
// same node over a folder beside the disk files (the daemon's file cache
// holds them all: maxFilesToCache NAMES + 1000); then, after each
// `echo 2 > /proc/sys/vm/drop_caches`, every name is stat'ed once from
// inside the directory (the names alone: one lookup each) and once by its
// full path, then once more from inside without dropping them (where
// the kernel still holds every node).  Prints the stats per second of each and the ratio against
// the passthrough's (goal at least 1x), with what the module asked of the
// daemon meanwhile.  A figure is printed only for work that was done: a
// stat that fails makes the bench say why and fail.
//
//   lookup_bench PASSTHROUGH_PROGRAM [NAMES]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

std::string passthrough;
long names = 10000;

// Stats every name of the folder from inside it, then by full path;
// prints both rates.
const char *const kStatTool = R"PY(import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
names = ["name-%d" % i for i in range(n)]
def rate(paths):
    t = time.monotonic()
    for p in paths:
        os.stat(p)
    return n / (time.monotonic() - t)
open("/proc/sys/vm/drop_caches", "w").write("2\n")
os.chdir(d)
inside = rate(names)
os.chdir("/")
open("/proc/sys/vm/drop_caches", "w").write("2\n")
full = rate([d + "/" + x for x in names])
os.chdir(d)
again = rate(names)
print("inside %.0f full %.0f again %.0f" % (inside, full, again))
)PY";

class LookupBench : public FuseFsTest
{
 protected:
  // Room for the names beside the file system's own inodes, and a file
  // cache that holds them all, as a node tuned for such a directory has.
  LookupBench() : FuseFsTest("lookupbench")
  {
    createOptions = " -N " + std::to_string(names + 10000);
    moreConfig = "maxFilesToCache " + std::to_string(names + 1000) + "\n";
  }

  // Makes the names in folder d: "" or what failed.
  std::string makeNames(const std::string &d)
  {
    RunResult r = run("mkdir -p " + d + " && cd " + d + " && seq -f name-%.0f 0 " + std::to_string(names - 1) +
                      " | xargs touch && ls -f . | wc -l");
    return r.rc == 0 && r.out == std::to_string(names + 2) + "\n" ? "" : "make in " + d + ": " + r.out;
  }
  // The notifier's counts (cxiadm mounts).
  std::string notifier()
  {
    std::string s = node->admin("mounts").out;
    size_t at = s.find("notifier: ");
    return at == std::string::npos ? s : s.substr(at + 10, s.find('\n', at) - at - 10);
  }
  // The two rates of the stat tool on folder d, or false with *whyP.
  bool rates(const std::string &d, double *insideP, double *fullP, double *againP, std::string *whyP)
  {
    RunResult r = run("python3 /var/brix/stat.py " + d + " " + std::to_string(names));
    std::smatch m;
    static const std::regex line("inside ([0-9.]+) full ([0-9.]+) again ([0-9.]+)");
    if (r.rc != 0 || !std::regex_search(r.out, m, line))
    {
      *whyP = "stat of " + d + ": " + r.out;
      return false;
    }
    *insideP = std::stod(m[1].str());
    *fullP = std::stod(m[2].str());
    *againP = std::stod(m[3].str());
    return true;
  }
};

TEST_F(LookupBench, StatOfDistinctNamesAfterDroppingCaches)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_TRUE(node->writeVar("stat.py", kStatTool));
  const std::string src = dir + "/ptsrc";
  ASSERT_TRUE(mountPassthrough(passthrough, src));
  ASSERT_EQ(makeNames("/brix/fs1/many"), "") << node->hostLog();
  ASSERT_EQ(makeNames("/var/brix/pt/many"), "");
  std::string why;
  double ki = 0, kf = 0, ka = 0, pi = 0, pf = 0, pa = 0;
  const std::string before = requestCounts(), notesBefore = notifier();
  ASSERT_TRUE(rates("/brix/fs1/many", &ki, &kf, &ka, &why)) << why << node->hostLog();
  const std::string after = requestCounts(), notesAfter = notifier();
  ASSERT_TRUE(rates("/var/brix/pt/many", &pi, &pf, &pa, &why)) << why;
  run("umount /var/brix/pt");
  printf("lookup, stat of %ld distinct names after dropping caches: inside the directory /brix/fs1 %.0f/s, "
         "passthrough %.0f/s, ratio %.2fx (goal at least 1x)\n",
         names, ki, pi, ki / pi);
  printf("lookup, stat of %ld distinct names after dropping caches: by full path /brix/fs1 %.0f/s, "
         "passthrough %.0f/s, ratio %.2fx (goal at least 1x)\n",
         names, kf, pf, kf / pf);
  printf("lookup, stat of %ld distinct names again, caches kept: inside the directory /brix/fs1 %.0f/s, "
         "passthrough %.0f/s, ratio %.2fx\n",
         names, ka, pa, ka / pa);
  printf("module requests to the daemon: before %s; after %s\n", before.c_str(), after.c_str());
  printf("layer notifications: before %s; after %s\n", notesBefore.c_str(), notesAfter.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2 || (argc > 2 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: lookup_bench PASSTHROUGH_PROGRAM [NAMES]\n");
    return 2;
  }
  passthrough = argv[1];
  if (argc > 2)
    names = atol(argv[2]);
  return RUN_ALL_TESTS();
}
