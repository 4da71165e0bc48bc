// A change made on one node is seen at once on the others: each check
// first has the other nodes cache what the change touches (a stat, a
// listing or a read), then makes the change on one node and looks on the
// others right after its command returned, once, with no waiting loop: a
// revoke of their tokens has dropped what their kernels cached before the
// changing node's command could finish.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qx/cxi/FuseKeptNames.h"
#include "tests/support/MultiMountTest.h"

namespace {

class Coherence : public MultiMountTest
{
 protected:
  std::string sh(int i, const std::string &line)
  {
    return run(i, "cd /brix/fs1 && timeout -k 5 60 sh -c '" + line + "' 2>&1").out;
  }
  void checkChanges(const std::vector<int> &lookers, const std::set<std::string> &only, int changer = 1);
  static bool contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  // From node i's dump of the lock-object tables: the revoke requests of
  // the inode table (type 2) that a kernel operation handed back; -1
  // when the dump has none.
  long handedBack(int i)
  {
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump lock").out;
    const size_t at = d.find("Revoke table for object type 2 ");
    const size_t line = at == std::string::npos ? at : d.find("handed back by the kernel: ", at);
    return line == std::string::npos ? -1 : atol(d.c_str() + line + 27);
  }
  // Node i's calls of a VFS operation in the daemon's statistics; -1 when
  // they are not enabled.
  long vfsCalls(int i, const std::string &op)
  {
    RunResult r = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump vfsstats 2>&1");
    if (r.rc != 0 || !contains(r.out, "vfs statistics currently enabled"))
      return -1;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
    {
      std::istringstream l(line);
      std::string name;
      long calls = 0;
      if (l >> name >> calls && name == op)
        return calls;
    }
    return 0;
  }
};

// What a node looks at, what another node changes, and what the first
// node must see right after.
struct Change
{
  const char *what;
  const char *setup;   // on node 1, before the nodes look
  const char *look;    // on nodes 2 and 3: caches the object, then checks it
  const char *change;  // on node 1
  const char *before;  // what look prints before the change
  const char *after;   // and right after it
};

const Change kChanges[] = {
  {"chmod", "echo abc > f && chmod 644 f", "stat -c %a f", "chmod 600 f", "644\n", "600\n"},
  {"append", "echo abc > f", "stat -c %s f; cat f", "echo more >> f", "4\nabc\n", "9\nabc\nmore\n"},
  {"dd append", "echo abc > f", "stat -c %s f; cat f",
   "printf xyz | dd of=f bs=1 seek=4 conv=notrunc status=none", "4\nabc\n", "7\nabc\nxyz"},
  {"rewrite", "echo abc > f", "cat f", "echo xyz > f", "abc\n", "xyz\n"},
  {"truncate", "echo abcdefghij > f", "stat -c %s f; cat f", "truncate -s 5 f", "11\nabcdefghij\n", "5\nabcde"},
  {"times", "echo abc > f && touch -d @1000000000 f", "stat -c %Y f", "touch -d @1500000000 f",
   "1000000000\n", "1500000000\n"},
  {"chown", "echo abc > f", "stat -c %u:%g f", "chown 12:34 f", "0:0\n", "12:34\n"},
  {"rename", "echo abc > f", "ls; cat f", "mv f h", "f\nabc\n", "h\ncat: f: No such file or directory\n"},
  {"unlink", "echo abc > f", "ls; cat f", "rm f", "f\nabc\n", "cat: f: No such file or directory\n"},
  {"unlink of one of two links", "echo abc > f && ln f g", "stat -c %h f; cat f", "rm g", "2\nabc\n", "1\nabc\n"},
  {"create over a missing name", "", "cat g", "echo new > g", "cat: g: No such file or directory\n", "new\n"},
  {"mkdir", "", "ls -d d", "mkdir d", "ls: cannot access 'd': No such file or directory\n", "d\n"},
  {"rmdir", "mkdir d", "ls -d d", "rmdir d", "d\n", "ls: cannot access 'd': No such file or directory\n"},
  {"directory mode", "mkdir d && echo in > d/f", "stat -c %a d; cat d/f", "chmod 700 d",
   "755\nin\n", "700\nin\n"},
};

// Each change of the table made on node changer, looked at on the nodes
// given before and right after; only the changes named, when names are
// given.
void Coherence::checkChanges(const std::vector<int> &lookers, const std::set<std::string> &only, int changer)
{
  int k = 0;
  for (const Change &c : kChanges)
  {
    const std::string d = "c" + std::to_string(changer) + "-" + std::to_string(k++);
    if (!only.empty() && only.count(c.what) == 0)
      continue;
    ASSERT_EQ(sh(changer, std::string("mkdir ") + d + " && cd " + d + " && " + (*c.setup ? c.setup : "true")), "")
        << c.what;
    for (int i : lookers)
      EXPECT_EQ(sh(i, "cd " + d + " && " + c.look), c.before) << c.what << " on node " << i << " before";
    ASSERT_EQ(sh(changer, "cd " + d + " && " + c.change), "") << c.what;
    for (int i : lookers)
      EXPECT_EQ(sh(i, "cd " + d + " && " + c.look), c.after) << c.what << " on node " << i << " after";
  }
}

TEST_F(Coherence, AChangeOnOneNodeIsSeenAtOnceOnTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  checkChanges({2, 3}, {});
}

// The same changes made on node 2, which does not manage the file system,
// looked at on the manager's node (1) and on node 3.
TEST_F(Coherence, AChangeOnANodeThatIsNoManagerIsSeenAtOnceOnTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  checkChanges({1, 3}, {}, 2);
}

// A node's kernel keeps a name and its file's attributes as long as the
// token that covers them, well past the time it keeps a name the layer
// answered missing, which is as long as it keeps an answer that raced a
// drop: once the kernel has asked again for a missing name looked up
// after the file, a stat of the file reaches neither the layer's lookup
// nor its getattr.  Another node's chmod, and then its rename, are seen
// right after its command returned.
//
// Any drop on the mount while an answer is made (the daemon's refresh
// of some other node, more likely on a busy machine) has that answer
// kept only the short time, as it must: a round in which node 1's mount
// counted a drop proves nothing and is made again.  The file is held
// open on node 1 so that its kernel cannot forget its name and node
// for reasons of its own (memory reclaim, another program's drop of
// the caches), which no counter shows.
TEST_F(Coherence, WhatAKernelKeepsLongIsForgottenAtOnceWhenAnotherNodeChangesIt)
{
  static_assert(cxi::kNegativeEntrySeconds >= cxi::kRacedSeconds, "the missing name is the clock of a raced answer");
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(2, "mkdir k && echo abc > k/f && chmod 644 k/f"), "");
  ASSERT_TRUE(contains(nodes[0]->kxclient("vfsstats 5 0").out, "result=0"));
  // A kernel that cannot let a name's time run out keeps no name found.
  const bool expiry = contains(nodes[0]->admin("mounts").out, " expiry 1 ");
  RunResult held = run(1, "rm -f /var/brix/k-held; touch /var/brix/k-hold; setsid sh -c 'exec 3< /brix/fs1/k/f && "
                          "touch /var/brix/k-held && while [ -e /var/brix/k-hold ]; do sleep 0.2; done' "
                          "> /dev/null 2>&1 < /dev/null & echo $!");
  ASSERT_GT(atoi(held.out.c_str()), 0) << held.out;
  helperPids.push_back({0, atoi(held.out.c_str())});
  ASSERT_TRUE(eventually([&] { return run(1, "test -e /var/brix/k-held && echo y").out == "y\n"; }));
  const std::string look = "stat -c %a /brix/fs1/k/f 2>/dev/null || echo gone";
  // In the root, whose node the kernel never looks up: only the missing
  // name reaches the layer's lookup.
  const std::string missing = "stat /brix/fs1/k-none > /dev/null 2>&1; true";
  auto drops = [&] {
    const std::string m = nodes[0]->admin("mounts").out;
    const size_t at = m.find(" drops ");
    return at == std::string::npos ? -1L : atol(m.c_str() + at + 7);
  };
  // Once the kernel asked again for a missing name it had been told of,
  // whatever it was told before that name with a short time (a raced
  // answer) has run out too.  A name the kernel forgets sooner (memory
  // reclaim, another program's drop of the caches) is asked for sooner:
  // the time the name is kept must also have passed since it was told
  // (the kernel's clock counts in ticks, a hundredth or so).
  const auto kept = std::chrono::duration<double>(cxi::kNegativeEntrySeconds + 0.1);
  auto outlastShortAnswers = [&] {
    const auto start = std::chrono::steady_clock::now();
    run(1, missing);
    bool askedAgain = false;
    return eventually(
        [&] {
          const long before = vfsCalls(1, "lookup");
          run(1, missing);
          askedAgain = askedAgain || vfsCalls(1, "lookup") != before;
          return askedAgain && std::chrono::steady_clock::now() - start >= kept;
        },
        std::chrono::seconds(120));
  };
  bool quiet = false;
  for (int round = 0; round < 5 && !quiet; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    const long since = drops();
    ASSERT_GE(since, 0) << nodes[0]->admin("mounts").out;
    // Nothing the kernel keeps a short time is left from before: the look
    // is answered now, or was kept long.
    ASSERT_TRUE(outlastShortAnswers()) << "node 1's kernel never asked for a missing name again";
    ASSERT_EQ(run(1, look).out, "644\n");
    ASSERT_TRUE(outlastShortAnswers()) << "node 1's kernel never asked for a missing name again";
    const long lookups = vfsCalls(1, "lookup"), getattrs = vfsCalls(1, "getattr");
    ASSERT_GE(lookups, 0);
    ASSERT_EQ(run(1, look).out, "644\n");
    const long nowLookups = vfsCalls(1, "lookup"), nowGetattrs = vfsCalls(1, "getattr");
    quiet = drops() == since;
    if (!quiet)
      continue;
    if (expiry)
    {
      EXPECT_EQ(nowLookups, lookups) << nodes[0]->admin("mounts").out;
    }
    EXPECT_EQ(nowGetattrs, getattrs) << nodes[0]->admin("mounts").out;
  }
  ASSERT_TRUE(quiet) << "node 1's mount dropped something in every round: " << nodes[0]->admin("mounts").out;
  ASSERT_EQ(sh(2, "chmod 600 k/f"), "");
  EXPECT_EQ(run(1, look).out, "600\n");
  ASSERT_EQ(sh(2, "mv k/f k/g"), "");
  EXPECT_EQ(run(1, look).out, "gone\n");
  EXPECT_EQ(run(1, "cat /brix/fs1/k/g").out, "abc\n");
  run(1, "rm -f /var/brix/k-hold");
}

