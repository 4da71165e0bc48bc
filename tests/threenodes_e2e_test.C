// Three nodes share one file system, the sequence `make run` shows: fs1
// mounted on every node, a file written on node 1 reads with the same
// sha256 on the others, a tree unpacked on node 2 lists and compares equal
// on node 3, appends under a lock from nodes 1 and 3 in turn stay in their
// order, a rename on node 3 is seen at once on node 1, the status names the
// manager and the three mounts; then node 2 is killed (daemon and host,
// SIGKILL) while it writes records, each fsync'd before it is
// acknowledged: node 1, the manager, recovers it, nodes 1 and 3 go on, every
// acknowledged record reads back whole on node 1, and node 2 comes back and
// mounts again.  Once with fs1's disks on node 1 served to the others as
// NSDs, once with the same disk files attached to every node.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

// Record k: its number, a body and the sha256 of both; printed to
// /var/brix/acked (outside fs1) once its fsync has returned.
const char *const Writer =
    "import hashlib, os, sys\n"
    "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
    "k = 0\n"
    "while True:\n"
    "    body = '%08d written on node 2' % k\n"
    "    os.write(fd, ('%s %s\\n' % (body, hashlib.sha256(body.encode()).hexdigest())).encode())\n"
    "    os.fsync(fd)\n"
    "    print(k, flush=True)\n"
    "    k += 1\n";
// argv[2] and a newline appended to file argv[1] under a POSIX lock of
// the whole file.
const char *const Append =
    "import fcntl, os, sys\n"
    "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
    "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
    "os.write(fd, (sys.argv[2] + '\\n').encode())\n"
    "os.close(fd)\n";
// Records 0 to argv[2] of file argv[1] whole: "intact", or the first that
// is not.
const char *const Check =
    "import hashlib, sys\n"
    "lines = open(sys.argv[1], 'rb').read().split(b'\\n')\n"
    "for k in range(int(sys.argv[2]) + 1):\n"
    "    body, _, s = lines[k].decode(errors='replace').rpartition(' ') if k < len(lines) else ('', '', '')\n"
    "    if body != '%08d written on node 2' % k or hashlib.sha256(body.encode()).hexdigest() != s:\n"
    "        print('record', k, 'is', lines[k] if k < len(lines) else 'missing'); sys.exit(1)\n"
    "print('intact')\n";

