// The performance monitor's socket on one node with the real daemon: a
// client of the named socket sends request lines and reads the framed
// responses and the event lines of the file system's life.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"
#include "tests/support/MonClient.h"

namespace {

class BxpmonTest : public FuseFsTest
{
 protected:
  BxpmonTest() : FuseFsTest("bxpmon") {}
  std::string socketPath() { return node->varPath("bxpmon/bxpmonSocket"); }
};

TEST_F(BxpmonTest, TheNamedSocketAnswersRequestLines)
{
  struct stat st = {};
  ASSERT_EQ(stat(socketPath().c_str(), &st), 0) << console();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  c.send("bxpmon w\n");
  std::string got = c.waitFor("_response_ end\n");
  EXPECT_EQ(got.rfind("_event_ newconnection _node_ local_node\n_response_ begin bxpmon w\n_bxpmon::w_ _n_ ", 0), 0u)
    << got;
  EXPECT_TRUE(has(got, " _p_ 1191 _ns_ /var/brix/bxpmon/bxpmonSocket\n_response_ end\n")) << got;
  c.got.clear();

  struct Case
  {
    const char *request;
    std::vector<std::string> reply;
  };
  const Case cases[] = {
    {"get", {"_error_ 'object'"}},
    {"xyz", {"_error_ 'verb'"}},
    {"", {"_error_ 'verb'"}},
    {"test 5 2", {"xxxxx", "xxxxx"}},
    {"test 5000 1", {std::string(1022, 'x')}},
    {"bxpmon W", {"_error_ 'bad-command'"}},
    {"bxpmon v x", {"_error_ 'bad-command'"}},
    {"bxpmon ds f", {"_error_ 'bad-command'"}},
  };
  for (const Case &k : cases)
    EXPECT_EQ(c.ask(k.request), k.reply) << k.request;

  // The begin line echoes the request as it came, blanks and all.
  std::vector<std::string> cfg = c.ask("get   cfgmgr");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_TRUE(has(cfg[0], "_config_ _addr_ ") && has(cfg[0], " _port_ /var/brix/bxpmon/bxpmonSocket")) << cfg[0];

  // Requests without a line get no response at all: the next response
  // follows at once.
  c.send("test 0 1\ntmmonitor on\ntest 1 1\n");
  std::string next = c.waitFor("_response_ end\n");
  EXPECT_EQ(next, "_response_ begin test 1 1\nx\n_response_ end\n");
  c.got.clear();
  std::string dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump eventsExporter").out;
  EXPECT_TRUE(has(dump, "Token mgr events flow is active")) << dump;
  EXPECT_TRUE(has(dump, "  Connected to node local node via named socket\n")) << dump;

  std::vector<std::string> on = c.ask("bxpmon edpc");
  std::vector<std::string> again = c.ask("bxpmon edpc");
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(has(on[0], "_bxpmon::edpc_ ") && has(on[0], " _rc_ 0")) << on[0];
  EXPECT_TRUE(has(again[0], " _rc_ 1")) << again[0];
}

// A normal shut-down takes the socket file with it; a daemon killed
// leaves it for the next start to replace.
TEST_F(BxpmonTest, ANormalShutdownRemovesTheSocketFile)
{
  struct stat st = {};
  ASSERT_EQ(stat(socketPath().c_str(), &st), 0) << console();
  node->signalProcess(daemon, SIGTERM);
  // A daemon that shuts down ends its session with the host itself.
  ASSERT_TRUE(eventually([&] { return has(node->hostLog(), "ended its session"); })) << console() << node->hostLog();
  EXPECT_TRUE(has(node->readVar("brixd.err"), "Reason for shutdown: Normal shutdown")) << node->readVar("brixd.err");
  EXPECT_NE(stat(socketPath().c_str(), &st), 0);
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  EXPECT_TRUE(eventually([&] { return stat(socketPath().c_str(), &st) == 0; }));
}

TEST_F(BxpmonTest, LinesAreFramedAndClientsLimited)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  // Two lines in one segment run in order; a fragment of 600 bytes
  // without a newline is dropped, and what ends it runs as a line of its own.
  c.send("test 1 1\ntest 2 1\n");
  EXPECT_EQ(c.response("test 1 1"), std::vector<std::string>{"x"});
  EXPECT_EQ(c.response("test 2 1"), std::vector<std::string>{"xx"});
  auto cached = [&](int n) {
    return eventually([&] {
      return has(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump eventsExporter").out,
                 "  " + std::to_string(n) + " bytes presently in receiver cache\n");
    });
  };
  c.send(std::string(500, 'y'));
  ASSERT_TRUE(cached(500));
  c.send(std::string(100, 'y'));
  ASSERT_TRUE(cached(0));
  c.send("\ntest 3 1\n");
  EXPECT_EQ(c.response(""), std::vector<std::string>{"_error_ 'verb'"});
  EXPECT_EQ(c.response("test 3 1"), std::vector<std::string>{"xxx"});

