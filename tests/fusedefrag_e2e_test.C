// The defragmentation command on one node with the real daemon: its
// options and their refusals, the per-disk fragmentation report of -i on
// a file system whose small files were thinned out, a target already
// reached that changes nothing, and a file system not mounted here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DefragTables.h"
#include "tests/support/FuseFsTest.h"

namespace {

using namespace defragTables;

// The run's description of -v as it must read, rebuilt from its figures:
// a line for each disk slot in order, the descriptor's figures and the
// run's geometry (the subblock total being the disks' sizes, the
// indirect block's subblocks its sectors over a subblock's).  Empty when
// out has none.
std::string expectedDescription(const std::string &out, const std::map<std::string, long long> &sizes)
{
  std::string want;
  int slot = 0;
  size_t at = 0;
  for (;; slot++)
  {
    const std::string head = "[" + std::to_string(slot) + "] fgid=";
    if ((at = out.find(head, at)) == std::string::npos)
      break;
    int fg = 0, bits = 0, segOff = 0, segNum = 0, regionBytes = 0, align = 0;
    if (sscanf(out.c_str() + at + head.size(),
               "%d, allocBitsPerRegion=%d, allocSegOffset=%d, allocSegNum=%d, bytesPerAllocRegion=%d, alignSectors=%d",
               &fg, &bits, &segOff, &segNum, &regionBytes, &align) != 6)
      return "";
    want += printed("[%d] fgid=%d, allocBitsPerRegion=%d, allocSegOffset=%d, allocSegNum=%d, bytesPerAllocRegion=%d, "
                   "alignSectors=%d\n\n",
                   slot, fg, bits, segOff, segNum, regionBytes, align);
    at++;
  }
  int reserved = 0, segBytes = 0, regions = 0, segsPerRegion = 0, nInodes = 0, maxInodes = 0;
  const size_t d = out.find("SG DESCRIPTOR: ");
  if (slot == 0 || d == std::string::npos ||
      sscanf(out.c_str() + d,
             "SG DESCRIPTOR: nReservedInodes %d, bytesPerAllocSegment %d nAllocRegions %d, nSegmentsPerRegion %d, "
             "nInodes %d, maxInodes %d",
             &reserved, &segBytes, &regions, &segsPerRegion, &nInodes, &maxInodes) != 6)
    return "";
  want += printed("SG DESCRIPTOR: nReservedInodes %d, bytesPerAllocSegment %d\n\tnAllocRegions %d, nSegmentsPerRegion "
                 "%d, nInodes %d, maxInodes %d\n\n",
                 reserved, segBytes, regions, segsPerRegion, nInodes, maxInodes);
  int nInode = 0, inUse = 0, perBlock = 0, inodeSize = 0, nDisk = 0, byteSubblk = 0, secSubblk = 0, secInd = 0,
      subblkInd = 0, subblkBlk = 0;
  long long region = 0;
  const size_t g = out.find("nInode = ", d);
  if (g == std::string::npos ||
      sscanf(out.c_str() + g,
             "nInode = %d, nInodeInUse = %d, nSubblk = %*d, nInodesPerInodeBlock = %d inodeSize = %d, nDisk = %d "
             "nByteSubblk = %d, nSecSubblk = %d, nSecIndBlk = %d, nSubblkIndBlk = %*d nSubblkBlk = %d, "
             "nSubblkRegion = %lld",
             &nInode, &inUse, &perBlock, &inodeSize, &nDisk, &byteSubblk, &secSubblk, &secInd, &subblkBlk,
             &region) != 10)
    return "";
  long long total = 0;
  for (const auto &[name, S] : sizes)
    total += S;
  subblkInd = secSubblk > 0 ? secInd / secSubblk : 0;
  want += printed("nInode = %d, nInodeInUse = %d, nSubblk = %lld, nInodesPerInodeBlock = %d\n", nInode, inUse, total,
                 perBlock);
  want += printed("inodeSize = %d, nDisk = %d\n", inodeSize, slot);
  want += printed("nByteSubblk = %d, nSecSubblk = %d, nSecIndBlk = %d, nSubblkIndBlk = %d\n", byteSubblk, secSubblk,
                 secInd, subblkInd);
  return want + printed("nSubblkBlk = %d, nSubblkRegion = %lld\n", 32, region);
}

class FuseDefragTest : public FuseMountedTest
{
 protected:
  FuseDefragTest() : FuseMountedTest("fusedefrag") {}

