// The DMAPI data events that reads, writes and truncates raise: fs1 made
// with DMAPI and mounted on three nodes, `dmtest serve` on node 2 holding
// the file system's data-event dispositions, printing each event with its
// token and taking its answers on a pipe; the file operations run on node
// 1 and wait for those answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class DmEventsTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmevents-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dme";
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
    ASSERT_NO_FATAL_FAILURE(serve());
    for (int i = 1; i <= 3; i++)
    {
      r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
    const RunResult s = dmtest(1, "session create hsm-a");
    const size_t at = s.out.find("dm_create_session: 0x");
    ASSERT_NE(at, std::string::npos) << s.out << err(1);
    sid1 = s.out.substr(at + 19, s.out.find('\n', at) - at - 19);
    std::smatch m;
    const std::string d = dump(1);
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
    const RunResult set = dmtest(2, "disp set " + serveSid + " " + fsId + " READ,WRITE,TRUNCATE,CREATE,POSTCREATE,RENAME,POSTRENAME,REMOVE,POSTREMOVE,"
                                                          "SYMLINK,POSTSYMLINK,LINK,POSTLINK,ATTRIBUTE");
    ASSERT_TRUE(set.contains("dm_set_disp fs: 0\n")) << set.out << err(2);
    // Every node raises the events: each must know who takes them.
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(eventually([&] { return dump(i).find("TRUNCATE event: sessid") != std::string::npos; }))
          << i << "\n" << dump(i);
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
  std::string dump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  std::string served() { return nodes[1]->readVar("tmp/serve.log"); }
  // `dmtest serve` on node 2, its answers coming through a pipe that it
  // holds open itself.
  void serve()
  {
    RunResult r = run(2, "mkfifo /var/brix/tmp/serve.in && setsid " + TestNode::bin("dmtest") +
                             " serve hsm-b continue <> /var/brix/tmp/serve.in > /var/brix/tmp/serve.log 2>&1 & echo $!");
    server = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] {
      const std::string log = served();
      std::smatch m;
      if (!std::regex_search(log, m, std::regex("serve: session (0x[0-9a-f]+)\n")))
        return false;
      serveSid = m[1].str();
      return true;
    })) << served() << err(2);
  }
  void answer(const std::string &token, const std::string &how)
  {
    ASSERT_EQ(run(2, "echo 'answer " + token + " " + how + "' > /var/brix/tmp/serve.in").rc, 0);
    ASSERT_TRUE(eventually([&] { return served().find("serve: answer " + token + ": 0\n") != std::string::npos; }))
        << served();
  }
  // The tokens of the events of `type` the server printed, in order.
  std::vector<std::string> tokens(const std::string &type)
  {
    std::vector<std::string> out;
    const std::string log = served();
    const std::regex re("serve: " + type + " token (0x[0-9a-f:]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
    return out;
  }
  // A new file of node 1 and the dmtest words that name it.
  std::string makeFile(const std::string &name, const std::string &text = "hello")
  {
    EXPECT_EQ(run(1, "echo " + text + " > /brix/fs1/" + name + " && cat /brix/fs1/" + name).out, text + "\n");
    std::smatch m;
    std::string ino = run(1, "stat -c %i /brix/fs1/" + name).out;
    if (!ino.empty())
      ino.pop_back();
    const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    EXPECT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink 1 genNum (0x[0-9A-F]+) "))) << d;
    return "file " + sid1 + " " + fsId + " " + ino + " " + m[1].str() + " ";
  }
  // A new directory of node 1 and the dmtest words that name it.
  std::string makeDir(const std::string &name)
  {
    EXPECT_EQ(run(1, "mkdir /brix/fs1/" + name).rc, 0);
    std::string ino = run(1, "stat -c %i /brix/fs1/" + name).out;
    if (!ino.empty())
      ino.pop_back();
    std::smatch m;
    const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    EXPECT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink [0-9]+ genNum (0x[0-9A-F]+) ")))
        << d;
    return "file " + sid1 + " " + fsId + " " + ino + " " + m[1].str() + " ";
  }
  void setRegions(const std::string &file, const std::string &regions)
  {
    ASSERT_TRUE(dmtest(1, file + "region set " + regions).contains("dm_set_region : 0")) << err(1);
  }
  // A command on node 1 in the background: its output and exit code into
  // tmp/bg.out, "rc=N" last.
  void background(const std::string &command)
  {
    run(1, "rm -f /var/brix/tmp/bg.out");
    run(1, "setsid sh -c '{ " + command + "; } > /var/brix/tmp/bg.part 2>&1; echo rc=$? >> /var/brix/tmp/bg.part; "
           "mv /var/brix/tmp/bg.part /var/brix/tmp/bg.out' < /dev/null > /dev/null 2>&1 &");
  }
  bool backgroundDone() { return run(1, "test -e /var/brix/tmp/bg.out").rc == 0; }
  std::string backgroundOut() { return nodes[0]->readVar("tmp/bg.out"); }
  // Answers each event of `type` as it comes until the background
  // command ended: how many were answered.
  int answerUntilDone(const std::string &type, const std::string &how)
  {
    std::set<std::string> answered;
    EXPECT_TRUE(eventually([&] {
      for (const std::string &t : tokens(type))
        if (answered.insert(t).second)
          answer(t, how);
      return backgroundDone();
    })) << served() << err(1);
    return static_cast<int>(answered.size());
  }

  // The server's session also takes `more` (names, comma-separated) on
  // fs1, and every node knows it.
  void takeAlso(const std::string &more, const std::string &shown)
  {
    const RunResult set = dmtest(2, "disp set " + serveSid + " " + fsId + " READ,WRITE,TRUNCATE,CREATE,POSTCREATE,RENAME,"
                                                          "POSTRENAME,REMOVE,POSTREMOVE,SYMLINK,POSTSYMLINK,LINK,POSTLINK,"
                                                          "ATTRIBUTE," + more);
    ASSERT_TRUE(set.contains("dm_set_disp fs: 0\n")) << set.out << err(2);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(eventually([&] { return dump(i).find(shown + " event: sessid") != std::string::npos; }))
          << i << "\n" << dump(i);
  }
  // fs1's event list becomes `list` (names) and reads back as `shown`.
  void fsEventList(const std::string &list, const std::string &shown)
  {
    ASSERT_TRUE(dmtest(1, "fseventlist " + sid1 + " " + fsId + " " + list).contains("dm_set_eventlist fs: 0\n"));
    ASSERT_TRUE(eventually([&] {
      return dmtest(1, "fseventlist " + sid1 + " " + fsId).contains("dm_get_eventlist fs: " + shown + " 23\n");
    }));
  }
  // The server's lines of the events of `type`, in order.
  std::vector<std::string> lines(const std::string &type)
  {
    std::vector<std::string> out;
    const std::string log = served();
    const std::regex re("serve: " + type + " token 0x[0-9a-f:]+ ([^\n]*)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
    return out;
  }
  std::string inodeOf(const std::string &name)
  {
    std::string ino = run(1, "stat -c %i /brix/fs1/" + name).out;
    if (!ino.empty())
      ino.pop_back();
    return ino;
  }

  std::string dir;
  pid_t server = 0;
  std::string serveSid, sid1, fsId;
};

// A read over a region that asks for reads waits for the session's
// answer: CONTINUE lets it read, ABORT with 13 fails it with the
// application's code.
TEST_F(DmEventsTest, AReadOverAReadRegionWaitsForTheAnswer)
{
  const std::string f = makeFile("f");
  ASSERT_NO_FATAL_FAILURE(setRegions(f, "0:0:read"));
  background("cat /brix/fs1/f");
  ASSERT_TRUE(eventually([&] { return !tokens("READ").empty(); })) << served() << err(1);
  EXPECT_TRUE(std::regex_search(served(), std::regex("serve: READ token 0x[0-9a-f:]+ offset 0 length [1-9]")))
      << served();
  EXPECT_FALSE(backgroundDone()) << "the read went on before the answer:\n" << backgroundOut();
  EXPECT_GE(answerUntilDone("READ", "continue"), 1);
  EXPECT_EQ(backgroundOut(), "hello\nrc=0\n");

  const size_t before = tokens("READ").size();
  background("cat /brix/fs1/f");
  ASSERT_TRUE(eventually([&] { return tokens("READ").size() > before; })) << served();
  answer(tokens("READ").back(), "abort 13");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_TRUE(backgroundOut().find("Permission denied") != std::string::npos) << backgroundOut();
  EXPECT_TRUE(backgroundOut().find("rc=1\n") != std::string::npos) << backgroundOut();
}

// A file without a region, or whose regions ask for other kinds of
// event, is read at once and the session hears nothing.
TEST_F(DmEventsTest, AReadNoRegionAsksForRaisesNothing)
{
  makeFile("plain", "plain");
  const std::string w = makeFile("w", "written");
  ASSERT_NO_FATAL_FAILURE(setRegions(w, "0:0:write"));
  EXPECT_EQ(run(1, "timeout 60 cat /brix/fs1/plain /brix/fs1/w").out, "plain\nwritten\n");
  EXPECT_EQ(served().find("serve: READ"), std::string::npos) << served();
  // The write region does ask for the write, at the write's range.
  background("echo more >> /brix/fs1/w");
  ASSERT_TRUE(eventually([&] { return !tokens("WRITE").empty(); })) << served() << err(1);
  EXPECT_TRUE(served().find("serve: WRITE token ") != std::string::npos) << served();
  EXPECT_FALSE(backgroundDone());
  EXPECT_GE(answerUntilDone("WRITE", "continue"), 1);
  EXPECT_EQ(backgroundOut(), "rc=0\n");
  EXPECT_EQ(run(1, "timeout 60 cat /brix/fs1/w").out, "written\nmore\n");
  // An appending write's event is at the size the file had.
  EXPECT_TRUE(std::regex_search(served(), std::regex("serve: WRITE token [0-9a-fx:]+ offset 8 length 5\n")))
      << served();
}

// A truncate over a region that asks for truncates raises its event at
// the smaller of the file's size and the new one, to the end of the file.
TEST_F(DmEventsTest, ATruncateRaisesItsEventAtTheSmallerSize)
{
  const std::string f = makeFile("t");
  ASSERT_NO_FATAL_FAILURE(setRegions(f, "0:0:truncate"));
  struct Case
  {
    std::string size;
    std::string line;
    std::string how;
    std::string out;
    std::string fileSize;
  };
  const Case cases[] = {
      {"100", "offset 6 length 0", "continue", "rc=0\n", "100"},
      {"2", "offset 2 length 0", "continue", "rc=0\n", "2"},
      {"1", "offset 1 length 0", "abort 1", "Operation not permitted", "2"},
  };
  for (const Case &c : cases)
  {
    const size_t before = tokens("TRUNCATE").size();
    background("truncate -s " + c.size + " /brix/fs1/t");
    ASSERT_TRUE(eventually([&] { return tokens("TRUNCATE").size() > before; })) << c.size << "\n" << served();
    EXPECT_TRUE(served().find("serve: TRUNCATE token " + tokens("TRUNCATE").back() + " " + c.line + "\n") !=
                std::string::npos)
        << c.size << "\n" << served();
    EXPECT_FALSE(backgroundDone()) << c.size;
    answer(tokens("TRUNCATE").back(), c.how);
    ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << c.size << "\n" << served();
    EXPECT_TRUE(backgroundOut().find(c.out) != std::string::npos) << c.size << "\n" << backgroundOut();
    EXPECT_EQ(run(1, "stat -c %s /brix/fs1/t").out, c.fileSize + "\n") << c.size;
  }
}

// A file system's event list is its descriptor's word: set from a node
// that is not its manager, written by the manager and sent to every
// mounting node, whose descriptor shows it and whose call reads it back
// with 23 elements.
TEST_F(DmEventsTest, AFileSystemsEventListIsItsDescriptorsWord)
{
  auto described = [&](int i) {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
  };
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(dmtest(i, "fseventlist " + sid1 + " " + fsId).contains("dm_get_eventlist fs: 0x0 23\n")) << i;
  // From two nodes in turn: the later list holds everywhere.
  for (int i : {1, 3})
  {
    const std::string list = i == 1 ? "0x7FFFFF" : "0x10001";
    const RunResult set = dmtest(i, "fseventlist " + sid1 + " " + fsId + " " + list);
    EXPECT_TRUE(set.contains("dm_set_eventlist fs: 0\n")) << set.out << err(i);
  }
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(eventually([&] { return described(i).find("    dmSGEventList: 0x00010001\n") != std::string::npos; }))
        << i << "\n" << described(i);
    EXPECT_TRUE(dmtest(i, "fseventlist " + sid1 + " " + fsId).contains("dm_get_eventlist fs: 0x10001 23\n")) << i;
  }
}

