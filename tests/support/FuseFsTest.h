// The fixture of the whole-system tests of a file system mounted through
// FUSE: one node with two 128 MiB file disks (or those a test names),
// brixd started and ready, fs1 made by qxcrfs; mount() runs the mount
// helper mount.brix on /brix/fs1.
#ifndef TESTS_SUPPORT_FUSEFSTEST_H
#define TESTS_SUPPORT_FUSEFSTEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

inline bool has(const std::string &s, const std::string &what)
{
  return s.find(what) != std::string::npos;
}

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
    ASSERT_TRUE(node->start(diskArgs));
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp /brix/fs1");
    // What the administration side keeps of fs1: its options and mount
    // point, and its device.
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                                   "printf 'rw,disks=" + diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    node->exec("mknod /dev/fs1 c 239 1");
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 64M\n" + moreConfig);
    ASSERT_TRUE(startDaemon()) << console();
    RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"" + diskDescs + "\"" + createOptions);
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  }
  void TearDown() override
  {
    // No node when the set-up failed before making it.
    if (node)
    {
      node->exec("umount -l /brix/fs1");
      node->signalProcess(daemon, SIGKILL);
    }
    node.reset();
    runCommand("rm -rf " + dir);
  }

  // Starts brixd (again, after a kill: its console then shows a second
  // "brixd ready"); true once it is ready.
  bool startDaemon()
  {
    const size_t readyBefore = countOf(console(), "brixd ready");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >>/var/brix/brixd.out 2>>/var/brix/brixd.err & echo $!'");
    daemon = atoi(r.out.c_str());
    if (daemon <= 0)
      return false;
    return eventually([&] { return countOf(console(), "brixd ready") > readyBefore || kill(daemon, 0) != 0; }) &&
           countOf(console(), "brixd ready") > readyBefore;
  }
  static size_t countOf(const std::string &s, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
      n++;
    return n;
  }
  RunResult run(const std::string &line) { return node->exec("sh -c '" + line + "' 2>&1"); }
  RunResult mount(const std::string &dev)
  {
    return run("timeout 120 " + TestNode::bin("mount.brix") + " " + dev + " /brix/fs1");
  }
  std::string console() { return node->readVar("brixd.out"); }
  // Unmounts fs1 and mounts it again: "" or what failed.
  std::string remount()
  {
    RunResult r = run("timeout 60 umount /brix/fs1");
    if (r.rc != 0)
      return "umount: " + r.out;
    // The layer ends the mount once the kernel's session has gone.
    if (!eventually([&] { return !has(node->admin("mounts").out, "id "); }))
      return "still mounted: " + node->admin("mounts").out;
    r = mount("fs1");
    return r.rc != 0 ? "mount: " + r.out : "";
  }
  // Once brixd was killed: the host has run its clean-up after the daemon
  // (the module's session ends last in it), not only begun it; until then
  // a request may still find the mount as it was.
  bool daemonCleanedUp()
  {
    return eventually([&] {
      return has(node->hostLog(), "died; running its clean-up") && field(node->hook("daemon"), "session") == "-1";
    });
  }
  bool fuseMounted() { return node->exec("grep -c \" /brix/fs1 .* fuse.brix \" /proc/self/mountinfo").out != "0\n"; }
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
