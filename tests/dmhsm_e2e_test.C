// A file's data moved without the file system raising events: the
// invisible read and write and the probe and punch of holes through a
// FUSE mount of fs1 made with DMAPI, and `dmtest` as a storage manager
// that migrates a file's data out and brings it back when it is read.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

// fs1 with DMAPI mounted on every node; a serving session on node
// `serveNode` (its log tmp/serve.log there) holds the mount disposition
// and, once started, fs1's READ, WRITE and TRUNCATE dispositions (and
// DESTROY where asked).
class DmDataFixture : public ClusterTest
{
 protected:
  DmDataFixture(int n, int serveNode, std::string serveArgs, std::string events)
      : nNodes(n), serveNode(serveNode), serveArgs(std::move(serveArgs)), events(std::move(events))
  {
  }
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmhsm-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, nNodes));
    namePrefix = nNodes == 1 ? "dmi" : "dmh";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(nNodes, nNodes, std::string("dmapiEnable\n") + kFastLeases));
    for (int i = 1; i <= nNodes; i++)
      listFs1(i);
    for (int i = 1; i <= nNodes; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= nNodes; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" -z yes 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    ASSERT_NO_FATAL_FAILURE(serve());
    for (int i = 1; i <= nNodes; i++)
      ASSERT_NO_FATAL_FAILURE(mount(i, ""));
    const RunResult s = dmtest(1, "session create hsm-a");
    const size_t at = s.out.find("dm_create_session: 0x");
    ASSERT_NE(at, std::string::npos) << s.out << err(1);
    sid1 = s.out.substr(at + 19, s.out.find('\n', at) - at - 19);
    std::smatch m;
    const std::string d = dump(1);
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
    const RunResult set = dmtest(serveNode, "disp set " + serveSid + " " + fsId + " " + events);
    ASSERT_TRUE(set.contains("dm_set_disp fs: 0\n")) << set.out << err(serveNode);
    for (int i = 1; i <= nNodes; i++)
      ASSERT_TRUE(eventually([&] { return dump(i).find("TRUNCATE event: sessid") != std::string::npos; }))
          << i << "\n" << dump(i);
  }
  void TearDown() override
  {
    if (server > 0)
      nodes[serveNode - 1]->signalProcess(server, SIGKILL);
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
  // `dmtest data` on node i's file NAME of fs1.
  RunResult data(int i, const std::string &name, const std::string &args)
  {
    return dmtest(i, "data /brix/fs1/" + name + " " + args);
  }
  void mount(int i, const std::string &options)
  {
    RunResult r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1" + options + " 2>&1");
    ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
  }
  std::string dump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  std::string served() { return nodes[serveNode - 1]->readVar("tmp/serve.log"); }
  void serve()
  {
    RunResult r = run(serveNode, "mkdir -p /var/brix/tmp/store && mkfifo /var/brix/tmp/serve.in && setsid " +
                                     TestNode::bin("dmtest") + " serve " + serveArgs +
                                     " <> /var/brix/tmp/serve.in > /var/brix/tmp/serve.log 2>&1 & echo $!");
    server = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] {
      std::smatch m;
      const std::string log = served();
      if (!std::regex_search(log, m, std::regex("serve: session (0x[0-9a-f]+)\n")))
        return false;
      serveSid = m[1].str();
      return true;
    })) << served() << err(serveNode);
  }
  size_t count(const std::string &text, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      n++;
    return n;
  }
  std::string sum(int i, const std::string &path) { return run(i, "sha256sum < " + path + " | cut -c1-64").out; }
  // The dmtest words of the file NAME for `dmtest file`.
  std::string fileWords(const std::string &name)
  {
    std::string ino = run(1, "stat -c %i /brix/fs1/" + name).out;
    if (!ino.empty())
      ino.pop_back();
    std::smatch m;
    const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    EXPECT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink [0-9]+ genNum (0x[0-9A-F]+) ")))
        << d;
    return "file " + sid1 + " " + fsId + " " + ino + " " + m[1].str() + " ";
  }
  // A command on node i in the background: its output and exit code into
  // tmp/bg.out, "rc=N" last.
  void background(int i, const std::string &command)
  {
    run(i, "rm -f /var/brix/tmp/bg.out");
    run(i, "setsid sh -c '{ " + command + "; } > /var/brix/tmp/bg.part 2>&1; echo rc=$? >> /var/brix/tmp/bg.part; "
           "mv /var/brix/tmp/bg.part /var/brix/tmp/bg.out' < /dev/null > /dev/null 2>&1 &");
  }
  bool backgroundDone(int i) { return run(i, "test -e /var/brix/tmp/bg.out").rc == 0; }
  std::string backgroundOut(int i) { return nodes[i - 1]->readVar("tmp/bg.out"); }

  const int nNodes;
  const int serveNode;
  const std::string serveArgs;
  const std::string events;
  std::string dir;
  pid_t server = 0;
  std::string serveSid, sid1, fsId;
};