// A create in a directory whose own list has CREATE waits for the
// answer, which may refuse it; its post event follows, not waited for.
// A rename into a directory whose list lacks RENAME falls back on the file
// system's list; when both directories have lists without it, nothing.
TEST_F(DmEventsTest, NamespaceEventsFollowTheDirectoriesListsThenTheFileSystems)
{
  const std::string d = makeDir("d"), e = makeDir("e");
  makeDir("plain");
  // CREATE, POSTCREATE: bits 6 and 7.
  ASSERT_TRUE(dmtest(1, d + "eventlist set 0xC0").contains("dm_set_eventlist")) << err(1);
  background("touch /brix/fs1/d/f");
  ASSERT_TRUE(eventually([&] { return !tokens("CREATE").empty(); })) << served() << err(1);
  EXPECT_TRUE(served().find(" name1 f mode 0100") != std::string::npos) << served();
  EXPECT_FALSE(backgroundDone());
  answer(tokens("CREATE").back(), "continue");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_EQ(backgroundOut(), "rc=0\n");
  EXPECT_TRUE(eventually([&] { return served().find("serve: POSTCREATE token ") != std::string::npos; })) << served();
  EXPECT_TRUE(std::regex_search(served(), std::regex("serve: POSTCREATE token [0-9a-fx:]+ name1 f mode 0100[0-7]+ "
                                                     "retcode 0\n")))
      << served();

  // The host asks a refused add once more with the caller's groups, and
  // the application is asked again.
  background("mkdir /brix/fs1/d/g");
  ASSERT_TRUE(eventually([&] { return tokens("CREATE").size() == 2; })) << served();
  EXPECT_TRUE(served().find(" name1 g mode 040") != std::string::npos) << served();
  std::set<std::string> refused;
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> all = tokens("CREATE");
    for (size_t i = 1; i < all.size(); i++)
      if (refused.insert(all[i]).second)
        answer(all[i], "abort 13");
    return backgroundDone();
  })) << served();
  EXPECT_TRUE(backgroundOut().find("Permission denied") != std::string::npos) << backgroundOut();
  EXPECT_NE(run(1, "test -e /brix/fs1/d/g").rc, 0);
  const size_t creates = tokens("CREATE").size();

  // A directory without a list and a file system list without CREATE:
  // nothing.
  EXPECT_EQ(run(1, "timeout 60 touch /brix/fs1/plain/x").rc, 0);
  EXPECT_EQ(tokens("CREATE").size(), creates) << served();

  // RENAME (bit 10) in the file system's list; d's list lacks it, e has
  // none: the file system's list decides.
  ASSERT_TRUE(dmtest(1, "fseventlist " + sid1 + " " + fsId + " RENAME").contains("dm_set_eventlist fs: 0\n"));
  ASSERT_TRUE(eventually([&] {
    return dmtest(1, "fseventlist " + sid1 + " " + fsId).contains("dm_get_eventlist fs: 0x400 23\n");
  }));
  background("mv /brix/fs1/d/f /brix/fs1/e/f2");
  ASSERT_TRUE(eventually([&] { return !tokens("RENAME").empty(); })) << served();
  EXPECT_TRUE(served().find(" name1 f name2 f2 ") != std::string::npos) << served();
  answer(tokens("RENAME").back(), "continue");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_EQ(backgroundOut(), "rc=0\n");
  // Both with lists, neither with RENAME: no event even though the file
  // system's list has it.
  ASSERT_TRUE(dmtest(1, e + "eventlist set 0x1").contains("dm_set_eventlist")) << err(1);
  EXPECT_EQ(run(1, "timeout 60 mv /brix/fs1/e/f2 /brix/fs1/d/f3").rc, 0) << served();
  EXPECT_EQ(tokens("RENAME").size(), 1u) << served();
}

