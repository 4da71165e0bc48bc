// Lookups through the FUSE mount with the real daemon: names the module
// answered missing are kept missing by the kernel until a change made
// here makes them, names found are kept until the module drops what it
// knows of them, large directories list whole, and a caller's
// supplementary groups decide access however many there are.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseLookupTest : public FuseFsTest
{
 protected:
  FuseLookupTest() : FuseFsTest("fuselookup") {}
};

// A missing name is looked up in the module once: the repeated stats that
// follow are answered by the kernel (the layer's lookup count, in the
// daemon's dump of the VFS statistics, grows by one and the module asks
// the daemon for nothing).  Made by another process through this node,
// in each way a name is made, it is found at once: the kernel put the
// new entry in place of the missing one itself, and is told nothing (a
// notice would drop the new entry).  A notice sent after the make (a
// chmod of another directory that keeps a missing name) is the only one.
TEST_F(FuseLookupTest, AMissingNameIsKeptUntilAChangeHereMakesIt)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/d/src && echo ok").out, "ok\n");
  const bool expiry = has(node->admin("mounts").out, " expiry 1 ");
  // After each make, one notice known to be sent: the notices go out in
  // the order they were queued, so one of the make's would come first.
  int sentinels = 0;
  auto oneNoticeAfter = [&](long forgotten, long own = 0) {
    forgotten += own;
    const std::string z = "/brix/fs1/z" + std::to_string(sentinels++);
    EXPECT_EQ(run("mkdir -m 0755 " + z + " && ! stat " + z + "/q 2>/dev/null && chmod 0700 " + z + " && echo ok").out,
              "ok\n");
    EXPECT_TRUE(eventually([&] { return entriesForgotten() >= forgotten + 1; })) << node->admin("mounts").out;
    EXPECT_EQ(entriesForgotten(), forgotten + 1) << node->admin("mounts").out;
  };
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  struct Case
  {
    std::string name, make, want;  // make: with NAME for the name
    std::string before;            // a name made first
    long notices;                  // the make's own
  } cases[] = {
    {"t", "touch NAME", "regular empty file", "", 0},
    {"m", "mkdir NAME", "directory", "", 0},
    {"n", "python3 -c \"import os, stat; os.mknod(\\\"NAME\\\", 0o644 | stat.S_IFREG)\"", "regular empty file", "", 0},
    {"s", "ln -s src NAME", "symbolic link", "", 0},
    {"h", "ln src NAME", "regular empty file", "", 0},
    // r0, found by mv, was kept: the kernel moves that entry, with its
    // time, to the new name in the same directory, and its record
    // follows it.
    {"r", "mv r0 NAME", "regular empty file", "r0", 0},
  };
  // In the directory itself: a path through it would look it up each time.
  const std::string in = "cd /brix/fs1/d && ";
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const long lookups = vfsCalls("lookup");
    ASSERT_GE(lookups, 0);
    const std::string requests = requestCounts();
    RunResult r = run(in + "for i in 1 2 3 4 5; do stat -c %F " + c.name + "; done");
    EXPECT_EQ(countOf(r.out, "No such file or directory"), 5u) << r.out;
    // The name once, and the directory at most once for the cd (the
    // kernel may still keep the name found in the root).
    EXPECT_GE(vfsCalls("lookup"), lookups + 1);
    EXPECT_LE(vfsCalls("lookup"), lookups + 2);
    EXPECT_EQ(requestCounts(), requests);
    if (!c.before.empty())
    {
      const long forgotten = entriesForgotten();
      EXPECT_EQ(run(in + "! stat " + c.before + " 2>/dev/null && touch " + c.before + " && echo ok").out, "ok\n");
      oneNoticeAfter(forgotten);
    }
    const long forgotten = entriesForgotten();
    std::string make = c.make;
    make.replace(make.find("NAME"), 4, c.name);
    EXPECT_EQ(run(in + make + " && stat -c %F " + c.name).out, c.want + "\n");
    oneNoticeAfter(forgotten, expiry ? c.notices : 0);
  }
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A name made through this node, in each way a name is made, is kept by
// the kernel with the attributes of its answer: the stats that follow
// reach neither the layer's lookup nor its getattr of the name.
TEST_F(FuseLookupTest, ANameMadeHereIsStatedWithoutAsking)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/d/src && echo ok").out, "ok\n");
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  const struct
  {
    const char *name, *make, *want;
  } cases[] = {
    {"t", "touch t", "regular empty file"},
    {"p", "python3 -c \"import os; os.close(os.open(\\\"p\\\", os.O_CREAT | os.O_EXCL | os.O_WRONLY))\"",
     "regular empty file"},
    {"m", "mkdir m", "directory"},
    {"n", "mknod n p", "fifo"},
    {"s", "ln -s src s", "symbolic link"},
    {"h", "ln src h", "regular empty file"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(std::string("cd /brix/fs1/d && ") + c.make + " && echo ok").out, "ok\n");
    const long lookups = vfsCalls("lookup"), getattrs = vfsCalls("getattr");
    ASSERT_GE(lookups, 0);
    EXPECT_EQ(run(std::string("cd /brix/fs1/d && for i in 1 2 3; do stat -c %F ") + c.name + "; done").out,
              std::string(c.want) + "\n" + c.want + "\n" + c.want + "\n");
    EXPECT_EQ(vfsCalls("lookup"), lookups);
    // The directory's, which the kernel drops when a name is made in it
    // (the cd's search permission), once.
    EXPECT_LE(vfsCalls("getattr"), getattrs + 1);
  }
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A missing name is kept only in a directory every caller may search:
// whether a name exists in a directory another user may not search stays
// hidden from that user, also after a chmod that closes a directory in
// which names were kept missing.
TEST_F(FuseLookupTest, AMissingNameIsKeptOnlyWhereEveryoneMaySearch)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir -m 0700 /brix/fs1/shut && mkdir -m 0755 /brix/fs1/open && echo ok").out, "ok\n");
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  const std::string user = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
  // Each root lookup in the closed directory reaches the layer (and the
  // cd's of the directory, unless the kernel keeps the name found in the
  // root).
  long lookups = vfsCalls("lookup");
  RunResult r = run("cd /brix/fs1/shut && for i in 1 2 3; do stat x; done");
  EXPECT_EQ(countOf(r.out, "No such file or directory"), 3u) << r.out;
  EXPECT_GE(vfsCalls("lookup"), lookups + 3);
  EXPECT_LE(vfsCalls("lookup"), lookups + 1 + 3);
  EXPECT_TRUE(has(run(user + "stat /brix/fs1/shut/x").out, "Permission denied"));
  // Kept in the open one until it is closed.
  lookups = vfsCalls("lookup");
  r = run("cd /brix/fs1/open && for i in 1 2 3; do stat x; done");
  EXPECT_EQ(countOf(r.out, "No such file or directory"), 3u) << r.out;
  EXPECT_GE(vfsCalls("lookup"), lookups + 1);
  EXPECT_LE(vfsCalls("lookup"), lookups + 1 + 1);
  const long forgotten = entriesForgotten();
  ASSERT_EQ(run("chmod 0700 /brix/fs1/open && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return entriesForgotten() == forgotten + 1; })) << node->admin("mounts").out;
  EXPECT_TRUE(has(run(user + "stat /brix/fs1/open/x").out, "Permission denied"));
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A name found in a directory every caller may search, and the
// attributes of the file it names, are kept by the kernel: stats again,
// by any caller, reach neither the layer nor the module.  What the module
// drops of a node (as the daemon has it do when this node's token goes)
// the kernel forgets: the node's attributes before the module's call
// returns, its names, and the names in a directory whose attributes went.
// A directory closed by chmod, and a name moved into a closed one, are
// searched again for each caller.
TEST_F(FuseLookupTest, AFoundNameIsKeptUntilTheModuleDropsWhatItKnows)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  if (!has(node->admin("mounts").out, " expiry 1 "))
    GTEST_SKIP() << "this kernel cannot let a name expire and keep its entry: no name found is kept";
  ASSERT_EQ(run("mkdir -m 0755 /brix/fs1/o /brix/fs1/o2 && mkdir -m 0700 /brix/fs1/shut && echo hi > /brix/fs1/o/x "
                "&& touch /brix/fs1/o2/z && echo ok")
                .out,
            "ok\n");
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  const std::string user = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
  const std::string dirIno = std::to_string(atol(run("stat -c %i /brix/fs1/o").out.c_str()));
  const std::string fileIno = std::to_string(atol(run("stat -c %i /brix/fs1/o/x").out.c_str()));
  auto calls = [&] { return std::make_pair(vfsCalls("lookup"), vfsCalls("getattr")); };
  auto statX = [&](const std::string &who = "") { return run(who + "stat -c %s /brix/fs1/o/x").out; };
  ASSERT_EQ(statX(), "3\n");
  auto before = calls();
  ASSERT_GE(before.second, 0);
  EXPECT_EQ(statX(), "3\n");
  EXPECT_EQ(statX(user), "3\n");
  EXPECT_EQ(calls(), before);
  // The file's attributes dropped: the next stat asks for them alone.
  EXPECT_TRUE(has(node->hook("invalnode " + fileIno + " 2"), "rc 0"));
  before = calls();
  EXPECT_EQ(statX(), "3\n");
  EXPECT_EQ(calls(), std::make_pair(before.first, before.second + 1));
  // Its names dropped, and the directory's attributes: the name is looked
  // up again.
  for (const std::string &what : {fileIno + " 65536", dirIno + " 2"})
  {
    SCOPED_TRACE(what);
    const long forgotten = entriesForgotten();
    EXPECT_TRUE(has(node->hook("invalnode " + what), "rc 0"));
    EXPECT_TRUE(eventually([&] { return entriesForgotten() > forgotten; })) << node->admin("mounts").out;
    before = calls();
    EXPECT_EQ(statX(), "3\n");
    // Looked up again; a kernel that revalidates the directory on the way
    // may ask for it too.
    EXPECT_GE(calls().first, before.first + 1);
    EXPECT_LE(calls().first, before.first + 2);
  }
  // Closed: each lookup in it reaches the module, which refuses the user.
  long forgotten = entriesForgotten();
  ASSERT_EQ(run("chmod 0700 /brix/fs1/o && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return entriesForgotten() > forgotten; })) << node->admin("mounts").out;
  EXPECT_TRUE(has(statX(user), "Permission denied"));
  before = calls();
  EXPECT_EQ(run("stat -c %s /brix/fs1/o/x /brix/fs1/o/x").out, "3\n3\n");
  EXPECT_EQ(calls().first, before.first + 2);
  // A name the user found, moved into a directory closed to the user.
  EXPECT_EQ(run(user + "stat -c %s /brix/fs1/o2/z").out, "0\n");
  forgotten = entriesForgotten();
  ASSERT_EQ(run("mv /brix/fs1/o2/z /brix/fs1/shut/z && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return entriesForgotten() > forgotten; })) << node->admin("mounts").out;
  EXPECT_TRUE(has(run(user + "stat /brix/fs1/shut/z").out, "Permission denied"));
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A directory of 5,000 names lists each once ("." and ".." too), and the
// names are found by stat afterwards.
TEST_F(FuseLookupTest, ADirectoryOf5000NamesListsWhole)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/big && cd /brix/fs1/big && seq -f name-%g 5000 | xargs touch && echo ok").out,
            "ok\n");
  EXPECT_EQ(run("ls -f /brix/fs1/big | wc -l").out, "5002\n");
  EXPECT_EQ(run("ls -f /brix/fs1/big | sort | uniq -d | wc -l").out, "0\n");
  EXPECT_EQ(run("ls -f /brix/fs1/big | grep -c ^name-").out, "5000\n");
  EXPECT_EQ(run("cd /brix/fs1/big && seq -f name-%g 5000 | xargs stat -c %s | grep -c ^0").out, "5000\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A listing and a link read are accesses: the directory's and the link's
// access times become now, also on disk (seen after a mount again).
TEST_F(FuseLookupTest, AListingAndALinkReadSetTheAccessTime)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string past = "978307200";  // 2001-01-01 00:00:00 UTC
  ASSERT_EQ(run("mkdir /brix/fs1/d && ln -s target /brix/fs1/d/l && touch -a -d @" + past +
                " /brix/fs1/d && touch -h -a -d @" + past + " /brix/fs1/d/l && stat -c %X /brix/fs1/d /brix/fs1/d/l")
                .out,
            past + "\n" + past + "\n");
  const long before = atol(run("date +%s").out.c_str());
  ASSERT_EQ(run("ls /brix/fs1/d && readlink /brix/fs1/d/l").out, "l\ntarget\n");
  auto atimes = [&] {
    std::istringstream in(run("stat -c %X /brix/fs1/d /brix/fs1/d/l").out);
    long d = 0, l = 0;
    in >> d >> l;
    return std::make_pair(d, l);
  };
  auto [d, l] = atimes();
  EXPECT_GE(d, before);
  EXPECT_GE(l, before);
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  auto [d2, l2] = atimes();
  EXPECT_EQ(d2, d);
  EXPECT_EQ(l2, l);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A caller's supplementary groups all count, also beyond the 32nd: with
// 40 groups, the last owning a 0770 directory, uid 1000 may look names up
// in it, create a file and pass access(W_OK); without that group it may
// do none of it.
TEST_F(FuseLookupTest, AGroupBeyondThe32ndGivesAccess)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir -m 0770 /brix/fs1/g && chgrp 1040 /brix/fs1/g && touch /brix/fs1/g/in && echo ok").out,
            "ok\n");
  auto groups = [](int first, int last) {
    std::string g;
    for (int i = first; i <= last; i++)
      g += (g.empty() ? "" : ",") + std::to_string(i);
    return g;
  };
  struct Case
  {
    std::string groups, file, want;
  } cases[] = {
    {groups(1001, 1040), "f40", "found writable made"},
    {groups(1040, 1040), "f1", "found writable made"},
    {groups(1001, 1039), "f39", "Permission denied"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file);
    RunResult r = run("setpriv --reuid=1000 --regid=1000 --groups=" + c.groups +
                      " sh -c \"stat /brix/fs1/g/in >/dev/null && echo -n \\\"found \\\" && test -w /brix/fs1/g && "
                      "echo -n \\\"writable \\\" && touch /brix/fs1/g/" +
                      c.file + " && echo made\"");
    EXPECT_TRUE(has(r.out, c.want)) << r.out << node->hostLog();
  }
  EXPECT_EQ(run("stat -c %u /brix/fs1/g/f40 /brix/fs1/g/f1").out, "1000\n1000\n");
  EXPECT_TRUE(has(run("stat /brix/fs1/g/f39").out, "No such file"));
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A name in a directory whose block the node holds is found without the
// daemon once a full search recorded the block's level: every lookup in a
// searched directory is a fast one (the daemon's dump counts each as a
// "fastLookup" beside its "lookup"), the first in a directory a node has
// not searched is not.  Names in d, which only root may search, reach the
// layer each time; d itself, found in the root, the kernel may keep.  What this node changes is seen at once (a name
// removed, renamed or made, a directory closed to a user), and names moved
// by the splits of a growing directory are all found.
TEST_F(FuseLookupTest, ANameInACachedDirectoryBlockIsFoundWithoutTheDaemon)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir -m 0700 /brix/fs1/d && cd /brix/fs1/d && touch a b c && echo ok").out, "ok\n");
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  auto both = [&] { return std::make_pair(vfsCalls("lookup"), vfsCalls("fastLookup")); };
  // After the mount the node has searched no directory: d in the root and
  // a in d are full searches.
  auto [lookups, fast] = both();
  ASSERT_GE(fast, 0);
  EXPECT_EQ(run("stat -c %s /brix/fs1/d/a").out, "0\n");
  EXPECT_EQ(both(), std::make_pair(lookups + 2, fast));
  // A fast lookup does not wait: one that meets the directory's lock held
  // for a moment (the daemon's inode prefetch of the block, a write-back)
  // takes the full search instead.  So a pass of lookups is repeated, a
  // few times at most, until one finds the directories quiet, and that
  // pass must be fast throughout.  Names in d reach the layer each time.
  auto quietPass = [&](const std::string &cmd, RunResult *rP, std::string *requestsBeforeP) {
    std::pair<long, long> grown;
    for (int attempt = 0; attempt < 5; attempt++)
    {
      const auto [l0, f0] = both();
      *requestsBeforeP = requestCounts();
      *rP = run(cmd);
      const auto [l1, f1] = both();
      grown = std::make_pair(l1 - l0, f1 - f0);
      if (grown.first == grown.second)
        break;
    }
    return grown;
  };
  // Then both directories answer from their cached blocks (the files'
  // own inodes come from the daemon the first time).
  RunResult r;
  std::string requests;
  auto [looked, fastOnes] = quietPass("stat -c %s /brix/fs1/d/b /brix/fs1/d/c", &r, &requests);
  EXPECT_EQ(r.out, "0\n0\n");
  EXPECT_GE(looked, 2);
  EXPECT_LE(looked, 4);
  EXPECT_EQ(fastOnes, looked);
  // And once the files are cached too, also for a name that is not there,
  // without a request to the daemon.
  std::tie(looked, fastOnes) =
      quietPass("stat -c %s /brix/fs1/d/a /brix/fs1/d/b /brix/fs1/d/c; stat /brix/fs1/d/none", &r, &requests);
  EXPECT_EQ(countOf(r.out, "0\n"), 3u) << r.out;
  EXPECT_TRUE(has(r.out, "No such file")) << r.out;
  EXPECT_GE(looked, 4);
  EXPECT_LE(looked, 8);
  EXPECT_EQ(fastOnes, looked);
  EXPECT_EQ(requestCounts(), requests);
  // A caller the directory's mode does not let search is refused by the
  // kernel's own check: no lookup reaches the layer.  The caller starts
  // in d, so that the walk does not pass d's own entry, which the kernel
  // keeps only for a while and then looks up again; the statistics are
  // read before and after in the same place.
  node->writeVar("refused.py", "import os, subprocess\n"
                               "os.chdir('/brix/fs1/d')\n"
                               "def calls():\n"
                               "    out = subprocess.run(['timeout', '60', '" +
                                   TestNode::bin("debugcmdtool") +
                                   "', 'dump', 'vfsstats'], stdout=subprocess.PIPE,\n"
                                   "                         stderr=subprocess.STDOUT, text=True).stdout\n"
                               "    if 'vfs statistics currently enabled' not in out:\n"
                               "        return out\n"
                               "    return [l.split()[:2] for l in out.splitlines() if l.split()[:1] == ['lookup']]\n"
                               "before = calls()\n"
                               "pid = os.fork()\n"
                               "if pid == 0:\n"
                               "    os.setgroups([])\n"
                               "    os.setgid(1000)\n"
                               "    os.setuid(1000)\n"
                               "    try:\n"
                               "        os.stat('a')\n"
                               "    except PermissionError:\n"
                               "        os._exit(0)\n"
                               "    os._exit(1)\n"
                               "refused = os.waitpid(pid, 0)[1] == 0\n"
                               "after = calls()\n"
                               "print('refused' if refused else 'not refused', 'unchanged' if before == after else "
                               "'%s then %s' % (before, after))\n");
  EXPECT_EQ(node->exec("/usr/bin/python3 /var/brix/refused.py 2>&1").out, "refused unchanged\n");
  // Changes made here.
  struct Case
  {
    std::string change, name, want;
  } cases[] = {
      {"rm /brix/fs1/d/a", "a", "No such file"},
      {"mv /brix/fs1/d/b /brix/fs1/d/b2", "b", "No such file"},
      {"true", "b2", "regular empty file"},
      {"mv /brix/fs1/d/c /brix/fs1/d/a", "c", "No such file"},
      {"true", "a", "regular empty file"},
      {"echo x > /brix/fs1/d/none", "none", "regular file"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.change + " then " + c.name);
    ASSERT_EQ(run(c.change + " && echo ok").out, "ok\n");
    std::tie(looked, fastOnes) =
        quietPass("python3 -c \"import os, stat, sys\ntry:\n st = os.stat(\\\"/brix/fs1/d/" + c.name +
                      "\\\")\n print(\\\"regular empty file\\\" if st.st_size == 0 else \\\"regular file\\\")\n"
                      "except FileNotFoundError:\n print(\\\"No such file\\\")\"",
                  &r, &requests);
    EXPECT_TRUE(has(r.out, c.want)) << r.out;
    // Each lookup of the layer that reached the module came through the fast path.
    EXPECT_EQ(fastOnes, looked);
  }
  // Long names fill blocks quickly: 3,000 of them split the directory's
  // block, and the level a search recorded goes stale for the names moved.
  ASSERT_EQ(run("mkdir /brix/fs1/s && cd /brix/fs1/s && python3 -c \"\nfor i in range(3000):\n"
                " open(\\\"%04d\\\" % i + \\\"x\\\" * 200, \\\"w\\\").close()\" && echo ok")
                .out,
            "ok\n");
  std::tie(lookups, fast) = both();
  EXPECT_EQ(run("cd /brix/fs1/s && python3 -c \"\nimport os\nn = 0\nfor i in range(3000):\n"
                " n += os.path.exists(\\\"%04d\\\" % i + \\\"x\\\" * 200)\nprint(n)\"")
                .out,
            "3000\n");
  EXPECT_GT(both().second, fast);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A lookup answers with the attributes the module read under its lock:
// with the host's calls of the module's getattr failing (a test fault),
// every kind of file is still found after a remount, with the type,
// size, link count, mode and owner it was stated with before.
TEST_F(FuseLookupTest, ALookupAnswersWithTheAttributesItRead)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && cd /brix/fs1/d && printf 12345 > f && chmod 0640 f && chown 7:8 f && "
                "ln f h && mkdir -m 0711 m && ln -s f s && mknod p p && echo ok")
                .out,
            "ok\n");
  const std::string statAll = "cd /brix/fs1/d && stat -c \"%n %F %s %h %a %u:%g\" f h m s p";
  const std::string before = run(statAll).out;
  ASSERT_TRUE(has(before, "f regular file 5 2 640 7:8\n")) << before;
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  // The root's and the directory's attributes are the kernel's before the
  // fault.
  ASSERT_EQ(run("stat -c %F /brix/fs1/d").out, "directory\n");
  ASSERT_EQ(node->admin("fault moduleGetattrFails 1").rc, 0);
  const RunResult r = run(statAll);
  ASSERT_EQ(node->admin("fault moduleGetattrFails 0").rc, 0);
  EXPECT_EQ(r.out, before) << node->hostLog();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A lookup reaches nothing inside a fileset that is not usable: the root
// fileset and files of no fileset pass without asking anyone, an id that
// names no record is an I/O error before any request, and a fileset the
// file system does not have is the daemon's answer to the fetch.
TEST_F(FuseLookupTest, ALookupNeedsItsDirectorysFilesetInUse)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("touch /brix/fs1/f && stat -c %s /brix/fs1/f").out, "0\n");
  struct Case
  {
    std::string fileset, want;
  } cases[] = {
      {"0", "rc 0 fetches 0 made 0"},
      {"-1", "rc 0 fetches 0 made 0"},
      {"1000", "rc 5 fetches 0 made 0"},
      {"5", "rc 2 fetches 1 made 1"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(node->hook("ns lookupin f " + c.fileset), "ok " + c.want + "\n") << c.fileset << node->hostLog();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A file handle names a file by its node id and generation; the kernel
// asks for a file it holds no node of by a lookup of "." in that node id.
// From a new daemon, whose mount has never looked the files up, a handle
// taken before opens its file; a removed file's handle, a number no file
// has and a node id no file has by itself are stale, and the file is
// found by its path afterwards as the same file.
TEST_F(FuseLookupTest, AFileHandleOpensAFileNoLookupBroughtHere)
{
  node->writeVar("fh.py",
                 "import ctypes, errno, os, struct, sys\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "class FH(ctypes.Structure):\n"
                 "    _fields_ = [('n', ctypes.c_uint), ('t', ctypes.c_int), ('b', ctypes.c_ubyte * 128)]\n"
                 "if sys.argv[1] == 'get':\n"
                 "    fh = FH(); fh.n = 128; mid = ctypes.c_int()\n"
                 "    if libc.name_to_handle_at(-100, sys.argv[2].encode(), ctypes.byref(fh), ctypes.byref(mid), 0):\n"
                 "        print('ERR', errno.errorcode[ctypes.get_errno()]); sys.exit(0)\n"
                 "    print(fh.t, bytes(fh.b[:fh.n]).hex())\n"
                 "else:\n"
                 "    t, h = int(sys.argv[3]), bytes.fromhex(sys.argv[4])\n"
                 "    if len(sys.argv) > 5:\n"
                 "        gen = struct.unpack('<III', h)[2]\n"
                 "        ino = int(sys.argv[5], 0)\n"
                 "        h = struct.pack('<III', ino >> 32, ino & 0xffffffff, gen)\n"
                 "    fh = FH(); fh.n = len(h); fh.t = t; ctypes.memmove(fh.b, h, len(h))\n"
                 "    m = os.open(sys.argv[2], os.O_RDONLY | os.O_DIRECTORY)\n"
                 "    fd = libc.open_by_handle_at(m, ctypes.byref(fh), os.O_RDONLY)\n"
                 "    if fd < 0:\n"
                 "        print('ERR', errno.errorcode[ctypes.get_errno()]); sys.exit(0)\n"
                 "    st = os.fstat(fd)\n"
                 "    data = os.read(fd, 100).decode() if (st.st_mode & 0o170000) == 0o100000 else 'dir'\n"
                 "    print('OK', st.st_ino, data)\n");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && printf hello > /brix/fs1/d/f && printf gone > /brix/fs1/d/g && echo ok").out,
            "ok\n");
  auto handleOf = [&](const std::string &path) { return run("python3 /var/brix/fh.py get " + path).out; };
  const std::string f = handleOf("/brix/fs1/d/f"), g = handleOf("/brix/fs1/d/g"), d = handleOf("/brix/fs1/d");
  ASSERT_FALSE(has(f, "ERR") || has(g, "ERR") || has(d, "ERR")) << f << g << d;
  const std::string fIno = run("stat -c %i /brix/fs1/d/f").out, dIno = run("stat -c %i /brix/fs1/d").out;
  // A snapshot's copy of f, changed in the active file system after.
  RunResult snap = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(snap.rc, 0) << snap.out << console();
  const std::string sf = handleOf("/brix/fs1/.snapshots/s1/d/f"), sroot = handleOf("/brix/fs1/.snapshots/s1");
  ASSERT_FALSE(has(sf, "ERR") || has(sroot, "ERR")) << sf << sroot;
  const std::string sfIno = run("stat -c %i /brix/fs1/.snapshots/s1/d/f").out;
  ASSERT_NE(sfIno, fIno);
  ASSERT_EQ(run("printf HELLO > /brix/fs1/d/f && rm /brix/fs1/d/g && echo ok").out, "ok\n");
  // On disk first (the mount's end writes it), then a new daemon.
  ASSERT_EQ(unmount(), "");
  killAndRemount();
  auto openBy = [&](const std::string &handle, const std::string &nodeId = "") {
    std::string words = handle;
    if (!words.empty() && words.back() == '\n')
      words.pop_back();
    return run("python3 /var/brix/fh.py open /brix/fs1 " + words + (nodeId.empty() ? "" : " " + nodeId)).out;
  };
  EXPECT_EQ(openBy(f), "OK " + fIno.substr(0, fIno.size() - 1) + " HELLO\n") << node->hostLog();
  EXPECT_EQ(openBy(d), "OK " + dIno.substr(0, dIno.size() - 1) + " dir\n") << node->hostLog();
  EXPECT_EQ(openBy(sf), "OK " + sfIno.substr(0, sfIno.size() - 1) + " hello\n") << node->hostLog();
  EXPECT_EQ(openBy(g), "ERR ESTALE\n");
  // A snapshot's root has no number of its own to be read by.
  EXPECT_EQ(openBy(sroot), "ERR ESTALE\n");
  // A number past every inode, one above the 32-bit numbers (a node id
  // only an entry held now has) and a snapshot's link directories'.
  for (const char *id : {"0x7ffffff0", "0x100000005", "0xffffffff00000003"})
    EXPECT_EQ(openBy(f, id), "ERR ESTALE\n") << id;
  EXPECT_EQ(run("cat /brix/fs1/d/f && stat -c \" %i\" /brix/fs1/d/f").out, "HELLO " + fIno);
  EXPECT_EQ(openBy(f), "OK " + fIno.substr(0, fIno.size() - 1) + " HELLO\n");
  EXPECT_EQ(unmount(), "");
}

}  // namespace
