// The ACL tools and the file attribute tools end to end on one node with
// fs1 mounted: qxputacl and qxgetacl round trips of classic and NFSv4 text
// on files and directories, agreeing with getfacl; the tools installed
// set-user-id root and run by uid 1000, who is refused what uid 1000 may
// not do; qxchattr changing the replication of a file on two failure
// groups and reporting a pool that does not exist; qxrestripefile.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kUser1000 = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
const std::string kPosixText = "user::rwxc\ngroup::r-x-\nother::r---\nmask::rwx-\nuser:1001:rw--\n";
const std::string kAllMarks =
    " (X)READ/LIST (X)WRITE/CREATE (X)MKDIR (X)SYNCHRONIZE (X)READ_ACL  (X)READ_ATTR  (X)READ_NAMED\n"
    " (X)DELETE    (X)DELETE_CHILD (X)CHOWN (X)EXEC/SEARCH (X)WRITE_ACL (X)WRITE_ATTR (X)WRITE_NAMED\n";
const std::string kReadMarks =
    " (X)READ/LIST (-)WRITE/CREATE (-)MKDIR (X)SYNCHRONIZE (X)READ_ACL  (X)READ_ATTR  (X)READ_NAMED\n"
    " (-)DELETE    (-)DELETE_CHILD (-)CHOWN (-)EXEC/SEARCH (-)WRITE_ACL (-)WRITE_ATTR (-)WRITE_NAMED\n";

class AclToolsMountTest : public FuseMountedTest
{
 protected:
  AclToolsMountTest() : FuseMountedTest("acltools") { createOptions = " -k all"; }
  void SetUp() override
  {
    FuseMountedTest::SetUp();
    if (HasFatalFailure())
      return;
    // Installed as an installation has them: set-user-id root, in the
    // node's own /opt/brix/bin.
    const std::string install = "for t in qxgetacl qxputacl qxchattr qxrestripefile; do cp " + TestNode::bin("") +
                                "$t /opt/brix/bin/$t || exit 1; done && chown root:root /opt/brix/bin/qx* && "
                                "chmod 4755 /opt/brix/bin/qxgetacl /opt/brix/bin/qxputacl && echo ok";
    ASSERT_EQ(run(install).out, "ok\n");
  }
  // A tool of the installation with its arguments, its output and errors.
  RunResult tool(const std::string &line) { return run("timeout 60 /opt/brix/bin/" + line + " 2>&1"); }
  RunResult putAcl(const std::string &text, const std::string &args, const std::string &as = "")
  {
    node->writeVar("tmp/acl.txt", text);
    return run("timeout 60 " + as + "/opt/brix/bin/qxputacl " + args + " < /var/brix/tmp/acl.txt 2>&1");
  }
};

TEST_F(AclToolsMountTest, ClassicTextRoundTripsAndAgreesWithGetfacl)
{
  ASSERT_EQ(run("echo data > /brix/fs1/f && echo data > /brix/fs1/g && mkdir /brix/fs1/d && echo ok").out, "ok\n");
  RunResult r = putAcl(kPosixText, "/brix/fs1/f");
  ASSERT_EQ(r.rc, 0) << r.out << node->hostLog();
  r = tool("qxgetacl /brix/fs1/f");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "#owner:root\n#group:root\n" + kPosixText);
  EXPECT_TRUE(has(run("getfacl -c -n --absolute-names /brix/fs1/f").out, "user:1001:rw-\n"));
  // What qxgetacl prints qxputacl reads back unchanged.
  r = run("/opt/brix/bin/qxgetacl /brix/fs1/f | /opt/brix/bin/qxputacl /brix/fs1/g 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(tool("qxgetacl /brix/fs1/g").out, tool("qxgetacl /brix/fs1/f").out);
  // The mount's root is found as any other directory.
  r = tool("qxgetacl /brix/fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "#owner:root\n#group:root\nuser::rwxc\ngroup::r-x-\nother::r-x-\n");
  // A directory: no default ACL, then one set and read back; its access
  // ACL apart.
  r = tool("qxgetacl -d /brix/fs1/d");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "#owner:root\n#group:root\n");
  const std::string dflt = "user::rwxc\ngroup::r-x-\nother::----\nmask::r-x-\nuser:1002:r-x-\n";
  r = putAcl(dflt, "-d /brix/fs1/d");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(tool("qxgetacl -d /brix/fs1/d").out, "#owner:root\n#group:root\n" + dflt);
  EXPECT_TRUE(has(run("getfacl -c -n --absolute-names /brix/fs1/d").out, "default:user:1002:r-x\n"));
  EXPECT_EQ(tool("qxgetacl /brix/fs1/d").out, "#owner:root\n#group:root\nuser::rwxc\ngroup::r-x-\nother::r-x-\n");
  // A file made in it inherits it.
  ASSERT_EQ(run("echo x > /brix/fs1/d/new && echo ok").out, "ok\n");
  const std::string inherited = tool("qxgetacl /brix/fs1/d/new").out;
  EXPECT_TRUE(has(inherited, "\nuser:1002:r-x-")) << inherited;
  // A named group outside the mask shows its effective rights.
  r = putAcl("user::rwxc\ngroup::r---\nother::----\nmask::r-x-\ngroup:1003:rw--\n", "/brix/fs1/g");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(tool("qxgetacl /brix/fs1/g").out, "\ngroup:1003:rw--  #effective: r---\n"));
}

