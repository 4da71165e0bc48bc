// Three nodes mount fs1, whose disks are attached to node 1 only and
// reached by the others through node 1's NSD server; node 1 manages it.
// Every join but node 1's goes through the manager's join message, and
// the nodes then read and write the same files.  A node looks at a file
// or directory only after the change it checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMount : public MultiMountTest
{
 protected:
  std::string list(int i, const std::string &dirPath)
  {
    return run(i, "timeout -k 5 60 ls " + dirPath + " 2>&1 | tr '\\n' ' '").out;
  }
};

TEST_F(MultiMount, EveryNodeMountsAndReadsTheSameBytes)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/big bs=1M count=64 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string want = sha(1, "/brix/fs1/big");
  ASSERT_EQ(want.size(), 64u) << want;
  for (int i = 2; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/big"), want) << i << logs(i);
  r = run(3, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/from3 bs=64k count=16 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3);
  EXPECT_EQ(sha(1, "/brix/fs1/from3"), sha(3, "/brix/fs1/from3")) << logs(1);
}

TEST_F(MultiMount, NamesMadeOnOneNodeAreSeenOnTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = run(2, "timeout -k 5 60 mkdir /brix/fs1/d2 && echo one > /brix/fs1/d2/f1 && echo two > /brix/fs1/d2/f2 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  for (int i : {1, 3})
  {
    EXPECT_EQ(list(i, "/brix/fs1/d2"), "f1 f2 ") << i << logs(i);
    EXPECT_EQ(run(i, "timeout -k 5 60 cat /brix/fs1/d2/f2").out, "two\n") << i;
  }
}

// A file made on node 2 (its inode taken from node 2's part of the inode
// map) removed on node 3: node 3 gets the map segment's token from node 2,
// which writes its record first, and the name is gone on node 1.
TEST_F(MultiMount, ARemoveOnOneNodeIsGoneOnTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = run(2, "timeout -k 5 60 mkdir /brix/fs1/d2 && echo one > /brix/fs1/d2/f1 && echo two > /brix/fs1/d2/f2 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_EQ(list(3, "/brix/fs1/d2"), "f1 f2 ") << logs(3);
  r = run(3, "timeout -k 5 60 rm /brix/fs1/d2/f1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(2);
  EXPECT_EQ(run(1, "test -e /brix/fs1/d2/f1 && echo there || echo gone").out, "gone\n") << logs(1);
  EXPECT_EQ(list(1, "/brix/fs1/d2"), "f2 ");
}

// The manager's file search walks the inode file on disk: a file another
// node made and never synced is found, since that node writes its new
// inodes before the walk.  Only node 2 looks at the file first (a look
// from node 1 would take node 2's token and write the inode anyway).
// Its data goes direct, so that its blocks are committed to the inode
// when dd ends: buffered, they would be given addresses only by node 2's
// write-behind, which the search does not wait for.
TEST_F(MultiMount, TheManagersSearchFindsAFileAnotherNodeNeverSynced)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = run(2, "timeout -k 5 60 dd if=/dev/urandom of=/brix/fs1/late bs=1M count=1 oflag=direct status=none 2>&1 && "
                       "stat -c %i /brix/fs1/late");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  const std::string inode = r.out.substr(0, r.out.find('\n'));
  r = run(1, "echo nsd1:0-0 > /var/brix/tmp/fileid.desc && echo nsd2: >> /var/brix/tmp/fileid.desc && timeout 120 " +
                 TestNode::bin("qxfileid") + " fs1 -F /var/brix/tmp/fileid.desc 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)" + inode + " \\d+ 0\n"))) << inode << ":\n" << r.out;
}