// Names and pages a node's kernel keeps are forgotten through its
// notifier: a revoke is answered only once the notifier told the kernel,
// however slow it is.
TEST_F(Coherence, ARevokeWaitsForASlowNotifier)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 800").rc, 0);
  checkChanges({2}, {"rewrite", "truncate", "rename", "unlink", "create over a missing name", "rmdir"});
  ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 0").rc, 0);
  // No caller stopped waiting before the kernel was told.
  const std::string m = nodes[1]->admin("mounts").out;
  EXPECT_NE(m.find(" aside 0 late 0"), std::string::npos) << m;
}

}  // namespace

namespace {

// A file removed on another node while this node holds it open is read
// in full through the descriptor kept; once the last descriptor closes
// its blocks and inode come back, seen from a third node through the
// allocation manager (qxdf).  The figures are taken once the manager
// (node 1) has made the pool's summary file, which takes a block at its
// first sync period after the mount, and once two reads agree.
TEST_F(Coherence, AFileRemovedElsewhereLivesUntilItsLastClose)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_TRUE(nodes[0]->summaryFileMade()) << logs(1);
  auto qxdf3 = [&] { return run(3, "timeout 120 " + TestNode::bin("qxdf") + " fs1 2>&1 | grep -v 'as of'").out; };
  std::string before, last;
  eventually([&] {
    last = before;
    before = qxdf3();
    return before == last;
  });
  ASSERT_NE(before.find("Inode Information"), std::string::npos) << before;
  RunResult r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/f bs=1M count=16 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string want = sha(1, "/brix/fs1/f");
  ASSERT_NE(qxdf3(), before);
  // Node 1 opens the file, node 2 removes it while it is open, node 1
  // then reads it through the descriptor it kept.
  const std::string fifo = "/var/brix/h125-go";
  ASSERT_EQ(run(1, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
  ASSERT_EQ(run(1, "(exec 3< /brix/fs1/f; cat " + fifo + " > /dev/null;"
                   " cat <&3 > /var/brix/h125-copy 2> /var/brix/h125-err;"
                   " sha256sum < /var/brix/h125-copy > /var/brix/h125-sum;"
                   " exec 3<&-; echo closed >> /var/brix/h125-sum) > /dev/null 2>&1 &")
                .rc,
            0);
  EXPECT_TRUE(eventually([&] { return run(1, "ls -l /proc/*/fd/3 2>/dev/null | grep -c /brix/fs1/f").out != "0\n"; }))
      << "node 1 never opened the file";
  r = run(2, "timeout -k 5 60 rm /brix/fs1/f 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_EQ(run(1, "stat /brix/fs1/f 2>&1 | grep -c 'No such file'").out, "1\n");
  EXPECT_EQ(run(3, "stat /brix/fs1/f 2>&1 | grep -c 'No such file'").out, "1\n");
  ASSERT_EQ(run(1, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  EXPECT_TRUE(eventually([&] { return run(1, "grep -c closed /var/brix/h125-sum").out == "1\n"; })) << logs(1);
  const std::string got = run(1, "head -1 /var/brix/h125-sum").out;
  EXPECT_EQ(got.substr(0, got.find(' ')), want)
      << run(1, "cat /var/brix/h125-err; wc -c < /var/brix/h125-copy").out << logs(1);
  // The blocks come back once the file is closed everywhere: node 1
  // destroys it at its last close, and its frees to regions another node
  // owns may wait for its sync, once a minute.
  std::string now;
  EXPECT_TRUE(eventually(
      [&] {
        now = qxdf3();
        return now == before;
      },
      std::chrono::milliseconds(kEventuallyLimit.count() + 60000)))
      << "before:\n"
      << before << "now:\n"
      << now << logs(1);
}

// A shell on node 1 writes a file over and over while node 2 reads it:
// every read is a prefix of what was written, and the revokes that met a
// write in node 1's kernel were handed back at its release.
TEST_F(Coherence, ReadsOnOneNodeWhileAnotherWritesSeeWhatWasWritten)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const long handedBefore = handedBack(1);
  ASSERT_EQ(sh(1, "seq 1 2000 > all && : > f"), "");
  ASSERT_EQ(run(1, "cd /brix/fs1 && (for i in $(seq 1 2000); do echo $i >> f; done; echo done > written)"
                   " > /dev/null 2>&1 &")
                .rc,
            0);
  // One shell on node 2 reads until the writer is done: 0 and the number
  // of reads when each was a prefix of the numbers, else 1 and the last.
  RunResult r = run(2, "cd /brix/fs1 && n=0; bad=0; while [ ! -e written ] && [ $n -lt 5000 ]; do"
                       " cat f > /var/brix/h125-read || { bad=2; break; }; s=$(wc -c < /var/brix/h125-read);"
                       " head -c $s all | cmp -s - /var/brix/h125-read || { bad=1; break; }; n=$((n+1)); done;"
                       " echo $bad $n; [ $bad = 0 ] || tail -c 32 /var/brix/h125-read | od -c");
  EXPECT_EQ(r.out.substr(0, 2), "0 ") << r.out;
  EXPECT_TRUE(eventually([&] { return sh(1, "cat written") == "done\n"; }));
  EXPECT_EQ(sha(2, "/brix/fs1/f"), sha(1, "/brix/fs1/all"));
  // Node 2's reads revoked node 1's token while its writes held the
  // file's lock in the kernel (hundreds of times in 2,000 appends here):
  // those revokes went on at the writes' releases.
  ASSERT_GE(handedBefore, 0);
  EXPECT_GT(handedBack(1), handedBefore);
}

// A directory tree removed on node 3 while a shell on node 2 is inside it:
// a listing there ends, with nothing in it or "No such file".
TEST_F(Coherence, ADirectoryRemovedUnderAShellElsewhereListsNothing)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "mkdir -p t/a/b && echo x > t/a/b/f && echo y > t/a/g"), "");
  const std::string fifo = "/var/brix/h125-ls";
  ASSERT_EQ(run(2, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
  ASSERT_EQ(run(2, "(cd /brix/fs1/t/a && ls > /var/brix/h125-ls1 && cat " + fifo +
                   " > /dev/null && timeout -k 5 60 ls . > /var/brix/h125-ls2 2>&1; echo $? >> /var/brix/h125-ls2)"
                   " > /dev/null 2>&1 &")
                .rc,
            0);
  EXPECT_TRUE(eventually([&] { return run(2, "cat /var/brix/h125-ls1 2>/dev/null").out == "b\ng\n"; }));
  // In the background: a node that stops leaves the remove waiting in
  // the kernel, where no time-out ends it.
  ASSERT_EQ(run(3, "(rm -r /brix/fs1/t > /var/brix/h125-rm 2>&1; echo $? >> /var/brix/h125-rm) > /dev/null 2>&1 &").rc,
            0);
  ASSERT_TRUE(eventually([&] { return run(3, "tail -1 /var/brix/h125-rm").out != ""; }))
      << "node 2 " << (alive(2) ? "lives" : "stopped") << "\n" << logs(2) << logs(3);
  ASSERT_EQ(run(3, "cat /var/brix/h125-rm").out, "0\n");
  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  EXPECT_TRUE(eventually([&] { return run(2, "tail -1 /var/brix/h125-ls2 2>/dev/null").out != ""; }));
  const std::string got = run(2, "cat /var/brix/h125-ls2").out;
  EXPECT_TRUE(got == "0\n" || got.find("No such file") != std::string::npos) << got << logs(2);
}

}  // namespace

namespace {

// A revoke that finds a kernel operation holding the lock in its way
// waits for it, and goes on when the operation lets go, with no other
// release of the daemon's on the object.
TEST_F(Coherence, ARevokeWaitingForAKernelHolderGoesOnAtItsRelease)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "echo abc > hb"), "");
  std::string ino = run(1, "stat -c %i /brix/fs1/hb").out;
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  const long before = handedBack(1);
  ASSERT_GE(before, 0);
  // Node 1's kernel holds the file's lock in xw until gate 3 opens.
  TestNode &n1 = *nodes[0];
  ASSERT_TRUE(contains(n1.hook("flock lock " + ino + " 63 -1 0 0"), "rc 0 held 1")) << logs(1);
  const std::string holder = n1.hookBg("flock lock " + ino + " 63 -1 0 g3");
  ASSERT_FALSE(holder.empty());
  ASSERT_TRUE(eventually([&] { return contains(n1.hook("flock lock " + ino + " 63 -1 2 0"), "rc 54"); }));
  // Node 2's read revokes node 1's token, which waits for the holder.
  ASSERT_EQ(run(2, "(cat /brix/fs1/hb > /var/brix/h125-hb 2>&1; echo $? >> /var/brix/h125-hb) > /dev/null 2>&1 &").rc,
            0);
  EXPECT_TRUE(eventually([&] {
    const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump lock").out;
    return contains(d, "waiting revoke:");
  }));
  EXPECT_EQ(run(2, "cat /var/brix/h125-hb").out, "");
  n1.hook("gate 3 open");
  EXPECT_TRUE(contains(n1.waitHook(holder), "rc 0 held 1 mode 63"));
  EXPECT_TRUE(eventually([&] { return run(2, "cat /var/brix/h125-hb").out == "abc\n0\n"; }))
      << run(2, "cat /var/brix/h125-hb").out << logs(1);
  EXPECT_GE(handedBack(1), before + 1);
}

}  // namespace

