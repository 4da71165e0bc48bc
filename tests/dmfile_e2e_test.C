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
  // The token of a new user event of node i's session.
  std::string userToken(int i = 1)
  {
    const RunResult r = dmtest(i, "userevent " + sids[i] + " rights");
    const size_t at = r.out.find("dm_create_userevent: 0x");
    EXPECT_NE(at, std::string::npos) << r.out << err(i);
    return at == std::string::npos ? "none" : r.out.substr(at + 21, 37);
  }
  // A right call on the file under `token` from node 1.
  RunResult right(const std::string &token, const std::string &words, const std::string &genText = "")
  {
    return onFile("-t " + token + " right " + words, 1, genText);
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  // Whether a dump lists a cached copy of the right `right` (1 shared, 2
  // exclusive) on the file `inode`.
  static bool showsRight(const std::string &d, const std::string &inode, int right)
  {
    return std::regex_search(d, std::regex("                 sgId [0-9A-F:]+, inode " + inode + ", gen 0x[0-9A-F]+: " +
                                           (right == 1 ? "SHARED" : "EXCLUSIVE") + "\n"));
  }
  std::string dumpDmapi(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  void expectAllAlive()
  {
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
    }
  }

  // A panic of the file system on the node of the token's session gives up
  // the token's rights on it there, and the other nodes, which keep copies
  // of them, lose the file system's entries: told by the manager that took
  // the panic report (a node that does not manage fs1 panics; the manager
  // drops its own copy), or by the panicked node itself when it was the
  // manager.
  void panicDropsTheCopies(bool managerPanics)
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "the panic comes from a test command";
#endif
    ASSERT_NO_FATAL_FAILURE(makeFile("p"));
    auto dump = [&](int i) {
      return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
    };
    // Node i has the address 10.202.7.i.
    std::smatch m;
    const std::string d1 = dump(1);
    ASSERT_TRUE(std::regex_search(d1, m, std::regex("Stripe group manager is 10\\.202\\.7\\.([1-3]) ?\\("))) << d1;
    const int mgr = std::stoi(m[1].str());
    const int sessNode = managerPanics ? mgr : mgr % 3 + 1;
    const std::string t = userToken(sessNode);
    const std::string words = "file " + sids[sessNode] + " " + fsId + " " + ino + " " + gen + " -t " + t;
    ASSERT_TRUE(dmtest(sessNode, words + " right request excl").contains("dm_request_right excl: 0\n"));
    std::vector<int> others;
    for (int i : {1, 2, 3})
      if (i != sessNode)
      {
        others.push_back(i);
        EXPECT_FALSE(dmtest(i, words + " attr get name1 64").contains("error 13 ")) << i;
        ASSERT_TRUE(showsRight(dump(i), ino, 2)) << i << "\n" << dump(i);
      }
    const RunResult r =
        run(sessNode, "timeout 60 " + TestNode::bin("msgtool") + " debug test sgpanic fs1 5 2>&1");
    if (r.contains("Unrecognized command"))
      GTEST_SKIP() << "no test commands in this build";
    ASSERT_EQ(r.rc, 0) << r.out << err(sessNode);
    for (int i : others)
      EXPECT_TRUE(eventually([&] {
        const std::string d = dump(i);
        return d.find("            token: 0x") != std::string::npos &&
               d.find("               num cached access rights: 0\n") != std::string::npos;
      })) << i << "\n" << dump(i) << err(i);
    EXPECT_TRUE(dmtest(sessNode, "respond " + sids[sessNode] + " " + t + " continue").contains(": 0"));
    expectAllAlive();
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
      // A token that no event of the session carries.
      {"-t real attr set name1 xyz", "dm_set_dmattr name1: error 22 "},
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
      {"-t real region set 0:1:read", "dm_set_region : error 22 "},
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
      {"-t real fileattr set 0x80 0644 0 0 0 0 0 0", "dm_set_fileattr 0x80: error 22 "},
      {"sync", "dm_sync_by_handle : 0\n"},
      {"-t real sync", "dm_sync_by_handle : error 22 "},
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

// Get file attributes against stat(2) through the mount: the whole stat
// record on the calling node and on another one, each other field group
// alone (the rest 0), fresh change counters, and the refusals.
TEST_F(DmFileTest, GetFileAttributesShowsWhatStatShows)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("g"));
  // A field of the record as dmtest prints it ("name value").
  auto field = [](const std::string &out, const std::string &name) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("[ \n]" + name + " (\\S+)")) ? m[1].str() : std::string("?");
  };
  auto statOf = [&](int i, const char *fmt) { return run(i, std::string("stat -c '") + fmt + "' /brix/fs1/g").out; };
  ASSERT_TRUE(onFile("fileattr set 0x101 0 0 0 1111111 2222222 0 0").contains(": 0\n"));
  for (int i : {1, 3})
  {
    const RunResult r = onFile("fileattr get 0x1000", i);
    ASSERT_TRUE(r.contains("dm_get_fileattr 0x1000: 0\n")) << i << "\n" << r.out << err(i);
    // The record's mode is the whole stored word, with the flag of the
    // inode format (0x02000000) that stat never shows.
    const std::string mode = field(r.out, "mode");
    EXPECT_EQ(mode.substr(0, 3), "200") << r.out;
    const std::string shown = field(r.out, "size") + " " + mode.substr(3) + " " + field(r.out, "nlink") + " " +
                              field(r.out, "uid") + " " + field(r.out, "gid") + " " + field(r.out, "atime") + " " +
                              field(r.out, "mtime") + " " + field(r.out, "ctime") + " " + field(r.out, "ino") + "\n";
    EXPECT_EQ(shown, statOf(i, "%s 100%a %h %u %g %X %Y %Z %i")) << i << "\n" << r.out;
    EXPECT_EQ(field(r.out, "dtime"), field(r.out, "ctime")) << r.out;
    EXPECT_TRUE(r.contains("  link 0x0 handle 0:0 name 128:0\n")) << r.out;
    // Not asked for: 0.
    EXPECT_TRUE(r.contains("  emask 0x0 nevents 0 pers 0 pmanreg 0\n")) << r.out;
    EXPECT_TRUE(r.contains(" change 0\n") && r.contains("  qattr1 0 qattr2 0\n")) << r.out;
  }
  // The built-in attributes, the persistent flag and the regions.
  const std::string none = "  dev 0 ino 0 mode 0 nlink 0 uid 0 gid 0 rdev 0\n";
  RunResult r = onFile("fileattr get 0x600");
  EXPECT_TRUE(r.contains("  emask 0x0 nevents 0 pers 0 pmanreg 0\n") && r.contains("  qattr1 -1 qattr2 -1\n"))
      << r.out;
  EXPECT_TRUE(r.contains(none)) << r.out;
  ASSERT_TRUE(onFile("attr set _KOVAQA1 %1").contains(": 0\n"));
  ASSERT_TRUE(onFile("attr set _KOVAQA2 %0").contains(": 0\n"));
  r = onFile("fileattr get 0x600");
  EXPECT_TRUE(r.contains("  emask 0x0 nevents 0 pers 0 pmanreg 0\n") && r.contains("  qattr1 1 qattr2 0\n"))
      << r.out;
  // The persistent flag: an ordinary DM attribute.
  ASSERT_TRUE(onFile("attr set name1 abc").contains(": 0\n"));
  ASSERT_TRUE(onFile("region set 0:4096:read 8192:4096:truncate").contains(": 0 exact 1\n"));
  r = onFile("fileattr get 0x600", 3);
  EXPECT_TRUE(r.contains("  emask 0x0 nevents 0 pers 1 pmanreg 1\n") && r.contains("  qattr1 1 qattr2 0\n"))
      << r.out;
  // The event mask: no list of the file's own (count 3), the data events
  // of its regions.
  r = onFile("fileattr get 0x10");
  EXPECT_TRUE(r.contains("  emask 0x50000 nevents 3 pers 0 pmanreg 0\n")) << r.out;
  EXPECT_TRUE(r.contains(" dtime 0 change 0\n") && r.contains(none)) << r.out;
  // The dtime alone is the change time.
  r = onFile("fileattr get 0x8");
  EXPECT_EQ(field(r.out, "dtime") + "\n", statOf(1, "%Z")) << r.out;
  EXPECT_TRUE(r.contains(none)) << r.out;
  // Each call asking for it gets a new change counter.
  std::vector<std::string> counters;
  for (int i : {1, 1, 3})
  {
    r = onFile("fileattr get 0x2", i);
    ASSERT_TRUE(r.contains("dm_get_fileattr 0x2: 0\n")) << r.out;
    counters.push_back(field(r.out, "change"));
    EXPECT_NE(counters.back(), "0") << r.out;
  }
  EXPECT_NE(counters[0], counters[1]);
  // A token needs the shared right.
  const std::string t = userToken();
  EXPECT_TRUE(onFile("-t " + t + " fileattr get 0x1000").contains("dm_get_fileattr 0x1000: error 13 "));
  EXPECT_TRUE(right(t, "request shared").contains(": 0\n"));
  EXPECT_TRUE(onFile("-t " + t + " fileattr get 0x1000").contains("dm_get_fileattr 0x1000: 0\n"));
  // The token's own exclusive right does not hold its call off.
  EXPECT_TRUE(right(t, "upgrade").contains(": 0\n"));
  EXPECT_TRUE(onFile("-t " + t + " fileattr get 0x1000").contains("dm_get_fileattr 0x1000: 0\n"));
  EXPECT_TRUE(right(t, "release").contains(": 0\n"));
  struct Case
  {
    std::string words, expect;
  } cases[] = {
      {"fileattr get 0", "dm_get_fileattr 0: error 22 "},
      {"fileattr get 0x800", "dm_get_fileattr 0x800: error 22 "},
      {"fileattr get 0x1040", "dm_get_fileattr 0x1040: error 22 "},
      {"-t invalid fileattr get 0x1000", "dm_get_fileattr 0x1000: error 22 "},
      {"-t real fileattr get 0x1000", "dm_get_fileattr 0x1000: error 22 "},
  };
  for (const Case &c : cases)
  {
    r = onFile(c.words);
    EXPECT_TRUE(r.contains(c.expect)) << c.words << "\n" << r.out;
  }
  // A stale generation, a reserved file and an inode never used: EBADF.
  r = onFile("fileattr get 0x1000", 1, "0x12345678");
  EXPECT_TRUE(r.contains("dm_get_fileattr 0x1000: error 9 ")) << r.out;
  r = dmtest(1, "file " + sids[1] + " " + fsId + " 4 0x00010000 fileattr get 0x1000");
  EXPECT_TRUE(r.contains("dm_get_fileattr 0x1000: error 9 ")) << r.out;
  r = dmtest(1, "file " + sids[1] + " " + fsId + " 4000 0x00010000 fileattr get 0x1000");
  EXPECT_TRUE(r.contains("dm_get_fileattr 0x1000: error 9 ")) << r.out;
  expectAllAlive();
}