  RunResult defrag(const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin("qxdefragfs") + " " + args + " 2>&1");
  }
  std::string sums() { return run("cd /brix/fs1 && sha256sum f* | sort").out; }
  // qxfsck -n on the unmounted file system; asked again while the
  // command's file system object of the run before is still in use.
  RunResult check()
  {
    RunResult r;
    (void)eventually([&] {
      r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
      return !has(r.out, "is mounted on 0 node(s) and in use on");
    }, std::chrono::milliseconds(180000));
    return r;
  }
  // The results row of disk `name`: F before and after, blocks freed, G
  // before and after, utilisation before and after.
  struct Row
  {
    long long Fb = 0, Fa = 0, freed = 0, Gb = 0, Ga = 0;
    double pb = 0, pa = 0, ub = 0, ua = 0;
  };
  bool resultsRow(const std::string &out, const std::string &name, Row *rP)
  {
    const size_t at = out.find("\n" + name + " ", out.find("before    after freed"));
    return at != std::string::npos &&
           sscanf(out.c_str() + at + 1 + name.size(), "%lld %lld %lld %lld %lld %lf %lf %lf %lf", &rP->Fb, &rP->Fa,
                  &rP->freed, &rP->Gb, &rP->Ga, &rP->pb, &rP->pa, &rP->ub, &rP->ua) == 9;
  }
  // n files of 1 to 3 subblocks (8 KiB each) in folder sub (made when
  // given), every other one removed, the rest synced one by one (a sync
  // of the whole mount does not reach the daemon).
  void fragment(int n = 400, const std::string &sub = "")
  {
    const std::string at = sub.empty() ? "/brix/fs1" : "/brix/fs1/" + sub;
    ASSERT_EQ(run("mkdir -p " + at + " && cd " + at + " && for i in $(seq 1 " + std::to_string(n) +
                  "); do head -c $(( (i % 3 + 1) * 8192 - 100 )) /dev/urandom > f$i; done && for i in $(seq 2 2 " +
                  std::to_string(n) + "); do rm f$i; done && sync f* && echo ok")
                .out,
              "ok\n")
      << console();
  }
  // The lines of a that b does not hold (the first ten).
  static std::string differing(const std::string &a, const std::string &b)
  {
    std::string out;
    int n = 0;
    for (size_t at = 0; at < a.size() && n < 10;)
    {
      size_t end = a.find('\n', at);
      end = end == std::string::npos ? a.size() : end + 1;
      const std::string line = a.substr(at, end - at);
      if (b.find(line) == std::string::npos)
        out += line, n++;
      at = end;
    }
    return out;
  }
  // The progress lines of a run's output, checked: each " %3d %% complete
  // on <time>", the percentages of one pass strictly rising below 100.
  // How many there were (a quick pass prints none).
  static int checkProgressLines(const std::string &out)
  {
    int n = 0, last = -1;
    for (size_t at = 0; at < out.size();)
    {
      size_t end = out.find('\n', at);
      end = end == std::string::npos ? out.size() : end;
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      if (line.rfind("Processing Pass ", 0) == 0)
        last = -1;
      if (line.find("% complete on ") == std::string::npos)
        continue;
      int pct = -1, used = 0;
      EXPECT_EQ(sscanf(line.c_str(), "%3d %% complete on %n", &pct, &used), 1) << line;
      EXPECT_TRUE(line.size() >= 4 && line[0] == ' ' && line.substr(4, 15) == " % complete on ") << line;
      EXPECT_GT(used, 0) << line;
      EXPECT_LT(static_cast<size_t>(used), line.size()) << "no time: " << line;
      EXPECT_GT(pct, last) << line;
      EXPECT_LT(pct, 100) << line;
      last = pct;
      n++;
    }
    return n;
  }
  // The sums of the disk files.
  std::string diskSums()
  {
    std::string cmd = "sha256sum";
    for (const std::string &d : diskFiles)
      cmd += " " + dir + "/" + d;
    return runCommand(cmd).out;
  }
  // Whether the thread dump shows thread `name` waiting for `reason`
  // (within its own lines, indented under its heading).
  static bool threadWaits(const std::string &dump, const std::string &name, const std::string &reason)
  {
    const size_t at = dump.find("\n    " + name + ": desc 0x");
    if (at == std::string::npos)
      return false;
    size_t end = at + 1;
    while ((end = dump.find("\n    ", end)) != std::string::npos && dump.compare(end + 5, 1, " ") == 0)
      end++;
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at).find(reason) != std::string::npos;
  }
  // One run of the metadata debugger on fs1.
  RunResult dbfs(const std::string &words)
  {
    return run("TZ=UTC LANG=C timeout 120 " + TestNode::bin("qxdbfs") + " fs1 " + words + " 2>&1");
  }
  // The block pointers inode `ino` holds on disk, as the debugger shows
  // them; empty when it shows none.
  std::string diskPointers(const std::string &ino)
  {
    const std::string out = dbfs("inode " + ino).out;
    const size_t at = out.find("Disk pointers:");
    return at == std::string::npos ? "" : out.substr(at);
  }
  // The inode numbers of the files left by fragment(), in the order of
  // their names' numbers (f1, f3, ...), in folder sub.
  std::vector<std::string> fragmentInodes(const std::string &sub)
  {
    std::vector<std::string> out;
    const std::string list =
        run("cd /brix/fs1/" + sub + " && ls f* | sort -t f -k 2 -n | xargs stat -c %i").out;
    for (size_t at = 0; at < list.size();)
    {
      size_t end = list.find('\n', at);
      end = end == std::string::npos ? list.size() : end;
      if (end > at)
        out.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // The sums of every file, by path.
  std::string allSums() { return run("cd /brix/fs1 && find . -type f | sort | xargs sha256sum").out; }
  // Those lines as a table: path, sum.
  static std::map<std::string, std::string> sumsByPath(const std::string &sums)
  {
    std::map<std::string, std::string> out;
    for (size_t at = 0; at < sums.size();)
    {
      size_t end = sums.find('\n', at);
      end = end == std::string::npos ? sums.size() : end;
      const std::string line = sums.substr(at, end - at);
      const size_t gap = line.find("  ");
      if (gap != std::string::npos)
        out[line.substr(gap + 2)] = line.substr(0, gap);
      at = end + 1;
    }
    return out;
  }
};

// The option table: usage errors and their exit statuses.
TEST_F(FuseDefragTest, OptionsAreCheckedBeforeAnythingRuns)
{
  struct Case
  {
    std::string args;
    int rc;
    std::string text;
  } cases[] = {
    {"", 19, "Device argument is missing."},
    {"fs1 -x", 22, "Option '-x' is incorrect."},
    {"fs1 word", 22, "Misplaced or incorrect parameter 'word'."},
    {"fs1 -u 101", 34, "101"},
    {"fs1 -u abc", 22, "abc"},
    {"fs1 -i -i", 22, "-i"},
    {"fs1 -u", 22, "-u"},
  };
  for (const Case &c : cases)
  {
    RunResult r = defrag(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << ": " << r.out;
    EXPECT_TRUE(r.contains(c.text)) << c.args << ": " << r.out;
    EXPECT_EQ(c.args == "fs1 -u 101" || c.args == "fs1 -u abc", !r.contains("Usage: qxdefragfs Device [-i] [-u BlkUtilPct] [-v]"))
      << c.args << ": " << r.out;
    EXPECT_FALSE(r.contains("inodes:")) << c.args << ": " << r.out;
  }
  RunResult none = defrag("nosuchfs -i");
  EXPECT_EQ(none.rc, 19) << none.out;
}

// -i prints the per-disk table of a thinned-out file system: blocks
// partly used, so the utilisation is below 100; "-ixyz" is -i, and with
// -u as well only the report is printed.
TEST_F(FuseDefragTest, TheReportShowsEachDisksUtilisation)
{
  ASSERT_NO_FATAL_FAILURE(fragment());
  for (const std::string args : {"fs1 -i", "fs1 -ixyz", "fs1 -i -u 50"})
  {
    RunResult r = defrag(args);
    ASSERT_EQ(r.rc, 0) << args << ": " << r.out << console();
    EXPECT_TRUE(r.contains("\"fs1\" ")) << r.out;
    EXPECT_TRUE(r.contains(" inodes:    ")) << r.out;
    EXPECT_TRUE(r.contains("name          in nSubblk   blocks   fragments free blk blk util\n")) << r.out;
    EXPECT_TRUE(r.contains("(total)")) << r.out;
    std::map<std::string, long long> sizes;
    const std::string want = expectedFragmentationReport(r.out, "fs1", &sizes);
    EXPECT_TRUE(holdsLines(r.out, want)) << "want:\n" << want << "got:\n" << r.out;
    EXPECT_EQ(sizes.size(), 2u) << r.out;
    EXPECT_FALSE(r.contains("target utilization")) << r.out;
    EXPECT_FALSE(r.contains("Start processing")) << r.out;
    // The disk's row: name, size, free in full blocks, free in fragments,
    // % free blocks, utilisation below 100 since half the files went.
    const size_t at = r.out.find("\nd1 ");
    ASSERT_NE(at, std::string::npos) << r.out;
    long long S = 0, F = 0, G = 0;
    double pct = 0, util = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "\nd1 %lld %lld %lld %lf %lf", &S, &F, &G, &pct, &util), 5) << r.out;
    EXPECT_GT(S, F) << r.out;
    EXPECT_GT(G, 0) << r.out;
    EXPECT_LT(util, 100.0) << r.out;
    EXPECT_GT(util, 0.0) << r.out;
  }
}

