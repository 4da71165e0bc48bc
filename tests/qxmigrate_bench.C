// Benchmark, not a test: a policy scan of a large tree through the whole
// system on one node.  NAMES files (100,000 unless given) in 100
// directories of /brix/fs1, every other one aged 40 days; after a remount
// and with the machine's caches dropped, `qxmigrate -I test` of a
// one-rule policy (the old files to pool data) and, again cold,
// `find /brix/fs1 -mtime +30`.  Prints both times and their ratio (goal:
// qxmigrate at least as fast, ratio at most 1); both must find every old
// file, or the bench says so and fails.
//
//   qxmigrate_bench [NAMES]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long names = 100000;

class QxMigrateBench : public FuseFsTest
{
 protected:
  QxMigrateBench() : FuseFsTest("qxmigratebench", kDiskBytes + names * 8192LL)
  {
    diskFiles = {"d1", "d2"};
    diskDescs = "d1:file::1:1:1;d2:file::2:0:1:data";
    createOptions = " -N " + std::to_string(names + 10000);
  }
  // Seconds of one run of the command after a remount and with the caches
  // dropped, and the count of its output lines that hold `marker`; -1
  // with *whyP when it failed.
  double timed(const std::string &cmd, const std::string &marker, long *countP, std::string *whyP)
  {
    if (const std::string r = remount(); !r.empty())
    {
      *whyP = "remount: " + r;
      return -1;
    }
    RunResult r = node->execArgv({"sh", "-c",
                                  "echo 3 > /proc/sys/vm/drop_caches && s=$(date +%s.%N) && n=$(" + cmd +
                                      " | grep -c -- \"" + marker + "\") ; e=$(date +%s.%N) && echo \"$n $s $e\""});
    std::smatch m;
    static const std::regex line("([0-9]+) ([0-9.]+) ([0-9.]+)");
    if (!std::regex_search(r.out, m, line))
    {
      *whyP = cmd + ": " + r.out;
      return -1;
    }
    *countP = std::stol(m[1].str());
    return std::stod(m[3].str()) - std::stod(m[2].str());
  }
};

TEST_F(QxMigrateBench, PolicyScanAgainstFind)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long perDir = names / 100;
  RunResult r = run("cd /brix/fs1 && for d in $(seq 0 99); do mkdir d$d && (cd d$d && seq -f n-%.0f 0 " +
                    std::to_string(perDir - 1) +
                    " | xargs touch && seq -f n-%.0f 0 2 " + std::to_string(perDir - 1) +
                    " | xargs touch -d \"40 days ago\") || exit 1; done && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog();
  const long old = 100 * ((perDir + 1) / 2);
  node->writeVar("old.pol", "RULE 'old' MIGRATE FROM POOL 'system' TO POOL 'data' WHERE "
                            "DAYS(CURRENT_TIMESTAMP) - DAYS(MODIFICATION_TIME) > 30\n");
  std::string why;
  long foundK = 0;
  const double k = timed(TestNode::bin("qxmigrate") + " /brix/fs1 -P /var/brix/old.pol -I test -L 2", "WEIGHT(",
                         &foundK, &why);
  ASSERT_GT(k, 0) << why;
  long foundF = 0;
  const double f = timed("find /brix/fs1 -mtime +30", "/n-", &foundF, &why);
  ASSERT_GT(f, 0) << why;
  ASSERT_EQ(foundK, old) << "qxmigrate did not decide on every old file";
  ASSERT_EQ(foundF, old) << "find did not find every old file";
  printf("policy scan, %ld files: qxmigrate -I test %.2f s, find -mtime +30 %.2f s, ratio %.2f (goal at most 1)\n",
         100 * perDir, k, f, k / f);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 2 || (argc > 1 && atol(argv[1]) < 100))
  {
    fprintf(stderr, "usage: qxmigrate_bench [NAMES (at least 100)]\n");
    return 2;
  }
  if (argc > 1)
    names = atol(argv[1]);
  return RUN_ALL_TESTS();
}