TEST_F(AclToolsMountTest, RefusedTextAndCommandLines)
{
  ASSERT_EQ(run("echo data > /brix/fs1/f && echo ok").out, "ok\n");
  RunResult r = putAcl("user::rwx-\n", "/brix/fs1/f");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out, "qxputacl: \"rwx-\" is not a valid permission set.\nqxputacl: Incorrect ACL entry:\nuser::rwx-\n");
  r = putAcl("", "");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out, "Usage: qxputacl [-d] [-i InFilename] Filename\n");
  r = tool("qxgetacl /brix/fs1/none");
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(has(r.out, "qxgetacl: Cannot open /brix/fs1/none\n")) << r.out;
  r = tool("qxgetacl -d /brix/fs1/f");
  EXPECT_EQ(r.rc, 20);
  EXPECT_EQ(r.out, "qxgetacl: /brix/fs1/f is not a directory (-d not valid)\n");
  // Nothing of the file changed.
  EXPECT_EQ(tool("qxgetacl /brix/fs1/f").out, "#owner:root\n#group:root\nuser::rw-c\ngroup::r---\nother::r---\n");
}

TEST_F(AclToolsMountTest, NFSv4TextRoundTrips)
{
  ASSERT_EQ(run("echo data > /brix/fs1/h && mkdir /brix/fs1/e && echo ok").out, "ok\n");
  const std::string text = "#NFSv4 ACL\n#owner:root\n#group:root\nspecial:owner@:rwxc:allow\n" + kAllMarks + "\n" +
                           "special:everyone@:r---:allow\n" + kReadMarks + "\n";
  RunResult r = putAcl(text, "/brix/fs1/h");
  ASSERT_EQ(r.rc, 0) << r.out << node->hostLog();
  r = tool("qxgetacl -k nfs4 /brix/fs1/h");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "#NFSv4 ACL\n#owner:root\n#group:root\nspecial:owner@:rwxc:allow\n")) << r.out;
  EXPECT_TRUE(has(r.out, "special:everyone@:r---:allow\n")) << r.out;
  // Read back unchanged.
  r = run("/opt/brix/bin/qxgetacl -k nfs4 /brix/fs1/h > /var/brix/tmp/h.txt && /opt/brix/bin/qxputacl -i "
          "/var/brix/tmp/h.txt /brix/fs1/h 2>&1 && /opt/brix/bin/qxgetacl -k nfs4 /brix/fs1/h | cmp - "
          "/var/brix/tmp/h.txt && echo same");
  EXPECT_EQ(r.out, "same\n");
  // Inheritance on a directory.
  const std::string dirText = "#NFSv4 ACL\nspecial:owner@:rwxc:allow:FileInherit:DirInherit\n" + kAllMarks +
                              "special:everyone@:r---:allow\n" + kReadMarks;
  r = putAcl(dirText, "/brix/fs1/e");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(tool("qxgetacl -k nfs4 /brix/fs1/e").out, "special:owner@:rwxc:allow:FileInherit:DirInherit\n"));
  // A flag on a file is refused before anything is written.
  r = putAcl("#NFSv4 ACL\nspecial:owner@:rwxc:allow:FileInherit\n" + kAllMarks, "/brix/fs1/h");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "\"FileInherit\" is not a valid NFSv4 flag.")) << r.out;
}