TEST_F(MultiMount, ANodeLeavesWhileTheOthersWriteAndJoinsAgain)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = run(2, "timeout -k 5 60 umount /brix/fs1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_FALSE(fuseMounted(2));
  for (int i : {1, 3})
  {
    r = run(i, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w" + std::to_string(i) + " bs=1M count=8 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
  }
  r = mount(2);
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  for (int i : {1, 3})
  {
    const std::string f = "/brix/fs1/w" + std::to_string(i);
    EXPECT_EQ(sha(2, f), sha(i, f)) << f << logs(2);
  }
}

TEST_F(MultiMount, AManagerThatCannotBringTheFileSystemUpLeavesNothingMounted)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(mount(1).rc, 0);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "mountAnswersRecoveryFailed 0"));
  RunResult r = mount(2);
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("Cannot mount file system fs1 because it does not have a manager."), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Log recovery failed."), std::string::npos) << r.out;
  EXPECT_NE(out(2).find("err 212: mount fs1"), std::string::npos) << out(2);
  EXPECT_FALSE(fuseMounted(2));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "mountAnswersRecoveryFailed -1"));
  r = mount(2);
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
}

// Join requests cut short, or naming no file system, sent to the manager
// by a raw peer in node 3's namespace speaking as node 3, get error
// replies; no daemon stops and the nodes still join.
TEST_F(MultiMount, MalformedJoinRequestsGetErrorReplies)
{
  ASSERT_EQ(mount(1).rc, 0);
  struct Case
  {
    const char *what;
    std::string body;
    size_t len;
    const char *answer;
  };
  const Case table[] = {
    {"no data", "", 0, "253 22"},
    {"the flags cut short", "0c000000", 2, "253 22"},
    {"the flags alone", "0c000000", 4, "253 22"},
    {"a name without its NUL", "0c00000066733131", 8, "253 22"},
    {"an empty name", "0c00000000000000", 5, "253 22"},
    {"a file system that does not exist", "0c00000066733900", 8, "253 231"},
  };
  std::vector<std::string> msgs;
  for (const Case &c : table)
    msgs.push_back(rawHeader(3, 2, 1, uint32_t(&c - table) + 801, c.len) + c.body.substr(0, 2 * c.len));
  std::string raws;
  std::map<uint32_t, std::string> got = rawCalls(3, 1, msgs, &raws);
  for (const Case &c : table)
    EXPECT_EQ(got[uint32_t(&c - table) + 801], c.answer) << c.what << "\n" << raws;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(alive(i)) << i << logs(i);
  RunResult r = mount(2);
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
}

// The manager's update and query records (types 16 to 35), cut short or
// naming no file system, sent by a raw peer in node 3's namespace
// speaking as node 3 to node 2 and to the manager: each gets an error
// reply (an update from a node that is not the manager 231, and so a
// remote unmount of fs1 from it; one of a file system unknown here 19),
// no daemon stops and node 2's mount goes on.  Node 3 does not mount:
// the raw peer takes over node 3's connections, and a mounted node that
// goes away so needs a recovery not built yet.
// The bytes of a hex body before its first NUL, when that NUL is not its
// first byte: the name a request that names a file system reads from it.
std::string namePart(const std::string &hex)
{
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
  {
    const char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (c == '\0')
      return bytes;
    bytes += c;
  }
  return "";
}

