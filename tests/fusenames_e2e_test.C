// Names through the FUSE mount with the real daemon: renames in
// directories of many blocks keep every name, a directory changes parents
// only for who may write it, and names made, renamed and removed in large
// directories round after round stay usable while numbers come round
// again.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

class FuseNamesTest : public FuseMountedTest
{
 protected:
  // Room for the 11,400 names of the renames' directories.
  FuseNamesTest() : FuseMountedTest("fusenames") { createOptions = " -N 30000"; }

  // Runs python3 with the program text as its own file in the node, as
  // root or as `user` (a setpriv prefix); its output, and its status
  // after "rc ".
  std::string python(const std::string &name, const std::string &text, const std::string &args,
                     const std::string &user = "")
  {
    node->writeVar("tmp/" + name, text);
    RunResult r = run("timeout 600 " + user + "/usr/bin/python3 /var/brix/tmp/" + name + " " + args + " 2>&1");
    return r.out + "rc " + std::to_string(r.rc) + "\n";
  }
  // The host's log from `from` on: what the host wrote since.
  std::string hostLogSince(size_t from)
  {
    const std::string log = node->hostLog();
    return from < log.size() ? log.substr(from) : "";
  }
};

// Makes DIR with N files, renames each in place (fN to gN), then every
// third one onto its neighbour, checking the count after each pass.
const char *kRenames = R"(import errno, os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.mkdir(d)
for i in range(n):
    open("%s/f%d" % (d, i), "w").close()
def fail(what, e):
    print("%s: %s" % (what, errno.errorcode.get(e.errno, e.errno)))
    sys.exit(1)
for i in range(n):
    try:
        os.rename("%s/f%d" % (d, i), "%s/g%d" % (d, i))
    except OSError as e:
        fail("rename f%d" % i, e)
print("in place", len(os.listdir(d)))
replaced = 0
for i in range(0, n - 1, 3):
    try:
        os.rename("%s/g%d" % (d, i), "%s/g%d" % (d, i + 1))
        replaced += 1
    except OSError as e:
        fail("rename g%d onto g%d" % (i, i + 1), e)
names = os.listdir(d)
print("replacing", len(names) == n - replaced)
for name in names:
    try:
        os.chmod("%s/%s" % (d, name), 0o600)
    except OSError as e:
        fail("chmod " + name, e)
)";

// Renames in directories of one block and of many (the blocks split from
// about 280 names): in place and onto existing names, by root and by
// another user in a directory of its own, every rename succeeds and
// every name is there afterwards.
TEST_F(FuseNamesTest, RenamesInDirectoriesOfEverySizeKeepEveryName)
{
  ASSERT_EQ(run("mkdir /brix/fs1/u && chown 65534:65534 /brix/fs1/u && echo ok").out, "ok\n");
  struct Case
  {
    int names;
    bool asUser;
  } cases[] = {{100, false}, {300, false}, {1000, true}, {10000, false}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.names) + (c.asUser ? " names, as uid 65534" : " names, as root"));
    const std::string dir = std::string(c.asUser ? "/brix/fs1/u/d" : "/brix/fs1/d") + std::to_string(c.names);
    EXPECT_EQ(python("renames.py", kRenames, dir + " " + std::to_string(c.names), c.asUser ? kNobody : ""),
              "in place " + std::to_string(c.names) + "\nreplacing True\nrc 0\n");
    EXPECT_EQ(run("ls " + dir + " | wc -l").out, std::to_string(c.names - (c.names + 1) / 3) + "\n");
  }
}

// One move as uid 65534: the errno name, or OK.
const char *kMove = R"(import errno, os, sys
try:
    os.rename(sys.argv[1], sys.argv[2])
    print("OK")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))
)";

