// The DMAPI calls on one file of fs1, made with DMAPI and mounted on
// three nodes, `dmtest serve` on node 2 answering the mount events: DM
// attributes (ordinary ones and the two built-in ones of inode byte 32),
// managed regions (the summary bits of inode byte 34), file attributes
// and sync by handle, each checked against the file's dump and stat(2)
// through the mount, with the refusals of bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmFileTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmfile-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dmf";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases));
    for (int i = 1; i <= 3; i++)
      listFs1(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" -z yes 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    ASSERT_NO_FATAL_FAILURE(serve(2));
    for (int i = 1; i <= 3; i++)
    {
      r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
    // A session on each node that makes calls: they check it strictly.
    for (int i : {1, 2, 3})
    {
      const RunResult s = dmtest(i, "session create hsm-" + std::to_string(i));
      const size_t at = s.out.find("dm_create_session: 0x");
      ASSERT_NE(at, std::string::npos) << s.out << err(i);
      sids[i] = s.out.substr(at + 19, s.out.find('\n', at) - at - 19);
    }
    std::smatch m;
    const std::string d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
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
  // `dmtest serve` on node i, answering every mount event with CONTINUE.
  void serve(int i)
  {
    RunResult r = run(i, "setsid " + TestNode::bin("dmtest") +
                             " serve hsm-b continue > /var/brix/tmp/serve.log 2>&1 < /dev/null & echo $!");
    server = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] { return nodes[i - 1]->readVar("tmp/serve.log").find("serve: session 0x") !=
                                        std::string::npos; }))
        << nodes[i - 1]->readVar("tmp/serve.log") << err(i);
  }
  // A new file written on node 1; its inode number and generation (from
  // the dump of node 1, where the write left it cached).
  void makeFile(const std::string &name)
  {
    ASSERT_EQ(run(1, "echo hello > /brix/fs1/" + name + " && cat /brix/fs1/" + name).out, "hello\n");
    ino = run(1, "stat -c %i /brix/fs1/" + name).out;
    ASSERT_FALSE(ino.empty());
    ino.pop_back();
    std::smatch m;
    const std::string d = fileDump();
    ASSERT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink 1 genNum (0x[0-9A-F]+) "))) << d;
    gen = m[1].str();
  }
  std::string fileDump()
  {
    return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
  }
  // One call on the file from node i: "file SID FSID INO GEN WORDS".
  RunResult onFile(const std::string &words, int i = 1, const std::string &genText = "")
  {
    return dmtest(i, "file " + sids[i] + " " + fsId + " " + ino + " " + (genText.empty() ? gen : genText) + " " + words);
  }
  bool dumpShows(const std::string &line) { return fileDump().find(line) != std::string::npos; }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  void expectAllAlive()
  {
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
    }
  }

  std::string dir, fsId, ino, gen;
  std::map<int, std::string> sids;
  int server = 0;
};

