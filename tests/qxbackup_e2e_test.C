// qxbackup on one node with fs1 mounted and the stand-in storage-manager
// client of tools/kovanode (bxcommon on1long), which copies what it is
// handed from the snapshot into /var/brix/backupstore: a full run of a
// tree of 500 names with blanks and quotes, an incremental run after
// changes, the store copied into an empty fs2 equal to fs1; a client that
// fails its list leaves pending work and the snapshot, and a resume run
// completes it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

// 30 directories, 440 files of 0 to 30,000 bytes, a file of 8 MiB, an
// empty one, 10 symbolic links and 18 more files: 500 names.
const char kMakeTree[] = R"(set -e
cd /brix/fs1
for d in 0 1 2 3 4 5 6 7 8 9; do mkdir -p "dir $d/sub'$d" "dir $d/q\"$d"; done
i=0
while [ $i -lt 440 ]; do
  d=$((i % 10))
  case $((i % 3)) in 0) p="dir $d" ;; 1) p="dir $d/sub'$d" ;; *) p="dir $d/q\"$d" ;; esac
  head -c $(( (i * 7919) % 30000 )) /dev/urandom > "$p/file $i \"x\" 'y'"
  i=$((i + 1))
done
head -c 8388608 /dev/urandom > "big 8M"
: > empty
for k in 1 2 3 4 5 6 7 8 9 10; do ln -s empty "link $k"; done
for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18; do echo "top $k" > "top $k"; done
echo made
)";

// 10 files changed, 5 added, 3 removed, 1 renamed.
const char kChangeTree[] = R"(set -e
cd /brix/fs1
for i in 3 6 9 12 15 18 21 24 27 30; do
  d=$((i % 10)); echo "more $i" >> "dir $d/file $i \"x\" 'y'"
done
for k in 1 2 3 4 5; do echo "new $k" > "dir 2/new $k"; done
rm "top 1" "top 2" "dir 9/file 39 \"x\" 'y'"
mv "top 3" "top 3 renamed"
echo changed
)";

class QxbackupTest : public FuseFsTest
{
 protected:
  QxbackupTest() : FuseFsTest("qxbackup") { diskFiles.push_back("d3"); }

  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    // fs2 on d3, and the snapshot commands where qxbackup runs them.
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = on1long ] && exec /opt/brix/bin/bxcommon-on1long \"$@\"\n"
                                   "[ \"$1\" = getEFOptions ] || exit 0\n"
                                   "[ \"$2\" = fs1 ] && printf 'rw,disks=" + diskDescs +
                                       "\\n/brix/fs1\\n' && exit 0\n"
                                       "[ \"$2\" = fs2 ] && printf 'rw,disks=d3:file\\n/brix/fs2\\n' && exit 0\n"
                                       "exit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    for (const char *p : {"qxcrsnapshot", "qxdelsnapshot"})
      ASSERT_EQ(run("ln -sf " + TestNode::bin(p) + " /opt/brix/bin/" + p).rc, 0);
    node->exec("sh -c 'mknod /dev/fs2 c 239 2 && mkdir -p /brix/fs2'");
    RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs2 -d \"d3:file\"");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
    const std::string host = run("hostname").out;
    node->writeVar("ctl", "serverName=tsm 1\nclientName=" + host + "clientName=" + host);
  }
  void TearDown() override
  {
    if (node)
      node->exec("umount -l /brix/fs2");
    FuseFsTest::TearDown();
  }
  RunResult backup(const std::string &args)
  {
    return run("timeout 600 " + TestNode::bin("qxbackup") + " /dev/fs1 /brix/fs1 " + args + " 2>&1");
  }
  // The status word of the control record.
  std::string status() { return run("od -A n -t d4 -j 9680 -N 4 /brix/fs1/.bxbuControl | tr -d \" \"").out; }
  bool snapshotKept() { return has(run("timeout 120 " + TestNode::bin("qxlssnapshot") + " fs1 2>&1").out, ".bxbuSnapshot"); }
  // The paths the client was handed for op since the log was cleared,
  // below the snapshot.
  std::set<std::string> handed(const std::string &op)
  {
    std::set<std::string> s;
    std::istringstream in(node->readVar("bxclient.log"));
    const std::string root = "/brix/fs1/.snapshots/.bxbuSnapshot";
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, op.size() + 1, op + " ") == 0)
      {
        const std::string p = l.substr(op.size() + 1);
        s.insert(p.size() > root.size() ? p.substr(root.size() + 1) : "");
      }
    return s;
  }
  // The status processes left running in this node (the stand-in status
  // program sleeps until it is stopped).
  std::string statusProcesses()
  {
    node->writeVar("status.sh", "n=0\nfor p in /proc/[0-9]*; do\n  [ \"$p/ns/mnt\" -ef /proc/self/ns/mnt ] || continue\n"
                                "  tr '\\0' ' ' < $p/cmdline 2>/dev/null | grep -q '^sleep 2147483647' && n=$((n + 1))\n"
                                "done\necho $n\n");
    return run("sh /var/brix/status.sh").out;
  }
  // The store copied into an empty fs2 gives fs1's tree.
  void expectStoreEqualsFs1()
  {
    ASSERT_EQ(run("rm -rf /brix/fs2/* && cp -a /var/brix/backupstore/. /brix/fs2/ && echo ok").out, "ok\n");
    RunResult d = run("diff -r --exclude=.snapshots --exclude=\".bxbu*\" /brix/fs1 /brix/fs2 2>&1");
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.rc, 0);
  }
};

