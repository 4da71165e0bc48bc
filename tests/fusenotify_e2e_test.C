// The layer's notifier on a mount through FUSE, with the real daemon: a
// notification the kernel keeps waiting holds up no request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseNotifyTest : public FuseFsTest
{
 protected:
  FuseNotifyTest() : FuseFsTest("fusenotify") {}

  // The host's admin request from inside the node, given up after a while
  // rather than waited for without end.
  RunResult adminWithin(const std::string &request)
  {
    return node->exec("timeout 20 " + TestNode::bin("cxiadm") + " " + request);
  }
  // The host's waits for delivery so far (every mount's).
  long waited()
  {
    RunResult r = adminWithin("mounts");
    size_t at = r.out.find(" waited ");
    return r.rc != 0 || at == std::string::npos ? -1 : atol(r.out.c_str() + at + 8);
  }
  // The notices begun so far (every mount's), sent to the kernel from
  // the caller's thread or queued for the notifier.
  long queued()
  {
    RunResult r = adminWithin("mounts");
    size_t at = r.out.find("notifier: queued ");
    return r.rc != 0 || at == std::string::npos ? -1 : atol(r.out.c_str() + at + 17);
  }
  long sending()
  {
    RunResult r = adminWithin("mounts");
    size_t at = r.out.find(" sending ");
    return r.rc != 0 || at == std::string::npos ? -1 : atol(r.out.c_str() + at + 9);
  }
  // A row of a link-count table: `step` run n times ($i from 1), each
  // followed by a stat of `shown`, whose counts go from firstShown by
  // `by`, with at most `notices` notices begun a request (and `slack` in
  // all for what else comes).
  struct CountStep
  {
    const char *what, *step, *shown;
    int firstShown, by;
    int notices;
  };
  void runCountSteps(const std::vector<CountStep> &steps, int n, int slack)
  {
    for (const CountStep &s : steps)
    {
      std::string want;
      for (int i = 0; i < n; i++)
        want += std::to_string(s.firstShown + i * s.by) + "\n";
      const long before = queued();
      RunResult r = run("for i in $(seq 1 " + std::to_string(n) + "); do " + s.step + " && stat -c %h " + s.shown +
                        " || break; done");
      const long after = queued();
      EXPECT_EQ(r.out, want) << s.what << "\n" << node->hostLog();
      ASSERT_GE(before, 0);
      // Told twice, the link counts would reach past it.
      EXPECT_LE(after - before, s.notices * n + slack)
          << s.what << ": notices for " << n << " requests\n" << adminWithin("mounts").out;
    }
  }
};