TEST_F(DmFileTest, DmAttributesAreStoredAndTheBuiltInOnesLiveInTheInode)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("f"));
  EXPECT_TRUE(onFile("attr set _KOVAQA1 %1").contains("dm_set_dmattr _KOVAQA1: 0\n")) << onFile("attr get _KOVAQA1 8").out;
  EXPECT_TRUE(onFile("attr get _KOVAQA1 8").contains("dm_get_dmattr _KOVAQA1: 0 length 1 value 01\n"));
  EXPECT_TRUE(dumpShows("dmOpaqueAttr1 3, dmOpaqueAttr2 0")) << fileDump();
  // The built-ins are no extended attributes: the summary stays clear.
  EXPECT_TRUE(dumpShows("dmOpaqueAttrSummary 0\n")) << fileDump();
  EXPECT_TRUE(onFile("attr get _KOVAQA1 0").contains("dm_get_dmattr _KOVAQA1: error 7 ")) << onFile("attr get _KOVAQA1 0").out;

  EXPECT_TRUE(onFile("attr set name1 abc").contains(": 0\n"));
  EXPECT_TRUE(onFile("attr set name2 123456789").contains(": 0\n"));
  EXPECT_TRUE(onFile("attr set _KOVAQA2 %0").contains(": 0\n"));
  EXPECT_TRUE(dumpShows("dmOpaqueAttr1 3, dmOpaqueAttr2 2")) << fileDump();
  EXPECT_TRUE(dumpShows("dmOpaqueAttrSummary 1\n")) << fileDump();
  // The list's estimate: 31 a record, the values, 57 for both built-ins.
  RunResult all = onFile("attr getall 4096");
  EXPECT_TRUE(all.contains("dm_getall_dmattr : 0 length 131\n"
                           "  at 0 next 32 name name1 offset 24 length 3 value 616263\n"
                           "  at 32 next 40 name name2 offset 24 length 9 value 313233343536373839\n"
                           "  at 72 next 32 name _KOVAQA1 offset 24 length 1 value 01\n"
                           "  at 104 next 0 name _KOVAQA2 offset 24 length 1 value 00\n"))
      << all.out;
  all = onFile("attr getall 130");
  EXPECT_TRUE(all.contains("dm_getall_dmattr : error 7 ") && all.contains(" length 131\n")) << all.out;

  struct Case
  {
    const char *words;
    const char *expect;
  } cases[] = {
      {"attr get name2 9", "dm_get_dmattr name2: 0 length 9 value 313233343536373839\n"},
      {"attr get name2 4", "dm_get_dmattr name2: error 7 Argument list too long length 9\n"},
      {"attr get absent 64", "dm_get_dmattr absent: error 2 "},
      {"attr set big @1022", "dm_set_dmattr big: 0\n"},
      {"attr set big @1023", "dm_set_dmattr big: error 7 "},
      {"attr set big @0", "dm_set_dmattr big: error 22 "},
      {"attr set _KOVAQA2 @2", "dm_set_dmattr _KOVAQA2: error 7 "},
      {"attr set _KOVAQA2 %7", "dm_set_dmattr _KOVAQA2: error 7 "},
      {"-t invalid attr get name1 64", "dm_get_dmattr name1: error 22 "},
      // No right is granted on tokens yet: a real token carries none.
      {"-t real attr set name1 xyz", "dm_set_dmattr name1: error 13 "},
      {"attr remove _KOVAQA1", "dm_remove_dmattr _KOVAQA1: 0\n"},
      {"attr get _KOVAQA1 8", "dm_get_dmattr _KOVAQA1: error 2 "},
      {"attr remove name1", "dm_remove_dmattr name1: 0\n"},
      {"attr get name1 64", "dm_get_dmattr name1: error 2 "},
  };
  for (const Case &c : cases)
  {
    RunResult r = onFile(c.words);
    EXPECT_TRUE(r.contains(c.expect)) << c.words << "\n" << r.out;
  }
  EXPECT_TRUE(dumpShows("dmOpaqueAttr1 0, dmOpaqueAttr2 2")) << fileDump();
  // The same calls from node 3 see what node 1 stored.
  EXPECT_TRUE(onFile("attr get name2 64", 3).contains("dm_get_dmattr name2: 0 length 9 value 313233343536373839\n"));
  // A stale generation, the attribute file and a file system not known.
  EXPECT_TRUE(onFile("attr get name2 64", 1, "0x1234").contains("dm_get_dmattr name2: error 9 "));
  RunResult reserved = dmtest(1, "file " + sids[1] + " " + fsId + " 5 1 attr get name2 64");
  EXPECT_TRUE(reserved.contains("dm_get_dmattr name2: error 9 ")) << reserved.out;
  RunResult unknown = dmtest(1, "file " + sids[1] + " 0x5A5A5A5A5A5A5A5A " + ino + " " + gen + " attr get name2 64");
  EXPECT_TRUE(unknown.contains("dm_get_dmattr name2: error 9 ")) << unknown.out;
  expectAllAlive();
}

