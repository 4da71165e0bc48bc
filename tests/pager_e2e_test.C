// The pager pool of memory-mapped files and the page I/O it serves, on a
// mounted file system, through the host's hooks: the pool's size follows
// the mapped files, its commands check their values, page buffers are
// read and written through a node's mapping, a purge takes a file from a
// pager that waits for it, and an aborted queue cancels what comes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class PagerTest : public FuseMountedTest
{
 protected:
  PagerTest() : FuseMountedTest("pager") {}
  void SetUp() override
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "needs the test hooks";
#endif
    FuseMountedTest::SetUp();
  }
  // A figure of "pager info".
  long info(const std::string &name)
  {
    const std::string s = " " + node->hook("pager info");
    const size_t at = s.find(" " + name + " ");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + name.size() + 2, nullptr, 10);
  }
  static bool ends(const std::string &s, const std::string &tail)
  {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  // "oS" for the open of `pager open` ("" when it failed).
  std::string openSlot(const std::string &inode)
  {
    const std::string r = node->hook("pager open " + inode);
    return r.rfind("ok slot ", 0) == 0 ? "o" + r.substr(8, r.size() - 9) : "";
  }
  std::string ino(const std::string &path)
  {
    std::string i = run("stat -c %i " + path).out;
    if (!i.empty())
      i.pop_back();
    return i;
  }
};