// The event mask of a file with an event list of its own (stored by a
// trigger, which can also store one of a wrong length): the stored list,
// the data events as the regions' summaries say, 23 events, in the
// module's file attributes and the daemon's event-list read alike; a
// stored list that is not 4 bytes is corrupt metadata, until a new list
// is set.
TEST_F(DmFileTest, GetFileAttributesReadsTheFilesOwnEventList)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#else
  ASSERT_NO_FATAL_FAILURE(captureSyslog(1));
  ASSERT_NO_FATAL_FAILURE(makeFile("e"));
  EXPECT_TRUE(onFile("fileattr get 0x10").contains("  emask 0x0 nevents 3 pers 0 pmanreg 0\n"));
  ASSERT_EQ(nodes[0]->armTrigger("dmEventListFromRegion 1").rc, 0);
  // 0x10001: event 1 and the read event, which no region asks for.
  EXPECT_TRUE(onFile("region set 0:65537:none").contains("dm_set_region : 0"));
  EXPECT_TRUE(dumpShows("dmEventListSummary 1,")) << fileDump();
  RunResult r = onFile("fileattr get 0x10");
  EXPECT_TRUE(r.contains("  emask 0x1 nevents 23 pers 0 pmanreg 0\n")) << r.out;
  // The daemon reads the same list.
  r = onFile("eventlist get", 3);
  EXPECT_TRUE(r.contains("dm_get_eventlist : 0 list 0x1 nelem 23\n")) << r.out;
  EXPECT_TRUE(onFile("region set 0:4096:read").contains(": 0 exact 1\n"));
  r = onFile("fileattr get 0x410");
  EXPECT_TRUE(r.contains("  emask 0x10001 nevents 23 pers 0 pmanreg 1\n")) << r.out;
  ASSERT_EQ(nodes[0]->armTrigger("dmEventListFromRegion 1").rc, 0);
  EXPECT_TRUE(onFile("region set 0:4294967296:none").contains("dm_set_region : 0"));
  r = onFile("fileattr get 0x10");
  EXPECT_TRUE(r.contains("dm_get_fileattr 0x10: error 5 ")) << r.out;
  EXPECT_TRUE(onFile("fileattr get 0x1000").contains("dm_get_fileattr 0x1000: 0\n"));
  const auto logged = [&] {
    const std::string log = nodes[0]->readVar("syslog.txt"), line = "Invalid disk data structure.  Error code 118.";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      n++;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return logged() == 1; })) << nodes[0]->readVar("syslog.txt");
  // The daemon refuses it too (EIO, logged), which this call, not passing
  // EIO, reports as its catch-all error.
  r = onFile("eventlist get");
  EXPECT_TRUE(r.contains("dm_get_eventlist : error 116 ")) << r.out;
  EXPECT_TRUE(eventually([&] { return logged() == 2; })) << nodes[0]->readVar("syslog.txt");
  // Setting the list again stores it whole.
  EXPECT_TRUE(onFile("eventlist set 0x2").contains("dm_set_eventlist 0x2: 0\n"));
  EXPECT_TRUE(onFile("eventlist get", 3).contains("dm_get_eventlist : 0 list 0x10002 nelem 23\n"));
  expectAllAlive();
#endif
}

