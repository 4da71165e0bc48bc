// A snapshot of fs1 on three nodes (tests/support/MultiMountTest.h), all of
// them quiesced for it.  Files written, the snapshot taken on node 1, the
// manager, then overwrites,
// appends, truncates, creates and removes on nodes 2 and 3, which are not
// the manager and so ask it for the copy of each changed inode's block.
// Every node then reads the snapshot's files with their old sums, and
// lists the snapshot as it was, while the active files hold the new data.
// Writers on nodes 2 and 3 pause for a snapshot's quiesce and go on.  The
// snapshot commands work from any node.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

enum class AtimeWriteBack;

class MultiMountSnapshot : public MultiMountTest
{
 protected:
  void accessTimeBesideAReaderAndAModeChange(AtimeWriteBack how);
  void must(int i, const std::string &line)
  {
    RunResult r = run(i, "timeout -k 5 120 sh -c '" + line + "' 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << line << "\n" << r.out << logs(i) << logs(1);
  }
  RunResult crsnapshot(const std::string &name, int i = 1)
  {
    return run(i, "timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 " + name + " 2>&1");
  }
  RunResult tool(int i, const std::string &words)
  {
    return run(i, "timeout 120 " + TestNode::bin(words.substr(0, words.find(' '))) + words.substr(words.find(' ')) +
                      " 2>&1");
  }
  // Whether the module serves its test hooks (a tree without them answers
  // every hook "unknown request").
  bool moduleHooks() { return nodes[0]->hook("mnt show 100").find("unknown request") == std::string::npos; }
  std::string listing(int i, const std::string &dir)
  {
    return run(i, "cd " + dir + " && timeout -k 5 120 ls -R 2>&1").out;
  }
  // A command in the background on node i; its output, then its status,
  // in a file of node i's own once it ended.
  void background(int i, const std::string &cmd, const std::string &out)
  {
    RunResult b = nodes[i - 1]->execArgv({"sh", "-c", "rm -f " + out + "; setsid sh -c '" + cmd + " > " + out +
                                                          ".part 2>&1; echo rc=$? >> " + out + ".part; mv " + out +
                                                          ".part " + out + "' < /dev/null > /dev/null 2>&1 & echo $!"});
    helperPids.push_back({static_cast<size_t>(i - 1), atoi(b.out.c_str())});
  }
  std::string waiters(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  }
  std::string allWaiters()
  {
    std::string all;
    for (int i = 1; i <= kNodes; i++)
      all += "node " + std::to_string(i) + " waiters:\n" + waiters(i);
    return all;
  }
  // f (64 blocks, its sum in *sumP) and g made on node 1; s1 and s2; g's
  // mode changed, so that s2 holds the inode block of f and g and s1 reads
  // it through s2; s2's delete stopped before its files are handed down,
  // and the root's copy pushed out of it.
  void emptiedSnapshotHoldingF(std::string *sumP)
  {
    ASSERT_NO_FATAL_FAILURE(must(1, "mkdir -p /var/brix/tmp/o && dd if=/dev/urandom of=/var/brix/tmp/o/f bs=64k "
                                    "count=64 status=none && cp /var/brix/tmp/o/f /brix/fs1/f && echo g > "
                                    "/brix/fs1/g && sync"));
    *sumP = run(1, "sha256sum < /var/brix/tmp/o/f").out;
    ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
    ASSERT_EQ(crsnapshot("s2").rc, 0) << logs(1);
    ASSERT_NO_FATAL_FAILURE(must(1, "chmod 600 /brix/fs1/g && sync"));
    ASSERT_NO_FATAL_FAILURE(trigger(1, "beforeSnapshotFilesDiscarded 0"));
    (void)tool(1, "qxdelsnapshot fs1 s2");
    RunResult r = tool(1, "qxlssnapshot fs1");
    ASSERT_NE(r.out.find("\ns2                       2         DeleteRequired  "), std::string::npos) << r.out;
    ASSERT_NO_FATAL_FAILURE(must(1, "chmod 755 /brix/fs1 && sync"));
  }
};

TEST_F(MultiMountSnapshot, ChangesOnOtherNodesKeepTheSnapshotsOldBytes)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  // Files of nodes 1, 2 and 3, a directory with files of node 2 in it.
  const std::string dd = "dd if=/dev/urandom conv=fsync status=none";
  ASSERT_NO_FATAL_FAILURE(must(1, dd + " of=/brix/fs1/f1 bs=256k count=8"));
  ASSERT_NO_FATAL_FAILURE(must(2, dd + " of=/brix/fs1/f2 bs=256k count=6"));
  ASSERT_NO_FATAL_FAILURE(must(3, dd + " of=/brix/fs1/f3 bs=64k count=3"));
  ASSERT_NO_FATAL_FAILURE(must(2, "mkdir /brix/fs1/d && " + dd + " of=/brix/fs1/d/g bs=4k count=5 && " + dd +
                                      " of=/brix/fs1/d/h bs=256k count=2"));
  ASSERT_NO_FATAL_FAILURE(must(3, dd + " of=/brix/fs1/gone bs=256k count=4"));
  const char *files[] = {"f1", "f2", "f3", "d/g", "d/h", "gone"};
  std::map<std::string, std::string> old;
  for (const char *f : files)
    old[f] = sha(1, std::string("/brix/fs1/") + f);
  const std::string before = listing(1, "/brix/fs1");