TEST_F(PagerTest, ThePoolFollowsTheMappedFilesAndItsCommandsCheckTheirValues)
{
  // The daemon started the pool with its mmapKprocs (3).
  EXPECT_TRUE(eventually([&] { return info("kprocs") == 3; })) << node->hook("pager info");
  const struct
  {
    const char *args;
    const char *expect;
  } bad[] = {
    {"pager ctl 3 1", "ok rc 22\n"},
    {"pager ctl 4 0", "ok rc 22\n"},
    {"pager ctl 5 0", "ok rc 22\n"},
    {"pager ctl 6 0", "ok rc 22\n"},
    {"pager ctl 0 60", "ok rc 16\n"},  // started twice
  };
  for (const auto &c : bad)
    EXPECT_EQ(node->hook(c.args), c.expect) << c.args;
  // Stopped, no pager is left; started again with the base of two.
  EXPECT_EQ(node->hook("pager ctl 3 2"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 1 0"), "ok rc 0\n");
  EXPECT_EQ(info("kprocs"), 0);
  EXPECT_EQ(info("started"), 0);
  EXPECT_EQ(node->hook("pager ctl 0 60"), "ok rc 0\n");
  EXPECT_TRUE(eventually([&] { return info("kprocs") == 2; })) << node->hook("pager info");
  EXPECT_EQ(info("desired"), 2);
  // 75 mapped files want 2 + 2 pagers and start 2 + 1.
  EXPECT_EQ(node->hook("pager mapped 75"), "ok mapped 75\n");
  EXPECT_EQ(info("desired"), 4);
  EXPECT_TRUE(eventually([&] { return info("kprocs") == 3; })) << node->hook("pager info");
  EXPECT_EQ(info("started"), 3);
  EXPECT_EQ(info("lim"), 2) << "three pagers let two read";
  EXPECT_EQ(node->hook("pager mapped -75"), "ok mapped 0\n");
  // Reset: the counters zero, the highest number of pagers what runs.
  EXPECT_EQ(node->hook("pager ctl 7 0"), "ok rc 0\n");
  EXPECT_EQ(info("requests"), 0);
  EXPECT_EQ(info("maxkprocs"), 3);
  EXPECT_EQ(node->hook("pager ctl 3 3"), "ok rc 0\n");
  // The daemon's dump and its reset of the counters.
  const std::string tool = "timeout 120 " + TestNode::bin("debugcmdtool");
  const std::string dump = run(tool + " dump mmap").out;
  EXPECT_NE(dump.find("Memory-mapped file statistics:\n"), std::string::npos) << dump;
  for (const char *line : {"               0  Current number of mapped files\n",
                           "               3  Current number of pager kprocs\n",
                           "               0  Current kprocs handling read requests\n",
                           "               2  Limit on number of kprocs handling reads\n",
                           "               0  Current request queue length\n",
                           "               3  Base number of pager kprocs\n",
                           "              50  Mapped files per additional kproc\n",
                           "             200  Dynamic load calculation interval\n",
                           "              75  Queue length when more kprocs are started\n"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  EXPECT_NE(run(tool + " test mmap reset").out.find("mmap counters have been reset to zero\n"), std::string::npos);
}

// The pagers run at the priority the pool was started with (the daemon
// gives its own; 60 is the host's normal one, each step a nice level).
TEST_F(PagerTest, PagersRunAtThePriorityThePoolWasStartedWith)
{
  // "COUNT NICE" of the pager threads of this node's processes (those of
  // its mount namespace).
  node->writeVar("tmp/nices.sh", "me=$(readlink /proc/self/ns/mnt)\n"
                                 "for p in /proc/[0-9]*; do\n"
                                 "  [ \"$(readlink $p/ns/mnt 2>/dev/null)\" = \"$me\" ] || continue\n"
                                 "  for t in $p/task/[0-9]*; do\n"
                                 "    [ \"$(cat $t/comm 2>/dev/null)\" = mmkproc ] && cut -d' ' -f19 $t/stat\n"
                                 "  done\n"
                                 "done | sort | uniq -c | sed 's/^ *//'\n");
  auto nices = [&] { return run("sh /var/brix/tmp/nices.sh").out; };
  for (int priority : {65, 70})
  {
    EXPECT_EQ(node->hook("pager ctl 1 0"), "ok rc 0\n");
    EXPECT_EQ(node->hook("pager ctl 0 " + std::to_string(priority)), "ok rc 0\n");
    EXPECT_TRUE(eventually([&] { return info("kprocs") == 3; })) << node->hook("pager info");
    const std::string want = "3 " + std::to_string(priority - 60) + "\n";
    EXPECT_TRUE(eventually([&] { return nices() == want; })) << nices() << node->hostLog();
  }
}

TEST_F(PagerTest, PageBuffersAreReadAndWrittenThroughTheNodesMapping)
{
  // 6000 bytes: the second page is the last, partial one.
  node->writeVar("tmp/mk.py", "open('/brix/fs1/p', 'w').write('a' * 6000)\n");
  ASSERT_EQ(run("python3 /var/brix/tmp/mk.py && echo ok").out, "ok\n");
  const std::string p = ino("/brix/fs1/p");
  ASSERT_FALSE(p.empty());
  ASSERT_EQ(node->hook("mapslot " + p + " map 1 1"), "ok rc 0 opens 0 1 maps 0 1\n");
  for (const char *how : {"sync", "async"})
  {
    EXPECT_EQ(node->hook("pager io " + p + " read 4096 4096 " + how),
              "ok rc 0 done 1 errors 0 err 0 head aaaaaaaa zeros 2192\n")
      << how << ": the file's bytes, then zeros";
    EXPECT_EQ(node->hook("pager io " + p + " read 0 8192 " + how),
              "ok rc 0 done 2 errors 0 err 0 head aaaaaaaa zeros 2192\n")
      << how;
  }
  EXPECT_GE(info("requests"), 2) << "the asynchronous chains went through the pagers";

  // A page-out of a block this node caches goes into its buffer.
  const long direct = info("direct");
  EXPECT_EQ(node->hook("pager io " + p + " write 0 4096 sync P"), "ok rc 0 done 1 errors 0 err 0\n");
  EXPECT_EQ(info("direct"), direct);
  EXPECT_EQ(run("head -c 4100 /brix/fs1/p | tail -c 6").out, "PPaaaa");
  EXPECT_EQ(run("stat -c %s /brix/fs1/p").out, "6000\n");

  // One of a block it does not cache goes to the disks directly.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/d bs=64k count=4 oflag=direct >/dev/null 2>&1; echo $?").out, "0\n");
  const std::string d = ino("/brix/fs1/d");
  ASSERT_EQ(node->hook("mapslot " + d + " map 1 1"), "ok rc 0 opens 0 1 maps 0 1\n");
  EXPECT_EQ(node->hook("pager io " + d + " write 8192 8192 async Q"), "ok rc 0 done 2 errors 0 err 0\n");
  EXPECT_EQ(info("direct"), direct + 2);
  EXPECT_EQ(run("dd if=/brix/fs1/d bs=4096 skip=1 count=4 iflag=direct 2>/dev/null | tr -cd Q | wc -c").out,
            "8192\n");

  // A page crossing the end of its block is refused and counted.
  const long bs = strtol(run("stat -c %o /brix/fs1/d").out.c_str(), nullptr, 10);
  ASSERT_GE(bs, 8192);
  const long overlap = info("overlap");
  EXPECT_EQ(node->hook("pager io " + d + " write " + std::to_string(bs - 2048) + " 4096 sync R"),
            "ok rc 0 done 1 errors 1 err 6\n");
  EXPECT_EQ(info("overlap"), overlap + 1);
  EXPECT_EQ(node->hook("mapslot " + d + " unmap 0"), "ok rc 0 opens 1 0 maps 0 0\n");
  EXPECT_EQ(node->hook("mapslot " + p + " unmap 0"), "ok rc 0 opens 1 0 maps 0 0\n");
}

// What a process stores through a shared mapping reaches the file as
// page-outs when the kernel writes the pages back (msync).  The kernel
// read each page before the store (the page-in cached its block), so the
// pages go into the cached blocks.
TEST_F(PagerTest, TheKernelsWriteBackOfAMappingIsAPageOut)
{
  node->writeVar("tmp/map.py", "import mmap, os\n"
                               "n = 1 << 20\n"
                               "fd = os.open('/brix/fs1/w', os.O_RDWR | os.O_CREAT, 0o644)\n"
                               "os.ftruncate(fd, n)\n"
                               "m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                               "m[:] = bytes(range(256)) * (n // 256)\n"
                               "m.flush()\n"
                               "open('/var/brix/tmp/w', 'wb').write(bytes(range(256)) * (n // 256))\n"
                               "print('stored')\n");
  const long buffers = info("buffers");
  RunResult r = run("mkdir -p /var/brix/tmp && python3 /var/brix/tmp/map.py 2>&1");
  ASSERT_EQ(r.out, "stored\n") << r.out;
  EXPECT_GE(info("buffers"), buffers + 256) << node->hook("pager info");
  EXPECT_EQ(run("cmp /brix/fs1/w /var/brix/tmp/w && echo same").out, "same\n");
  EXPECT_EQ(run("dd if=/brix/fs1/w bs=1M iflag=direct 2>/dev/null | cmp - /var/brix/tmp/w && echo same").out,
            "same\n");
}

// The kernel's write-back of a mapping leaves its pages where they are:
// once the pages stored into a file whose blocks are all on disk have
// been written back (sync_file_range, no fsync: nothing of the file is
// allocated or flushed) and the host has told the kernel all it queued,
// every page of the mapping is still in the page cache and holds what
// was stored.  (The file is not looked at meanwhile: the kernel drops
// the pages itself when it reads a modification time other than its
// own.)
TEST_F(PagerTest, AWriteBackKeepsTheMappingsPages)
{
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/kept bs=1M count=8 conv=fsync status=none && echo y").out, "y\n");
  node->writeVar("tmp/keptpages.py",
                 "import ctypes, mmap, os, time\n"
                 "n = 8 << 20\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "fd = os.open('/brix/fs1/kept', os.O_RDWR)\n"
                 "m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                 "m[:] = bytes(range(256)) * (n // 256)\n"
                 "# SYNC_FILE_RANGE_WAIT_BEFORE | WRITE | WAIT_AFTER\n"
                 "if libc.sync_file_range(fd, ctypes.c_int64(0), ctypes.c_int64(n), 7) != 0:\n"
                 "    raise OSError(ctypes.get_errno(), 'sync_file_range')\n"
                 "open('/var/brix/tmp/kept.synced', 'w').close()\n"
                 "while not os.path.exists('/var/brix/tmp/kept.go'):\n"
                 "    time.sleep(0.02)\n"
                 "vec = (ctypes.c_ubyte * (n // 4096))()\n"
                 "at = ctypes.addressof(ctypes.c_char.from_buffer(m))\n"
                 "rc = libc.mincore(ctypes.c_void_p(at), ctypes.c_size_t(n), vec)\n"
                 "same = m[:] == bytes(range(256)) * (n // 256)\n"
                 "open('/var/brix/tmp/kept.tmp', 'w').write('rc %d resident %d same %d' % "
                 "(rc, sum(v & 1 for v in vec), same))\n"
                 "open('/var/brix/tmp/kept.want', 'wb').write(bytes(range(256)) * (n // 256))\n"
                 "os.rename('/var/brix/tmp/kept.tmp', '/var/brix/tmp/kept.out')\n");
  const long buffers = info("buffers");
  run("rm -f /var/brix/tmp/kept.*; setsid python3 /var/brix/tmp/keptpages.py > /var/brix/tmp/kept.err 2>&1 < /dev/null &");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/kept.synced && echo y").out == "y\n"; }))
    << run("cat /var/brix/tmp/kept.err").out;
  // The stores reached the module as page-outs.
  EXPECT_GE(info("buffers"), buffers + 2048) << node->hook("pager info");
  // Everything the host queued for the kernel is written (a notice of the
  // file's pages would drop them).
  auto idle = [&] {
    const std::string s = node->admin("mounts").out;
    unsigned long queued = 0, sent = 0, failed = 0, entries = 0, sending = 1;
    const size_t at = s.find("notifier: ");
    return at != std::string::npos &&
           sscanf(s.c_str() + at, "notifier: queued %lu sent %lu failed %lu entries %lu sending %lu", &queued, &sent,
                  &failed, &entries, &sending) == 5 &&
           queued == sent + failed && sending == 0;
  };
  ASSERT_TRUE(eventually(idle)) << node->admin("mounts").out;
  run("touch /var/brix/tmp/kept.go");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/kept.out && echo y").out == "y\n"; }))
    << run("cat /var/brix/tmp/kept.err").out;
  EXPECT_EQ(run("cat /var/brix/tmp/kept.out").out, "rc 0 resident 2048 same 1") << node->admin("mounts").out;
  // ... and what a read through another open finds.
  EXPECT_EQ(run("cmp /var/brix/tmp/kept.want /brix/fs1/kept && echo same").out, "same\n");
}

TEST_F(PagerTest, AFlushWaitsForThePurgeOfAPagerAtTheFileAndAnAbortCancels)
{
  ASSERT_EQ(run("echo abc > /brix/fs1/q && cat /brix/fs1/q").out, "abc\n");
  const std::string q = ino("/brix/fs1/q");
  ASSERT_EQ(node->hook("mapslot " + q + " map 0 1"), "ok rc 0 opens 0 1 maps 1 0\n");
  // A page-in holds the file: a flush that must not wait answers 54.
  node->hook("gate 5 close");
  const std::string pageIn = node->hookBg("pager hold " + q + " 1 g5");
  ASSERT_FALSE(pageIn.empty());
  EXPECT_TRUE(eventually([&] { return node->hook("pager flush " + q + " 4") == "ok rc 54\n"; }));
  node->hook("gate 5 open");
  EXPECT_TRUE(ends(node->waitHook(pageIn), " rc 0 bits 0x1\n"));
  EXPECT_EQ(node->hook("pager flush " + q + " 4"), "ok rc 0\n");
  // The daemon's flush request (68): a node it names must be the file's.
  const struct
  {
    const char *args;
    const char *expect;
  } requests[] = {
    {" own 3", "ok rc 0\n"},
    {" none 3", "ok rc 0\n"},
    {" other 3", "ok rc 52\n"},
    {" own 5", "ok rc 22\n"},
    // A revoke's flush says that the token leaves (0x100), which only the
    // flushes that drop the pages take.
    {" own 259", "ok rc 0\n"},
    {" own 260", "ok rc 0\n"},
    {" own 256", "ok rc 22\n"},
    {" own 258", "ok rc 22\n"},
    {" own 261", "ok rc 22\n"},
  };
  for (const auto &c : requests)
    EXPECT_EQ(node->hook("pager flushrec " + q + c.args), c.expect) << c.args;

  // A page-in waits in a pager while a page-out holds the file; the flush
  // that cancels the file's buffers purges that pager and waits for it.
  node->hook("gate 6 close");
  const std::string pageOut = node->hookBg("pager hold " + q + " 2 g6");
  ASSERT_FALSE(pageOut.empty());
  ASSERT_TRUE(eventually([&] { return node->hook("pager bits " + q) == "ok bits 0x2\n"; }))
    << node->hook("pager bits " + q);
  const long cancelledBefore = info("cancelled");
  const std::string waiting = node->hookBg("pager io " + q + " read 0 4096 async");
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(eventually([&] { return info("readers") == 1; })) << node->hook("pager info");
  EXPECT_EQ(node->hook("pager flush " + q + " 1"), "ok rc 0\n");
  EXPECT_TRUE(ends(node->waitHook(waiting), " rc 0 done 1 errors 1 err 6 head ZZZZZZZZ zeros 0\n"));
  EXPECT_EQ(info("cancelled"), cancelledBefore) << "purged, not cancelled: it had left the queue";
  node->hook("gate 6 open");
  EXPECT_TRUE(ends(node->waitHook(pageOut), " rc 0 bits 0x2\n"));
  EXPECT_EQ(node->hook("pager io " + q + " read 0 4096 async"), "ok rc 0 done 1 errors 0 err 0 head abc..... zeros 4092\n");

  // After an abort an asynchronous chain is cancelled at once; the pool
  // starts again.
  EXPECT_EQ(node->hook("pager ctl 2 0"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager io " + q + " read 0 4096 async"), "ok rc 0 done 1 errors 1 err 6 head ZZZZZZZZ zeros 0\n");
  EXPECT_EQ(info("cancelled"), cancelledBefore + 1);
  EXPECT_EQ(node->hook("pager io " + q + " read 0 4096 sync"), "ok rc 0 done 1 errors 0 err 0 head abc..... zeros 4092\n")
    << "a synchronous chain runs in its caller";
  EXPECT_EQ(node->hook("pager ctl 1 0"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 0 60"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager io " + q + " read 0 4096 async"), "ok rc 0 done 1 errors 0 err 0 head abc..... zeros 4092\n");
  EXPECT_EQ(node->hook("mapslot " + q + " unmap 4096"), "ok rc 0 opens 1 0 maps 0 0\n");
}

// Closing an open takes back exactly that open's queued page buffers and
// returns only once the pager working at the open has given the file up.
TEST_F(PagerTest, ACloseCancelsItsOwnQueuedBuffersAndWaitsForThePagerAtIt)
{
  ASSERT_EQ(run("echo abc > /brix/fs1/o && cat /brix/fs1/o").out, "abc\n");
  const std::string o = ino("/brix/fs1/o");
  // Two pagers let one of them read at a time: while one works at the
  // file, page-ins behind it stay queued.
  EXPECT_EQ(node->hook("pager ctl 1 0"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 3 2"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 0 60"), "ok rc 0\n");
  ASSERT_TRUE(eventually([&] { return info("kprocs") == 2; })) << node->hook("pager info");
  ASSERT_EQ(info("lim"), 1);
  const std::string a = openSlot(o), b = openSlot(o);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Whatever happens below, no pager is left waiting at the gate.
  struct Reopen
  {
    TestNode *n;
    ~Reopen()
    {
      n->hook("gate 8 open");
      n->hook("pager stall off");
    }
  } reopen{node.get()};
  node->hook("gate 8 close");
  ASSERT_EQ(node->hook("pager stall 8"), "ok stall 8\n");
  const long cancelled = info("cancelled");
  // Served, its pager stays at the file.
  const std::string served = node->hookBg("pager io " + o + " read 0 4096 async " + a);
  EXPECT_TRUE(ends(node->waitHook(served), " rc 0 done 1 errors 0 err 0 head abc..... zeros 4092\n"));
  EXPECT_EQ(info("readers"), 1);
  const std::string queuedA = node->hookBg("pager io " + o + " read 0 8192 async " + a);
  const std::string queuedB = node->hookBg("pager io " + o + " read 0 4096 async " + b);
  ASSERT_TRUE(eventually([&] { return info("bufs") == 3; })) << node->hook("pager info");
  const std::string closeA = node->hookBg("pager close " + a.substr(1));
  ASSERT_FALSE(closeA.empty());
  // A's two queued buffers come back cancelled, B's stays queued.
  EXPECT_TRUE(ends(node->waitHook(queuedA), " rc 0 done 2 errors 2 err 6 head ZZZZZZZZ zeros 0\n"));
  EXPECT_EQ(info("cancelled"), cancelled + 2);
  EXPECT_EQ(info("bufs"), 1);
  // The close waits for the pager at A to acknowledge its purge.
  EXPECT_TRUE(eventually([&] { return info("purges") == 1; })) << node->hook("pager info");
  EXPECT_EQ(node->hookResult(closeA), "ok running\n") << "the close returned before the pager gave A up";
  node->hook("gate 8 open");
  EXPECT_TRUE(ends(node->waitHook(closeA), " rc 0\n"));
  EXPECT_EQ(info("purges"), 0);
  EXPECT_TRUE(ends(node->waitHook(queuedB), " rc 0 done 1 errors 0 err 0 head abc..... zeros 4092\n"));
  EXPECT_EQ(info("cancelled"), cancelled + 2);
  EXPECT_EQ(node->hook("pager close " + b.substr(1)), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 3 3"), "ok rc 0\n");
}

// Page-outs free memory: while page-ins must wait for a reader's place, a
// free pager takes the first queued page-out past them.
TEST_F(PagerTest, APageOutIsTakenPastPageInsThatMustWait)
{
  node->writeVar("tmp/mk.py", "open('/brix/fs1/w2', 'w').write('a' * 8192)\n");
  ASSERT_EQ(run("python3 /var/brix/tmp/mk.py && echo ok").out, "ok\n");
  const std::string f = ino("/brix/fs1/w2");
  EXPECT_EQ(node->hook("pager ctl 1 0"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 3 2"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 0 60"), "ok rc 0\n");
  ASSERT_TRUE(eventually([&] { return info("kprocs") == 2; })) << node->hook("pager info");
  ASSERT_EQ(info("lim"), 1);
  const std::string a = openSlot(f);
  ASSERT_FALSE(a.empty());
  struct Reopen
  {
    TestNode *n;
    ~Reopen()
    {
      n->hook("gate 9 open");
      n->hook("pager stall off");
    }
  } reopen{node.get()};
  node->hook("gate 9 close");
  ASSERT_EQ(node->hook("pager stall 9"), "ok stall 9\n");
  // One pager reads and stays at the file; the page-in behind it waits.
  const std::string served = node->hookBg("pager io " + f + " read 0 4096 async " + a);
  EXPECT_TRUE(ends(node->waitHook(served), " rc 0 done 1 errors 0 err 0 head aaaaaaaa zeros 0\n"));
  const long busy = info("busy");
  const std::string waiting = node->hookBg("pager io " + f + " read 0 4096 async " + a);
  ASSERT_TRUE(eventually([&] { return info("bufs") == 1; })) << node->hook("pager info");
  // The free pager counts when it looks at the queue, after the queueing.
  EXPECT_TRUE(eventually([&] { return info("busy") > busy; }))
      << "the free pager found only a page-in it may not start: " << node->hook("pager info");
  // A page-out queued behind it is written at once.
  const std::string out = node->hookBg("pager io " + f + " write 0 4096 async P " + a);
  EXPECT_TRUE(ends(node->waitHook(out), " rc 0 done 1 errors 0 err 0\n"));
  EXPECT_EQ(info("bufs"), 1);
  EXPECT_EQ(node->hookResult(waiting), "ok running\n");
  node->hook("gate 9 open");
  EXPECT_TRUE(ends(node->waitHook(waiting), " rc 0 done 1 errors 0 err 0 head PPPPPPPP zeros 0\n"));
  EXPECT_EQ(node->hook("pager close " + a.substr(1)), "ok rc 0\n");
  EXPECT_EQ(run("head -c 4098 /brix/fs1/w2 | tail -c 3").out, "Paa");
  EXPECT_EQ(node->hook("pager ctl 3 3"), "ok rc 0\n");
}

// A queue that stays long while pagers take work adds a pager for the
// load (measured every kprocDynInterval requests against
// kprocDynQthresh).
TEST_F(PagerTest, ALongQueueAddsAPagerForTheLoad)
{
  node->writeVar("tmp/mk.py", "open('/brix/fs1/l', 'w').write('a' * 8192)\n");
  ASSERT_EQ(run("python3 /var/brix/tmp/mk.py && echo ok").out, "ok\n");
  const std::string f = ino("/brix/fs1/l");
  EXPECT_EQ(node->hook("pager ctl 1 0"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 3 2"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 0 60"), "ok rc 0\n");
  ASSERT_TRUE(eventually([&] { return info("kprocs") == 2; })) << node->hook("pager info");
  // Every request measured, any average above one buffer too long.
  EXPECT_EQ(node->hook("pager ctl 5 1"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 6 1"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 7 0"), "ok rc 0\n");
  EXPECT_EQ(info("maxkprocs"), 2);
  const std::string a = openSlot(f), b = openSlot(f);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // A page-out holds the file: the pagers wait at it with what they took.
  struct Reopen
  {
    TestNode *n;
    ~Reopen() { n->hook("gate 10 open"); }
  } reopen{node.get()};
  node->hook("gate 10 close");
  const std::string holder = node->hookBg("pager hold " + f + " 2 g10");
  ASSERT_FALSE(holder.empty());
  ASSERT_TRUE(eventually([&] { return node->hook("pager bits " + f) == "ok bits 0x2\n"; }))
    << node->hook("pager bits " + f);
  const std::string first = node->hookBg("pager io " + f + " read 0 4096 async " + a);
  ASSERT_TRUE(eventually([&] { return info("readers") == 1; })) << node->hook("pager info");
  const std::string second = node->hookBg("pager io " + f + " read 0 8192 async " + b);
  ASSERT_TRUE(eventually([&] { return info("bufs") == 2; })) << node->hook("pager info");
  // Taken with two buffers left behind it: the average is above one.
  const std::string out = node->hookBg("pager io " + f + " write 0 4096 async Q " + a);
  ASSERT_TRUE(eventually([&] { return info("requests") == 2; })) << node->hook("pager info");
  EXPECT_EQ(info("kprocs"), 2) << "a pager is added after a clump, not while one waits";
  node->hook("gate 10 open");
  EXPECT_TRUE(ends(node->waitHook(holder), " rc 0 bits 0x2\n"));
  for (const std::string &h : {first, second, out})
    EXPECT_NE(node->waitHook(h).find(" errors 0 err 0"), std::string::npos) << h;
  EXPECT_TRUE(eventually([&] { return info("maxkprocs") == 3; })) << node->hook("pager info");
  for (const std::string &s : {a, b})
    EXPECT_EQ(node->hook("pager close " + s.substr(1)), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 5 200"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 6 75"), "ok rc 0\n");
  EXPECT_EQ(node->hook("pager ctl 3 3"), "ok rc 0\n");
}

// A mapping whose open the daemon's clean-up cut loose: the pool ends
// with the daemon (a pager waiting for the file is purged) and the next
// one starts it again; the mapping's end
// then finds its open stale (52, ESTALE to the layer) and still lets the
// node's mapping go.
TEST_F(PagerTest, AMappingCutLooseByTheDaemonsCleanUpEndsStale)
{
  ASSERT_EQ(run("echo abc > /brix/fs1/c && cat /brix/fs1/c").out, "abc\n");
  const std::string c = ino("/brix/fs1/c");
  ASSERT_EQ(node->hook("mapslot " + c + " map 1 1"), "ok rc 0 opens 0 1 maps 0 1\n");
  EXPECT_EQ(info("mapped"), 1);
  // A pager waits for the file while the daemon dies: the clean-up purges
  // it and its buffer comes back with 6, the clean-up does not hang.
  node->hook("gate 7 close");
  const std::string holder = node->hookBg("pager hold " + c + " 2 g7");
  ASSERT_FALSE(holder.empty());
  ASSERT_TRUE(eventually([&] { return node->hook("pager bits " + c) == "ok bits 0x2\n"; }))
    << node->hook("pager bits " + c);
  const std::string waiting = node->hookBg("pager io " + c + " read 0 4096 async");
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(eventually([&] { return info("readers") == 1; })) << node->hook("pager info");
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  daemon = -1;
  EXPECT_TRUE(ends(node->waitHook(waiting), " rc 0 done 1 errors 1 err 6 head ZZZZZZZZ zeros 0\n"));
  EXPECT_EQ(info("kprocs"), 0) << "the pool went with the daemon";
  EXPECT_EQ(info("started"), 0);
  node->hook("gate 7 open");
  EXPECT_TRUE(ends(node->waitHook(holder), " rc 0 bits 0x2\n"));
  ASSERT_TRUE(startDaemon()) << console();
  EXPECT_TRUE(eventually([&] { return info("kprocs") == 3; })) << node->hook("pager info");
  EXPECT_EQ(node->hook("mapslot " + c + " unmap 0"), "ok rc 116 opens 1 0 maps 0 0\n");
  EXPECT_EQ(info("mapped"), 0);
  EXPECT_EQ(node->hook("mapslot " + c + " unmap 0"), "ok rc 22 opens 0 0 maps 0 0\n") << "gone once";
}

}  // namespace

namespace {

// The same on two disks in distinct failure groups, every data block with
// two replicas: the module writes no such block itself, so each direct
// page-out goes through the daemon.
class PagerReplicatedTest : public PagerTest
{
 protected:
  PagerReplicatedTest()
  {
    diskDescs = "d1:file::1;d2:file::2";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
};

// A page-out of a replicated block the node does not cache is the daemon's
// page-out (operation 2), written to the disks; one whose block the node
// does cache valid is sent back by the daemon (697) and goes into the
// buffer through the cache, so that a read here never sees what the
// buffer held before.
TEST_F(PagerReplicatedTest, APageOutThroughTheDaemonGoesIntoTheBufferTheNodeCaches)
{
  node->writeVar("tmp/a.py", "open('/var/brix/tmp/a', 'w').write('a' * 1048576)\n");
  ASSERT_EQ(run("python3 /var/brix/tmp/a.py && dd if=/var/brix/tmp/a of=/brix/fs1/r bs=1M oflag=direct "
                ">/dev/null 2>&1; echo $?")
                .out,
            "0\n");
  const std::string r = ino("/brix/fs1/r");
  ASSERT_FALSE(r.empty());
  ASSERT_EQ(node->hook("mapslot " + r + " map 1 1"), "ok rc 0 opens 0 1 maps 0 1\n");
  const long passes = info("dpass"), cached = info("dcached"), direct = info("direct");
  ASSERT_GE(passes, 0) << node->hook("pager info");

  // Not cached: written through the daemon straight to the disks.
  EXPECT_EQ(node->hook("pager io " + r + " write 8192 8192 sync Q"), "ok rc 0 done 2 errors 0 err 0\n");
  // A pass for each page of the run (a vector each).
  EXPECT_EQ(info("dpass"), passes + 2) << node->hook("pager info");
  EXPECT_EQ(info("dcached"), cached);
  EXPECT_EQ(info("direct"), direct + 2);
  EXPECT_EQ(run("dd if=/brix/fs1/r bs=4096 skip=2 count=2 iflag=direct 2>/dev/null | tr -cd Q | wc -c").out,
            "8192\n");

  // The block cached valid here by a read through the cache; the page-out
  // made to pass it by reaches the daemon, which sends it back.
  const std::string bufferedRead = "dd if=/brix/fs1/r bs=4096 skip=4 count=1 2>/dev/null | tr -cd ";
  ASSERT_EQ(run(bufferedRead + "a | wc -c").out, "4096\n");
  ASSERT_EQ(node->hook("pager pastcache 1"), "ok pastcache 1\n");
  EXPECT_EQ(node->hook("pager io " + r + " write 16384 4096 sync R"), "ok rc 0 done 1 errors 0 err 0\n");
  EXPECT_EQ(node->hook("pager pastcache 0"), "ok pastcache 0\n");
  EXPECT_EQ(info("dpass"), passes + 3) << node->hook("pager info");
  EXPECT_EQ(info("dcached"), cached + 1) << node->hook("pager info");
  EXPECT_EQ(info("direct"), direct + 2) << "the page was not written directly";
  EXPECT_EQ(run(bufferedRead + "R | wc -c").out, "4096\n") << "the cached buffer holds the page";
  EXPECT_EQ(run("dd if=/brix/fs1/r bs=4096 skip=4 count=1 iflag=direct 2>/dev/null | tr -cd R | wc -c").out,
            "4096\n")
      << "and the disks have it";
  EXPECT_EQ(run("dd if=/brix/fs1/r bs=4096 skip=3 count=3 2>/dev/null | tr -cd a | wc -c").out, "4096\n");
  // The kernel may not yet have released the last reads' opens.
  const std::string unmapped = node->hook("mapslot " + r + " unmap 0");
  EXPECT_TRUE(unmapped.rfind("ok rc 0 opens ", 0) == 0 && ends(unmapped, " maps 0 0\n")) << unmapped;
}

}  // namespace