// Mount information asked on node 2, which does not mount fs1 while nodes
// 1 and 3 do: the record comes from fs1's manager through the cluster
// manager; on a mounting node the module builds it itself.
// The handles of a path and of an open descriptor: the file's handle as
// dm_make_handle makes it from the file system id, the inode number and
// the generation (20 bytes in the library's storage, the last 4 zero),
// the file system's handle as dm_handle_to_fshandle gives it; a path of
// 1024 characters is refused before it is looked up, one of 1023 is not.
TEST_F(DmFileTest, APathAndADescriptorGiveTheHandleOfTheirFile)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("h"));
  auto bytesOf = [](const RunResult &r, const std::string &call) {
    const size_t at = r.out.find(call + ": len 16 addr storage bytes ");
    return at == std::string::npos ? std::string("none") : r.out.substr(at + call.size() + 28, 59);
  };
  const RunResult made = dmtest(1, "handle make " + fsId + " " + ino + " " + gen);
  const std::string file = bytesOf(made, "dm_make_handle"), fs = bytesOf(made, "dm_handle_to_fshandle");
  ASSERT_NE(file, "none") << made.out;
  EXPECT_EQ(file.substr(47), " 00 00 00 00") << file;
  for (const std::string &path : {std::string("/brix/fs1/h"), std::string("@1023:/brix/fs1/h")})
  {
    const RunResult r = dmtest(1, "path " + path);
    EXPECT_EQ(bytesOf(r, "dm_path_to_handle"), file) << path << "\n" << r.out;
    EXPECT_EQ(bytesOf(r, "dm_fd_to_handle"), file) << path << "\n" << r.out;
    EXPECT_EQ(bytesOf(r, "dm_path_to_fshandle"), fs) << path << "\n" << r.out;
    for (const char *line : {"dm_handle_cmp path fd: 0\n", "dm_handle_cmp fshandle: 0\n",
                             "dm_path_to_handle no address: error 14 ", "dm_path_to_fshandle no length: error 14 ",
                             "dm_fd_to_handle -1: error 9 "})
      EXPECT_TRUE(r.contains(line)) << path << ": " << line << "\n" << r.out;
  }
  // The root directory is inode 3; a file on no mount of the system is of
  // no file system mounted here.
  RunResult r = dmtest(2, "path /brix/fs1");
  EXPECT_NE(bytesOf(r, "dm_path_to_handle").find(" 00 00 00 03 "), std::string::npos) << r.out;
  EXPECT_EQ(bytesOf(r, "dm_path_to_handle").substr(0, 24), file.substr(0, 24)) << r.out;
  r = dmtest(1, "path /var/brix");
  EXPECT_TRUE(r.contains("dm_path_to_handle: error 9 ") && r.contains("dm_fd_to_handle: error 9 ")) << r.out;
  r = dmtest(1, "path @1024:/brix/fs1/h");
  EXPECT_TRUE(r.contains("dm_path_to_handle: error 36 ") && r.contains("dm_path_to_fshandle: error 36 ")) << r.out;
  r = dmtest(1, "path /brix/fs1/missing");
  EXPECT_TRUE(r.contains("dm_path_to_handle: error 2 ")) << r.out;
  r = nodes[0]->exec("setpriv --reuid=65534 --regid=65534 --clear-groups " + TestNode::bin("dmtest") +
                     " path /brix/fs1/h");
  EXPECT_TRUE(r.contains("dm_path_to_handle: error 1 ") && r.contains("dm_fd_to_handle: error 1 ")) << r.out;
  expectAllAlive();
}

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
// that read them (the file attributes' persistent group too) answer
// EIO, the error log names the file system, the daemon runs on.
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
  EXPECT_TRUE(onFile("fileattr get 0x200").contains("dm_get_fileattr 0x200: error 5 "));
  EXPECT_TRUE(onFile("fileattr get 0x1000").contains("dm_get_fileattr 0x1000: 0\n"));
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

TEST_F(DmFileTest, RightsOnATokenAreRequestedChangedQueriedAndReleased)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("r"));
  const std::string t = userToken();
  struct Case
  {
    std::string words, expect;
  };
  const std::vector<Case> cases = {
      {"query", "dm_query_right : error 2 No such file or directory right 77\n"},
      {"release", "dm_release_right : error 13 "},
      {"upgrade", "dm_upgrade_right : error 22 "},
      {"downgrade", "dm_downgrade_right : error 22 "},
      {"request shared", "dm_request_right shared: 0\n"},
      {"query", "dm_query_right : 0 right 1\n"},
      {"request shared", "dm_request_right shared: 0\n"},
      // An exclusive right is never waited for over a shared one.
      {"request excl wait", "dm_request_right excl: error 13 "},
      {"query", "dm_query_right : 0 right 1\n"},
      {"downgrade", "dm_downgrade_right : error 1 "},
      {"request excl", "dm_request_right excl: 0\n"},
      {"query", "dm_query_right : 0 right 2\n"},
      {"upgrade", "dm_upgrade_right : 0\n"},
      {"downgrade", "dm_downgrade_right : 0\n"},
      {"query", "dm_query_right : 0 right 1\n"},
      {"upgrade", "dm_upgrade_right : 0\n"},
      {"query", "dm_query_right : 0 right 2\n"},
      // Shared asked over exclusive downgrades.
      {"request shared", "dm_request_right shared: 0\n"},
      {"query", "dm_query_right : 0 right 1\n"},
      {"release", "dm_release_right : 0\n"},
      {"query", "dm_query_right : error 2 "},
      {"release", "dm_release_right : error 13 "},
      {"request excl wait", "dm_request_right excl: 0\n"},
      {"query", "dm_query_right : 0 right 2\n"},
      {"release", "dm_release_right : 0\n"},
  };
  for (const Case &c : cases)
  {
    RunResult r = right(t, c.words);
    EXPECT_TRUE(r.contains(c.expect)) << c.words << "\n" << r.out;
  }
  // Two tokens on one file: shared rights side by side; neither becomes
  // exclusive while the other holds its shared right, without waiting.
  const std::string u = userToken();
  EXPECT_TRUE(right(t, "request shared").contains("dm_request_right shared: 0\n"));
  EXPECT_TRUE(right(u, "request shared").contains("dm_request_right shared: 0\n"));
  EXPECT_TRUE(right(u, "request excl").contains("dm_request_right excl: error 16 ")) << right(u, "query").out;
  EXPECT_TRUE(right(t, "upgrade").contains("dm_upgrade_right : error 16 "));
  EXPECT_TRUE(right(t, "query").contains("dm_query_right : 0 right 1\n"));
  EXPECT_TRUE(right(u, "release").contains("dm_release_right : 0\n"));
  EXPECT_TRUE(right(t, "upgrade").contains("dm_upgrade_right : 0\n"));
  // A new right that cannot be had at once: 11.
  EXPECT_TRUE(right(u, "request shared").contains("dm_request_right shared: error 11 "));
  EXPECT_TRUE(right(t, "release").contains("dm_release_right : 0\n"));
  EXPECT_TRUE(right(u, "request excl").contains("dm_request_right excl: 0\n"));
  EXPECT_TRUE(right(u, "release").contains("dm_release_right : 0\n"));
  expectAllAlive();
}

