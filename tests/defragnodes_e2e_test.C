// The defragmentation command with fs1 mounted on two of three nodes:
// the run warns of the other mount and goes on, while a writer on each
// node keeps writing files of its own; every file reads what its writer
// wrote and the check finds the file system clean afterwards.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Fs1ClusterTest.h"

namespace {

bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

class DefragNodesTest : public Fs1ClusterTest
{
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeFs1Cluster("defragnodes")); }
  std::string sums(int i) { return run(i, "cd /brix/fs1 && sha256sum */f* | sort").out; }
};

TEST_F(DefragNodesTest, ARunWithTwoMountsWarnsAndEveryFileReadsWhatItsWriterWrote)
{
  for (int i = 1; i <= 3; i++)
    ASSERT_NO_FATAL_FAILURE(startDaemon(i));
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  RunResult r = run(2, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << out(2) << err(2);
  for (int i : {2, 1})
  {
    r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << err(i);
  }
  // Small files thinned out, from node 1: partly used blocks to move.
  r = run(1, "mkdir -p /brix/fs1/a && cd /brix/fs1/a && for i in $(seq 1 600); do head -c $(( (i % 3 + 1) * 8192 - "
             "100 )) /dev/urandom > f$i; done && for i in $(seq 2 2 600); do rm f$i; done && sync f* && echo ok");
  ASSERT_EQ(r.out, "ok\n") << err(1);
  // A writer on each node, its files in a folder of its own, while the
  // run goes on; each writes its file list of names and sums when done.
  for (int i : {1, 2})
  {
    const std::string w = "/brix/fs1/w" + std::to_string(i);
    r = run(i, "mkdir -p " + w + " && (cd " + w + " && for k in $(seq 1 150); do head -c $(( (k % 5 + 1) * 3000 )) "
               "/dev/urandom > t && sha256sum t | sed \"s/ t$/ f$k/\" >> /var/brix/w.sums && mv t f$k; done; "
               "sync f*; echo done > /var/brix/w.done) < /dev/null > /dev/null 2>&1 &");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  // Both writers under way before the run starts.
  for (int i : {1, 2})
    ASSERT_TRUE(eventually([&] { return !nodes[i - 1]->readVar("w.sums").empty(); })) << i << err(i);
  r = run(1, "timeout 300 " + TestNode::bin("qxdefragfs") + " fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << err(1);
  EXPECT_TRUE(r.contains("Warning: \"fs1\" is mounted  on 2 node(s)")) << r.out;
  EXPECT_TRUE(r.contains("Processing Pass 1 of 1")) << r.out;
  for (int i : {1, 2})
    ASSERT_TRUE(eventually([&] { return has(nodes[i - 1]->readVar("w.done"), "done"); })) << i << err(i);
  const std::string before = sums(1);
  // Each writer's files read on both nodes what it wrote.
  for (int i : {1, 2})
  {
    const std::string want = run(i, "sort -k2 /var/brix/w.sums").out;
    for (int at : {1, 2})
      EXPECT_EQ(run(at, "cd /brix/fs1/w" + std::to_string(i) + " && sha256sum f* | sort -k2").out, want)
        << "writer " << i << " read on node " << at;
  }
  EXPECT_EQ(sums(2), before);
  for (int i : {1, 2})
    ASSERT_EQ(run(i, "umount /brix/fs1 2>&1").rc, 0) << i;
  RunResult c;
  (void)eventually([&] {
    c = run(2, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
    return !has(c.out, "is mounted on") && !has(c.out, "in use on");
  });
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 800);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 800);
}

}  // namespace
