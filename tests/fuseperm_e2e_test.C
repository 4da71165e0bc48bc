// The mode bits of files the kernel opens by itself on a FUSE mount: a
// FIFO's open and a UNIX socket's connect never reach the file system, so
// only the kernel's own check can refuse them.  Run by root and by uid
// 65534 on /brix/fs1 of one node, with the modes changed by chmod and
// chown in between; the regular files and directories beside them keep
// the rules they had.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Runs as root in the node.  Each line of its input names one case: KIND
// (fifo or sock) MODE (octal) UID GID CALLER ACCESS (rdonly, wronly,
// rdwr for a FIFO, connect for a socket); each line of its output is the
// case followed by what the caller got: ok or the errno's name.  The
// FIFO has a reader of root's open, so that a writer's open returns at
// once; the socket listens.  The caller is a child that takes the
// caller's uid and gid and no other group.
const char kProbe[] = R"(import errno, os, signal, socket, sys
flags = {'rdonly': os.O_RDONLY | os.O_NONBLOCK, 'wronly': os.O_WRONLY, 'rdwr': os.O_RDWR}
for n, line in enumerate(sys.stdin):
    kind, mode, uid, gid, caller, access = line.split()
    path = '/brix/fs1/t/%s%d' % (kind, n)
    keep = None
    if kind == 'fifo':
        os.mkfifo(path)
        keep = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    else:
        keep = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        keep.bind(path)
        keep.listen(4)
    os.chown(path, int(uid), int(gid))
    os.chmod(path, int(mode, 8))
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(20)
        got = 'ok'
        try:
            if caller != '0':
                os.setgroups([])
                os.setgid(int(caller))
                os.setuid(int(caller))
            if kind == 'fifo':
                os.close(os.open(path, flags[access]))
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.close()
        except OSError as e:
            got = errno.errorcode.get(e.errno, str(e.errno))
        os.write(w, got.encode())
        os._exit(0)
    os.close(w)
    got = os.read(r, 100).decode()
    os.close(r)
    os.waitpid(pid, 0)
    if kind == 'fifo':
        os.close(keep)
    else:
        keep.close()
    os.unlink(path)
    print(line.strip(), got or 'none', flush=True)
)";

class FusePermTest : public FuseMountedTest
{
 protected:
  FusePermTest() : FuseMountedTest("fuseperm") {}

  // Whether `line` (run by uid 65534) succeeds.
  bool nobodyMay(const std::string &line)
  {
    return run(kNobody + line + " >/dev/null 2>&1 && echo yes").out == "yes\n";
  }
  bool fifoOpens(const std::string &who, const std::string &flag)
  {
    return run(who + "/usr/bin/python3 -c \"import os; os.close(os.open(\\\"/brix/fs1/p\\\", os." + flag +
               "))\" 2>/dev/null && echo yes")
               .out == "yes\n";
  }
};

// What the mode grants a caller other than root with no supplementary
// group: the owner's class when it owns the file, else the group's when
// its group owns it, else the others'.
bool modeGrants(int mode, int uid, int gid, int caller, int want)
{
  const int shift = uid == caller ? 6 : gid == caller ? 3 : 0;
  return ((mode >> shift) & want) == want;
}

