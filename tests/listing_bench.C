// Benchmark, not a test: `ls -l` of a large directory nothing of which is
// cached, through the whole system on one node.  A directory of NAMES
// files (100,000 unless given) is made on /brix/fs1 and beside the disk
// files on the node's own file system; /brix/fs1 is then unmounted and
// mounted again (the daemon holds none of it), the machine's caches are
// dropped (`echo 3 > /proc/sys/vm/drop_caches`), and each directory is
// listed once with `ls -l`.  Prints the entries listed per second of both
// and the ratio (goal at least 0.3x), with the directory inode prefetch's
// figures from the daemon's fs dump and, from a listing before the timed
// ones, what the host's layer spent per entry (lookups, attribute loads
// and attribute reads).  Given libfuse's low-level passthrough example,
// 10,000 names on the node's own file system are also listed through it,
// with the extended attributes served (so that `ls -l` makes the same
// three requests per entry): the floor of any file system behind FUSE
// here.  A listing that does not show every file makes the bench say so
// and fail.
//
//   listing_bench [NAMES [PASSTHROUGH_PROGRAM]]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long names = 100000;
std::string passthrough;
const long kPassthroughNames = 10000;

class ListingBench : public FuseFsTest
{
 protected:
  // A file takes about 8 KiB of the two disks (its inode, its share of
  // the directory): the disks grow with the names (the fixture's own fill
  // at about 30,000 files).
  ListingBench() : FuseFsTest("listingbench", kDiskBytes + names * 8192LL)
  {
    createOptions = " -N " + std::to_string(names + 10000);
  }

  // Makes n files (all the names unless given) in folder d: "" or what
  // failed.
  std::string makeNames(const std::string &d, long n = names)
  {
    RunResult r = run("mkdir -p " + d + " && cd " + d + " && seq -f name-%.0f 0 " + std::to_string(n - 1) +
                      " | xargs touch && ls -f . | wc -l");
    return r.rc == 0 && r.out == std::to_string(n + 2) + "\n" ? "" : "make in " + d + ": " + r.out;
  }
  // Entries per second of one `ls -l` of d, which holds n files (all the
  // names unless given), after dropping the caches, or -1 with *whyP.
  double listRate(const std::string &d, std::string *whyP, long n = names)
  {
    RunResult r = node->execArgv({"sh", "-c",
                                  "echo 3 > /proc/sys/vm/drop_caches && s=$(date +%s.%N) && n=$(ls -l " + d +
                                      " | grep -c name-) && e=$(date +%s.%N) && echo \"$n $s $e\""});
    std::smatch m;
    static const std::regex line("([0-9]+) ([0-9.]+) ([0-9.]+)");
    if (r.rc != 0 || !std::regex_search(r.out, m, line) || std::stol(m[1].str()) != n)
    {
      *whyP = "ls -l " + d + ": " + r.out;
      return -1;
    }
    const double secs = std::stod(m[3].str()) - std::stod(m[2].str());
    return secs > 0 ? n / secs : -1;
  }
  RunResult debug(const std::string &words)
  {
    return node->exec("sh -c 'timeout 60 " + TestNode::bin("debugcmdtool") + " " + words + " 2>&1'");
  }
  // What the host's layer spent per entry of one listing of d, from the
  // VFS call statistics: the lookups, the kernel's loads of attributes
  // (a directory's, once something dropped them) and the attribute reads
  // (ls reads the security label and the access ACL of each entry), their
  // count per entry and time per call, and their share of the listing's
  // time; "" with *whyP when the listing or the dump failed.
  std::string hostShare(const std::string &d, std::string *whyP)
  {
    if (!has(node->kxclient("vfsstats 5 0").out, "result=0"))
    {
      *whyP = "vfsstats could not be enabled";
      return "";
    }
    const double rate = listRate(d, whyP);
    RunResult r = debug("dump vfsstats");
    (void)node->kxclient("vfsstats 2 0");
    if (rate <= 0)
      return "";
    std::string out;
    double spent = 0;
    for (const char *op : {"lookup", "getattr", "getxattr"})
    {
      std::smatch m;
      const std::regex row(std::string("\\n ") + op + " +([0-9]+) +([0-9.]+) +([0-9.]+)");
      // A listing may make no getattr at all.
      const bool optional = std::string(op) == "getattr";
      if (!std::regex_search(r.out, m, row) && optional)
        continue;
      if (m.empty())
      {
        *whyP = std::string("no ") + op + " in the VFS statistics: " + r.out;
        return "";
      }
      char buf[128];
      snprintf(buf, sizeof buf, "%s%.1f %s of %.0f us", out.empty() ? "" : ", ", std::stod(m[1].str()) / names, op,
               std::stod(m[2].str()) * 1e6);
      out += buf;
      spent += std::stod(m[3].str());
    }
    char buf[96];
    snprintf(buf, sizeof buf, "; %.0f%% of the listing's %.1f s", 100 * spent * rate / names, names / rate);
    return out + buf;
  }
  // The prefetch's statistics lines of the fs dump.
  std::string prefetchFigures()
  {
    RunResult r = debug("dump fs");
    std::smatch m;
    static const std::regex stats("nStarted[^\\n]*\\n[^\\n]*totalUsed [0-9]+");
    return std::regex_search(r.out, m, stats) ? m[0].str() : "(none)";
  }
};