// The layer's path commands take the caller's descriptor, check what
// they are given and answer the file's record as the module knows it.
TEST_F(AclToolsMountTest, PathCommandsCheckWhatTheyAreGiven)
{
  ASSERT_EQ(run("echo data > /brix/fs1/f && chmod 640 /brix/fs1/f && echo ok").out, "ok\n");
  std::string ino = run("stat -c %i /brix/fs1/f").out;
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  const std::string kx = "timeout 60 " + TestNode::bin("kxclient") + " ";
  // The remote stat: flags 0 (no other cluster here), the inode number, the
  // mode and the owners.
  RunResult r = run(kx + "blockout 55 3 22 @0,0,0,0,0,0,0 3</brix/fs1/f");
  char want[80];
  snprintf(want, sizeof want, ",%x,81a0,0,0\n", static_cast<unsigned>(std::stoul(ino)));
  EXPECT_TRUE(has(r.out, "result=0 errno=0\nw2=0,")) << r.out;
  EXPECT_TRUE(has(r.out, want)) << r.out << want;
  const struct
  {
    std::string args;
    const char *answer;
  } cases[] = {
      {"block 55 3 23 @0,0,0,0,0,0,0 3</brix/fs1/f", "result=-1 errno=22\n"},    // another sub-command
      {"block 55 3 22 @0,0,0,0,0,0,0 3</etc/hostname", "result=-1 errno=22\n"},  // no file of a mount
      {"block 55 9 22 @0,0,0,0,0,0,0", "result=-1 errno=9\n"},                   // no such descriptor
      {"block 56 3 0 @30745,65537 3</brix/fs1/f", "result=-1 errno=22\n"},       // beyond the largest ACL
      {"block 57 3 0 @30745,65537 3</brix/fs1/f", "result=-1 errno=22\n"},
      {"block 57 3 0 @8,65537 3</brix/fs1/f", "result=-1 errno=22\n"},           // a put shorter than its header
      {"block 56 3 0 @2 3</brix/fs1/f", "result=-1 errno=22\n"},                 // no room for the needed size
  };
  for (const auto &k : cases)
    EXPECT_EQ(run(kx + k.args).out, k.answer) << k.args;
  // A get into a buffer of 4 or 8 bytes learns the size it needs (the
  // file's six NFSv4 entries, 127 bytes) in the first word; the rest of
  // the buffer is left as it was.
  r = run(kx + "blockout 56 3 1 @4 3</brix/fs1/f");
  EXPECT_EQ(r.out, "result=-1 errno=28\nw2=7f\n") << r.out;
  r = run(kx + "blockout 56 3 1 @8,65537 3</brix/fs1/f");
  EXPECT_EQ(r.out, "result=-1 errno=28\nw2=7f,10001\n") << r.out;
  // Mounted with "noacl", the file system neither shows nor takes ACLs.
  ASSERT_EQ(unmount(), "");
  r = run("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 -o noacl 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(run(kx + "block 56 3 1 @200,65537 3</brix/fs1/f").out, "result=-1 errno=95\n");
  EXPECT_EQ(run(kx + "block 57 3 0 @48,65537 3</brix/fs1/f").out, "result=-1 errno=95\n");
  EXPECT_EQ(run("cat /brix/fs1/f").out, "data\n");
}

TEST_F(AclToolsMountTest, OnlyRootOrTheOwnersRealmSetsAnAccessAcl)
{
  ASSERT_EQ(run("echo data > /brix/fs1/r && chown 65534:65534 /brix/fs1/r && chmod 640 /brix/fs1/r && echo ok").out,
            "ok\n");
  // Classic access ACLs with realms (version 2): owner rwxc, group r, other
  // r; the default realm at 32 is realm 1 or none.  The file is opened
  // once: a list with a realm has no user-structure form, which the
  // mount's own permission check asks for.
  const std::string entries = ",0x010F0008,0,0x02040008,0,0x03040008,0";
  const std::string realm1 = "block 57 3 0 @72,0x3F010002,0,0,0,0,0,0,1,0,0,0" + entries;
  const std::string noRealm = "block 57 3 0 @72,0x3F010002,0,0,0,0,0,0,0,0,0,0" + entries;
  const std::string classic = "block 57 3 0 @48,0x0F010001,0,0,0,0" + entries;
  const std::string remove = "block 57 3 0 @24,0x00FC0001,0,0,0,0";
  const std::string root = "timeout 60 " + TestNode::bin("kxclient") + " ", nobody = root + "--as-nobody ";
  const std::string script = "exec 3</brix/fs1/r; " + nobody + realm1 + "; " + nobody + noRealm + "; " + root +
                             realm1 + "; " + nobody + realm1 + "; " + nobody + classic + "; " + nobody + remove +
                             "; " + root + remove + "; " + nobody + classic;
  const std::string ok = "result=0 errno=0\n", refused = "result=-1 errno=1\n";
  // The owner, in no realm, may not give the file one; root may.  Then the
  // file's realm is 1: the owner sets lists of that realm only and removes
  // none; root does, and the owner sets a plain list again.
  EXPECT_EQ(run(script + " 2>&1").out, refused + ok + ok + ok + refused + refused + ok + ok);
  EXPECT_EQ(run("cat /brix/fs1/r").out, "data\n");
}

TEST_F(AclToolsMountTest, GetsAndPutsOfWhatIsNotThere)
{
  ASSERT_EQ(run("echo data > /brix/fs1/e && chmod 640 /brix/fs1/e && mkdir /brix/fs1/dd && echo ok").out, "ok\n");
  const std::string kx = "timeout 60 " + TestNode::bin("kxclient") + " ";
  const std::string ok = "result=0 errno=0\n";
  const struct
  {
    const char *what, *args, *answer;
  } cases[] = {
      {"the access ACL of a file without one, base entries refused", "block 56 3 0x12 @200,0x10001 3</brix/fs1/e",
       "result=-1 errno=61\n"},
      {"the same as base entries", "block 56 3 2 @200,0x10001 3</brix/fs1/e", "result=0 errno=0\n"},
      {"the default ACL of a directory without one", "block 56 3 2 @200,0x20001 3</brix/fs1/dd",
       "result=-1 errno=2\n"},
      {"a classic put shorter than its header", "block 57 3 0 @20,0x10001,0,0,0 3</brix/fs1/e",
       "result=-1 errno=22\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(run(kx + c.args).out, c.answer) << c.what;
  // A classic access ACL of its header only leaves no permission bit.
  EXPECT_EQ(run(kx + "block 57 3 0 @24,0x0F010001,0,0,0,0 3</brix/fs1/e").out, ok);
  EXPECT_EQ(run("stat -c %a /brix/fs1/e").out, "0\n");
  // An NFSv4 ACL without entries, as a user structure or a transfer form,
  // grants nothing: every permission bit goes.
  for (const char *put : {"block 57 3 0x20 @20,0,4,3,0", "block 57 3 0 @7,0xFB0004"})
  {
    ASSERT_EQ(run("chmod 640 /brix/fs1/e && echo ok").out, "ok\n");
    EXPECT_EQ(run(kx + put + " 3</brix/fs1/e").out, ok) << put;
    EXPECT_EQ(run("stat -c %a /brix/fs1/e").out, "0\n") << put;
  }
  EXPECT_EQ(run("cat /brix/fs1/e").out, "data\n");
  // That NFSv4 ACL grants no reading of itself, in either form; a classic
  // ACL is shown in NFSv4 form to anyone.
  const std::string nobody = kx + "--as-nobody ";
  EXPECT_EQ(run(nobody + "block 56 3 1 @200,0x10001 3</brix/fs1/e").out, "result=-1 errno=13\n");
  EXPECT_EQ(run(nobody + "block 56 3 2 @200,0x10001 3</brix/fs1/e").out, "result=-1 errno=13\n");
  EXPECT_EQ(run(kx + "block 56 3 1 @200,0x10001 3</brix/fs1/e").out, ok);
  EXPECT_EQ(run(nobody + "block 56 3 1 @200,0x10001 3</brix/fs1/dd").out, ok);
}

// Remote mode as the daemon runs it for a command relayed from another
// cluster: the installed tools as bxputacl and bxgetacl, the requester's
// side played by aclcmdtool.
TEST_F(AclToolsMountTest, TheDaemonRunsTheToolsInRemoteMode)
{
  ASSERT_EQ(run("cp /opt/brix/bin/qxputacl /opt/brix/bin/bxputacl && cp /opt/brix/bin/qxgetacl "
                "/opt/brix/bin/bxgetacl && echo ok")
                .out,
            "ok\n");
  std::string stat(28, '\0');
  const uint32_t mode = 0100644;
  memcpy(&stat[16], &mode, 4);
  node->writeVar("tmp/stat.bin", stat);
  node->writeVar("tmp/acl.txt", kPosixText);
  const std::string tool = "timeout 60 " + TestNode::bin("aclcmdtool") + " ";
  RunResult r = run(tool + "put /var/brix/tmp/stat.bin /var/brix/tmp/acl.txt");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out, "success.\nacl 64 bytes\n");
  node->writeVar("tmp/bad.txt", "user::rwx-\n");
  r = run(tool + "put /var/brix/tmp/stat.bin /var/brix/tmp/bad.txt");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_EQ(r.out, "bxputacl: \"rwx-\" is not a valid permission set.\nbxputacl: Incorrect ACL entry:\nuser::rwx-\n");
  // get: a classic buffer and its record; its text comes back.
  std::string acl(24, '\0');
  const uint32_t len = 32;
  memcpy(&acl[0], &len, 4);
  acl[4] = 1;
  acl[6] = 1;
  acl[7] = 0x0F;
  acl += std::string("\x08\0\x0F\x01\0\0\0\0", 8);
  node->writeVar("tmp/piece.bin", acl + stat);
  r = run(tool + "get /var/brix/tmp/piece.bin");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "#owner:root\n#group:root\n# NOTE: this command is running on a remote node, ")) << r.out;
  EXPECT_TRUE(has(r.out, "\nuser::rwxc\n")) << r.out;
}