// Removes, symbolic links and links of a directory whose own list has
// them: the remove carries the removed file's mode, the symbolic link
// its target as the second name, the link the linked file; a refused
// remove leaves the file.
TEST_F(DmEventsTest, RemoveSymlinkAndLinkEventsCarryTheirObjects)
{
  const std::string d = makeDir("d");
  EXPECT_EQ(run(1, "echo x > /brix/fs1/d/f").rc, 0);
  // REMOVE to POSTLINK: bits 8 to 15, CREATE and POSTCREATE left out.
  ASSERT_TRUE(dmtest(1, d + "eventlist set 0xFF00").contains("dm_set_eventlist")) << err(1);
  struct Case
  {
    std::string command;
    std::string type;
    std::string line;
    std::string how;
    std::string out;
  };
  const Case cases[] = {
      {"ln -s /some/where /brix/fs1/d/s", "SYMLINK", " name1 s name2 /some/where ", "continue", "rc=0\n"},
      {"ln /brix/fs1/d/f /brix/fs1/d/h", "LINK", " name1 h mode 00 ", "continue", "rc=0\n"},
      {"rm /brix/fs1/d/f", "REMOVE", " name1 f mode 0100", "abort 1", "Operation not permitted"},
      {"rm /brix/fs1/d/f", "REMOVE", " name1 f mode 0100", "continue", "rc=0\n"},
  };
  for (const Case &c : cases)
  {
    const size_t before = tokens(c.type).size();
    background(c.command);
    ASSERT_TRUE(eventually([&] { return tokens(c.type).size() > before; })) << c.command << "\n" << served();
    EXPECT_TRUE(served().find("serve: " + c.type + " token " + tokens(c.type).back() + c.line) != std::string::npos)
        << c.command << "\n" << served();
    std::set<std::string> answered;
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> all = tokens(c.type);
      for (size_t i = before; i < all.size(); i++)
        if (answered.insert(all[i]).second)
          answer(all[i], c.how);
      return backgroundDone();
    })) << c.command << "\n" << served();
    EXPECT_TRUE(backgroundOut().find(c.out) != std::string::npos) << c.command << "\n" << backgroundOut();
  }
  EXPECT_TRUE(eventually([&] {
    const std::string log = served();
    return log.find("serve: POSTSYMLINK ") != std::string::npos && log.find("serve: POSTLINK ") != std::string::npos &&
           log.find("serve: POSTREMOVE ") != std::string::npos;
  })) << served();
  EXPECT_EQ(run(1, "cat /brix/fs1/d/h").out, "x\n");
  EXPECT_NE(run(1, "test -e /brix/fs1/d/f").rc, 0);
}