TEST_F(ListingBench, LongListingOfAColdDirectory)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(makeNames("/brix/fs1/many"), "") << node->hostLog();
  ASSERT_EQ(makeNames(dir + "/hostmany"), "");
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  std::string why;
  // First a listing that counts what the host's layer spends per entry,
  // untimed: the first listing after the files were made also meets
  // what the daemon still does of their making.
  const std::string share = hostShare("/brix/fs1/many", &why);
  ASSERT_NE(share, "") << why << node->hostLog();
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  const double k = listRate("/brix/fs1/many", &why);
  ASSERT_GT(k, 0) << why << node->hostLog();
  const std::string figures = prefetchFigures();
  // The same without the directory inode prefetch, for comparison.
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  (void)debug("test inodepref 0");
  const double k0 = listRate("/brix/fs1/many", &why);
  (void)debug("test inodepref 8");
  ASSERT_GT(k0, 0) << why << node->hostLog();
  const double h = listRate(dir + "/hostmany", &why);
  ASSERT_GT(h, 0) << why;
  // The passthrough keeps a descriptor for every node the kernel holds:
  // its floor is measured on fewer names than the machine lets it open.
  const long ptNames = names < kPassthroughNames ? names : kPassthroughNames;
  double p = 0;
  if (!passthrough.empty())
  {
    ASSERT_EQ(makeNames(dir + "/ptmany", ptNames), "");
    ASSERT_TRUE(mountPassthrough(passthrough, dir + "/ptmany", ",xattr"));
    p = listRate("/var/brix/pt", &why, ptNames);
    run("umount /var/brix/pt; rm -rf " + dir + "/ptmany");
    ASSERT_GT(p, 0) << why;
  }
  printf("listing, ls -l of %ld entries after a remount: /brix/fs1 %.0f/s, own file system %.0f/s, ratio %.2fx "
         "(goal at least 0.3x)\n",
         names, k, h, k / h);
  printf("listing, the same without the inode prefetch: /brix/fs1 %.0f/s\n", k0);
  if (p > 0)
    printf("listing, %ld of the names on the own file system through the FUSE passthrough: %.0f/s, /brix/fs1 at "
           "%.2fx of it\n",
           ptNames, p, k / p);
  printf("inode prefetch: %s\n", figures.c_str());
  printf("listing, per entry in the host's layer: %s\n", share.c_str());
  run("rm -rf " + dir + "/hostmany");
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 3 || (argc > 1 && atol(argv[1]) <= 0))
  {
    fprintf(stderr, "usage: listing_bench [NAMES [PASSTHROUGH_PROGRAM]]\n");
    return 2;
  }
  if (argc > 1)
    names = atol(argv[1]);
  if (argc > 2)
    passthrough = argv[2];
  return RUN_ALL_TESTS();
}
