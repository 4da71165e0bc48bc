// The administration commands on a mounted file system with DMAPI, its
// mount event answered by `dmtest serve`: each opens or locks files from
// a command thread of the daemon, where a file lock takes the DMAPI lock
// of the thread's operation context.  One after another, each ends with
// its usual result, the daemon runs on and every file reads the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class DmAdminJobsTest : public FuseFsTest
{
 protected:
  DmAdminJobsTest() : FuseFsTest("dmadminjobs")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2";
    moreConfig = "dmapiEnable\ndmapiMountTimeout 0\n";
    createOptions = " -z yes";
  }
  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    RunResult r = run("setsid " + TestNode::bin("dmtest") +
                      " serve hsm > /var/brix/tmp/serve.log 2>&1 < /dev/null & echo $!");
    serverPid = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/serve.log"), "serve: session "); }))
        << node->readVar("tmp/serve.log") << console();
    r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
  }
  void TearDown() override
  {
    run("umount -l /brix/fs1");
    if (serverPid > 0)
      node->signalProcess(serverPid, SIGKILL);
    FuseFsTest::TearDown();
  }
  RunResult tool(const std::string &line) { return run("timeout 300 " + TestNode::bin(line) + " 2>&1"); }
  std::string sums() { return run("cd /brix/fs1 && sha256sum d/* f1/* | sort").out; }
  int serverPid = 0;
};

TEST_F(DmAdminJobsTest, EveryJobEndsAsUsualAndTheDaemonRunsOnWithTheFilesIntact)
{
  ASSERT_EQ(tool("qxcrfileset fs1 f1").rc, 0) << console();
  ASSERT_EQ(tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d && for i in $(seq 1 40); do head -c $((i * 5000)) /dev/urandom > /brix/fs1/d/f$i; "
                "done && for i in $(seq 1 5); do head -c 30000 /dev/urandom > /brix/fs1/f1/g$i; done && "
                "for i in $(seq 2 2 40); do rm /brix/fs1/d/f$i; done && sync /brix/fs1/d/* /brix/fs1/f1/* && "
                "printf \"d1:0-0\\nd2:0-0\\n\" > /var/brix/tmp/fileid.desc && echo ok")
                .out,
            "ok\n")
      << console();
  const std::string before = sums();
  ASSERT_TRUE(has(before, " d/f39\n") && has(before, " f1/g5\n")) << before;
  const std::string outside = run("cd /brix/fs1 && sha256sum d/* | sort").out;
  node->writeVar("p.txt", "RULE 'all' SET POOL 'system'\n");
  // The stanza without d2, which the deletion below asks for.
  diskDescs = "d1:file::1";
  setRepositoryOptions(*node, "");

  struct Step
  {
    const char *line;  // the tool and its arguments
    int rc;            // its exit code
    const char *says;  // a line of its output
  };
  const std::vector<Step> steps = {
      {"qxrestripefs fs1 -r", 0, ""},
      {"qxrestripefs fs1 -m", 0, ""},
      {"qxrestripefs fs1 -b", 0, "Scan completed successfully.\n"},
      {"qxchpolicy fs1 /var/brix/p.txt", 0, "Policy `p.txt' installed and broadcast to all nodes.\n"},
      {"qxdefragfs fs1", 0, ""},
      {"qxfsck fs1 -o -n", 0, ""},
      {"qxfileid fs1 -F /var/brix/tmp/fileid.desc", 0, ""},
      {"qxcrsnapshot fs1 s1", 38, "Cannot create a snapshot in a DMAPI-enabled file system, rc=109\n"},
      {"qxdelsnapshot fs1 s1", 2, "File system fs1 does not contain snapshot s1, err = 2\n"},
      {"qxadddisk fs1 -d d3:file::3", 0, ""},
      {"qxchdisk fs1 suspend -d d1", 0, ""},
      {"qxchdisk fs1 resume -d d1", 0, ""},
      {"qxdeldisk fs1 -d d2", 0, "qxdeldisk completed.\n"},
      {"qxrpldisk fs1 -d d3 -n d2:file", 0, ""},
  };
  for (const Step &s : steps)
  {
    RunResult r = tool(s.line);
    EXPECT_EQ(r.rc, s.rc) << s.line << "\n" << r.out << console();
    EXPECT_TRUE(has(r.out, s.says)) << s.line << "\n" << r.out;
    ASSERT_EQ(kill(daemon, 0), 0) << s.line << ": the daemon stopped\n" << console() << node->readVar("brixd.err");
    EXPECT_EQ(sums(), before) << s.line;
  }
  RunResult disks = tool("qxlsdisk fs1");
  EXPECT_TRUE(has(disks.out, "\nd2 ") && has(disks.out, "\nd1 ") && !has(disks.out, "\nd3 ")) << disks.out;
  // A fileset with files goes, unlinked, with -f; its files with it.
  EXPECT_EQ(tool("qxunlinkfileset fs1 f1").rc, 0) << console();
  RunResult r = tool("qxdelfileset fs1 f1 -f");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(kill(daemon, 0), 0) << "qxdelfileset: the daemon stopped\n" << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("cd /brix/fs1 && sha256sum d/* | sort").out, outside);
  EXPECT_EQ(run("echo x > /brix/fs1/d/after && cat /brix/fs1/d/after").out, "x\n") << console();
  EXPECT_FALSE(has(console(), "context != unknownOp")) << console();
}

}  // namespace
