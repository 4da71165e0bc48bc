// The fixture of the whole-system tests of a file system mounted through
// FUSE: one node with two 128 MiB file disks (or those a test names),
// brixd started and ready, fs1 made by qxcrfs; mount() runs the mount
// helper mount.brix on /brix/fs1.
#ifndef TESTS_SUPPORT_FUSEFSTEST_H
#define TESTS_SUPPORT_FUSEFSTEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

inline bool has(const std::string &s, const std::string &what)
{
  return s.find(what) != std::string::npos;
}

// The free-space figures of a mounted fs1 in one state (FuseFsTest::figures).
struct Figures
{
  long long statfsFree = -1;  // statfs free blocks
  long long dfAvailKB = -1;   // df's available KB
  long long fullKB = -1;      // qxdf's pool total free KB in full blocks
  long long fragKB = -1;      // qxdf's pool total free KB in fragments

  bool operator==(const Figures &) const = default;
  // The same free blocks; the fragments within a few subblocks (the
  // unmount's and the replay's own metadata writes may take or give one).
  bool sameBlocks(const Figures &o) const
  {
    return statfsFree == o.statfsFree && dfAvailKB == o.dfAvailKB && fullKB == o.fullKB &&
           llabs(fragKB - o.fragKB) <= 4 * 8;
  }
  std::string text() const
  {
    std::ostringstream s;
    s << "statfs free " << statfsFree << " blocks, df available " << dfAvailKB << " KB, qxdf free " << fullKB
      << " KB in full blocks and " << fragKB << " KB in fragments";
    return s.str();
  }
};

class FuseFsTest : public ::testing::Test
{
 protected:
  static const long long kDiskBytes = 128LL << 20;

  // tag: names the node and the test's folder of disk files; each disk
  // file has diskBytesArg bytes.
  explicit FuseFsTest(const std::string &tagArg, long long diskBytesArg = kDiskBytes)
      : tag(tagArg), diskBytes(diskBytesArg)
  {
  }