TEST_F(QxbackupTest, FullIncrementalPartialAndResumedRuns)
{
  node->writeVar("mktree.sh", kMakeTree);
  ASSERT_EQ(run("sh /var/brix/mktree.sh").out, "made\n");
  ASSERT_EQ(run("find /brix/fs1 -mindepth 1 | wc -l").out, "500\n");

  RunResult r = backup("-n /var/brix/ctl -t full");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "qxbackup: full backup finished with complete success, rc = 0\n")) << r.out;
  EXPECT_EQ(run("stat -c %s /brix/fs1/.bxbuControl").out, "10728\n");
  EXPECT_EQ(status(), "2\n");
  EXPECT_EQ(run("test -f /brix/fs1/.bxbuShadowCheck && echo ok").out, "ok\n");
  EXPECT_FALSE(snapshotKept());
  EXPECT_EQ(statusProcesses(), "0\n");
  // Every name once, and the root.
  EXPECT_EQ(handed("selective").size(), 501u) << r.out;
  EXPECT_TRUE(handed("expire").empty());
  expectStoreEqualsFs1();

  node->writeVar("mktree.sh", kChangeTree);
  ASSERT_EQ(run("sh /var/brix/mktree.sh").out, "changed\n");
  node->writeVar("bxclient.log", "");
  r = backup("-n /var/brix/ctl -t incremental");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "qxbackup: incremental backup finished with complete success, rc = 0\n")) << r.out;
  EXPECT_EQ(handed("expire"),
            (std::set<std::string>{"top 1", "top 2", "dir 9/file 39 \"x\" 'y'", "top 3"}));
  // The files handed (the directories whose entries changed come too).
  std::set<std::string> dirs = {""};
  for (int d = 0; d < 10; d++)
    for (const char *n : {"", "/sub'", "/q\""})
      dirs.insert("dir " + std::to_string(d) + n + (n[0] == '\0' ? "" : std::to_string(d)));
  std::set<std::string> files;
  for (const std::string &p : handed("selective"))
    if (dirs.count(p) == 0)
      files.insert(p);
  std::set<std::string> want = {"top 3 renamed"};
  for (int i : {3, 6, 9, 12, 15, 18, 21, 24, 27, 30})
    want.insert("dir " + std::to_string(i % 10) + "/file " + std::to_string(i) + " \"x\" 'y'");
  for (int k = 1; k <= 5; k++)
    want.insert("dir 2/new " + std::to_string(k));
  EXPECT_EQ(files, want);
  EXPECT_FALSE(snapshotKept());
  expectStoreEqualsFs1();

  // One of the two lists fails: the run is partly successful and can be
  // resumed; an incremental run cannot follow it.
  node->writeVar("bxclient.answers", "selective 1 Operation_Failure: no space\n");
  r = backup("-t full");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_TRUE(has(r.out, "\nno space\n")) << r.out;
  EXPECT_TRUE(has(r.out, "qxbackup: full backup finished with partial success, rc = 1\n")) << r.out;
  EXPECT_EQ(status(), "1\n");
  EXPECT_EQ(run("test -s /brix/fs1/.bxbuPendingChgs && echo ok").out, "ok\n");
  EXPECT_TRUE(snapshotKept());
  r = backup("-t incremental");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "An incremental backup cannot be performed because the most recent backup did not "
                         "complete successfully.\n"))
    << r.out;

  node->writeVar("bxclient.answers", "");
  ASSERT_EQ(run("rm -rf /var/brix/backupstore && echo ok").out, "ok\n");
  r = backup("-R");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "qxbackup: resume of full backup finished with complete success, rc = 0\n")) << r.out;
  EXPECT_EQ(status(), "2\n");
  EXPECT_FALSE(snapshotKept());
  EXPECT_EQ(run("ls -a /brix/fs1 | grep -c bxbuPending").out, "0\n");
  r = backup("-R");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "Unable to resume; either the previous backup was completely successful,\n")) << r.out;
}