  RunResult r = crsnapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);

  // Whole-block and 4 KiB overwrites, appends, a truncate, creates and
  // removes, from the two nodes that are not the manager.
  ASSERT_NO_FATAL_FAILURE(must(2, dd + " of=/brix/fs1/f1 bs=256k count=2 seek=1 conv=notrunc"));
  ASSERT_NO_FATAL_FAILURE(must(3, dd + " of=/brix/fs1/f2 bs=4k count=3 seek=7 conv=notrunc"));
  ASSERT_NO_FATAL_FAILURE(must(2, dd + " of=/brix/fs1/f3 bs=64k count=2 oflag=append conv=notrunc"));
  ASSERT_NO_FATAL_FAILURE(must(3, "truncate -s 0 /brix/fs1/d/h && " + dd + " of=/brix/fs1/d/g bs=1k count=1 seek=2 conv=notrunc"));
  ASSERT_NO_FATAL_FAILURE(must(3, "rm /brix/fs1/gone && " + dd + " of=/brix/fs1/new3 bs=64k count=2"));
  ASSERT_NO_FATAL_FAILURE(must(2, "mkdir /brix/fs1/d2 && " + dd + " of=/brix/fs1/d2/new2 bs=256k count=1"));
  for (const char *f : {"f1", "f2", "f3", "d/g"})
    EXPECT_NE(sha(1, std::string("/brix/fs1/") + f), old[f]) << f;

  for (int i = 1; i <= kNodes; i++)
  {
    SCOPED_TRACE("node " + std::to_string(i));
    for (const char *f : files)
      EXPECT_EQ(sha(i, std::string("/brix/fs1/.snapshots/s1/") + f), old[f]) << f << "\n" << logs(i) << logs(1);
    EXPECT_EQ(listing(i, "/brix/fs1/.snapshots/s1"), before) << logs(i);
    EXPECT_EQ(run(i, "test -e /brix/fs1/gone && echo there || echo gone").out, "gone\n");
    EXPECT_EQ(run(i, "stat -c %s /brix/fs1/d/h /brix/fs1/new3 /brix/fs1/d2/new2").out, "0\n131072\n262144\n");
  }
  for (int i = 1; i <= kNodes; i++)
  {
    ASSERT_TRUE(alive(i)) << i << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

TEST_F(MultiMountSnapshot, WritersOnOtherNodesPauseForTheQuiesceAndGoOn)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const int pieces = 24;
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", pieces));
  ASSERT_NO_FATAL_FAILURE(startWriter(3, "/brix/fs1/w3", pieces));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 2 && piecesDone(3) >= 2; })) << logs(2) << logs(3);
  RunResult r = crsnapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2) << logs(3);
  EXPECT_NE(r.out.find("Quiescing all file system operations"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Resuming operations."), std::string::npos) << r.out;
  for (int i : {2, 3})
    EXPECT_TRUE(eventually([&] { return piecesDone(i) == pieces; })) << i << ": " << piecesDone(i) << logs(i);
  for (int i : {2, 3})
  {
    const std::string w = "/brix/fs1/w" + std::to_string(i);
    EXPECT_EQ(badPieces(1, i, w), "") << logs(1) << logs(i);
    // The snapshot's copy is what the writer had written then: a prefix of
    // the final file, at least the pieces it had reported.
    for (int j = 1; j <= kNodes; j++)
    {
      const std::string snap = "/brix/fs1/.snapshots/s1/w" + std::to_string(i);
      RunResult c = run(j, "n=$(stat -c %s " + snap + ") && [ $n -ge 2097152 ] && timeout -k 5 120 cmp -n $n " + snap +
                               " " + w + " && echo same");
      EXPECT_EQ(c.out, "same\n") << j << " " << snap << logs(j);
    }
  }
}

// The snapshot commands given on nodes that are not the manager run there
// for the manager: node 2 takes the snapshot, node 3 lists and deletes it.
TEST_F(MultiMountSnapshot, SnapshotCommandsWorkFromNodesThatAreNotTheManager)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string dd = "dd if=/dev/urandom conv=fsync status=none";
  ASSERT_NO_FATAL_FAILURE(must(2, dd + " of=/brix/fs1/f bs=256k count=4"));
  const std::string old = sha(3, "/brix/fs1/f");
  RunResult r = crsnapshot("s1", 2);
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  for (const char *line : {"Writing dirty data to disk\n", "Quiescing all file system operations\n",
                           "Writing dirty data to disk again\n", "Creating snapshot.\n", "Resuming operations.\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  r = tool(3, "qxlssnapshot fs1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3);
  EXPECT_NE(r.out.find("Snapshots in file system fs1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("s1                       1         Valid"), std::string::npos) << r.out;
  r = tool(2, "qxcrsnapshot fs1 s1");
  EXPECT_EQ(r.rc, 17) << r.out;
  EXPECT_NE(r.out.find("Snapshot directory s1 already exists."), std::string::npos) << r.out;

  ASSERT_NO_FATAL_FAILURE(must(3, dd + " of=/brix/fs1/f bs=256k count=2 conv=notrunc"));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/.snapshots/s1/f"), old) << i << logs(i);
  r = tool(3, "qxdelsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_NE(r.out.find("Delete snapshot s1 complete, err = 0"), std::string::npos) << r.out;
  r = tool(2, "qxlssnapshot fs1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_EQ(r.out.find("s1 "), std::string::npos) << r.out;
  // Nodes 2 and 3 had the snapshot's file cached when it went.
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, "ls /brix/fs1/.snapshots").out, "") << i;
    ASSERT_TRUE(alive(i)) << i << logs(i);
  }
}

// qxfsctl: a suspend on node 1 holds a writer of node 2 at the quiesce
// until the resume, given on node 3; while suspended, a second suspend
// and a snapshot are refused and nothing is lost.
TEST_F(MultiMountSnapshot, SuspendOnTheManagerHoldsAWriterOfAnotherNodeUntilTheResume)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  if (!moduleHooks())
    GTEST_SKIP() << "the module has no test hooks";
  const std::string sg = field(nodes[1]->hook("mnt show 100"), "sg");
  ASSERT_FALSE(sg.empty()) << nodes[1]->hook("mnt show 100");
  const int pieces = 6;
  // The writer's second piece waits for the suspend.
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w", pieces, 1));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) == 1; })) << logs(2);

  RunResult r = tool(1, "qxfsctl fs1 suspendandflush");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  for (const char *line : {"Writing dirty data to disk\n", "Quiescing all file system operations\n",
                           "Writing dirty data to disk again\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(field(nodes[i - 1]->hook("sg show " + field(nodes[i - 1]->hook("mnt show 100"), "sg")), "quiesced"),
              "1")
        << i;
  // The writer goes on and parks at node 2's gate.
  ASSERT_EQ(run(2, "echo go > /var/brix/writer.go").rc, 0);
  ASSERT_TRUE(eventually([&] { return atol(field(nodes[1]->hook("sg show " + sg), "parked").c_str()) >= 1; }))
      << nodes[1]->hook("sg show " + sg);
  EXPECT_EQ(piecesDone(2), 1);

  // 56, already in that state, leaves the tool as the host's EALREADY.
  r = tool(2, "qxfsctl fs1 suspendandflush");
  EXPECT_EQ(r.rc, EALREADY) << r.out;
  EXPECT_NE(r.out.find("File system is already suspended."), std::string::npos) << r.out;
  r = tool(3, "qxcrsnapshot fs1 s1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Unable to run qxcrsnapshot/qxdelsnapshot while the file system is suspended."), std::string::npos)
      << r.out;
  EXPECT_EQ(piecesDone(2), 1);

  r = tool(3, "qxfsctl fs1 resume");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(3);
  EXPECT_NE(r.out.find("Resuming operations."), std::string::npos) << r.out;
  EXPECT_TRUE(eventually([&] { return piecesDone(2) == pieces; })) << piecesDone(2) << logs(2);
  EXPECT_EQ(badPieces(3, 2, "/brix/fs1/w"), "") << logs(3);
  // A resume of a running file system says so and resumes all the same.
  r = tool(1, "qxfsctl fs1 resume");
  EXPECT_EQ(r.rc, EALREADY) << r.out;
  EXPECT_NE(r.out.find("File system is already running."), std::string::npos) << r.out;
  EXPECT_EQ(field(nodes[1]->hook("sg show " + sg), "quiesced"), "0");
  r = tool(2, "qxcrsnapshot fs1 s1");
  EXPECT_EQ(r.rc, 0) << r.out;
  for (int i = 1; i <= kNodes; i++)
    ASSERT_TRUE(alive(i)) << i << logs(i);
}

// (The tool shows the too-few-arguments code 216 as 22.)
TEST_F(MultiMountSnapshot, TheSuspendCommandRefusesBadWords)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  struct
  {
    const char *words;
    int rc;
    const char *says;
  } cases[] = {
      {"qxfsctl fs1", 22, "Usage: qxfsctl Device { suspendandflush | resume }"},
      {"qxfsctl fs1 suspendandflush now", 22, "Usage: qxfsctl Device { suspendandflush | resume }"},
      {"qxfsctl fs1 resume now", 22, "Usage:"},
      {"qxfsctl fs1 pause", 22, "Invalid argument"},
      {"qxfsctl fs1 include -f /etc/hostname", 22, "Invalid argument"},
      {"qxfsctl fs1 include -F", 22, "or qxfsctl Device include -F DescFile"},
  };
  for (const auto &c : cases)
  {
    RunResult r = tool(2, c.words);
    EXPECT_EQ(r.rc, c.rc) << c.words << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.words << "\n" << r.out;
  }
  // None of them suspended anything.
  RunResult r = tool(1, "qxfsctl fs1 resume");
  EXPECT_EQ(r.rc, EALREADY) << r.out;
  EXPECT_EQ(run(1, "echo x > /brix/fs1/f && cat /brix/fs1/f").out, "x\n");
}