// A target the file system has reached: the message, the report, and not
// a byte of the disks written by the run.
TEST_F(FuseDefragTest, AReachedTargetMovesNothing)
{
  ASSERT_NO_FATAL_FAILURE(fragment());
  // The daemon's own writes settled first: what the mount's files left
  // to write, and a run's figures' refresh.
  ASSERT_EQ(defrag("fs1 -u 0").rc, 0);
  const std::string disks = diskSums();
  RunResult r = defrag("fs1 -u 0");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("The system has achieved the target utilization percentage: ")) << r.out;
  EXPECT_TRUE(r.contains(" inodes:    ")) << r.out;
  EXPECT_FALSE(r.contains("Start processing")) << r.out;
  EXPECT_EQ(diskSums(), disks);
  // -v describes the run first.
  RunResult v = defrag("fs1 -v -u 0");
  EXPECT_EQ(v.rc, 0) << v.out;
  EXPECT_TRUE(v.contains("[0] fgid=")) << v.out;
  EXPECT_TRUE(v.contains("SG DESCRIPTOR: nReservedInodes ")) << v.out;
  EXPECT_TRUE(v.contains("nSubblkBlk = 32, nSubblkRegion = ")) << v.out;
  // Line for line: the description, then the fragmentation report.
  std::map<std::string, long long> sizes;
  const std::string report = expectedFragmentationReport(v.out, "fs1", &sizes);
  const std::string want = expectedDescription(v.out, sizes) + report;
  EXPECT_EQ(sizes.size(), 2u) << v.out;
  EXPECT_TRUE(holdsLines(v.out, want)) << "want:\n" << want << "got:\n" << v.out;
  EXPECT_TRUE(v.contains("The system has achieved the target utilization percentage: ")) << v.out;
}