// A change of a file's change time that the daemon makes (here through
// dm_set_fileattr) raises an ATTRIBUTE event that nobody waits for, when
// the file's own list, else its file system's, has it.
TEST_F(DmEventsTest, TheDaemonsChangeTimeRaisesAnAttributeEvent)
{
  const std::string a = makeFile("a"), b = makeFile("b");
  auto setCtime = [&](const std::string &file, const std::string &secs) {
    return dmtest(1, file + "fileattr set 0x4 0 0 0 0 0 " + secs + " 0").contains("dm_set_fileattr 0x4: 0\n");
  };
  EXPECT_TRUE(setCtime(a, "1000")) << err(1);
  ASSERT_TRUE(dmtest(1, "fseventlist " + sid1 + " " + fsId + " ATTRIBUTE").contains("dm_set_eventlist fs: 0\n"));
  // b has a list of its own without ATTRIBUTE.
  ASSERT_TRUE(dmtest(1, b + "eventlist set 0x1").contains("dm_set_eventlist")) << err(1);
  ASSERT_TRUE(eventually([&] {
    return dmtest(1, "fseventlist " + sid1 + " " + fsId).contains("dm_get_eventlist fs: 0x80000 23\n");
  }));
  EXPECT_TRUE(tokens("ATTRIBUTE").empty()) << served();
  EXPECT_TRUE(setCtime(a, "2000")) << err(1);
  ASSERT_TRUE(eventually([&] { return tokens("ATTRIBUTE").size() == 1; })) << served() << err(1);
  // b's change, then one more of a: a's event is posted once b's would
  // have been.
  EXPECT_TRUE(setCtime(b, "3000")) << err(1);
  EXPECT_TRUE(setCtime(a, "4000")) << err(1);
  ASSERT_TRUE(eventually([&] { return tokens("ATTRIBUTE").size() >= 2; })) << served() << err(1);
  EXPECT_EQ(run(1, "stat -c %Z /brix/fs1/a /brix/fs1/b").out, "4000\n3000\n");
  EXPECT_EQ(tokens("ATTRIBUTE").size(), 2u) << served();
}