// One node; its serving session prints the events and takes answers on
// its pipe.
class DmInvisTest : public DmDataFixture
{
 protected:
  DmInvisTest() : DmDataFixture(1, 1, "hsm-b continue", "READ,WRITE,TRUNCATE") {}
  void answer(const std::string &token)
  {
    ASSERT_EQ(run(1, "echo 'answer " + token + " continue 0' > /var/brix/tmp/serve.in").rc, 0);
    ASSERT_TRUE(eventually([&] { return served().find("serve: answer " + token + ": 0\n") != std::string::npos; }))
        << served();
  }
  std::string times(const std::string &name) { return run(1, "stat -c '%x %y %z' /brix/fs1/" + name).out; }
};

// A round trip of 1 MiB: written and read back invisibly over a region
// that asks for reads and writes, the session hears nothing and the
// file's times stay; an ordinary read of the same file does ask.
TEST_F(DmInvisTest, AnInvisibleRoundTripRaisesNoEventAndLeavesTheTimes)
{
  ASSERT_EQ(run(1, "echo hello > /brix/fs1/f").rc, 0);
  ASSERT_TRUE(dmtest(1, fileWords("f") + "region set 0:0:read,write").contains("dm_set_region : 0")) << err(1);
  ASSERT_EQ(run(1, "head -c 1048576 /dev/urandom > /var/brix/tmp/src && echo ok").out, "ok\n");
  const std::string before = times("f");
  RunResult r = data(1, "f", "writefrom 0 /var/brix/tmp/src");
  EXPECT_EQ(r.out, "dm_write_invis from: 1048576\n") << err(1);
  r = data(1, "f", "readto 0 1048576 /var/brix/tmp/dst");
  EXPECT_EQ(r.out, "dm_read_invis to: 1048576\n") << err(1);
  EXPECT_EQ(sum(1, "/var/brix/tmp/dst"), sum(1, "/var/brix/tmp/src"));
  EXPECT_EQ(times("f"), before);
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/f").out, "1048576\n");
  // Synchronous (flags 1) is a write too; other flags are refused.
  EXPECT_EQ(data(1, "f", "call write 0 10 1").out, "dm_write_invis 0 10: 10\n");
  EXPECT_TRUE(data(1, "f", "call write 0 10 2").contains("dm_write_invis 0 10: error 22 ")) << err(1);
  EXPECT_EQ(times("f"), before);
  EXPECT_EQ(served().find("serve: READ"), std::string::npos) << served();
  EXPECT_EQ(served().find("serve: WRITE"), std::string::npos) << served();

  // The region does ask for an ordinary read.
  background(1, "sha256sum < /brix/fs1/f | cut -c1-64");
  ASSERT_TRUE(eventually([&] { return served().find("serve: READ token ") != std::string::npos; }))
      << served() << err(1);
  EXPECT_FALSE(backgroundDone(1)) << backgroundOut(1);
  std::set<std::string> answered;
  ASSERT_TRUE(eventually([&] {
    const std::string log = served();
    const std::regex re("serve: READ token (0x[0-9a-f:]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      if (answered.insert((*it)[1].str()).second)
        answer((*it)[1].str());
    return backgroundDone(1);
  })) << served();
  const std::string want = run(1, "{ printf wwwwwwwwww; tail -c +11 /var/brix/tmp/src; } | sha256sum | cut -c1-64").out;
  EXPECT_EQ(backgroundOut(1), want + "rc=0\n");
  // The ordinary read moves the access time the invisible one left.
  EXPECT_TRUE(eventually([&] { return times("f") != before; })) << before << times("f");
}

// The length, offset, flags, handle and token limits, the file's end, a
// caller's buffer that cannot take all of it, and a read-only mount.
TEST_F(DmInvisTest, TheLimitsOfTheInvisibleCalls)
{
  ASSERT_EQ(run(1, "head -c 100000 /dev/urandom > /brix/fs1/f && mkdir /brix/fs1/d").rc, 0);
  struct Case
  {
    const char *args;
    const char *want;
  } cases[] = {
      {"call read 0 0x80000000", "dm_read_invis 0 2147483648: error 22 "},
      {"call read 0 0x100000000", "dm_read_invis 0 4294967296: error 22 "},
      {"call read -1 1", "dm_read_invis -1 1: error 22 "},
      {"call write -1 1", "dm_write_invis -1 1: error 22 "},
      // A read to the end of the file is short, not refused.
      {"call read 0 0x7FFFFFFF", "dm_read_invis 0 2147483647: 100000\n"},
      {"call read 99990 100", "dm_read_invis 99990 100: 10\n"},
  };
  for (const Case &c : cases)
  {
    const RunResult r = data(1, "f", c.args);
    EXPECT_TRUE(r.contains(c.want)) << c.args << ": " << r.out << err(1);
  }
  // A write may end at the largest file size, not past it.
  ASSERT_EQ(run(1, "touch /brix/fs1/big").rc, 0);
  EXPECT_EQ(data(1, "big", "call write 4611686018427387903 1").out, "dm_write_invis 4611686018427387903 1: 1\n");
  EXPECT_TRUE(data(1, "big", "call write 4611686018427387904 1").contains(": error 27 "));
  EXPECT_TRUE(data(1, "big", "call write 4611686018427387900 8").contains(": error 27 "));
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/big").out, "4611686018427387904\n");
  // The constant handles, a file-system handle and DM_INVALID_TOKEN: 16
  // refusals.
  RunResult r = data(1, "f", "refusals");
  EXPECT_EQ(count(r.out, ": error 22 "), 16u) << r.out;
  // A caller's buffer of which only the first half can be read: what
  // reached the file is counted, and is there.
  EXPECT_EQ(data(1, "f", "partialwrite 4194304").out, "dm_write_invis partial 4194304 readable 2097152: 2097152\n");
  EXPECT_EQ(run(1, "head -c 2097152 /brix/fs1/f | tr -d p | wc -c").out, "0\n");
  // A token must hold the call's right: shared to read or probe,
  // exclusive to write or punch; the daemon's refusal is the answer.
  const Case rights[] = {
      {"token none call read 0 1", "dm_read_invis 0 1: error 13 "},
      {"token none probe 0 1", "dm_probe_hole 0 1: error 13 "},
      {"token shared call read 0 1", "dm_read_invis 0 1: 1\n"},
      {"token shared probe 0 1", "dm_probe_hole 0 1: 0 roff 0 rlen 1\n"},
      {"token shared call write 0 1", "dm_write_invis 0 1: error 13 "},
      {"token shared punch 0 1", "dm_punch_hole 0: error 13 "},
      {"token excl call write 0 1", "dm_write_invis 0 1: 1\n"},
      {"token excl punch 4096 4096", "dm_punch_hole 4096: 0\n"},
  };
  for (const Case &c : rights)
  {
    const RunResult t = data(1, "f", c.args);
    EXPECT_TRUE(t.contains(c.want)) << c.args << ": " << t.out << err(1);
  }
  // The file system's own files are no user's files: its allocation map
  // file, inode 4 and (in formats that have one) its allocation summary
  // file are not probed.
  std::smatch m;
  const std::string stripe = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
  ASSERT_TRUE(std::regex_search(stripe, m, std::regex("alloc map inode ([0-9]+) sum inode (-?[0-9]+)\n"))) << stripe;
  std::vector<std::string> reserved = {m[1].str(), "4"};
  if (atoi(m[2].str().c_str()) > 0)
    reserved.push_back(m[2].str());
  for (const std::string &ino : reserved)
    for (const char *gen : {"1", "0x01000000"})
    {
      r = data(1, "f", "inode " + ino + " " + gen + " probe 0 0");
      EXPECT_TRUE(r.contains("dm_probe_hole 0 0: error 9 ")) << ino << " " << gen << ": " << r.out;
    }
  // A directory is not a regular file.
  for (const char *args : {"call read 0 1", "call write 0 1", "probe 0 0", "punch 0 1"})
    EXPECT_TRUE(data(1, "d", args).contains(": error 22 ")) << args << ": " << data(1, "d", args).out;

  // A read-only mount: the write, probe and punch are refused, the read
  // goes on.
  ASSERT_EQ(run(1, "umount /brix/fs1").rc, 0);
  ASSERT_NO_FATAL_FAILURE(mount(1, " -o ro"));
  EXPECT_TRUE(data(1, "f", "call write 0 1").contains("dm_write_invis 0 1: error 30 ")) << err(1);
  EXPECT_TRUE(data(1, "f", "probe 0 1").contains("dm_probe_hole 0 1: error 30 "));
  EXPECT_TRUE(data(1, "f", "punch 0 1").contains("dm_punch_hole 0: error 30 "));
  EXPECT_EQ(data(1, "f", "readto 0 2097152 /var/brix/tmp/ro").out, "dm_read_invis to: 2097152\n");
  EXPECT_EQ(sum(1, "/var/brix/tmp/ro"), sum(1, "/brix/fs1/f"));
  EXPECT_EQ(data(1, "big", "readto 4611686018427387903 1 /var/brix/tmp/last").out, "dm_read_invis to: 1\n");
  EXPECT_EQ(run(1, "od -An -c /var/brix/tmp/last").out, "   w\n");
}

// Probe gives back the range a punch frees, within the file; a punch in
// the middle of a file reads as zeros there, gives its blocks back and
// leaves the size and the times, and raises no event over a region that
// asks for writes.
TEST_F(DmInvisTest, APunchedRangeReadsAsZerosAndGivesItsBlocksBack)
{
  ASSERT_EQ(run(1, "head -c 4194304 /dev/urandom > /var/brix/tmp/src && cp /var/brix/tmp/src /brix/fs1/p && sync "
                   "/brix/fs1/p && echo ok").out,
            "ok\n");
  // The region asks for writes, which a clear is: the punch must not.
  ASSERT_TRUE(dmtest(1, fileWords("p") + "region set 0:0:write").contains("dm_set_region : 0")) << err(1);
  EXPECT_EQ(data(1, "p", "probe 0 4194304").out, "dm_probe_hole 0 4194304: 0 roff 0 rlen 4194304\n");
  EXPECT_EQ(data(1, "p", "probe 4194304 0").out, "dm_probe_hole 4194304 0: 0 roff 4194304 rlen 0\n");
  EXPECT_TRUE(data(1, "p", "probe 0 4194305").contains("dm_probe_hole 0 4194305: error 7 "));
  EXPECT_TRUE(data(1, "p", "probe -1 1").contains(": error 22 "));
  EXPECT_TRUE(data(1, "p", "probe 0 0x8000000000000000").contains(": error 22 "));
  EXPECT_TRUE(data(1, "p", "punch -1 1").contains(": error 22 "));
  EXPECT_TRUE(data(1, "p", "punch 0 0x8000000000000000").contains(": error 22 "));
  // A caller's buffer that takes only the first half: the blocks that
  // reached it are counted.
  EXPECT_EQ(data(1, "p", "partial 4194304").out, "dm_read_invis partial 4194304 writable 2097152: 2097152\n");

  const std::string before = run(1, "stat -c '%s %x %y %z' /brix/fs1/p").out;
  const long blocks = atol(run(1, "stat -c %b /brix/fs1/p").out.c_str());
  EXPECT_EQ(data(1, "p", "punch 1048576 2097152").out, "dm_punch_hole 1048576: 0\n") << err(1);
  EXPECT_EQ(run(1, "stat -c '%s %x %y %z' /brix/fs1/p").out, before);
  EXPECT_TRUE(eventually([&] { return atol(run(1, "stat -c %b /brix/fs1/p").out.c_str()) <= blocks - 4096; }))
      << blocks << " " << run(1, "stat -c %b /brix/fs1/p").out;
  RunResult a = dmtest(1, "allocinfo /brix/fs1/p");
  EXPECT_TRUE(a.contains("  data 0 1048576\n  hole 1048576 2097152\n  data 3145728 1048576\n")) << a.out;
  const std::string want = run(1, "{ head -c 1048576 /var/brix/tmp/src; head -c 2097152 /dev/zero; "
                                  "tail -c 1048576 /var/brix/tmp/src; } | sha256sum | cut -c1-64").out;
  EXPECT_EQ(sum(1, "/brix/fs1/p"), want);
  EXPECT_EQ(data(1, "p", "readto 0 4194304 /var/brix/tmp/back").out, "dm_read_invis to: 4194304\n");
  EXPECT_EQ(sum(1, "/var/brix/tmp/back"), want);
  EXPECT_EQ(served().find("serve: WRITE"), std::string::npos) << served();
}

// Three nodes; `dmtest serve --recall` on node 2 with its store there.
class DmHsmTest : public DmDataFixture
{
 protected:
  DmHsmTest() : DmDataFixture(3, 2, "--recall /var/brix/tmp/store", "READ,WRITE,TRUNCATE,DESTROY") {}
  std::string store() { return run(2, "ls /var/brix/tmp/store").out; }
};

// 10 MiB of random bytes written on node 1, migrated on node 2: the file
// keeps its size but hardly a block; read on node 3 it waits until node
// 2 has brought the bytes back and then reads what was written, once;
// its removal takes the copy with it.
TEST_F(DmHsmTest, AMigratedFileIsRecalledWhenReadAndItsCopyGoesWithIt)
{
  ASSERT_EQ(run(1, "dd if=/dev/urandom of=/brix/fs1/big bs=1M count=10 2>/dev/null && echo ok").out, "ok\n");
  const std::string want = sum(1, "/brix/fs1/big");
  ASSERT_EQ(want.size(), 65u);
  ASSERT_TRUE(dmtest(1, "fseventlist " + sid1 + " " + fsId + " DESTROY").contains("dm_set_eventlist fs: 0\n"));

  RunResult r = dmtest(2, "migrate /brix/fs1/big /var/brix/tmp/store");
  ASSERT_TRUE(r.contains("migrate: /brix/fs1/big 10485760 bytes to /var/brix/tmp/store/")) << r.out << err(2);
  EXPECT_EQ(count(store(), "\n"), 1u) << store();
  // Migrated again, it would copy its holes over the copy: refused.
  const std::string copy = sum(2, "/var/brix/tmp/store/" + store().substr(0, store().find('\n')));
  r = dmtest(2, "migrate /brix/fs1/big /var/brix/tmp/store");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("migrate: /brix/fs1/big is migrated already\n")) << r.out;
  EXPECT_EQ(sum(2, "/var/brix/tmp/store/" + store().substr(0, store().find('\n'))), copy);
  EXPECT_EQ(copy, want);
  EXPECT_EQ(run(2, "stat -c %s /brix/fs1/big").out, "10485760\n");
  EXPECT_TRUE(eventually([&] { return atol(run(2, "du -k /brix/fs1/big").out.c_str()) < 1024; }))
      << run(2, "du -k /brix/fs1/big").out;
  EXPECT_EQ(served().find("serve: READ"), std::string::npos) << served();
  r = dmtest(3, "allocinfo /brix/fs1/big");
  EXPECT_TRUE(r.contains("  hole 0 10485760\n")) << r.out;
  EXPECT_EQ(served().find("serve: READ"), std::string::npos) << served();

  background(3, "sha256sum < /brix/fs1/big | cut -c1-64");
  ASSERT_TRUE(eventually([&] { return served().find("recall: 10485760 bytes from ") != std::string::npos; }))
      << served() << err(2) << err(3);
  EXPECT_TRUE(std::regex_search(served(), std::regex("serve: READ ino [0-9]+ offset 0 length [1-9]"))) << served();
  ASSERT_TRUE(eventually([&] { return backgroundDone(3); })) << served();
  EXPECT_EQ(backgroundOut(3), want + "rc=0\n");
  EXPECT_EQ(sum(3, "/brix/fs1/big"), want);
  EXPECT_EQ(count(served(), "serve: READ"), 1u) << served();
  EXPECT_GE(atol(run(1, "du -k /brix/fs1/big").out.c_str()), 10240);

  ASSERT_EQ(run(1, "rm /brix/fs1/big").rc, 0) << err(1);
  ASSERT_TRUE(eventually([&] { return served().find("serve: DESTROY ino ") != std::string::npos; })) << served();
  EXPECT_TRUE(eventually([&] { return store().empty(); })) << store() << served();
}