class ThreeNodes : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    for (int i = 1; i <= kNodes; i++)
    {
      nodes[i - 1]->writeVar("writer.py", Writer);
      nodes[i - 1]->writeVar("check.py", Check);
      nodes[i - 1]->writeVar("append.py", Append);
    }
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }

  void sameBytesEverywhere()
  {
    RunResult r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/data bs=1M count=16 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(1);
    const std::string s = sha(1, "/brix/fs1/data");
    ASSERT_EQ(s.size(), 64u) << s;
    for (int i : {2, 3})
      EXPECT_EQ(sha(i, "/brix/fs1/data"), s) << i << logs(i);
  }
  // A tree of 20 directories of 8 files each, of varied sizes, packed in
  // the test's folder (which every node sees); node 2 unpacks it in fs1,
  // node 3 lists it and compares it with its own copy.
  void treeUnpackedElsewhere()
  {
    RunResult r = run(2, "cd " + dir + " && mkdir src && cd src && for d in $(seq 20); do mkdir d$d; "
                         "for f in $(seq 8); do head -c $((d * f * 517)) /dev/urandom > d$d/f$f; done; done "
                         "&& tar -cf ../tree.tar . && mkdir /brix/fs1/tree && timeout -k 5 120 tar -C /brix/fs1/tree "
                         "-xf ../tree.tar 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(2);
    EXPECT_EQ(run(3, "cd /brix/fs1/tree && timeout -k 5 60 find . | wc -l").out, "181\n") << logs(3);
    r = run(3, "timeout -k 5 120 diff -r " + dir + "/src /brix/fs1/tree 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << logs(3);
    EXPECT_EQ(r.out, "");
  }
  // Appends from nodes 1 and 3 in turn, each under an exclusive lock of
  // the whole file: a POSIX record lock, or with `flock` the flock of
  // flock(1), which holds it while its command runs.
  void appendsInTurn(bool flock)
  {
    std::string want;
    for (int k = 1; k <= 4; k++)
      for (int i : {1, 3})
      {
        const std::string rec = "node " + std::to_string(i) + " record " + std::to_string(k);
        RunResult r = run(i, flock ? "timeout -k 5 60 flock /brix/fs1/appends sh -c 'echo \"" + rec +
                                         "\" >> /brix/fs1/appends' 2>&1"
                                   : "timeout -k 5 60 python3 /var/brix/append.py /brix/fs1/appends '" + rec + "' 2>&1");
        ASSERT_EQ(r.rc, 0) << rec << ": " << r.out << logs(i);
        want += rec + "\n";
      }
    for (int i = 1; i <= kNodes; i++)
      EXPECT_EQ(run(i, "timeout -k 5 60 cat /brix/fs1/appends").out, want) << i;
  }
  void renameSeenAtOnce()
  {
    ASSERT_EQ(run(1, "mkdir /brix/fs1/m && printf 12345 > /brix/fs1/m/before && ls -l /brix/fs1/m").rc, 0);
    ASSERT_EQ(run(3, "mv /brix/fs1/m/before /brix/fs1/m/after && printf 6789 >> /brix/fs1/m/after").rc, 0);
    EXPECT_EQ(run(1, "cd /brix/fs1/m && stat -c '%n %s' * && ! stat before 2>/dev/null").out, "after 9\n");
  }
  void statusNamesManagerAndMounts()
  {
    RunResult r = run(2, "timeout 120 " + TestNode::bin("qxstatus") + " fs1 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(r.contains("File system fs1 is managed by node 10.202.7.1 and mounted on:\n")) << r.out;
    for (int i = 1; i <= kNodes; i++)
      EXPECT_TRUE(r.contains("\n  10.202.7." + std::to_string(i) + " ")) << i << ": " << r.out;
    r = run(3, "timeout 120 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
    EXPECT_TRUE(r.contains("fs1              10.202.7.1 (m1)")) << r.out;
  }
  int acked()
  {
    const std::string a = nodes[1]->readVar("acked");
    const size_t end = a.rfind('\n');
    if (end == std::string::npos)
      return -1;
    const size_t start = a.rfind('\n', end - 1);
    return atoi(a.substr(start == std::string::npos ? 0 : start + 1).c_str());
  }
  std::string check(int i, int last)
  {
    return run(i, "timeout -k 5 120 python3 /var/brix/check.py /brix/fs1/records " + std::to_string(last) + " 2>&1")
        .out;
  }
  // Node 2 killed while it writes records; the rest as the comment at the
  // top says.
  void killedWriterRecovered()
  {
    RunResult r = nodes[1]->execArgv({"sh", "-c",
                                      "setsid python3 /var/brix/writer.py /brix/fs1/records >/var/brix/acked "
                                      "2>/var/brix/writer.err </dev/null & echo $!"});
    helperPids.push_back({1, atoi(r.out.c_str())});
    ASSERT_TRUE(eventually([&] { return acked() >= 20; })) << nodes[1]->readVar("writer.err") << logs(2);
    ASSERT_NO_FATAL_FAILURE(killNode(2));
    const int last = acked();
    ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
    r = run(3, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/after bs=1M count=4 conv=fsync 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << logs(3);
    EXPECT_EQ(sha(1, "/brix/fs1/after"), sha(3, "/brix/fs1/after"));
    EXPECT_EQ(check(1, last), "intact\n") << "up to " << last << "\n" << logs(1);
    // The file node 2 wrote takes more from node 1: its tokens came back.
    r = run(1, "timeout -k 5 60 sh -c 'echo after >> /brix/fs1/records' 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << logs(1);

    ASSERT_TRUE(nodes[1]->startHost());
    ASSERT_NO_FATAL_FAILURE(startDaemon(2));
    ASSERT_TRUE(ready(2)) << logs(2);
    run(2, "umount -l /brix/fs1; true");
    r = mount(2);
    ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
    EXPECT_EQ(check(2, last), "intact\n") << logs(2);
    EXPECT_EQ(sha(2, "/brix/fs1/data"), sha(1, "/brix/fs1/data"));
  }
  void wholeSequence()
  {
    {
      SCOPED_TRACE("dd on node 1, sha256 on all three");
      ASSERT_NO_FATAL_FAILURE(sameBytesEverywhere());
    }
    {
      SCOPED_TRACE("tar x on node 2, find and diff -r on node 3");
      ASSERT_NO_FATAL_FAILURE(treeUnpackedElsewhere());
    }
    {
      SCOPED_TRACE("appends under a lock from nodes 1 and 3 in turn");
      ASSERT_NO_FATAL_FAILURE(appendsInTurn(false));
    }
    {
      SCOPED_TRACE("mv on node 3, ls on node 1");
      ASSERT_NO_FATAL_FAILURE(renameSeenAtOnce());
    }
    {
      SCOPED_TRACE("qxstatus and qxlsmgr");
      ASSERT_NO_FATAL_FAILURE(statusNamesManagerAndMounts());
    }
    SCOPED_TRACE("node 2 killed while it writes, recovered, back");
    ASSERT_NO_FATAL_FAILURE(killedWriterRecovered());
  }
};

class ThreeNodesSharedDisks : public ThreeNodes
{
 protected:
  void SetUp() override
  {
    disksOnEveryNode = true;
    ThreeNodes::SetUp();
  }
};

TEST_F(ThreeNodes, ShareOneFileSystemAndRecoverANodeKilledMidWrite)
{
  wholeSequence();
}

TEST_F(ThreeNodesSharedDisks, ShareOneFileSystemAndRecoverANodeKilledMidWrite)
{
  wholeSequence();
}

// Appends under flock(1) from nodes 1 and 3 in turn: each flock goes with
// the last close of its open (which the kernel may send after the other
// node's request has reached the holder), so the other node's flock never
// waits for a program that has ended.
TEST_F(ThreeNodes, AppendsUnderFlockInTurn)
{
  appendsInTurn(true);
}

}  // namespace