namespace {

// A name made on one node, which that node's kernel keeps from the
// answer to the request that made it, and what another node then changes.
struct MadeName
{
  const char *what;
  const char *make;    // on node 2
  const char *look;    // on node 2, before and after the change
  const char *change;  // on node 1
  const char *before;
  const char *after;
};

const MadeName kMadeNames[] = {
  {"created, removed", "echo abc > f", "cat f", "rm f", "abc\n", "cat: f: No such file or directory\n"},
  {"created, renamed", "echo abc > f", "cat f", "mv f g", "abc\n", "cat: f: No such file or directory\n"},
  {"created, replaced", "echo abc > f", "cat f", "echo xyz > g && mv g f", "abc\n", "xyz\n"},
  {"created, renamed here, renamed", "echo abc > f && mv f g", "cat g", "mv g h", "abc\n",
   "cat: g: No such file or directory\n"},
  {"directory made, removed", "mkdir d", "ls -d d", "rmdir d", "d\n",
   "ls: cannot access 'd': No such file or directory\n"},
  {"link made, removed", "echo abc > f && ln f g", "cat g", "rm g", "abc\n", "cat: g: No such file or directory\n"},
  {"symbolic link made, removed", "ln -s f l", "ls l", "rm l", "l\n", "ls: cannot access 'l': No such file or directory\n"},
};

// The other node's change has the maker's kernel forget the name at once.
TEST_F(Coherence, ANameMadeHereIsForgottenWhenAnotherNodeChangesIt)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  int k = 0;
  for (const MadeName &c : kMadeNames)
  {
    const std::string d = "m" + std::to_string(k++);
    ASSERT_EQ(sh(1, "mkdir " + d), "") << c.what;
    EXPECT_EQ(sh(2, "cd " + d + " && " + c.make + " && " + c.look), c.before) << c.what << " before";
    ASSERT_EQ(sh(1, "cd " + d + " && " + c.change), "") << c.what;
    EXPECT_EQ(sh(2, "cd " + d + " && " + c.look), c.after) << c.what << " after";
  }
}

}  // namespace

