// Placement policies end to end on one node: qxchpolicy validates and
// installs a policy on fs1 (with a second storage pool, data, on two
// disks of their own failure groups), new files made through the FUSE
// mount land in the pool and with the replication their rule gives, and
// qxlspolicy lists the installed text; the refusals of bad policies.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const char kTwoRules[] = "RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"
                         "RULE 'rest' SET POOL 'data' REPLICATE(2)";

class FusePolicyTest : public FuseMountedTest
{
 protected:
  FusePolicyTest() : FuseMountedTest("fusepolicy")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:0:1:data;d3:file::3:0:1:data";
  }
  // qxchpolicy fs1 on a policy file of that text, with more options.
  RunResult chpolicy(const std::string &text, const std::string &options = "", const std::string &name = "p.txt")
  {
    node->writeVar(name, text);
    return run("timeout 120 " + TestNode::bin("qxchpolicy") + " fs1 /var/brix/" + name + options);
  }
  RunResult lspolicy(const std::string &options = "")
  {
    return run("timeout 120 " + TestNode::bin("qxlspolicy") + " fs1" + options);
  }
  // What the inode of a file of the mount holds of its placement.
  std::string placement(const std::string &name)
  {
    std::string ino = run("stat -c %i /brix/fs1/" + name).out;
    while (!ino.empty() && ino.back() == '\n')
      ino.pop_back();
    return node->hook("flock place " + ino);
  }
  std::string poolName(int index)
  {
    RunResult r = run(TestNode::bin("kxclient") + " fattr /brix/fs1 dir 16 pool " + std::to_string(index) + " 0 64");
    size_t at = r.out.find("name=");
    return at == std::string::npos ? r.out : r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
  }
  std::string blocks(const std::string &name) { return run("stat -c %b /brix/fs1/" + name).out; }
};