TEST_F(DmFileTest, RegionsAreStoredWholeAndKeepTheSummaryBits)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("r"));
  RunResult r = onFile("region set 0:4096:read 8192:4096:write,truncate");
  EXPECT_TRUE(r.contains("dm_set_region : 0 exact 1\n")) << r.out;
  EXPECT_TRUE(dumpShows("dmReadEventSummary 1, dmWriteEventSummary 1, dmTruncateEventSummary 1\n")) << fileDump();
  r = onFile("region get 32");
  EXPECT_TRUE(r.contains("dm_get_region : 0 count 2\n  0:4096:0x1\n  8192:4096:0x6\n")) << r.out;
  EXPECT_TRUE(onFile("region get 32", 3).contains("dm_get_region : 0 count 2\n  0:4096:0x1\n"));

  EXPECT_TRUE(onFile("region set 0:100:write").contains(": 0 exact 1\n"));
  EXPECT_TRUE(dumpShows("dmReadEventSummary 0, dmWriteEventSummary 1, dmTruncateEventSummary 0\n")) << fileDump();
  // A DM attribute beside the regions outlives their removal.
  EXPECT_TRUE(onFile("attr set keep v1").contains(": 0\n"));
  EXPECT_TRUE(onFile("region set").contains(": 0 exact 1\n"));
  EXPECT_TRUE(dumpShows("dmReadEventSummary 0, dmWriteEventSummary 0, dmTruncateEventSummary 0\n")) << fileDump();
  EXPECT_TRUE(onFile("region get 32").contains("dm_get_region : 0 count 0\n"));
  r = onFile("attr get keep 8");
  EXPECT_TRUE(r.contains("dm_get_dmattr keep: 0 length 2 value 7631\n")) << r.out << fileDump();

  struct Case
  {
    const char *words;
    const char *expect;
  } cases[] = {
      {"region set 0:100:read 50:100:write", "dm_set_region : error 22 "},
      {"region set 0:0:read 8192:10:write", "dm_set_region : error 22 "},
      {"region many 33", "dm_set_region : error 7 "},
      {"region many 5", "dm_set_region : 0\n"},
      {"region get 2", "dm_get_region : error 7 Argument list too long count 5\n"},
      {"region get 100", "dm_get_region : 0 count 5\n"},
      {"region many 32", "dm_set_region : 0\n"},
      {"region get 32", "dm_get_region : 0 count 32\n"},
      {"-t real region set 0:1:read", "dm_set_region : error 13 "},
  };
  for (const Case &c : cases)
  {
    RunResult res = onFile(c.words);
    EXPECT_TRUE(res.contains(c.expect)) << c.words << "\n" << res.out;
  }
  EXPECT_TRUE(dumpShows("dmReadEventSummary 1, dmWriteEventSummary 0, dmTruncateEventSummary 0\n")) << fileDump();
  // A directory has no regions: the root directory (inode 3, generation 1).
  RunResult root = dmtest(1, "file " + sids[1] + " " + fsId + " 3 1 region get 4");
  EXPECT_TRUE(root.contains("dm_get_region : error 22 ")) << root.out;
  expectAllAlive();
}

// Set file attributes against stat(2) through the mount, on node 1 where
// the calls are made and on node 3.
TEST_F(DmFileTest, SetFileAttributesChangesWhatStatShows)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("a"));
  auto statOf = [&](int i, const char *fmt) { return run(i, std::string("stat -c '") + fmt + "' /brix/fs1/a").out; };
  // The dtime alone sets the change time.
  EXPECT_TRUE(onFile("fileattr set 0x8 0 0 0 0 0 0 1234567").contains("dm_set_fileattr 0x8: 0\n"));
  // What stat shows here follows at once: the module's cached attributes
  // are dropped with the change.
  EXPECT_EQ(statOf(1, "%Z"), "1234567\n");
  // The mode: the type stays, the 12 bits are taken, the flag stored, the
  // change time made now.
  EXPECT_TRUE(onFile("fileattr set 0x80 04755 0 0 0 0 0 0").contains("dm_set_fileattr 0x80: 0\n"));
  EXPECT_EQ(statOf(1, "%a %F"), "4755 regular file\n");
  EXPECT_TRUE(dumpShows(" mode 0200104755: ")) << fileDump();
  EXPECT_GT(atol(statOf(1, "%Z").c_str()), 1234567L);
  // A time's low 32 bits are its seconds.
  EXPECT_TRUE(onFile("fileattr set 0x101 0 0 0 4294967301 7777777 0 0").contains(": 0\n"));
  EXPECT_EQ(statOf(1, "%X %Y"), "5 7777777\n");
  EXPECT_TRUE(onFile("fileattr set 0x2020 0 1234 567 0 0 0 0").contains(": 0\n"));
  EXPECT_EQ(statOf(1, "%u %g"), "1234 567\n");
  EXPECT_TRUE(eventually([&] { return statOf(3, "%u %g %a %Y") == "1234 567 4755 7777777\n"; }))
      << statOf(3, "%u %g %a %Y");
  // The change time and dtime together: the change time wins.
  EXPECT_TRUE(onFile("fileattr set 0xC 0 0 0 0 0 2222222 3333333").contains(": 0\n"));
  EXPECT_EQ(statOf(1, "%Z"), "2222222\n");
  // A DM attribute set with the change-time flag moves it too.
  EXPECT_TRUE(onFile("attr settime keep v").contains("dm_set_dmattr keep: 0\n"));
  EXPECT_GT(atol(statOf(1, "%Z").c_str()), 2222222L);

  struct Case
  {
    const char *words;
    const char *expect;
  } cases[] = {
      {"fileattr set 0x800 0 0 0 0 0 0 0", "dm_set_fileattr 0x800: error 22 "},
      {"fileattr set 0 0 0 0 0 0 0 0", "dm_set_fileattr 0: error 22 "},
      {"fileattr set 0x1 0 0 0 0 0 0 0", "dm_set_fileattr 0x1: error 22 "},
      {"fileattr set 0x8 0 0 0 0 0 0 0", "dm_set_fileattr 0x8: error 22 "},
      {"-t real fileattr set 0x80 0644 0 0 0 0 0 0", "dm_set_fileattr 0x80: error 13 "},
      {"sync", "dm_sync_by_handle : 0\n"},
      {"-t real sync", "dm_sync_by_handle : error 13 "},
      {"-t invalid sync", "dm_sync_by_handle : error 22 "},
  };
  for (const Case &c : cases)
  {
    RunResult r = onFile(c.words);
    EXPECT_TRUE(r.contains(c.expect)) << c.words << "\n" << r.out;
  }
  EXPECT_EQ(statOf(1, "%a"), "4755\n");
  expectAllAlive();
}