// SIGINT while a client works: the run ends with 2 once the client is
// done, its work files are removed, the snapshot is deleted and the
// control record says failed, so neither an incremental nor a resume run
// follows it.
TEST_F(QxbackupTest, AnInterruptEndsTheRunAsFailed)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/d/a && echo ok").out, "ok\n");
  node->writeVar("bxclient.answers", "selective 0 wait\n");
  RunResult r = run(TestNode::bin("qxbackup") +
                    " /dev/fs1 /brix/fs1 -n /var/brix/ctl -t full > /var/brix/out 2>&1 & p=$!; "
                    "until [ -e /var/brix/bxclient.waiting ]; do sleep 0.1; done; kill -INT $p; "
                    "touch /var/brix/bxclient.go; wait $p; echo rc=$?");
  EXPECT_EQ(r.out, "rc=2\n") << node->readVar("out");
  EXPECT_EQ(status(), "0\n");
  EXPECT_FALSE(snapshotKept());
  EXPECT_EQ(run("ls -a /brix/fs1 | grep -c -e bxbuTrans -e bxbuPending -e bxbuFilesizes").out, "0\n");
  r = backup("-t incremental");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "An incremental backup cannot be performed")) << r.out;

  // A snapshot left by a run that ended without its clean-up is replaced.
  node->writeVar("bxclient.answers", "");
  ASSERT_EQ(run("timeout 120 /opt/brix/bin/qxcrsnapshot /dev/fs1 .bxbuSnapshot > /dev/null && echo a >> /brix/fs1/d/a "
                "&& echo ok")
              .out,
            "ok\n");
  ASSERT_TRUE(snapshotKept());
  r = backup("-t full");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(snapshotKept());
  EXPECT_EQ(run("cat /var/brix/backupstore/d/a").out, "a\na\n");
}

// Bad input ends the run before anything is made.
TEST_F(QxbackupTest, RefusesBadInput)
{
  RunResult r = backup("-t incremental");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "a backup control file\nfrom a previous backup does not exist.\n")) << r.out;
  r = backup("-t full");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "no control file was specified and there is no prior backup control file.")) << r.out;
  r = run(TestNode::bin("qxbackup") + " fs1 /brix/fs1 -t full 2>&1");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "The value must begin with /dev/.")) << r.out;
}

}  // namespace