// A full run over thinned-out small files: blocks freed and the
// utilisation raised on the disks, every file reading the same after a
// mount again, and the check finding the file system clean.
TEST_F(FuseDefragTest, ARunFreesBlocksAndEveryFileReadsTheSame)
{
  // More partly used blocks than a pass holds plates (16 a disk).
  ASSERT_NO_FATAL_FAILURE(fragment(4000));
  const std::string before = sums();
  ASSERT_FALSE(before.empty());
  std::map<std::string, long long> sizes;
  const RunResult i = defrag("fs1 -i");
  ASSERT_TRUE(holdsLines(i.out, expectedFragmentationReport(i.out, "fs1", &sizes))) << i.out;
  RunResult r = defrag("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("Start processing: iteration 1\n")) << r.out;
  // The results line for line, its percentages over the disks' sizes.
  const std::string results = expectedResults(r.out, sizes);
  EXPECT_TRUE(holdsLines(r.out, results)) << "want:\n" << results << "got:\n" << r.out;
  EXPECT_EQ(countOf(results, "\n"), 6u + sizes.size() + 3u) << results;
  EXPECT_TRUE(r.contains("Processing Pass 1 of 1\nDisk Name: ")) << r.out;
  (void)checkProgressLines(r.out);
  long long freed = 0;
  for (const std::string disk : {"d1", "d2"})
  {
    Row row;
    ASSERT_TRUE(resultsRow(r.out, disk, &row)) << r.out;
    EXPECT_EQ(row.freed, (row.Fa - row.Fb) / 32) << disk << "\n" << r.out;
    EXPECT_GE(row.ua, row.ub) << disk << "\n" << r.out;
    freed += row.freed;
  }
  EXPECT_GT(freed, 0) << r.out;
  EXPECT_EQ(sums(), before);
  ASSERT_EQ(unmount(), "") << console();
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out << console();
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(sums(), before);
}

// A file the SAN file-sharing service holds locked is skipped with its
// line, and the run goes on with the rest: that service is not built, so
// the test makes the first file's open answer as its lock would.  The
// line names a file of the file system, the run ends with its results,
// and every file reads the same.
TEST_F(FuseDefragTest, AFileLockedByTheSanServiceIsSkipped)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment(400));
  const std::string before = sums();
  RunResult t = node->armTrigger("defragInodeFluxarLocked 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  RunResult r = defrag("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string tail = " is locked by Fluxar. Skip it.\n";
  const size_t at = r.out.find(tail);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(tail, at + 1), std::string::npos) << r.out;
  const size_t line = r.out.rfind("\n", at) + 1;
  const std::string head = "        inode ";
  ASSERT_EQ(r.out.compare(line, head.size(), head), 0) << r.out.substr(line, at + tail.size() - line);
  const std::string ino = r.out.substr(line + head.size(), at - line - head.size());
  ASSERT_EQ(ino.find_first_not_of("0123456789"), std::string::npos) << ino;
  EXPECT_NE(run("find /brix/fs1 -inum " + ino).out, "") << ino;
  // Whether the rest moved anything is the run's own business (a run
  // now and then finds nothing to move right after the writes): it went
  // on to its results.
  for (const std::string disk : {"d1", "d2"})
  {
    Row row;
    EXPECT_TRUE(resultsRow(r.out, disk, &row)) << r.out;
  }
  EXPECT_EQ(sums(), before);
}

// A file whose cached state says SAN clients hold its block map (put
// there by a test command: nothing else makes that state yet) is opened
// and then skipped with its line, and only that file; the run goes on to
// its results and every file reads the same.
TEST_F(FuseDefragTest, AFileSanClientsHoldIsSkippedAfterItsOpen)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment(400));
  const std::string before = sums();
  std::string ino = run("stat -c %i /brix/fs1/f1").out;
  ino = ino.substr(0, ino.find('\n'));
  ASSERT_FALSE(ino.empty());
  // Held open, so that the file and its state stay cached.
  const std::string pid = run("sleep 100000 < /brix/fs1/f1 > /dev/null 2>&1 & echo $!").out;
  ASSERT_NE(atoi(pid.c_str()), 0) << pid;
  const std::shared_ptr<void> reader(nullptr, [&](void *) { (void)run("kill " + pid.substr(0, pid.find('\n'))); });
  const std::string answer = "sanstate: fs1 ino " + ino + " state ";
  RunResult t = debugTest("sanstate fs1 " + ino + " 2", answer + "2: err 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out << console();
  RunResult r = defrag("fs1");
  ASSERT_EQ(debugTest("sanstate fs1 " + ino + " 0", answer + "0: err 0").rc, 0) << console();
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string line = "\n        inode " + ino + " is locked by Fluxar. Skip it.\n";
  const size_t at = r.out.find(line);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(countOf(r.out, " is locked by Fluxar. Skip it.\n"), 1u) << r.out;
  for (const std::string disk : {"d1", "d2"})
  {
    Row row;
    EXPECT_TRUE(resultsRow(r.out, disk, &row)) << r.out;
  }
  EXPECT_EQ(sums(), before);
}

