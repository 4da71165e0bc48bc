// The DMAPI calls that walk many objects or many extents with a cookie
// the caller keeps, on fs1 made with DMAPI and mounted on three nodes,
// `dmtest serve` on node 2 answering the mount events: allocation
// information (data and hole runs of files written through the mount),
// the bulk scans of the whole file system and the directory scan, their
// refusals of bad input, and the calls of a file in data-shipping mode
// carried out by its metanode.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmScanTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmscan-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dms";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases + extraCfg));
    for (int i = 1; i <= 3; i++)
      listFs1(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" -z yes 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    r = run(2, "setsid " + TestNode::bin("dmtest") + " serve hsm-b continue > /var/brix/tmp/serve.log 2>&1 < /dev/null & echo $!");
    server = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] {
      return nodes[1]->readVar("tmp/serve.log").find("serve: session 0x") != std::string::npos;
    })) << nodes[1]->readVar("tmp/serve.log") << err(2);
    for (int i = 1; i <= 3; i++)
    {
      r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
    for (int i : {1, 2, 3})
    {
      const RunResult s = dmtest(i, "session create scan-" + std::to_string(i));
      const size_t at = s.out.find("dm_create_session: 0x");
      ASSERT_NE(at, std::string::npos) << s.out << err(i);
      sids[i] = s.out.substr(at + 19, s.out.find('\n', at) - at - 19);
    }
    std::smatch m;
    const std::string d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
    B = atoll(run(1, "stat -f -c %S /brix/fs1").out.c_str());
    ASSERT_GT(B, 1024);
  }
  void TearDown() override
  {
    if (server > 0)
      nodes[1]->signalProcess(server, SIGKILL);
    for (size_t i = 0; i < nodes.size(); i++)
      nodes[i]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    (void)system(("rm -rf " + dir).c_str());
  }
  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  RunResult dmtest(int i, const std::string &args)
  {
    return nodes[i - 1]->exec("timeout 120 " + TestNode::bin("dmtest") + " " + args);
  }
  // dd of `count` blocks of random bytes at block `seek` of the file.
  void writeBlocks(const std::string &path, int64_t seek, int64_t count, int i = 1)
  {
    const RunResult r = run(i, "dd if=/dev/urandom of=" + path + " bs=" + std::to_string(B) + " seek=" +
                                   std::to_string(seek) + " count=" + std::to_string(count) + " conv=notrunc 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  // The extents line of a data or hole run.
  static std::string ext(const char *kind, int64_t start, int64_t len)
  {
    return std::string("  ") + kind + " " + std::to_string(start) + " " + std::to_string(len) + "\n";
  }
  static std::string head(int r, int64_t offset, int count)
  {
    return "dm_get_allocinfo: " + std::to_string(r) + " offset " + std::to_string(offset) + " count " +
           std::to_string(count) + "\n";
  }
  // The inode numbers of the records a scan printed, and how often each.
  static std::map<std::string, int> recordInodes(const std::string &out)
  {
    std::map<std::string, int> seen;
    std::regex re("\n  ino ([0-9]+) ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      seen[(*it)[1].str()]++;
    return seen;
  }
  // The calls' result lines of a scan: "R length L cookie C".
  static std::vector<std::string> callLines(const std::string &out, const std::string &call)
  {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(call + ": ", 0) == 0)
        lines.push_back(l.substr(call.size() + 2));
    return lines;
  }
  // The generation of inode `ino` as the file dump of node i prints it.
  std::string generationOf(const std::string &ino, int i = 1)
  {
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink 1 genNum (0x[0-9A-F]+) "))) << d;
    return m.size() > 1 ? m[1].str() : "0";
  }
  std::string inodeOf(const std::string &path, int i = 1)
  {
    std::string s = run(i, "stat -c %i " + path).out;
    if (!s.empty())
      s.pop_back();
    return s;
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  void expectAllAlive()
  {
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
    }
  }

  std::string dir, fsId, extraCfg;
  std::map<int, std::string> sids;
  int server = 0;
  int64_t B = 0;
};

// Data and hole runs as the block map holds them once the file's dirty
// data was written: the runs from an offset inside a block, a walk that
// stops when the room is full and goes on from the offset it gave, holes
// over blocks no indirect block maps, and the refusals.
TEST_F(DmScanTest, AllocationInformationGivesTheFilesDataAndHoleRuns)
{
  const std::string f = "/brix/fs1/a";
  // Data in blocks 0 and 1, a hole in block 2: the size is 3 blocks.
  ASSERT_NO_FATAL_FAILURE(writeBlocks(f, 0, 2));
  ASSERT_EQ(run(1, "truncate -s " + std::to_string(3 * B) + " " + f).rc, 0);
  RunResult r = dmtest(1, "allocinfo " + f);
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("data", 0, 2 * B) + ext("hole", 2 * B, B)) << r.out << err(1);
  r = dmtest(1, "allocinfo " + f + " 100 8");
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("data", 100, 2 * B - 100) + ext("hole", 2 * B, B)) << r.out;
  // Three runs, room for one at a time: each call goes on where the last
  // extent ended, the last one says there is no more.
  const std::string g = "/brix/fs1/g";
  ASSERT_NO_FATAL_FAILURE(writeBlocks(g, 0, 1));
  ASSERT_NO_FATAL_FAILURE(writeBlocks(g, 4, 1));
  EXPECT_EQ(dmtest(1, "allocinfo " + g + " 0 1").out, head(1, B, 1) + ext("data", 0, B));
  EXPECT_EQ(dmtest(1, "allocinfo " + g + " " + std::to_string(B) + " 1").out, head(1, 4 * B, 1) + ext("hole", B, 3 * B));
  EXPECT_EQ(dmtest(1, "allocinfo " + g + " " + std::to_string(4 * B) + " 1").out, head(0, 0, 1) + ext("data", 4 * B, B));
  // From inside a hole block: the hole ends at the end of the last hole
  // block.
  r = dmtest(1, "allocinfo " + g + " " + std::to_string(B + 5) + " 8");
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("hole", B + 5, 3 * B - 5) + ext("data", 4 * B, B)) << r.out;
  // A short last block: the data ends at the size.
  const std::string s = "/brix/fs1/s";
  ASSERT_EQ(run(1, "head -c 1000 /dev/urandom > " + s).rc, 0);
  EXPECT_EQ(dmtest(1, "allocinfo " + s).out, head(0, 0, 1) + ext("data", 0, 1000));
  // An empty file, and an offset at or past the size: nothing.
  ASSERT_EQ(run(1, ": > /brix/fs1/e").rc, 0);
  EXPECT_EQ(dmtest(1, "allocinfo /brix/fs1/e").out, head(0, 0, 0));
  EXPECT_EQ(dmtest(1, "allocinfo " + s + " 1000 4").out, head(0, 0, 0));
  // Data far out: the blocks between lie under indirect blocks that were
  // never made.
  const std::string far = "/brix/fs1/far";
  ASSERT_NO_FATAL_FAILURE(writeBlocks(far, 0, 1));
  const int64_t farBlock = 20000;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(far, farBlock, 1));
  r = dmtest(1, "allocinfo " + far);
  EXPECT_EQ(r.out, head(0, 0, 3) + ext("data", 0, B) + ext("hole", B, (farBlock - 1) * B) +
                       ext("data", farBlock * B, B))
      << r.out;
  // Another node sees what node 1 wrote: its walk follows a flush there.
  EXPECT_EQ(dmtest(3, "allocinfo " + g).out,
            head(0, 0, 3) + ext("data", 0, B) + ext("hole", B, 3 * B) + ext("data", 4 * B, B));

  // Refusals: no room, room that overflows, a negative offset, a
  // directory.
  const struct
  {
    std::string args, want;
  } bad[] = {
      {g + " 0 0", "dm_get_allocinfo: error 22 "},
      {g + " 0 89478486", "dm_get_allocinfo: error 22 "},
      {g + " -1 4", "dm_get_allocinfo: error 22 "},
      {"/brix/fs1 0 4", "dm_get_allocinfo: error 22 "},
  };
  for (const auto &c : bad)
  {
    r = dmtest(1, "allocinfo " + c.args);
    EXPECT_TRUE(r.contains(c.want)) << c.args << "\n" << r.out;
  }
  expectAllAlive();
}

