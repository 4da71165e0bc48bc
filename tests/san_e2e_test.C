// A SAN client's calls (santest, control command 118) on a cluster of
// three nodes, fs1 on three disk files every node shares (two failure
// groups, user quotas), mounted on nodes 1 and 2: the version, leases and
// initialisation on every node, from a daemon not yet ready, and the
// configured lease; the handles of a path's file; the volume list, each
// disk's id found at the byte address the list gives; refusals of bad
// input and of callers that are not the superuser; and the map, size and
// unlock calls' checks and first answers.
#include <gtest/gtest.h>

#include <string.h>

#include <regex>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class SanCalls : public MultiMountTest
{
 protected:
  SanCalls()
  {
    sharedFileDisks = true;
    sharedDisks = {"d1", "d2", "d3"};
    // Two failure groups, so that a file may keep two copies of its data.
    diskDescs = "d1:file::1;d2:file::2;d3:file::2";
    createOptions = " -r 1 -R 2";
    // User quotas: the root directory then holds the quota file.
    fs1Options = "rw,quota=userquota,";
  }
  RunResult san(int i, const std::string &args, const std::string &prefix = "")
  {
    return run(i, prefix + "timeout 60 " + TestNode::bin("santest") + " " + args + " 2>&1");
  }
  std::string fsId(int i)
  {
    std::smatch m;
    std::string d;
    eventually([&] {
      d = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
      return std::regex_search(d, m, std::regex("State of StripeGroup \"fs1\".*uid ([0-9A-F]{8}:[0-9A-F]{8})"));
    });
    return m.size() > 1 ? m[1].str() : "";
  }
  std::string disks() { return dir + "/d1 " + dir + "/d2 " + dir + "/d3"; }
};

const char kNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