// The daemon killed at each of the points of a move (after the
// destination's reservation, the file's block map change, the old
// space's free, a file's step that moved blocks, before the run settles
// the frees left queued, the end of a file): after the restart and
// the log's replay every file reads the same, and the check finds the
// file system clean (no destination left taken by no file).
TEST_F(FuseDefragTest, AKillDuringARunLosesNothing)
{
  std::vector<const char *> points = {"DiskAddrChangeForceAndKill", "defragBufferAfterupdateDataBlockDiskAddr",
                                      "defragBufferAfterdeallocBlock", "defragFile_after", "defragInode_done"};
#ifdef KOVA_TEST_HOOKS
  // The map change on disk before the kill: the replay has the move.
  points.push_back("defragBufferChangeForceAndKill");
#endif
  for (const char *point : points)
  {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(fragment(1200, point));
    const std::string before = allSums();
    RunResult t = node->armTrigger(std::string(point) + " 0");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(t.rc, 0) << t.out;
    RunResult r = defrag("fs1");
    EXPECT_NE(r.rc, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << r.out << console();
    ASSERT_NO_FATAL_FAILURE(killAndRemount());
    EXPECT_EQ(differing(allSums(), before), "");
    ASSERT_EQ(unmount(), "") << console();
    RunResult c = check();
    EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
    EXPECT_TRUE(has(c.out, "File system is clean.\n"));
    ASSERT_EQ(mount("fs1").rc, 0) << console();
  }
}

// A kill between a move's reservation of its destination and the block
// map change that names it, the log forced there (as another thread's
// fsync may force it): the destination was taken in memory only, its
// allocation logged with the change, so after the restart and the log's
// replay it is free again, every file reads from its old place, and the
// check finds no space taken by no file.
TEST_F(FuseDefragTest, AKillBetweenADestinationsReservationAndItsChangeLeavesItFree)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment(1200));
  const std::string before = allSums();
  RunResult t = node->armTrigger("holdAddrChangeAfterNewSpace 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_EQ(run("(timeout 300 " + TestNode::bin("qxdefragfs") +
                " fs1 > /var/brix/run.out 2>&1; echo rc=$? >> /var/brix/run.out) < /dev/null > /dev/null 2>&1 &")
              .rc,
            0);
  const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads 2>&1";
  std::string held;
  // The run's own move held (another change held first waits there too).
  const auto moveHeld = [&] { return threadWaits(held, "qxdefragfs command", "holdAddrChangeAfterNewSpace trigger"); };
  ASSERT_TRUE(eventually([&] {
    held = run(dump).out;
    return moveHeld() || has(node->readVar("run.out"), "rc=");
  })) << held << console();
  ASSERT_TRUE(moveHeld()) << node->readVar("run.out") << held;
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_EQ(differing(allSums(), before), "");
  ASSERT_EQ(unmount(), "") << console();
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 600);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(allSums(), before);
}

// A block written after its file's move found the last block (its buffer
// dirty in new space not yet committed) moves from that new space, and
// the change replaces the committed place.  Each file the run holds there
// is grown by a subblock, until a move of such a block kills the daemon
// with the change forced: after the restart and the log's replay the
// replaced place is free (freed with the change, not left to the
// deallocation queue), every file reads its old bytes or, where it was
// grown, those with the appended ones, and the check finds the file
// system clean.
TEST_F(FuseDefragTest, AKillAfterAMoveFromNewSpaceLeavesTheReplacedPlaceFree)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment(1200, "w"));
  const std::map<std::string, std::string> before = sumsByPath(allSums());
  RunResult t = node->armTrigger("defragBufferReplacedForceAndKill 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_EQ(node->armTrigger("defragInodeHold 0").rc, 0);
  ASSERT_EQ(run("(timeout 600 " + TestNode::bin("qxdefragfs") +
                " fs1 > /var/brix/run.out 2>&1; echo rc=$? >> /var/brix/run.out) < /dev/null > /dev/null 2>&1 &")
              .rc,
            0);
  const std::string heldLine = " held before its open\n";
  const std::string more = "yes a | tr -d \"\\n\" | head -c 8192";
  std::map<std::string, std::string> grown;  // path: the sum with the appended bytes
  size_t holds = 0;
  bool died = false;
  while (!died)
  {
    std::string out;
    ASSERT_TRUE(eventually([&] {
      out = node->readVar("brixd.err");
      died = has(out, "Trigger point ") || kill(daemon, 0) != 0;
      return died || countOf(out, heldLine) > holds || has(node->readVar("run.out"), "rc=");
    })) << console() << node->readVar("run.out")
        << run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads 2>&1").out;
    if (died || countOf(out, heldLine) <= holds)
      break;
    holds = countOf(out, heldLine);
    const size_t at = out.rfind("defragInode: inode ");
    ASSERT_NE(at, std::string::npos) << out;
    const long inode = atol(out.c_str() + at + 19);
    std::string path = run("find /brix/fs1/w -maxdepth 1 -type f -inum " + std::to_string(inode)).out;
    if (!path.empty() && path.back() == '\n')
      path.pop_back();
    if (!path.empty())
    {
      const std::string sum = run("(cat " + path + "; " + more + ") | sha256sum").out;
      ASSERT_EQ(run(more + " >> " + path + " && echo ok").out, "ok\n") << console();
      grown["./" + path.substr(10)] = sum.substr(0, sum.find(' '));
    }
    ASSERT_EQ(node->armTrigger("defragInodeRelease 0").rc, 0);
  }
  ASSERT_TRUE(died) << node->readVar("run.out") << console();
  ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << console();
  EXPECT_TRUE(has(node->readVar("brixd.err"), "Trigger point defragBufferReplacedForceAndKill reached"))
    << node->readVar("brixd.err");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  const std::map<std::string, std::string> after = sumsByPath(allSums());
  for (const auto &[path, sum] : before)
  {
    const auto now = after.find(path);
    ASSERT_NE(now, after.end()) << path;
    const auto g = grown.find(path);
    EXPECT_TRUE(now->second == sum || (g != grown.end() && now->second == g->second)) << path;
  }
  EXPECT_EQ(after.size(), before.size());
  ASSERT_EQ(unmount(), "") << console();
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 600);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
}