// Every mode and every class of owner, for root and for uid 65534: a
// FIFO opened for reading (without waiting), writing and both, a socket
// connected (which needs write).  Root may do all; uid 65534 exactly what
// its class of the mode grants, else EACCES.
TEST_F(FusePermTest, AFifoOpensAndASocketConnectsAsTheirModeSays)
{
  ASSERT_EQ(run("mkdir -m 777 /brix/fs1/t && echo ok").out, "ok\n");
  const int modes[] = {0600, 0606, 0660, 0666};
  const std::pair<int, int> owners[] = {{0, 0}, {0, 65534}, {65534, 0}};
  const std::pair<const char *, int> accesses[] = {{"fifo rdonly", 4}, {"fifo wronly", 2}, {"fifo rdwr", 6},
                                                   {"sock connect", 2}};
  std::ostringstream input;
  std::map<std::string, std::string> expected;
  for (int mode : modes)
    for (const auto &[uid, gid] : owners)
      for (int caller : {0, 65534})
        for (const auto &[what, want] : accesses)
        {
          std::istringstream w(what);
          std::string kind, access;
          w >> kind >> access;
          char m[8];
          snprintf(m, sizeof m, "%04o", mode);
          const std::string c = kind + " " + m + " " + std::to_string(uid) + " " + std::to_string(gid) + " " +
                                std::to_string(caller) + " " + access;
          input << c << "\n";
          expected[c] = caller == 0 || modeGrants(mode, uid, gid, caller, want) ? "ok" : "EACCES";
        }
  node->writeVar("probe.py", kProbe);
  node->writeVar("probe.in", input.str());
  RunResult r = node->exec("sh -c '/usr/bin/python3 /var/brix/probe.py < /var/brix/probe.in' 2>&1");
  std::map<std::string, std::string> got;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
  {
    const size_t at = line.rfind(' ');
    if (at != std::string::npos)
      got[line.substr(0, at)] = line.substr(at + 1);
  }
  ASSERT_EQ(got.size(), expected.size()) << r.out << node->hostLog();
  for (const auto &[c, want] : expected)
    EXPECT_EQ(got[c], want) << c;
  EXPECT_EQ(run("ls -A /brix/fs1/t").out, "");
}