TEST_F(SanCalls, SimpleCallsAnswerOnEveryNodeAndOnlyTheSuperuserMayCall)
{
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  for (int i = 1; i <= kNodes; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(san(i, "version").out, "version 220\n");
    EXPECT_EQ(san(i, "leases").out, "leases 60 60\n");
    EXPECT_EQ(san(i, "init").out, "init 0\n");
    // Numbers that name no call read nothing.
    EXPECT_EQ(san(i, "call 0").out, "result -1\n");
    EXPECT_EQ(san(i, "call 10").out, "result -1\n");
    for (const char *call : {"leases", "init", "cookies /brix/fs1", "volumes /brix/fs1"})
      EXPECT_EQ(san(i, call, kNobody).out, "SAN error 32008\n") << call;
    EXPECT_EQ(san(i, "version", kNobody).out, "version 32008\n");
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  // Without a daemon the version is -1 and the other calls say so.
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  EXPECT_EQ(san(3, "version").out, "version -1\n");
  EXPECT_EQ(san(3, "leases").out, "SAN error 32008\n");
  EXPECT_EQ(san(3, "init").out, "SAN error 32008\n");
  EXPECT_EQ(san(3, "volcookie /brix/fs1").out, "SAN error 32008\n");
}

// A daemon that has not finished its start-up answers every request 52
// (SAN 408) and the version call -1; once ready it tells the lease its
// configuration names.
TEST_F(SanCalls, ADaemonNotYetReadyRefusesAndAReadyOneTellsTheConfiguredLease)
{
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  const std::string cfg = nodes[2]->readVar("etc/brix.cfg");
  ASSERT_FALSE(cfg.empty());
  // Held once the SAN service has started, before the daemon serves.
  ASSERT_TRUE(nodes[2]->writeVar("etc/brix.cfg", cfg + "fluxarlease 45\ntrigger StartupHold 28\n"));
  ASSERT_NO_FATAL_FAILURE(launchDaemon(3));
  ASSERT_TRUE(eventually([&] { return out(3).find("StartupHold trigger at: ") != std::string::npos || !alive(3); }))
      << logs(3);
  ASSERT_TRUE(alive(3)) << logs(3);
  ASSERT_NE(out(3).find("StartupHold trigger at: calling JoinCluster()\n"), std::string::npos) << logs(3);
  EXPECT_EQ(out(3).find("brixd ready"), std::string::npos) << logs(3);
  EXPECT_EQ(san(3, "version").out, "version -1\n");
  EXPECT_EQ(san(3, "leases").out, "SAN error 408\n");
  EXPECT_EQ(san(3, "init").out, "SAN error 408\n");
  ASSERT_TRUE(alive(3)) << logs(3);
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  ASSERT_TRUE(nodes[2]->writeVar("etc/brix.cfg", cfg + "fluxarlease 45\n"));
  ASSERT_NO_FATAL_FAILURE(startDaemon(3));
  ASSERT_TRUE(ready(3)) << logs(3);
  EXPECT_EQ(san(3, "leases").out, "leases 45 45\n");
  EXPECT_EQ(san(3, "version").out, "version 220\n");
  EXPECT_EQ(san(1, "leases").out, "leases 60 60\n");
}

TEST_F(SanCalls, CookiesNameTheFileSystemAndARegularFile)
{
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  ASSERT_EQ(run(1, "echo data > /brix/fs1/f && mkdir /brix/fs1/d").rc, 0);
  const std::string id = fsId(1);
  ASSERT_FALSE(id.empty());
  const std::string ino = run(2, "stat -c %i /brix/fs1/f").out;
  RunResult vc = san(2, "volcookie /brix/fs1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(vc.out, m, std::regex("fs handle " + id + " 0 ([0-9]+)\n"))) << vc.out;
  const std::string cookie = m[1].str();
  RunResult c = san(2, "cookies /brix/fs1/f");
  ASSERT_TRUE(std::regex_match(c.out, m,
                               std::regex("fs handle " + id + " 0 " + cookie + "\nfile handle " + id + " " +
                                          ino.substr(0, ino.size() - 1) + " ([0-9]+)\n")))
      << c.out << " ino " << ino;
  EXPECT_GT(std::stoul(m[1].str()), 0xFFFFul) << "a full generation";
  // The cached file shows its SAN state in its dump.
  const std::string fileDump =
      run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino.substr(0, ino.size() - 1) + "\"").out;
  EXPECT_NE(fileDump.find("  OpenFile Fluxar state: sanState 'noFluxarMDC'\n"), std::string::npos) << fileDump;
  // A directory is no file a SAN client can use: the file handle is zero.
  EXPECT_EQ(san(1, "cookies /brix/fs1/d").out, "fs handle " + id + " 0 " + cookie + "\nfile handle zero\n");
  // Nor is a file whose data is kept in two copies.
  ASSERT_EQ(run(1, "echo data > /brix/fs1/two && timeout 120 " + TestNode::bin("qxchattr") + " -r 2 /brix/fs1/two 2>&1")
                .rc,
            0)
      << logs(1);
  EXPECT_EQ(san(1, "cookies /brix/fs1/two").out, "fs handle " + id + " 0 " + cookie + "\nfile handle zero\n");
  // Nor is the quota file, a regular file of one copy in the root.
  ASSERT_EQ(run(2, "stat -c %F /brix/fs1/user.quota").out, "regular file\n");
  EXPECT_EQ(san(2, "cookies /brix/fs1/user.quota").out, "fs handle " + id + " 0 " + cookie + "\nfile handle zero\n");
  // No path, a path too long, a path outside the file system.
  EXPECT_EQ(san(1, "cookies -").out, "SAN error 3\n");
  EXPECT_EQ(san(1, "cookies long").out, "SAN error 3\n");
  EXPECT_EQ(san(1, "cookies /brix/fs1/nothing").out, "SAN error 3\n");
  EXPECT_EQ(san(1, "cookies /var/brix").out, "SAN error 4\n");
  EXPECT_EQ(san(3, "cookies /brix/fs1").out, "SAN error 4\n") << "node 3 does not mount fs1";
}

TEST_F(SanCalls, TheVolumeListLocatesEveryDisksId)
{
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  std::string said = debug(2, "test sanexport fs1", "sanexport fs1: err");
  ASSERT_NE(said.find("sanexport fs1: err 0\n"), std::string::npos) << said << logs(2) << logs(1);
  const std::string id = fsId(1);
  for (int i = 1; i <= 2; i++)
  {
    SCOPED_TRACE(i);
    RunResult r = san(i, "volumes /brix/fs1 4096 " + disks());
    EXPECT_EQ(r.rc, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("needed 344\nheader 344 0 5 0 3 sector ([0-9]+)\n"
                                                       "handle " + id + " 0 [0-9]+\nbytes 01 01 2F 00 08 08\n")))
        << r.out;
    const unsigned long sector = std::stoul(m[1].str());
    for (int d = 0; d < 3; d++)
    {
      std::regex entry("disk " + std::to_string(d) + " uid [0-9A-F]{8}:[0-9A-F]{8} addr ([0-9]+) first ([0-9]+) "
                       "size ([1-9][0-9]*) len 8 word 0\ndisk " + std::to_string(d) + " id matches\n");
      ASSERT_TRUE(std::regex_search(r.out, m, entry)) << d << "\n" << r.out;
      EXPECT_EQ(std::stoul(m[1].str()), (std::stoul(m[2].str()) + 1) * sector + 16) << r.out;
    }
    // One byte short: nothing but the length it needs.
    EXPECT_EQ(san(i, "volumes /brix/fs1 343").out, "needed 344\nSAN error 5\n");
    EXPECT_EQ(san(i, "volumes /brix/fs1 0").out, "needed 0\nSAN error 4\n");
    EXPECT_EQ(san(i, "volumes /brix/fs1 -1").out, "needed -1\nSAN error 4\n");
    EXPECT_EQ(san(i, "volumes /brix/fs1 2000000").out, "needed 2000000\nSAN error 5\n");
  }
  // The handle's words: of no file system, not issued by the system, and
  // with a stale cookie (the daemon's refusal).
  const std::string w0 = "0x" + id.substr(0, 8), w1 = "0x" + id.substr(9, 8);
  RunResult vc = san(1, "volcookie /brix/fs1");
  const std::string cookie = vc.out.substr(vc.out.rfind(' ') + 1, vc.out.size() - vc.out.rfind(' ') - 2);
  EXPECT_EQ(san(1, "volhandle 0 0 0 " + cookie + " 4096").out, "needed 4096\nSAN error 4\n");
  EXPECT_EQ(san(1, "volhandle " + w0 + " " + w1 + " 1 " + cookie + " 4096").out, "needed 4096\nSAN error 4\n");
  EXPECT_EQ(san(1, "volhandle " + w0 + " " + w1 + " 0 12345 4096").out, "needed 4096\nSAN error 4\n");
  EXPECT_EQ(san(1, "volhandle " + w0 + " " + w1 + " 0 " + cookie + " 4096").rc, 0);
  // Node 3 does not mount fs1: the mount is not there.
  EXPECT_EQ(san(3, "volhandle " + w0 + " " + w1 + " 0 " + cookie + " 4096").out, "needed 4096\nSAN error 408\n");
  // A file system with a snapshot is no file system for SAN clients.
  ASSERT_EQ(run(1, "echo x > /brix/fs1/f && timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1").rc, 0)
      << logs(1);
  EXPECT_EQ(san(2, "volumes /brix/fs1 4096").out, "needed 4096\nSAN error 408\n");
  EXPECT_EQ(san(1, "map /brix/fs1/f").out, "SAN error 408\n");
  // The controller of the exported file system has no instance yet.
  RunResult dump = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump fluxar");
  EXPECT_NE(dump.out.find("Fluxar lease 60, long lease 3600, cleanup cycle 60\n"
                          "No Fluxar instance is currently defined for 'fs1' (nitem 0)\n"
                          "No Fluxar metanode instance is currently defined for 'fs1' (nitem 0)\n"),
            std::string::npos)
      << dump.out;
}