// Files with indirect blocks among thinned-out small ones: the daemon
// killed once a moved indirect block's pointer change is logged and the
// log forced, before its old space is freed.  After the restart and the
// log's replay every file reads the same and the check finds no block
// both free and named (the destination's allocation went with the
// change) and none taken by no file.
TEST_F(FuseDefragTest, AKillAfterAnIndirectBlocksMoveLosesNothing)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment(1200, "i"));
  ASSERT_EQ(run("cd /brix/fs1/i && for i in 1 2 3; do head -c 12582912 /dev/urandom > b$i && sync b$i; done && "
                "echo ok")
              .out,
            "ok\n")
    << console();
  const std::string before = allSums();
  RunResult t = node->armTrigger("defragIndirectForceAndKill 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  RunResult r = defrag("fs1");
  ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << r.out << console();
  EXPECT_TRUE(has(node->readVar("brixd.err"), "Trigger point defragIndirectForceAndKill reached"))
    << node->readVar("brixd.err");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_EQ(differing(allSums(), before), "");
  ASSERT_EQ(unmount(), "") << console();
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 600);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
}

// A run held at its pass: the run-permission table refuses a second run,
// and -i, with 16 before either reaches the run's registration (its 56
// and "already in progress" answer a registration made without the
// permission); released, the first run ends well.  Held past the
// progress interval (the scan's start is noted before the hold), its
// first file prints a progress line.
TEST_F(FuseDefragTest, ASecondRunWhileOneRunsIsRefused)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment());
  RunResult t = node->armTrigger("defragPassHold 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_EQ(run("(timeout 120 " + TestNode::bin("qxdefragfs") +
                " fs1 > /var/brix/first.out 2>&1; echo rc=$? >> /var/brix/first.out) < /dev/null > /dev/null 2>&1 &")
              .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(node->readVar("first.out"), "Processing Pass 1 of 1"); }))
    << node->readVar("first.out") << console();
  // Not a wait for the daemon: the 3-second interval of the progress
  // lines is the input here; a busier machine only holds the scan longer.
  const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (const std::string args : {"fs1", "fs1 -i", "fs1 -u 99"})
  {
    RunResult r = defrag(args);
    EXPECT_EQ(r.rc, 16) << args << ": " << r.out;
    EXPECT_TRUE(r.contains("Terminating because conflicting program qxdefragfs is running.")) << args << ": " << r.out;
    EXPECT_FALSE(r.contains("Start processing")) << args << ": " << r.out;
  }
  std::this_thread::sleep_until(heldUntil);
  (void)node->armTrigger("defragPassHold -1");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("first.out"), "rc="); })) << console();
  const std::string first = node->readVar("first.out");
  EXPECT_TRUE(has(first, "rc=0\n")) << first;
  EXPECT_GE(checkProgressLines(first), 1) << first;
  // The first file after the hold prints it, before anything else.
  const size_t afterHeader = first.find("Disk Name: d1 d2 \n");
  ASSERT_NE(afterHeader, std::string::npos) << first;
  EXPECT_EQ(first.substr(afterHeader + 18 + 4, 15), " % complete on ") << first;
}