  void SetUp() override
  {
    dir = "/tmp/kova-" + tag + "-" + std::to_string(getpid());
    runCommand("rm -rf " + dir + " && mkdir -p " + dir);
    std::string diskArgs;
    for (const std::string &d : diskFiles)
    {
      std::string path = dir + "/" + d;
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, diskBytes), 0);
      close(fd);
      diskArgs += (diskArgs.empty() ? "--disk " : " --disk ") + path;
    }
    node = std::make_unique<TestNode>(tag);
    ASSERT_TRUE(startNode(*node, diskArgs));
    ASSERT_TRUE(startDaemon()) << console();
    RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"" + diskDescs + "\"" + createOptions);
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  }
  void TearDown() override
  {
    // No node when the set-up failed before making it.
    if (node)
    {
      if (syslogPid > 0)
        node->signalProcess(syslogPid, SIGKILL);
      node->exec("umount -l /brix/fs1");
      node->signalProcess(daemon, SIGKILL);
    }
    node.reset();
    runCommand("rm -rf " + dir);
  }

  // Starts node n with the launcher's disk options and its host, and
  // gives it what the administration side keeps of fs1 (its options and
  // mount point, its device) and this fixture's configuration; false when
  // the node or its host did not start.
  bool startNode(TestNode &n, const std::string &diskArgs)
  {
    if (!n.start(diskArgs) || !n.startHost())
      return false;
    n.exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp /brix/fs1");
    setRepositoryOptions(n, "");
    n.exec("mknod /dev/fs1 c 239 1");
    n.writeVar("etc/brix.cfg", configText());
    return true;
  }
  // The daemon's configuration file as this fixture writes it.
  std::string configText() const { return "clustertype single\npagepool 64M\n" + moreConfig; }
  // What the administration side gives node n for fs1 from now on: its
  // options "rw," followed by `more` (each option with its comma) and the
  // disks, and its mount point.
  void setRepositoryOptions(TestNode &n, const std::string &more)
  {
    n.writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = on1long ] && exec /opt/brix/bin/bxcommon-on1long \"$@\"\n"
                               "[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                               "printf 'rw," + more + "disks=" + diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    n.exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
  }
  // Starts brixd (again, after a kill: its console then shows a second
  // "brixd ready"); true once it is ready.
  bool startDaemon() { return startDaemonOn(*node, &daemon); }
  // The same on node n, whose daemon's pid goes to *pidP.
  static bool startDaemonOn(TestNode &n, int *pidP)
  {
    auto ready = [&] { return countOf(n.readVar("brixd.out"), "brixd ready"); };
    const size_t readyBefore = ready();
    RunResult r = n.exec("sh -c 'setsid " + TestNode::bin("brixd") +
                         " >>/var/brix/brixd.out 2>>/var/brix/brixd.err & echo $!'");
    const int pid = *pidP = atoi(r.out.c_str());
    if (pid <= 0)
      return false;
    return eventually([&] { return ready() > readyBefore || kill(pid, 0) != 0; }) && ready() > readyBefore;
  }
  static size_t countOf(const std::string &s, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
      n++;
    return n;
  }
  // The line run by a shell inside the node; no shell outside to start
  // it unless the line has a quote that the outer one would take apart.
  RunResult run(const std::string &line)
  {
    if (line.find('\'') == std::string::npos)
      return node->execArgv({"sh", "-c", line});
    return node->exec("sh -c '" + line + "' 2>&1");
  }
  // libfuse's low-level passthrough example PROGRAM mounted over the
  // folder src on /var/brix/pt: true once it is mounted.  It keeps a
  // descriptor for every node the kernel knows: as many as the system
  // allows.  options: more of its mount options (",xattr" serves the
  // extended attributes).
  bool mountPassthrough(const std::string &program, const std::string &src, const std::string &options = "")
  {
    return run("mkdir -p " + src + " /var/brix/pt && { ulimit -n 1048576 2>/dev/null || ulimit -n $(ulimit -Hn); } && " +
               program + " -o source=" + src + options + " /var/brix/pt").rc == 0 &&
           eventually([&] { return run("grep -c \" /var/brix/pt \" /proc/self/mountinfo").out == "1\n"; });
  }
  // One figure of statfs on the mount, as `stat -f -c FMT` names it (%b
  // blocks, %f free, %a available, %c inodes, %d free inodes, %S block
  // size, %l name length); -1 when statfs fails.
  long long space(const char *fmt)
  {
    struct statvfs s = {};
    if (!node->statfsIn("/brix/fs1", &s))
      return -1;
    switch (fmt[0] == '%' ? fmt[1] : '\0')
    {
      case 'b': return static_cast<long long>(s.f_blocks);
      case 'f': return static_cast<long long>(s.f_bfree);
      case 'a': return static_cast<long long>(s.f_bavail);
      case 'c': return static_cast<long long>(s.f_files);
      case 'd': return static_cast<long long>(s.f_ffree);
      case 'S': return static_cast<long long>(s.f_frsize);
      case 'l': return static_cast<long long>(s.f_namemax);
      default: ADD_FAILURE() << "no statfs figure " << fmt; return -1;
    }
  }
  RunResult mount(const std::string &dev)
  {
    return run("timeout 120 " + TestNode::bin("mount.brix") + " " + dev + " /brix/fs1");
  }
  std::string console() { return node->readVar("brixd.out"); }
  // The daemon's test command "msgtool debug test WORDS", done once the
  // console shows one more `answer` line than before: msgtool only queues
  // the command, which a thread of the daemon's own runs later, so the
  // next step (or the next command) could otherwise come first.  rc 1
  // when the answer never came.
  RunResult debugTest(const std::string &words, const std::string &answer)
  {
    const size_t before = countOf(console(), answer);
    RunResult r = run("timeout 60 " + TestNode::bin("msgtool") + " debug test " + words + " 2>&1");
    if (r.rc == 0 && !eventually([&] { return countOf(console(), answer) > before; }))
      r.rc = 1;
    return r;
  }
  // Unmounts fs1 and mounts it again, with nothing of it cached: "" or
  // what failed.  The test program depends on debugcmdtool.
  std::string remount()
  {
    const std::string down = unmount();
    if (!down.empty())
      return down;
    RunResult r = mount("fs1");
    return r.rc != 0 ? "mount: " + r.out : "";
  }
  // Unmounts fs1 and waits until the daemon has closed it: "" or what
  // failed.  The test program depends on debugcmdtool.
  std::string unmount()
  {
    RunResult r = run("timeout 60 umount /brix/fs1");
    if (r.rc != 0)
      return "umount: " + r.out;
    // The layer ends the mount once the kernel's session has gone.
    if (!eventually([&] { return !has(node->admin("mounts").out, "id "); }))
      return "still mounted: " + node->admin("mounts").out;
    // The daemon closes the file system when its last use ends, which may
    // be another thread's after the unmount: a mount before then takes
    // the file system as it is, its cache with it.
    std::string stripe;
    if (!eventually([&] {
          stripe = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
          const size_t at = stripe.find("State of StripeGroup \"fs1\"");
          if (at == std::string::npos)
            return false;
          const size_t end = stripe.find("State of StripeGroup", at + 1);
          return has(stripe.substr(at, end == std::string::npos ? std::string::npos : end - at),
                     "Stripe group is closed");
        }))
      return "still open: " + stripe;
    return "";
  }
  // Once brixd was killed: the host has run its clean-up after the daemon
  // (the module's session ends last in it), not only begun it; until then
  // a request may still find the mount as it was.  The host counts a
  // clean-up once it has ended: every death the running host logged (the
  // log goes on from earlier hosts of the node) has its count.
  bool daemonCleanedUp()
  {
    return eventually([&] {
      const std::string log = node->hostLog();
      const size_t ready = log.rfind("cxihost: ready");
      const size_t died = countOf(ready == std::string::npos ? log : log.substr(ready), "died; running its clean-up");
      return died > 0 && atol(node->status("cleanups").c_str()) >= static_cast<long>(died);
    });
  }
  // The daemon killed, its mount dropped and a new daemon mounting fs1.
  void killAndRemount()
  {
    node->signalProcess(daemon, SIGKILL);
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
    run("umount -l /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
    ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  }
  // The pool's summary file made by the manager (TestNode.h).
  bool summaryFileMade() { return node->summaryFileMade(); }
  // The subblocks waiting on fs1's deallocation queues, -1 when the dump
  // shows no queue.  The test program depends on debugcmdtool.
  long long freesQueued()
  {
    const std::string out = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump dealloc").out;
    long long queued = -1;
    for (size_t at = out.find(" qSub "); at != std::string::npos; at = out.find(" qSub ", at + 1))
      queued = (queued < 0 ? 0 : queued) + atoll(out.c_str() + at + 6);
    return queued;
  }
  // How many free data subblocks this node has taken or given since its
  // last report to the allocation manager: statfs counts them on top of
  // the manager's totals, the manager's figures (its summary file among
  // them) do not hold them yet.  -1 when the dump shows no allocation
  // set.  The test program depends on debugcmdtool.
  long long unreportedDataChange()
  {
    const std::string out = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump alloc").out;
    const std::string key = "  total free data ";
    const size_t at = out.find(key);
    const size_t plus = at == std::string::npos ? at : out.find('+', at + key.size());
    return plus == std::string::npos ? -1 : llabs(atoll(out.c_str() + plus + 1));
  }
  // The node's system log (its private /dev/log) goes to
  // /var/brix/syslog.txt from now on, until the test ends.
  void captureSyslog()
  {
    node->writeVar("syslog.py", "import socket\ns = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                "s.bind('/dev/log')\nf = open('/var/brix/syslog.txt', 'ab', 0)\n"
                                "while True:\n    f.write(s.recv(8192) + b'\\n')\n");
    RunResult r = node->exec("sh -c 'rm -f /dev/log; setsid python3 /var/brix/syslog.py >/dev/null 2>&1 & echo $!'");
    syslogPid = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] { return node->exec("test -S /dev/log && echo yes").contains("yes"); }));
  }
  // statfs, df and qxdf of fs1 now.  The test program depends on qxdf.
  // qxdf's count of free inodes, -1 when not shown.
  long long freeInodes()
  {
    const std::string q = run("timeout 60 " + TestNode::bin("qxdf") + " fs1 -F").out;
    const size_t at = q.find("free inodes: ");
    return at == std::string::npos ? -1 : atoll(q.c_str() + at + 13);
  }
  Figures figures()
  {
    Figures f;
    f.statfsFree = space("%f");
    // df's fourth column of its second line: the available KB.
    f.dfAvailKB = atoll(run("df -k /brix/fs1 | sed -n 2p | tr -s \" \" | cut -d\" \" -f4").out.c_str());
    const std::string q = run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out;
    const size_t at = q.find("(pool total)");
    long long totalKB = 0;
    if (at != std::string::npos &&
        sscanf(q.c_str() + at, "(pool total) %lld %lld (%*[^)]) %lld", &totalKB, &f.fullKB, &f.fragKB) != 3)
      f.fullKB = f.fragKB = -1;
    return f;
  }
  // Waits until statfs and qxdf agree on the free space in full blocks and
  // show the same figures three times running, over the daemon's sync of
  // every second (deallocations and the maps' reports to the manager lag
  // behind the files' closes), with no free left queued: "" or what was
  // shown last.  A free may wait on the queue for the maps' sync of once a
  // minute (a removed file's blocks, say), and the figures hold still
  // meanwhile; an unmount applies it, so figures read before that are not
  // yet those a mount again shows (one block more when the free was the
  // last taken subblock of its block).
  // The test program depends on debugcmdtool and qxdf.
  std::string settle(Figures *fP)
  {
    const long long blockKB = space("%S") / 1024;
    Figures last, before, shown;
    long long queued = -1;
    const bool ok = eventually(
        [&] {
          // The queue first: figures read after it showed empty count every
          // free queued before.
          queued = freesQueued();
          Figures now = figures();
          const bool agree = queued == 0 && now.statfsFree > 0 && now.statfsFree * blockKB == now.fullKB &&
                             now.dfAvailKB == now.fullKB && now == last && now == before;
          before = queued == 0 ? last : Figures();
          last = queued == 0 ? now : Figures();
          shown = now;
          return agree;
        },
        std::chrono::milliseconds(150000));
    *fP = shown;
    return ok ? "" : shown.text() + ", " + std::to_string(queued) + " subblocks queued";
  }

  bool fuseMounted() { return node->exec("grep -c \" /brix/fs1 .* fuse.brix \" /proc/self/mountinfo").out != "0\n"; }
  // Starts a process that holds FILE open for reading and has DIR as its
  // current directory, as a user's shell and program keep them across
  // what a test does to the mount; false when it did not get there.
  bool startKeeper(const std::string &file, const std::string &dir)
  {
    node->writeVar("tmp/keep.py",
                   "import os, sys, time\n"
                   "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                   "os.chdir(sys.argv[2])\n"
                   "ops = {'read': lambda: os.pread(fd, 5, 0).decode(),\n"
                   "       'fstat': lambda: os.fstat(fd).st_size,\n"
                   "       'blocks': lambda: os.fstat(fd).st_blocks,\n"
                   "       'mode': lambda: '%o' % (os.fstat(fd).st_mode & 0o7777),\n"
                   "       'links': lambda: os.fstat(fd).st_nlink,\n"
                   "       'stat': lambda: os.stat('.').st_ino,\n"
                   "       'dlinks': lambda: os.stat('.').st_nlink,\n"
                   "       'list': lambda: ' '.join(sorted(os.listdir('.'))),\n"
                   "       'cwd': os.getcwd}\n"
                   "open('/var/brix/tmp/keep.opened', 'w').close()\n"
                   "n = 1\n"
                   "while True:\n"
                   "    ask = '/var/brix/tmp/keep.ask%d' % n\n"
                   "    while not os.path.exists(ask):\n"
                   "        time.sleep(0.02)\n"
                   "    words = open(ask).read().split()\n"
                   "    if words == ['end']:\n"
                   "        break\n"
                   "    out = []\n"
                   "    for w in words:\n"
                   "        try:\n"
                   "            out.append(str(ops[w]()))\n"
                   "        except OSError as e:\n"
                   "            out.append(e.strerror)\n"
                   "    open('/var/brix/tmp/keep.tmp', 'w').write(','.join(out))\n"
                   "    os.rename('/var/brix/tmp/keep.tmp', '/var/brix/tmp/keep.ans%d' % n)\n"
                   "    n += 1\n"
                   "os.close(fd)\n"
                   "os.chdir('/')\n"
                   "open('/var/brix/tmp/keep.ended', 'w').close()\n");
    keeperAsks = 0;
    run("rm -f /var/brix/tmp/keep.[aeo]*; setsid python3 /var/brix/tmp/keep.py " + file + " " + dir +
        " > /dev/null 2>&1 < /dev/null &");
    return eventually([&] { return run("test -e /var/brix/tmp/keep.opened && echo y").out == "y\n"; });
  }
  // What the kept descriptor and directory show, one answer per word of
  // ops, comma-separated (an error's text where the call failed): read
  // (the file's first 5 bytes), fstat, blocks, mode, links (the file's
  // size, 512-byte blocks, permission bits in octal and link count), stat
  // and dlinks (the directory's inode number and link count), list (the
  // directory's names, sorted), cwd (the path getcwd gives).  "end"
  // closes the descriptor and ends the process; "" once it has ended.
  std::string ask(const std::string &ops)
  {
    const std::string n = std::to_string(++keeperAsks);
    node->writeVar("tmp/keep.next", ops);
    run("mv /var/brix/tmp/keep.next /var/brix/tmp/keep.ask" + n);
    const std::string done = ops == "end" ? "tmp/keep.ended" : "tmp/keep.ans" + n;
    if (!eventually([&] { return run("test -e /var/brix/" + done + " && echo y").out == "y\n"; }))
      return "no answer";
    return ops == "end" ? "" : node->readVar(done);
  }
  // The notifications the layer's notifier sent, from the host's list of
  // mounts.
  static long notified(const std::string &mounts)
  {
    size_t at = mounts.find(" sent ");
    return at == std::string::npos ? -1 : atol(mounts.c_str() + at + 6);
  }
  // The names the notifier has had the kernel forget or let expire so
  // far (cxiadm mounts).
  long entriesForgotten()
  {
    std::string s = node->admin("mounts").out;
    size_t at = s.find(" entries ");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 9);
  }
  // The notifier has sent or given up everything queued so far.
  bool notifierIdle()
  {
    const std::string s = node->admin("mounts").out;
    const size_t at = s.find("notifier: queued ");
    if (at == std::string::npos)
      return false;
    long queued = 0, sent = 0, failed = 0;
    return sscanf(s.c_str() + at, "notifier: queued %ld sent %ld failed %ld", &queued, &sent, &failed) == 3 &&
           queued == sent + failed;
  }
  // The calls of one operation in the daemon's dump of the VFS call
  // statistics (0 when it has none yet), or -1 when the dump failed.
  long vfsCalls(const std::string &op)
  {
    RunResult r = node->exec("sh -c 'timeout 60 " + TestNode::bin("debugcmdtool") + " dump vfsstats 2>&1'");
    if (r.rc != 0 || !has(r.out, "vfs statistics currently enabled"))
      return -1;
    std::istringstream in(r.out);
    std::string name;
    for (std::string line; std::getline(in, line);)
    {
      std::istringstream l(line);
      long calls = 0;
      if (l >> name >> calls && name == op)
        return calls;
    }
    return 0;
  }
  // The module's inode fetches and lookups sent to the daemon so far.
  std::string requestCounts()
  {
    std::string s = node->hook("lk stats");
    return "fetch " + field(s, "fetch") + " lookup " + field(s, "lookup");
  }

  std::string tag;
  long long diskBytes;
  std::vector<std::string> diskFiles{"d1", "d2"};  // the node's file disks
  std::string diskDescs = "d1:file;d2:file";        // qxcrfs's disk descriptors of them
  std::string createOptions;  // more options of qxcrfs, each after a space
  std::string moreConfig;     // more lines of brix.cfg, each with its newline
  std::string dir;
  std::unique_ptr<TestNode> node;
  int daemon = -1;
  int keeperAsks = 0;
  int syslogPid = 0;  // the system log's reader, captureSyslog
};

// The same with fs1 mounted on /brix/fs1 before each test.
class FuseMountedTest : public FuseFsTest
{
 protected:
  using FuseFsTest::FuseFsTest;

  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  }
};

#endif