// A node killed while the quiesce of a snapshot waits for an operation
// inside its module: a failed node is no failed destination, so the
// snapshot is made of what the nodes left hold, and they are resumed and
// go on writing.
TEST_F(MultiMountSnapshot, ANodeKilledMidQuiesceHoldsNeitherTheSnapshotNorTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  if (!moduleHooks())
    GTEST_SKIP() << "the module has no test hooks";
  ASSERT_NO_FATAL_FAILURE(must(3, "dd if=/dev/urandom of=/brix/fs1/f bs=256k count=4 conv=fsync status=none"));
  const std::string old = sha(3, "/brix/fs1/f");
  const std::string sg2 = field(nodes[1]->hook("mnt show 100"), "sg");
  ASSERT_FALSE(sg2.empty()) << nodes[1]->hook("mnt show 100");
  // An operation held inside node 2's module keeps its quiesce waiting.
  (void)nodes[1]->hookBg("mnt op 100 g1");
  ASSERT_TRUE(eventually([&] { return atol(field(nodes[1]->hook("sg show " + sg2), "users").c_str()) >= 1; }))
      << nodes[1]->hook("sg show " + sg2);
  auto create = std::async(std::launch::async, [&] { return crsnapshot("s1"); });
  ASSERT_TRUE(eventually([&] { return field(nodes[1]->hook("sg show " + sg2), "quiesced") == "1"; }))
      << nodes[1]->hook("sg show " + sg2);
  ASSERT_NO_FATAL_FAILURE(killNode(2));
  RunResult r = create.get();
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_NE(r.out.find("Resuming operations."), std::string::npos) << r.out;
  for (int i : {1, 3})
  {
    const std::string sg = field(nodes[i - 1]->hook("mnt show 100"), "sg");
    EXPECT_EQ(field(nodes[i - 1]->hook("sg show " + sg), "quiesced"), "0") << i;
    ASSERT_NO_FATAL_FAILURE(must(i, "dd if=/dev/urandom of=/brix/fs1/f bs=256k count=1 seek=" + std::to_string(i) +
                                        " conv=notrunc,fsync status=none"));
  }
  r = tool(3, "qxlssnapshot fs1");
  EXPECT_NE(r.out.find("s1                       1         Valid"), std::string::npos) << r.out;
  for (int i : {1, 3})
    EXPECT_EQ(sha(i, "/brix/fs1/.snapshots/s1/f"), old) << i << logs(i);
  for (int i : {1, 3})
    ASSERT_TRUE(alive(i)) << i << logs(i);
}

