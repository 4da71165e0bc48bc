// Quotas listed and reported through a FUSE mount of fs1 on one node with
// user, group and fileset quotas and the real daemon: qxlsquota as root
// and, installed set-user-id root, as a user; the warnings of -q, filesets
// by name, and qxrepquota's report of every entry with its layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/QuotaFuseTest.h"

namespace {

class QuotaListTest : public QuotaFuseTest
{
 protected:
  QuotaListTest() : QuotaFuseTest("quotals", "userquota;groupquota;filesetquota") {}

  static bool matches(const std::string &out, const std::string &re)
  {
    return std::regex_search(out, std::regex(re));
  }
};

const char *const ListHeader =
    "                         Block Limits                                    |     File Limits\n"
    "Filesystem type             KB      quota      limit   in_doubt    grace |    files   quota    limit in_doubt    "
    "grace  Remarks\n";

TEST_F(QuotaListTest, RootListsAnyIdInKB)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  ASSERT_EQ(asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=256k count=1 conv=fsync").rc, 0);
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "U") >= 32 && mgrBlocks(1000, "D") == 0; })) << mgrDump();
  const std::string line = "fs1        USR +2[0-9][0-9] +0 +1024 +[0-9]+ +none \\| +[0-9] +0 +0 +[0-9]+ +none \n";
  RunResult r = tool("qxlsquota", "-u 1000 fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out.find(ListHeader), 0u) << r.out;
  EXPECT_TRUE(matches(r.out, line)) << r.out;
  EXPECT_TRUE(matches(tool("qxlsquota", "-e -u 1000 /dev/fs1").out, line));
  r = tool("qxlsquota", "-g 1000 fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "\nDisk quotas for group ")) << r.out;
  EXPECT_TRUE(has(r.out, " (gid 1000):\n")) << r.out;
  EXPECT_TRUE(has(r.out, "fs1        GRP         no limits")) << r.out;
  // Root's own entry has no limits of its own.
  r = tool("qxlsquota", "fs1");
  EXPECT_TRUE(has(r.out, "fs1        USR         no limits")) << r.out;
  for (const char *args : {"-v -q fs1", "-u -g -j root fs1", "-d -u -q fs1", "-j", "- fs1", "-d fs1"})
  {
    r = tool("qxlsquota", args);
    EXPECT_EQ(r.rc, 22) << args << ": " << r.out;
    EXPECT_FALSE(has(r.out, "Block Limits")) << args << ": " << r.out;
    EXPECT_TRUE(has(r.out, "Usage: qxlsquota [-u User | -g Group | -j Fileset] [-v | -q] [-e] [Device")) << r.out;
  }
  r = tool("qxlsquota", "-u nosuchuser4711 fs1");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "nosuchuser4711: no such user\n")) << r.out;
}

// The debugger shows the user quota file's records on the unmounted fs1,
// each brought to host order and checked: uid 1000's with its limit and
// usage.  With the file's size cut to 300 bytes only records 0 to 2 are
// shown, the one the last bytes begin included.
TEST_F(QuotaListTest, TheDebuggerShowsTheQuotaFilesRecords)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  ASSERT_EQ(asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=256k count=1 conv=fsync").rc, 0);
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "U") >= 32 && mgrBlocks(1000, "D") == 0; })) << mgrDump();
  ASSERT_EQ(unmount(), "");
  const std::string db = "TZ=UTC LANG=C timeout 120 " + TestNode::bin("qxdbfs") + " fs1 ";
  RunResult r = run(db + "desc 2>&1");
  const std::string key = "quota file inodes: user quota ";
  const size_t at = r.out.find(key);
  ASSERT_NE(at, std::string::npos) << r.out;
  const int ino = atoi(r.out.c_str() + at + key.size());
  ASSERT_GT(ino, 0) << r.out;
  r = run(db + "quota " + std::to_string(ino) + " 2>&1");
  EXPECT_TRUE(has(r.out, "Quota entries for inode " + std::to_string(ino) + " snap 0 filesize ")) << r.out;
  EXPECT_TRUE(matches(r.out, ": id 1000 checksum 0x[0-9A-F]{8} flags [0-9]+ QuotaON[A-Za-z ]* valid err 0\n"
                             "          block limit [0-9]+/0 inuse [1-9][0-9]* indoubt 0 grace [0-9-]+\n"))
    << r.out;
  EXPECT_FALSE(has(r.out, " invalid err ")) << r.out;
  // The number of the last record shown.
  auto lastRecord = [](std::string rest) {
    std::smatch m;
    int highest = -1;
    while (std::regex_search(rest, m, std::regex("\n +([0-9]+): id ")))
    {
      highest = std::max(highest, std::stoi(m[1].str()));
      rest = m.suffix();
    }
    return highest;
  };
  EXPECT_GT(lastRecord(r.out), 2) << r.out;

  r = run(db + "patch inode " + std::to_string(ino) + " fs 300 2>&1");
  EXPECT_TRUE(has(r.out, " to 300\n")) << r.out;
  r = run(db + "quota " + std::to_string(ino) + " 2>&1");
  EXPECT_TRUE(has(r.out, " filesize 300 ")) << r.out;
  const int last = lastRecord(r.out);
  EXPECT_TRUE(last >= 0 && last <= 2) << r.out;
}