// The kernel keeps the notifier's write of a name of directory d to forget
// waiting for d's lock, which a create in d held in the layer has.  While
// it waits, requests that take the mount's lock (the list of mounts, a
// create in another directory, stats) are served; once the create goes on,
// the notification goes too.
TEST_F(FuseNotifyTest, ANotificationKeptWaitingHoldsUpNoRequest)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d /brix/fs1/e && echo ok").out, "ok\n");
  const std::string dirIno = run("stat -c %i /brix/fs1/d").out;
  ASSERT_FALSE(dirIno.empty());
  ASSERT_EQ(adminWithin("vfstest hold y").rc, 0);
  run("cd /brix/fs1/d && { sh -c \"echo > y && echo made > /var/brix/tmp/made\" >/dev/null 2>&1 & }");
  ASSERT_TRUE(eventually([&] { return has(adminWithin("vfstest held").out, "held 1"); }))
      << adminWithin("vfstest held").out;
  ASSERT_EQ(adminWithin("vfstest forget 1 " + dirIno.substr(0, dirIno.size() - 1) + " x").rc, 0);
  const bool waiting = eventually([&] { return sending() == 1; });
  EXPECT_TRUE(waiting) << "the list of mounts waited for the notifier's write\n" << node->hostLog();
  if (waiting)
  {
    EXPECT_EQ(adminWithin("mounts").rc, 0);
    EXPECT_EQ(run("timeout 20 sh -c \"echo > /brix/fs1/e/z && stat -c %F /brix/fs1/e/z /brix/fs1\"").out,
              "regular file\ndirectory\n");
    EXPECT_EQ(sending(), 1);
  }
  EXPECT_EQ(adminWithin("vfstest release").rc, 0);
  EXPECT_TRUE(eventually([&] { return has(node->readVar("tmp/made"), "made"); })) << node->hostLog();
  EXPECT_TRUE(eventually([&] { return sending() == 0; })) << adminWithin("mounts").out;
  EXPECT_EQ(run("ls /brix/fs1/d").out, "y\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// While the kernel keeps the notifier's write waiting (as above), the
// namespace requests in another directory that change link counts are
// answered: a mkdir's and an rmdir's parent, a link's and a remove's
// file, the directories a directory moves between.  The change of a file
// the request names needs no wait for the notices queued before it (the
// answer tells the kernel), and every stat sees the new count.
TEST_F(FuseNotifyTest, LinkCountChangesOfARequestWaitForNoNoticeQueuedBefore)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d /brix/fs1/e && echo > /brix/fs1/e/z && echo ok").out, "ok\n");
  const std::string dirIno = run("stat -c %i /brix/fs1/d").out;
  ASSERT_FALSE(dirIno.empty());
  ASSERT_EQ(adminWithin("vfstest hold y").rc, 0);
  run("cd /brix/fs1/d && { sh -c \"echo > y && echo made > /var/brix/tmp/made\" >/dev/null 2>&1 & }");
  ASSERT_TRUE(eventually([&] { return has(adminWithin("vfstest held").out, "held 1"); }))
      << adminWithin("vfstest held").out;
  ASSERT_EQ(adminWithin("vfstest forget 1 " + dirIno.substr(0, dirIno.size() - 1) + " x").rc, 0);
  const bool waiting = eventually([&] { return sending() == 1; });
  EXPECT_TRUE(waiting) << node->hostLog();
  if (waiting)
  {
    // A wait of the host's own (a file flushed meanwhile refreshes the
    // kernel's copy) may fall into a round: one round of three without.
    long waits = -1;
    for (int round = 0; round < 3 && waits != 0; round++)
    {
      const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
      const std::string steps = "cd /brix/fs1/e && mkdir " + a + " " + b + " && stat -c %h . && ln z z2 && " +
                                "stat -c %h z && mv " + a + " " + b + "/ && stat -c %h . " + b + " && rm z2 && " +
                                "stat -c %h z && rmdir " + b + "/" + a + " && stat -c %h " + b + " && rmdir " + b +
                                " && stat -c %h .";
      const long before = waited();
      RunResult r = run("timeout 20 sh -c \"" + steps + "\"");
      EXPECT_EQ(r.rc, 0) << r.out << node->hostLog();
      EXPECT_EQ(r.out, "4\n2\n3\n3\n1\n2\n2\n");
      if (r.rc != 0)
        break;
      waits = waited() - before;
    }
    EXPECT_EQ(waits, 0) << "a request waited for the notices queued before its change\n"
                        << adminWithin("mounts").out;
    EXPECT_EQ(sending(), 1);
  }
  EXPECT_EQ(adminWithin("vfstest release").rc, 0);
  EXPECT_TRUE(eventually([&] { return has(node->readVar("tmp/made"), "made"); })) << node->hostLog();
  EXPECT_TRUE(eventually([&] { return sending() == 0; })) << adminWithin("mounts").out;
  EXPECT_EQ(run("ls /brix/fs1/d /brix/fs1/e").out, "/brix/fs1/d:\ny\n\n/brix/fs1/e:\nz\n");
  EXPECT_EQ(run("stat -c %h /brix/fs1/e /brix/fs1/e/z").out, "2\n1\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A namespace request's changes of the files it names are the kernel's
// to learn from the answer: each change tells the kernel to drop the
// node's attributes at most once, before the answer, and queues nothing
// for the notifier.  Every stat after a mkdir, an rmdir, a link or a
// remove sees the new link count, and the notices stay at most near one
// per change: a mkdir's parent, the two parents of a directory moved (and
// its name found in the old one, which the new one may not be open to),
// an rmdir's parent and directory, a link's or a remove's file (a
// directory's new block now and then adds one).
TEST_F(FuseNotifyTest, ANamespaceRequestTellsTheKernelOfEachOwnChangeOnce)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/p /brix/fs1/q && echo > /brix/fs1/z && stat -c %h /brix/fs1/p").out, "2\n");
  const int n = 40;
  // Notices a request at most: the link counts it changes, and names to
  // forget.
  runCountSteps({
                  {"mkdir", "mkdir /brix/fs1/p/d$i", "/brix/fs1/p", 3, 1, 1},
                  {"move", "mv /brix/fs1/p/d$i /brix/fs1/q/", "/brix/fs1/q", 3, 1, 3},
                  {"rmdir", "rmdir /brix/fs1/q/d$i", "/brix/fs1/q", n + 1, -1, 2},
                  {"link", "ln /brix/fs1/z /brix/fs1/p/z$i", "/brix/fs1/z", 2, 1, 1},
                  {"remove", "rm /brix/fs1/p/z$i", "/brix/fs1/z", n, -1, 1},
                },
                n, n / 2);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// The directories a mkdir, an rmdir or a move of a directory changes the
// link count of, still linked, are the answer's for the kernel to drop:
// the kernel is sent no notice of them (each one had it ask for the
// directory's attributes again at the next name looked up in it).  A
// stat after each request still sees the new count, an rmdir's own
// directory is still told (its last link gone), and so is the name a
// move takes from the directory it leaves.
TEST_F(FuseNotifyTest, TheDirectoriesARequestNamesAreLeftToItsAnswer)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/p /brix/fs1/q && stat -c %h /brix/fs1/p").out, "2\n");
  const int n = 40;
  // A directory's new block now and then adds a notice.
  runCountSteps({
                  {"mkdir", "mkdir /brix/fs1/p/d$i", "/brix/fs1/p", 3, 1, 0},
                  {"move", "mv /brix/fs1/p/d$i /brix/fs1/q/", "/brix/fs1/q", 3, 1, 1},
                  {"rmdir", "rmdir /brix/fs1/q/d$i", "/brix/fs1/q", n + 1, -1, 1},
                },
                n, n / 4);
  EXPECT_EQ(run("stat -c %h /brix/fs1/p /brix/fs1/q").out, "2\n2\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A file cache far smaller than the directories made: each new directory's
// inode is written, which refreshes the kernel's size of it, and the
// directory leaves the cache, which makes the kernel forget it and its
// name.  Of a directory the kernel keeps no pages, so the refresh tells
// it the attributes alone, from the caller's thread: with the parent's
// link count and the leave (its attributes, the node, its name), about
// four and a half notices a directory, five and a half with the refresh
// told twice, six and a half with the parent's count told twice too.
// Each directory made is seen, and its parent's count.
class FuseNotifySmallCacheTest : public FuseNotifyTest
{
 protected:
  FuseNotifySmallCacheTest() { moreConfig = "maxFilesToCache 50\n"; }
};

TEST_F(FuseNotifySmallCacheTest, ADirectoryTheKernelKeepsNoPagesOfIsToldItsAttributesOnce)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const int n = 400;
  ASSERT_TRUE(node->writeVar("mk.py", "import os, sys\nd = '/brix/fs1/p'\nos.mkdir(d)\n"
                                      "for i in range(" + std::to_string(n) + "):\n"
                                      "    os.mkdir(d + '/d%d' % i)\n"
                                      "print(os.stat(d).st_nlink, len(os.listdir(d)))\n"));
  const long before = queued();
  RunResult r = run("python3 /var/brix/mk.py");
  const long after = queued();
  EXPECT_EQ(r.out, std::to_string(n + 2) + " " + std::to_string(n) + "\n") << node->hostLog();
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, n * 5) << "notices for " << n << " directories\n" << adminWithin("mounts").out;
  EXPECT_EQ(run("stat -c %h /brix/fs1/p/d7 /brix/fs1/p/d" + std::to_string(n - 1)).out, "2\n2\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// Every worker of the mount leaves while the kernel still has it (as when
// they give up on an error), one of them with a create unanswered, and the
// notifier's write waits for the directory the create holds.  The mount
// still ends: the kernel's connection is ended, which ends the create and
// the notifier's write, and fs1 mounts again.
TEST_F(FuseNotifyTest, AMountWhoseWorkersQuitEndsWhileANotificationWaits)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d /brix/fs1/e && echo ok").out, "ok\n");
  const std::string dirIno = run("stat -c %i /brix/fs1/d").out;
  ASSERT_FALSE(dirIno.empty());
  ASSERT_EQ(adminWithin("vfstest hold y").rc, 0);
  run("{ sh -c \"echo > /brix/fs1/d/y; echo \\$? > /var/brix/tmp/made\" >/dev/null 2>&1 & }");
  ASSERT_TRUE(eventually([&] { return has(adminWithin("vfstest held").out, "held 1"); }))
      << adminWithin("vfstest held").out;
  ASSERT_EQ(adminWithin("vfstest forget 1 " + dirIno.substr(0, dirIno.size() - 1) + " x").rc, 0);
  ASSERT_TRUE(eventually([&] { return sending() == 1; })) << adminWithin("mounts").out;

  ASSERT_EQ(adminWithin("vfstest quit").rc, 0);
  // The worker still reading leaves at the next request it reads.
  const bool ended = eventually([&] {
    run("{ timeout 20 stat /brix/fs1/e >/dev/null 2>&1 & }");
    return !has(adminWithin("mounts").out, "id ");
  });
  EXPECT_TRUE(ended) << adminWithin("mounts").out << node->hostLog();
  if (!ended)
    return;
  EXPECT_TRUE(eventually([&] { return sending() == 0; })) << adminWithin("mounts").out;
  EXPECT_TRUE(eventually([&] { return node->readVar("tmp/made") != ""; }));
  EXPECT_NE(node->readVar("tmp/made"), "0\n");
  EXPECT_FALSE(fuseMounted());
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_EQ(run("ls /brix/fs1").out, "d\ne\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// Two file systems mounted: fs1 on d1 and d2, fs2 on d3.
class FuseNotifyTwoMountsTest : public FuseNotifyTest
{
 protected:
  FuseNotifyTwoMountsTest() { diskFiles.push_back("d3"); }

  void SetUp() override
  {
    FuseNotifyTest::SetUp();
    if (HasFatalFailure())
      return;
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n"
                                   "[ \"$2\" = fs1 ] && printf 'rw,disks=" + diskDescs +
                                       "\\n/brix/fs1\\n' && exit 0\n"
                                       "[ \"$2\" = fs2 ] && printf 'rw,disks=d3:file\\n/brix/fs2\\n' && exit 0\n"
                                       "exit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    node->exec("sh -c 'mknod /dev/fs2 c 239 2 && mkdir -p /brix/fs2'");
    RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs2 -d \"d3:file\"");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
    r = run("timeout 120 " + TestNode::bin("mount.brix") + " fs2 /brix/fs2");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  }
  void TearDown() override
  {
    if (node)
      node->exec("umount -l /brix/fs2");
    FuseNotifyTest::TearDown();
  }
  // The notifications done so far, sent or refused by the kernel.
  long done()
  {
    std::string s = adminWithin("mounts").out;
    size_t at = s.find(" failed ");
    return notified(s) < 0 || at == std::string::npos ? -1 : notified(s) + atol(s.c_str() + at + 8);
  }
};

// Each mount has its own notifier: while the kernel keeps a write on fs1
// waiting (for the lock of a directory a held create has), fs2's
// notifications go.
TEST_F(FuseNotifyTwoMountsTest, AWriteKeptWaitingOnOneMountDelaysNoOtherMount)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d /brix/fs2/e && echo ok").out, "ok\n");
  const std::string dirIno = run("stat -c %i /brix/fs1/d").out;
  const std::string otherIno = run("stat -c %i /brix/fs2/e").out;
  ASSERT_FALSE(dirIno.empty());
  ASSERT_FALSE(otherIno.empty());
  ASSERT_EQ(adminWithin("vfstest hold y").rc, 0);
  run("{ sh -c \"echo > /brix/fs1/d/y && echo made > /var/brix/tmp/made\" >/dev/null 2>&1 & }");
  ASSERT_TRUE(eventually([&] { return has(adminWithin("vfstest held").out, "held 1"); }))
      << adminWithin("vfstest held").out;
  ASSERT_EQ(adminWithin("vfstest forget 1 " + dirIno.substr(0, dirIno.size() - 1) + " x").rc, 0);
  ASSERT_TRUE(eventually([&] { return sending() == 1; })) << adminWithin("mounts").out;

  const long before = done();
  ASSERT_GE(before, 0);
  EXPECT_EQ(adminWithin("vfstest forget 2 " + otherIno.substr(0, otherIno.size() - 1) + " z").rc, 0);
  EXPECT_TRUE(eventually([&] { return done() > before; })) << adminWithin("mounts").out;
  EXPECT_EQ(sending(), 1);

  EXPECT_EQ(adminWithin("vfstest release").rc, 0);
  EXPECT_TRUE(eventually([&] { return has(node->readVar("tmp/made"), "made"); })) << node->hostLog();
  EXPECT_TRUE(eventually([&] { return sending() == 0; })) << adminWithin("mounts").out;
  EXPECT_EQ(run("timeout 60 umount /brix/fs2").rc, 0);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

}  // namespace