  // Five clients at once; a sixth hears of itself and is closed.
  std::vector<std::unique_ptr<MonClient>> more;
  for (int i = 0; i < 4; i++)
  {
    more.push_back(std::make_unique<MonClient>(socketPath()));
    ASSERT_TRUE(more.back()->ok());
    more.back()->waitFor("_event_ newconnection");
  }
  MonClient sixth(socketPath());
  ASSERT_TRUE(sixth.ok());
  EXPECT_TRUE(eventually([&] { return !sixth.pump(); }));
  EXPECT_EQ(sixth.got, "_event_ newconnection _node_ local_node\n");
  EXPECT_EQ(c.ask("test 1 1"), std::vector<std::string>{"x"});
}

// The management objects of "get" on a node alone: it is the cluster
// manager, up, and manages what it mounts.
TEST_F(BxpmonTest, GetAnswersTheMountsTheManagersAndTheNodes)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  c.waitFor("_event_ newconnection");
  EXPECT_EQ(c.ask("get mountedFs"), std::vector<std::string>{"_event_ mountedFs _no_mounted_fs_"});
  std::vector<std::string> nodes = c.ask("get nodes");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(has(nodes[0], "_node_ _addr_ ") && has(nodes[0], " _index_ 0 ")) << nodes[0];
  EXPECT_TRUE(has(nodes[0], " _status_ 'up' _failures_ 0 _threadwait_ 0 _healthy_ 'yes' _diagnosis_ 'none'"))
      << nodes[0];
  EXPECT_TRUE(has(nodes[0], " _admin_ 'yes' ")) << nodes[0];

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(c.ask("get mountedFs"), std::vector<std::string>{"_event_ mountedFs _sg_ fs1"});
  std::vector<std::string> mgrs = c.ask("get sgmgrs");
  ASSERT_EQ(mgrs.size(), 1u);
  // The manager's address is the node's own, as "get nodes" gives it.
  const size_t at = nodes[0].find("_addr_ ") + 7;
  const std::string self = nodes[0].substr(at, nodes[0].find(' ', at) - at);
  EXPECT_EQ(mgrs[0], "_sgmgr_ _fs_ 'fs1' _addr_ " + self);
}

class BxpmonNewFsTest : public BxpmonTest
{
 protected:
  BxpmonNewFsTest() { diskFiles.push_back("d3"); }  // fs1 keeps d1 and d2
};

TEST_F(BxpmonNewFsTest, ClientsHearOfANewFileSystem)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  c.waitFor("_event_ newconnection");
  RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs2 -d \"d3:file\"");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string got = c.waitFor("_event_ createfs ");
  size_t at = got.find("_event_ createfs _node_ ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.substr(got.find(' ', at + 24)), " _fs_ fs2\n") << got;
}

TEST_F(BxpmonTest, ClientsHearOfMounts)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  c.waitFor("_event_ newconnection");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // The manager's event and this node's own come from different threads:
  // either may be first.
  c.waitFor("_event_ mount _node_ ");
  std::string got = c.waitFor("_event_ local_mount ");
  EXPECT_TRUE(has(got, "_event_ local_mount _sg_ fs1\n")) << got;
  EXPECT_TRUE(has(got, "_event_ mount _node_ ") && has(got, " _fs_ fs1\n")) << got;
}

// The value after " _key_ " in a monitor line; -1 when it has none.
long long field(const std::string &line, const std::string &key)
{
  size_t at = line.find(" " + key + " ");
  return at == std::string::npos ? -1 : atoll(line.c_str() + at + key.size() + 2);
}

// The quoted value after " _key_ " in a "get" reply line; "" when none.
std::string quoted(const std::string &line, const std::string &key)
{
  const std::string k = key + " '";
  size_t at = line.find(k);
  if (at == std::string::npos)
    return "";
  at += k.size();
  return line.substr(at, line.find('\'', at) - at);
}

// qxdf's figures of one disk: size, free KB in full blocks and in fragments.
struct DfDisk
{
  long long sizeKB = -1, fullKB = -1, fragKB = -1;
  bool operator==(const DfDisk &) const = default;
};