// Bulk scans in buffers of two records over a file system holding a
// directory of N files: every user file comes exactly once over the
// calls, in inode order, reserved files and removed ones never; bulk all
// carries one DM attribute a file.  The scans read the inodes on disk,
// so the files are written out first.
TEST_F(DmScanTest, BulkScansGiveEveryUserFileOnceInBuffersOfTwoRecords)
{
  const int N = 9;
  ASSERT_EQ(run(1, "mkdir /brix/fs1/d && for i in $(seq 1 " + std::to_string(N) +
                       "); do echo data$i > /brix/fs1/d/f$i; done && echo x > /brix/fs1/gone && rm /brix/fs1/gone && "
                       "find /brix/fs1 -xdev -exec sync {} +").rc,
            0);
  const std::string f3 = inodeOf("/brix/fs1/d/f3"), f5 = inodeOf("/brix/fs1/d/f5");
  const std::string gen3 = generationOf(f3), gen5 = generationOf(f5);
  const std::string file = "file " + sids[1] + " " + fsId + " ";
  EXPECT_TRUE(dmtest(1, file + f3 + " " + gen3 + " attr set _KOVAQA1 %1").contains(": 0\n"));
  EXPECT_TRUE(dmtest(1, file + f5 + " " + gen5 + " attr set name1 abc").contains(": 0\n"));
  ASSERT_EQ(run(1, "sync /brix/fs1/d/f3 /brix/fs1/d/f5").rc, 0);
  std::map<std::string, int> want;
  {
    std::istringstream in(run(1, "find /brix/fs1 -xdev -printf '%i\\n'").out);
    for (std::string l; std::getline(in, l);)
      want[l] = 1;
  }
  ASSERT_GE(want.size(), static_cast<size_t>(N + 2));

  // A record of bulk attributes with a handle: 128 + 16 bytes.
  const std::string two = std::to_string(144 + 144);
  RunResult r = dmtest(1, "bulk " + sids[1] + " " + fsId + " 0x1040 " + two);
  EXPECT_EQ(recordInodes(r.out), want) << r.out;
  std::vector<std::string> calls = callLines(r.out, "dm_get_bulkattr");
  ASSERT_FALSE(calls.empty()) << r.out;
  EXPECT_TRUE(std::regex_match(calls.back(), std::regex("0 length [0-9]+ cookie 0"))) << calls.back();
  for (size_t i = 0; i + 1 < calls.size(); i++)
    EXPECT_TRUE(std::regex_match(calls[i], std::regex("1 length 288 cookie [1-9][0-9]*"))) << i << " " << calls[i];
  EXPECT_EQ(calls.size(), (want.size() + 1) / 2 + (want.size() % 2 == 0 ? 1 : 0)) << r.out;
  // The same from another node, with every field the mask allows.
  r = dmtest(3, "bulk " + sids[3] + " " + fsId + " 0x165A 4096");
  EXPECT_EQ(recordInodes(r.out), want) << r.out;
  // A file's own stat fields: its size.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ino " + f3 + " mode [0-9]*100644 size 6 hlen 16 "))) << r.out;

  // Bulk all: the built-in attribute's byte, an ordinary value, length 0
  // where the file has none; the all-zero name gives none anywhere.
  r = dmtest(1, "bulk " + sids[1] + " " + fsId + " 0x1040 4096 -n _KOVAQA1");
  EXPECT_EQ(recordInodes(r.out), want) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ino " + f3 + " [^\n]* value 01\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ino " + f5 + " [^\n]* value \n"))) << r.out;
  r = dmtest(1, "bulk " + sids[1] + " " + fsId + " 0x1040 4096 -n name1");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ino " + f5 + " [^\n]* value 616263\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ino " + f3 + " [^\n]* value \n"))) << r.out;
  r = dmtest(1, "bulk " + sids[1] + " " + fsId + " 0x1040 4096 -z");
  EXPECT_FALSE(std::regex_search(r.out, std::regex(" value [0-9a-f]+\n"))) << r.out;
  EXPECT_EQ(recordInodes(r.out), want) << r.out;
  // Two bulk-all records of 144 + 16 bytes fill 320; the cookie goes on.
  r = dmtest(1, "bulk " + sids[1] + " " + fsId + " 0x40 320 -z -c -1");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("dm_get_bulkall: 1 length 320 cookie [1-9]"))) << r.out;

  // Cookies: 0 is the end; outside their range, a real token, a mask
  // outside the scans' bits, a buffer too small for one record.
  EXPECT_EQ(dmtest(1, "bulk " + sids[1] + " " + fsId + " 0x40 4096 -c 0").out,
            "dm_get_bulkattr: 0 length 0 cookie 0\n");
  const struct
  {
    std::string words, want;
  } bad[] = {
      {"0x40 4096 -c 0x7FFFFFFF", "dm_get_bulkattr: error 22 "},
      {"0x40 4096 -c 0x100000003", "dm_get_bulkattr: error 22 "},
      {"0x40 4096 -c -2", "dm_get_bulkattr: error 22 "},
      {"0x40 4096 -t real", "dm_get_bulkattr: error 22 "},
      {"0 4096", "dm_get_bulkattr: error 22 "},
      {"0x41 4096", "dm_get_bulkattr: error 22 "},
      {"0x40 4096 -n _KOVAQA1 -c 0x7FFFFFFF", "dm_get_bulkall: error 22 "},
      {"0x40 100 -c -1", "dm_get_bulkattr: 1 length 0 cookie "},
  };
  for (const auto &c : bad)
  {
    r = dmtest(1, "bulk " + sids[1] + " " + fsId + " " + c.words);
    EXPECT_TRUE(r.contains(c.want)) << c.words << "\n" << r.out;
  }
  EXPECT_TRUE(dmtest(1, "bulk " + sids[1] + " 0x12345:0x6789 0x40 4096").contains("dm_get_bulkattr: error 9 "));
  EXPECT_EQ(dmtest(1, "attrloc " + sids[1]).out, "dm_init_attrloc: 0 cookie -1\n");

  // The scans take no file lock: a file held by an exclusive right (its
  // DMAPI lock in xw) is listed as any other.
  const RunResult u = dmtest(1, "userevent " + sids[1] + " scan");
  const size_t at = u.out.find("dm_create_userevent: 0x");
  ASSERT_NE(at, std::string::npos) << u.out << err(1);
  const std::string token = u.out.substr(at + 21, 37);
  ASSERT_TRUE(dmtest(1, file + f3 + " " + gen3 + " -t " + token + " right request excl").contains(": 0\n"));
  r = dmtest(2, "bulk " + sids[2] + " " + fsId + " 0x1040 4096");
  EXPECT_EQ(recordInodes(r.out), want) << r.out;
  r = dmtest(2, "dirattrs " + sids[2] + " /brix/fs1/d 0x1040 4096");
  EXPECT_TRUE(r.contains("\n  ino " + f3 + " ")) << r.out;
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + token + " continue").contains(": 0"));
  expectAllAlive();
}