// The removal of a file raises DESTROY when the file's own list, else
// its file system's, has it: the event names the file system's
// return-on-destroy attribute and carries a copy of the file's value of
// it (a built-in attribute's one byte), none when the file has no value.
TEST_F(DmEventsTest, ARemovedFilesDestroyCarriesItsReturnOnDestroyCopy)
{
  const std::string a = makeFile("a"), b = makeFile("b"), c = makeFile("c");
  const std::string inoA = inodeOf("a"), inoB = inodeOf("b"), inoC = inodeOf("c");
  ASSERT_NO_FATAL_FAILURE(takeAlso("DESTROY", "DESTROY"));
  RunResult r = dmtest(1, "rod " + sid1 + " " + fsId + " _KOVAQA2 1");
  ASSERT_TRUE(r.contains("dm_set_return_on_destroy _KOVAQA2: 0\n")) << r.out << err(1);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(eventually([&] {
      return dump(i).find("    DMAPI dmAttrName Enabled, attribute name \"_KOVAQA2\"\n") != std::string::npos;
    })) << i << "\n" << dump(i);
  ASSERT_TRUE(dmtest(1, a + "attr set _KOVAQA2 %1").contains(": 0\n")) << err(1);
  // c's own list leaves DESTROY out: c's removal tells nobody.
  ASSERT_TRUE(dmtest(1, c + "eventlist set 0x1").contains("dm_set_eventlist")) << err(1);
  ASSERT_NO_FATAL_FAILURE(fsEventList("DESTROY", "0x200000"));
  EXPECT_TRUE(lines("DESTROY").empty()) << served();

  ASSERT_EQ(run(1, "rm /brix/fs1/a").rc, 0) << err(1);
  ASSERT_TRUE(eventually([&] { return lines("DESTROY").size() == 1; })) << served() << err(1);
  EXPECT_EQ(lines("DESTROY")[0], "ino " + inoA + " attrname \"_KOVAQA2\" copy 1 01") << served();
  ASSERT_EQ(run(1, "rm /brix/fs1/c && rm /brix/fs1/b").rc, 0) << err(1);
  ASSERT_TRUE(eventually([&] { return lines("DESTROY").size() >= 2; })) << served() << err(1);
  EXPECT_EQ(lines("DESTROY")[1], "ino " + inoB + " attrname \"_KOVAQA2\" copy 0") << served();
  EXPECT_EQ(lines("DESTROY").size(), 2u) << served();
  EXPECT_EQ(served().find("ino " + inoC + " "), std::string::npos) << served();

  // An ordinary attribute's value goes out whole.
  const std::string d = makeFile("d");
  const std::string inoD = inodeOf("d");
  ASSERT_TRUE(dmtest(1, d + "attr set hsmattr1 abc").contains(": 0\n")) << err(1);
  r = dmtest(1, "rod " + sid1 + " " + fsId + " hsmattr1 1");
  ASSERT_TRUE(r.contains("dm_set_return_on_destroy hsmattr1: 0\n")) << r.out << err(1);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(eventually([&] {
      return dump(i).find("    DMAPI dmAttrName Enabled, attribute name \"hsmattr1\"\n") != std::string::npos;
    })) << i << "\n" << dump(i);
  ASSERT_EQ(run(1, "rm /brix/fs1/d").rc, 0) << err(1);
  ASSERT_TRUE(eventually([&] { return lines("DESTROY").size() >= 3; })) << served() << err(1);
  EXPECT_EQ(lines("DESTROY")[2], "ino " + inoD + " attrname \"hsmattr1\" copy 3 616263") << served();
}

