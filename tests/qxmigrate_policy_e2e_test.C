// qxmigrate applying policies end to end on one node: fs1 of two pools,
// d1 in "system" and d2 in "data" (dataOnly).  A MIGRATE rule of old files
// moves exactly those, bytes and inode numbers intact, also across a
// remount, and a second run moves nothing; test mode moves nothing;
// DELETE and EXCLUDE rules; defer changes the pool and leaves the data
// until a restripe; an interrupt ends the run with 2 and no work file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const char kOldPolicy[] = "RULE 'old' MIGRATE FROM POOL 'system' TO POOL 'data' WHERE "
                          "DAYS(CURRENT_TIMESTAMP) - DAYS(MODIFICATION_TIME) > 30\n";

class QxMigrateTest : public FuseMountedTest
{
 protected:
  QxMigrateTest() : FuseMountedTest("qxmigrate")
  {
    diskFiles = {"d1", "d2"};
    diskDescs = "d1:file::1:1:1;d2:file::2:0:1:data";
  }
  RunResult migrate(const std::string &args) { return run("timeout 300 " + TestNode::bin("qxmigrate") + " " + args); }
  // A policy file in the node's folder; its path.
  std::string policy(const std::string &name, const std::string &text)
  {
    node->writeVar(name, text);
    return "/var/brix/" + name;
  }
  // Each file's sha256 and inode number, by name.
  std::map<std::string, std::string> identities(const std::string &glob)
  {
    std::map<std::string, std::string> m;
    std::istringstream sums(run("cd /brix/fs1 && sha256sum " + glob).out);
    for (std::string sum, name; sums >> sum >> name;)
      m[name] = sum;
    std::istringstream inos(run("cd /brix/fs1 && stat -c \"%n %i\" " + glob).out);
    for (std::string name, ino; inos >> name >> ino;)
      m[name] += " " + ino;
    return m;
  }
  // The pool -d 0x80 lists for each file of the root.
  std::map<std::string, std::string> pools()
  {
    std::map<std::string, std::string> m;
    std::istringstream lines(migrate("/brix/fs1 -d 0x80 -L 0").out);
    for (std::string line; std::getline(lines, line);)
    {
      // "name\tmtime uid gid size pool atime kb fileset"
      const size_t tab = line.find('\t');
      if (tab == std::string::npos)
        continue;
      std::istringstream f(line.substr(tab + 1));
      std::string mtime, uid, gid, size, pool;
      f >> mtime >> uid >> gid >> size >> pool;
      m[line.substr(0, tab)] = pool;
    }
    return m;
  }
  // The system pool's occupancy in percent as qxmigrate reports it.
  double systemPercent()
  {
    std::istringstream lines(migrate("/brix/fs1 -d 0x40 -L 1").out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("system\t", 0) == 0)
        return atof(line.substr(line.rfind('\t') + 1).c_str());
    return -1;
  }
  // qxdf's free KB of a disk, or its size.
  long long freeKB(const std::string &disk) { return dfFigure(disk, 6); }
  long long sizeKB(const std::string &disk) { return dfFigure(disk, 2); }
  long long dfFigure(const std::string &disk, int column)
  {
    std::istringstream lines(run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out);
    for (std::string line; std::getline(lines, line);)
    {
      std::istringstream w(line);
      std::string name;
      w >> name;
      if (name != disk)
        continue;
      // name, size, failure group, metadata, data, free KB in full blocks
      std::vector<std::string> words{name};
      for (std::string word; w >> word;)
        words.push_back(word);
      return static_cast<size_t>(column) <= words.size() ? atoll(words[static_cast<size_t>(column) - 1].c_str()) : -1;
    }
    return -1;
  }
  // 20 files f0..f19 of 1 to 8 MiB; the odd ones aged 40 days.
  void makeFiles()
  {
    ASSERT_EQ(run("for i in $(seq 0 19); do dd if=/dev/urandom of=/brix/fs1/f$i bs=1M count=$((i % 8 + 1)) "
                  "2>/dev/null || exit 1; [ $((i % 2)) = 1 ] && touch -d \"40 days ago\" /brix/fs1/f$i; done; "
                  "sync && echo ok")
                  .out,
              "ok\n")
        << console();
  }
  static std::string lines(const std::string &text, const std::string &start)
  {
    std::istringstream in(text);
    std::string out;
    for (std::string l; std::getline(in, l);)
      if (l.rfind(start, 0) == 0)
        out += l + "\n";
    return out;
  }
  static std::string oldLines(const std::string &prefix, const std::string &suffix)
  {
    std::vector<std::string> v;
    for (int i = 1; i < 20; i += 2)
      v.push_back(prefix + "/brix/fs1/f" + std::to_string(i) + suffix + "\n");
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string &l : v)
      s += l;
    return s;
  }
  static std::string sorted(const std::string &text)
  {
    std::istringstream in(text);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
      v.push_back(l + "\n");
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string &l : v)
      s += l;
    return s;
  }
};