// A directory scan in buffers of two records: every entry once, "." and
// ".." included, each record's name with its NUL; a buffer too small for
// the first record, and one of no bytes, give the cookie back as it was.
TEST_F(DmScanTest, DirectoryScansGiveEachEntryOnceWithItsName)
{
  const int N = 7;
  ASSERT_EQ(run(1, "mkdir /brix/fs1/d && for i in $(seq 1 " + std::to_string(N) +
                       "); do echo data$i > /brix/fs1/d/f$i; done && sync /brix/fs1/d /brix/fs1/d/*").rc,
            0);
  std::map<std::string, int> want = {{".", 1}, {"..", 1}};
  for (int i = 1; i <= N; i++)
    want["f" + std::to_string(i)] = 1;
  const std::string d = "/brix/fs1/d";
  // ".": 128 + 16 + 2 bytes, at 152 ".." or a file's of 147 bytes.
  RunResult r = dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 300");
  std::map<std::string, int> names;
  std::regex re(" name ([^ ]+) namelen ([0-9]+)\n");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re); it != std::sregex_iterator(); ++it)
  {
    names[(*it)[1].str()]++;
    EXPECT_EQ(std::stoul((*it)[2].str()), (*it)[1].str().size() + 1) << (*it)[0].str();
  }
  EXPECT_EQ(names, want) << r.out;
  std::vector<std::string> calls = callLines(r.out, "dm_get_dirattrs");
  ASSERT_GE(calls.size(), 2u) << r.out;
  EXPECT_EQ(calls.back(), "0 length 0 cookie 0") << r.out;
  for (size_t i = 0; i + 2 < calls.size(); i++)
    EXPECT_TRUE(std::regex_match(calls[i], std::regex("1 length 29[89] cookie [1-9][0-9]*"))) << i << " " << calls[i];
  // The stat fields of a file's record.
  r = dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 65536");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ino " + inodeOf(d + "/f3") + " mode [0-9]*100644 size 6 hlen 16 ")))
      << r.out;

  // Too small for the first record: the cookie stays -1; in the middle
  // of the directory it stays where it was; no bytes at all likewise.
  EXPECT_EQ(dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 100 -c -1").out,
            "dm_get_dirattrs: 1 length 0 cookie -1\n");
  EXPECT_EQ(dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 0 -c -1").out,
            "dm_get_dirattrs: 1 length 0 cookie -1\n");
  r = dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 300 -c -1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("dm_get_dirattrs: 1 length 29[89] cookie ([1-9][0-9]*)\n")))
      << r.out;
  const std::string mid = m[1].str();
  EXPECT_EQ(dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 100 -c " + mid).out,
            "dm_get_dirattrs: 1 length 0 cookie " + mid + "\n");
  EXPECT_EQ(dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 0 -c " + mid).out,
            "dm_get_dirattrs: 1 length 0 cookie " + mid + "\n");
  EXPECT_EQ(dmtest(1, "dirattrs " + sids[1] + " " + d + " 0x1040 300 -c 0").out,
            "dm_get_dirattrs: 0 length 0 cookie 0\n");
  // Refusals: a file, an invalid token, masks, cookies no listing gives
  // (a directory's offsets are 31-bit).
  const struct
  {
    std::string words, want;
  } bad[] = {
      {d + "/f1 0x1040 4096", "dm_get_dirattrs: error 22 "},
      {d + " 0x1040 4096 -t invalid", "dm_get_dirattrs: error 22 "},
      {d + " 0 4096", "dm_get_dirattrs: error 22 "},
      {d + " 0x10000 4096", "dm_get_dirattrs: error 22 "},
      {d + " 0x1040 4096 -c -5", "dm_get_dirattrs: error 22 "},
      {d + " 0x1040 4096 -c 0x100000000", "dm_get_dirattrs: error 22 "},
  };
  for (const auto &c : bad)
  {
    r = dmtest(1, "dirattrs " + sids[1] + " " + c.words);
    EXPECT_TRUE(r.contains(c.want)) << c.words << "\n" << r.out;
  }
  expectAllAlive();
}