// The "get" object "fs" on the manager of a mounted file system: its
// disks as qxdf counts them, the node that mounts it, and its state.
TEST_F(BxpmonTest, GetFsAnswersTheDisksNodesAndStateOfAFileSystem)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  c.waitFor("_event_ newconnection");
  EXPECT_EQ(c.ask("get fs"), std::vector<std::string>{"_error_ 'fsname'"});
  EXPECT_EQ(c.ask("get fs nosuch"), std::vector<std::string>{"_error_ 'targetnode'"});
  // Before the mount no manager may be known yet; when one is, the file
  // system is not open here.
  std::vector<std::string> before = c.ask("get fs fs1");
  EXPECT_TRUE(before == std::vector<std::string>{"_notmounted_"} ||
              before == std::vector<std::string>{"_error_ 'targetnode'"})
      << (before.empty() ? "" : before[0]);

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=100 conv=fsync 2>&1").rc, 0);
  // The free space moves while the maps report to the manager: qxdf and
  // "get fs" are asked until they agree.
  std::vector<std::string> fs;
  std::map<std::string, DfDisk> df, got;
  std::string q;
  const bool agreed = eventually([&] {
    q = run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out;
    df.clear();
    std::istringstream in(q);
    for (std::string l; std::getline(in, l);)
    {
      char name[64];
      DfDisk d;
      if (sscanf(l.c_str(), "%63s %lld %*d %*s %*s %lld (%*[^)]) %lld", name, &d.sizeKB, &d.fullKB, &d.fragKB) == 4 &&
          (strcmp(name, "d1") == 0 || strcmp(name, "d2") == 0))
        df[name] = d;
    }
    fs = c.ask("get fs fs1");
    got.clear();
    for (const std::string &l : fs)
      if (l.rfind("_disk_ '", 0) == 0)
        got[quoted(l, "_disk_")] = DfDisk{field(l, "_totalspace_"), field(l, "_fullblockfreespace_"),
                                          field(l, "_fragfreespace_")};
    return df.size() == 2 && got == df;
  });
  ASSERT_TRUE(agreed) << q << "\n" << ::testing::PrintToString(fs);
  ASSERT_EQ(fs.size(), 4u) << ::testing::PrintToString(fs);

  // Both disks in use, in descriptor order, each holding data and metadata.
  for (int i = 0; i < 2; i++)
  {
    const std::string &l = fs[i];
    EXPECT_EQ(quoted(l, "_disk_"), i == 0 ? "d1" : "d2") << l;
    EXPECT_TRUE(has(l, " _status_ 'InUse' _availability_ 'OK' _fg_ ")) << l;
    EXPECT_TRUE(has(l, " _meta_ 'y' _data_ 'y' _diskwait_ 0 ")) << l;
    EXPECT_EQ(field(l, "_totalspace_"), kDiskBytes / 1024) << l;
    EXPECT_GT(field(l, "_fullblockfreespace_"), 0) << l;
  }
  // This node alone mounts it, named as its mount events name it.
  EXPECT_EQ(fs[2].rfind("_node_ '", 0), 0u) << fs[2];
  EXPECT_TRUE(has(fs[2], "' _mounted_ yes _threadwait_ 0")) << fs[2];

  const std::string &st = fs[3];
  EXPECT_EQ(st.rfind("_fsstate_ _unbalanced_ _user_ '", 0), 0u) << st;
  for (const char *k : {"_unbalanced_ _user_", "_illreplicated_ _user_", "_exposed_ _user_"})
  {
    const std::string user = quoted(st, k);
    EXPECT_TRUE(user == "none" || user == "some" || user == "all") << k << ": " << st;
  }
  EXPECT_TRUE(has(st, " _status_ 'recovered' _xstatus_ 'OFW' _readduration_ ")) << st;
  EXPECT_TRUE(has(st, " _nsysmgt_ 0 _command_ 'none' ")) << st;
  EXPECT_TRUE(has(st, " _threadwait_ 'no' _diskwait_ 'no'")) << st;
  EXPECT_GE(field(st, "_mgrchangecnt_"), 0) << st;
  EXPECT_GE(field(st, "_readduration_"), 0) << st;
  EXPECT_GE(field(st, "_writeduration_"), 0) << st;
  const long long full = df["d1"].fullKB + df["d2"].fullKB, frag = df["d1"].fragKB + df["d2"].fragKB;
  EXPECT_EQ(field(st, "_totalspace_"), df["d1"].sizeKB + df["d2"].sizeKB) << st;
  EXPECT_EQ(field(st, "_fullblockfreespace_"), full) << st;
  EXPECT_EQ(field(st, "_fragfreespace_"), frag) << st;
  // The free space in whole blocks: the full blocks at least, the
  // fragments' part of a block less.
  const long long blockKB = space("%S") / 1024;
  const long long freeKB = field(st, "_freespace_");
  EXPECT_GE(freeKB, full) << st;
  EXPECT_LE(freeKB, full + frag) << st;
  EXPECT_EQ(freeKB % blockKB, 0) << st << "\nblock " << blockKB << " KB";
  const long long inodes = field(st, "_totalinodes_"), freeInodes = field(st, "_freeinodes_");
  EXPECT_GT(inodes, 0) << st;
  EXPECT_GT(freeInodes, 0) << st;
  EXPECT_LT(freeInodes, inodes) << st;
  // qxdf counts the inodes the inode file has no room for yet as free too;
  // the allocation server's count may lag the map's by a few.
  long long maxInodes = -1, dfFreeInodes = -1;
  const size_t at = q.find("Total number of inodes: ");
  ASSERT_NE(at, std::string::npos) << q;
  ASSERT_EQ(sscanf(q.c_str() + at, "Total number of inodes: %lld Total number of free inodes: %lld", &maxInodes,
                   &dfFreeInodes),
            2)
      << q;
  EXPECT_LE(llabs(freeInodes + (maxInodes - inodes) - dfFreeInodes), 8) << st << "\n" << q;
}