TEST_F(DmFileTest, ATokenKeepsManyRightsEachOnce)
{
  // Four files: two rights sit inline, two more in the list; the first
  // released, the other three are each found and released once.
  std::vector<std::pair<std::string, std::string>> files;
  for (const char *name : {"m1", "m2", "m3", "m4"})
  {
    ASSERT_NO_FATAL_FAILURE(makeFile(name));
    files.emplace_back(ino, gen);
  }
  const std::string t = userToken();
  for (auto &[i, g] : files)
  {
    ino = i;
    EXPECT_TRUE(right(t, "request shared", g).contains(": 0\n")) << i;
  }
  ino = files[0].first;
  EXPECT_TRUE(right(t, "release", files[0].second).contains("dm_release_right : 0\n"));
  EXPECT_TRUE(right(t, "query", files[0].second).contains("error 2 "));
  for (size_t k = 1; k < files.size(); k++)
  {
    ino = files[k].first;
    EXPECT_TRUE(right(t, "query", files[k].second).contains("dm_query_right : 0 right 1\n")) << ino;
  }
  // The last one upgraded, then all released: each once.
  ino = files[3].first;
  EXPECT_TRUE(right(t, "upgrade", files[3].second).contains("dm_upgrade_right : 0\n"));
  EXPECT_TRUE(right(t, "query", files[3].second).contains("right 2\n"));
  for (size_t k = 1; k < files.size(); k++)
  {
    ino = files[k].first;
    EXPECT_TRUE(right(t, "release", files[k].second).contains("dm_release_right : 0\n")) << ino;
    EXPECT_TRUE(right(t, "release", files[k].second).contains("error 13 ")) << ino;
  }
  expectAllAlive();
}

TEST_F(DmFileTest, RightCallsRefuseBadTokensRightsAndFiles)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("b"));
  const std::string t = userToken();
  // Another session of the same node does not carry the token.
  const RunResult other = dmtest(1, "session create hsm-other");
  const size_t at = other.out.find("dm_create_session: 0x");
  ASSERT_NE(at, std::string::npos) << other.out;
  const std::string otherSid = other.out.substr(at + 19, other.out.find('\n', at) - at - 19);
  const std::string fileWords = fsId + " " + ino + " " + gen + " -t " + t + " right ";
  EXPECT_TRUE(dmtest(1, "file " + otherSid + " " + fileWords + "request shared").contains("error 22 "));
  // Node 3's session is checked strictly: not listed here, refused.
  EXPECT_TRUE(dmtest(1, "file 0x77 " + fileWords + "query").contains("error 22 "));
  struct Case
  {
    std::string words, expect;
  };
  const std::vector<Case> cases = {
      {"-t " + t + " right request 0", "dm_request_right 0: error 22 "},
      {"-t " + t + " right request 3", "dm_request_right 3: error 22 "},
      {"-t none right request shared", "dm_request_right shared: error 22 "},
      {"-t invalid right query", "dm_query_right : error 22 "},
      {"-t none right release", "dm_release_right : error 22 "},
      {"-t real right request shared", "dm_request_right shared: error 22 "},
  };
  for (const Case &c : cases)
  {
    RunResult r = onFile(c.words);
    EXPECT_TRUE(r.contains(c.expect)) << c.words << "\n" << r.out;
  }
  // A stale generation; the root directory; the attribute file.
  EXPECT_TRUE(right(t, "request shared", "0x1234").contains("dm_request_right shared: error 9 "));
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + fsId + " 3 1 -t " + t + " right request shared")
                  .contains("dm_request_right shared: error 9 "));
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + fsId + " 4 1 -t " + t + " right request excl")
                  .contains("dm_request_right excl: error 9 "));
  // The token of an answered event is gone.
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t + " continue").contains(": 0"));
  EXPECT_TRUE(right(t, "request shared").contains("error 22 "));
  expectAllAlive();
}

TEST_F(DmFileTest, DmCallsCheckTheRightTheirTokenHolds)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("c"));
  const std::string t = userToken();
  const std::string on = "-t " + t + " ";
  struct Case
  {
    std::string words, expect;
  };
  const std::vector<Case> cases = {
      {"attr get name1 64", "dm_get_dmattr name1: error 13 "},
      {"attr set name1 abc", "dm_set_dmattr name1: error 13 "},
      {"right request shared", "dm_request_right shared: 0\n"},
      // Shared is enough to read, not to change.
      {"attr get name1 64", "dm_get_dmattr name1: error 2 "},
      {"region get 4", "dm_get_region : 0 count 0\n"},
      {"attr set name1 abc", "dm_set_dmattr name1: error 13 "},
      {"region set 0:4096:read", "dm_set_region : error 13 "},
      {"fileattr set 0x80 0644 0 0 0 0 0 0", "dm_set_fileattr 0x80: error 13 "},
      {"sync", "dm_sync_by_handle : error 13 "},
      {"right upgrade", "dm_upgrade_right : 0\n"},
      {"attr set name1 abc", "dm_set_dmattr name1: 0\n"},
      {"attr get name1 64", "dm_get_dmattr name1: 0 length 3 value 616263\n"},
      {"region set 0:4096:read", "dm_set_region : 0 exact 1\n"},
      {"sync", "dm_sync_by_handle : 0\n"},
      {"right release", "dm_release_right : 0\n"},
      {"attr get name1 64", "dm_get_dmattr name1: error 13 "},
  };
  for (const Case &c : cases)
  {
    RunResult r = onFile(on + c.words);
    EXPECT_TRUE(r.contains(c.expect)) << c.words << "\n" << r.out;
  }
  // Without a token the calls need no right.
  EXPECT_TRUE(onFile("attr get name1 64").contains("dm_get_dmattr name1: 0 length 3 value 616263\n"));
  expectAllAlive();
}

TEST_F(DmFileTest, AnExclusiveRightHoldsOffReadsUntilItGoes)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("l"));
  const auto waiters = [&](int i) {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  };
  // A cat of the file in the background on node 3, which has not read it
  // yet; its output and its end in files of the node.
  const auto startCat = [&](const std::string &tag) {
    run(3, "rm -f /var/brix/tmp/" + tag + "*; (cat /brix/fs1/l > /var/brix/tmp/" + tag +
               ".out 2>&1; touch /var/brix/tmp/" + tag + ".done) > /dev/null 2>&1 < /dev/null &");
  };
  const auto ended = [&](const std::string &tag) {
    return run(3, "test -e /var/brix/tmp/" + tag + ".done && echo y").out == "y\n";
  };
  for (const std::string how : {"release", "respond"})
  {
    const std::string t = userToken();
    ASSERT_TRUE(right(t, "request excl").contains("dm_request_right excl: 0\n"));
    startCat(how);
    // Node 3 waits for the DMAPI token, whose revoke on node 1 waits for
    // the right's lock to go.
    ASSERT_TRUE(eventually([&] {
      return waiters(3).find("for tmMsgTellAcquire") != std::string::npos &&
             waiters(1).find("DM LkObj revoke worker") != std::string::npos;
    })) << waiters(1) << waiters(3);
    EXPECT_FALSE(ended(how));
    if (how == "release")
      EXPECT_TRUE(right(t, "release").contains("dm_release_right : 0\n"));
    else
      EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t + " continue").contains(": 0")) << err(1);
    ASSERT_TRUE(eventually([&] { return ended(how); })) << waiters(3);
    EXPECT_EQ(nodes[2]->readVar("tmp/" + how + ".out"), "hello\n");
  }
  expectAllAlive();
}