namespace {

// What the NFS server and the mappings ask of the module, which FUSE never
// asks: through the hosts' hooks.  An NFS file handle of a file removed on
// another node names nothing and makes no node; with the memory-mapping
// service not running, a mapping is refused and changes nothing.
TEST_F(Coherence, ANFSHandleOfAFileRemovedElsewhereNamesNothing)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  std::string ino = sh(1, "echo abc > n && stat -c %i n");
  ASSERT_EQ(sh(2, "stat -c %i n"), ino);
  ino.pop_back();
  EXPECT_EQ(nodes[1]->hook("nfsiget " + ino + " -1").substr(0, 8), "ok rc 0 ") << logs(2);
  EXPECT_NE(nodes[1]->hook("nfsiget " + ino + " -1").find(" nlink 1"), std::string::npos);
  // Removed on node 3 while node 1 keeps it open (so that it lives on,
  // without a link), and once closed everywhere.
  const std::string fifo = "/var/brix/h125-nfs";
  ASSERT_EQ(run(1, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
  ASSERT_EQ(run(1, "(exec 3< /brix/fs1/n; cat " + fifo + " > /dev/null) > /dev/null 2>&1 &").rc, 0);
  EXPECT_TRUE(eventually([&] { return run(1, "ls -l /proc/*/fd/3 2>/dev/null | grep -c /brix/fs1/n").out != "0\n"; }));
  ASSERT_EQ(sh(3, "rm n"), "");
  EXPECT_EQ(nodes[1]->hook("nfsiget " + ino + " -1"), "ok rc 2 created 0 nlink 0\n") << logs(2);
  ASSERT_EQ(run(1, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  EXPECT_EQ(nodes[1]->hook("nfsiget " + ino + " -1"), "ok rc 2 created 0 nlink 0\n") << logs(2);

  ASSERT_EQ(sh(1, "echo abc > m && stat -c %i m > /dev/null"), "");
  std::string mino = sh(1, "stat -c %i m");
  mino.pop_back();
  ASSERT_EQ(nodes[0]->hook("mapslot service 1"), "ok rc 0\n");
  for (const char *args : {" map 1 1", " map 0 1", " map 0 0", " unmap 0", " unmap 4096"})
    EXPECT_EQ(nodes[0]->hook("mapslot " + mino + args), "ok rc 38 opens 0 0 maps 0 0\n") << args;
  EXPECT_EQ(sh(1, "cat m"), "abc\n");
  ASSERT_EQ(nodes[0]->hook("mapslot service 0"), "ok rc 0\n");
  EXPECT_EQ(nodes[0]->hook("mapslot service 0"), "ok rc 16\n") << "started twice";
  // The NFS commit of a file system mounted without nfssync does nothing.
  EXPECT_EQ(nodes[0]->hook("mapslot " + mino + " syncnfs"), "ok rc 0 opens 0 0 maps 0 0\n");
}

// A node's mappings (made through the hosts' hooks, as the layer's entries
// would): they count as one open of the node and share one open of their
// own, which tells the other nodes that the file is mapped here; the last
// unmap ends it, or, while the node still has the file open, its last
// close.  An unmap of a kind the node has none of is refused.
TEST_F(Coherence, ANodesMappingsShareOneOpenThatEndsWithTheirLastUse)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "echo abc > m && stat -c %i m > /dev/null"), "");
  std::string mino = sh(1, "stat -c %i m");
  mino.pop_back();
  ASSERT_EQ(sh(2, "cat m"), "abc\n");
  auto mapped = [&](int i) {
    const std::string out =
      run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " test fopenquery fs1 " + mino + " mmap").out;
    const size_t at = out.find("returned rc ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  const std::string yes = "returned rc 0 answer 1", no = "returned rc 0 answer 0";
  ASSERT_EQ(mapped(1), no);
  ASSERT_EQ(mapped(2), no);
  auto slot = [&](const std::string &args) { return nodes[0]->hook("mapslot " + mino + " " + args); };

  // The module's opens through the daemon so far.
  auto daemonOpens = [&] {
    const std::string s = nodes[0]->hook("open stats");
    const size_t at = s.find(" dopen ");
    return at == std::string::npos ? -1L : strtol(s.c_str() + at + 7, nullptr, 0);
  };
  // A further reference before any set-up names no mapping.
  EXPECT_EQ(slot("map 1 0"), "ok rc 22 opens 0 0 maps 0 0\n");
  const long opensBefore = daemonOpens();
  EXPECT_EQ(slot("map 1 1"), "ok rc 0 opens 0 1 maps 0 1\n");
  EXPECT_EQ(daemonOpens(), opensBefore + 1) << "the mappings' own open";
  EXPECT_EQ(slot("map 0 1"), "ok rc 0 opens 1 1 maps 1 1\n") << "one open for all mappings";
  EXPECT_EQ(slot("map 1 0"), "ok rc 0 opens 1 1 maps 1 2\n");
  EXPECT_EQ(daemonOpens(), opensBefore + 1) << "no second open through the daemon";
  EXPECT_EQ(mapped(1), yes) << "the mapping's own open";
  EXPECT_EQ(mapped(2), yes) << logs(2);
  EXPECT_EQ(slot("unmap 0"), "ok rc 0 opens 1 1 maps 1 1\n");
  EXPECT_EQ(slot("unmap 0"), "ok rc 0 opens 1 1 maps 1 0\n");
  EXPECT_EQ(slot("unmap 0"), "ok rc 22 opens 1 1 maps 1 0\n") << "no writable mapping left";
  EXPECT_EQ(slot("unmap 4096"), "ok rc 0 opens 1 0 maps 0 0\n");
  EXPECT_EQ(slot("unmap 4096"), "ok rc 22 opens 0 0 maps 0 0\n");
  EXPECT_EQ(mapped(1), no);
  EXPECT_EQ(mapped(2), no);

  // With the file open on node 1, the last unmap leaves the mapping's open
  // to the last close.
  const std::string fifo = "/var/brix/h125-map";
  ASSERT_EQ(run(1, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
  ASSERT_EQ(run(1, "(exec 3< /brix/fs1/m; cat " + fifo + " > /dev/null) > /dev/null 2>&1 &").rc, 0);
  ASSERT_TRUE(eventually([&] { return run(1, "ls -l /proc/*/fd/3 2>/dev/null | grep -c /brix/fs1/m").out != "0\n"; }));
  EXPECT_EQ(slot("map 0 1"), "ok rc 0 opens 1 2 maps 1 0\n");
  EXPECT_EQ(slot("unmap 4096"), "ok rc 0 opens 2 1 maps 0 0\n");
  EXPECT_EQ(mapped(1), yes) << "ended only by the last close";
  ASSERT_EQ(run(1, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  EXPECT_TRUE(eventually([&] { return mapped(1) == no; }));
  EXPECT_EQ(slot("map 0 0"), "ok rc 22 opens 0 0 maps 0 0\n");
  EXPECT_EQ(sh(2, "cat m"), "abc\n");
  // The layer's flush lock of a node: bit 0x4 while held.
  EXPECT_EQ(slot("flushlock"), "ok bits 4 rc 0 bits 0 0\n");
}

}  // namespace

namespace {

// The tests' control-device client plays the user library's inode scan
// (GET_INODE_BLOCK) on node 2 over files node 1 made: one record per
// file, with what stat shows on node 2, each record's checksum sound, and
// only inodes a listing reaches.
TEST_F(Coherence, AnInodeScanOnOneNodeListsTheFilesAnotherMade)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "mkdir s && for i in $(seq 1 100); do head -c $((i * 37)) /dev/zero > s/f$i; done"
                  " && ln s/f1 s/g1 && chmod 600 s/f2 && sync s s/*"),
            "");
  const std::string client = TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 32 iscan 65536";
  RunResult r = run(2, "timeout -k 5 120 " + client);
  ASSERT_EQ(r.out.rfind("result=0 errno=0 ", 0), 0u) << r.out << logs(2);
  std::set<std::string> records;
  std::set<std::string> inodes;
  for (size_t at = r.out.find('\n') + 1; at < r.out.size();)
  {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    EXPECT_NE(line.find(" sum=ok"), std::string::npos) << line;
    records.insert(line.substr(0, line.find(" sum=")));
    inodes.insert(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  const std::string stats = sh(2, "for i in $(seq 1 100); do stat -c \"%i %f %h %s\" s/f$i; done");
  size_t files = 0;
  for (size_t at = 0; at < stats.size(); files++)
  {
    const size_t end = stats.find('\n', at);
    const std::string line = stats.substr(at, end - at);
    EXPECT_EQ(records.count(line), 1u) << line << "\n" << r.out;
    at = end + 1;
  }
  EXPECT_EQ(files, 100u);
  // Every inode the scan returned is one a listing from the root reaches
  // (no reserved inode: this file system has no quota files).
  const std::string listed = sh(2, "find . -xdev -printf \"%i\\n\" | sort -u");
  std::set<std::string> reached;
  for (size_t at = 0; at < listed.size();)
  {
    const size_t end = listed.find('\n', at);
    reached.insert(listed.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string &ino : inodes)
    EXPECT_EQ(reached.count(ino), 1u) << ino << " is no file listed:\n" << listed;
  // A buffer too small for the records of the files' block: ENOMEM, the
  // scan where it was.
  std::string f1 = sh(2, "stat -c %i s/f1");
  f1.pop_back();
  r = run(2, "timeout -k 5 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 32 iscan 208 " + f1 + " 1");
  EXPECT_EQ(r.out.substr(0, r.out.find(" calls")), "result=-1 errno=12") << r.out;
  EXPECT_NE(r.out.find(" next=" + f1 + "\n"), std::string::npos) << r.out;
  // A scanned identity without its magic, and an incremental scan since a
  // snapshot that is not positive: 190, the scan where it was; no record.
  for (const char *edit : {"idmagic", "since0"})
  {
    r = run(2, "timeout -k 5 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 32 iscan 65536 " + f1 +
                   " 1 " + edit);
    EXPECT_EQ(r.out.substr(0, r.out.find(" calls")), "result=-1 errno=190") << edit << ": " << r.out;
    EXPECT_NE(r.out.find(" records=0 next=" + f1 + "\n"), std::string::npos) << edit << ": " << r.out;
  }
  // A block the daemon cannot read (of a snapshot that does not exist):
  // its error, and the scan goes on after that block.
  r = run(2, "timeout -k 5 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 32 iscan 65536 " + f1 +
                 " 1 snap5");
  EXPECT_EQ(r.out.rfind("result=-1 ", 0), 0u) << r.out;
  EXPECT_GT(atol(r.out.c_str() + r.out.find(" next=") + 6), atol(f1.c_str())) << r.out;
  r = run(2, "timeout -k 5 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 32 none");
  EXPECT_EQ(r.out.substr(0, r.out.find(" word=")), "result=-1 errno=22") << r.out;

  // The directory node 1 filled, listed by inode on node 2
  // (GET_DIR_BLOCK from position 0 to its end), has the names a listing
  // there has.
  std::string dir = sh(2, "stat -c %i s");
  dir.pop_back();
  r = run(2, "timeout -k 5 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 35 ino " + dir + " 0 0 0");
  ASSERT_EQ(r.out.rfind("result=0 ", 0), 0u) << r.out;
  const std::string dirGen = std::to_string(atoll(r.out.c_str() + r.out.find(" gen=") + 5));
  r = run(2, "timeout -k 5 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/s/f1 r 33 dirall " + dir + " " +
                 dirGen + " 700");
  ASSERT_EQ(r.out.rfind("result=0 errno=0 ", 0), 0u) << r.out;
  std::multiset<std::string> byInode, listedHere;
  for (size_t at = r.out.find('\n') + 1; at < r.out.size();)
  {
    const size_t end = r.out.find('\n', at);
    byInode.insert(r.out.substr(at, end - at));
    at = end + 1;
  }
  const std::string names = sh(2, "ls -f s");
  for (size_t at = 0; at < names.size();)
  {
    const size_t end = names.find('\n', at);
    listedHere.insert(names.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(listedHere.size(), 103u);
  EXPECT_EQ(byInode, listedHere) << r.out;
}

}  // namespace

namespace {

// The tests' control-device client plays the user library's open by
// inode on node 2 over files node 1 made: KOVA_IOPEN returns the file's
// identity, KOVA_IREAD and KOVA_IREAD_SYMLINK its bytes, KOVA_ICLOSE sets
// its times; reserved numbers, a stale generation, a removed file and a
// caller who is not the superuser are refused.
TEST_F(Coherence, AFileMadeOnOneNodeIsOpenedAndReadByInodeOnAnother)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "mkdir b && printf \"hello by inode\" > b/f && ln -s target-of-link b/l && touch b/a && sync b b/f b/a"),
            "");
  auto ino = [&](const std::string &name) {
    std::string s = sh(2, "stat -c %i b/" + name);
    return s.empty() ? s : s.substr(0, s.size() - 1);
  };
  const std::string f = ino("f"), l = ino("l");
  auto byInode = [&](int cmd, const std::string &args, const std::string &as = "") {
    return run(2, as + "timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/b/a r " +
                      std::to_string(cmd) + " ino " + args).out;
  };
  std::string r = byInode(35, f + " 0 0 0");
  ASSERT_EQ(r.rfind("result=0 errno=0 word=0x0 ", 0), 0u) << r << logs(2);
  EXPECT_NE(r.find(" mode=100644 size=14 hint=-1 "), std::string::npos) << r;
  const std::string gen = std::to_string(atoll(r.c_str() + r.find(" gen=") + 5));
  r = byInode(37, f + " " + gen + " 0 100");
  EXPECT_NE(r.find("result=0 errno=0 word=0x0 "), std::string::npos) << r;
  EXPECT_NE(r.find(" off=14 len=14 data=hello by inode\n"), std::string::npos) << r;
  r = byInode(37, f + " " + gen + " 6 2");
  EXPECT_NE(r.find(" off=8 len=2 data=by\n"), std::string::npos) << r;
  r = byInode(39, l + " 0 0 100");
  EXPECT_NE(r.find("result=0 errno=0 "), std::string::npos) << r;
  EXPECT_NE(r.find(" len=14 data=target-of-link\n"), std::string::npos) << r;

  // Bytes written by inode on node 2 are what node 1 reads, and a range
  // freed by inode reads as zeros there.
  auto write = [&](const std::string &args, const std::string &as = "") {
    return run(2, as + "timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/b/a r 38 inow " + args).out;
  };
  r = write(f + " " + gen + " 6 BY");
  EXPECT_NE(r.find("result=0 errno=0 word=0x0 "), std::string::npos) << r;
  EXPECT_NE(r.find(" off=8 len=2 "), std::string::npos) << r;
  EXPECT_EQ(sh(1, "cat b/f"), "hello BY inode");
  r = write(f + " " + gen + " 14 _and_more");
  EXPECT_EQ(sh(1, "cat b/f"), "hello BY inode_and_more");
  r = byInode(37, f + " " + gen + " 0 100");
  EXPECT_NE(r.find(" len=23 data=hello BY inode_and_more\n"), std::string::npos) << r;
  r = write(f + " " + gen + " 0 xxxxxxxxxxxxxxxxxxxxxxx 1");
  EXPECT_EQ(r.substr(0, r.find(" word=")), "result=0 errno=0") << r;
  EXPECT_EQ(sh(1, "stat -c %s b/f; tr -d \"\\000\" < b/f | wc -c"), "23\n0\n");
  ASSERT_EQ(sh(1, "printf \"hello by inode\" > b/f"), "");

  // Times set by inode on node 2 are seen on node 1; an access time of 0
  // seconds is now.
  r = byInode(36, f + " " + gen + " 0 0 0 0 1000000000 1200000000 1300000000");
  EXPECT_EQ(r.rfind("result=0 errno=0 ", 0), 0u) << r;
  EXPECT_EQ(sh(1, "stat -c \"%X %Y\" b/f"), "1000000000 1200000000\n");
  const long long before = atoll(sh(2, "date +%s").c_str());
  r = byInode(36, f + " " + gen + " 0 0 0 0 0 1200000000 1300000000");
  EXPECT_EQ(r.rfind("result=0 errno=0 ", 0), 0u) << r;
  EXPECT_GE(atoll(sh(1, "stat -c %X b/f").c_str()), before);

  // What is refused, and with which number.
  const std::string stale = std::to_string(strtoull(gen.c_str(), nullptr, 10) ^ 1);
  const struct
  {
    int cmd;
    std::string args, as, errnoIs;
  } refused[] = {
    {35, "2 0 0 0", "", "2"},
    {35, "2 0 0 0 64", "", "28"},
    {35, "1 0 0 0", "", "2"},
    {35, "4294901761 0 0 0", "", "22"},  // a snapshot root other than the file system's
    {37, f + " " + stale + " 0 100", "", "2"},
    {36, f + " " + stale + " 0 0 0 0 1 1 1", "", "2"},
    {35, f + " 0 0 0", "setpriv --reuid=1000 --regid=1000 --clear-groups ", "1"},
    {37, f + " " + gen + " 0 100", "setpriv --reuid=1000 --regid=1000 --clear-groups ", "1"},
  };
  EXPECT_EQ(write(f + " " + stale + " 0 x").substr(0, 20), "result=-1 errno=2 wo");
  EXPECT_EQ(write(f + " " + gen + " 0 x", "setpriv --reuid=1000 --regid=1000 --clear-groups ").substr(0, 20),
            "result=-1 errno=1 wo");
  EXPECT_EQ(sh(1, "cat b/f"), "hello by inode");
  for (const auto &c : refused)
  {
    r = byInode(c.cmd, c.args, c.as);
    EXPECT_EQ(r.substr(0, r.find(" word=")), "result=-1 errno=" + c.errnoIs) << c.cmd << " " << c.args << " " << c.as;
  }
  // SET_DIR_ENTRY of "." in a directory succeeds and makes nothing.
  const std::string b = ino("."), bGen = [&] {
    const std::string o = byInode(35, b + " 0 0 0");
    return std::to_string(atoll(o.c_str() + o.find(" gen=") + 5));
  }();
  auto entry = [&](const std::string &dir, const std::string &args) {
    const std::string o = run(2, "timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/b/a r 34 idirent " +
                                     dir + " " + args).out;
    return o.substr(0, o.find(" word="));
  };
  const std::string listing = sh(2, "ls -a b");
  EXPECT_EQ(entry(b, bGen + " ."), "result=0 errno=0");
  EXPECT_EQ(entry(b, bGen + " . 2"), "result=-1 errno=48");  // 236, as the host knows it
  EXPECT_EQ(entry(f, gen + " x"), "result=-1 errno=20");
  EXPECT_EQ(entry(b, std::to_string(strtoull(bGen.c_str(), nullptr, 10) ^ 1) + " ."), "result=-1 errno=2");
  EXPECT_EQ(sh(1, "ls -a b"), listing);
  EXPECT_EQ(sh(2, "ls -a b"), listing);

  // A file removed on node 1 is no file by inode on node 2 once node 2's
  // cached NFS open of it, idle, has been closed by the watch process
  // (until then the open keeps the file, as any open does).
  ASSERT_EQ(sh(1, "rm b/f"), "");
  EXPECT_TRUE(eventually([&] {
    const std::string o = byInode(35, f + " 0 0 0");
    return o.substr(0, o.find(" word=")) == "result=-1 errno=2";
  }));
  const std::pair<int, std::string> gone[] = {{35, f + " 0 0 0"}, {37, f + " " + gen + " 0 100"}};
  for (const auto &[cmd, args] : gone)
  {
    r = byInode(cmd, args);
    EXPECT_EQ(r.substr(0, r.find(" word=")), "result=-1 errno=2") << cmd << " " << args;
  }
}

}  // namespace

namespace {

// Reads and writes by inode go through the node's cached NFS open, as the
// NFS server's do: on node 2, a file its kernel holds (a stat made it)
// keeps its open between calls, so the second read makes none; the open
// goes when its mount version goes stale (the daemon's clean-up command)
// and the next call opens again.  A file node 2's kernel never saw has
// no node left after the call: its open closes with it.  The daemon's
// clean-up of stale opens closes only idle entries that have one, and two
// opens of one record at once open the file once.
TEST_F(Coherence, ReadsByInodeShareTheNodesCachedNFSOpen)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "mkdir n && printf \"cached open\" > n/f && touch n/a && head -c 3000000 /dev/zero > n/big && sync n n/f n/a n/big"),
            "");
  std::string f = sh(2, "stat -c %i n/f"), big = sh(1, "stat -c %i n/big");
  ASSERT_FALSE(f.empty());
  f.pop_back();
  big.pop_back();
  // The watch process would close the entries at its own time.
  ASSERT_EQ(nodes[1]->hook("nfs pause 1"), "ok \n");
  auto client = [&](const std::string &args) {
    return run(2, "timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/n/a r " + args).out;
  };
  auto opens = [&] { return nodes[1]->hook("nfs opens"); };
  const std::string before = opens();
  std::string r = client("37 ino " + f + " 0 0 100");
  EXPECT_NE(r.find("result=0 errno=0 word=0x0 "), std::string::npos) << r << logs(2);
  EXPECT_NE(r.find(" len=11 data=cached open\n"), std::string::npos) << r;
  EXPECT_EQ(nodes[1]->hook("nfscache"), "ok entries 1 listed 1 watch 1\n");
  const std::string once = opens();
  EXPECT_NE(once, before);
  r = client("38 inow " + f + " 0 0 C");
  EXPECT_NE(r.find("result=0 errno=0 word=0x0 "), std::string::npos) << r;
  r = client("37 ino " + f + " 0 0 100");
  EXPECT_NE(r.find(" len=11 data=Cached open\n"), std::string::npos) << r;
  EXPECT_EQ(opens(), once) << "the second call opened the file again";
  EXPECT_EQ(sh(1, "cat n/f"), "Cached open");

  // Stale: the daemon's clean-up (command 93) closes it; a fresh one next.
  ASSERT_EQ(nodes[1]->hook("nfs bump 0").substr(0, 11), "ok version ");
  r = run(2, "timeout -k 5 60 " + TestNode::bin("kxclient") + " block 93").out;
  EXPECT_EQ(r.substr(0, 9), "result=0 ") << r;
  EXPECT_EQ(nodes[1]->hook("nfscache"), "ok entries 0 listed 0 watch 1\n");
  r = client("37 ino " + f + " 0 0 100");
  EXPECT_NE(r.find(" len=11 data=Cached open\n"), std::string::npos) << r << logs(2);
  EXPECT_NE(opens(), once);

  // A file node 2's kernel does not hold: its node goes at the end of
  // the call, and its open is closed with it, not left to keep the file
  // open in the daemon.
  auto closedHere = [&] {
    const std::string o = opens();
    return atol(o.c_str() + o.find(" here ") + 6);
  };
  const long here = closedHere();
  r = client("37 ino " + big + " 0 0 10");
  EXPECT_NE(r.find(" len=10 "), std::string::npos) << r;
  EXPECT_EQ(nodes[1]->hook("nfscache"), "ok entries 1 listed 1 watch 1\n") << "only f's entry stays";
  EXPECT_EQ(closedHere(), here + 1);

  // The clean-up closes only idle entries with an open: f's, borrowed
  // (busy), and a's, never opened, both survive it though stale; once f's
  // is given back, the next clean-up closes it and leaves a's.
  std::string a = sh(2, "stat -c %i n/a");
  ASSERT_FALSE(a.empty());
  a.pop_back();
  ASSERT_EQ(nodes[1]->hook("nfs getino " + a + " 1"), "ok rc 0\n");
  ASSERT_EQ(nodes[1]->hook("nfs getino " + f + " 1"), "ok rc 0\n");
  ASSERT_EQ(nodes[1]->hook("nfs bump 0").substr(0, 11), "ok version ");
  r = run(2, "timeout -k 5 60 " + TestNode::bin("kxclient") + " block 93").out;
  EXPECT_EQ(r.substr(0, 9), "result=0 ") << r;
  EXPECT_EQ(nodes[1]->hook("nfscache"), "ok entries 2 listed 2 watch 1\n");
  EXPECT_EQ(nodes[1]->hook("nfs releaseino " + f), "ok rc 0\n");
  r = run(2, "timeout -k 5 60 " + TestNode::bin("kxclient") + " block 93").out;
  EXPECT_EQ(r.substr(0, 9), "result=0 ") << r;
  EXPECT_EQ(nodes[1]->hook("nfscache"), "ok entries 1 listed 1 watch 1\n");
  EXPECT_EQ(nodes[1]->hook("nfs releaseino " + a), "ok rc 0\n");

  // Two of the layer's opens of one record (slot 60) at once: the second
  // waits for the first, held inside with the record locked until gate 6
  // opens, and finds its instance; the file is opened once.
  ASSERT_EQ(nodes[1]->hook("nfs getino " + a + " 1"), "ok rc 0\n");
  auto openCount = [](const std::string &o) { return atol(o.c_str() + o.find("opens ") + 6); };
  const std::string opened = opens();
  const std::string first = nodes[1]->hookBg("nfs openino " + a + " 1 g6");
  EXPECT_TRUE(eventually([&] { return opens().find(" held 1") != std::string::npos; })) << opens();
  const std::string second = nodes[1]->hookBg("nfs openino " + a + " 1");
  EXPECT_EQ(nodes[1]->hookResult(second).find("done"), std::string::npos) << "the second open did not wait";
  EXPECT_EQ(openCount(opens()), openCount(opened));
  nodes[1]->hook("gate 6 open");
  EXPECT_NE(nodes[1]->waitHook(first).find("rc 0"), std::string::npos);
  EXPECT_NE(nodes[1]->waitHook(second).find("rc 0"), std::string::npos);
  EXPECT_EQ(openCount(opens()), openCount(opened) + 1) << opened << " -> " << opens();
  EXPECT_EQ(nodes[1]->hook("nfs releaseino " + a), "ok rc 0\n");
  ASSERT_EQ(nodes[1]->hook("nfs pause 0"), "ok \n");
}

}  // namespace

namespace {

// The tests' control-device client plays a restore on node 2: a free
// inode made from an attribute record (KOVA_IOPEN with create, on a
// directory), then a name for it in a directory (SET_DIR_ENTRY); node 1
// sees the file with the record's mode.  Records of another version, a
// wrong checksum, marked invalid or naming another inode are refused, and
// so is a create on a node that is no directory.
TEST_F(Coherence, AnInodeAndItsNameAreMadeByInodeOnAnotherNode)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(sh(1, "mkdir r && echo x > r/victim && touch r/a && sync r r/victim"), "");
  std::string ino = sh(1, "stat -c %i r/victim");
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  ASSERT_EQ(sh(1, "rm r/victim && sync r"), "");
  auto client = [&](const std::string &file, const std::string &mode, const std::string &args) {
    const std::string o = run(2, "timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/" + file + " " +
                                     mode + " " + args).out;
    return o;
  };
  auto result = [](const std::string &o) { return o.substr(0, o.find(" word=")); };
  const struct
  {
    std::string file, mode, args, errnoIs;
  } refused[] = {
    {"r/a", "r", "35 icreate " + ino + " 7 100600 64 -", "20"},            // the call's node is no directory
    {"r", "dir", "35 icreate " + ino + " 7 100600 64 - 2", "48"},          // 236, version 2
    {"r", "dir", "35 icreate " + ino + " 7 100600 64 - 1 bad", "-193"},    // checksum
    {"r", "dir", "35 icreate 2 7 100600 64 -", "28"},                      // a reserved inode
  };
  for (const auto &c : refused)
  {
    const std::string o = result(client(c.file, c.mode, c.args));
    if (c.errnoIs[0] == '-')
    {
      EXPECT_EQ(o.substr(0, 10), "result=-1 ") << c.args << ": " << o;
      EXPECT_NE(o, "result=-1 errno=0") << c.args;
    }
    else
    {
      EXPECT_EQ(o, "result=-1 errno=" + c.errnoIs) << c.args;
    }
  }
  std::string r = client("r", "dir", "35 icreate " + ino + " 7 100600 64 -");
  ASSERT_EQ(result(r), "result=0 errno=0") << r << logs(2);
  EXPECT_NE(r.find(" gen=7 mode=100600 "), std::string::npos) << r;
  // The inode is in use: an open by inode finds it, with the generation
  // the record gave.
  r = client("r/a", "r", "35 ino " + ino + " 0 0 0");
  EXPECT_EQ(result(r), "result=0 errno=0") << r;
  EXPECT_NE(r.find(" gen=7 mode=100600 size=0 "), std::string::npos) << r;
  // Its name, in r.
  std::string dir = sh(2, "stat -c %i r");
  dir.pop_back();
  r = client("r/a", "r", "35 ino " + dir + " 0 0 0");
  const std::string dirGen = std::to_string(atoll(r.c_str() + r.find(" gen=") + 5));
  // An entry of no user's inode is refused and makes nothing.
  EXPECT_EQ(result(client("r/a", "r", "34 idirent " + dir + " " + dirGen + " bad 1 0 0 8")), "result=-1 errno=22");
  EXPECT_EQ(result(client("r/a", "r", "34 idirent " + dir + " " + dirGen + " bad 1 2 0 8")), "result=-1 errno=22");
  r = client("r/a", "r", "34 idirent " + dir + " " + dirGen + " made 1 " + ino + " 7 8");
  EXPECT_EQ(result(r), "result=0 errno=0") << r << logs(2);
  EXPECT_EQ(sh(1, "ls r; stat -c \"%i %a %s\" r/made"), "a\nmade\n" + ino + " 600 0\n");
  // The same name again exists already.
  EXPECT_EQ(result(client("r/a", "r", "34 idirent " + dir + " " + dirGen + " made 1 " + ino + " 7 8")),
            "result=-1 errno=17");
  // The scan's look-ups: the root fileset's and the system pool's names.
  r = client("r/a", "r", "47 sname 0 0 64");
  EXPECT_EQ(r.substr(0, 16), "result=0 errno=0") << r;
  EXPECT_NE(r.find(" name=root\n"), std::string::npos) << r;
  r = client("r/a", "r", "48 sname 0 0 64");
  EXPECT_NE(r.find(" name=system\n"), std::string::npos) << r;
  EXPECT_EQ(result(client("r/a", "r", "48 sname 0 0 6")), "result=-1 errno=7");  // "system" and its zero
  EXPECT_EQ(result(client("r/a", "r", "47 sname 0 0 64 5")).substr(0, 10), "result=-1 ");  // 191
  EXPECT_EQ(result(client("r/a", "r", "48 sname 0 77 64")), "result=-1 errno=22");
  // A link target longer than 1,024 bytes is refused.
  std::string other = sh(1, "echo y > r/other && stat -c %i r/other && rm r/other && sync r");
  other.pop_back();
  EXPECT_EQ(result(client("r", "dir", "35 icreate " + other + " 7 120777 64 " + std::string(1025, 't'))),
            "result=-1 errno=36");
}

}  // namespace