TEST_F(BxpmonTest, IoCountsMatchWhatDdDidThroughTheMount)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  std::vector<std::string> none = c.ask("bxpmon is");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(field(none[0], "_bw_"), 0) << none[0];
  EXPECT_EQ(c.ask("bxpmon fis").size(), 1u);
  EXPECT_TRUE(has(c.ask("bxpmon fis")[0], " _rc_ 1 ") && has(c.ask("bxpmon fis")[0], " _cl_ - _fs_ -"));

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(c.ask("bxpmon tis reset").size(), 1u);
  RunResult w = run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=1000 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  RunResult r = run("dd if=/brix/fs1/f of=/dev/null bs=64k 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;

  // The kernel sends a file's release after dd has exited: the close is
  // counted when it arrives.
  std::vector<std::string> t, f;
  EXPECT_TRUE(eventually([&] {
    t = c.ask("bxpmon tgis");
    f = c.ask("bxpmon gfis");
    return t.size() == 1 && f.size() == 1 && field(t[0], "_cc_") == 2 && field(f[0], "_cc_") == 2;
  }));
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(has(f[0], " _fs_ fs1 ")) << f[0];
  for (const std::string &line : {t[0], f[0]})
  {
    EXPECT_EQ(field(line, "_bw_"), 65536000) << line;
    EXPECT_EQ(field(line, "_wc_"), 1000) << line;
    EXPECT_EQ(field(line, "_br_") + field(line, "_bc_"), 65536000) << line;
    long long rdc = field(line, "_rdc_");
    EXPECT_TRUE(rdc == 1000 || rdc == 1001) << line;  // and the read that finds the end
    EXPECT_EQ(field(line, "_oc_"), 2) << line;
    EXPECT_EQ(field(line, "_cc_"), 2) << line;
  }
  // The daemon's inode counts: the file made (its inode is written later,
  // by the sync).
  EXPECT_EQ(field(t[0], "_icc_"), 1) << t[0];
  // "is" sums the mounted file systems; its "_br_" holds the cached bytes too.
  std::vector<std::string> is = c.ask("bxpmon is");
  ASSERT_EQ(is.size(), 1u);
  EXPECT_GE(field(is[0], "_bw_"), 65536000) << is[0];
  EXPECT_GE(field(is[0], "_br_"), 65536000) << is[0];
}

// The "perfmon" dump's item of `name` in the file systems' table: its
// value ("0:000000123" for a 64-bit one), or "" when no slot holds it.
std::string perfItem(const std::string &dump, const std::string &name)
{
  const size_t table = dump.find("\nMBPerfMonTable:\n");
  if (table == std::string::npos)
    return "?";
  std::istringstream in(dump.substr(table));
  std::string l;
  while (std::getline(in, l))
  {
    const size_t v = l.find(" Version ");
    if (l.rfind("    slot ", 0) != 0 || v == std::string::npos || l.substr(l.find(" Name ") + 6) != name)
      continue;
    const size_t t = l.find(": ") + 2;
    const size_t sp = l.find(' ', t);
    return l.substr(sp + 1, v - sp - 1);
  }
  return "";
}

// "0:000000123" -> 123, and a 32-bit item as it stands.
long long perfValue(const std::string &v)
{
  const size_t colon = v.find(':');
  if (colon == std::string::npos)
    return v.empty() ? -1 : atoll(v.c_str());
  return (atoll(v.substr(0, colon).c_str()) << 32) + atoll(v.substr(colon + 1).c_str());
}

// The five performance items of a mounted file system count what the
// module did, as the monitor's own counts do, and unmounting gives their
// slots back.
TEST_F(BxpmonTest, ThePerformanceItemsOfAFileSystemCountItsReadsAndWritesUntilItCloses)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  const char *names[] = {"BytesRead", "BytesWritten", "BytesCache", "pmonReads", "pmonWrites"};
  std::string d = run(tool + " dump perfmon").out;
  EXPECT_TRUE(has(d, "\nPerfMonTable:\n Version: 1\n\n  New Table\n\nMBPerfMonTable:\n")) << d;
  for (const char *n : names)
    EXPECT_EQ(perfItem(d, n), "") << n << "\n" << d;

  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  d = run(tool + " dump perfmon").out;
  for (const char *n : names)
    EXPECT_EQ(perfValue(perfItem(d, n)), 0) << n << "\n" << d;
  RunResult w = run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=300 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  RunResult r = run("dd if=/brix/fs1/f of=/dev/null bs=64k 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> f;
  ASSERT_TRUE(eventually([&] {
    f = c.ask("bxpmon gfis");
    return f.size() == 1 && field(f[0], "_cc_") == 2;
  }));
  d = run(tool + " dump perfmon").out;
  EXPECT_EQ(perfValue(perfItem(d, "BytesWritten")), 19660800) << d;
  EXPECT_EQ(perfValue(perfItem(d, "BytesWritten")), field(f[0], "_bw_")) << f[0] << "\n" << d;
  EXPECT_EQ(perfValue(perfItem(d, "BytesRead")), field(f[0], "_br_")) << f[0] << "\n" << d;
  EXPECT_EQ(perfValue(perfItem(d, "BytesCache")), field(f[0], "_bc_")) << f[0] << "\n" << d;
  EXPECT_EQ(perfValue(perfItem(d, "BytesRead")) + perfValue(perfItem(d, "BytesCache")), 19660800) << d;
  EXPECT_EQ(perfValue(perfItem(d, "pmonWrites")), field(f[0], "_wc_")) << f[0] << "\n" << d;
  EXPECT_EQ(perfValue(perfItem(d, "pmonReads")), field(f[0], "_rdc_")) << f[0] << "\n" << d;
  EXPECT_EQ(perfValue(perfItem(d, "pmonWrites")), 300) << d;
  // The file system's dump reads the same items.
  const std::string fsDump = run(tool + " dump fs").out;
  EXPECT_TRUE(has(fsDump, "  Read/write counts: pmonBytesRead " + std::to_string(field(f[0], "_br_")) +
                              " pmonBytesWritten 19660800 pmonBytesCache " + std::to_string(field(f[0], "_bc_"))))
      << fsDump;

  ASSERT_EQ(unmount(), "");
  d = run(tool + " dump perfmon").out;
  for (const char *n : names)
    EXPECT_EQ(perfItem(d, n), "") << n << "\n" << d;
  // A second mount takes the same five slots again.
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  d = run(tool + " dump perfmon").out;
  for (const char *n : names)
    EXPECT_EQ(perfValue(perfItem(d, n)), 0) << n << "\n" << d;
  EXPECT_TRUE(has(d, " Version 1 Name pmonWrites\n")) << d;
}