// The map, size and unlock calls: the module's and the daemon's checks in
// their order; what lies behind them is not built.
TEST_F(SanCalls, MapSizeAndUnlockCallsCheckTheirHandles)
{
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  ASSERT_EQ(run(1, "echo data > /brix/fs1/f").rc, 0);
  struct Case
  {
    const char *args;
    const char *answer;
  } before[] = {
    {"unlock /brix/fs1/f", "SAN error 32008\n"},          // not exported (46)
    {"unlock /brix/fs1/f w2", "SAN error 4\n"},           // a handle not issued
    {"unlock /brix/fs1/f fs+1", "SAN error 4\n"},         // handles of two file systems
    {"unlock /brix/fs1/f cookie+1", "SAN error 4\n"},     // a stale cookie
    {"unlock /brix/fs1/f fh-1", "SAN error 408\n"},      // a file handle that cannot be read
    {"unlock /brix/fs1", "SAN error 408\n"},             // a directory: its zero file handle names nothing
    {"sizes /brix/fs1/f -2 -1 -1", "SAN error 408\n"},    // a size below -1, before anything else
    {"sizes /brix/fs1/f -1 -1 -1", "SAN error 32008\n"},  // not exported
    // The map exports the file system: its one fragment of 1 subblock,
    // written only to this node's cache, is made a full block for the
    // client, which the extent and the allocated size show.
    {"map /brix/fs1/f keep", "map size 5 alloc 262144 len 96 result 0 count 1 form 3 offset 0 bytes 262144\nextent 0 "},
    // The map's buffer: the daemon's minimum, no extent in 96 bytes (a
    // map cut to none, SAN 1), the module's bounds.
    {"map /brix/fs1/f len=95", "needed 96\nSAN error 5\n"},
    {"map /brix/fs1/f len=96", "needed 64\nSAN error 1\n"},
    {"map /brix/fs1/f len=0", "needed 0\nSAN error 4\n"},
    {"map /brix/fs1/f len=-1", "needed -1\nSAN error 4\n"},
    {"map /brix/fs1/f len=2000000", "needed 2000000\nSAN error 5\n"},
  };
  for (const Case &c : before)
  {
    // The map's extent line ends with where the block lies.
    const std::string out = san(1, c.args).out;
    if (strncmp(c.args, "map /brix/fs1/f keep", 20) == 0)
      EXPECT_EQ(out.substr(0, strlen(c.answer)), c.answer) << out;
    else
      EXPECT_EQ(out, c.answer) << c.args;
  }
  std::string said = debug(1, "test sanexport fs1", "sanexport fs1: err");
  ASSERT_NE(said.find("sanexport fs1: err 0\n"), std::string::npos) << said << logs(1);
  // Past every check: the release of the map taken above.
  EXPECT_EQ(san(1, "unlock /brix/fs1/f").out, "");
  // Credentials of 32 groups travel in the request, of 33 in a block of
  // their own: both reach the daemon, and the block is freed after the
  // reply (none is left among the segment's transient blocks).
  const std::string newdebug = "timeout 60 " + TestNode::bin("debugcmdtool") + " test newdebug ";
  RunResult perm = run(1, newdebug + "setperm");
  // The blocks are counted by the checking allocator, which an optimised
  // tree with the test hooks leaves out.
  if (perm.out.find("built without the checking allocator") != std::string::npos)
    GTEST_SKIP() << "the daemon has no checking allocator to count the credentials' blocks";
  ASSERT_EQ(perm.rc, 0) << perm.out;
  std::string groups33;
  for (int groups : {32, 33})
  {
    std::string list;
    for (int g = 1; g <= groups; g++)
      list += (g > 1 ? "," : "") + std::to_string(1000 + g);
    groups33 = list;
    EXPECT_EQ(san(1, "unlock /brix/fs1/f", "setpriv --groups=" + list + " ").out, "") << groups;
    EXPECT_EQ(san(1, "sizes /brix/fs1/f -2 -1 -1", "setpriv --groups=" + list + " ").out, "SAN error 408\n")
        << groups;
  }
  // Two more calls with the block: 144 bytes each (12 and 4 per group).
  for (int k = 0; k < 2; k++)
    EXPECT_EQ(san(1, "unlock /brix/fs1/f", "setpriv --groups=" + groups33 + " ").out, "");
  RunResult trans = run(1, newdebug + "showtrans");
  EXPECT_NE(trans.out.find("Transient blocks allocated by xxMALLOC"), std::string::npos) << trans.out;
  int blocks144 = 0;
  for (size_t at = trans.out.find("   144 bytes at "); at != std::string::npos;
       at = trans.out.find("   144 bytes at ", at + 1))
    blocks144++;
  // Four blocks if none were freed; an unrelated one may be about.
  EXPECT_LT(blocks144, 2) << trans.out;
  // Sizes of a file this node holds no map of: SAN 300 (716).
  EXPECT_EQ(san(1, "sizes /brix/fs1/f 10 -1 -1").out, "SAN error 300\n");
  EXPECT_EQ(san(1, "unlock /brix/fs1/f cookie+1").out, "SAN error 4\n");
  EXPECT_TRUE(alive(1)) << logs(1);
  EXPECT_EQ(err(1).find("Assert"), std::string::npos) << err(1);
}