TEST_F(MultiMount, CutShortUpdateRecordsGetAnswersAndNoDaemonStops)
{
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  std::string d;
  const std::string uid = fs1Uid(1, &d);
  ASSERT_EQ(uid.size(), 16u) << d;
  const std::string bodies[] = {"", "0a0b0c", uid.substr(0, 10), uid, uid + "0000", "0000000000000000"};
  const char *const updateAnswers[] = {"253 22", "253 22", "253 22", "253 231", "253 231", "253 19"};
  auto isUpdate = [](uint32_t t) { return (t >= 16 && t <= 24) || t == 30 || t == 31; };
  for (int to : {2, 1})
  {
    std::vector<std::string> msgs;
    std::vector<std::string> what;
    std::vector<std::string> want;
    for (uint32_t t = 16; t <= 35; t++)
      for (const std::string &b : bodies)
      {
        const size_t k = static_cast<size_t>(&b - bodies);
        // The requests that name a file system by its name (26, 28, 35)
        // find no name where the body has no NUL after its first byte;
        // where it has one (the file system's id, which holds the node's
        // host id and a time, may hold a zero byte itself), a remote
        // unmount names a file system nobody has, 19, or, with a colon in
        // the name, one of another cluster, whose answer is not checked.
        // The others are not served.
        const std::string named = namePart(b);
        const bool nameTyped = t == 26 || t == 28 || t == 35;
        want.push_back(isUpdate(t)                             ? updateAnswers[k]
                       : !nameTyped                            ? ""
                       : named.empty() || t != 35              ? "253 22"
                       : named.find(':') == std::string::npos ? "253 19"
                                                               : "");
        what.push_back("type " + std::to_string(t) + " body '" + b + "'");
        msgs.push_back(rawHeader(3, 2, t, 900 + uint32_t(msgs.size()), b.size() / 2) + b);
      }
    // A remote unmount naming fs1, from a node that is not its manager.
    want.push_back("253 231");
    what.push_back("type 35 naming fs1");
    msgs.push_back(rawHeader(3, 2, 35, 900 + uint32_t(msgs.size()), 4) + "66733100");
    std::string raws;
    std::map<uint32_t, std::string> got = rawCalls(3, to, msgs, &raws);
    for (size_t k = 0; k < msgs.size(); k++)
    {
      const std::string &answer = got[900 + uint32_t(k)];
      if (!want[k].empty())
        EXPECT_EQ(answer, want[k]) << "to " << to << ": " << what[k] << "\n" << raws;
      else
        EXPECT_EQ(answer.rfind("253 ", 0), 0u) << "to " << to << ": " << what[k] << ": " << answer << "\n" << raws;
    }
    for (int i = 1; i <= kNodes; i++)
      ASSERT_TRUE(alive(i)) << i << logs(i);
  }
  RunResult r = run(2, "timeout -k 5 60 sh -c 'echo after > /brix/fs1/after && cat /brix/fs1/after' 2>&1");
  EXPECT_EQ(r.out, "after\n") << logs(2);
  EXPECT_EQ(run(1, "timeout -k 5 60 cat /brix/fs1/after 2>&1").out, "after\n") << logs(1);
  EXPECT_TRUE(fuseMounted(2));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

}  // namespace