// fio's random 4 KiB reads and writes on a file laid out before the reset:
// the counts are fio's own operations and bytes, as its report gives them.
TEST_F(BxpmonTest, IoCountsMatchFiosReport)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string fio = "fio --name=rw --filename=/brix/fs1/fio --size=64m --bs=4k --ioengine=psync ";
  RunResult r = run("dd if=/dev/urandom of=/brix/fs1/fio bs=1M count=64 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  // The layout's close reaches the module after fio has exited.
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> t = c.ask("bxpmon tgis");
    return t.size() == 1 && field(t[0], "_oc_") == field(t[0], "_cc_");
  }));
  ASSERT_EQ(c.ask("bxpmon tis reset").size(), 1u);
  r = run(fio + "--rw=randrw --output-format=json --output=/var/brix/tmp/fio.json >/dev/null 2>&1; echo $?");
  ASSERT_EQ(r.out, "0\n") << run("cat /var/brix/tmp/fio.json").out;
  // Reads, writes and their bytes, from the report's one job.
  r = node->execArgv({"python3", "-c",
                      "import json; j = json.load(open('/var/brix/tmp/fio.json'))['jobs'][0]; "
                      "print(j['read']['total_ios'], j['write']['total_ios'], j['read']['io_bytes'], "
                      "j['write']['io_bytes'])"});
  long long reads = -1, writes = -1, readBytes = -1, writeBytes = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "%lld %lld %lld %lld", &reads, &writes, &readBytes, &writeBytes), 4) << r.out;
  ASSERT_GT(reads, 0);
  ASSERT_GT(writes, 0);
  std::vector<std::string> t;
  ASSERT_TRUE(eventually([&] {
    t = c.ask("bxpmon tgis");
    return t.size() == 1 && field(t[0], "_cc_") >= 1;
  }));
  const std::string &line = t[0];
  auto near = [](long long got, long long want) { return llabs(got - want) * 50 <= want; };  // 2 %
  EXPECT_TRUE(near(field(line, "_rdc_"), reads)) << line << "\nfio: " << r.out;
  EXPECT_TRUE(near(field(line, "_wc_"), writes)) << line << "\nfio: " << r.out;
  EXPECT_TRUE(near(field(line, "_br_") + field(line, "_bc_"), readBytes)) << line << "\nfio: " << r.out;
  EXPECT_TRUE(near(field(line, "_bw_"), writeBytes)) << line << "\nfio: " << r.out;
}

// The sum of the "_b_" values of the "_r_" (or "_w_") lines of "ds"
// answers, and the number of disks answered.
long long diskIoBytes(const std::vector<std::string> &lines, const char *dir, int *disksP)
{
  long long sum = 0;
  *disksP = 0;
  for (const std::string &entry : lines)
  {
    if (entry.rfind("_bxpmon::ds_ ", 0) == 0)
      ++*disksP;
    if (entry.rfind(std::string(dir) + " _ops_ ", 0) == 0)
      sum += field(entry, "_b_");
  }
  return sum;
}

TEST_F(BxpmonTest, ReadsAfterARemountGoToTheDisksAndTheDisksCountThem)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=1000 conv=fsync 2>&1").rc, 0);
  ASSERT_EQ(remount(), "");
  ASSERT_EQ(c.ask("bxpmon tis reset").size(), 1u);
  (void)c.ask("bxpmon ds reset");
  ASSERT_EQ(run("dd if=/brix/fs1/f of=/dev/null bs=64k 2>&1").rc, 0);

  std::vector<std::string> t = c.ask("bxpmon tgis");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(field(t[0], "_br_") + field(t[0], "_bc_"), 65536000) << t[0];
  EXPECT_GT(field(t[0], "_br_"), 0) << t[0];

  std::vector<std::string> ds = c.ask("bxpmon ds");
  int disks = 0;
  long long read = diskIoBytes(ds, "_r_", &disks);
  EXPECT_EQ(disks, 2);
  EXPECT_EQ(ds.size(), 6u);  // three lines for each disk
  EXPECT_GE(read, 65536000);
  EXPECT_LE(read, 65536000LL * 105 / 100);

  // Writes: the disks' write bytes after a writing dd that syncs.
  (void)c.ask("bxpmon ds reset");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/g bs=64k count=1000 conv=fsync 2>&1").rc, 0);
  long long written = diskIoBytes(c.ask("bxpmon ds"), "_w_", &disks);
  EXPECT_GE(written, 65536000);
  EXPECT_LE(written, 65536000LL * 105 / 100);

  EXPECT_EQ(c.ask("bxpmon ds f d nosuch").size(), 1u);
  EXPECT_EQ(c.ask("bxpmon ds f fs"), std::vector<std::string>{"_error_ 'bad-command'"});
}