// A mount on its way into node 2's module (counted as mounting by the
// manager, not yet known to the module) meets a snapshot's quiesce, then
// a suspend: the snapshot is made and the mount enters with the gate
// open; the suspend's mount enters with the gate closed, and node 2's
// writer waits there until the resume.
TEST_F(MultiMountSnapshot, AMountOnItsWayIntoTheModuleTakesPartInTheQuiesce)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  if (!moduleHooks())
    GTEST_SKIP() << "the module has no test hooks";
  RunResult r = nodes[1]->armTrigger("holdMountBeforeModule 0");
  if (r.contains("Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_NO_FATAL_FAILURE(must(1, "dd if=/dev/urandom of=/brix/fs1/f bs=256k count=2 conv=fsync status=none"));
  const std::string old = sha(1, "/brix/fs1/f");
  const std::string mountCmd = "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1";
  const std::string mountOut = "/var/brix/mount.out";
  auto mountEnded = [&] { return run(2, "cat " + mountOut + " 2>/dev/null").out; };
  for (int round = 1; round <= 2; round++)
  {
    SCOPED_TRACE(round == 1 ? "a snapshot" : "a suspend");
    if (round == 2)
    {
      ASSERT_EQ(run(2, "timeout -k 5 120 umount /brix/fs1 2>&1").rc, 0) << logs(2);
      ASSERT_NO_FATAL_FAILURE(trigger(2, "holdMountBeforeModule 0"));
    }
    background(2, mountCmd, mountOut);
    ASSERT_TRUE(eventually([&] { return waiters(2).find("holdMountBeforeModule trigger") != std::string::npos; }))
        << waiters(2) << logs(2);
    r = round == 1 ? crsnapshot("s1") : tool(1, "qxfsctl fs1 suspendandflush");
    ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
    ASSERT_NO_FATAL_FAILURE(trigger(2, "holdMountBeforeModule -1"));
    // The mount's stripe group, once the module knows it.
    const std::string show = "mnt show " + std::to_string(99 + round);
    std::string sg;
    ASSERT_TRUE(eventually([&] {
      sg = field(nodes[1]->hook(show), "sg");
      return strtoul(sg.c_str(), nullptr, 0) != 0;
    })) << nodes[1]->hook(show) << logs(2);
    if (round == 2)
    {
      ASSERT_TRUE(eventually([&] { return mountEnded() != ""; })) << logs(2);
      EXPECT_EQ(field(nodes[1]->hook("sg show " + sg), "quiesced"), "1");
      ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w", 2));
      ASSERT_TRUE(eventually([&] { return atol(field(nodes[1]->hook("sg show " + sg), "parked").c_str()) >= 1; }))
          << nodes[1]->hook("sg show " + sg);
      EXPECT_EQ(piecesDone(2), 0);
      r = tool(1, "qxfsctl fs1 resume");
      ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
      EXPECT_TRUE(eventually([&] { return piecesDone(2) == 2; })) << piecesDone(2) << logs(2);
    }
    ASSERT_TRUE(eventually([&] { return mountEnded() != ""; })) << logs(2);
    EXPECT_EQ(mountEnded(), "rc=0\n") << logs(2);
    ASSERT_TRUE(fuseMounted(2));
    EXPECT_EQ(field(nodes[1]->hook("sg show " + sg), "quiesced"), "0");
    ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/urandom of=/brix/fs1/f bs=64k count=1 conv=notrunc,fsync status=none"));
    EXPECT_EQ(sha(2, "/brix/fs1/.snapshots/s1/f"), old) << logs(2);
  }
  EXPECT_NE(tool(1, "qxlssnapshot fs1").out.find("s1                       1         Valid"), std::string::npos);
  for (int i = 1; i <= 2; i++)
    ASSERT_TRUE(alive(i)) << i << logs(i);
}

}  // namespace

namespace {

// Fileset commands given on node 2 after a snapshot (their records copied
// into the snapshot first, asked of the manager, node 1): they work, and
// every node reads the snapshot's files inside the fileset as they were,
// through the snapshot's own copy of the fileset's record; deleting the
// snapshot from node 3 ends it.
TEST_F(MultiMountSnapshot, FilesetCommandsOnAnotherNodeLeaveTheSnapshotAsItWas)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = tool(1, "qxcrfileset fs1 f1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  r = tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/f1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/urandom of=/brix/fs1/f1/a bs=64k count=2 conv=fsync status=none && "
                                  "mkdir /brix/fs1/f1/d && echo b > /brix/fs1/f1/d/b && sync"));
  const std::string sums = run(1, "cd /brix/fs1/f1 && sha256sum a d/b").out;
  ASSERT_FALSE(sums.empty());
  r = crsnapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  for (const char *c : {"qxcrfileset fs1 f2", "qxchfileset fs1 f1 -j g1", "qxunlinkfileset fs1 g1",
                        "qxdelfileset fs1 g1 -f"})
  {
    r = tool(2, c);
    ASSERT_EQ(r.rc, 0) << c << "\n" << r.out << logs(2) << logs(1);
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "cd /brix/fs1/.snapshots/s1/f1 && timeout -k 5 120 sha256sum a d/b 2>&1").out, sums)
      << "node " << i << logs(i);
  r = tool(3, "qxdelsnapshot fs1 s1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_EQ(run(2, "ls /brix/fs1/.snapshots").out, "") << logs(2);
}