namespace {

// The NFS server's start of a grace period (through the host's hook, as
// FUSE never starts one): the node's grace word takes the value, which
// the daemon starts at 1, and a start other than 0 wakes the daemon's
// sync watchdog, which has the module retry the record-lock recoveries
// queued there.
TEST_F(Coherence, AGracePeriodsStartHasTheDaemonRetryTheRecordLockRecoveries)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  TestNode &n1 = *nodes[0];
  auto retries = [](const std::string &o) {
    const size_t at = o.find(" retries ");
    return at == std::string::npos ? -1L : atol(o.c_str() + at + 9);
  };
  const std::string first = n1.hook("grace");
  ASSERT_EQ(first.rfind("ok word 1 retries ", 0), 0u) << first << logs(1);
  const long before = retries(first);
  std::string o = n1.hook("grace 0");
  EXPECT_EQ(o.rfind("ok word 0 retries ", 0), 0u) << o;
  // A start the watchdog missed, busy with a sync cycle, is made again,
  // as the server starts its next one.
  EXPECT_TRUE(eventually([&] {
    o = n1.hook("grace 5");
    return retries(o) > before;
  })) << o << logs(1);
  EXPECT_EQ(o.rfind("ok word 5 retries ", 0), 0u) << o;
}

// The tests' control-device client plays the user library's changed-range
// read (KOVA_IREADX) of a file: the record's checks come before anything
// is asked, in their order; a sound record reaches the daemon, which
// refuses a snapshot the file system does not have, and nothing is
// written back.
TEST_F(Coherence, AChangedRangeReadIsCheckedBeforeTheDaemonIsAsked)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  ASSERT_EQ(sh(1, "mkdir x && echo abc > x/f && sync x x/f"), "");
  std::string ino = sh(1, "stat -c %i x/f");
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  auto client = [&](const std::string &args) {
    return run(1, "timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/x/f r 49 " + args).out;
  };
  auto result = [](const std::string &o) { return o.substr(0, o.find(" word=")); };
  const struct
  {
    std::string args, errnoIs;
  } refused[] = {
    {"none", "22"},
    {"ifile " + ino + " 0 0 100 1 1", "192"},                 // the magic
    {"ireadx " + ino + " 0 1 0 0 100 other", "33"},          // another file system
    {"ireadx " + ino + " 0 1 1 0 100 zero", "33"},           // no uid, with a previous snapshot
    {"ireadx " + ino + " 0 0 0 0 100", "34"},                // not after the previous snapshot
    {"ireadx " + ino + " 0 3 3 0 100", "34"},
    {"ireadx " + ino + " 0 1 0 0 19", "22"},                 // no room for one record
  };
  for (const auto &c : refused)
    EXPECT_EQ(result(client(c.args)), "result=-1 errno=" + c.errnoIs) << c.args;
  // Sound records naming no snapshot of the file system: the daemon's
  // answer, the caller's record and buffer as they were.
  for (const std::string &args : {"ireadx " + ino + " 0 1 0 0 20", "ireadx " + ino + " 0 1 0 0 10000 zero",
                                 "ireadx " + ino + " 0 0 4294967295 0 100"})
  {
    const std::string o = client(args);
    EXPECT_EQ(o.substr(0, o.find(" word=")), "result=-1 errno=22") << args << ": " << o << logs(1);
    EXPECT_NE(o.find(" count=2863311530 next=0 written=0"), std::string::npos) << args << ": " << o;
  }
  EXPECT_TRUE(alive(1));
  EXPECT_EQ(sh(1, "cat x/f"), "abc\n");
}

}  // namespace