// The answer code of a one-line histogram answer, -1 when it has none.
long long codeOf(const std::vector<std::string> &lines)
{
  return lines.size() == 1 ? field(lines[0], "_rc_") : -1;
}

// The lines of a histogram listing or pattern after its header of kind k
// ("r" or "w"), up to the next header.
std::vector<std::string> section(const std::vector<std::string> &lines, const std::string &kind, int which = 0)
{
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &l : lines)
  {
    if (l.rfind("_bxpmon::", 0) == 0)
    {
      in = has(l, " _k_ " + kind) && which-- == 0;
      continue;
    }
    if (in)
      out.push_back(l);
  }
  return out;
}

// The node's request histograms: range lists checked and installed, the
// histograms made with the cuts, and the mount's 4 KiB reads and writes
// counted in their size range, each with its latency.
TEST_F(BxpmonTest, RequestHistogramsCountTheMountsReadsAndWrites)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(codeOf(c.ask("bxpmon rh s")), 1);  // nothing made yet
  struct Case
  {
    std::string data;
    int code;
  };
  const Case ranges[] = {
    {"=", 0},
    {"0x100;0400", 22},  // 256 and 256: not rising
    {";512", 22},
    {"512;;1024", 22},
    {"* 0.5;1;1.05", 22},  // 5, 10, 10 tenths
    {"* 0.05", 22},         // below a tenth of a millisecond
    {"64kb", 22},
    {"1G", 22},
    {"64 k", 22},
    {"1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16", 22},  // 16 cuts
    {"4k;64k;1M =", 0},
    {"512;", 0},
  };
  for (const Case &k : ranges)
  {
    std::vector<std::string> a = c.ask("bxpmon rh nr " + k.data);
    EXPECT_EQ(codeOf(a), k.code) << k.data;
    if (!a.empty())
    {
      EXPECT_TRUE(has(a[0], "_bxpmon::rh_ ") && has(a[0], " _req_ nr " + k.data + " _rc_ ")) << a[0];
    }
  }
  // The default sizes and one latency cut of 0.5 ms: 16 size ranges, each
  // with the latency ranges up to 0.5 and beyond.
  ASSERT_EQ(codeOf(c.ask("bxpmon rh nr * 0.5")), 0);
  ASSERT_EQ(codeOf(c.ask("bxpmon rh on")), 0);
  std::vector<std::string> p = c.ask("bxpmon rh p");
  std::vector<std::string> pr = section(p, "r");
  ASSERT_EQ(pr.size(), 48u) << p.size();
  EXPECT_EQ(pr[0], "_R_ 0 255");
  EXPECT_EQ(pr[1], "_L_ 0.0 0.5");
  EXPECT_EQ(pr[2], "_L_ 0.6 0.0");
  EXPECT_EQ(pr[45], "_R_ 4194304 0");
  EXPECT_EQ(section(p, "w").size(), 48u);

  // Back to the default cuts; counting is off until the next "on".
  ASSERT_EQ(codeOf(c.ask("bxpmon rh nr * *")), 0);
  EXPECT_EQ(codeOf(c.ask("bxpmon rh s")), 1);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(codeOf(c.ask("bxpmon rh on")), 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/h bs=4096 count=1000 2>&1").rc, 0);
  ASSERT_EQ(run("dd if=/brix/fs1/h of=/dev/null bs=4096 count=1 2>&1").rc, 0);
  std::vector<std::string> s = c.ask("bxpmon rh s");
  std::vector<std::string> w = section(s, "w");
  ASSERT_FALSE(w.empty()) << s.size();
  EXPECT_EQ(w[0], "_R_ 4096 8191 _NR_ 1000");
  long long latencies = 0;
  for (size_t i = 1; i < w.size() && w[i].rfind("_L_ ", 0) == 0; i++)
    latencies += field(w[i], "_NL_");
  EXPECT_EQ(latencies, 1000);
  std::vector<std::string> r = section(s, "r");
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0], "_R_ 4096 8191 _NR_ 1");

  // "on" takes no data; "sl" holds the flag until "cl"; "show" lists the
  // control's state; "del" deletes once.
  EXPECT_EQ(c.ask("bxpmon rh on x"), std::vector<std::string>{"_error_ 'bad-command'"});
  EXPECT_EQ(codeOf(c.ask("bxpmon rh sl")), 0);
  EXPECT_EQ(codeOf(c.ask("bxpmon rh on")), 16);
  EXPECT_EQ(codeOf(c.ask("bxpmon rh cl")), 0);
  std::vector<std::string> show = c.ask("bxpmon rh show");
  ASSERT_EQ(show.size(), 10u);
  EXPECT_EQ(show[1], "_histogramEnabled_ 1");
  EXPECT_EQ(codeOf(c.ask("bxpmon rh del")), 0);
  EXPECT_EQ(codeOf(c.ask("bxpmon rh del")), 1);
  EXPECT_EQ(codeOf(c.ask("bxpmon rh s")), 1);
}