// The module's changes of a file's change time (mode, owner, times and a
// write) raise an ATTRIBUTE event each, asynchronously, when the file's
// own list, else its file system's, has it.
TEST_F(DmEventsTest, TheModulesChangeTimeRaisesAnAttributeEvent)
{
  makeFile("a");
  const std::string b = makeFile("b");
  const std::string inoA = inodeOf("a"), inoB = inodeOf("b");
  // b has a list of its own without ATTRIBUTE; a is changed before fs1's
  // list has it.  A change of b is followed by one of a, whose event is
  // posted after b's would have been.
  ASSERT_TRUE(dmtest(1, b + "eventlist set 0x1").contains("dm_set_eventlist")) << err(1);
  EXPECT_EQ(run(1, "chmod 600 /brix/fs1/a").rc, 0);
  ASSERT_NO_FATAL_FAILURE(fsEventList("ATTRIBUTE", "0x80000"));
  EXPECT_TRUE(lines("ATTRIBUTE").empty()) << served();
  const std::string one = "ino " + inoA;
  struct Step
  {
    const char *command;
    bool raises;
  } steps[] = {
      {"chmod 640 /brix/fs1/a", true},         {"chmod 640 /brix/fs1/b", false},
      {"chown 5:6 /brix/fs1/a", true},         {"chown 7 /brix/fs1/b", false},
      {"touch -m -d @5000 /brix/fs1/a", true}, {"echo more >> /brix/fs1/a", true},
  };
  size_t want = 0;
  for (const Step &st : steps)
  {
    ASSERT_EQ(run(1, st.command).rc, 0) << st.command << "\n" << err(1);
    if (!st.raises)
      continue;
    // At least one event for the change (a write or a times change may
    // set the change time more than once), and each is a's.
    ASSERT_TRUE(eventually([&] { return lines("ATTRIBUTE").size() > want; })) << st.command << "\n" << served();
    want = lines("ATTRIBUTE").size();
  }
  for (const std::string &l : lines("ATTRIBUTE"))
    EXPECT_EQ(l, one) << served();
  EXPECT_EQ(run(1, "stat -c '%a %u %g' /brix/fs1/a").out, "640 5 6\n");
}