// A punch of a file that a process of another node has mapped is
// refused: the mapping would keep the punched bytes.
TEST_F(DmHsmTest, APunchOfAFileMappedOnAnotherNodeIsRefused)
{
  ASSERT_EQ(run(1, "head -c 1048576 /dev/urandom > /brix/fs1/m && echo ok").out, "ok\n");
  nodes[2]->writeVar("tmp/map.py", "import mmap, os, time\n"
                                   "fd = os.open('/brix/fs1/m', os.O_RDWR)\n"
                                   "m = mmap.mmap(fd, 1 << 20, flags=mmap.MAP_SHARED)\n"
                                   "x = m[0]\n"
                                   "open('/var/brix/tmp/mapped', 'w').close()\n"
                                   "while not os.path.exists('/var/brix/tmp/release'):\n"
                                   "    time.sleep(0.05)\n");
  background(3, "timeout 300 python3 /var/brix/tmp/map.py");
  ASSERT_TRUE(eventually([&] { return run(3, "test -e /var/brix/tmp/mapped").rc == 0 || backgroundDone(3); }))
      << backgroundOut(3);
  ASSERT_FALSE(backgroundDone(3)) << backgroundOut(3);
  EXPECT_TRUE(data(2, "m", "punch 0 4096").contains("dm_punch_hole 0: error 16 ")) << data(2, "m", "punch 0 4096").out;
  ASSERT_EQ(run(3, "touch /var/brix/tmp/release").rc, 0);
  ASSERT_TRUE(eventually([&] { return backgroundDone(3); })) << backgroundOut(3);
  EXPECT_TRUE(eventually([&] { return data(2, "m", "punch 0 4096").out == "dm_punch_hole 0: 0\n"; }))
      << data(2, "m", "punch 0 4096").out;
}

}  // namespace