// Set-user-id root, run by uid 1000: the file is reached, read and changed
// with uid 1000's rights only.
TEST_F(AclToolsMountTest, RunByAUserTheToolsHaveThatUsersRights)
{
  ASSERT_EQ(run("echo data > /brix/fs1/f && mkdir -m 700 /brix/fs1/private && echo x > /brix/fs1/private/x && "
                "echo mine > /brix/fs1/mine && chown 1000:1000 /brix/fs1/mine && "
                "echo 'user::rwxc' > /var/brix/tmp/secret.txt && chmod 600 /var/brix/tmp/secret.txt && "
                "chmod 755 /var/brix/tmp && echo ok")
                .out,
            "ok\n");
  RunResult r = putAcl(kPosixText, "/brix/fs1/f", kUser1000);
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(r.out, "qxputacl: Authorization failure\n");
  EXPECT_EQ(tool("qxgetacl /brix/fs1/f").out, "#owner:root\n#group:root\nuser::rw-c\ngroup::r---\nother::r---\n");
  // A directory uid 1000 cannot search.
  r = run("timeout 60 " + kUser1000 + "/opt/brix/bin/qxgetacl /brix/fs1/private/x 2>&1");
  EXPECT_EQ(r.rc, 13) << r.out;
  EXPECT_TRUE(has(r.out, "Permission denied")) << r.out;
  EXPECT_TRUE(has(r.out, "qxgetacl: Cannot open /brix/fs1/private/x\n")) << r.out;
  // The input file is opened as the caller.
  r = run("timeout 60 " + kUser1000 + "/opt/brix/bin/qxputacl -i /var/brix/tmp/secret.txt /brix/fs1/mine 2>&1");
  EXPECT_EQ(r.rc, 13) << r.out;
  EXPECT_TRUE(has(r.out, "qxputacl: Cannot open /var/brix/tmp/secret.txt\n")) << r.out;
  // Their own file they may change and read.
  r = putAcl("user::rwxc\ngroup::----\nother::----\nmask::r---\nuser:1001:r---\n", "/brix/fs1/mine", kUser1000);
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run("timeout 60 " + kUser1000 + "/opt/brix/bin/qxgetacl /brix/fs1/mine 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "\nuser:1001:r---\n")) << r.out;
}

}  // namespace