// Node 1's session and token used on node 3: the first check there
// fetches the token's rights from node 1 and keeps a copy, further checks
// answer from it, every change on node 1 reaches the copy before node 1's
// call returns, and answering the event drops it.
TEST_F(DmFileTest, ACopyOfATokensRightsServesAnotherNodeAndFollowsEveryChange)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("c"));
  const std::string t = userToken();
  auto dump3 = [&] {
    return nodes[2]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  };
  auto fetches = [&](int n) { return "Access-right fetches sent from this node: " + std::to_string(n) + "\n"; };
  const std::string onNode3 = "file " + sids[1] + " " + fsId + " " + ino + " " + gen + " -t " + t + " ";
  auto call3 = [&](const std::string &words) { return dmtest(3, onNode3 + words); };
  // A token without a right: 13 each time, nothing kept, asked again.
  EXPECT_TRUE(call3("attr get name1 64").contains("dm_get_dmattr name1: error 13 ")) << call3("attr get name1 64").out;
  EXPECT_TRUE(call3("attr get name1 64").contains("error 13 "));
  std::string d = dump3();
  EXPECT_TRUE(d.find(fetches(2)) != std::string::npos) << d;
  EXPECT_EQ(d.find("            token: 0x"), std::string::npos) << d;

  EXPECT_TRUE(right(t, "request shared").contains("dm_request_right shared: 0\n"));
  // Shared is not enough to set: one fetch, the copy kept.
  EXPECT_TRUE(call3("attr set name1 abc").contains("dm_set_dmattr name1: error 13 "));
  d = dump3();
  EXPECT_TRUE(d.find(fetches(3)) != std::string::npos) << d;
  EXPECT_TRUE(showsRight(d, ino, 1)) << d;
  // The upgrade is at node 3 when node 1's call returns.
  EXPECT_TRUE(right(t, "upgrade").contains("dm_upgrade_right : 0\n"));
  d = dump3();
  EXPECT_TRUE(showsRight(d, ino, 2)) << d;
  EXPECT_TRUE(call3("attr set name1 abc").contains("dm_set_dmattr name1: 0\n"));
  EXPECT_TRUE(call3("attr get name1 64").contains("dm_get_dmattr name1: 0 length 3 "));
  EXPECT_TRUE(dump3().find(fetches(3)) != std::string::npos) << dump3();
  EXPECT_TRUE(right(t, "downgrade").contains("dm_downgrade_right : 0\n"));
  EXPECT_TRUE(showsRight(dump3(), ino, 1)) << dump3();
  EXPECT_TRUE(call3("attr set name1 xyz").contains("error 13 "));
  EXPECT_TRUE(call3("attr get name1 64").contains("dm_get_dmattr name1: 0 length 3 "));
  EXPECT_TRUE(right(t, "release").contains("dm_release_right : 0\n"));
  d = dump3();
  EXPECT_TRUE(d.find("               num cached access rights: 0\n") != std::string::npos) << d;
  EXPECT_TRUE(call3("attr get name1 64").contains("error 13 "));
  EXPECT_TRUE(right(t, "request excl").contains("dm_request_right excl: 0\n"));
  EXPECT_TRUE(showsRight(dump3(), ino, 2)) << dump3();
  EXPECT_TRUE(call3("attr remove name1").contains(": 0\n")) << call3("attr remove name1").out;
  EXPECT_TRUE(dump3().find(fetches(3)) != std::string::npos) << dump3();
  // An upgrade of an exclusive right changes nothing: stale at node 3,
  // which drops its copy and is forgotten; its next check fetches again.
  EXPECT_TRUE(right(t, "upgrade").contains("dm_upgrade_right : 0\n"));
  d = dump3();
  EXPECT_EQ(d.find("            token: 0x"), std::string::npos) << d;
  EXPECT_TRUE(call3("attr set name1 abc").contains("dm_set_dmattr name1: 0\n"));
  d = dump3();
  EXPECT_TRUE(d.find(fetches(4)) != std::string::npos) << d;
  EXPECT_TRUE(showsRight(d, ino, 2)) << d;
  // The return-on-destroy name takes another node's session the same way.
  const RunResult rod = dmtest(3, "rod " + sids[1] + " " + fsId + " hsmattr9 1");
  EXPECT_TRUE(rod.contains("dm_set_return_on_destroy hsmattr9: 0")) << rod.out;
  // Answered, the token's rights are gone here too.
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t + " continue").contains(": 0"));
  d = dump3();
  EXPECT_EQ(d.find("            token: 0x"), std::string::npos) << d;
  EXPECT_TRUE(call3("attr get name1 64").contains("error 22 "));
  expectAllAlive();
}

// A node that dies takes the copies of its sessions' rights with it at
// every other node, and a node that kept a copy and died is left out of
// the changes that follow.
TEST_F(DmFileTest, CopiesOfADeadNodesRightsGoAndADeadCopyHolderIsForgotten)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("k"));
  const std::string words = fsId + " " + ino + " " + gen + " -t ";
  auto dump = [&](int i) {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  };
  // Node 3's token, its copy on node 1; node 1's token, its copy on node 3.
  const std::string t3 = userToken(3);
  EXPECT_TRUE(dmtest(3, "file " + sids[3] + " " + words + t3 + " right request shared").contains(": 0\n"));
  EXPECT_TRUE(dmtest(1, "file " + sids[3] + " " + words + t3 + " attr get name1 64").contains("dm_get_dmattr name1"));
  const std::string t1 = userToken(1);
  EXPECT_TRUE(right(t1, "request shared").contains(": 0\n"));
  EXPECT_TRUE(dmtest(3, "file " + sids[1] + " " + words + t1 + " attr get name1 64").contains("dm_get_dmattr name1"));
  std::string d = dump(1);
  ASSERT_NE(d.find("            token: 0x"), std::string::npos) << d;
  ASSERT_NE(dump(3).find("            token: 0x"), std::string::npos) << dump(3);

  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  EXPECT_TRUE(eventually([&] { return dump(1).find("            token: 0x") == std::string::npos; })) << dump(1);
  // The changes of node 1's token go on without the dead node's copy.
  EXPECT_TRUE(right(t1, "upgrade").contains("dm_upgrade_right : 0\n"));
  EXPECT_TRUE(right(t1, "release").contains("dm_release_right : 0\n"));
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t1 + " continue").contains(": 0"));
  for (int i : {1, 2})
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// A forced unmount on the node of the token's session gives up the
// rights the token holds on the file system there: the file's lock goes
// with them, so a read held off on node 3 ends, and node 3's copy of the
// token's rights loses the file system's entries.  The event stays
// outstanding, and the file system mounts again with its file whole.
TEST_F(DmFileTest, AForcedUnmountGivesUpTheRightsHeldOnTheFileSystem)
{
  // Shared rights on three more files first: two inline, the rest listed.
  const std::string t = userToken();
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string name : {"u1", "u2", "u3", "u"})
  {
    ASSERT_NO_FATAL_FAILURE(makeFile(name));
    files.emplace_back(ino, gen);
    if (name != "u")
    {
      ASSERT_TRUE(right(t, "request shared").contains("dm_request_right shared: 0\n")) << name;
    }
  }
  auto dump3 = [&] { return nodes[2]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out; };
  ASSERT_TRUE(right(t, "request excl").contains("dm_request_right excl: 0\n"));
  const std::string onNode3 = "file " + sids[1] + " " + fsId + " " + ino + " " + gen + " -t " + t + " ";
  EXPECT_FALSE(dmtest(3, onNode3 + "attr get name1 64").contains("error 13 "));
  ASSERT_TRUE(showsRight(dump3(), ino, 2)) << dump3();
  // A read on node 3 waits for the right's lock.
  run(3, "rm -f /var/brix/tmp/u.*; (cat /brix/fs1/u > /var/brix/tmp/u.out 2>&1; touch /var/brix/tmp/u.done) "
         "> /dev/null 2>&1 < /dev/null &");
  const auto ended = [&] { return run(3, "test -e /var/brix/tmp/u.done && echo y").out == "y\n"; };
  const auto waiters = [&](int i) {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  };
  ASSERT_TRUE(eventually([&] { return waiters(1).find("DM LkObj revoke worker") != std::string::npos; }))
      << waiters(1) << waiters(3);
  EXPECT_FALSE(ended());

  std::smatch m;
  const std::string mounts = nodes[0]->kxclient("mounts").out;
  ASSERT_TRUE(std::regex_search(mounts, m, std::regex("ids=([0-9]+)"))) << mounts;
  const RunResult forced = nodes[0]->kxclient("block 66 " + m[1].str() + " 0 1");
  ASSERT_TRUE(forced.contains("result=0 ")) << forced.out << err(1);
  ASSERT_TRUE(eventually([&] { return ended(); })) << waiters(1) << waiters(3);
  EXPECT_EQ(nodes[2]->readVar("tmp/u.out"), "hello\n");
  // Node 3 keeps the token's copy, without the file system's entries.
  std::string d = dump3();
  EXPECT_NE(d.find("            token: 0x"), std::string::npos) << d;
  EXPECT_NE(d.find("               num cached access rights: 0\n"), std::string::npos) << d;
  EXPECT_TRUE(dmtest(3, onNode3 + "attr get name1 64").contains("error 13 "));

  run(1, "umount -l /brix/fs1");
  RunResult r = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << err(1);
  // Every right went, the listed ones too.
  for (const auto &[fileIno, fileGen] : files)
  {
    ino = fileIno;
    gen = fileGen;
    EXPECT_TRUE(right(t, "query").contains("dm_query_right : error 2 ")) << ino << "\n" << right(t, "query").out;
  }
  EXPECT_TRUE(right(t, "request shared").contains("dm_request_right shared: 0\n"));
  EXPECT_EQ(run(1, "cat /brix/fs1/u").out, "hello\n");
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t + " continue").contains(": 0"));
  expectAllAlive();
}