// Files removed while the run holds before their open, a new file
// written after each: the step passes over the deleted inode, the run
// goes on and ends well, every other file and every new one reads what
// it held, and the check finds the file system clean.  (The new files
// take fresh inode numbers, so no generation differs here.)
TEST_F(FuseDefragTest, FilesRemovedBeforeTheirOpenArePassedOver)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment(1200, "w"));
  RunResult t = node->armTrigger("defragInodeHold 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_EQ(run("(timeout 600 " + TestNode::bin("qxdefragfs") +
                " fs1 > /var/brix/run.out 2>&1; echo rc=$? >> /var/brix/run.out) < /dev/null > /dev/null 2>&1 &")
              .rc,
            0);
  const std::string heldLine = " held before its open\n";
  size_t holds = 0;
  int replaced = 0;
  for (int k = 0; k < 4; k++)
  {
    std::string err;
    ASSERT_TRUE(eventually([&] {
      err = node->readVar("brixd.err");
      return countOf(err, heldLine) > holds || has(node->readVar("run.out"), "rc=");
    })) << console() << node->readVar("run.out");
    if (countOf(err, heldLine) <= holds)
      break;
    holds = countOf(err, heldLine);
    const size_t at = err.rfind("defragInode: inode ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string inode = std::to_string(atol(err.c_str() + at + 19));
    std::string path = run("find /brix/fs1/w -maxdepth 1 -type f -inum " + inode).out;
    if (!path.empty() && path.back() == '\n')
      path.pop_back();
    if (!path.empty())
    {
      ASSERT_EQ(run("rm " + path + " && head -c 20000 /dev/urandom > /brix/fs1/w/new" + std::to_string(k) +
                    " && sync /brix/fs1/w/new" + std::to_string(k) + " && echo ok")
                  .out,
                "ok\n")
        << console();
      replaced++;
    }
    ASSERT_EQ(node->armTrigger("defragInodeRelease 0").rc, 0);
  }
  // The sums of what is there now: the files left and the new ones.
  const std::map<std::string, std::string> before = sumsByPath(allSums());
  ASSERT_EQ(node->armTrigger("defragInodeHold -1").rc, 0);
  ASSERT_TRUE(eventually([&] { return has(node->readVar("run.out"), "rc="); })) << console();
  const std::string out = node->readVar("run.out");
  EXPECT_TRUE(has(out, "rc=0\n")) << out;
  EXPECT_GT(replaced, 0) << out;
  EXPECT_EQ(sumsByPath(allSums()), before);
  ASSERT_EQ(unmount(), "") << console();
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out << console();
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out;
}

// Files whose inode images on disk fail their check (the checksum made
// wrong with fs1 unmounted): the scan passes each over without opening
// it (an open would refuse the image too), the run goes on, moves the
// other files' fragments and ends well; the damaged inodes keep their
// blocks where they were.  Their checksums made good again, every file
// reads the same and the check finds fs1 clean.
TEST_F(FuseDefragTest, InodesWhoseImagesFailTheirCheckArePassedOver)
{
  // More partly used blocks than a pass holds plates (16 a disk).
  ASSERT_NO_FATAL_FAILURE(fragment(2000, "w"));
  const std::string before = allSums();
  const std::vector<std::string> inodes = fragmentInodes("w");
  ASSERT_GE(inodes.size(), 1000u);
  ASSERT_EQ(unmount(), "") << console();
  // Every 50th of the first half: fragments the run would move among
  // them, and files after them that it moves too.
  std::map<std::string, std::string> pointers;
  for (size_t k = 0; k < inodes.size() / 2; k += 50)
  {
    pointers[inodes[k]] = diskPointers(inodes[k]);
    ASSERT_NE(pointers[inodes[k]], "") << dbfs("inode " + inodes[k]).out;
    RunResult p = dbfs("patch inode " + inodes[k] + " cksm zero");
    ASSERT_TRUE(has(p.out, "to 0x0\n")) << p.out;
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  RunResult r = defrag("fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  long long freed = 0;
  for (const std::string disk : {"d1", "d2"})
  {
    Row row;
    EXPECT_TRUE(resultsRow(r.out, disk, &row)) << r.out;
    freed += row.freed;
  }
  EXPECT_GT(freed, 0) << r.out;
  EXPECT_EQ(kill(daemon, 0), 0);
  ASSERT_EQ(unmount(), "") << console();
  for (const auto &[ino, was] : pointers)
  {
    EXPECT_EQ(diskPointers(ino), was) << "inode " << ino;
    RunResult p = dbfs("patch inode " + ino + " cksm valid");
    EXPECT_TRUE(has(p.out, "Changing checksum from 0x0 to ")) << p.out;
  }
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 600);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(allSums(), before);
}

// The tool killed -9 while its run is held at the pass's start: the run
// ends without a word to anyone (the tool has gone), its registration
// goes with it, so that the next run starts and ends well, and the
// daemon goes on with every file as it was.
TEST_F(FuseDefragTest, ARunWhoseToolWentAwayEndsAndFreesItsRegistration)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment());
  const std::string before = sums();
  RunResult t = node->armTrigger("defragPassHold 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  // The tool's own pid, through the exec.
  ASSERT_EQ(run("sh -c \"echo \\$\\$ > /var/brix/tool.pid; exec " + TestNode::bin("qxdefragfs") +
                " fs1\" < /dev/null > /var/brix/first.out 2>&1 &")
              .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(node->readVar("first.out"), "Processing Pass 1 of 1"); }))
    << node->readVar("first.out") << console();
  const std::string pid = node->readVar("tool.pid");
  ASSERT_GT(atoi(pid.c_str()), 0) << pid;
  ASSERT_EQ(run("kill -9 " + pid.substr(0, pid.find('\n')) + " && echo ok").out, "ok\n");
  // -i is refused with 16 while the run is registered.
  RunResult i;
  EXPECT_TRUE(eventually([&] {
    i = defrag("fs1 -i");
    return i.rc != 16;
  })) << i.out << console();
  (void)node->armTrigger("defragPassHold -1");
  EXPECT_EQ(i.rc, 0) << i.out << console();
  std::map<std::string, long long> sizes;
  EXPECT_TRUE(holdsLines(i.out, expectedFragmentationReport(i.out, "fs1", &sizes))) << i.out;
  RunResult r = defrag("fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(holdsLines(r.out, expectedResults(r.out, sizes))) << r.out;
  EXPECT_EQ(sums(), before);
  EXPECT_EQ(console().find("Assert"), std::string::npos) << console();
  EXPECT_EQ(kill(daemon, 0), 0);
}