// A snapshot s2 left BeingEmptied (its delete stopped by a test trigger on
// the manager before its files are handed down) while it holds copies: f changed before, so s2 holds
// the inode block of f, g and h.  Changes of g and h on node 2, their
// metanode and not the manager, push their copies out of s2 into s1
// first, asking the manager for the copy of s2's inode block, so the
// writes, the remove and the new file go on and s1 on every node reads
// what it held; the delete run again ends s2.
TEST_F(MultiMountSnapshot, AChangeOnAnotherNodePushesTheCopiesOfASnapshotBeingEmptied)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string dd = "dd if=/dev/urandom conv=fsync status=none";
  // Node 2 makes the files and so is their metanode, which copies their
  // inodes.
  // Their sums come from copies outside fs1: a read of the files would
  // change their access times after s1, and s1 would take their inode
  // block before s2 is made.
  ASSERT_NO_FATAL_FAILURE(must(2, "mkdir -p /var/brix/tmp/o && " + dd + " of=/var/brix/tmp/o/f bs=64k count=8 && "
                                  "echo g > /var/brix/tmp/o/g && " + dd + " of=/var/brix/tmp/o/h bs=64k count=2 && "
                                  "cp /var/brix/tmp/o/f /var/brix/tmp/o/g /var/brix/tmp/o/h /brix/fs1/ && sync"));
  std::map<std::string, std::string> old;
  for (const char *f : {"f", "g", "h"})
    old[f] = sha(2, std::string("/var/brix/tmp/o/") + f);
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  ASSERT_EQ(crsnapshot("s2").rc, 0) << logs(1);
  // f's first block and inode now live in s2 alone; s1 reads them through s2.
  ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc,fsync status=none"));
  RunResult r = nodes[0]->armTrigger("beforeSnapshotFilesDiscarded 0");
  if (r.out.find("Unrecognized command") != std::string::npos)
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool(1, "qxdelsnapshot fs1 s2");
  r = tool(2, "qxlssnapshot fs1");
  ASSERT_NE(r.out.find("\ns2                       2         DeleteRequired  "), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/zero of=/brix/fs1/f bs=64k count=2 seek=3 conv=notrunc,fsync "
                                  "status=none && dd if=/dev/zero of=/brix/fs1/h bs=4k count=1 conv=notrunc,fsync "
                                  "status=none && rm /brix/fs1/g && echo later > /brix/fs1/later"));
  for (int i = 1; i <= kNodes; i++)
    for (const char *f : {"f", "g", "h"})
      EXPECT_EQ(sha(i, std::string("/brix/fs1/.snapshots/s1/") + f), old[f]) << i << " " << f << logs(i) << logs(1);
  r = tool(3, "qxdelsnapshot fs1 s2");
  EXPECT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_NE(r.out.find("Delete snapshot s2 complete, err = 0"), std::string::npos) << r.out;
  for (int i = 1; i <= kNodes; i++)
  {
    for (const char *f : {"f", "g", "h"})
      EXPECT_EQ(sha(i, std::string("/brix/fs1/.snapshots/s1/") + f), old[f]) << i << " " << f << logs(i);
    ASSERT_TRUE(alive(i)) << i << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

// s2 left BeingEmptied while it holds the inode block of f and g (g's
// mode changed after s2); node 2 has s1's f open.  A mode change of f on
// node 1 asks node 1's daemon for the write mode, whose inode copy first
// pushes f's copy out of s2 and hands the block to s1, and then takes
// s1's copies xw, every other node's token of them with it.  Node 2's
// reader holds its copy and waits for the active f's token on its way
// through the ditto addresses.  The hand-over, held after the move, goes
// before node 1 takes f's mode: node 2's read ends while it is held,
// then the mode change, and s1 keeps f's old bytes on every node.
TEST_F(MultiMountSnapshot, AReaderOnAnotherNodeAndAModeChangePushingTheCopyBothEnd)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  // The sum from a copy outside fs1: a read of f would change its access
  // time after s1.
  ASSERT_NO_FATAL_FAILURE(must(1, "mkdir -p /var/brix/tmp/o && dd if=/dev/urandom of=/var/brix/tmp/o/f bs=64k "
                                  "count=64 status=none && cp /var/brix/tmp/o/f /brix/fs1/f && echo g > /brix/fs1/g "
                                  "&& sync"));
  const std::string sum = run(1, "sha256sum < /var/brix/tmp/o/f").out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  ASSERT_EQ(crsnapshot("s2").rc, 0) << logs(1);
  ASSERT_NO_FATAL_FAILURE(must(1, "chmod 600 /brix/fs1/g && sync"));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "beforeSnapshotFilesDiscarded 0"));
  (void)tool(1, "qxdelsnapshot fs1 s2");
  RunResult r = tool(1, "qxlssnapshot fs1");
  ASSERT_NE(r.out.find("\ns2                       2         DeleteRequired  "), std::string::npos) << r.out;
  // The root's copy goes out of s2 first.
  ASSERT_NO_FATAL_FAILURE(must(1, "chmod 755 /brix/fs1 && sync"));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdSnapBlockRefresh 0"));
  // A command in the background on node i; its output, then its status,
  // in a file of node i's own once it ended.
  auto background = [&](int i, const std::string &cmd, const std::string &out) {
    RunResult b = nodes[i - 1]->execArgv({"sh", "-c", "rm -f " + out + "; setsid sh -c '" + cmd + " > " + out +
                                                          ".part 2>&1; echo rc=$? >> " + out + ".part; mv " + out +
                                                          ".part " + out + "' < /dev/null > /dev/null 2>&1 & echo $!"});
    helperPids.push_back({static_cast<size_t>(i - 1), atoi(b.out.c_str())});
  };
  const std::string opened = "/var/brix/tmp/opened", go = "/var/brix/tmp/go", sumOut = "/var/brix/tmp/sum",
                    changeOut = "/var/brix/tmp/change";
  ASSERT_EQ(run(2, "mkdir -p /var/brix/tmp && rm -f " + opened + " " + go).rc, 0);
  background(2, "exec 3< /brix/fs1/.snapshots/s1/f && touch " + opened + " && while [ ! -e " + go +
                  " ]; do sleep 0.05; done; sha256sum <&3",
             sumOut);
  ASSERT_TRUE(eventually([&] { return run(2, "ls " + opened).rc == 0; })) << run(2, "cat " + sumOut).out;
  background(1, "chmod 600 /brix/fs1/f", changeOut);
  auto waiters = [&] { return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out; };
  const bool held = eventually([&] { return waiters().find("holdSnapBlockRefresh trigger") != std::string::npos; });
  if (held)
    run(2, "touch " + go);
  std::string seen;
  const bool readDuringHold = held && eventually([&] { return run(2, "cat " + sumOut).out == sum + "rc=0\n"; });
  if (!readDuringHold)
    seen = waiters() + run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdSnapBlockRefresh -1"));
  ASSERT_TRUE(held) << waiters() << logs(1);
  EXPECT_TRUE(readDuringHold) << seen;
  ASSERT_TRUE(eventually([&] { return run(1, "cat " + changeOut).out == "rc=0\n"; }))
    << run(1, "cat " + changeOut).out << waiters() << logs(1);
  ASSERT_TRUE(eventually([&] { return run(2, "cat " + sumOut).out == sum + "rc=0\n"; })) << logs(2);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "timeout -k 5 120 sha256sum < /brix/fs1/.snapshots/s1/f").out, sum) << i << logs(i);
  r = tool(1, "qxdelsnapshot fs1 s2");
  EXPECT_NE(r.out.find("Delete snapshot s2 complete, err = 0"), std::string::npos) << r.out << logs(1);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, "timeout -k 5 120 sha256sum < /brix/fs1/.snapshots/s1/f").out, sum) << i << logs(i);
    EXPECT_EQ(run(i, "stat -c %a /brix/fs1/f").out, "600\n") << i;
    ASSERT_TRUE(alive(i)) << i << logs(i);
  }
}