TEST_F(DmFileTest, APanicGivesUpTheRightsAndTheManagerPassesThemOn)
{
  panicDropsTheCopies(false);
}

TEST_F(DmFileTest, APanicOfTheManagersFileSystemTellsTheCopiesItself)
{
  panicDropsTheCopies(true);
}

// While a run ships a file's data its metanode alone may change it: a DM
// call on another node sends the change there (the test-build command
// "dsrun" puts the file in the run's state on node 3, its metanode).  The
// calls of node 2 store attributes, regions, file attributes and the event
// list at node 3, every node reads them, and after node 3 is
// killed the survivors read them from the disk.
TEST_F(DmFileTest, AChangeOfAFileInDataShippingModeIsMadeByItsMetanode)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the run's state comes from a test command";
#endif
  const std::string f = "/brix/fs1/ship";
  ASSERT_EQ(run(3, "echo hello > " + f + " && cat " + f).out, "hello\n");
  ino = run(3, "stat -c %i " + f).out;
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  std::smatch m;
  const std::string d =
      run(3, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
  ASSERT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink 1 genNum (0x[0-9A-F]+) "))) << d;
  gen = m[1].str();
  const std::string line = "dsrun: fs1 ino " + ino + " on: err ";
  run(3, "timeout 60 " + TestNode::bin("msgtool") + " debug test dsrun fs1 " + ino + " on 2>&1");
  ASSERT_TRUE(eventually([&] { return out(3).find(line) != std::string::npos; })) << out(3);
  ASSERT_NE(out(3).find(line + "0\n"), std::string::npos) << out(3);

  RunResult r = onFile("attr set name1 abc", 2);
  EXPECT_TRUE(r.contains("dm_set_dmattr name1: 0\n")) << r.out << err(2) << err(3);
  EXPECT_TRUE(onFile("attr set name2 gone", 2).contains("dm_set_dmattr name2: 0\n"));
  EXPECT_TRUE(onFile("attr remove name2", 2).contains("dm_remove_dmattr name2: 0\n"));
  r = onFile("region set 0:4096:read 8192:4096:write,truncate", 2);
  EXPECT_TRUE(r.contains("dm_set_region : 0 exact 1\n")) << r.out;
  EXPECT_TRUE(onFile("region set", 1).contains("dm_set_region : 0 exact 1\n"));
  EXPECT_TRUE(onFile("region set 0:4096:read 8192:4096:write,truncate", 1).contains(": 0 exact 1\n"));
  r = onFile("fileattr set 0x80 0750 0 0 0 0 0 0", 2);
  EXPECT_TRUE(r.contains("dm_set_fileattr 0x80: 0\n")) << r.out;
  r = onFile("eventlist set 0x10001", 2);
  EXPECT_TRUE(r.contains("dm_set_eventlist 0x10001: 0\n")) << r.out;
  // A refusal at the metanode (a stale generation) is the caller's answer.
  r = onFile("attr set name3 abc", 2, "0x12345");
  EXPECT_TRUE(r.contains("dm_set_dmattr name3: error 9 ")) << r.out;
  const auto readBack = [&](int i) {
    EXPECT_TRUE(onFile("attr get name1 64", i).contains("dm_get_dmattr name1: 0 length 3 value 616263\n"))
        << i << onFile("attr get name1 64", i).out;
    EXPECT_TRUE(onFile("attr get name2 64", i).contains("dm_get_dmattr name2: error 2 ")) << i;
    const RunResult g = onFile("region get 32", i);
    EXPECT_TRUE(g.contains("dm_get_region : 0 count 2\n  0:4096:0x1\n  8192:4096:0x6\n")) << i << g.out;
    EXPECT_EQ(run(i, "stat -c %a " + f).out, "750\n") << i;
    EXPECT_TRUE(onFile("eventlist get", i).contains("dm_get_eventlist : 0 list 0x70001 nelem 23\n")) << i;
  };
  for (int i : {1, 2, 3})
    readBack(i);
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  // The survivors' copies were revoked when node 3 changed the file; they
  // read what its log made durable.
  for (int i : {1, 2})
    readBack(i);
  for (int i : {1, 2})
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// A file's own event list: none at first (only the region bits count),
// then stored as the "eventlist" attribute while it is neither empty nor
// whole, and in the inode's summary alone otherwise; the read, write and
// truncate bits always come from the managed regions.  Every node reads
// what one set.
TEST_F(DmFileTest, AFilesOwnEventListIsKeptWithItsInode)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("e"));
  RunResult r = onFile("eventlist get");
  EXPECT_TRUE(r.contains("dm_get_eventlist : 0 list 0x0 nelem 3\n")) << r.out << err(1);
  EXPECT_TRUE(onFile("region set 0:4096:read").contains(": 0 exact 1\n"));
  EXPECT_TRUE(onFile("eventlist get").contains("dm_get_eventlist : 0 list 0x10000 nelem 3\n"));
  const struct
  {
    const char *set;
    const char *summary;
    const char *got;
  } cases[] = {
      // CLOSE and READ stored; READ is the region's.
      {"0x10001", "dmEventListSummary 1,", "list 0x10001 nelem 23"},
      {"0x40002", "dmEventListSummary 1,", "list 0x10002 nelem 23"},
      {"0", "dmEventListSummary 2,", "list 0x10000 nelem 23"},
      // Every event, and bits above the 23 events are not kept.
      {"0x7FFFFF", "dmEventListSummary 3,", "list 0x79FFFF nelem 23"},
      {"0", "dmEventListSummary 2,", "list 0x10000 nelem 23"},
      {"0xFFFFFFFF", "dmEventListSummary 3,", "list 0x79FFFF nelem 23"},
      {"0x2", "dmEventListSummary 1,", "list 0x10002 nelem 23"},
  };
  for (const auto &c : cases)
  {
    r = onFile(std::string("eventlist set ") + c.set);
    EXPECT_TRUE(r.contains(std::string("dm_set_eventlist ") + c.set + ": 0\n")) << c.set << r.out;
    EXPECT_TRUE(dumpShows(c.summary)) << c.set << fileDump();
    for (int i : {1, 3})
    {
      r = onFile("eventlist get", i);
      EXPECT_TRUE(r.contains(std::string("dm_get_eventlist : 0 ") + c.got + "\n")) << c.set << " " << i << r.out;
    }
  }

  // A shared right reads the list but does not change it.
  const std::string t = userToken();
  EXPECT_TRUE(right(t, "request shared").contains(": 0\n"));
  r = onFile("-t " + t + " eventlist set 0x4");
  EXPECT_TRUE(r.contains("dm_set_eventlist 0x4: error 13 ")) << r.out;
  EXPECT_TRUE(onFile("-t " + t + " eventlist get").contains("list 0x10002 nelem 23\n"));
  EXPECT_TRUE(right(t, "upgrade").contains(": 0\n"));
  EXPECT_TRUE(onFile("-t " + t + " eventlist set 0x4").contains("dm_set_eventlist 0x4: 0\n"));
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t + " continue").contains(": 0"));
  // Handles of no user file, or of a file that is gone.
  const std::string words = fsId + " 4 " + gen + " eventlist set 0x1";
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + words).contains("dm_set_eventlist 0x1: error 9 "));
  EXPECT_TRUE(dmtest(1, "file " + sids[1] + " " + fsId + " 4 " + gen + " eventlist get")
                  .contains("dm_get_eventlist : error 9 "));
  r = onFile("eventlist set 0x1", 1, "0x12345");
  EXPECT_TRUE(r.contains("dm_set_eventlist 0x1: error 9 ")) << r.out;
  r = onFile("eventlist get", 1, "0x12345");
  EXPECT_TRUE(r.contains("dm_get_eventlist : error 9 ")) << r.out;
  // The attribute goes with the list: a file that has no other one is
  // left without any.
  ASSERT_NO_FATAL_FAILURE(makeFile("e2"));
  EXPECT_TRUE(dumpShows("  hasXAttr 0\n")) << fileDump();
  EXPECT_TRUE(onFile("eventlist set 0x10001").contains("dm_set_eventlist 0x10001: 0\n"));
  EXPECT_TRUE(dumpShows("dmEventListSummary 1,") && dumpShows("  hasXAttr 1\n")) << fileDump();
  EXPECT_TRUE(onFile("eventlist set 0").contains("dm_set_eventlist 0: 0\n"));
  EXPECT_TRUE(dumpShows("dmEventListSummary 2,") && dumpShows("  hasXAttr 0\n")) << fileDump();
  EXPECT_TRUE(onFile("eventlist get", 3).contains("dm_get_eventlist : 0 list 0x0 nelem 23\n"));
  expectAllAlive();
}

