// The quota files and the quota manager of a FUSE-mounted file system on
// one node with the real daemon: a mount whose options name quota types
// creates or adopts user.quota, group.quota and fileset.quota in the
// root directory, the manager on this node loads them, syncs them and
// writes them back at the unmount; files of types no longer named become
// ordinary files again; bad files and options are refused.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const char *const kAllTypes = "userquota;groupquota;filesetquota";

class FuseQuotaTest : public FuseFsTest
{
 protected:
  FuseQuotaTest() : FuseFsTest("fusequota") {}

  // The options the repository gives fs1 from now on: with "quota=" and
  // the types when types is not empty.
  void setQuotaOptions(const std::string &types)
  {
    const std::string quota = types.empty() ? "" : "quota=" + types + ",";
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                                   "printf 'rw," + quota + "disks=" + diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
  }
  // count bytes of a file in the mount from byte skip on, as od's hex.
  std::string bytesOf(const std::string &name, int skip, int count)
  {
    return run("od -A n -v -t x1 -j " + std::to_string(skip) + " -N " + std::to_string(count) + " /brix/fs1/" + name +
               " | tr -s \" \\n\" \" \"")
        .out;
  }
  std::string dumpQuota() { return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; }
  std::string lsRoot() { return run("ls -la /brix/fs1").out; }
  // The line of ls -la naming the file.
  std::string lsLine(const std::string &name)
  {
    return run("ls -la /brix/fs1 | grep \" " + name + "$\"").out;
  }
};

TEST_F(FuseQuotaTest, FirstQuotaMountCreatesTheFilesWithRootAndEmptyRecords)
{
  setQuotaOptions(kAllTypes);
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  for (const char *f : {"user.quota", "group.quota", "fileset.quota"})
    EXPECT_EQ(lsLine(f).substr(0, 10), "----------") << f << "\n" << lsRoot();
  // The root record: id 0, its checksum, both grace periods of 7 days.
  const std::string root = bytesOf("user.quota", 0, 128);
  EXPECT_EQ(root.substr(0, 25), " 00 00 00 00 5c 3e 5c 2d ") << root;
  EXPECT_EQ(bytesOf("user.quota", 72, 8), " 00 09 3a 80 00 09 3a 80 ") << root;
  // Record 1, one sector further, is the empty record that ends the file.
  EXPECT_EQ(bytesOf("user.quota", 512, 8), " 00 00 00 00 5c 2b e7 2d ");
  const std::string zeros = bytesOf("user.quota", 520, 120);
  EXPECT_EQ(zeros.find_first_not_of(" 0"), std::string::npos) << zeros;

  const std::string d = dumpQuota();
  EXPECT_TRUE(has(d, "\nDump Quota Manager for SG fs1\n")) << d;
  EXPECT_TRUE(has(d, "  quota type 0: enabled 1; on 1; default quotas 0\n")) << d;
  EXPECT_TRUE(has(d, "     root quota entry quotaId 0\n")) << d;
  EXPECT_TRUE(has(d, "                 USRQUOTA quota file inode ")) << d;
  EXPECT_TRUE(has(d, "  hash bucket 0:\n")) << d;
  EXPECT_TRUE(has(d, "       blocks   HL 0; SL 0; U 0; NA 0; D 0; G 604800\n")) << d;

  // The unmount's final sync and a second mount: the same files, loaded.
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(bytesOf("user.quota", 0, 8), " 00 00 00 00 5c 3e 5c 2d ");
  EXPECT_TRUE(has(dumpQuota(), "     root quota entry quotaId 0\n")) << dumpQuota() << console();
}

}  // namespace