// A file's close raises CLOSE only when it ends the file's last open in
// the cluster: a node that closes while another still has the file open
// raises nothing, the later close there raises it, once.
TEST_F(DmEventsTest, CloseGoesOutOnceAtTheLastCloseInTheCluster)
{
  makeFile("f");
  const std::string ino = inodeOf("f");
  ASSERT_NO_FATAL_FAILURE(takeAlso("CLOSE", "CLOSE"));
  ASSERT_NO_FATAL_FAILURE(fsEventList("CLOSE", "0x1"));
  EXPECT_EQ(run(1, "cat /brix/fs1/f").out, "hello\n");
  ASSERT_TRUE(eventually([&] { return lines("CLOSE").size() == 1; })) << served() << err(1);
  EXPECT_EQ(lines("CLOSE")[0], "ino " + ino) << served();

  // Nodes 1 and 3 hold f open until told to close it.
  for (int i : {1, 3})
    run(i, "rm -f /var/brix/tmp/go /var/brix/tmp/held; setsid sh -c 'exec 3< /brix/fs1/f; touch /var/brix/tmp/held; "
           "while [ ! -e /var/brix/tmp/go ]; do sleep 0.1; done; exec 3<&-; rm /var/brix/tmp/held' "
           "< /dev/null > /dev/null 2>&1 &");
  for (int i : {1, 3})
    ASSERT_TRUE(eventually([&] { return run(i, "test -e /var/brix/tmp/held").rc == 0; })) << i << err(i);
  for (int i : {3, 1})
  {
    run(i, "touch /var/brix/tmp/go");
    ASSERT_TRUE(eventually([&] { return run(i, "test -e /var/brix/tmp/held").rc != 0; })) << i << err(i);
  }
  ASSERT_TRUE(eventually([&] { return lines("CLOSE").size() >= 2; })) << served() << err(1) << err(3);
  // One more close of node 1 alone: its event follows, and nothing came
  // of the closes of the two holders but one.
  EXPECT_EQ(run(1, "cat /brix/fs1/f").out, "hello\n");
  ASSERT_TRUE(eventually([&] { return lines("CLOSE").size() >= 3; })) << served() << err(1);
  EXPECT_EQ(lines("CLOSE").size(), 3u) << served();
  for (const std::string &l : lines("CLOSE"))
    EXPECT_EQ(l, "ino " + ino) << served();
}