// The right is a lock of the file on the token's own node too: there a
// new reader waits for it at its open, and a reader that opened the file
// before (whose data this node wrote and read) at its next read, as
// readers on another node do; both end once the right goes.
TEST_F(DmFileTest, AnExclusiveRightHoldsOffReadsOnItsOwnNode)
{
  ASSERT_NO_FATAL_FAILURE(makeFile("o"));
  const std::string f = "/brix/fs1/o", tmp = "/var/brix/tmp/";
  ASSERT_EQ(run(1, "rm -f " + tmp + "o.*; mkfifo " + tmp + "o.gate && echo ok").out, "ok\n");
  nodes[0]->writeVar("tmp/o.py", "import os\n"
                                 "fd = os.open('" + f + "', os.O_RDONLY)\n"
                                 "print(os.read(fd, 64).decode(), end='', flush=True)\n"
                                 "print('pid', os.getpid(), flush=True)\n"
                                 "gate = os.fdopen(os.open('" + tmp + "o.gate', os.O_RDWR))\n"
                                 "gate.readline()\n"
                                 "print(os.pread(fd, 64, 0).decode(), end='', flush=True)\n");
  run(1, "(python3 " + tmp + "o.py > " + tmp + "o.held 2>&1; touch " + tmp + "o.held.done) > /dev/null 2>&1 < /dev/null &");
  std::string held;
  ASSERT_TRUE(eventually([&] {
    held = nodes[0]->readVar("tmp/o.held");
    return held.find("pid ") != std::string::npos && held.back() == '\n';
  })) << held;
  const std::string heldPid = held.substr(held.find("pid ") + 4, held.size() - held.find("pid ") - 5);

  const std::string t = userToken();
  ASSERT_TRUE(right(t, "request excl").contains("dm_request_right excl: 0\n"));
  run(1, "(cat " + f + " > " + tmp + "o.out 2>&1 & echo $! > " + tmp + "o.pid; wait; touch " + tmp +
             "o.done) > /dev/null 2>&1 < /dev/null &");
  ASSERT_EQ(run(1, "timeout 60 sh -c 'echo go > " + tmp + "o.gate' && echo ok").out, "ok\n");
  std::string catPid;
  ASSERT_TRUE(eventually([&] {
    catPid = nodes[0]->readVar("tmp/o.pid");
    return !catPid.empty() && catPid.back() == '\n';
  }));
  catPid.pop_back();
  const auto ended = [&](const std::string &tag) {
    return run(1, "test -e " + tmp + tag + ".done && echo y").out == "y\n";
  };
  // Each reader's request sits in the file system, waiting for the lock.
  const auto waiting = [&](const std::string &pid) {
    return run(1, "cat /proc/" + pid + "/wchan 2>/dev/null").out == "request_wait_answer";
  };
  for (const auto &[pid, tag] : {std::pair{catPid, std::string("o")}, std::pair{heldPid, std::string("o.held")}})
  {
    ASSERT_TRUE(eventually([&] { return waiting(pid) || ended(tag); })) << tag;
    EXPECT_FALSE(ended(tag)) << tag << nodes[0]->readVar(tag == "o" ? "tmp/o.out" : "tmp/o.held");
  }
  // Still waiting after another call on the file has come and gone.
  EXPECT_TRUE(right(t, "query").contains("dm_query_right : 0 right 2\n")) << right(t, "query").out;
  EXPECT_TRUE(waiting(catPid) && waiting(heldPid));
  EXPECT_TRUE(right(t, "release").contains("dm_release_right : 0\n"));
  ASSERT_TRUE(eventually([&] { return ended("o") && ended("o.held"); }));
  EXPECT_EQ(nodes[0]->readVar("tmp/o.out"), "hello\n");
  EXPECT_EQ(nodes[0]->readVar("tmp/o.held"), "hello\npid " + heldPid + "\nhello\n");
  EXPECT_TRUE(dmtest(1, "respond " + sids[1] + " " + t + " continue").contains(": 0"));
  expectAllAlive();
}