// A file whose data is given a second copy is no file for SAN clients:
// its map is refused (9, SAN 408) with the handles the client kept from
// before, which still name it, as the map with one copy again shows.
TEST_F(SanCalls, AFileGivenASecondCopyIsRefusedItsMap)
{
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  ASSERT_EQ(run(1, "echo data > /brix/fs1/f").rc, 0);
  const std::string withKept = "map /brix/fs1/f handles=/var/brix/tmp/f.handles";
  RunResult m = san(1, withKept);
  ASSERT_EQ(m.rc, 0) << m.out << logs(1);
  EXPECT_EQ(m.out.rfind("map size 5 ", 0), 0u) << m.out;
  const std::string chattr = "timeout 120 " + TestNode::bin("qxchattr");
  ASSERT_EQ(run(1, chattr + " -r 2 /brix/fs1/f 2>&1").rc, 0) << logs(1);
  EXPECT_EQ(san(1, withKept).out, "SAN error 408\n");
  ASSERT_EQ(run(1, chattr + " -r 1 /brix/fs1/f 2>&1").rc, 0) << logs(1);
  m = san(1, withKept);
  EXPECT_EQ(m.rc, 0) << m.out;
  EXPECT_EQ(m.out.rfind("map size 5 ", 0), 0u) << m.out;
  EXPECT_TRUE(alive(1)) << logs(1);
  EXPECT_EQ(err(1).find("Assert"), std::string::npos) << err(1);
}