// A hole punched into a file is a write of zeros over its range: a write
// region asks the application first, which may refuse it.
TEST_F(DmEventsTest, AHolePunchedOverAWriteRegionAsksFirst)
{
  const std::string f = makeFile("p", "punched");
  ASSERT_NO_FATAL_FAILURE(setRegions(f, "0:0:write"));
  background("fallocate -p -o 2 -l 3 /brix/fs1/p");
  ASSERT_TRUE(eventually([&] { return !tokens("WRITE").empty(); })) << served() << err(1);
  EXPECT_TRUE(std::regex_search(served(), std::regex("serve: WRITE token [0-9a-fx:]+ offset 2 length 3\n")))
      << served();
  EXPECT_FALSE(backgroundDone()) << "the clear went on before the answer:\n" << backgroundOut();
  answer(tokens("WRITE").back(), "abort 13");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_TRUE(backgroundOut().find("Permission denied") != std::string::npos) << backgroundOut();
  EXPECT_EQ(run(1, "cat /brix/fs1/p").out, "punched\n");

  const size_t before = tokens("WRITE").size();
  background("fallocate -p -o 2 -l 3 /brix/fs1/p");
  ASSERT_TRUE(eventually([&] { return tokens("WRITE").size() > before; })) << served() << err(1);
  answer(tokens("WRITE").back(), "continue 0");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_EQ(backgroundOut(), "rc=0\n");
  EXPECT_EQ(run(1, "od -An -c /brix/fs1/p").out, run(1, "printf 'pu\\0\\0\\0ed\\n' | od -An -c").out);
}

// A write the disks have no room for tells the session holding NOSPACE
// when fs1's list has it, and waits: an answer refusing with a code of
// the application's own fails the write with it, one that lets it go on
// leaves the lack of space.  Without NOSPACE in the list the write fails
// at once and nothing is told.
TEST_F(DmEventsTest, AWriteThatFindsNoSpaceWaitsForTheNoSpaceAnswer)
{
  ASSERT_NO_FATAL_FAILURE(takeAlso("NOSPACE", "NOSPACE"));
  RunResult r = run(1, "dd if=/dev/zero of=/brix/fs1/fill bs=1M 2>&1");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.out.find("No space left on device") != std::string::npos) << r.out;
  EXPECT_TRUE(tokens("NOSPACE").empty()) << served();

  ASSERT_NO_FATAL_FAILURE(fsEventList("NOSPACE", "0x10"));
  background("dd if=/dev/zero of=/brix/fs1/more bs=1M count=4");
  ASSERT_TRUE(eventually([&] { return !tokens("NOSPACE").empty(); })) << served() << err(1);
  EXPECT_FALSE(backgroundDone()) << "the write ended before the answer:\n" << backgroundOut();
  answer(tokens("NOSPACE").back(), "abort 13");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_TRUE(backgroundOut().find("Permission denied") != std::string::npos) << backgroundOut();

  const size_t before = tokens("NOSPACE").size();
  background("dd if=/dev/zero of=/brix/fs1/more bs=1M count=4 oflag=append conv=notrunc");
  ASSERT_TRUE(eventually([&] { return tokens("NOSPACE").size() > before; })) << served() << err(1);
  answer(tokens("NOSPACE").back(), "continue 0");
  ASSERT_TRUE(eventually([&] { return backgroundDone(); })) << served();
  EXPECT_TRUE(backgroundOut().find("No space left on device") != std::string::npos) << backgroundOut();
}

}  // namespace