// fs1 unmounted here while a run is held at its pass's start: the next
// file's step finds no mounted file system, the pass ends with 208 (the
// tool's exit status 116, ESTALE, as that code is reported), nothing
// moved and the results say so; the daemon goes on, and fs1 mounts again
// with every file as it was.
TEST_F(FuseDefragTest, AnUnmountDuringARunEndsItAsStale)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(fragment());
  const std::string before = sums();
  RunResult t = node->armTrigger("defragPassHold 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_EQ(run("(timeout 300 " + TestNode::bin("qxdefragfs") +
                " fs1 > /var/brix/run.out 2>&1; echo rc=$? >> /var/brix/run.out) < /dev/null > /dev/null 2>&1 &")
              .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(node->readVar("run.out"), "Processing Pass 1 of 1"); }))
    << node->readVar("run.out") << console();
  RunResult u = run("timeout 60 umount /brix/fs1 2>&1");
  ASSERT_EQ(u.rc, 0) << u.out;
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  (void)node->armTrigger("defragPassHold -1");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("run.out"), "rc="); })) << console();
  const std::string out = node->readVar("run.out");
  EXPECT_TRUE(has(out, "rc=116\n")) << out;
  long long freed = 0;
  for (const std::string disk : {"d1", "d2"})
  {
    Row row;
    EXPECT_TRUE(resultsRow(out, disk, &row)) << out;
    freed += row.freed;
  }
  EXPECT_EQ(freed, 0) << out;
  EXPECT_EQ(kill(daemon, 0), 0);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(sums(), before);
}

// Not mounted on this node: 22, nothing printed but the reason.
TEST_F(FuseDefragTest, AFileSystemNotMountedHereIsRefused)
{
  ASSERT_EQ(unmount(), "") << console();
  for (const std::string args : {"fs1", "fs1 -i"})
  {
    RunResult r = defrag(args);
    EXPECT_EQ(r.rc, 22) << args << ": " << r.out << console();
    EXPECT_FALSE(r.contains("inodes:")) << r.out;
  }
}

// Data and metadata kept in two replicas, one on each disk (two failure
// groups): a move changes both replicas' places, each within its own
// disk.  The daemon killed at the points of a move, the log forced where
// the point says so: after the restart and the log's replay every file
// reads the same and the check finds neither space both free and named
// nor space taken by no file, so the change's record named the old
// places of every replica that moved.
class FuseDefragReplicatedTest : public FuseDefragTest
{
 protected:
  FuseDefragReplicatedTest()
  {
    diskDescs = "d1:file::1;d2:file::2";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
};

TEST_F(FuseDefragReplicatedTest, AKillDuringAMoveOfReplicatedBlocksLosesNothing)
{
  std::vector<const char *> points = {"DiskAddrChangeForceAndKill", "defragBufferAfterdeallocBlock"};
#ifdef KOVA_TEST_HOOKS
  points.push_back("defragBufferChangeForceAndKill");
#endif
  for (const char *point : points)
  {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(fragment(1200, point));
    const std::string before = allSums();
    RunResult t = node->armTrigger(std::string(point) + " 0");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(t.rc, 0) << t.out;
    RunResult r = defrag("fs1");
    EXPECT_NE(r.rc, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << r.out << console();
    EXPECT_TRUE(has(node->readVar("brixd.err"), std::string("Trigger point ") + point + " reached"))
      << node->readVar("brixd.err");
    ASSERT_NO_FATAL_FAILURE(killAndRemount());
    EXPECT_EQ(differing(allSums(), before), "");
    ASSERT_EQ(unmount(), "") << console();
    RunResult c = check();
    EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
    EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 600);
    ASSERT_EQ(mount("fs1").rc, 0) << console();
  }
  // A run to its end then moves the replicated blocks left.
  const std::string before = allSums();
  RunResult r = defrag("fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(allSums(), before);
  ASSERT_EQ(unmount(), "") << console();
  RunResult c = check();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 600);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 600);
}

}  // namespace
