// Benchmark, not a test: a defragmentation run over many small files.
// fs1 of one node (two file disks) gets FILES files (20,000 unless given)
// of 1 to 3 subblocks in folders of 1,000, every other one is removed and
// the rest synced; `qxdefragfs fs1` then runs to its end.  Prints the
// files the run went through per second of the run, the fragments it
// moved (the data pointers of the inodes, as qxdbfs shows them on the
// unmounted fs1 before and after, that changed), the blocks it freed and
// each disk's utilisation before and after.  A figure is printed only for
// work that was done: every file must read the same afterwards and the
// check must find fs1 clean.
//
//   defrag_bench [FILES]
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/FuseFsTest.h"

namespace {

long files = 20000;

class DefragBench : public FuseFsTest
{
 protected:
  // A file takes about 8 KiB of the disks besides its data (its inode,
  // its share of a directory); the data two disks share.
  DefragBench() : FuseFsTest("defragbench", kDiskBytes + files * 16384LL)
  {
    createOptions = " -N " + std::to_string(files + 10000);
  }
  // Each data pointer of every valid inode of the unmounted fs1: (inode,
  // index) to "disk:sector"; empty when the debugger failed.
  std::map<std::pair<long, int>, std::string> pointers()
  {
    std::map<std::pair<long, int>, std::string> out;
    RunResult r = run("TZ=UTC LANG=C timeout 600 " + TestNode::bin("qxdbfs") + " fs1 vinode 0 " +
                      std::to_string(files + 10000) + " > /var/brix/tmp/vinode.out 2>&1; echo $?");
    if (r.out != "0\n")
      return out;
    std::istringstream in(node->readVar("tmp/vinode.out"));
    // The pointers follow "Disk pointers:", four to a line.
    const std::regex head("^Inode ([0-9]+) snap "), entry("([0-9]+): [PS]*([0-9]+:[0-9]+)");
    long inode = -1;
    bool inPointers = false;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
    {
      if (std::regex_search(line, m, head))
        inode = std::stol(m[1].str()), inPointers = false;
      else if (line == "  Disk pointers:")
        inPointers = inode >= 0;
      else if (inPointers)
        for (std::sregex_iterator it(line.begin(), line.end(), entry), end; it != end; ++it)
          out[{inode, std::stoi((*it)[1].str())}] = (*it)[2].str();
    }
    return out;
  }
  // The seconds a command line in the node took, -1 when it failed (its
  // output in *outP).
  double timed(const std::string &line, std::string *outP)
  {
    RunResult r = run("s=$(date +%s.%N); " + line + " > /var/brix/tmp/timed.out 2>&1; rc=$?; e=$(date +%s.%N); "
                      "echo $rc $s $e");
    *outP = node->readVar("tmp/timed.out");
    int rc = -1;
    double s = 0, e = 0;
    if (sscanf(r.out.c_str(), "%d %lf %lf", &rc, &s, &e) != 3 || rc != 0 || e <= s)
      return -1;
    return e - s;
  }
  std::string sums() { return run("cd /brix/fs1 && find . -type f | sort | xargs sha256sum").out; }
};

TEST_F(DefragBench, ARunOverThinnedOutSmallFiles)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string n = std::to_string(files);
  RunResult r = run("cd /brix/fs1 && n=" + n + " && i=0 && while [ $i -lt $n ]; do d=d$((i / 1000)); "
                    "mkdir -p $d && head -c $(( (i % 3 + 1) * 8192 - 100 )) /dev/urandom > $d/f$i || exit 1; "
                    "i=$((i + 1)); done && i=0 && while [ $i -lt $n ]; do rm d$((i / 1000))/f$i; i=$((i + 2)); "
                    "done && sync d*/f* && echo made");
  ASSERT_EQ(r.out, "made\n") << console();
  const std::string before = sums();
  ASSERT_EQ(unmount(), "");
  const auto was = pointers();
  ASSERT_FALSE(was.empty()) << node->readVar("tmp/vinode.out").substr(0, 2000);
  ASSERT_EQ(mount("fs1").rc, 0) << console();

  std::string out;
  const double took = timed("timeout 3600 " + TestNode::bin("qxdefragfs") + " fs1", &out);
  ASSERT_GT(took, 0) << out << console();
  ASSERT_EQ(sums(), before);
  // The results table: a row per disk.
  const size_t table = out.find("before    after freed");
  ASSERT_NE(table, std::string::npos) << out;
  long long freed = 0;
  std::string util;
  for (const char *disk : {"d1", "d2"})
  {
    const size_t at = out.find(std::string("\n") + disk + " ", table);
    ASSERT_NE(at, std::string::npos) << out;
    long long Fb = 0, Fa = 0, f = 0, Gb = 0, Ga = 0;
    double pb = 0, pa = 0, ub = 0, ua = 0;
    ASSERT_EQ(sscanf(out.c_str() + at + 3, "%lld %lld %lld %lld %lld %lf %lf %lf %lf", &Fb, &Fa, &f, &Gb, &Ga, &pb,
                     &pa, &ub, &ua),
              9)
      << out;
    freed += f;
    char part[96];
    snprintf(part, sizeof part, "%s%s %.2f -> %.2f", util.empty() ? "" : ", ", disk, ub, ua);
    util += part;
  }
  ASSERT_EQ(unmount(), "");
  const auto now = pointers();
  ASSERT_FALSE(now.empty()) << node->readVar("tmp/vinode.out").substr(0, 2000);
  long moved = 0;
  for (const auto &[key, addr] : was)
  {
    const auto at = now.find(key);
    moved += at != now.end() && at->second != addr ? 1 : 0;
  }
  RunResult c = run("timeout 3600 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  ASSERT_EQ(c.rc, 0) << c.out.substr(0, 1000);
  ASSERT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 1000);
  const long remaining = files - (files + 1) / 2;
  printf("defragmentation, %ld files thinned out to %ld: %.0f files/s (%.2f s), %ld fragments moved, %lld blocks "
         "freed, utilisation %s\n",
         files, remaining, remaining / took, took, moved, freed, util.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 2 || (argc == 2 && atol(argv[1]) <= 0))
  {
    fprintf(stderr, "usage: defrag_bench [FILES]\n");
    return 2;
  }
  if (argc == 2)
    files = atol(argv[1]);
  return RUN_ALL_TESTS();
}