// The same push with many files, past the inode file's first block (which
// holds the metadata files): s1 read every block of them through s2.
// Every node had read s1's files before (and keeps them cached), node 2
// all of them; after node 2's changes push the copies out of s2, each
// node reads s1's old bytes, and on past s2 to the changed active files
// where s1 has no copy.
TEST_F(MultiMountSnapshot, AChangeOnAnotherNodePushesCopiesOfManyFilesOutOfASnapshotBeingEmptied)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string dd = "dd if=/dev/urandom conv=fsync status=none";
  ASSERT_NO_FATAL_FAILURE(must(2, "mkdir -p /var/brix/tmp/o && " + dd + " of=/var/brix/tmp/o/f bs=64k count=8 && "
                                  "echo g > /var/brix/tmp/o/g && " + dd + " of=/var/brix/tmp/o/h bs=64k count=2 && "
                                  "mkdir /brix/fs1/m && cd /brix/fs1/m && for i in $(seq 1 1100); do echo $i > $i; "
                                  "done && cp /var/brix/tmp/o/f /var/brix/tmp/o/g /var/brix/tmp/o/h /brix/fs1/ && sync"));
  std::map<std::string, std::string> old;
  for (const char *f : {"f", "g", "h"})
    old[f] = sha(2, std::string("/var/brix/tmp/o/") + f);
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  ASSERT_EQ(crsnapshot("s2").rc, 0) << logs(1);
  ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc,fsync status=none"));
  for (int i = 1; i <= kNodes; i++)
    for (const char *f : {"f", "g", "h"})
      ASSERT_EQ(sha(i, std::string("/brix/fs1/.snapshots/s1/") + f), old[f]) << i << " " << f << logs(i);
  RunResult r = nodes[0]->armTrigger("beforeSnapshotFilesDiscarded 0");
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool(1, "qxdelsnapshot fs1 s2");
  r = tool(2, "qxlssnapshot fs1");
  ASSERT_NE(r.out.find("\ns2                       2         DeleteRequired  "), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(must(2, "cat /brix/fs1/.snapshots/s1/m/* > /dev/null"));
  ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/zero of=/brix/fs1/f bs=64k count=2 seek=3 conv=notrunc,fsync "
                                  "status=none && dd if=/dev/zero of=/brix/fs1/h bs=4k count=1 conv=notrunc,fsync "
                                  "status=none && rm /brix/fs1/g && echo later > /brix/fs1/later"));
  for (int i = 1; i <= kNodes; i++)
    for (const char *f : {"f", "g", "h"})
      EXPECT_EQ(sha(i, std::string("/brix/fs1/.snapshots/s1/") + f), old[f]) << i << " " << f << logs(i) << logs(1);
  r = tool(3, "qxdelsnapshot fs1 s2");
  EXPECT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_NE(r.out.find("Delete snapshot s2 complete, err = 0"), std::string::npos) << r.out;
  for (int i = 1; i <= kNodes; i++)
  {
    for (const char *f : {"f", "g", "h"})
      EXPECT_EQ(sha(i, std::string("/brix/fs1/.snapshots/s1/") + f), old[f]) << i << " " << f << logs(i);
    ASSERT_TRUE(alive(i)) << i << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

// The same push by a node that never read s1: node 2's changes (a mode
// change in each inode-file block of the files after s2, then appends
// to other files of those blocks while s2 is being emptied) hand s1 the
// blocks whole, and node 2 refreshes copies of s1 it never had, whose
// inodes are s1's own by then.  Every node then reads s1's old names,
// modes and bytes, before and after the delete is finished.
TEST_F(MultiMountSnapshot, AChangeOnAnotherNodeHandsOverWholeBlocksOfFilesItNeverRead)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(
      must(2, "mkdir /brix/fs1/m && cd /brix/fs1/m && for i in $(seq 1 1100); do echo $i > $i; done && sync"));
  // The names and modes (not the block counts, which a snapshot's ditto
  // addresses leave out), and every file whose bytes are not its number.
  const std::string names = "ls -ln | tail -n +2 | sha256sum";
  const std::string listing = "cd /brix/fs1/.snapshots/s1/m && " + names +
                              " && for i in $(seq 1 1100); do [ \"$(cat $i)\" = $i ] || echo $i; done";
  const std::string v1 = run(2, "cd /brix/fs1/m && " + names).out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  ASSERT_EQ(crsnapshot("s2").rc, 0) << logs(1);
  ASSERT_NO_FATAL_FAILURE(must(2, "cd /brix/fs1/m && for i in $(seq 1 100 1100); do chmod 600 $i; done && sync"));
  RunResult r = nodes[0]->armTrigger("beforeSnapshotFilesDiscarded 0");
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool(1, "qxdelsnapshot fs1 s2");
  r = tool(2, "qxlssnapshot fs1");
  ASSERT_NE(r.out.find("\ns2                       2         DeleteRequired  "), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(
      must(2, "cd /brix/fs1/m && for i in $(seq 2 100 1100); do echo x >> $i; done && rm 3 && sync"));
  for (int pass = 0; pass < 2; pass++)
  {
    for (int i = 1; i <= kNodes; i++)
    {
      EXPECT_EQ(run(i, listing).out, v1) << pass << " " << i << logs(i) << logs(1);
      ASSERT_TRUE(alive(i)) << i << logs(i);
      EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
    }
    if (pass == 0)
    {
      r = tool(3, "qxdelsnapshot fs1 s2");
      EXPECT_NE(r.out.find("Delete snapshot s2 complete, err = 0"), std::string::npos) << r.out << logs(3) << logs(1);
    }
  }
}

// A mode change on node 2 (not the manager) after s1 has the manager
// copy the inode block into s1; when node 2 does not know of the copy
// yet once the manager answered (a trigger takes it as unknown), it asks
// the manager where the copy is and goes on: the change is made, and
// every node's s1 shows the old mode.
TEST_F(MultiMountSnapshot, AChangeOnANodeNotYetToldOfTheInodeCopyAsksTheManager)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(must(2, "echo a > /brix/fs1/a && chmod 644 /brix/fs1/a && sync"));
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  RunResult r = nodes[1]->armTrigger("inodeBlockNewsLate 0");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = run(2, "chmod 600 /brix/fs1/a 2>&1 && echo ok");
  EXPECT_EQ(r.out, "ok\n") << logs(2) << logs(1);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, "stat -c %a /brix/fs1/.snapshots/s1/a /brix/fs1/a").out, "644\n600\n") << i << logs(i);
    ASSERT_TRUE(alive(i)) << i << logs(i);
  }
}

// Node 3 writes new blocks of a file whose metanode is node 2 (it holds
// the file open), neither the manager, after s1: node 3 has the manager
// copy the inode first, and node 2, asked to apply node 3's changes,
// only checks that s1 holds the inode; when it knows of no copy (a
// trigger takes its own as unknown), it asks the manager, which has one,
// and copies nothing itself.  Every node's s1 shows the old bytes and
// mode.
TEST_F(MultiMountSnapshot, TheMetanodeChecksAnotherNodesInodeCopyAtTheManager)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(must(2, "echo a > /brix/fs1/a && chmod 644 /brix/fs1/a && sync"));
  const std::string opened = "/var/brix/tmp-metanode-open", go = "/var/brix/tmp-metanode-go";
  run(2, "rm -f " + opened + " " + go + "; setsid sh -c \"exec 3>> /brix/fs1/a && touch " + opened +
           " && while [ ! -e " + go + " ]; do sleep 0.1; done\" < /dev/null > /dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return run(2, "ls " + opened).rc == 0; })) << logs(2);
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  RunResult r = run(2, "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger inodeBlockNewsLate 0 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(nodes[1]->admin("trace clear").rc, 0);
  r = run(3, "dd if=/dev/zero of=/brix/fs1/a bs=64k count=2 seek=16 conv=notrunc,fsync status=none && sync && "
            "echo ok");
  run(2, "touch " + go);
  EXPECT_EQ(r.out, "ok\n") << logs(3) << logs(2);
  std::string seen;
  for (const std::string &t : nodes[1]->traceTexts({"verifyInodeWasCopied: inode ", "mhCheckSnapshotCopy: "}))
    seen += t + "\n";
  EXPECT_NE(seen.find(" prev 1 err 0"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("mhCheckSnapshotCopy"), std::string::npos) << seen;
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, "cat /brix/fs1/.snapshots/s1/a && stat -c %a /brix/fs1/.snapshots/s1/a").out, "a\n644\n")
      << i << logs(i);
    EXPECT_EQ(run(i, "stat -c %s /brix/fs1/a").out, "1179648\n") << i;
    ASSERT_TRUE(alive(i)) << i << logs(i);
  }
}