// A chmod or chown through the mount is what the kernel enforces on the
// very next open, in both directions, without waiting for any cached
// attributes to expire: for a FIFO, a regular file and a directory.
// access(2) answers as an open would, root's included (it may read and
// write anything, execute only what some class may execute).
TEST_F(FusePermTest, AModeOrOwnerChangeHoldsAtOnce)
{
  ASSERT_EQ(run("cd /brix/fs1 && mkfifo -m 666 p && printf x > f && chmod 644 f && mkdir -m 755 d && : > d/g && "
                "echo ok")
                .out,
            "ok\n");
  const struct
  {
    std::string change;
    bool fifoRead, fifoWrite, fileRead, dirSearch;
  } steps[] = {
      {"true", true, true, true, true},
      {"chmod 600 /brix/fs1/p /brix/fs1/f && chmod 700 /brix/fs1/d", false, false, false, false},
      {"chmod 604 /brix/fs1/p /brix/fs1/f && chmod 701 /brix/fs1/d", true, false, true, true},
      {"chown 65534 /brix/fs1/p /brix/fs1/f /brix/fs1/d", true, true, true, true},
      {"chmod 066 /brix/fs1/p /brix/fs1/f && chmod 077 /brix/fs1/d", false, false, false, false},
      {"chown 0:65534 /brix/fs1/p /brix/fs1/f /brix/fs1/d", true, true, true, true},
  };
  for (const auto &s : steps)
  {
    ASSERT_EQ(run(s.change + " && echo ok").out, "ok\n") << s.change;
    EXPECT_EQ(fifoOpens(kNobody, "O_RDONLY|os.O_NONBLOCK"), s.fifoRead) << s.change;
    EXPECT_EQ(fifoOpens(kNobody, "O_RDWR"), s.fifoRead && s.fifoWrite) << s.change;
    EXPECT_EQ(nobodyMay("cat /brix/fs1/f"), s.fileRead) << s.change;
    EXPECT_EQ(nobodyMay("test -r /brix/fs1/f"), s.fileRead) << s.change;
    EXPECT_EQ(nobodyMay("stat /brix/fs1/d/g"), s.dirSearch) << s.change;
    EXPECT_TRUE(fifoOpens("", "O_RDWR")) << s.change;
  }
  // Root: no class may execute f, so neither may root; read and write it
  // may whatever the mode.
  ASSERT_EQ(run("chown 0:0 /brix/fs1/f && chmod 000 /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(run("test -r /brix/fs1/f && test -w /brix/fs1/f && cat /brix/fs1/f && echo yes").out, "xyes\n");
  EXPECT_EQ(run("test -x /brix/fs1/f || echo no").out, "no\n");
  ASSERT_EQ(run("chmod 010 /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(run("test -x /brix/fs1/f && echo yes").out, "yes\n");
  EXPECT_FALSE(nobodyMay("test -x /brix/fs1/f"));
}

// In a directory anyone may write with the sticky bit, a name goes (by
// unlink or rename) only for root, the directory's owner or the file's;
// others get EPERM and the file stays.  The kernel's own rule and the
// module's agree.
TEST_F(FusePermTest, AStickyDirectoryKeepsOthersNames)
{
  ASSERT_EQ(run("mkdir -m 1777 /brix/fs1/pub && : > /brix/fs1/pub/r && : > /brix/fs1/pub/r2 && : > /brix/fs1/pub/n && "
                "chown 65534 /brix/fs1/pub/n && echo ok")
                .out,
            "ok\n");
  const struct
  {
    std::string who, line;
    bool may;
  } cases[] = {
      {kNobody, "rm -f /brix/fs1/pub/r", false},
      {kNobody, "mv /brix/fs1/pub/r /brix/fs1/pub/r3", false},
      {kNobody, "mv /brix/fs1/pub/n /brix/fs1/pub/r2", false},
      {kNobody, "mv /brix/fs1/pub/n /brix/fs1/pub/n2", true},
      {kNobody, "rm -f /brix/fs1/pub/n2", true},
      {"", "rm -f /brix/fs1/pub/r2", true},
  };
  for (const auto &c : cases)
  {
    RunResult r = run(c.who + c.line + " 2>&1 && echo done");
    EXPECT_EQ(r.out == "done\n", c.may) << c.line << ": " << r.out;
    if (!c.may)
    {
      EXPECT_TRUE(r.contains("Operation not permitted")) << c.line << ": " << r.out;
    }
  }
  EXPECT_EQ(run("ls /brix/fs1/pub").out, "r\n");
}

// Names added to a directory by a caller other than root, for each class
// it falls in: the directory's owner, a member of its group by its own
// group or only by a supplementary one, and neither.  A create, mkdir,
// FIFO, symlink and a rename of root's file within the directory each
// succeed exactly as the class's write and search bits say; a
// supplementary group counts as the caller's own, and the others' bits
// never stand in for a group that refuses.
TEST_F(FusePermTest, NamesAreAddedAsTheDirectorysClassForTheCallerSays)
{
  const int modes[] = {0730, 0703, 0733, 0770, 0307};
  const struct
  {
    const char *name;
    std::string who;
    int shift;  // the class the caller falls in
  } callers[] = {
      {"owner", "setpriv --reuid=1000 --regid=1000 --clear-groups ", 6},
      {"own group", "setpriv --reuid=1001 --regid=5000 --clear-groups ", 3},
      {"supplementary group", "setpriv --reuid=1001 --regid=1001 --groups=5000 ", 3},
      {"other", "setpriv --reuid=1001 --regid=1001 --clear-groups ", 0},
  };
  const char *makes[] = {"touch D/f", "mkdir D/m", "mkfifo D/p", "ln -s x D/s", "mv D/r D/r2"};
  int n = 0;
  for (int mode : modes)
    for (const auto &c : callers)
    {
      const std::string dir = "/brix/fs1/a" + std::to_string(n++);
      ASSERT_EQ(run("mkdir " + dir + " && touch " + dir + "/r && chown 1000:5000 " + dir + " && chmod " +
                    std::to_string(mode / 64) +
                    std::to_string(mode / 8 % 8) + std::to_string(mode % 8) + " " + dir + " && echo ok")
                    .out,
                "ok\n");
      const bool may = ((mode >> c.shift) & 3) == 3;
      for (std::string make : makes)
      {
        for (size_t at = make.find('D'); at != std::string::npos; at = make.find('D'))
          make.replace(at, 1, dir);
        RunResult r = run(c.who + make + " 2>&1 && echo done");
        EXPECT_EQ(r.out == "done\n", may) << std::oct << mode << " " << c.name << ": " << make << ": " << r.out;
      }
    }
}

}  // namespace