// A directory moved by uid 65534: both parents must be writable, a
// sticky parent it leaves must be the caller's or the directory the
// caller's, and a move to another parent rewrites the directory's ".."
// so the directory itself must be writable; within one parent it need
// not be.  As on Linux's own file systems.
TEST_F(FuseNamesTest, ADirectoryChangesParentsOnlyForWhoMayWriteIt)
{
  struct Case
  {
    const char *what;
    const char *fromMode, *fromOwner, *toMode, *toOwner, *dirMode, *dirOwner;
    bool sameParent;
    const char *want;
  } cases[] = {
    {"both parents the caller's, the directory root's", "755", "65534", "755", "65534", "755", "0", false, "EACCES"},
    {"both parents and the directory the caller's", "755", "65534", "755", "65534", "755", "65534", false, "OK"},
    {"the directory root's but writable by all", "755", "65534", "755", "65534", "777", "0", false, "OK"},
    {"the caller's directory without its write bit", "755", "65534", "755", "65534", "555", "65534", false,
     "EACCES"},
    {"in the same parent, the directory root's", "755", "65534", "", "", "755", "0", true, "OK"},
    {"the old parent not writable", "755", "0", "777", "0", "777", "65534", false, "EACCES"},
    {"the new parent not writable", "777", "0", "755", "0", "777", "65534", false, "EACCES"},
    {"a sticky old parent, the caller's directory", "1777", "0", "777", "0", "755", "65534", false, "OK"},
    {"a sticky old parent, another's directory", "1777", "0", "777", "0", "777", "0", false, "EPERM"},
  };
  node->writeVar("tmp/move.py", kMove);
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string base = "/brix/fs1/m" + std::to_string(n++);
    const std::string from = base + "/from", to = c.sameParent ? from : base + "/to";
    auto own = [](const std::string &path, const std::string &owner, const std::string &mode) {
      return " && chown " + owner + ":" + owner + " " + path + " && chmod " + mode + " " + path;
    };
    ASSERT_EQ(run("mkdir -p " + from + "/d " + to + own(from + "/d", c.dirOwner, c.dirMode) +
                  own(from, c.fromOwner, c.fromMode) + (c.sameParent ? "" : own(to, c.toOwner, c.toMode)) +
                  " && echo ok")
                .out,
              "ok\n");
    EXPECT_EQ(run(kNobody + "/usr/bin/python3 /var/brix/tmp/move.py " + from + "/d " + to + "/e").out,
              std::string(c.want) + "\n");
    const bool moved = std::string(c.want) == "OK";
    EXPECT_EQ(run("test -d " + (moved ? to + "/e" : from + "/d") + " && echo there").out, "there\n");
    // The directory's ".." names the parent it is in.
    EXPECT_EQ(run("stat -c %i " + (moved ? to + "/e/.." : from + "/d/..")).out,
              run("stat -c %i " + (moved ? to : from)).out);
  }
}

// Rounds of names made, renamed (in place, onto others, directories
// too) and used in a large directory, the round before's directory
// removed whole, so that each round's files take over the numbers of
// files and directories the kernel has just let go or still holds.
const char *kRounds = R"(import os, shutil, stat, sys
root, rounds, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
bad = []
for r in range(rounds):
    d = "%s/r%d" % (root, r)
    os.mkdir(d)
    for i in range(n):
        if i % 10 == 0:
            os.mkdir("%s/s%d" % (d, i))
        else:
            open("%s/f%d" % (d, i), "w").close()
    for i in range(n):
        try:
            if i % 10 == 0:
                os.rename("%s/s%d" % (d, i), "%s/t%d" % (d, i))
            elif i % 3 == 0 and i + 1 < n and (i + 1) % 10 != 0:
                os.rename("%s/f%d" % (d, i), "%s/f%d" % (d, i + 1))
            elif i % 3 == 1:
                os.rename("%s/f%d" % (d, i), "%s/g%d" % (d, i))
        except OSError as e:
            bad.append("rename %d: %s" % (i, e))
    for name in os.listdir(d):
        p = "%s/%s" % (d, name)
        try:
            st = os.lstat(p)
            os.chmod(p, 0o755)
            os.utime(p, None)
            if stat.S_ISREG(st.st_mode):
                os.close(os.open(p, os.O_WRONLY))
        except OSError as e:
            bad.append("%s: %s" % (p, e))
    if r > 0:
        prev = "%s/r%d" % (root, r - 1)
        try:
            shutil.rmtree(prev)
        except OSError as e:
            bad.append("rm -r %s: %s" % (prev, e))
        if os.path.exists(prev):
            bad.append("left in %s: %d" % (prev, len(os.listdir(prev))))
last = "%s/r%d" % (root, rounds - 1)
shutil.rmtree(last)
print("bad %d" % len(bad))
for b in bad[:10]:
    print(b)
)";

// Every listed name stays usable (no ENOENT from chmod, utimes or open
// of a name the listing gave, nothing left after a whole removal), the
// layer never sends the kernel a notice about a directory to the file
// that took its node id over, and no node's inode delete fails.
TEST_F(FuseNamesTest, NamesInLargeDirectoriesStayUsableRoundAfterRound)
{
  const size_t logFrom = node->hostLog().size();
  EXPECT_EQ(python("rounds.py", kRounds, "/brix/fs1 5 2000"), "bad 0\nrc 0\n");
  const std::string log = hostLogSince(logFrom);
  EXPECT_FALSE(has(log, "inode delete of a node answered")) << log.substr(0, 2000);
  EXPECT_FALSE(has(log, "writing device")) << log.substr(0, 2000);
  EXPECT_EQ(run("ls -d /brix/fs1/r* 2>/dev/null | wc -l").out, "0\n");
}

}  // namespace