namespace {

// fs1 on three file disks in two failure groups, metadata on both, one
// data replica and at most two.
class AttrToolsMountTest : public FuseMountedTest
{
 protected:
  AttrToolsMountTest() : FuseMountedTest("attrtools")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2;d3:file::2";
    createOptions = " -m 2 -M 2 -r 1 -R 2";
  }
  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin(line) + " 2>&1"); }
  // The line of the file's dump that begins with `start`.
  std::string dumpLine(const std::string &name, const std::string &start)
  {
    std::string ino = run("stat -c %i /brix/fs1/" + name).out;
    if (!ino.empty())
      ino.pop_back();
    const std::string dump = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    const size_t at = dump.find("\n" + start);
    return at == std::string::npos ? "no line " + start + " in:\n" + dump
                                   : dump.substr(at + 1, dump.find('\n', at + 1) - at - 1);
  }
  std::string replicas(const std::string &name) { return dumpLine(name, "  replicas: "); }
  // A file of random data in fs1 and its copy in the node's own folder.
  void makeFile(const std::string &name)
  {
    ASSERT_EQ(run("head -c 1000000 /dev/urandom > /var/brix/tmp/" + name + " && cp /var/brix/tmp/" + name +
                  " /brix/fs1/" + name + " && sync && echo ok")
                  .out,
              "ok\n");
  }
  std::string sameAsCopy(const std::string &name)
  {
    return run("cmp /var/brix/tmp/" + name + " /brix/fs1/" + name + " 2>&1 && echo same").out;
  }
};