namespace {

// The status and the remote unmount across the nodes, and a descriptor
// change of the manager reaching the others.
class MultiMountStatus : public MultiMountTest
{
 protected:
  RunResult tool(int i, const std::string &line) { return run(i, "timeout 120 " + TestNode::bin(line) + " 2>&1"); }
  // From node i's stripe group dump: its DescUpdateFlags and descriptor
  // config version lines.
  std::string descState(int i)
  {
    return tool(i, "debugcmdtool dump stripe | grep -E 'DescUpdateFlags|config version'").out;
  }
  static std::string nodeLine(int i)
  {
    return "\n  10.202.7." + std::to_string(i) + "      m" + std::to_string(i) + " ";
  }
};

// qxstatus on node 2 names node 1 as the manager and lists the three
// mounts; qxunmount on node 1 naming node 2 (and a name that does not
// resolve) leaves node 2's mount stale and the status with two mounts.
TEST_F(MultiMountStatus, TheStatusListsEveryMountAndARemoteUnmountEndsOne)
{
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  RunResult r = tool(2, "qxstatus fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_TRUE(r.contains("File system fs1 is managed by node 10.202.7.1 and mounted on:\n")) << r.out;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(r.contains(nodeLine(i))) << i << ": " << r.out;
  // Without a file system the cluster manager has each manager show its
  // own, wherever it runs.
  for (int i = 2; i <= kNodes; i++)
  {
    r = tool(i, "qxstatus");
    EXPECT_EQ(r.rc, 0) << i << ": " << r.out;
    EXPECT_TRUE(r.contains("File system fs1 is managed by node 10.202.7.1 and mounted on:\n")) << i << ": " << r.out;
    EXPECT_TRUE(r.contains(nodeLine(2))) << i << ": " << r.out;
  }
  r = tool(1, "qxunmount fs1 -n nosuchnode,10.202.7.2");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  r = run(2, "ls /brix/fs1 2>&1");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("Stale file handle")) << r.out << logs(2);
  r = tool(3, "qxstatus fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains(nodeLine(1)) && r.contains(nodeLine(3))) << r.out;
  EXPECT_FALSE(r.contains(nodeLine(2))) << r.out;
}

// A disk suspended on node 1, the manager: node 2 has the new descriptor
// (the same config version) and neither node keeps an update flag once
// the change is committed.
TEST_F(MultiMountStatus, ADiskSuspendReachesEveryMountingNode)
{
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  const std::string before = descState(1);
  RunResult r = tool(1, "qxchdisk fs1 suspend -d nsd2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  const std::string after = descState(1);
  EXPECT_NE(after, before) << "the config version rose";
  EXPECT_TRUE(after.find("DescUpdateFlags 0x00000000\n") != std::string::npos) << after;
  EXPECT_EQ(descState(2), after) << logs(2);
}

// The disk commands given on node 2 are relayed to the manager: the list
// is node 1's, and a suspend changes the descriptor on every node.
TEST_F(MultiMountStatus, DiskCommandsOnAnotherNodeAreRelayedToTheManager)
{
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  RunResult mine = tool(1, "qxlsdisk fs1");
  ASSERT_EQ(mine.rc, 0) << mine.out << logs(1);
  ASSERT_TRUE(mine.contains("nsd2")) << mine.out;
  RunResult r = tool(2, "qxlsdisk fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_EQ(r.out, mine.out);
  const std::string before = descState(1);
  r = tool(2, "qxchdisk fs1 suspend -d nsd2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  const std::string after = descState(1);
  EXPECT_NE(after, before) << "the config version rose";
  EXPECT_EQ(descState(2), after) << logs(2);
  EXPECT_EQ(descState(3), after) << logs(3);
  r = tool(3, "qxlsdisk fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(3);
  EXPECT_NE(r.out, mine.out) << "nsd2 is suspended";
  EXPECT_EQ(r.out, tool(1, "qxlsdisk fs1").out);
}

// fs1 managed by node 2, the disks still on node 1: the status asked on
// node 1 and node 3 comes from node 2, and without a file system the
// cluster manager has node 2 show fs1.
class MultiMountStatusElsewhere : public MultiMountStatus
{
 protected:
  void SetUp() override
  {
    managerNode = 2;
    MultiMountStatus::SetUp();
  }
};

TEST_F(MultiMountStatusElsewhere, TheStatusOfAFileSystemManagedElsewhere)
{
  for (int i : {2, 1, 3})
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(2);
  for (const char *line : {"qxstatus fs1", "qxstatus"})
    for (int i : {1, 3})
    {
      RunResult r = tool(i, line);
      EXPECT_EQ(r.rc, 0) << i << ": " << line << ": " << r.out << logs(i) << logs(2);
      EXPECT_TRUE(r.contains("File system fs1 is managed by node 10.202.7.2 and mounted on:\n"))
          << i << ": " << line << ": " << r.out;
      for (int k = 1; k <= kNodes; k++)
        EXPECT_TRUE(r.contains(nodeLine(k))) << i << ": " << line << ": " << k << ": " << r.out;
    }
}

}  // namespace

namespace {

// A file that node 1 keeps open with data of its own not yet written:
// node 2 sees node 1's attributes, and node 2's writes and fsync reach
// node 1's readers with node 1's part kept.
class MultiMountShared : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    MultiMountTest::SetUp();
    if (HasFatalFailure())
      return;
    for (int i = 1; i <= kNodes; i++)
      ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  }
  // Node 1's holder: writes a little over 1 MiB at 64 MiB into "held",
  // prints "written", then reads the whole file for each line of its
  // gate and prints the sha256 of what it read.  The gate is open for
  // writing in the holder too, so a writer never waits and the holder
  // never sees its end: it goes when the test kills it.
  void startHolder()
  {
    ASSERT_EQ(run(1, "mkfifo /var/brix/tmp/gate && echo ok").out, "ok\n");
    nodes[0]->writeVar("tmp/hold.py",
                       "import hashlib, os\n"
                       "fd = os.open('/brix/fs1/held', os.O_RDWR | os.O_CREAT, 0o644)\n"
                       "os.pwrite(fd, bytes(range(251)) * 4178 + b'tail!', 64 << 20)\n"
                       "print('written', os.getpid(), flush=True)\n"
                       "gate = os.fdopen(os.open('/var/brix/tmp/gate', os.O_RDWR))\n"
                       "for line in gate:\n"
                       "  h = hashlib.sha256()\n"
                       "  off = 0\n"
                       "  while True:\n"
                       "    b = os.pread(fd, 1 << 20, off)\n"
                       "    if not b:\n"
                       "      break\n"
                       "    h.update(b)\n"
                       "    off += len(b)\n"
                       "  print(h.hexdigest(), flush=True)\n");
    run(1, "setsid python3 /var/brix/tmp/hold.py > /var/brix/tmp/hold.out 2>&1 < /dev/null &");
    std::string got;
    ASSERT_TRUE(eventually([&] {
      got = nodes[0]->readVar("tmp/hold.out");
      return got.rfind("written ", 0) == 0 && got.back() == '\n';
    })) << got << logs(1);
    holder = atoi(got.c_str() + 8);
  }
  // The holder's digest of the whole file after one more gate line.
  std::string holderSha()
  {
    const size_t lines = count(nodes[0]->readVar("tmp/hold.out"), '\n');
    EXPECT_EQ(run(1, "timeout 60 sh -c 'echo go > /var/brix/tmp/gate' && echo ok").out, "ok\n");
    std::string got;
    EXPECT_TRUE(eventually([&] {
      got = nodes[0]->readVar("tmp/hold.out");
      return count(got, '\n') > lines;
    })) << got << logs(1);
    const size_t end = got.rfind('\n');
    const size_t begin = got.rfind('\n', end - 1);
    return got.substr(begin + 1, end - begin - 1);
  }
  static size_t count(const std::string &s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }
  std::string attrs(int i) { return run(i, "stat -c '%s %b %Y %Z' /brix/fs1/held 2>&1").out; }
  void TearDown() override
  {
    if (holder > 0)
      (void)nodes[0]->signalProcess(holder, SIGKILL);
    MultiMountTest::TearDown();
  }

  int holder = -1;
};

TEST_F(MultiMountShared, AnotherNodeSeesTheAttributesOfAFileHeldOpen)
{
  ASSERT_NO_FATAL_FAILURE(startHolder());
  const std::string mine = attrs(1);
  EXPECT_TRUE(mine.rfind(std::to_string((64 << 20) + 251 * 4178 + 5) + " ", 0) == 0) << mine;
  EXPECT_EQ(attrs(2), mine) << logs(2) << logs(1);
}

TEST_F(MultiMountShared, AnotherNodesWritesAndFsyncReachAFileHeldOpen)
{
  ASSERT_NO_FATAL_FAILURE(startHolder());
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/held bs=1M count=64 conv=notrunc,fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  const std::string want = sha(2, "/brix/fs1/held");
  ASSERT_EQ(want.size(), 64u) << want;
  EXPECT_EQ(holderSha(), want) << logs(1);
  EXPECT_EQ(sha(3, "/brix/fs1/held"), want) << logs(3);
}

// Node 2's fsync of the whole file also makes node 1, the file's metanode,
// write the part it holds dirty: every daemon is killed right after, and
// node 1 mounting again from the disks reads node 2's bytes and its own.
// Node 1 writes its part after node 2's write and nothing reads the file
// before the kill, so no token taken back writes node 1's part instead.
TEST_F(MultiMountShared, AnotherNodesFsyncWritesTheMetanodesDirtyPart)
{
  // Node 1 makes the file and keeps it open, then writes its part at
  // 64 MiB when the gate opens.
  ASSERT_EQ(run(1, "mkfifo /var/brix/tmp/gate && echo ok").out, "ok\n");
  nodes[0]->writeVar("tmp/part.py",
                     "import os, sys, time\n"
                     "fd = os.open('/brix/fs1/held', os.O_RDWR | os.O_CREAT, 0o644)\n"
                     "print('open', os.getpid(), flush=True)\n"
                     "gate = os.fdopen(os.open('/var/brix/tmp/gate', os.O_RDWR))\n"
                     "gate.readline()\n"
                     "os.pwrite(fd, bytes(range(251)) * 4178 + b'tail!', 64 << 20)\n"
                     "print('written', flush=True)\n"
                     "gate.readline()\n");
  run(1, "setsid python3 /var/brix/tmp/part.py > /var/brix/tmp/part.out 2>&1 < /dev/null &");
  std::string got;
  ASSERT_TRUE(eventually([&] {
    got = nodes[0]->readVar("tmp/part.out");
    return got.rfind("open ", 0) == 0 && got.back() == '\n';
  })) << got << logs(1);
  holder = atoi(got.c_str() + 5);
  RunResult r = run(2, "dd if=/dev/urandom of=/var/brix/tmp/src bs=1M count=64 2>&1 && "
                       "timeout -k 5 120 dd if=/var/brix/tmp/src of=/brix/fs1/held bs=1M conv=notrunc 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  ASSERT_EQ(run(1, "timeout 60 sh -c 'echo go > /var/brix/tmp/gate' && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return nodes[0]->readVar("tmp/part.out").find("written\n") != std::string::npos; }))
      << logs(1);
  r = run(2, "timeout -k 5 120 python3 -c \"import os; os.fsync(os.open('/brix/fs1/held', os.O_RDWR))\" 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  for (int i = 1; i <= kNodes; i++)
    ASSERT_NO_FATAL_FAILURE(killDaemon(i));
  const std::string head = sha(2, "/var/brix/tmp/src");
  (void)nodes[0]->signalProcess(holder, SIGKILL);
  holder = -1;
  for (int i = 1; i <= kNodes; i++)
  {
    nodes[i - 1]->exec("umount -l /brix/fs1");
    ASSERT_NO_FATAL_FAILURE(startDaemon(i));
  }
  for (int i = 1; i <= kNodes; i++)
    ASSERT_TRUE(ready(i)) << logs(i);
  r = mount(1);
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/held 2>&1").out, std::to_string((64 << 20) + 251 * 4178 + 5) + "\n");
  EXPECT_EQ(run(1, "timeout -k 5 60 head -c 64M /brix/fs1/held | sha256sum").out, head + "  -\n") << logs(1);
  const std::string tail = run(1, "python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(251)) * 4178 + "
                                  "b'tail!')\" | sha256sum").out;
  EXPECT_EQ(run(1, "timeout -k 5 60 tail -c +67108865 /brix/fs1/held | sha256sum").out, tail) << logs(1);
}

}  // namespace

namespace {

// fs1 with two replicas of metadata and data, nsd1 and nsd2 in failure
// groups of their own: a write on node 2 whose transfers to nsd2 fail.
class MultiMountReplicated : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    diskDescs = "nsd1:::1:1:1;nsd2:::2:1:1";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
    MultiMountTest::SetUp();
  }
  // nsd2's line of node i's stripe group dump.
  std::string nsd2Record(int i)
  {
    const std::string dump = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
    const size_t at = dump.find(": nsd2: ");
    return at == std::string::npos ? "no record of nsd2" : dump.substr(at, dump.find('\n', at) - at);
  }
};

// Node 2 sees nsd2 fail under its write: the failure goes to the manager,
// which marks the disk down in the descriptor of both nodes; the write
// completes with the data whole on both.
TEST_F(MultiMountReplicated, ADiskFailureSeenOnAnotherNodeIsCommittedOnBoth)
{
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  run(2, "for i in $(seq 1 40); do timeout 60 " + TestNode::bin("msgtool") +
             " debug test trigger diskError.nsd2.$i 0 >/dev/null 2>&1; done");
  // msgtool only queues each command: the daemon arms the point later.
  ASSERT_TRUE(eventually([&] {
    return out(2).find("Enabling trigger point diskError.nsd2.") != std::string::npos ||
           out(2).find("Unrecognized command") != std::string::npos;
  })) << logs(2);
  if (out(2).find("Enabling trigger point diskError.nsd2.") == std::string::npos)
  {
    ASSERT_NE(out(2).find("Unrecognized command"), std::string::npos) << logs(2);
    GTEST_SKIP() << "the daemon has no test commands";
  }
  RunResult r = run(2, "dd if=/dev/urandom of=/var/brix/tmp/src bs=1M count=8 2>&1 && "
                       "timeout -k 5 120 dd if=/var/brix/tmp/src of=/brix/fs1/f bs=1M conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_TRUE(eventually([&] { return out(2).find("Disk failure.  Volume ") != std::string::npos; })) << logs(2);
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(eventually([&] { return nsd2Record(i).find("availability Unavailable") != std::string::npos; }))
        << i << ": " << nsd2Record(i) << logs(i);
    EXPECT_EQ(out(i).find("unmounted by the system"), std::string::npos) << logs(i);
  }
  const std::string src = sha(2, "/var/brix/tmp/src");
  EXPECT_EQ(sha(2, "/brix/fs1/f"), src) << logs(2);
  EXPECT_EQ(sha(1, "/brix/fs1/f"), src) << logs(1);
}

}  // namespace