TEST_F(QxMigrateTest, OldFilesMoveToDataWithTheirBytesAndInodes)
{
  makeFiles();
  if (HasFatalFailure())
    return;
  const std::string pol = policy("old.pol", kOldPolicy);
  const auto before = identities("f*");
  ASSERT_EQ(before.size(), 20u);
  const long long d1Before = freeKB("d1");
  const long long d2Before = freeKB("d2");
  ASSERT_GT(d1Before, 0) << run(TestNode::bin("qxdf") + " fs1").out;

  // Test mode: a decision per old file, nothing moved.
  RunResult r = migrate("/brix/fs1 -P " + pol + " -I test -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sorted(lines(r.out, "WEIGHT(")), oldLines("WEIGHT(inf) MIGRATE ", " TO POOL data")) << r.out;
  EXPECT_EQ(freeKB("d1"), d1Before);
  EXPECT_EQ(freeKB("d2"), d2Before);

  r = migrate("/brix/fs1 -P " + pol + " -I yes -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sorted(lines(r.out, "MIGRATED ")), oldLines("MIGRATED ", " TO POOL data")) << r.out;
  EXPECT_TRUE(has(r.out, "A total of 10 files have been migrated and/or deleted; 0 'skipped' files and/or errors."))
      << r.out;
  const auto where = pools();
  for (int i = 0; i < 20; i++)
  {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(where.count(name) ? where.at(name) : "missing", i % 2 == 1 ? "data" : "system") << name;
  }
  EXPECT_EQ(identities("f*"), before);
  // 2+4+6+8+2+4+6+8+2+4 MiB moved, with a block a file of slack, once
  // the free counts follow.
  const long long moved = 46 * 1024;
  EXPECT_TRUE(eventually([&] { return d2Before - freeKB("d2") >= moved && freeKB("d1") - d1Before >= moved - 10 * 256; }));
  EXPECT_LE(d2Before - freeKB("d2"), moved + 10 * 256) << d2Before << " " << freeKB("d2");
  EXPECT_GE(d2Before - freeKB("d2"), moved);
  EXPECT_GE(freeKB("d1") - d1Before, moved - 10 * 256);
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(identities("f*"), before);

  // A second run finds nothing to move.
  r = migrate("/brix/fs1 -P " + pol + " -I yes -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(lines(r.out, "MIGRATED "), "") << r.out;
}

TEST_F(QxMigrateTest, DeleteExcludeAndDefer)
{
  ASSERT_EQ(run("cd /brix/fs1 && mkdir sub && for f in a.tmp b.tmp keep.tmp c sub/d.tmp keep1 keep2 e; do "
                "dd if=/dev/urandom of=$f bs=64k count=4 2>/dev/null || exit 1; done && sync && echo ok")
                .out,
            "ok\n");
  RunResult r = migrate("/brix/fs1 -P " + policy("tmp.pol", "RULE 'k' EXCLUDE WHERE NAME LIKE 'keep%'\n"
                                                             "RULE 'tmp' DELETE WHERE NAME LIKE '%.tmp'\n") +
                        " -I test -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sorted(lines(r.out, "WEIGHT(")), "WEIGHT(inf) DELETE /brix/fs1/a.tmp\nWEIGHT(inf) DELETE /brix/fs1/b.tmp\n"
                                              "WEIGHT(inf) DELETE /brix/fs1/sub/d.tmp\n")
      << r.out;
  r = migrate("/brix/fs1 -P /var/brix/tmp.pol -I yes -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sorted(lines(r.out, "DELETED ")), "DELETED /brix/fs1/a.tmp\nDELETED /brix/fs1/b.tmp\n"
                                              "DELETED /brix/fs1/sub/d.tmp\n")
      << r.out;
  EXPECT_EQ(run("cd /brix/fs1 && ls | xargs echo && ls sub").out, "c e keep.tmp keep1 keep2 sub\n");

  // EXCLUDE before MIGRATE keeps its files in system; defer changes the
  // pool and moves no block until the files are restriped.
  const long long d2Before = freeKB("d2");
  r = migrate("/brix/fs1 -P " + policy("mig.pol", "RULE 'k' EXCLUDE WHERE NAME LIKE 'keep%'\n"
                                                   "RULE 'm' MIGRATE FROM POOL 'system' TO POOL 'data'\n") +
              " -I defer -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sorted(lines(r.out, "MIGRATED ")), "MIGRATED /brix/fs1/c TO POOL data\nMIGRATED /brix/fs1/e TO POOL data\n")
      << r.out;
  auto where = pools();
  EXPECT_EQ(where["c"], "data");
  EXPECT_EQ(where["e"], "data");
  EXPECT_EQ(where["keep1"], "system");
  EXPECT_EQ(where["keep.tmp"], "system");
  EXPECT_EQ(freeKB("d2"), d2Before);
  r = run("timeout 120 " + TestNode::bin("qxrestripefile") + " -p /brix/fs1/c /brix/fs1/e 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  // The free counts follow the restripe.
  EXPECT_TRUE(eventually([&] { return freeKB("d2") <= d2Before - 2 * 256; })) << freeKB("d2") << " " << d2Before;
}

// The in-memory lists (-d 0x08) and the one-pass mode (-d 0x10) decide
// as the default two-pass mode with work files does.
TEST_F(QxMigrateTest, EveryModeMakesTheSameDecisions)
{
  ASSERT_EQ(run("cd /brix/fs1 && mkdir -p a/b && for f in x y a/z a/b/w a/b/v; do echo $f > $f || exit 1; "
                "touch -d \"40 days ago\" $f; done && echo new > a/n && echo ok")
                .out,
            "ok\n");
  const std::string pol = policy("old.pol", kOldPolicy);
  const std::string want = "WEIGHT(inf) MIGRATE /brix/fs1/a/b/v TO POOL data\nWEIGHT(inf) MIGRATE /brix/fs1/a/b/w TO POOL "
                           "data\nWEIGHT(inf) MIGRATE /brix/fs1/a/z TO POOL data\nWEIGHT(inf) MIGRATE /brix/fs1/x TO POOL "
                           "data\nWEIGHT(inf) MIGRATE /brix/fs1/y TO POOL data\n";
  for (const char *mode : {"", " -d 0x08", " -d 0x10", " -d 0x18", " -m 1", " -m 1 -d 0x08"})
  {
    RunResult r = migrate("/brix/fs1 -P " + pol + " -I test -L 2" + mode);
    EXPECT_EQ(r.rc, 0) << mode << r.out;
    EXPECT_EQ(sorted(lines(r.out, "WEIGHT(")), want) << mode << r.out;
  }
}

// THRESHOLD(90,80) on a pool filled to 95 %: files move, heaviest first,
// until the pool is at 80 % or just below.
TEST_F(QxMigrateTest, ThresholdRelievesAFullPoolToItsLowValue)
{
  // Files of 1 MiB until system is 95 % full, as qxmigrate counts it.
  double pct = 0;
  for (int i = 0; i < 200 && (pct = systemPercent()) < 95; i++)
  {
    RunResult w = run("dd if=/dev/urandom of=/brix/fs1/g" + std::to_string(i) + " bs=1M count=1 2>&1 && sync && echo ok");
    ASSERT_TRUE(has(w.out, "ok\n")) << pct << "% " << w.out << run(TestNode::bin("qxdf") + " fs1").out;
  }
  ASSERT_GE(pct, 95);
  RunResult r = migrate("/brix/fs1 -P " +
                        policy("t.pol", "RULE 't' MIGRATE FROM POOL 'system' THRESHOLD(90,80) TO POOL 'data'\n") +
                        " -I yes -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "MIGRATED /brix/fs1/g")) << r.out;
  // At the low value or just below (no more than a file and a block
  // under) once the freed blocks are counted.
  EXPECT_TRUE(eventually([&] { return (pct = systemPercent()) <= 80.5; })) << pct << "% " << r.out;
  EXPECT_LE(pct, 80.5) << r.out;
  EXPECT_GE(pct, 78) << r.out;
}

// A decision is carried out only on the file it was made for: a name
// that names another file by the time of the execution is skipped (2),
// and the run ends non-zero.
TEST_F(QxMigrateTest, ANameThatNowNamesAnotherFileIsSkipped)
{
  ASSERT_EQ(run("cd /brix/fs1 && echo old > f && touch -d \"40 days ago\" f && echo new > g && echo ok").out, "ok\n");
  const std::string pol = policy("old.pol", kOldPolicy);
  // Paused at each phase (-d 0x800): at the execution, g takes f's name.
  RunResult r = run("cd /var/brix && mkfifo in && (" + TestNode::bin("qxmigrate") + " /brix/fs1 -P " + pol +
                    " -I yes -L 2 -d 0x800 < in > out 2> err & echo $! > pid) && exec 3> in && n=0 && "
                    "for i in $(seq 3000); do grep -q \"pdrExecute [?][?]\" err && break; "
                    "c=$(grep -c \"[?][?]\" err); [ $c -gt $n ] && n=$c && echo >&3; sleep 0.05; done; "
                    "mv /brix/fs1/g /brix/fs1/f && echo >&3 && exec 3>&- && "
                    "while kill -0 $(cat pid) 2>/dev/null; do sleep 0.05; done; cat out err; rm -f in");
  EXPECT_TRUE(has(r.out, "A total of 0 files have been migrated and/or deleted; 1 'skipped' files and/or errors."))
      << r.out;
  EXPECT_FALSE(has(r.out, "MIGRATED")) << r.out;
  EXPECT_EQ(pools()["f"], "system");
  EXPECT_EQ(run("cat /brix/fs1/f").out, "new\n");
}

// kill -9 of qxmigrate while it executes leaves every file readable with
// its bytes, in one pool or the other; a new run finishes the work.
TEST_F(QxMigrateTest, KilledWhileExecutingANewRunFinishes)
{
  makeFiles();
  if (HasFatalFailure())
    return;
  const auto before = identities("f*");
  const std::string pol = policy("old.pol", kOldPolicy);
  RunResult r = run("(stdbuf -oL " + TestNode::bin("qxmigrate") + " /brix/fs1 -P " + pol +
                    " -I yes -L 2 -m 1 > /var/brix/out.txt 2>&1 & pid=$!; "
                    "for i in $(seq 3000); do grep -q MIGRATED /var/brix/out.txt && break; sleep 0.1; done; "
                    "kill -9 $pid; wait $pid; echo rc=$?)");
  EXPECT_TRUE(has(r.out, "rc=137\n")) << r.out << node->readVar("out.txt");
  EXPECT_EQ(identities("f*"), before);
  r = migrate("/brix/fs1 -P " + pol + " -I yes -L 2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const auto where = pools();
  for (int i = 1; i < 20; i += 2)
    EXPECT_EQ(where.count("f" + std::to_string(i)) ? where.at("f" + std::to_string(i)) : "missing", "data") << i;
  EXPECT_EQ(identities("f*"), before);
}

// Helpers (-N) started through the distributed shell: here a shell that
// runs the command on this node, whose helper connects back over
// loopback.  With -d 0x400 the helper alone executes every record.
TEST_F(QxMigrateTest, AHelperExecutesEveryRecord)
{
  ASSERT_EQ(run("cd /brix/fs1 && for f in a b c d; do echo $f > $f && touch -d \"40 days ago\" $f || exit 1; done && "
                "echo new > e && echo ok")
                .out,
            "ok\n");
  node->writeVar("dsh", "#!/bin/sh\n# the node list, then the command: run here\nshift\nexec \"$@\"\n");
  const std::string pol = policy("old.pol", kOldPolicy);
  const std::string helpers = "BX_DSH_CMD=/var/brix/dsh BX_QXMIGRATE_CMD=" + TestNode::bin("qxmigrate") + " timeout 300 " +
                              TestNode::bin("qxmigrate") + " /brix/fs1 -P " + pol + " -N localhost -X 127.0.0.1";
  // Test mode executes nothing: the run ends without waiting for its helper.
  RunResult t = run("chmod +x /var/brix/dsh && " + helpers + " -I test -L 2 2>&1");
  EXPECT_EQ(t.rc, 0) << t.out;
  EXPECT_EQ(countOf(t.out, "WEIGHT(inf) MIGRATE"), 4u) << t.out;
  RunResult r = run("chmod +x /var/brix/dsh && BX_DSH_CMD=/var/brix/dsh BX_QXMIGRATE_CMD=" + TestNode::bin("qxmigrate") +
                    " timeout 300 " + TestNode::bin("qxmigrate") + " /brix/fs1 -P " + pol +
                    " -I yes -L 2 -m 2 -N localhost -X 127.0.0.1 -d 0x424 -s /var/brix/tmp 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sorted(lines(r.out, "MIGRATED ")), "MIGRATED /brix/fs1/a TO POOL data\nMIGRATED /brix/fs1/b TO POOL data\n"
                                               "MIGRATED /brix/fs1/c TO POOL data\nMIGRATED /brix/fs1/d TO POOL data\n")
      << r.out;
  EXPECT_TRUE(has(r.out, "Served:4 Acked:4")) << r.out;
  EXPECT_TRUE(has(r.out, "A total of 4 files have been migrated and/or deleted; 0 'skipped' files and/or errors."))
      << r.out;
  const auto where = pools();
  EXPECT_EQ(where.at("a"), "data");
  EXPECT_EQ(where.at("e"), "system");
  // -d 0x20 among the flags keeps the work files.
  EXPECT_EQ(run("ls /var/brix/tmp/qxmigrate.*.* | wc -l").out, "3\n");
}

// A sort that cuts the last record of the inode list: message 183 and 71,
// and no work file stays.
TEST_F(QxMigrateTest, ATruncatedWorkFileEndsTheRunWith71)
{
  ASSERT_EQ(run("echo x > /brix/fs1/f && echo y > /brix/fs1/g && echo ok").out, "ok\n");
  node->writeVar("badsort", "#!/bin/sh\n# sorts, then drops the file's last byte\nfor f; do :; done\n"
                            "LC_ALL=C /bin/sort -z -o \"$f\" \"$f\" && truncate -s -1 \"$f\"\n");
  RunResult r = run("chmod +x /var/brix/badsort && BX_SORT_CMD=/var/brix/badsort " + TestNode::bin("qxmigrate") +
                    " /brix/fs1 -P " + policy("old.pol", kOldPolicy) +
                    " -I test -s /var/brix/tmp 2>&1; echo rc=$?; ls /var/brix/tmp/qxmigrate.* 2>/dev/null | wc -l");
  EXPECT_TRUE(has(r.out, "Error parsing work file /var/brix/tmp/qxmigrate.inodelist.")) << r.out;
  EXPECT_TRUE(has(r.out, "rc=71\n0\n")) << r.out;
}

TEST_F(QxMigrateTest, UsageAndInterrupts)
{
  RunResult r = migrate("2>&1");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Usage: qxmigrate\n    { Device | Directory } \n")) << r.out;
  EXPECT_EQ(migrate("/brix/fs1 -m 0 2>/dev/null").rc, 22);
  EXPECT_EQ(migrate("/brix/fs1 -m x 2>/dev/null").rc, 22);
  r = migrate("/brix/fs1 -I maybe 2>&1");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Value for option '-I' is not valid.  Valid values are yes, defer, test.")) << r.out;
  r = migrate("/brix/fs1 -D 2024-99-99 2>&1");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Error: incorrect Date@Time (YYYY-MM-DD@HH:MM:SS) specification: 2024-99-99")) << r.out;
  r = migrate("-I test 2>&1");
  EXPECT_EQ(r.rc, 22) << r.out;
  r = migrate("/var/brix 2>&1");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Error on kova_stat(/var/brix): Invalid argument. Is /var/brix a path into a Kova filesystem?"))
      << r.out;
  r = migrate("-P -m 2 2>&1");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Error on kova_stat(/-P): ")) << r.out;

  ASSERT_EQ(run("echo x > /brix/fs1/f && echo ok").out, "ok\n");
  const std::string pol = policy("old.pol", kOldPolicy);
  // The run pauses after it made its inode list: an interrupt there ends it
  // with 2 and removes the list; with -d 0x20 the list stays.
  for (const char *flags : {"0x800", "0x820"})
  {
    r = run("mkfifo /var/brix/in.$$ && (sleep 600 > /var/brix/in.$$ & spid=$!; " + TestNode::bin("qxmigrate") +
            " /brix/fs1 -P " + pol + " -d " + flags +
            " < /var/brix/in.$$ 2>/var/brix/err.$$ & pid=$!; "
            "for i in $(seq 600); do grep -q \"dirInodeWalk [?][?]\" /var/brix/err.$$ && break; sleep 0.1; done; "
            "ls /tmp/qxmigrate.*.$pid | wc -l; kill -INT $pid; wait $pid; echo rc=$?; "
            "ls /tmp/qxmigrate.*.$pid 2>/dev/null | wc -l; rm -f /tmp/qxmigrate.*.$pid; kill $spid; "
            "rm -f /var/brix/in.$$ /var/brix/err.$$)");
    // The inode list and the weighted list exist by then.
    const std::string kept = std::string(flags) == "0x820" ? "2" : "0";
    const std::string tail = "\n2\nrc=2\n" + kept + "\n";
    EXPECT_EQ(r.out.substr(r.out.size() > tail.size() ? r.out.size() - tail.size() : 0), tail) << flags << " " << r.out;
  }
}

}  // namespace