// Two data replicas asked: the inode says so, and with the disk of one
// failure group stopped every block still reads from the other.
TEST_F(AttrToolsMountTest, ChattrReplicatesAFile)
{
  makeFile("f");
  if (HasFatalFailure())
    return;
  EXPECT_EQ(replicas("f"), "  replicas: maxMeta 2 curMeta 2 maxData 2 curData 1");
  RunResult r = tool("qxchattr -m 2 -r 2 /brix/fs1/f");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(replicas("f"), "  replicas: maxMeta 2 curMeta 2 maxData 2 curData 2");
  r = tool("qxchdisk fs1 stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(sameAsCopy("f"), "same\n") << console();
}

TEST_F(AttrToolsMountTest, ChattrCountsTheFilesThatFailed)
{
  ASSERT_EQ(run("echo a > /brix/fs1/f && echo b > /brix/fs1/g && echo ok").out, "ok\n");
  RunResult r = tool("qxchattr -P nosuch /brix/fs1/f /brix/fs1/g /brix/fs1/missing");
  EXPECT_EQ(r.rc, 3) << r.out;
  EXPECT_EQ(r.out, "/brix/fs1/f: Incorrect storage pool name 'nosuch'.\n"
                   "/brix/fs1/g: Incorrect storage pool name 'nosuch'.\n"
                   "/brix/fs1/missing: Open failed: No such file or directory\n");
  // Three files, one missing: the other two changed.
  r = tool("qxchattr -r 2 /brix/fs1/f /brix/fs1/missing /brix/fs1/g");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(replicas("f"), "  replicas: maxMeta 2 curMeta 2 maxData 2 curData 2");
  EXPECT_EQ(replicas("g"), "  replicas: maxMeta 2 curMeta 2 maxData 2 curData 2");
  // The direct-I/O attribute set and cleared.
  EXPECT_EQ(dumpLine("f", "  dmOpaqueAttr1"), "  dmOpaqueAttr1 0, dmOpaqueAttr2 0  hasXAttr 0");
  r = tool("qxchattr -D yes /brix/fs1/f");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dumpLine("f", "  dmOpaqueAttr1"), "  dmOpaqueAttr1 0, dmOpaqueAttr2 0  hasXAttr 1");
  r = tool("qxchattr -D no /brix/fs1/f /brix/fs1/missing");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(r.out, "/brix/fs1/missing: Open failed: No such file or directory\n");
  r = tool("qxchattr -m 0 /brix/fs1/f");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "Value '0' for option '-m' is incorrect.\n");
  // More replicas than the file system allows.
  r = tool("qxchattr -r 3 /brix/fs1/f");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_TRUE(has(r.out, "/brix/fs1/f: ")) << r.out;
}

TEST_F(AttrToolsMountTest, RestripeFile)
{
  makeFile("f");
  if (HasFatalFailure())
    return;
  RunResult r = tool("qxrestripefile -m -r /brix/fs1/f");
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(has(r.out, "Too many arguments specified.\nUsage: qxrestripefile {-m | -r | -p | -b}")) << r.out;
  // The maximum raised without a restripe, then the restripe.
  r = tool("qxchattr -r 2 -I defer /brix/fs1/f");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = tool("qxrestripefile -r /brix/fs1/f");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sameAsCopy("f"), "same\n");
  r = tool("qxchdisk fs1 stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(sameAsCopy("f"), "same\n") << console();
}

}  // namespace