// qxlsquota installed as an installation has it, set-user-id root, and
// run by uid 1000: its own user and group are listed, another user's or a
// group it is not in refused with nothing listed.  Without set-user-id
// root it cannot reach the daemon; under another tool's name it still
// only lists.
TEST_F(QuotaListTest, AUserListsItsOwnQuotasAndNoOneElses)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1001", "2M"));
  const std::string setuid = "chown root:root /opt/brix/bin/qxlsquota && chmod 4755 /opt/brix/bin/qxlsquota && echo ok";
  ASSERT_EQ(run("cp " + TestNode::bin("qxlsquota") + " /opt/brix/bin/qxlsquota && " + setuid).out, "ok\n");
  auto lsAs = [&](const std::string &args) { return asUser("timeout 60 /opt/brix/bin/qxlsquota " + args); };
  const std::string own = "\nfs1        USR +[0-9]+ +0 +1024 ";
  RunResult r = lsAs("-u 1000 fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out.find(ListHeader), 0u) << r.out;
  EXPECT_TRUE(matches(r.out, own)) << r.out;
  r = lsAs("fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(matches(r.out, own)) << "its own user without options: " << r.out;
  r = lsAs("-g 1000 fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, " (gid 1000):\n")) << r.out;
  for (const char *args : {"-u 1001 fs1", "-u root fs1", "-g 0 fs1", "-g 1001 fs1"})
  {
    r = lsAs(args);
    EXPECT_EQ(r.rc, 1) << args << ": " << r.out;
    EXPECT_TRUE(has(r.out, "Operation not permitted")) << args << ": " << r.out;
    EXPECT_FALSE(has(r.out, "Block Limits")) << args << ": " << r.out;
    EXPECT_FALSE(has(r.out, "2048")) << args << ": " << r.out;
  }
  // Root still lists any id with the same program.
  r = run("timeout 60 /opt/brix/bin/qxlsquota -u 1001 fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.find(ListHeader), 0u) << r.out;
  // Under the name of a tool that changes things it lists, as the user.
  ASSERT_EQ(run("ln -s /opt/brix/bin/qxlsquota /brix/fs1/v/qxquotaoff && echo ok").out, "ok\n");
  r = asUser("timeout 60 /brix/fs1/v/qxquotaoff -u 1000 fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(matches(r.out, own)) << r.out;
  r = asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=1M count=2 conv=fsync");
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << "quotas stay on: " << r.out;
  ASSERT_EQ(run("chmod 755 /opt/brix/bin/qxlsquota && echo ok").out, "ok\n");
  r = lsAs("-u 1000 fs1");
  EXPECT_EQ(r.rc, 50) << r.out;
  EXPECT_FALSE(has(r.out, "Block Limits")) << r.out;
}

// The directory and one file reach an inode limit of 2; 264K of blocks
// are over a soft limit of 256K, in its grace period.
TEST_F(QuotaListTest, QuietListsOnlyTheLimitsReached)
{
  editor("limits", "/^fs1: blocks/s/soft = [0-9]*K, hard = [0-9]*K/soft = 256K, hard = 10M/; "
                   "/inodes in use/s/hard = [0-9]*)/hard = 2)/");
  ASSERT_EQ(edquota("/var/brix/limits", "-u 1000").rc, 0);
  RunResult r = tool("qxlsquota", "-q -u 1000 fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "") << "below its limits";
  ASSERT_EQ(asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=256k count=1 conv=fsync").rc, 0);
  const std::string both = "USR In block grace period on fs1\nUSR File limit reached on fs1\n";
  EXPECT_TRUE(eventually([&] { return tool("qxlsquota", "-q -u 1000 fs1").out == both; }))
      << tool("qxlsquota", "-q -u 1000 fs1").out << mgrDump();
  r = tool("qxlsquota", "-q -g 1000 fs1");
  EXPECT_TRUE(has(r.out, " (gid 1000):\n")) << r.out;
  EXPECT_FALSE(has(r.out, "GRP")) << "the group has no limits: " << r.out;
}

TEST_F(QuotaListTest, FilesetsAreListedByNameAndDefaultsByType)
{
  RunResult r = tool("qxlsquota", "-j root fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1        FILESET     no limits")) << r.out;
  // qxedquota finds the fileset by its name too.
  EXPECT_TRUE(has(show("-j root"), "fs1: blocks in use: ")) << show("-j root");
  EXPECT_TRUE(has(show("-j nosuchfileset"), "nosuchfileset: no such fileset\n")) << show("-j nosuchfileset");
  r = tool("qxlsquota", "-j nosuchfileset fs1");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "nosuchfileset: no such fileset\n")) << r.out;
  // The root of a type whose default quotas were never on.
  r = tool("qxlsquota", "-d -g fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Filesystem type       quota      limit     |     quota    limit Remarks\n")) << r.out;
  EXPECT_TRUE(has(r.out, "fs1        GRP         no default limits")) << r.out;
  ASSERT_EQ(tool("qxdefquotaon", "-g fs1").rc, 0);
  editor("defhard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 2M)/");
  ASSERT_EQ(defedquota("/var/brix/defhard", "-g fs1").rc, 0);
  EXPECT_TRUE(matches(tool("qxlsquota", "-d -g fs1").out, "\nfs1        GRP +0 +2048  \\| +0 +0 \n"))
      << tool("qxlsquota", "-d -g fs1").out;
  ASSERT_EQ(tool("qxdefquotaoff", "-g fs1").rc, 0);
  r = tool("qxlsquota", "-d -g fs1");
  EXPECT_TRUE(has(r.out, "fs1        GRP         default quota is off\n")) << r.out;
}

TEST_F(QuotaListTest, TheReportListsEveryEntryInItsLayouts)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  ASSERT_EQ(asUser("touch /brix/fs1/u/f").rc, 0);
  ASSERT_TRUE(eventually([&] { return mgrEntryType(1000) == "e" && mgrBlocks(1000, "D") == 0; })) << mgrDump();
  RunResult r = tool("qxrepquota", "-a");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out.find("*** Report for USR GRP FILESET  quotas on fs1\n"
                       "                         Block Limits                                    |                     "
                       "File Limits\nName       type             KB      quota      limit   in_doubt    grace |    "
                       "files   quota    limit in_doubt    grace entryType\n"),
            0u)
      << r.out;
  EXPECT_TRUE(matches(r.out, "\nroot       USR +[0-9]+ +0 +0 +[0-9]+ +none \\| +[0-9]+ +0 +0 +[0-9]+ +none i +\n"))
      << r.out;
  // Uid 1000 by its name on this node, or its number.
  std::string name = run("getent passwd 1000 | cut -d: -f1").out;
  name = name.empty() ? "1000" : name.substr(0, name.size() - 1);
  EXPECT_TRUE(matches(r.out, "\n" + name + " +USR +[0-9]+ +0 +1024 +[0-9]+ +none \\| +2 +0 +0 +[0-9]+ +none e +\n"))
      << r.out;
  EXPECT_TRUE(matches(r.out, "\nroot       FILESET")) << "every fileset in the verbose layout: " << r.out;

  r = tool("qxrepquota", "-n -u fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(matches(r.out, "\n0          USR +[0-9]+ +0 +0 +[0-9]+ +none \\|")) << r.out;
  EXPECT_FALSE(has(r.out, "root")) << r.out;
  EXPECT_FALSE(has(r.out, "entryType")) << r.out;
  EXPECT_FALSE(has(r.out, "GRP")) << r.out;

  r = tool("qxrepquota", "-q fs1");
  EXPECT_EQ(r.out, "fs1        USR      quota is on; default quota is off\n"
                   "fs1        GRP      quota is on; default quota is off\n"
                   "fs1        FILESET  quota is on; default quota is off\n");
  r = tool("qxrepquota", "");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_EQ(r.out, "Too few arguments specified.\n"
                   "Usage: qxrepquota [-u] [-g] [-j] [-e] [-q] [-n] [-v] {Device[ Device...] | -a}\n");
  EXPECT_EQ(tool("qxrepquota", "-u -").rc, 22);
  r = tool("qxrepquota", "-x");
  EXPECT_NE(r.rc, 0) << "a device: " << r.out;
  EXPECT_FALSE(has(r.out, "Usage")) << r.out;
}

}  // namespace