// The two rules decide the pool and replication of each new file; the
// data really goes to two disks for the file of replication 2; the
// listing shows the header in plain words and the first line, or with -L
// the whole policy, its last line without a newline included.
TEST_F(FusePolicyTest, RulesPlaceNewFilesAndTheListingShowsThem)
{
  RunResult r = chpolicy(kTwoRules);
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("Policy `p.txt' installed and broadcast to all nodes.")) << r.out;
  EXPECT_TRUE(r.contains("Validated policy `p.txt': parsed 2 Placement Rules, 0 Migrate/Delete/Exclude Rules"))
      << r.out;
  EXPECT_TRUE(has(console(), "Loaded policy `for stripe group fs1': parsed 2 Placement Rules, 0 "
                             "Migrate/Delete/Exclude Rules"))
      << console();

  ASSERT_EQ(run("touch /brix/fs1/a.tmp /brix/fs1/b && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(placement("a.tmp"), "ok rc 0 pool 0 data 1 meta 1\n");
  EXPECT_EQ(placement("b"), "ok rc 0 pool 1 data 2 meta 1\n");
  // The inode keeps the pool's index, the low half of its id.
  EXPECT_EQ(poolName(0), "system");
  EXPECT_EQ(poolName(65537), "data");
  // A MiB written to each: b's blocks are counted twice, one copy a disk.
  ASSERT_EQ(run("for f in a.tmp b; do head -c 1048576 /dev/urandom > /brix/fs1/$f || exit 1; done; "
                "sync /brix/fs1/a.tmp /brix/fs1/b && echo ok")
                .out,
            "ok\n");
  EXPECT_EQ(blocks("a.tmp"), "2048\n");
  EXPECT_EQ(blocks("b"), "4096\n");

  RunResult ls = lspolicy();
  EXPECT_EQ(ls.rc, 0) << ls.out;
  EXPECT_TRUE(ls.contains("Policy file for file system 'fs1':\n  Installed by root@")) << ls.out;
  EXPECT_TRUE(ls.contains("\n  First line from original file 'p.txt' was:\n"
                          "RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"))
      << ls.out;
  EXPECT_FALSE(ls.contains("'rest'")) << ls.out;
  EXPECT_EQ(lspolicy(" -L").out, std::string(kTwoRules) + "\n");

  // A second install replaces the first: its file is the one listed, and
  // the stripe group counts the changes.
  r = chpolicy("RULE 'all' SET POOL 'data'\n");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_EQ(lspolicy(" -L").out, "RULE 'all' SET POOL 'data'\n");
  RunResult dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
  EXPECT_TRUE(dump.contains("Policy file version number 3\n")) << dump.out;
  ASSERT_EQ(run("touch /brix/fs1/c.tmp && echo ok").out, "ok\n");
  EXPECT_EQ(placement("c.tmp"), "ok rc 0 pool 1 data 1 meta 1\n");

  // A new daemon's mount installs the policy the descriptor names.
  const size_t loaded = countOf(console(), "Loaded policy");
  kill(daemon, SIGKILL);
  ASSERT_TRUE(eventually([&] { return has(node->hostLog(), "died; running its clean-up"); })) << node->hostLog();
  ASSERT_TRUE(startDaemon()) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Remounted /brix/fs1"); })) << console();
  EXPECT_EQ(countOf(console(), "Loaded policy"), loaded + 1) << console();
  ASSERT_EQ(run("touch /brix/fs1/d.tmp && echo ok").out, "ok\n") << console();
  EXPECT_EQ(placement("d.tmp"), "ok rc 0 pool 1 data 1 meta 1\n");
  EXPECT_EQ(lspolicy(" -L").out, "RULE 'all' SET POOL 'data'\n");
}

// A fileset list matches the name of the file's fileset exactly and with
// its case: every file here is in the root fileset, "root".
TEST_F(FusePolicyTest, AFilesetListMatchesTheFilesetsNameExactly)
{
  struct Case
  {
    std::string list, want;
  } cases[] = {
      {"'root'", "ok rc 0 pool 1 data 1 meta 1\n"},
      {"'Root'", "ok rc 0 pool 0 data 1 meta 1\n"},
      {"'roo', 'root2'", "ok rc 0 pool 0 data 1 meta 1\n"},
      {"'proj', 'root'", "ok rc 0 pool 1 data 1 meta 1\n"},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    RunResult r = chpolicy("RULE 'f' SET POOL 'data' FOR FILESET(" + c.list + ")\nRULE 'rest' SET POOL 'system'\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string name = "f" + std::to_string(n++);
    ASSERT_EQ(run("touch /brix/fs1/" + name + " && echo ok").out, "ok\n");
    EXPECT_EQ(placement(name), c.want) << c.list;
  }
}

// A file system deleted and made again under the same name starts without
// a policy: the rules of the one before go with it.
TEST_F(FusePolicyTest, AFileSystemMadeAgainHasNoPolicy)
{
  ASSERT_EQ(chpolicy("RULE 'all' SET POOL 'data'\n").rc, 0);
  ASSERT_EQ(run("touch /brix/fs1/f && echo ok").out, "ok\n");
  ASSERT_EQ(placement("f"), "ok rc 0 pool 1 data 1 meta 1\n");
  RunResult r = run("timeout 60 umount /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); }));
  r = run("timeout 120 " + TestNode::bin("qxdelfs") + " fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"" + diskDescs + "\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(lspolicy().contains("No policy file was installed for file system 'fs1'."));
  ASSERT_EQ(run("touch /brix/fs1/g && echo ok").out, "ok\n") << console();
  EXPECT_EQ(placement("g"), "ok rc 0 pool 0 data 1 meta 1\n");
}

// Policies the command refuses, each with what it prints and its exit
// code; nothing of them is installed: files keep going to pool 0.
TEST_F(FusePolicyTest, BadPoliciesAreRefusedWithTheirPlaceInTheText)
{
  EXPECT_TRUE(lspolicy().contains("No policy file was installed for file system 'fs1'."));
  // rc: the tool's exit code; err: the daemon's answer the console logs
  // (the tool exits with its host errno: 22 for 244).
  struct Case
  {
    std::string text, options;
    int rc, err;
    std::vector<std::string> says;
  } cases[] = {
      {"VERSION 2\nRULE SET POOL 'system'", "", 22, 22,
       {"Error while validating policy `p.txt': rc=22:", "Policy set syntax version 2 not supported."}},
      // Line 7 of the text the daemon gets is line 3 of the file.
      {"RULE 'a' SET POOL 'system'\n\nRULE 'b' SET POOL 'data' SET\nRULE 'c'", "", 22, 22,
       {"PCSQLERR: Unexpected SQL key word token - 'SET'.",
        "PCSQLCTX: at line 3 of 4: RULE 'b' SET POOL 'data' {{{SET}}}"}},
      {"RULE 'r1' SET POOL 'gold'", " -I test", 22, 244, {"In rule 'r1' (0), 'gold' is not a valid pool name."}},
      {"RULE 'r1' SET POOL 'gold'", " -I yes", 22, 244, {"In rule 'r1' (0), 'gold' is not a valid pool name."}},
      {"RULE 'm' MIGRATE TO POOL 'data'", "", 22, 244, {"Policy has no storage pool placement rules!"}},
      {"RULE SET POOL 'system'", " -I maybe", 1, 0, {"Value for option '-I' is not valid."}},
      {"RULE SET POOL 'system' /*" + std::string(1 << 20, 'x') + "*/", "", 27, 27,
       {"Policy files are limited to 1048576 bytes."}},
  };
  for (const Case &c : cases)
  {
    const std::string logged = "Command: err " + std::to_string(c.err) + ": qxchpolicy";
    const size_t before = countOf(console(), logged);
    RunResult r = chpolicy(c.text, c.options);
    EXPECT_EQ(r.rc, c.rc) << c.text.substr(0, 80) << "\n" << r.out;
    if (c.err != 0)
    {
      EXPECT_EQ(countOf(console(), logged), before + 1) << c.text.substr(0, 80) << "\n" << console();
    }
    for (const std::string &s : c.says)
      EXPECT_TRUE(r.contains(s)) << c.text.substr(0, 80) << "\n" << r.out;
    EXPECT_FALSE(r.contains("installed and broadcast")) << r.out;
  }
  // The engine's findings are the tool's normal output.
  RunResult quiet = chpolicy("RULE 'r1' SET POOL 'gold'", " 2>/dev/null");
  EXPECT_TRUE(quiet.contains("In rule 'r1' (0), 'gold' is not a valid pool name.")) << quiet.out;
  EXPECT_TRUE(lspolicy().contains("No policy file was installed for file system 'fs1'."));
  ASSERT_EQ(run("touch /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(placement("f"), "ok rc 0 pool 0 data 1 meta 1\n");
  RunResult usage = lspolicy(" -x");
  EXPECT_EQ(usage.rc, 22);
  EXPECT_TRUE(usage.contains("Usage: qxlspolicy Device [-L]")) << usage.out;
}

// A rule whose condition fails for every file (not a constant, so it is
// prepared): every create fails with 244, the console reports the first
// three failures, the third saying it is the last; a new policy places
// files again.
TEST_F(FusePolicyTest, ARuleThatCannotBeEvaluatedFailsEveryCreate)
{
  RunResult r = chpolicy("RULE 'z' SET POOL 'data' WHERE USER_ID / 0 = 1\n");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  for (int i = 1; i <= 4; i++)
    EXPECT_NE(run("touch /brix/fs1/x" + std::to_string(i)).rc, 0) << i;
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  const std::string out = console() + node->readVar("brixd.err");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(has(out, "Error in evaluation of placement policy for file x" + std::to_string(i) + ": ")) << out;
  EXPECT_FALSE(has(out, "placement policy for file x4")) << out;
  EXPECT_EQ(countOf(out, "!!!"), 1u) << out;
  ASSERT_EQ(chpolicy("RULE 'all' SET POOL 'data' REPLICATE(2)\n").rc, 0);
  EXPECT_EQ(run("touch /brix/fs1/x5 && ls /brix/fs1").out, "x5\n");
  EXPECT_EQ(placement("x5"), "ok rc 0 pool 1 data 2 meta 1\n");
}

// The file system's own files are never the kernel's: asked for as a user
// file (the module's lock-object lookup and fetch, messages 20 and 18,
// through its file lock) each number is refused with 214 (the inodes
// below the root, the reserved range after it, the policy file, the pools'
// allocation maps and summary files, the attribute file), the daemon lives
// on, and the policy the daemon reads from its own file still places
// files.
TEST_F(FusePolicyTest, TheFileSystemsOwnFilesAreRefusedAsUserFiles)
{
  ASSERT_EQ(chpolicy(kTwoRules).rc, 0) << console();
  const std::string desc = node->hook("flock own");
  auto after = [&](const std::string &label, size_t from = 0) {
    size_t at = desc.find(label, from);
    return at == std::string::npos ? -1L : atol(desc.c_str() + at + label.size());
  };
  const long reserved = after("reserved ");
  const long policy = after(" policy ");
  ASSERT_GE(reserved, 6) << desc;
  ASSERT_GE(policy, reserved) << desc;
  std::vector<long> own = {0, 1, 2, 4, 5, reserved - 1, policy};
  for (const char *label : {" xattr ", " sum ", " fsmeta "})
    if (after(label) > 0)
      own.push_back(after(label));
  // Each pool in use: its allocation map and summary files.
  int pools = 0;
  for (size_t at = desc.find(" pool "); at != std::string::npos; at = desc.find(" pool ", at + 1), pools++)
    for (long ino : {after(" pool ", at), after("/", at)})
      if (ino > 0)
        own.push_back(ino);
  ASSERT_EQ(pools, 2) << desc;
  for (long ino : own)
  {
    std::string got = node->hook("flock lock " + std::to_string(ino) + " 4 -1 0 0");
    EXPECT_TRUE(has(got, "rc 214 held 0")) << ino << ": " << got << "\n" << desc;
    EXPECT_EQ(kill(daemon, 0), 0) << ino << "\n" << console() << node->readVar("brixd.err");
  }
  EXPECT_TRUE(has(node->hook("flock lock 3 4 -1 0 0"), "rc 0 held 1")) << console();
  ASSERT_EQ(run("touch /brix/fs1/a.tmp /brix/fs1/b && echo ok").out, "ok\n") << console();
  EXPECT_EQ(placement("b"), "ok rc 0 pool 1 data 2 meta 1\n");
  EXPECT_EQ(lspolicy(" -L").out, std::string(kTwoRules) + "\n");
}
}  // namespace