// Mount information asked on node 2, which does not mount fs1 while nodes
// 1 and 3 do: the record comes from fs1's manager through the cluster
// manager; on a mounting node the module builds it itself.
TEST_F(DmFileTest, MountInformationComesFromTheManagerToANodeThatDoesNotMount)
{
  ASSERT_EQ(run(2, "umount /brix/fs1 && echo ok").out, "ok\n") << err(2);
  const std::string whole = "dm_get_mountinfo : 0 length 79\n"
                            "  mode 8 fs 44:16 covered 0:0 mountpoint 60:10 device 70:9 root 0:0\n"
                            "  mount point /brix/fs1\n  device /dev/fs1\n";
  RunResult r;
  EXPECT_TRUE(eventually([&] {
    r = dmtest(2, "mountrec " + sids[2] + " " + fsId + " 4096");
    return r.contains(whole);
  })) << r.out << err(2);
  r = dmtest(2, "mountrec " + sids[2] + " " + fsId + " 78");
  EXPECT_TRUE(r.contains("dm_get_mountinfo : error 7 Argument list too long length 79\n")) << r.out;
  r = dmtest(2, "mountrec " + sids[2] + " " + fsId + " 79");
  EXPECT_TRUE(r.contains(whole)) << r.out;
  // A file system the cluster does not know.
  r = dmtest(2, "mountrec " + sids[2] + " 0x5A5A5A5A5A5A5A5A 4096");
  EXPECT_TRUE(r.contains("dm_get_mountinfo : error 9 ")) << r.out;
  // Node 3 mounts fs1: the module's own record, mounted here and elsewhere.
  r = dmtest(3, "mountrec " + sids[3] + " " + fsId + " 4096");
  EXPECT_TRUE(r.contains("  mode 12 fs 44:16 ")) << r.out;
  // Unmounted everywhere: no node mounts fs1.
  for (int i : {1, 3})
    run(i, "umount /brix/fs1");
  EXPECT_TRUE(eventually([&] {
    r = dmtest(2, "mountrec " + sids[2] + " " + fsId + " 4096");
    return r.contains("dm_get_mountinfo : error 9 ");
  })) << r.out;
  expectAllAlive();
}

