// POSIX ACLs through a FUSE mount end to end with the real daemon:
// setfacl and getfacl on /brix/fs1 of one node, the kernel's and the
// module's checks honouring a named entry for uid 1000, a directory's
// default ACL inherited by new files and directories, and what was set
// kept across a remount and a kill -9 of the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kAclUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

class FuseAclTest : public FuseMountedTest
{
 protected:
  FuseAclTest() : FuseMountedTest("fuseacl") {}
  std::string aclOf(const std::string &path)
  {
    return run("getfacl -c -n --absolute-names " + path + " 2>&1").out;
  }
  // The mode as stat shows it, and whether ls marks an ACL with "+".
  std::string lsMode(const std::string &path)
  {
    const std::string plus = run("ls -ld " + path + " | cut -c11").out;
    return run("stat -c %A " + path).out + (plus == "+\n" ? "+" : "");
  }
};

// A named user's entry read back, shown by ls, honoured for uid 1000 by
// cat and taken back by setfacl -x; the mask limits it.
TEST_F(FuseAclTest, NamedUserGrantsAndMaskLimits)
{
  ASSERT_EQ(run("echo secret > /brix/fs1/f && chmod 600 /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run(kAclUser + "cat /brix/fs1/f 2>&1").out, "Permission denied"));
  ASSERT_EQ(run("setfacl -m u:1000:r /brix/fs1/f 2>&1 && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(aclOf("/brix/fs1/f"), "user::rw-\nuser:1000:r--\ngroup::---\nmask::r--\nother::---\n\n");
  EXPECT_EQ(lsMode("/brix/fs1/f"), "-rw-r-----\n+");
  EXPECT_EQ(run(kAclUser + "cat /brix/fs1/f 2>&1").out, "secret\n") << node->hostLog();
  // Writing is not granted.
  EXPECT_TRUE(has(run("echo x | " + kAclUser + "tee -a /brix/fs1/f 2>&1").out, "Permission denied"));
  // The mask (the group bits) limits the named entry.
  ASSERT_EQ(run("chmod g-r /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_TRUE(has(aclOf("/brix/fs1/f"), "user:1000:r--\t#effective:---\n")) << aclOf("/brix/fs1/f");
  EXPECT_TRUE(has(run(kAclUser + "cat /brix/fs1/f 2>&1").out, "Permission denied"));
  ASSERT_EQ(run("chmod g+r /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(run(kAclUser + "cat /brix/fs1/f 2>&1").out, "secret\n");
  ASSERT_EQ(run("setfacl -x u:1000 /brix/fs1/f 2>&1 && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run(kAclUser + "cat /brix/fs1/f 2>&1").out, "Permission denied"));
  // Base entries only: nothing stored, the mode set from them.
  ASSERT_EQ(run("setfacl -b /brix/fs1/f && setfacl --set u::rwx,g::r--,o::--- /brix/fs1/f 2>&1 && echo ok").out,
            "ok\n");
  EXPECT_EQ(lsMode("/brix/fs1/f"), "-rwxr-----\n");
  EXPECT_EQ(run("getfattr -d -m - --absolute-names /brix/fs1/f 2>&1").out, "");
}

// The module's own checks (a lookup's search, a time change, an
// attribute set) follow the ACL as the kernel's do.
TEST_F(FuseAclTest, ModuleChecksFollowTheAcl)
{
  ASSERT_EQ(run("mkdir /brix/fs1/pd && chmod 700 /brix/fs1/pd && setfacl -m u:1000:rwx /brix/fs1/pd && "
                ": > /brix/fs1/pd/f && chmod 600 /brix/fs1/pd/f && setfacl -m u:1000:rw /brix/fs1/pd/f && "
                ": > /brix/fs1/pd/r && chmod 600 /brix/fs1/pd/r && setfacl -m u:1000:r /brix/fs1/pd/r && echo ok")
                .out,
            "ok\n");
  struct Case
  {
    std::string command, want;
  } cases[] = {
      {"touch /brix/fs1/pd/new", ""},
      {"ls /brix/fs1/pd", "f\nnew\nr\n"},
      {"touch /brix/fs1/pd/f", ""},
      {"setfattr -n user.a -v 1 /brix/fs1/pd/f", ""},
      {"touch /brix/fs1/pd/r", "Permission denied"},
      {"setfattr -n user.a -v 1 /brix/fs1/pd/r", "Permission denied"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run(kAclUser + c.command + " 2>&1");
    if (c.want.empty())
      EXPECT_EQ(r.out, "") << c.command << node->hostLog();
    else
      EXPECT_TRUE(has(r.out, c.want)) << c.command << ": " << r.out;
  }
  // Taken back, the directory is closed to uid 1000 again.
  ASSERT_EQ(run("setfacl -b /brix/fs1/pd && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run(kAclUser + "ls /brix/fs1/pd 2>&1").out, "Permission denied"));
}

// What the module refuses: a default ACL on a file, a value that is not a
// whole ACL, a change by a caller who does not own the file.
TEST_F(FuseAclTest, RefusedChanges)
{
  ASSERT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run("setfacl -d -m u:1000:r /brix/fs1/f 2>&1").out, "directories")) << aclOf("/brix/fs1/f");
  // A version word 2 and half an entry; a tag the host does not know.
  EXPECT_TRUE(has(run("setfattr -n system.posix_acl_access -v 0x02000000010006 /brix/fs1/f 2>&1").out,
                  "Invalid argument"));
  EXPECT_TRUE(has(run("setfattr -n system.posix_acl_access -v 0x020000004000060000000000 /brix/fs1/f 2>&1").out,
                  "Invalid argument"));
  EXPECT_TRUE(has(run(kAclUser + "setfacl -m u:1000:rw /brix/fs1/f 2>&1").out, "Operation not permitted"));
  // An NFSv4 ACL (here one without entries) has no place on a file system
  // of POSIX ACLs.
  EXPECT_EQ(run("timeout 60 " + TestNode::bin("kxclient") + " block 57 3 0 @7,0xFB0004 3</brix/fs1/f").out,
            "result=-1 errno=22\n");
  EXPECT_EQ(lsMode("/brix/fs1/f"), "-rw-r--r--\n");
}

// An owner outside the file's group loses its set-group-id bit by setting
// an ACL; an owner in the group, and root, keep it.
TEST_F(FuseAclTest, ASetByAnOwnerOutsideTheGroupDropsSetGroupId)
{
  ASSERT_EQ(run("cd /brix/fs1 && touch a b c && chown 1000:2000 a b c && chmod 2770 a b c && echo ok").out, "ok\n");
  EXPECT_EQ(run(kAclUser + "setfacl -m u:1001:r /brix/fs1/a 2>&1 && stat -c %a /brix/fs1/a").out, "770\n");
  EXPECT_EQ(run("setpriv --reuid=1000 --regid=1000 --groups=2000 setfacl -m u:1001:r /brix/fs1/b 2>&1 && "
                "stat -c %a /brix/fs1/b")
                .out,
            "2770\n");
  EXPECT_EQ(run("setfacl -m u:1001:r /brix/fs1/c 2>&1 && stat -c %a /brix/fs1/c").out, "2770\n");
  // Kept by the disk as the module set it.
  ASSERT_EQ(run("umount /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(mount("fs1").rc, 0);
  EXPECT_EQ(run("stat -c %a /brix/fs1/a /brix/fs1/b").out, "770\n2770\n");
  EXPECT_TRUE(has(aclOf("/brix/fs1/a"), "user:1001:r--\n")) << aclOf("/brix/fs1/a");
}

// A directory's default ACL is inherited by a new file and directory; the
// creation mask is not applied where it decides.
TEST_F(FuseAclTest, DefaultAclInherited)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d && setfacl -d -m u:1000:rw /brix/fs1/d 2>&1 && echo ok").out, "ok\n")
      << node->hostLog();
  EXPECT_TRUE(has(aclOf("/brix/fs1/d"), "default:user:1000:rw-\n")) << aclOf("/brix/fs1/d");
  ASSERT_EQ(run("umask 077 && touch /brix/fs1/d/n && mkdir /brix/fs1/d/sub && echo ok").out, "ok\n");
  EXPECT_EQ(aclOf("/brix/fs1/d/n"), "user::rw-\nuser:1000:rw-\ngroup::r-x\t#effective:r--\nmask::rw-\nother::r--\n\n");
  const std::string sub = aclOf("/brix/fs1/d/sub");
  EXPECT_TRUE(has(sub, "user:1000:rw-\n")) << sub;
  EXPECT_TRUE(has(sub, "default:user:1000:rw-\n")) << sub;
  EXPECT_EQ(run("echo hi | " + kAclUser + "tee /brix/fs1/d/n 2>&1").out, "hi\n");
  EXPECT_EQ(run(kAclUser + "cat /brix/fs1/d/n 2>&1").out, "hi\n");
  // Without a default ACL the mask applies as before.
  ASSERT_EQ(run("setfacl -k /brix/fs1/d && umask 077 && touch /brix/fs1/d/m && echo ok").out, "ok\n");
  EXPECT_EQ(lsMode("/brix/fs1/d/m"), "-rw-------\n");
}

// What was set is kept by the disk: across a remount and a kill -9 of the
// daemon and its restart.
TEST_F(FuseAclTest, KeptAcrossRemountAndDaemonKill)
{
  ASSERT_EQ(run("echo secret > /brix/fs1/f && chmod 600 /brix/fs1/f && setfacl -m u:1000:r /brix/fs1/f && "
                "mkdir /brix/fs1/d && setfacl -d -m g:1000:rx /brix/fs1/d && echo ok")
                .out,
            "ok\n");
  const std::string file = aclOf("/brix/fs1/f"), dir = aclOf("/brix/fs1/d");
  ASSERT_TRUE(has(file, "user:1000:r--\n")) << file;
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(aclOf("/brix/fs1/f"), file);
  EXPECT_EQ(aclOf("/brix/fs1/d"), dir);
  // A new record after the remount (on a file already on disk), then the
  // daemon killed.
  ASSERT_EQ(run(": > /brix/fs1/g && sync /brix/fs1/g /brix/fs1 && setfacl -m u:1234:rw,g:77:r /brix/fs1/g && echo ok").out, "ok\n");
  const std::string late = aclOf("/brix/fs1/g");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_EQ(aclOf("/brix/fs1/f"), file);
  EXPECT_EQ(aclOf("/brix/fs1/d"), dir);
  EXPECT_EQ(aclOf("/brix/fs1/g"), late);
  EXPECT_EQ(run(kAclUser + "cat /brix/fs1/f 2>&1").out, "secret\n");
  // The ACL data file takes more records after the recovery.
  ASSERT_EQ(run(": > /brix/fs1/h && setfacl -m u:4321:r /brix/fs1/h && echo ok").out, "ok\n");
  EXPECT_TRUE(has(aclOf("/brix/fs1/h"), "user:4321:r--\n"));
}

// A collection of the ACL data file keeps every record a file names (an
// access ACL, a directory's default ACL, one inherited by a new file) and
// frees those no file names any more; the kept ones read the same after a
// kill -9 and a second collection.
TEST_F(FuseAclTest, ACollectionKeepsEveryRecordAFileNames)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the collection's debug command exists in test builds only";
#endif
  ASSERT_EQ(run("mkdir /brix/fs1/d && setfacl -d -m u:1001:rw /brix/fs1/d && touch /brix/fs1/d/n /brix/fs1/a "
                "/brix/fs1/b && setfacl -m u:1002:r /brix/fs1/a && setfacl -m u:1003:rw /brix/fs1/b && echo ok")
                .out,
            "ok\n")
      << node->hostLog();
  // Two records no file names any more: a's old list and b's.
  ASSERT_EQ(run("setfacl -m u:1004:r /brix/fs1/a && setfacl -b /brix/fs1/b && echo ok").out, "ok\n");
  const std::vector<std::string> paths = {"/brix/fs1/d", "/brix/fs1/d/n", "/brix/fs1/a", "/brix/fs1/b"};
  std::vector<std::string> want;
  for (const std::string &p : paths)
    want.push_back(aclOf(p));
  ASSERT_TRUE(has(want[2], "user:1004:r--\n")) << want[2];
  const std::string collect = "timeout 120 " + TestNode::bin("debugcmdtool") + " test collectacl fs1 2>&1";
  const std::string done = "ACL garbage collection completed successfully";
  { const std::string out = run(collect).out; ASSERT_TRUE(has(out, done)) << out << node->hostLog(); }
  for (size_t i = 0; i < paths.size(); i++)
    EXPECT_EQ(aclOf(paths[i]), want[i]) << paths[i];
  EXPECT_TRUE(has(run(kAclUser + "sh -c 'echo w > /brix/fs1/d/n' 2>&1 && echo ok").out, "ok")) << "uid 1000 in other";
  // The freed lists stored again take free space beside the kept ones.
  ASSERT_EQ(run("touch /brix/fs1/c && setfacl -m u:1002:r /brix/fs1/c && setfacl -m u:1003:rw /brix/fs1/b && "
                "echo ok")
                .out,
            "ok\n");
  want[3] = aclOf("/brix/fs1/b");
  EXPECT_TRUE(has(want[3], "user:1003:rw-\n")) << want[3];
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  { const std::string out = run(collect).out; ASSERT_TRUE(has(out, done)) << out << node->hostLog(); }
  for (size_t i = 0; i < paths.size(); i++)
    EXPECT_EQ(aclOf(paths[i]), want[i]) << paths[i];
  EXPECT_TRUE(has(aclOf("/brix/fs1/c"), "user:1002:r--\n"));
}

// Stores that fill the ACL data file's first block go on in a new one;
// after a kill -9 of the daemon the recovered file system keeps every ACL
// and stores more beside them.
class FuseAclBlocksTest : public FuseAclTest
{
 protected:
  // An ACL of 500 named users (the most the kernel hands on in one
  // value), distinct for each seed: 4 KiB stored, 65 of them to a block
  // of 256 KiB.
  void setBigAcl(const std::string &path, int seed)
  {
    std::string spec;
    for (int i = 0; i < 500; i++)
      spec += "u:" + std::to_string(10000 + seed * 1000 + i) + ":r\n";
    node->writeVar("acl.txt", spec);
    ASSERT_EQ(run("setfacl -M /var/brix/acl.txt " + path + " 2>&1 && echo ok").out, "ok\n") << seed;
  }
};

TEST_F(FuseAclBlocksTest, AStoreIntoANewBlockSurvivesDaemonKill)
{
  const int files = 70;
  ASSERT_EQ(run("for i in $(seq 1 " + std::to_string(files) + "); do : > /brix/fs1/f$i; done && sync /brix/fs1/f* /brix/fs1 "
                "&& echo ok")
                .out,
            "ok\n");
  for (int i = 1; i <= files; i++)
    setBigAcl("/brix/fs1/f" + std::to_string(i), i);
  std::vector<std::string> want;
  for (int i = 1; i <= files; i++)
    want.push_back(aclOf("/brix/fs1/f" + std::to_string(i)));
  ASSERT_TRUE(has(want.back(), "user:80499:r--\n")) << want.back();
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  for (int i = 1; i <= files; i++)
    EXPECT_TRUE(aclOf("/brix/fs1/f" + std::to_string(i)) == want[i - 1]) << i << ": " << aclOf("/brix/fs1/f" + std::to_string(i)).substr(0, 200);
  // New records take free space, not the recovered records' space.
  ASSERT_EQ(run(": > /brix/fs1/late && echo ok").out, "ok\n");
  setBigAcl("/brix/fs1/late", 99);
  EXPECT_TRUE(has(aclOf("/brix/fs1/late"), "user:109499:r--\n"));
  for (int i = 1; i <= files; i++)
    EXPECT_TRUE(aclOf("/brix/fs1/f" + std::to_string(i)) == want[i - 1]) << i << ": " << aclOf("/brix/fs1/f" + std::to_string(i)).substr(0, 200);
}

}  // namespace