namespace {

class MultiMountShipping : public MultiMountTest
{
 protected:
  std::string tool(int i, const std::string &line) { return run(i, "timeout 120 " + TestNode::bin(line) + " 2>&1").out; }
  // The count of node 2's shipped requests of one kind ("alloc" or
  // "dealloc") from its allocation statistics; -1 when not shown.
  long sent(const std::string &kind)
  {
    const std::string dump = tool(2, "debugcmdtool dump alloc stats");
    const std::string key = "  " + kind + " requests sent ";
    const size_t at = dump.find(key);
    return at == std::string::npos ? -1 : atol(dump.c_str() + at + key.size());
  }
  // The number of regions node i owns, as the allocation manager on node
  // 1 has it; -1 when not shown.
  long owned(int i)
  {
    const std::string dump = tool(1, "debugcmdtool dump allocmgr");
    const std::string key = "    node 10.202.7." + std::to_string(i) + " ";
    const size_t at = dump.find(key);
    const size_t n = at == std::string::npos ? at : dump.find(" nReg ", at);
    return n == std::string::npos || n > dump.find('\n', at) ? -1 : atol(dump.c_str() + n + 6);
  }
};

// Node 2 owns no region: its searches skip the regions of its own list
// (the client's point) and the manager names it the node that ships (the
// manager's point, armed once node 2 has joined, so that node 2 asks
// first).  Its blocks come from node 1, which serves the cursor: the file
// reads back on node 1, and its remove on node 2 sends the frees to the
// regions' owner instead of taking the regions from it.
TEST_F(MultiMountShipping, ShippedAllocationsAndTheirFreesGoThroughTheOwner)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "ForceAllocShippingAtAllocClient 0"));
  ASSERT_EQ(mount(2).rc, 0) << logs(2) << logs(1);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "ForceAllocShippingAtAllocManager 0"));
  const long allocsBefore = sent("alloc"), freesBefore = sent("dealloc");
  ASSERT_GE(allocsBefore, 0);
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/shipped bs=1M count=4 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_NE(tool(1, "debugcmdtool dump allocmgr").find("forceAllocShipNode 10.202.7.2\n"), std::string::npos)
      << tool(1, "debugcmdtool dump allocmgr");
  EXPECT_GT(sent("alloc"), allocsBefore) << tool(2, "debugcmdtool dump alloc stats");
  EXPECT_EQ(sha(1, "/brix/fs1/shipped"), sha(2, "/brix/fs1/shipped")) << logs(1);
  const long node1Regions = owned(1);
  EXPECT_GT(node1Regions, 0) << tool(1, "debugcmdtool dump allocmgr");
  EXPECT_EQ(owned(2), 0) << tool(1, "debugcmdtool dump allocmgr");
  // Frees flushed as they come, not at the next periodic sync.
  ASSERT_NO_FATAL_FAILURE(trigger(2, "noDeallocQueue 0"));
  r = run(2, "timeout -k 5 60 rm /brix/fs1/shipped 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_TRUE(eventually([&] { return sent("dealloc") > freesBefore; }))
      << tool(2, "debugcmdtool dump alloc stats") << tool(1, "debugcmdtool dump allocmgr");
  EXPECT_EQ(owned(2), 0) << "node 2 took regions of node 1" << tool(1, "debugcmdtool dump allocmgr");
  EXPECT_EQ(owned(1), node1Regions) << tool(1, "debugcmdtool dump allocmgr");
  ASSERT_NO_FATAL_FAILURE(trigger(1, "ForceAllocShippingAtAllocManager -1"));
  ASSERT_NO_FATAL_FAILURE(trigger(2, "ForceAllocShippingAtAllocClient -1"));
  ASSERT_NO_FATAL_FAILURE(trigger(2, "noDeallocQueue -1"));
}

}  // namespace