// The disks' histograms: requests with no disk, the filter, the test
// pattern on every range, and each disk's write ranges adding up to the
// writes "ds" counted for it.
TEST_F(BxpmonTest, DiskHistogramsCountEachDisksIo)
{
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(codeOf(c.ask("bxpmon dh on")), 0);  // no disks: answered 0
  EXPECT_EQ(codeOf(c.ask("bxpmon dh reset")), 19);
  std::vector<std::string> nsd = c.ask("bxpmon nsd_dh s fs x");
  ASSERT_FALSE(nsd.empty());
  EXPECT_TRUE(has(nsd[0], " _rc_ 216")) << nsd[0];

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  std::vector<std::string> on = c.ask("bxpmon dh on");
  ASSERT_EQ(on.size(), 2u);
  for (const std::string &l : on)
    EXPECT_TRUE(has(l, " _rc_ 0 ") && has(l, " _fs_ fs1 _d_ ")) << l;
  std::vector<std::string> nosuch = c.ask("bxpmon dh s d nosuch");
  EXPECT_EQ(codeOf(nosuch), 678);

  // The pattern: every range of every disk counted once.
  ASSERT_EQ(c.ask("bxpmon dh populate").size(), 2u);
  std::vector<std::string> all = c.ask("bxpmon dh s");
  int sizeRanges = 0;
  for (const std::string &l : all)
    if (l.rfind("_R_ ", 0) == 0)
    {
      sizeRanges++;
      EXPECT_GE(field(l, "_NR_"), 9) << l;
    }
    else if (l.rfind("_L_ ", 0) == 0)
    {
      EXPECT_GE(field(l, "_NL_"), 1) << l;
    }
  EXPECT_EQ(sizeRanges, 2 * 2 * 16);
  std::vector<std::string> pattern = c.ask("bxpmon dh p");
  EXPECT_EQ(section(pattern, "r").size(), 16u * 10);
  EXPECT_TRUE(section(pattern, "r", 1).empty());  // the first disk only

  // Each disk's write histogram holds exactly the writes it did.
  ASSERT_EQ(c.ask("bxpmon dh reset").size(), 2u);
  (void)c.ask("bxpmon ds reset");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/g bs=64k count=100 conv=fsync 2>&1").rc, 0);
  std::vector<std::string> ds = c.ask("bxpmon ds");
  std::vector<std::string> hist = c.ask("bxpmon dh s");
  for (int d = 0; d < 2; d++)
  {
    long long ops = -1;
    int seen = 0;
    for (const std::string &l : ds)
    {
      if (l.rfind("_bxpmon::ds_ ", 0) == 0)
        seen++;
      else if (seen == d + 1 && l.rfind("_w_ _ops_ ", 0) == 0)
        ops = field(l, "_ops_");
    }
    long long counted = 0;
    for (const std::string &l : section(hist, "w", d))
      if (l.rfind("_R_ ", 0) == 0)
        counted += field(l, "_NR_");
    EXPECT_EQ(counted, ops) << "disk " << d;
  }
  std::vector<std::string> del = c.ask("bxpmon dh del");
  EXPECT_EQ(del.size(), 2u);
  std::vector<std::string> after = c.ask("bxpmon dh s");
  ASSERT_EQ(after.size(), 2u);
  for (const std::string &l : after)
    EXPECT_TRUE(has(l, " _rc_ 1 ")) << l;
}