class DmScanShipTest : public DmScanTest
{
 protected:
  DmScanShipTest() { extraCfg = "trace dmapi 3\n"; }
  // The trace lines of node i that hold `marker`.
  std::vector<std::string> traced(int i, const std::string &marker) { return nodes[i - 1]->traceTexts({marker}); }
};

// While a run ships a file's data only its metanode (node 3) may lock it
// for a change or a flush: the calls of node 2 go there whole (message
// 22) and come back with the metanode's answer, the allocation
// information's offset, count and extents, the region call's exact flag.
// A node that is no longer the metanode when the call reaches it sends
// the caller back to look again, which costs one more round; a change
// whose answer is lost is made again, to the same end.
TEST_F(DmScanShipTest, CallsOnAFileInDataShippingModeAreMadeByItsMetanode)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the run's state comes from a test command";
#endif
  const std::string f = "/brix/fs1/ship";
  ASSERT_NO_FATAL_FAILURE(writeBlocks(f, 0, 1, 3));
  ASSERT_EQ(run(3, "truncate -s " + std::to_string(2 * B) + " " + f).rc, 0);
  const std::string ino = inodeOf(f, 3), gen = generationOf(ino, 3);
  const std::string line = "dsrun: fs1 ino " + ino + " on: err ";
  run(3, "timeout 60 " + TestNode::bin("msgtool") + " debug test dsrun fs1 " + ino + " on 2>&1");
  ASSERT_TRUE(eventually([&] { return out(3).find(line) != std::string::npos; })) << out(3);
  ASSERT_NE(out(3).find(line + "0\n"), std::string::npos) << out(3);
  const std::string words = "file " + sids[2] + " " + fsId + " " + ino + " " + gen + " ";
  for (int i : {2, 3})
    ASSERT_EQ(nodes[i - 1]->admin("trace clear").rc, 0);

  // Room for 4 extents, 2 runs: offset 0, count 2.
  RunResult r = dmtest(2, words + "allocinfo 0 4");
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("data", 0, B) + ext("hole", B, B)) << r.out << err(2);
  r = dmtest(2, words + "region set 0:4096:read 8192:0:write");
  EXPECT_TRUE(r.contains("dm_set_region : 0 exact 1\n")) << r.out;
  r = dmtest(2, words + "fileattr set 0x80 0640 0 0 0 0 0 0");
  EXPECT_TRUE(r.contains("dm_set_fileattr 0x80: 0\n")) << r.out;
  r = dmtest(2, words + "attr set name1 abc");
  EXPECT_TRUE(r.contains("dm_set_dmattr name1: 0\n")) << r.out;
  // Each was sent to node 3 once and made there.
  for (const char *code : {"9", "62", "60", "58"})
  {
    const std::vector<std::string> sent = traced(2, std::string("dmLockOrShip: code ") + code + " to node ");
    ASSERT_EQ(sent.size(), 1u) << code;
    EXPECT_NE(sent[0].find(" err 0 again 0"), std::string::npos) << sent[0];
    EXPECT_EQ(traced(3, std::string("dmHandleDataShipFunction: code ") + code + " from node ").size(), 1u) << code;
  }
  EXPECT_EQ(run(1, "stat -c %a " + f).out, "640\n");
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + fsId + " " + ino + " " + gen + " region get 4")
                  .contains("dm_get_region : 0 count 2\n  0:4096:0x1\n  8192:0:0x2\n"));
  // The metanode's walk from an offset, and a room of one extent.
  EXPECT_EQ(dmtest(2, words + "allocinfo 100 1").out, head(1, B, 1) + ext("data", 100, B - 100));

  // The metanode moves between the query and the message: one more round.
  ASSERT_EQ(nodes[2]->armTrigger("dmShipNotMetanode 1").rc, 0);
  ASSERT_EQ(nodes[1]->admin("trace clear").rc, 0);
  r = dmtest(2, words + "attr set name2 xyz");
  EXPECT_TRUE(r.contains("dm_set_dmattr name2: 0\n")) << r.out;
  const std::vector<std::string> sends = traced(2, "dmLockOrShip: code 58 to node ");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].find(" again 1"), std::string::npos) << sends[0];
  EXPECT_NE(sends[1].find(" again 0"), std::string::npos) << sends[1];
  EXPECT_EQ(traced(2, "dmLockOrShip: code 58 inode " + ino + ": round 1, ").size(), 1u);
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + fsId + " " + ino + " " + gen + " attr get name2 16")
                  .contains("dm_get_dmattr name2: 0 length 3 value 78797a\n"));

  // The metanode makes the change and its answer is lost: the sender
  // sends the same absolute change again, which leaves what one made.
  ASSERT_EQ(nodes[2]->armTrigger("dmShipReplyLost 1").rc, 0);
  for (int i : {2, 3})
    ASSERT_EQ(nodes[i - 1]->admin("trace clear").rc, 0);
  r = dmtest(2, words + "region set 0:100:write");
  EXPECT_TRUE(r.contains("dm_set_region : 0 exact 1\n")) << r.out;
  EXPECT_EQ(traced(2, "dmLockOrShip: code 62 to node ").size(), 2u);
  EXPECT_EQ(traced(3, "dmHandleDataShipFunction: code 62 from node ").size(), 2u);
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + fsId + " " + ino + " " + gen + " region get 4")
                  .contains("dm_get_region : 0 count 1\n  0:100:0x2\n"));
  expectAllAlive();
}

}  // namespace