// A file mapped on its node (through the host's hook, as the layer's
// mapping entry would) is not handed to SAN clients: the map call answers
// 408 with the failure record in the caller's buffer.
TEST_F(SanCalls, AMappedFileIsRefusedWithItsFailureRecord)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  ASSERT_EQ(run(1, "echo data > /brix/fs1/m").rc, 0);
  std::string ino = run(1, "stat -c %i /brix/fs1/m").out;
  ino.pop_back();
  ASSERT_EQ(nodes[0]->hook("mapslot " + ino + " map 1 1"), "ok rc 0 opens 0 1 maps 0 1\n");
  EXPECT_EQ(san(1, "map /brix/fs1/m").out,
            "needed 142 status 16: File is memory mapped or mount point is stale\nSAN error 408\n");
  EXPECT_EQ(san(1, "unlock /brix/fs1/m").out, "SAN error 408\n");
  // The mapping goes; its open stays with the SAN calls' cached open.
  EXPECT_NE(nodes[0]->hook("mapslot " + ino + " unmap 0").find("ok rc 0 "), std::string::npos);
  EXPECT_TRUE(alive(1)) << logs(1);
}

// A file system with DMAPI enabled (a session on node 1 answers its mount
// event): its volume list and its files' maps are refused.
class SanCallsDmapi : public SanCalls
{
 protected:
  SanCallsDmapi()
  {
    extraCfg = "dmapiEnable\n";
    createOptions = " -z yes";
  }
  void TearDown() override
  {
    if (server > 0)
      nodes[0]->signalProcess(server, SIGKILL);
    SanCalls::TearDown();
  }
  int server = 0;
};

TEST_F(SanCallsDmapi, AFileSystemWithDmapiEnabledIsRefused)
{
  RunResult r = run(1, "setsid " + TestNode::bin("dmtest") +
                           " serve hsm-b continue > /var/brix/tmp/serve.log 2>&1 < /dev/null & echo $!");
  server = atoi(r.out.c_str());
  ASSERT_TRUE(eventually([&] {
    return nodes[0]->readVar("tmp/serve.log").find("serve: session 0x") != std::string::npos;
  })) << nodes[0]->readVar("tmp/serve.log") << err(1);
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  ASSERT_EQ(run(1, "echo data > /brix/fs1/f").rc, 0) << logs(1);
  EXPECT_EQ(san(1, "volumes /brix/fs1 4096").out, "needed 4096\nSAN error 408\n");
  EXPECT_EQ(san(1, "map /brix/fs1/f").out, "SAN error 408\n");
  EXPECT_EQ(san(1, "version").out, "version 220\n");
}

}  // namespace