// The monitor program as the administrator runs it on the node: it
// prints the node's counts readable or as keyword lines, and refuses a
// caller other than root.
TEST_F(BxpmonTest, TheMonitorProgramPrintsTheNodesCounts)
{
  const std::string prog = "timeout 60 " + TestNode::bin("bxpmon");
  const std::string sock = " 5 /var/brix/bxpmon/bxpmonSocket";
  // Lines with quotes of their own, for the node's shell alone.
  auto sh = [&](const std::string &line) { return node->execArgv({"sh", "-c", line}); };
  MonClient c(socketPath());
  ASSERT_TRUE(c.ok());
  std::vector<std::string> v = c.ask("bxpmon v");
  ASSERT_EQ(v.size(), 1u);
  const std::string addr = v[0].substr(v[0].find(" _n_ ") + 5, v[0].find(" _nn_ ") - v[0].find(" _n_ ") - 5);
  const size_t nn = v[0].find(" _nn_ ") + 6;
  const std::string name = v[0].substr(nn, v[0].find(' ', nn) - nn);

  RunResult r = sh("echo io_s | " + prog + " 0 0 1 0 0" + sock + " 2>&1; echo rc=$?");
  EXPECT_EQ(r.out.rfind("bxpmon node " + addr + " name " + name + " io_s OK\ntimestamp:      ", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "\nbytes written:  ") && has(r.out, "\ninode updates:  ") && has(r.out, "\nrc=0\n"))
    << r.out;

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = sh("echo reset | " + prog + " 0 0 1 0 0" + sock + " 2>&1; echo rc=$?");
  EXPECT_EQ(r.out, "bxpmon node " + addr + " name " + name + " reset OK\nrc=0\n");
  RunResult w = run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=100 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  EXPECT_TRUE(eventually([&] {
    r = sh("printf 'io_s\\nfs_io_s\\n' | " + prog + " 0 1 1 0 0" + sock + " 2>&1; echo rc=$?");
    return field(r.out, "_wc_") == 100;
  })) << r.out;
  EXPECT_EQ(r.out.rfind("_io_s_ _n_ " + addr + " _nn_ " + name + " _rc_ 0 _t_ ", 0), 0u) << r.out;
  EXPECT_EQ(field(r.out, "_bw_"), 6553600) << r.out;
  const size_t fs = r.out.find("\n_fs_io_s_ _n_ " + addr + " ");
  ASSERT_NE(fs, std::string::npos) << r.out;
  EXPECT_TRUE(has(r.out.substr(fs), " _fs_ fs1 _d_ ")) << r.out;
  EXPECT_EQ(field(r.out.substr(fs), "_bw_"), 6553600) << r.out;
  EXPECT_TRUE(has(r.out, "\nrc=0\n")) << r.out;

  // A once request with three passes goes once; the version is asked in
  // every pass.
  ASSERT_EQ(sh("printf 'once io_s\\nver\\n' > /var/brix/tmp/cmds").rc, 0);
  r = sh("echo 'source /var/brix/tmp/cmds' | " + prog + " 1 0 3 0 0" + sock + " 2>&1; echo rc=$?");
  EXPECT_EQ(countOf(r.out, " io_s OK\n"), 1u) << r.out;
  EXPECT_EQ(countOf(r.out, "bxpmon node " + addr + " name " + name + " version "), 3u) << r.out;
  EXPECT_TRUE(has(r.out, "\nrc=0\n")) << r.out;

  // The request-size histograms and the node list as the daemon answers
  // them: both sections of a listing, the list's own answers.
  r = sh("printf 'rhist on\\nrhist s\\nrhist p\\nrhist off\\nnlist s\\nnlist del\\n' | " + prog + " 0 0 1 0 0" +
         sock + " 2>&1; echo rc=$?");
  const std::string who = "bxpmon node " + addr + " name " + name;
  for (const std::string &l : std::vector<std::string>{
         who + " rhist on OK\n", who + " rhist s OK read timestamp ", who + " rhist s OK write timestamp ",
        "\nsize range      ", who + " rhist p OK read\n", who + " rhist p OK write\n", who + " rhist off OK\n",
        who + " nlist s\nstatus 0\nname count 0\n", "  the node list is empty\n", who + " nlist del status OK ",
        "\nrc=0\n"})
    EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
  r = sh("printf 'rhist on\\nrhist p\\n' | " + prog + " 0 1 1 0 0" + sock + " 2>&1; echo rc=$?");
  EXPECT_TRUE(has(r.out, "\n_R_ ") && has(r.out, "\n_end_\nrc=0\n")) << r.out;

  r = sh("echo io_s | setpriv --reuid=65534 --regid=65534 --clear-groups " + prog + " 0 0 1 0 0" + sock +
          " 2>&1; echo rc=$?");
  EXPECT_EQ(r.out, "Permission failure.  The command requires root authority to execute.\nrc=5\n");
  r = sh("echo 'rhist on extra' | " + prog + " 0 0 1 0 0" + sock + " 2>&1; echo rc=$?");
  EXPECT_EQ(r.out, "Wrong number of operands for bxpmon command 'rhist on extra'.\nrc=4\n");
}

// The performance command (code 58) checks its line whole; a valid one
// succeeds and does nothing more.
TEST_F(BxpmonTest, ThePerformanceCommandChecksItsOptions)
{
  struct Case
  {
    const char *line;
    const char *printed;  // a line of it, or "" for none
    const char *rc;
  };
  const Case cases[] = {
    {"fs1 CONFIG -H 1K", "", "rc=0"},
    {"fs1 benchmark -o /tmp/b -q -w 32 -t 120 -B 256K -H 32 -F d -N n", "", "rc=0"},
    {"fs1 gather -o /tmp/g -N n", "", "rc=0"},
    {"fs1 config", "Usage: qxperf Device config -H <history buffer size>\n", "rc=?"},
    {"fs1 gather -o f -t 5", "Usage: qxperf Device config", "rc=?"},
    {"fs1 benchmark -o f -t 121", "Value '121' for option '-t' is out of range.  Valid values are 1 through 120.\n",
     "rc=?"},
    {"fs1 benchmark -o f -w 32K", "Value '32K' for option '-w' is incorrect.\n", "rc=?"},
    {"fs1 gather -o f -o g", "Option '-o' specified more than once.\n", "rc=22"},
    {"fs1 gather -o", "Required value for option '-o' is missing.\n", "rc=22"},
    {"fs1 benchmark -o f -x", "Option '-x' is incorrect.\n", "rc=22"},
    {"fs1 benchmark -o f stray", "Misplaced or incorrect parameter 'stray'.\n", "rc=22"},
    {"fs1 tune -H 32", "Keyword 'tune' is incorrect.  Valid values are config, gather, benchmark.\n", "rc=?"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run(std::string("timeout 60 ") + TestNode::bin("perfcmdtool") + " " + c.line + " 2>&1; echo rc=$?");
    EXPECT_TRUE(*c.printed == '\0' || r.contains(c.printed)) << c.line << "\n" << r.out;
    // 216 and 22 both reach the tool as the host's EINVAL.
    EXPECT_TRUE(r.contains(std::string(strcmp(c.rc, "rc=?") == 0 ? "rc=22" : c.rc) + "\n")) << c.line << "\n"
                                                                                         << r.out;
    // A refused line says why once, after its own message.
    EXPECT_EQ(r.contains("Invalid argument\n"), strcmp(c.rc, "rc=0") != 0) << c.line << "\n" << r.out;
  }
}

}  // namespace