namespace {

// The daemon's invalidation of a file with its destroy bit (0x80000)
// while a process holds the file open: the kernel lets the node go at the
// last close, not when it is next short of memory.  The same
// invalidation without the bit leaves the node the kernel keeps.
TEST_F(Coherence, AnOSInodeTheDaemonDestroysGoesAtItsLastClose)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  TestNode &n1 = *nodes[0];
  for (const std::string what : {"0x30003", "0xB0003"})
  {
    SCOPED_TRACE(what);
    const std::string name = "d" + what;
    std::string ino = sh(1, "echo abc > " + name + " && stat -c %i " + name);
    ASSERT_FALSE(ino.empty());
    ino.pop_back();
    const std::string fifo = "/var/brix/h125-" + name;
    ASSERT_EQ(run(1, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
    ASSERT_EQ(run(1, "(exec 3< /brix/fs1/" + name + "; cat " + fifo + " > /dev/null; cat <&3 > " + fifo +
                         ".out; exec 3<&-; echo closed >> " + fifo + ".out) > /dev/null 2>&1 &")
                  .rc,
              0);
    EXPECT_TRUE(eventually([&] { return run(1, "ls -l /proc/*/fd/3 2>/dev/null | grep -c " + name).out != "0\n"; }));
    EXPECT_EQ(n1.hook("invalnode " + ino + " " + what), "ok rc 0\n");
    ASSERT_EQ(run(1, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
    EXPECT_TRUE(eventually([&] { return run(1, "cat " + fifo + ".out").out == "abc\nclosed\n"; }));
    if (what == "0xB0003")
      EXPECT_TRUE(eventually([&] { return n1.hook("invalnode " + ino + " 0") == "ok rc 2\n"; })) << logs(1);
    else
      EXPECT_EQ(n1.hook("invalnode " + ino + " 0"), "ok rc 0\n");
  }
}

}  // namespace

namespace {

// The uncache of a mount (slot 40, the layer's last call before the
// unmount) waits while the swapper prunes names of that file system, so
// that no pruning runs over a mount that is going: through the hooks,
// the swapper held in its pruning of a node of fs1 until gate 5 opens.
TEST_F(Coherence, AnUncacheWaitsForTheSwappersPruningOfItsFileSystem)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  TestNode &n1 = *nodes[0];
  std::string ino = sh(1, "echo abc > p && stat -c %i p");
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  const std::string idle = n1.hook("swapd show");
  ASSERT_EQ(idle.rfind("ok pruning -1 waits ", 0), 0u) << idle;
  const long waits = atol(idle.c_str() + idle.find(" waits ") + 7);
  ASSERT_EQ(n1.hook("swapd queue " + ino + " g5"), "ok rc 0\n");
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    shown = n1.hook("swapd show");
    return shown.rfind("ok pruning -1 ", 0) != 0;
  })) << shown;
  const std::string id = n1.hookBg("uncache");
  const std::string waiting = "waits " + std::to_string(waits + 1) + "\n";
  EXPECT_TRUE(eventually([&] {
    shown = n1.hook("swapd show");
    return shown.find(waiting) != std::string::npos;
  })) << shown;
  EXPECT_EQ(n1.hookResult(id).find("done"), std::string::npos) << "the uncache did not wait";
  n1.hook("gate 5 open");
  EXPECT_NE(n1.waitHook(id).find("rc 0"), std::string::npos);
  EXPECT_EQ(n1.hook("swapd show"), "ok pruning -1 " + waiting);
  EXPECT_EQ(sh(1, "cat p"), "abc\n");
}

}  // namespace