// The return-on-destroy setting: stored by fs1's manager, pushed to the
// mounting nodes, handed to a node mounting later in the join answer,
// and reaching the manager through the cluster manager from a node where
// fs1 is not open.
TEST_F(DmFileTest, ReturnOnDestroyReachesEveryMountingNodeAndALaterOne)
{
  auto dmapiDump = [&](int i) {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  };
  auto shows = [&](int i, const std::string &line) {
    return eventually([&] { return dmapiDump(i).find(line) != std::string::npos; });
  };
  EXPECT_TRUE(shows(1, "    DMAPI dmAttrName Disabled\n")) << dmapiDump(1);
  ASSERT_EQ(run(3, "umount /brix/fs1 && echo ok").out, "ok\n") << err(3);
  RunResult r = dmtest(1, "rod " + sids[1] + " " + fsId + " hsmattr1 1");
  EXPECT_TRUE(r.contains("dm_set_return_on_destroy hsmattr1: 0\n")) << r.out << err(1);
  const std::string first = "    DMAPI dmAttrName Enabled, attribute name \"hsmattr1\"\n";
  for (int i : {1, 2})
    EXPECT_TRUE(shows(i, first)) << i << "\n" << dmapiDump(i);
  // Node 3 mounts after the change.
  r = run(3, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << err(3);
  EXPECT_TRUE(shows(3, first)) << dmapiDump(3);

  // Enable 2 is stored as given and dumps as disabled.
  r = dmtest(3, "rod " + sids[3] + " " + fsId + " hsmattr2 2");
  EXPECT_TRUE(r.contains("dm_set_return_on_destroy hsmattr2: 0\n")) << r.out;
  for (int i : {1, 2, 3})
    EXPECT_TRUE(shows(i, "    DMAPI dmAttrName Disabled\n")) << i << "\n" << dmapiDump(i);

  // From node 2 with fs1 closed there: through the cluster manager.
  ASSERT_EQ(run(2, "umount /brix/fs1 && echo ok").out, "ok\n") << err(2);
  EXPECT_TRUE(eventually([&] { return dmapiDump(2).find("\"fs1\"") == std::string::npos ||
                                      dmapiDump(2).find("Stripe group is closed") != std::string::npos; }))
      << dmapiDump(2);
  r = dmtest(2, "rod " + sids[2] + " " + fsId + " hsmattr3 1");
  EXPECT_TRUE(r.contains("dm_set_return_on_destroy hsmattr3: 0\n")) << r.out << err(2);
  for (int i : {1, 3})
    EXPECT_TRUE(shows(i, "    DMAPI dmAttrName Enabled, attribute name \"hsmattr3\"\n")) << i << "\n" << dmapiDump(i);

  // A file handle or a token: EINVAL; a file system nobody knows: EBADF.
  EXPECT_TRUE(dmtest(1, "rod " + sids[1] + " " + fsId + " x 1 file").contains("dm_set_return_on_destroy x: error 22 "));
  EXPECT_TRUE(dmtest(1, "rod " + sids[1] + " " + fsId + " x 1 real").contains("dm_set_return_on_destroy x: error 22 "));
  r = dmtest(1, "rod " + sids[1] + " 0x5A5A5A5A5A5A5A5A x 1");
  EXPECT_TRUE(r.contains("dm_set_return_on_destroy x: error 9 ")) << r.out;
  expectAllAlive();
}

// A stored "region" attribute that is not whole records and a built-in
// attribute in the state never stored are corrupt metadata: the calls
// answer EIO, the error log names the file system, the daemon runs on.
TEST_F(DmFileTest, CorruptStoredRecordsAnswerEIOAndAreLogged)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#else
  ASSERT_NO_FATAL_FAILURE(captureSyslog(1));
  ASSERT_NO_FATAL_FAILURE(makeFile("c"));
  RunResult armed = nodes[0]->armTrigger("dmRegionStoreCorrupt 1");
  ASSERT_EQ(armed.rc, 0) << armed.out;
  EXPECT_TRUE(onFile("region set 0:4096:read").contains(": 0 exact 1\n"));
  RunResult r = onFile("region get 32");
  EXPECT_TRUE(r.contains("dm_get_region : error 5 ")) << r.out;
  ASSERT_EQ(nodes[0]->armTrigger("dmOpaqueStoreInvalid 1").rc, 0);
  EXPECT_TRUE(onFile("attr set _KOVAQA1 %1").contains(": 0\n"));
  EXPECT_TRUE(dumpShows("dmOpaqueAttr1 1,")) << fileDump();
  EXPECT_TRUE(onFile("attr get _KOVAQA1 8").contains("dm_get_dmattr _KOVAQA1: error 5 "));
  EXPECT_TRUE(onFile("attr getall 4096").contains("dm_getall_dmattr : error 5 "));
  EXPECT_TRUE(eventually([&] {
    const std::string log = nodes[0]->readVar("syslog.txt");
    return log.find("Invalid disk data structure.  Error code 118.") != std::string::npos &&
           log.find("Volume fs1") != std::string::npos;
  })) << nodes[0]->readVar("syslog.txt");
  // A set mends both.
  EXPECT_TRUE(onFile("attr set _KOVAQA1 %0").contains(": 0\n"));
  EXPECT_TRUE(onFile("attr get _KOVAQA1 8").contains("dm_get_dmattr _KOVAQA1: 0 length 1 value 00\n"));
  EXPECT_TRUE(onFile("region set 0:4096:read").contains(": 0 exact 1\n"));
  EXPECT_TRUE(onFile("region get 32").contains("dm_get_region : 0 count 1\n"));
  expectAllAlive();
#endif
}

}  // namespace
