// Repository queries through a fixture "bxcommon" that prints the file
// "out", copies "stderr" to its error output and ends with the code in
// "rc"; messages go to the tool's end of a socket pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/cfgmgr/tests/cfgTestSupport.h"

namespace {

class RepositoryQueriesTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    inst.script("bxcommon", "#!/bin/sh\necho \"$@\" >" + inst.dir + "/args\ncat " + inst.dir +
                                "/out\n[ -f " + inst.dir + "/stderr ] && cat " + inst.dir +
                                "/stderr >&2\nexit $(cat " + inst.dir + "/rc)\n");
    savedFstab = repoFstabPath;
    fstab = inst.dir + "/fstab";
    repoFstabPath = fstab.c_str();
  }
  void TearDown() override { repoFstabPath = savedFstab; }
  void answer(const std::string &out, int rc, const std::string &err = "")
  {
    inst.write("out", out);
    inst.write("rc", std::to_string(rc));
    if (!err.empty())
      inst.write("stderr", err);
  }
  std::string args()
  {
    std::string s;
    if (FILE *f = fopen((inst.dir + "/args").c_str(), "r"))
    {
      char buf[256];
      while (fgets(buf, sizeof buf, f) != nullptr)
        s += buf;
      fclose(f);
    }
    return s;
  }

  InstallDir inst;
  std::string fstab;
  const char *savedFstab = nullptr;
};

TEST_F(RepositoryQueriesTest, MountOptions)
{
  struct Case
  {
    const char *what;
    std::string out;
    int rc;
    Errno err;
    const char *options, *mountPoint;
    std::vector<std::string> lines;  // at the tool, before the node line
  } cases[] = {
    {"options and mount point", "rw,disks=d1;d2,quota\n/brix/fs1 :x\n", 0, E_OK, "rw,disks=d1;d2,quota",
     "/brix/fs1", {}},
    {"no disks item", "rw\n", 0, 19, "", "", {"bxcommon getEFOptions fs1 failed. Return code 0.\n"}},
    {"nothing at all", "", 0, 19, "", "", {"bxcommon getEFOptions fs1 failed. Return code 0.\n"}},
    {"no such file system", "", 19, 19, "", "", {}},
    {"not available: the fstab", "", 38, E_OK, "disks=d3", "/brix/fs1",
     {"Attention: bxcommon getEFOptions fs1 failed. Checking " + fstab + ".\n"}},
    {"failed", "", 5, 5, "", "", {"bxcommon getEFOptions fs1 failed. Return code 5.\n"}},
  };
  inst.write("fstab", "/dev/fs0 /brix/fs0 kova disks=d0 0 0\n/dev/fs1 /brix/fs1 kova rw,x:disks=d3 0 0\n");
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    answer(c.out, c.rc);
    CmdToolPeer tool;
    char options[256] = "junk", mountPoint[REPO_PATH_LEN] = "junk";
    testing::internal::CaptureStderr();
    EXPECT_EQ(getEFOptions("fs1", sizeof options, options, tool.fd(), 0, mountPoint), c.err);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(options, c.options);
    EXPECT_STREQ(mountPoint, c.mountPoint);
    EXPECT_EQ(args(), "getEFOptions fs1 doMountPointCheck\n");
    std::vector<std::string> lines = tool.lines();
    std::vector<std::string> want = c.lines;
    if (c.err != E_OK)
      want.push_back("The previous error was detected on node ");
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
      EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
  }

  // The fall-back finds nothing: the entry message, then the node.
  answer("", 38);
  CmdToolPeer tool;
  char options[64];
  testing::internal::CaptureStderr();
  EXPECT_EQ(getEFOptions("fs9", sizeof options, options, tool.fd(), 1, nullptr), 19);
  testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = tool.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "The device fs9 has no corresponding entry in /etc/fstab or has an incomplete entry.\n");

  // The error output is shown at the tool.
  answer("", 5, "bad repository\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(getEFOptions("fs1", sizeof options, options, tool.fd(), 1, nullptr), 5);
  testing::internal::GetCapturedStderr();
  lines = tool.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "bad repository\n");

  // A name that is no plain word never reaches the shell.
  EXPECT_EQ(getEFOptions("fs1;touch x", sizeof options, options, tool.fd(), 1, nullptr), E_INVAL);
  char disks[1024];
  answer("rw,disks=d1;d2,quota\n", 0);
  EXPECT_EQ(getEFDiskList("fs1", disks, -1), E_OK);
  EXPECT_STREQ(disks, "d1;d2");
}

TEST_F(RepositoryQueriesTest, ContactNodesAndQuotaFileSystems)
{
  struct Case
  {
    const char *line;
    std::vector<std::string> names;
    int port, refresh;
  } cases[] = {
    {"n1 n2 tcpPort=1200 refreshMethod=1\n", {"n1", "n2"}, 1200, 1},
    {"n1,n2\ttcpPort=0\n", {"n1", "n2", "tcpPort=0"}, 1191, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.line);
    answer(c.line, 0);
    char *list = nullptr;
    int port = 0, refresh = -1;
    getContactList("c2", &list, &port, &refresh);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (char *p = list; *p != '\0'; p += strlen(p) + 1)
      names.push_back(p);
    free(list);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(refresh, c.refresh);
    EXPECT_EQ(args(), "getContactNodes c2\n");
  }
  answer("", 3);
  char *list = nullptr;
  int port = 0, refresh = 0;
  testing::internal::CaptureStderr();
  getContactList("c2", &list, &port, &refresh);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(list, nullptr);
  EXPECT_NE(err.find("bxcommon getContactNodes c2 failed. Return code 3."), std::string::npos) << err;

  answer("fs1\nfs2\nfs3\nfs4\n", 0);
  char *names[2] = {};
  int count = -1;
  testing::internal::CaptureStderr();
  getQuotaEnabledFS(&count, names, 2);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bxcommon getQuotaEnabledFS named 2 quota-enabled file systems beyond the first 2: they are "
                     "left out."),
            std::string::npos)
      << err;
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "fs1");
  EXPECT_STREQ(names[1], "fs2");
  free(names[0]);
  free(names[1]);

  char mp[REPO_PATH_LEN];
  parseMountpoint("/brix/fs1 :rest:more\n", mp);
  EXPECT_STREQ(mp, "/brix/fs1 :rest");
  parseMountpoint("/brix/fs1 :rest\n", mp);
  EXPECT_STREQ(mp, "/brix/fs1");
  parseMountpoint("brix\n", mp);
  EXPECT_STREQ(mp, "");
}

// A remote cluster's access: the command line, its first line and its
// status.
TEST_F(RepositoryQueriesTest, ClusterAuth)
{
  struct Case
  {
    const char *what;
    std::string out;
    int rc;
    Errno err;
    const char *line;
  };
  const Case table[] = {
    {"read-write with root squash", "rw rootSquash=0:99\nsecond\n", 0, E_OK, "rw rootSquash=0:99"},
    {"read-only", "ro\n", 0, E_OK, "ro"},
    {"refused", "", 13, 13, ""},
  };
  for (const Case &c : table)
  {
    answer(c.out, c.rc);
    char line[257] = "x";
    EXPECT_EQ(getClusterAuth("c2.example", "fs1", line, sizeof line, -1), c.err) << c.what;
    EXPECT_STREQ(line, c.line) << c.what;
    EXPECT_EQ(args(), "checkAuth c2.example fs1 norefresh\n") << c.what;
  }
  char line[16];
  EXPECT_NE(getClusterAuth("c2; rm", "fs1", line, sizeof line, -1), E_OK) << "a name that is not plain";
}

}  // namespace