// The same change past s2 (BeingEmptied, holding a's inode block) made on
// node 2, not the manager: the manager, asked for the copy of the active
// block into s1, gives s1 a copy of s2's block first (it answered "not
// supported" before), so n is made and every node's s1 shows a as it was
// and no n.
TEST_F(MultiMountSnapshot, AChangeOnAnotherNodePastASnapshotBeingEmptiedKeepsItsCopiesForTheOlderOne)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string attrs = "cd DIR && ls && stat -c %n:%a:%s a";
  auto in = [&](const std::string &dir) { return std::string(attrs).replace(attrs.find("DIR"), 3, dir); };
  ASSERT_NO_FATAL_FAILURE(must(2, "echo a > /brix/fs1/a && chmod 640 /brix/fs1/a && sync"));
  const std::string before = run(2, in("/brix/fs1")).out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  ASSERT_EQ(crsnapshot("s2").rc, 0) << logs(1);
  ASSERT_NO_FATAL_FAILURE(must(2, "chmod 600 /brix/fs1/a && sync"));
  RunResult r = tool(2, "qxlssnapshot fs1 -d");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = nodes[0]->armTrigger("beforeSnapshotFilesDiscarded 0");
  if (r.out.find("Unrecognized command") != std::string::npos)
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool(1, "qxdelsnapshot fs1 s2");
  r = tool(2, "qxlssnapshot fs1");
  ASSERT_NE(r.out.find("\ns2                       2         DeleteRequired  "), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(must(2, "echo n > /brix/fs1/n && chmod 700 /brix/fs1/n && sync"));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, in("/brix/fs1/.snapshots/s1")).out, before) << i << logs(i) << logs(1);
  r = tool(1, "qxdelsnapshot fs1 s2");
  EXPECT_NE(r.out.find("Delete snapshot s2 complete, err = 0"), std::string::npos) << r.out << logs(1);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, in("/brix/fs1/.snapshots/s1")).out, before) << i << logs(i);
    ASSERT_TRUE(alive(i)) << i << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

// How node 3 writes back the access time of the active f it read.
enum class AtimeWriteBack
{
  close,   // the close of the descriptor it read through
  steal,   // a steal of the file from node 3's cache once it is closed
  revoke,  // a revoke of node 3's token, f still open there, for node
           // 1's restripe of f, which takes f's token xw
};

// s2 left BeingEmptied holding the inode block of f and g; node 2 has
// s1's f open, node 3 the active f, which it read.  Node 3 writes the
// access time back (a close beneath a read lock of f, a steal or a
// revoke beneath its metanode lock), and the inode's copy for it would
// push f's copy out of s2 and take s1's copies xw, every other node's
// token of them with it.  A mode change of f on node 1 waits for node
// 3's lock (or for the restripe that asked for the revoke), and node 2's
// reader, reading s1's f, holds its copy and waits behind that mode for
// the active f on its way through the ditto addresses.  s2 holding f's
// inode as it was, the access time needs no copy: the write-back, the
// mode change and the read all end, and s1 keeps f's old bytes.
void MultiMountSnapshot::accessTimeBesideAReaderAndAModeChange(AtimeWriteBack how)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  std::string sum;
  ASSERT_NO_FATAL_FAILURE(emptiedSnapshotHoldingF(&sum));
  std::string ino = run(1, "stat -c %i /brix/fs1/f").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  const std::string dir = "/var/brix/tmp/", opened = dir + "opened", go = dir + "go", sumOut = dir + "sum",
                    backOut = dir + "back", changeOut = dir + "change";
  const std::string debug = "timeout 60 " + TestNode::bin("debugcmdtool");
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "mkdir -p " + dir + " && rm -f " + opened + " " + go).rc, 0);
  // Node 3's read reaches the daemon: node 3 has no page of f cached.
  background(3, "exec 3< /brix/fs1/f && cat <&3 > /dev/null && touch " + opened + " && while [ ! -e " + go +
                  " ]; do sleep 0.05; done; exec 3<&-",
             backOut);
  background(2, "exec 3< /brix/fs1/.snapshots/s1/f && touch " + opened + " && while [ ! -e " + go +
                  " ]; do sleep 0.05; done; sha256sum <&3",
             sumOut);
  for (int i : {2, 3})
    ASSERT_TRUE(eventually([&] { return run(i, "ls " + opened).rc == 0; })) << run(i, "cat " + dir + "*").out;
  // Node 3 has no instance of f open.
  auto closedOn3 = [&] {
    const std::string d = run(3, debug + " dump file " + ino + " 2>&1").out;
    const size_t at = d.find("inode " + ino + " snap 0 ");
    const size_t count = at == std::string::npos ? at : d.find("openInstCount ", at);
    return count != std::string::npos && d.compare(count, 15, "openInstCount 0") == 0;
  };
  if (how == AtimeWriteBack::steal)
  {
    run(3, "touch " + go);
    ASSERT_TRUE(eventually(closedOn3)) << allWaiters();
  }
  for (int i = 1; i <= kNodes; i++)
    ASSERT_NO_FATAL_FAILURE(trigger(i, "holdSnapBlockRefresh 0"));
  const std::string restripeOut = dir + "restripe";
  if (how == AtimeWriteBack::steal)
    background(3, debug + " test steal fs1 " + ino, backOut);
  else if (how == AtimeWriteBack::revoke)
    background(1, TestNode::bin("qxrestripefile") + " -r /brix/fs1/f", restripeOut);
  else
    run(3, "touch " + go);
  // The write-back ended, or it holds a hand-over.
  auto backDone = [&] {
    switch (how)
    {
      case AtimeWriteBack::steal: return run(3, "cat " + backOut).out.find("rc=0\n") != std::string::npos;
      case AtimeWriteBack::revoke: return run(1, "cat " + restripeOut).out.find("rc=0\n") != std::string::npos;
      case AtimeWriteBack::close: break;
    }
    return closedOn3();
  };
  bool held = false;
  ASSERT_TRUE(eventually([&] {
    held = allWaiters().find("holdSnapBlockRefresh trigger") != std::string::npos;
    return held || backDone();
  })) << allWaiters();
  background(1, "chmod 600 /brix/fs1/f", changeOut);
  run(2, "touch " + go);
  for (int i = 1; i <= kNodes; i++)
    ASSERT_NO_FATAL_FAILURE(trigger(i, "holdSnapBlockRefresh -1"));
  const bool changed = eventually([&] { return run(1, "cat " + changeOut).out == "rc=0\n"; });
  const bool read = eventually([&] { return run(2, "cat " + sumOut).out == sum + "rc=0\n"; });
  const bool ended = eventually(backDone);
  EXPECT_FALSE(held) << "the access time's copy handed s2's block over";
  EXPECT_TRUE(changed && read && ended) << "mode change " << changed << ", read " << read << ", write-back "
                                        << ended << "\n" << run(1, "cat " + changeOut).out
                                        << run(2, "cat " + sumOut).out << run(3, "cat " + backOut).out
                                        << allWaiters();
  ASSERT_TRUE(changed && read && ended) << logs(1) << logs(2) << logs(3);
  if (how == AtimeWriteBack::revoke)
  {
    run(3, "touch " + go);
    ASSERT_TRUE(eventually(closedOn3)) << run(3, "cat " + backOut).out << allWaiters();
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "timeout -k 5 120 sha256sum < /brix/fs1/.snapshots/s1/f").out, sum) << i << logs(i);
  RunResult r = tool(1, "qxdelsnapshot fs1 s2");
  EXPECT_NE(r.out.find("Delete snapshot s2 complete, err = 0"), std::string::npos) << r.out << logs(1);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, "timeout -k 5 120 sha256sum < /brix/fs1/.snapshots/s1/f").out, sum) << i << logs(i);
    EXPECT_EQ(run(i, "stat -c %a /brix/fs1/f").out, "600\n") << i;
    ASSERT_TRUE(alive(i)) << i << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