// A file system's event list is the word of its descriptor that its
// manager alone changes: set from a node where fs1 is open it goes to the
// manager (type 6), set or read through the session manager on the
// cluster manager (type 14, as a node without fs1 asks) it is handed to
// the manager too; the manager writes the descriptor and sends it to the
// mounting nodes, whose dumps show it.  The dump of each stripe group
// ends with the rights held and the descriptor's words.
TEST_F(DmFileTest, AFileSystemsEventListLivesInItsDescriptorAndEveryNodeSeesIt)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the debug command's test words";
#else
  auto everyNodeShows = [&](const std::string &list) {
    for (int i = 1; i <= 3; i++)
      EXPECT_TRUE(eventually([&] {
        return dumpDmapi(i).find("    Number of held DMAPI access rights: 0\n    Stripe group descriptor:\n"
                                 "      EnableDmapi: yes\n      dmSGEventList: 0x" +
                                 list + "\n") != std::string::npos;
      })) << i << "\n"
          << dumpDmapi(i);
  };
  auto word = [&](int i, const std::string &args) {
    return run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " test dmsgel " + args + " 2>&1").out;
  };
  everyNodeShows("00000000");
  // Each node in turn, so that one of them is the manager itself.
  const struct
  {
    int node;
    std::string args, answer, shown;
  } cases[] = {
    {1, "fs1 send 0x10001", "dmsgel send: err 0 list 0x00010001\n", "00010001"},
    {2, "fs1 send 0x7FFFFF", "dmsgel send: err 0 list 0x007FFFFF\n", "007FFFFF"},
    {3, fsId + " set 0x10003", "dmsgel set: err 0 list 0x00010003\n", "00010003"},
    {2, fsId + " get", "dmsgel get: err 0 list 0x00010003\n", "00010003"},
    // A file system the cluster does not know.
    {1, "DEAD0000:BEEF0000 get", "dmsgel get: err 9 list 0x00000000\n", "00010003"},
    {3, "DEAD0000:BEEF0000 set 1", "dmsgel set: err 9 list 0x00000001\n", "00010003"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(word(c.node, c.args), c.answer) << c.node << " " << c.args;
    everyNodeShows(c.shown);
  }
  // Kept on disk: read again after every node's unmount and mount.
  for (int i = 1; i <= 3; i++)
    ASSERT_EQ(run(i, "umount /brix/fs1 2>&1").rc, 0) << i;
  for (int i = 1; i <= 3; i++)
    ASSERT_EQ(run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1").rc, 0) << i << err(i);
  everyNodeShows("00010003");
  expectAllAlive();
#endif
}

// The module's service calls: a file's path below the mount point from its
// directory's handle and its own, read upwards through the directories,
// with the buffer's bounds; the version text.
TEST_F(DmFileTest, AFilesPathComesFromItsHandleAndTheVersionFromTheModule)
{
  ASSERT_EQ(run(1, "mkdir -p /brix/fs1/a/b && echo x > /brix/fs1/a/b/c && echo y > /brix/fs1/top").rc, 0) << err(1);
  auto ino = [&](const std::string &path) {
    return run(1, "stat -c %i /brix/fs1/" + path).out.substr(0, run(1, "stat -c %i /brix/fs1/" + path).out.find('\n'));
  };
  const std::string b = ino("a/b"), c = ino("a/b/c"), top = ino("top"), a = ino("a");
  auto toPath = [&](int node, const std::string &dir, const std::string &target, int buflen) {
    return dmtest(node, "topath " + fsId + " " + dir + " 0 " + target + " 0 " + std::to_string(buflen)).out;
  };
  const struct
  {
    std::string dir, target;
    int buflen;
    std::string answer;
  } cases[] = {
    {b, c, 64, "dm_handle_to_path: 0 rlen 5 \"a/b/c\" next '#'\n"},
    // A path of buflen - 1 bytes fits; one of buflen bytes does not, and
    // the length is left as it was.
    {b, c, 6, "dm_handle_to_path: 0 rlen 5 \"a/b/c\" next '#'\n"},
    {b, c, 5, "dm_handle_to_path: error 7 Argument list too long rlen 12345\n"},
    {"3", top, 4, "dm_handle_to_path: 0 rlen 3 \"top\" next '#'\n"},
    {"3", a, 64, "dm_handle_to_path: 0 rlen 1 \"a\" next '#'\n"},
    // The root itself, and a file its directory handle does not hold.
    {"3", "3", 64, "dm_handle_to_path: error 9 Bad file descriptor rlen 12345\n"},
    {b, top, 64, "dm_handle_to_path: error 9 Bad file descriptor rlen 12345\n"},
  };
  for (const auto &cs : cases)
    for (int node : {1, 3})
      EXPECT_EQ(toPath(node, cs.dir, cs.target, cs.buflen), cs.answer)
        << node << " " << cs.dir << " " << cs.target << " " << cs.buflen;
  EXPECT_EQ(dmtest(2, "initservice").out, "dm_init_service: 0 \"Kova DMAPI 2.20\"\n");
  EXPECT_EQ(dmtest(2, "initservice null").out, "dm_init_service: 0 no text\n");
  expectAllAlive();
}

// A forced unmount with no right held: the clean-up finds nothing to give
// up and fails the events of the file system waiting here (recovery mode
// 3, by the file system's id), while an event of another file system
// still waits for its answer.
TEST_F(DmFileTest, AForcedUnmountFailsTheFileSystemsWaitingEventsOnly)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  const std::string other = "DEAD0000:BEEF0000";
  const std::string mine = nodes[0]->hookBg("dm box 67 17 " + sids[2] + " fs " + fsId);
  const std::string notMine = nodes[0]->hookBg("dm box 67 17 " + sids[2] + " fs " + other);
  ASSERT_NE(mine, "");
  ASSERT_NE(notMine, "");
  // The box dump shows the id's two words as this host reads them.
  auto asDumped = [](const std::string &id) {
    std::string r;
    for (size_t w : {size_t{0}, size_t{9}})
    {
      for (int b = 3; b >= 0; b--)
        r += id.substr(w + 2 * static_cast<size_t>(b), 2);
      if (w == 0)
        r += ":";
    }
    return r;
  };
  auto waiting = [&](const std::string &id) {
    const std::string d = dumpDmapi(1);
    return d.find("status: awaitingReply") != std::string::npos &&
           d.find("StripeGroup id: " + asDumped(id)) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return waiting(fsId) && waiting(other); })) << dumpDmapi(1);
  std::smatch m;
  const std::string mounts = nodes[0]->kxclient("mounts").out;
  ASSERT_TRUE(std::regex_search(mounts, m, std::regex("ids=([0-9]+)"))) << mounts;
  const RunResult forced = nodes[0]->kxclient("block 66 " + m[1].str() + " 0 1");
  ASSERT_TRUE(forced.contains("result=0 ")) << forced.out << err(1);
  // Failed at once: status failedQuit, no answer.
  const std::string failed = nodes[0]->waitHook(mine);
  EXPECT_NE(failed.find("status 8 response 0 dmrc 0"), std::string::npos) << failed;
  EXPECT_TRUE(waiting(other)) << dumpDmapi(1);
  EXPECT_EQ(dumpDmapi(1).find("StripeGroup id: " + asDumped(fsId)), std::string::npos) << dumpDmapi(1);
  // The other one is answered as usual.
  const RunResult got = dmtest(2, "get " + sids[2] + " 4096");
  const RunResult answered = dmtest(2, "respondall " + sids[2] + " continue");
  const std::string done = nodes[0]->waitHook(notMine);
  EXPECT_NE(done.find("status 3 response 1"), std::string::npos) << done << got.out << answered.out;
  run(1, "umount -l /brix/fs1");
  expectAllAlive();
#endif
}