TEST_F(MultiMountSnapshot, AReaderOnAnotherNodeACloseAndAModeChangeAllEnd)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  accessTimeBesideAReaderAndAModeChange(AtimeWriteBack::close);
}

TEST_F(MultiMountSnapshot, AReaderOnAnotherNodeAStealAndAModeChangeAllEnd)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  accessTimeBesideAReaderAndAModeChange(AtimeWriteBack::steal);
}

TEST_F(MultiMountSnapshot, AReaderOnAnotherNodeARevokeAndAModeChangeAllEnd)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  accessTimeBesideAReaderAndAModeChange(AtimeWriteBack::revoke);
}

// An fsync of f on node 1, f's writer and so its metanode, whose read
// left f's access time to be written, while node 2 has f open: the fsync
// asks node 2 to write back too, and writes the new time with f's inode
// itself.  s1 still shares that inode record, so it is copied into s1
// first: s1's f keeps its old access time on every node, the active f has
// the new one.
TEST_F(MultiMountSnapshot, AnFsyncAskingAnotherNodeKeepsTheSnapshotsAccessTime)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string old = "1000000000\n", debug = "timeout 60 " + TestNode::bin("debugcmdtool");
  // The written pages dropped from node 1's page cache: its read then
  // reaches the daemon.  No node looks at s1's f before the fsync: the
  // first node to look becomes the metanode of s1's f and the others are
  // given the record it read then, which would hide what the fsync wrote
  // into the record s1 shares (a look-up writes nothing).
  ASSERT_NO_FATAL_FAILURE(must(1, "dd if=/dev/urandom of=/brix/fs1/f bs=64k count=4 status=none && touch -a -d "
                                  "@1000000000 /brix/fs1/f && sync && dd if=/brix/fs1/f iflag=nocache count=0 "
                                  "status=none"));
  ASSERT_EQ(crsnapshot("s1").rc, 0) << logs(1);
  std::string ino = run(1, "stat -c %i /brix/fs1/f").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  const std::string dir = "/var/brix/tmp/", opened = dir + "opened", synced = dir + "synced", go = dir + "go",
                    out = dir + "out";
  for (int i : {1, 2})
    ASSERT_EQ(run(i, "mkdir -p " + dir + " && rm -f " + opened + " " + synced + " " + go).rc, 0);
  // Node 2 only opens f: an access time of its own, written back to the
  // metanode when the fsync asks, would have the metanode copy the inode.
  background(2, "exec 3< /brix/fs1/f && touch " + opened + " && while [ ! -e " + go +
                  " ]; do sleep 0.05; done; exec 3<&-",
             out);
  ASSERT_TRUE(eventually([&] { return run(2, "ls " + opened).rc == 0; })) << run(2, "cat " + out).out;
  // The fsync goes through a second descriptor while the first stays
  // open, so no close of node 1 writes the time before it.
  background(1, "exec 3< /brix/fs1/f && cat <&3 > /dev/null && sync /brix/fs1/f && touch " + synced +
                  " && while [ ! -e " + go + " ]; do sleep 0.05; done; exec 3<&-",
             out);
  const bool didSync = eventually([&] { return run(1, "ls " + synced).rc == 0; });
  ASSERT_TRUE(didSync) << run(1, "cat " + out).out << allWaiters() << logs(1);
  const std::string d1 = run(1, debug + " dump file " + ino + " 2>&1").out;
  EXPECT_NE(d1.find("  metanode 10.202.7.1 (this node)"), std::string::npos) << d1;
  EXPECT_GT(atoll(run(1, "stat -c %X /brix/fs1/f").out.c_str()), 1000000000LL) << d1;
  // The inode written in place (a logged update may wait for it), and
  // node 3, which never looked at s1's f, reads the record from the disk.
  ASSERT_NO_FATAL_FAILURE(must(1, "sync"));
  EXPECT_EQ(run(3, "stat -c %X /brix/fs1/.snapshots/s1/f").out, old) << logs(1) << logs(3);
  for (int i : {1, 2})
    run(i, "touch " + go);
  for (int i : {1, 2})
    ASSERT_TRUE(eventually([&] { return run(i, "cat " + out).out.find("rc=0\n") != std::string::npos; }))
      << i << ": " << run(i, "cat " + out).out;
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(run(i, "stat -c %X /brix/fs1/.snapshots/s1/f").out, old) << i << logs(i);
    ASSERT_TRUE(alive(i)) << i << logs(i);
  }
}

}  // namespace
