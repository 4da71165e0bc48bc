// Direct I/O on several nodes of one file system, each with the file
// disks attached: a direct write that has returned is what every node
// reads next, buffered or direct, also a node that had the old bytes
// cached; so is what a shared mapping stored and msync'd.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountDirect : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string sum(int i, const std::string &cmd) { return run(i, cmd + " | sha256sum | cut -c1-64").out; }
  // 8 MiB of new random bytes in /var/brix/tmp/NAME on node i; their sum.
  std::string randomFile(int i, const std::string &name)
  {
    run(i, "mkdir -p /var/brix/tmp && head -c 8388608 /dev/urandom > /var/brix/tmp/" + name);
    return sum(i, "cat /var/brix/tmp/" + name);
  }
  // A revoke of node 2's token of FILE (a store into its mapping waiting
  // unsynced) while node 2 serves CMD on the file, held by the hook HOOK:
  // the request holds no page, so the revoke waits for its notice (the
  // notifier slow) and the store lands before node 1's write.
  void revokeWaitsWhileServed(const std::string &file, const std::string &hook, const std::string &cmd)
  {
    ASSERT_EQ(run(1, "printf old-bytes > " + file + " && cat " + file).out, "old-bytes");
    const std::string t = "/var/brix/tmp/";
    const std::string tag = file.substr(file.rfind('/') + 1);
    nodes[1]->writeVar("tmp/" + tag + "map.py", "import mmap, os\n"
                                               "fd = os.open('" + file + "', os.O_RDWR)\n"
                                               "m = mmap.mmap(fd, 9, flags=mmap.MAP_SHARED)\n"
                                               "print(m[:9].decode(), flush=True)\n"
                                               "m[6:9] = b'MAP'\n"
                                               "open('" + t + tag + "-stored', 'w').close()\n"
                                               "open('" + t + tag + "-go').read()\n"
                                               "print(m[:9].decode(), flush=True)\n"
                                               "try:\n"
                                               "    m.flush()\n"
                                               "    print('synced', flush=True)\n"
                                               "except OSError as e:\n"
                                               "    print('msync:', e.strerror, flush=True)\n");
    ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f " + tag + "-stored " + tag + "-go " + tag +
                       "cmd.out && mkfifo " + tag + "-go && (python3 " + tag + "map.py > " + tag + "map.out 2>&1 &)")
                .rc,
              0);
    auto out = [&](const std::string &f) { return run(2, "cat " + t + f).out; };
    ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + tag + "-stored").rc == 0; })) << out(tag + "map.out");
    // The request opens nothing (an open would write the store back).
    ASSERT_EQ(nodes[1]->admin("fault " + hook + " 1").rc, 0);
    ASSERT_EQ(run(2, "cd " + t + " && ( (" + cmd + "; echo rc=$?) > " + tag + "cmd.out 2>&1 &)").rc, 0);
    const bool held = eventually([&] { return nodes[1]->admin("held " + hook).out == "ok held " + hook + " 1\n"; });
    if (!held)
      (void)nodes[1]->admin("fault " + hook + " 0");
    ASSERT_TRUE(held) << out(tag + "cmd.out");
    ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 2000").rc, 0);
    RunResult w = run(1, "printf NEW | dd of=" + file + " conv=notrunc 2>&1");
    // Read at once: the store was written back before the write went on.
    const std::string seen = run(1, "cat " + file).out;
    ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 0").rc, 0);
    ASSERT_EQ(nodes[1]->admin("fault " + hook + " 0").rc, 0);
    ASSERT_EQ(w.rc, 0) << w.out;
    EXPECT_EQ(seen, "NEW-byMAP") << logs(1);
    EXPECT_TRUE(eventually([&] { return out(tag + "cmd.out") == "rc=0\n"; })) << out(tag + "cmd.out");
    ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + t + tag + "-go\"").rc, 0);
    ASSERT_TRUE(eventually([&] {
      const std::string o = out(tag + "map.out");
      return std::count(o.begin(), o.end(), '\n') >= 3;
    })) << out(tag + "map.out");
    EXPECT_EQ(out(tag + "map.out"), "old-bytes\nNEW-byMAP\nsynced\n") << logs(2);
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "cat " + file).out, "NEW-byMAP") << "node " << i << logs(i);
  }
  // A mapping on one node sees another node's write once that write has
  // returned: the range's token leaves the mapping node only after the
  // kernel dropped the pages it kept of it, so the mapping reads it again.
  // So does a mapping whose node stored into it and wrote the store back
  // with msync.
  void mappingSeesWritesOfOthers()
  {
    ASSERT_EQ(run(1, "printf old-bytes > /brix/fs1/s && cat /brix/fs1/s").out, "old-bytes");
    const std::string fifo = "/var/brix/tmp/map-go";
    nodes[1]->writeVar("tmp/watch.py", "import mmap, os\n"
                                       "fd = os.open('/brix/fs1/s', os.O_RDWR)\n"
                                       "m = mmap.mmap(fd, 9, flags=mmap.MAP_SHARED)\n"
                                       "print(m[:9].decode(), flush=True)\n"
                                       "open('/var/brix/tmp/mapped', 'w').close()\n"
                                       "open('" + fifo + "').read()\n"
                                       "print(m[:9].decode(), flush=True)\n"
                                       "m[0:3] = b'MAP'\n"
                                       "m.flush()\n"
                                       "open('/var/brix/tmp/stored', 'w').close()\n"
                                       "open('" + fifo + "').read()\n"
                                       "print(m[:9].decode(), flush=True)\n");
    ASSERT_EQ(run(2, "mkdir -p /var/brix/tmp && rm -f /var/brix/tmp/mapped /var/brix/tmp/stored " + fifo +
                     " && mkfifo " + fifo + " && (python3 /var/brix/tmp/watch.py > /var/brix/tmp/watch.out 2>&1 &)")
                .rc,
              0);
    ASSERT_TRUE(eventually([&] { return run(2, "test -e /var/brix/tmp/mapped").rc == 0; }))
      << run(2, "cat /var/brix/tmp/watch.out").out;
    auto go = [&] { return run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc; };
    auto out = [&] { return run(2, "cat /var/brix/tmp/watch.out").out; };
    EXPECT_EQ(out(), "old-bytes\n");
    RunResult w = run(1, "printf NEW | dd of=/brix/fs1/s conv=notrunc 2>&1");
    ASSERT_EQ(w.rc, 0) << w.out;
    ASSERT_EQ(go(), 0);
    ASSERT_TRUE(eventually([&] { return run(2, "test -e /var/brix/tmp/stored").rc == 0; })) << out();
    EXPECT_EQ(out(), "old-bytes\nNEW-bytes\n") << logs(2);
    // Node 2's store, written back, is what node 1 reads.
    EXPECT_EQ(run(1, "cat /brix/fs1/s").out, "MAP-bytes") << logs(1);
    w = run(3, "printf 333 | dd of=/brix/fs1/s bs=1 seek=6 conv=notrunc 2>&1");
    ASSERT_EQ(w.rc, 0) << w.out;
    ASSERT_EQ(go(), 0);
    ASSERT_TRUE(eventually([&] { return out().size() >= 30; })) << out();
    EXPECT_EQ(out(), "old-bytes\nNEW-bytes\nMAP-by333\n") << logs(2);
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "cat /brix/fs1/s").out, "MAP-by333") << "node " << i;
  }
  // Page-outs the module of node i stored (its mapping counts).
  long storesOn(int i)
  {
    const std::string d = run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " dump mmap").out;
    const size_t at = d.find("  Stores\n");
    if (at == std::string::npos)
      return -1;
    const size_t line = d.rfind('\n', at);
    return atol(d.c_str() + (line == std::string::npos ? 0 : line + 1));
  }
  // A revoke while a size change of the mapped file FILE (/brix/fs1/TAG)
  // is served on the mapping node; *earlyP when the kernel wrote the store
  // back before the change began.
  void revokeDuringSizeChange(const std::string &tag, bool *earlyP)
  {
    const std::string file = "/brix/fs1/" + tag;
    ASSERT_EQ(run(1, "printf old-bytes > " + file + " && cat " + file).out, "old-bytes");
    const std::string t = "/var/brix/tmp/";
    nodes[1]->writeVar("tmp/" + tag + "map.py", "import mmap, os\n"
                                                "fd = os.open('" + file + "', os.O_RDWR)\n"
                                                "m = mmap.mmap(fd, 9, flags=mmap.MAP_SHARED)\n"
                                                "print(m[:9].decode(), flush=True)\n"
                                                "m[6:9] = b'MAP'\n"
                                                "import threading\n"
                                                "def cut():\n"
                                                "    os.truncate('" + file + "', 4194304)\n"
                                                "    open('" + t + tag + "cmd.out', 'w').write('rc=0\\n')\n"
                                                "threading.Thread(target=cut).start()\n"
                                                "open('" + t + tag + "-stored', 'w').close()\n"
                                                "open('" + t + tag + "-go').read()\n"
                                                "try:\n"
                                                "    m.flush()\n"
                                                "    print('synced', flush=True)\n"
                                                "except OSError as e:\n"
                                                "    print('msync:', e.strerror, flush=True)\n");
    auto count = [&](const char *what) {
      const std::string m = nodes[1]->admin("mounts").out;
      const size_t at = m.find(std::string(" ") + what + " ");
      return at == std::string::npos ? -1L : atol(m.c_str() + at + strlen(what) + 2);
    };
    const long storesBefore = storesOn(2);
    ASSERT_GE(storesBefore, 0);
    const long lateBefore = count("late"), staleBefore = count("stale");
    ASSERT_GE(lateBefore, 0) << nodes[1]->admin("mounts").out;
    // The mapping truncates by name (an open would write the store back)
    // right after its store, which leaves the kernel little time to write
    // the store back of itself first.
    ASSERT_EQ(nodes[1]->admin("fault setattrHold 1").rc, 0);
    ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f " + tag + "-stored " + tag + "-go " + tag +
                       "cmd.out && mkfifo " + tag + "-go && (python3 " + tag + "map.py > " + tag + "map.out 2>&1 &)")
                .rc,
              0);
    auto out = [&](const std::string &f) { return run(2, "cat " + t + f).out; };
    ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + tag + "-stored").rc == 0; })) << out(tag + "map.out");
    const bool held = eventually([&] { return nodes[1]->admin("held setattrHold").out == "ok held setattrHold 1\n"; });
    if (!held)
      (void)nodes[1]->admin("fault setattrHold 0");
    ASSERT_TRUE(held) << out(tag + "cmd.out");
    // The kernel wrote the store back before the size change began (which
    // keeps later write-backs waiting): it is no case of this test.
    if (storesOn(2) > storesBefore)
    {
      (void)nodes[1]->admin("fault setattrHold 0");
      EXPECT_TRUE(eventually([&] { return out(tag + "cmd.out") == "rc=0\n"; })) << out(tag + "cmd.out");
      ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + t + tag + "-go\"").rc, 0);
      EXPECT_TRUE(eventually([&] { return out(tag + "map.out") == "old-bytes\nsynced\n"; })) << out(tag + "map.out");
      *earlyP = true;
      return;
    }
    ASSERT_EQ(run(1, "rm -f " + t + tag + "dd.out && ( (printf NEW | dd of=" + file + " conv=notrunc; echo rc=$?) > " +
                       t + tag + "dd.out 2>&1 &)")
                .rc,
              0);
    // The revoke went on without the kernel's drop: its range is kept.
    const bool kept = eventually([&] { return count("stale") > staleBefore; });
    (void)nodes[1]->admin("fault setattrHold 0");
    ASSERT_TRUE(kept) << nodes[1]->admin("mounts").out;
    ASSERT_TRUE(eventually([&] { return run(1, "grep -c rc=0 " + t + tag + "dd.out").out == "1\n"; }))
      << run(1, "cat " + t + tag + "dd.out").out;
    EXPECT_TRUE(eventually([&] { return out(tag + "cmd.out") == "rc=0\n"; })) << out(tag + "cmd.out");
    EXPECT_EQ(count("late"), lateBefore) << nodes[1]->admin("mounts").out;
    ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + t + tag + "-go\"").rc, 0);
    ASSERT_TRUE(eventually([&] {
      const std::string o = out(tag + "map.out");
      return std::count(o.begin(), o.end(), '\n') >= 2;
    })) << out(tag + "map.out");
    EXPECT_EQ(out(tag + "map.out"), "old-bytes\nmsync: Input/output error\n") << logs(2);
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "stat -c %s " + file + " && dd if=" + file + " bs=9 count=1 2>/dev/null").out,
                "4194304\nNEW-bytes")
        << "node " << i << logs(i);
  }
  // A revoke whose notice a held page-in holds up past its bound (see the
  // test); *earlyP when the kernel wrote the store back before the
  // write-backs were held.
  void revokeHeldUpByAPageIn(const std::string &tag, bool *earlyP)
  {
    const std::string file = "/brix/fs1/" + tag;
    ASSERT_EQ(run(1, "{ printf old-bytes; head -c 4087 /dev/zero; printf old-bytes; head -c 4087 /dev/zero; }"
                     " > " + file + " && stat -c %s " + file).out,
              "8192\n");
    const std::string t = "/var/brix/tmp/";
    // No read-around: the store reads in its own page alone, and the read
    // after it faults the first page in on its own.
    nodes[1]->writeVar("tmp/" + tag + "map.py", "import mmap, os\n"
                                                "fd = os.open('" + file + "', os.O_RDWR)\n"
                                                "m = mmap.mmap(fd, 8192, flags=mmap.MAP_SHARED)\n"
                                                "m.madvise(mmap.MADV_RANDOM)\n"
                                                "m[4102:4105] = b'MAP'\n"
                                                "open('" + t + tag + "-stored', 'w').close()\n"
                                                "open('" + t + tag + "-go').read()\n"
                                                "print(m[0:9].decode(), flush=True)\n"
                                                "open('" + t + tag + "-go').read()\n"
                                                "try:\n"
                                                "    m.flush()\n"
                                                "    print('synced', flush=True)\n"
                                                "except OSError as e:\n"
                                                "    print('msync:', e.strerror, flush=True)\n"
                                                "print(m[4096:4105].decode(), flush=True)\n");
    const long storesBefore = storesOn(2);
    ASSERT_GE(storesBefore, 0);
    ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f " + tag + "-stored " + tag + "-go && mkfifo " + tag +
                       "-go && (python3 " + tag + "map.py > " + tag + "map.out 2>&1 &)")
                .rc,
              0);
    auto out = [&] { return run(2, "cat " + t + tag + "map.out").out; };
    auto go = [&] { return run(2, "timeout -k 5 60 sh -c \"echo go > " + t + tag + "-go\"").rc; };
    ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + tag + "-stored").rc == 0; })) << out();
    auto count = [&](const char *what) {
      const std::string m = nodes[1]->admin("mounts").out;
      const size_t at = m.find(std::string(" ") + what + " ");
      return at == std::string::npos ? -1L : atol(m.c_str() + at + strlen(what) + 2);
    };
    const long waitedBefore = count("pageins");
    ASSERT_GE(waitedBefore, 0) << nodes[1]->admin("mounts").out;
    // A bound of 2 s, and the page-in held past it before the revoke (the
    // time is what is tested): a wait for it, counted from the revoke's
    // start, would be seen; the kernel writing the store back meanwhile,
    // under the revoke, would keep it.  A write-back the kernel begins of
    // itself before the revoke is held until the token has left.
    ASSERT_EQ(nodes[1]->admin("fault pageInBoundMs 2000").rc, 0);
    ASSERT_EQ(nodes[1]->admin("fault pageOutHold 1").rc, 0);
    ASSERT_EQ(nodes[1]->admin("fault pageInHold 1").rc, 0);
    auto release = [&] {
      (void)nodes[1]->admin("fault pageInHold 0");
      (void)nodes[1]->admin("fault pageOutHold 0");
    };
    ASSERT_EQ(go(), 0);
    const bool held = eventually([&] { return nodes[1]->admin("held pageInHold").out == "ok held pageInHold 1\n"; });
    if (!held)
      release();
    ASSERT_TRUE(held) << out();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The kernel wrote the store back before the write-backs were held:
    // it is no case of this test.
    if (storesOn(2) > storesBefore)
    {
      release();
      ASSERT_EQ(nodes[1]->admin("fault pageInBoundMs 0").rc, 0);
      ASSERT_TRUE(eventually([&] { return out() == "old-bytes\n"; })) << out();
      ASSERT_EQ(go(), 0);
      ASSERT_TRUE(eventually([&] {
        const std::string o = out();
        return std::count(o.begin(), o.end(), '\n') >= 3;
      })) << out();
      *earlyP = true;
      return;
    }
    RunResult w = run(1, "printf NEW | dd of=" + file + " bs=1 seek=4096 conv=notrunc 2>&1");
    const long waited = count("pageins");
    release();
    ASSERT_EQ(nodes[1]->admin("fault pageInBoundMs 0").rc, 0);
    ASSERT_EQ(w.rc, 0) << w.out;
    EXPECT_EQ(waited, waitedBefore) << nodes[1]->admin("mounts").out;
    ASSERT_TRUE(eventually([&] { return out() == "old-bytes\n"; })) << out();
    // The notice is done once the page-in is answered: the store's page is
    // gone from the kernel, written back or refused.
    ASSERT_TRUE(eventually([&] {
      const std::string m = nodes[1]->admin("mounts").out;
      const size_t at = m.find("notifier: ");
      unsigned long long queued = 0, sent = 0, failed = 0, entries = 0, sending = 1;
      return at != std::string::npos &&
             sscanf(m.c_str() + at, "notifier: queued %llu sent %llu failed %llu entries %llu sending %llu", &queued,
                    &sent, &failed, &entries, &sending) == 5 &&
             sending == 0 && queued == sent + failed;
    })) << nodes[1]->admin("mounts").out;
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "dd if=" + file + " bs=1 skip=4096 count=9 2>/dev/null").out, "NEW-bytes")
        << "node " << i << logs(i);
    ASSERT_EQ(go(), 0);
    ASSERT_TRUE(eventually([&] {
      const std::string o = out();
      return std::count(o.begin(), o.end(), '\n') >= 3;
    })) << out();
    EXPECT_EQ(out(), "old-bytes\nmsync: Input/output error\nNEW-bytes\n") << logs(2);
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "dd if=" + file + " bs=1 skip=4096 count=9 2>/dev/null").out, "NEW-bytes")
        << "node " << i << " after the mapping went";
  }
  // A revoke of a range whose write-back (an msync) is held before the
  // module (see the test); *earlyP when the kernel wrote the store back
  // before write-backs were held.
  void revokeOfAHeldWriteBack(const std::string &tag, bool *earlyP)
  {
    const std::string file = "/brix/fs1/" + tag;
    ASSERT_EQ(run(1, "printf old-bytes > " + file + " && cat " + file).out, "old-bytes");
    const std::string t = "/var/brix/tmp/";
    nodes[1]->writeVar("tmp/" + tag + "map.py", "import mmap, os\n"
                                                "fd = os.open('" + file + "', os.O_RDWR)\n"
                                                "m = mmap.mmap(fd, 9, flags=mmap.MAP_SHARED)\n"
                                                "print(m[:9].decode(), flush=True)\n"
                                                "m[6:9] = b'MAP'\n"
                                                "open('" + t + tag + "-stored', 'w').close()\n"
                                                "open('" + t + tag + "-go').read()\n"
                                                "try:\n"
                                                "    m.flush()\n"
                                                "    print('synced', flush=True)\n"
                                                "except OSError as e:\n"
                                                "    print('msync:', e.strerror, flush=True)\n"
                                                "open('" + t + tag + "-go').read()\n"
                                                "print(m[:9].decode(), flush=True)\n");
    const long storesBefore = storesOn(2);
    ASSERT_GE(storesBefore, 0);
    ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f " + tag + "-stored " + tag + "-go && mkfifo " + tag +
                       "-go && (python3 " + tag + "map.py > " + tag + "map.out 2>&1 &)")
                .rc,
              0);
    auto out = [&] { return run(2, "cat " + t + tag + "map.out").out; };
    auto go = [&] { return run(2, "timeout -k 5 60 sh -c \"echo go > " + t + tag + "-go\"").rc; };
    auto lines = [&](size_t n) {
      return eventually([&] {
        const std::string o = out();
        return static_cast<size_t>(std::count(o.begin(), o.end(), '\n')) >= n;
      });
    };
    // The notifier's deliveries that waited out the bound.
    auto late = [&] {
      const std::string m = nodes[1]->admin("mounts").out;
      const size_t at = m.find(" late ");
      return at == std::string::npos ? -1L : atol(m.c_str() + at + 6);
    };
    ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + tag + "-stored").rc == 0; })) << out();
    const long lateBefore = late();
    ASSERT_GE(lateBefore, 0) << nodes[1]->admin("mounts").out;
    ASSERT_EQ(nodes[1]->admin("fault pageOutHold 1").rc, 0);
    ASSERT_EQ(go(), 0);
    // A store the kernel wrote back before write-backs were held leaves
    // the msync nothing to write: it is no case of this test.
    bool early = false;
    const bool held = eventually([&] {
      early = storesOn(2) > storesBefore;
      return early || nodes[1]->admin("held pageOutHold").out == "ok held pageOutHold 1\n";
    });
    if (!held || early)
      (void)nodes[1]->admin("fault pageOutHold 0");
    if (early)
    {
      ASSERT_TRUE(lines(2)) << out();
      ASSERT_EQ(go(), 0);
      ASSERT_TRUE(lines(3)) << out();
      *earlyP = true;
      return;
    }
    ASSERT_TRUE(held) << out();
    RunResult w = run(1, "printf NEW | dd of=" + file + " conv=notrunc 2>&1");
    const long lateAfter = late();
    ASSERT_EQ(nodes[1]->admin("fault pageOutHold 0").rc, 0);
    ASSERT_EQ(w.rc, 0) << w.out;
    EXPECT_EQ(lateAfter, lateBefore) << "the revoke waited out the delivery bound";
    ASSERT_TRUE(lines(2)) << out();
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "cat " + file).out, "NEW-bytes") << "node " << i << logs(i);
    ASSERT_EQ(go(), 0);
    ASSERT_TRUE(lines(3)) << out();
    EXPECT_EQ(out(), "old-bytes\nmsync: Input/output error\nNEW-bytes\n") << logs(2);
  }
};

TEST_F(MultiMountDirect, ADirectWriteIsWhatEveryNodeReadsNext)
{
  const std::string first = randomFile(1, "a");
  ASSERT_EQ(first.size(), 65u);
  RunResult w = run(1, "dd if=/var/brix/tmp/a of=/brix/fs1/f bs=1M oflag=direct 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  // Node 2 reads it through its cache and keeps the bytes; node 3 direct.
  EXPECT_EQ(sum(2, "cat /brix/fs1/f"), first);
  EXPECT_EQ(sum(3, "dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), first);

  // Node 3 rewrites it in place, direct: node 2's cached bytes are gone.
  const std::string second = randomFile(3, "b");
  w = run(3, "dd if=/var/brix/tmp/b of=/brix/fs1/f bs=1M oflag=direct conv=notrunc 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  for (int i : {1, 2, 3})
  {
    EXPECT_EQ(sum(i, "cat /brix/fs1/f"), second) << "node " << i;
    EXPECT_EQ(sum(i, "dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), second) << "node " << i;
  }

  // A buffered write on node 2 is what a direct read on node 1 sees.
  const std::string third = randomFile(2, "c");
  ASSERT_EQ(run(2, "cat /var/brix/tmp/c > /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(sum(1, "dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), third);
}

// A shared mapping on one node: what it stored and msync'd is what every
// node reads next.
TEST_F(MultiMountDirect, ASharedMappingIsWhatEveryNodeReadsAfterItsMsync)
{
  const std::string first = randomFile(1, "a");
  ASSERT_EQ(first.size(), 65u);
  nodes[0]->writeVar("tmp/map.py", "import mmap, os\n"
                                   "n = 8 << 20\n"
                                   "fd = os.open('/brix/fs1/m', os.O_RDWR | os.O_CREAT, 0o644)\n"
                                   "os.ftruncate(fd, n)\n"
                                   "m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                                   "m[:] = open('/var/brix/tmp/a', 'rb').read()\n"
                                   "m.flush()\n"
                                   "print('stored')\n");
  RunResult r = run(1, "python3 /var/brix/tmp/map.py 2>&1");
  ASSERT_EQ(r.out, "stored\n") << r.out << logs(1);
  for (int i : {1, 2, 3})
  {
    EXPECT_EQ(sum(i, "cat /brix/fs1/m"), first) << "node " << i;
  }
}

// A mapping on one node sees another node's write once that write has
// returned, and what it stored and msync'd is what the others read.
TEST_F(MultiMountDirect, AMappingOnAnotherNodeSeesAWriteThatHasReturned)
{
  mappingSeesWritesOfOthers();
}

// A store into a shared mapping not yet msync'd, then another node's
// write of other bytes of the same page: the write has returned, so it
// is what every node reads, and the store too.  The revoke of the
// mapping node's token makes its kernel write the dirty page back; that
// page-out must land under the token being revoked, before the other
// node writes, never after it with the whole old page.  The kernel tells
// of no store: the page was read under the write token of its range, as
// every page a mapping through a writable open may store into is.
TEST_F(MultiMountDirect, AStoreNotYetSyncedNeverUndoesAnotherNodesReturnedWrite)
{
  ASSERT_EQ(run(1, "printf old-bytes > /brix/fs1/u && cat /brix/fs1/u").out, "old-bytes");
  const std::string fifo = "/var/brix/tmp/store-go";
  nodes[1]->writeVar("tmp/store.py", "import mmap, os\n"
                                     "fd = os.open('/brix/fs1/u', os.O_RDWR)\n"
                                     "m = mmap.mmap(fd, 9, flags=mmap.MAP_SHARED)\n"
                                     "m[6:9] = b'MAP'\n"
                                     "open('/var/brix/tmp/stored', 'w').close()\n"
                                     "open('" + fifo + "').read()\n"
                                     "print(m[:9].decode(), flush=True)\n");
  ASSERT_EQ(run(2, "mkdir -p /var/brix/tmp && rm -f /var/brix/tmp/stored " + fifo + " && mkfifo " + fifo +
                   " && (python3 /var/brix/tmp/store.py > /var/brix/tmp/store.out 2>&1 &)")
              .rc,
            0);
  auto out = [&] { return run(2, "cat /var/brix/tmp/store.out").out; };
  ASSERT_TRUE(eventually([&] { return run(2, "test -e /var/brix/tmp/stored").rc == 0; })) << out();
  RunResult w = run(1, "printf NEW | dd of=/brix/fs1/u conv=notrunc 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  for (int i : {1, 2, 3})
    EXPECT_EQ(run(i, "cat /brix/fs1/u").out, "NEW-byMAP") << "node " << i << logs(i);
  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  ASSERT_TRUE(eventually([&] { return !out().empty(); })) << out();
  EXPECT_EQ(out(), "NEW-byMAP\n") << logs(2);
  for (int i : {1, 2, 3})
    EXPECT_EQ(run(i, "cat /brix/fs1/u").out, "NEW-byMAP") << "node " << i << " after the mapping went";
}

// The same when the page stored into was read in through a read-only
// mapping of the node: the kernel keeps one page for both mappings, and
// the store into it, through the writable mapping, tells nothing.  The
// page was read under the write token all the same (the node had an open
// for writing), so the revoke's write-back of the store lands before the
// other node's write: neither is lost, and the store's msync reports no
// error.  Either order of the two mappings.
TEST_F(MultiMountDirect, AStoreIntoAPageReadThroughAReadOnlyMappingIsKept)
{
  const struct
  {
    const char *name;
    bool writableMappedFirst;
  } cases[] = {{"writable mapping made first", true}, {"read-only mapping read first", false}};
  int n = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string file = "/brix/fs1/ro" + std::to_string(n);
    const std::string fifo = "/var/brix/tmp/ro-go" + std::to_string(n);
    const std::string tag = std::to_string(n++);
    ASSERT_EQ(run(1, "printf old-bytes > " + file + " && cat " + file).out, "old-bytes");
    const std::string writable = "fw = os.open('" + file + "', os.O_RDWR)\n"
                                 "mw = mmap.mmap(fw, 9, flags=mmap.MAP_SHARED)\n";
    const std::string readOnly = "fr = os.open('" + file + "', os.O_RDONLY)\n"
                                 "mr = mmap.mmap(fr, 9, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)\n"
                                 "print(mr[:9].decode(), flush=True)\n";
    nodes[1]->writeVar("tmp/ro" + tag + ".py",
                       "import mmap, os\n" + (c.writableMappedFirst ? writable + readOnly : readOnly + writable) +
                         "mw[6:9] = b'MAP'\n"
                         "open('/var/brix/tmp/ro-stored" + tag + "', 'w').close()\n"
                         "open('" + fifo + "').read()\n"
                         "print(mr[:9].decode(), flush=True)\n"
                         "try:\n"
                         "    mw.flush()\n"
                         "    print('synced', flush=True)\n"
                         "except OSError as e:\n"
                         "    print('msync:', e.strerror, flush=True)\n");
    const std::string outFile = "/var/brix/tmp/ro" + tag + ".out";
    ASSERT_EQ(run(2, "mkdir -p /var/brix/tmp && rm -f " + fifo + " && mkfifo " + fifo + " && (python3 /var/brix/tmp/ro" +
                       tag + ".py > " + outFile + " 2>&1 &)")
                .rc,
              0);
    auto out = [&] { return run(2, "cat " + outFile).out; };
    ASSERT_TRUE(eventually([&] { return run(2, "test -e /var/brix/tmp/ro-stored" + tag).rc == 0; })) << out();
    RunResult w = run(1, "printf NEW | dd of=" + file + " conv=notrunc 2>&1");
    ASSERT_EQ(w.rc, 0) << w.out;
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "cat " + file).out, "NEW-byMAP") << "node " << i << logs(i);
    ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
    ASSERT_TRUE(eventually([&] {
      const std::string o = out();
      return std::count(o.begin(), o.end(), '\n') >= 3;
    })) << out();
    EXPECT_EQ(out(), "old-bytes\nNEW-byMAP\nsynced\n") << logs(2);
    for (int i : {1, 2, 3})
      EXPECT_EQ(run(i, "cat " + file).out, "NEW-byMAP") << "node " << i << " after the mappings went";
  }
}

// A revoke waits for its node's kernel to drop the pages of the range
// also while another request of the file is being served there, when
// that request holds no page (here a record lock waiting on the mapping
// node): a store not yet synced is written back before the other node's
// write, never after it, and the mapping then shows that write.  The
// mapping node's notifier is slow, so that a revoke that did not wait
// would be answered before its kernel was told.
TEST_F(MultiMountDirect, ARevokeWaitsForTheKernelWhileARecordLockWaitsOnTheFile)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(run(1, "printf old-bytes > /brix/fs1/w && cat /brix/fs1/w").out, "old-bytes");
  const std::string t = "/var/brix/tmp/";
  nodes[1]->writeVar("tmp/wmap.py", "import mmap, os\n"
                                    "fd = os.open('/brix/fs1/w', os.O_RDWR)\n"
                                    "m = mmap.mmap(fd, 9, flags=mmap.MAP_SHARED)\n"
                                    "print(m[:9].decode(), flush=True)\n"
                                    "m[6:9] = b'MAP'\n"
                                    "open('" + t + "w-stored', 'w').close()\n"
                                    "open('" + t + "w-go').read()\n"
                                    "print(m[:9].decode(), flush=True)\n"
                                    "m.flush()\n"
                                    "print('synced', flush=True)\n");
  // A lock holder, and a second process waiting for the lock (its
  // request is in progress on the file while it waits).
  nodes[1]->writeVar("tmp/wlock.py", "import fcntl, os, sys\n"
                                     "fd = os.open('/brix/fs1/w', os.O_RDWR)\n"
                                     "if sys.argv[1] == 'hold':\n"
                                     "    fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                                     "    open('" + t + "w-held', 'w').close()\n"
                                     "    open('" + t + "w-free').read()\n"
                                     "else:\n"
                                     "    print('waiting', flush=True)\n"
                                     "    fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                                     "    print('locked', flush=True)\n");
  // The lock's processes open the file first: an open drops the kernel's
  // pages of the node, and would write the store back.
  ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f w-stored w-held w-go w-free && mkfifo w-go w-free"
                   " && (python3 wlock.py hold > whold.out 2>&1 &)")
              .rc,
            0);
  auto out = [&](const char *f) { return run(2, "cat " + t + f).out; };
  ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + "w-held").rc == 0; })) << out("whold.out");
  ASSERT_EQ(run(2, "cd " + t + " && (python3 wlock.py wait > wwait.out 2>&1 & echo $! > wwait.pid)").rc, 0);
  // The waiter sleeps in its lock request.
  ASSERT_TRUE(eventually([&] {
    return out("wwait.out") == "waiting\n" &&
           run(2, "grep -q '^State:[[:space:]]*S' /proc/$(cat " + t + "wwait.pid)/status").rc == 0;
  })) << out("wwait.out");
  ASSERT_EQ(run(2, "cd " + t + " && (python3 wmap.py > wmap.out 2>&1 &)").rc, 0);
  ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + "w-stored").rc == 0; })) << out("wmap.out");
  ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 2000").rc, 0);
  RunResult w = run(1, "printf NEW | dd of=/brix/fs1/w conv=notrunc 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out;
  // Read at once: the store was written back before the write went on.
  EXPECT_EQ(run(1, "cat /brix/fs1/w").out, "NEW-byMAP") << logs(1);
  ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 0").rc, 0);
  EXPECT_EQ(out("wwait.out"), "waiting\n") << "the lock was never held";
  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + t + "w-free\"").rc, 0);
  EXPECT_TRUE(eventually([&] { return out("wwait.out") == "waiting\nlocked\n"; })) << out("wwait.out");
  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + t + "w-go\"").rc, 0);
  ASSERT_TRUE(eventually([&] { return out("wmap.out").find("synced") != std::string::npos; })) << out("wmap.out");
  EXPECT_EQ(out("wmap.out"), "old-bytes\nNEW-byMAP\nsynced\n") << logs(2);
  for (int i : {1, 2, 3})
    EXPECT_EQ(run(i, "cat /brix/fs1/w").out, "NEW-byMAP") << "node " << i << logs(i);
}

// The same while a change of the file's attributes (not its size) is
// being served on the mapping node: the kernel asks it with no page
// locked and its write-backs free, so the revoke waits for its notice
// and the store lands before the other node's write.
TEST_F(MultiMountDirect, ARevokeWaitsForTheKernelWhileAnAttributeChangeIsServed)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  revokeWaitsWhileServed("/brix/fs1/x", "setattrHold", "chmod 600 /brix/fs1/x");
}

// The same for the other kinds of request that hold no page of the file:
// its extended attributes, read and changed, and a new name of it.
TEST_F(MultiMountDirect, ARevokeWaitsForTheKernelWhileAnotherPageFreeRequestIsServed)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const struct
  {
    const char *file;
    const char *hook;
    const char *cmd;
  } cases[] = {
    {"/brix/fs1/xs", "xattrHold", "setfattr -n user.color -v blue /brix/fs1/xs"},
    {"/brix/fs1/xg", "xattrHold", "getfattr -d /brix/fs1/xg > /dev/null"},
    {"/brix/fs1/xl", "linkHold", "ln /brix/fs1/xl /brix/fs1/xl-link"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.cmd);
    revokeWaitsWhileServed(c.file, c.hook, c.cmd);
  }
}

// A size change of the mapped file served on the mapping node keeps the
// kernel's write-backs of the file waiting until it is answered, and it
// may wait for the file's inode token from the node whose write asked for
// the revoke, which that write holds until the revoke is done.  So the
// revoke does not wait for the kernel's drop (it would wait until the
// bound of the wait): the other node's write returns and stands on every
// node, the size change is made, and the store the held write-back
// carried is refused, which the mapping's msync reports.
TEST_F(MultiMountDirect, ARevokeDoesNotWaitForASizeChangeBeingServed)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  // The kernel may write the store back of itself before the revoke (a
  // sync anywhere on the machine writes back the dirty pages of every file
  // system): it then reached the file under the mapping node's token,
  // before the other node's write, which is no case of this test.  It is
  // tried again with another file.
  for (int a = 0; a < 8; a++)
  {
    bool early = false;
    ASSERT_NO_FATAL_FAILURE(revokeDuringSizeChange("r" + std::to_string(a), &early));
    if (!early)
      return;
    printf("the store was written back before the revoke; again with another file\n");
  }
  FAIL() << "the kernel wrote the store back before every revoke";
}

// A revoke whose notice to its kernel is held up by a page-in of the
// file (the kernel keeps the page locked while the read is served, and
// the drop of the range waits for it) that does not reach the revoke's
// lock within a bound goes on without waiting, or the two could wait for
// each other (such a page-in may wait for something the revoke holds up,
// as the size of the file's last block behind the writer's token).  The
// token then leaves before the
// kernel wrote the range's other dirty pages back: they hold the bytes
// from before, and once the page-in is answered the kernel writes them
// back.  Those write-backs are refused, so another node's write that
// has returned stands on every node; the store they carried is lost and
// the mapping's msync says so.  The page-in is held by a hook, while a
// store into the next page waits unsynced.  The bound is counted from
// the page-in's start: held past it before the revoke, it is not waited
// for at all.
TEST_F(MultiMountDirect, AWriteBackLeftByARevokeThatDidNotWaitIsRefused)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  // The kernel may write the store back of itself before the revoke (a
  // sync anywhere on the machine writes back the dirty pages of every file
  // system): it then reached the file under the mapping node's token,
  // before the other node's write, which is no case of this test.  It is
  // tried again with another file.
  for (int a = 0; a < 8; a++)
  {
    bool early = false;
    ASSERT_NO_FATAL_FAILURE(revokeHeldUpByAPageIn("p" + std::to_string(a), &early));
    if (!early)
      return;
    printf("the store was written back before the revoke; again with another file\n");
  }
  FAIL() << "the kernel wrote the store back before every revoke";
}

// A page-in (a read-ahead of a mapping) held only until a revoke waits
// for it: the page-in began before the revoke's notice, so its page is
// in the kernel's cache and the notice drops it once it is answered; the
// page-in is read under the revoke's lock rather than behind it, and the
// revoke waits.  The store into the next page is then written back
// before the other node's write: neither is lost, and the msync reports
// no error.
TEST_F(MultiMountDirect, AStoreIsKeptWhenARevokeWaitsForAPageInBegunBeforeIt)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  // Two blocks or more: the page-in reads in no last block, whose size it
  // would lock, which the writing node's inode token may hold up.
  ASSERT_EQ(run(1, "{ printf old-bytes; head -c 4087 /dev/zero; printf old-bytes; head -c 2093047 /dev/zero; }"
                   " > /brix/fs1/q && stat -c %s /brix/fs1/q").out,
            "2097152\n");
  const std::string t = "/var/brix/tmp/";
  nodes[1]->writeVar("tmp/qmap.py", "import mmap, os\n"
                                    "fd = os.open('/brix/fs1/q', os.O_RDWR)\n"
                                    "m = mmap.mmap(fd, 8192, flags=mmap.MAP_SHARED)\n"
                                    "m.madvise(mmap.MADV_RANDOM)\n"
                                    "m[4700:4703] = b'MAP'\n"
                                    "open('" + t + "q-stored', 'w').close()\n"
                                    "open('" + t + "q-go').read()\n"
                                    "m.madvise(mmap.MADV_WILLNEED, 0, 4096)\n"
                                    "open('" + t + "q-go').read()\n"
                                    "print(m[0:9].decode(), flush=True)\n"
                                    "try:\n"
                                    "    m.flush()\n"
                                    "    print('synced', flush=True)\n"
                                    "except OSError as e:\n"
                                    "    print('msync:', e.strerror, flush=True)\n"
                                    "print((m[4096:4099] + m[4700:4703]).decode(), flush=True)\n");
  ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f q-stored q-go && mkfifo q-go"
                   " && (python3 qmap.py > qmap.out 2>&1 &)")
              .rc,
            0);
  auto out = [&] { return run(2, "cat " + t + "qmap.out").out; };
  auto go = [&] { return run(2, "timeout -k 5 60 sh -c \"echo go > " + t + "q-go\"").rc; };
  // The mapping node's counts: deliveries that waited for a page-in, and
  // revokes that could not wait.
  auto count = [&](const char *what) {
    const std::string m = nodes[1]->admin("mounts").out;
    const size_t at = m.find(std::string(" ") + what + " ");
    return at == std::string::npos ? -1L : atol(m.c_str() + at + strlen(what) + 2);
  };
  ASSERT_TRUE(eventually([&] { return run(2, "test -e " + t + "q-stored").rc == 0; })) << out();
  const long waitedBefore = count("pageins"), staleBefore = count("stale");
  ASSERT_GE(waitedBefore, 0) << nodes[1]->admin("mounts").out;
  // The page-in (a read-ahead: nothing waits for it to map the page, and
  // so reads it again when the revoke's notice drops it) stays held past
  // the bound of a wait for one that has not reached its lock: the wait
  // is seen, then it goes on.
  ASSERT_EQ(nodes[1]->admin("fault pageInBoundSec 600").rc, 0);
  ASSERT_EQ(nodes[1]->admin("fault pageInHold 1").rc, 0);
  auto release = [&] {
    (void)nodes[1]->admin("fault pageInHold 0");
    (void)nodes[1]->admin("fault pageInBoundSec 0");
  };
  ASSERT_EQ(go(), 0);
  const bool held = eventually([&] { return nodes[1]->admin("held pageInHold").out == "ok held pageInHold 1\n"; });
  if (!held)
    release();
  ASSERT_TRUE(held) << out();
  // A direct write takes the range's write token at once, with no read
  // of it first (which could leave the mapping node the read token).
  ASSERT_EQ(run(1, "rm -f " + t + "qdd.out && { printf NEW; head -c 509 /dev/zero; } > " + t + "n512 && ( (dd if=" + t +
                     "n512 of=/brix/fs1/q bs=512 seek=8 count=1 oflag=direct conv=notrunc; echo rc=$?) > " + t +
                     "qdd.out 2>&1 &)")
              .rc,
            0);
  const bool waited = eventually([&] { return count("pageins") > waitedBefore; });
  release();
  ASSERT_TRUE(waited) << nodes[1]->admin("mounts").out;
  ASSERT_TRUE(eventually([&] { return run(1, "grep -c rc=0 " + t + "qdd.out").out == "1\n"; }))
    << run(1, "cat " + t + "qdd.out").out;
  // The read-ahead of the page is answered.
  ASSERT_TRUE(eventually([&] { return nodes[1]->admin("held pageInHold").out == "ok held pageInHold 0\n"; }));
  EXPECT_EQ(count("stale"), staleBefore) << nodes[1]->admin("mounts").out;
  for (int i : {1, 2, 3})
    EXPECT_EQ(run(i, "dd if=/brix/fs1/q bs=1 skip=4096 count=3 2>/dev/null; dd if=/brix/fs1/q bs=1 skip=4700 count=3"
                     " 2>/dev/null").out,
              "NEWMAP")
      << "node " << i << logs(i);
  ASSERT_EQ(go(), 0);
  ASSERT_TRUE(eventually([&] {
    const std::string o = out();
    return std::count(o.begin(), o.end(), '\n') >= 3;
  })) << out();
  EXPECT_EQ(out(), "old-bytes\nsynced\nNEWMAP\n") << logs(2);
}

// A page-in through a read-only mapping (no open for writing on its node)
// begun before a revoke's notice is read under the revoke's lock, as one
// for a mapping's stores is: the revoke waits for it rather than going on
// without the kernel's drop, and the mapping sees the other node's write
// once it has returned.
TEST_F(MultiMountDirect, ARevokeWaitsForAPageInThroughAReadOnlyMapping)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(run(1, "{ printf old-bytes; head -c 4087 /dev/zero; printf old-bytes; head -c 2093047 /dev/zero; }"
                   " > /brix/fs1/o && stat -c %s /brix/fs1/o").out,
            "2097152\n");
  const std::string t = "/var/brix/tmp/";
  nodes[1]->writeVar("tmp/omap.py", "import mmap, os\n"
                                    "fd = os.open('/brix/fs1/o', os.O_RDONLY)\n"
                                    "m = mmap.mmap(fd, 8192, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)\n"
                                    "m.madvise(mmap.MADV_RANDOM)\n"
                                    "print(m[4096:4099].decode(), flush=True)\n"
                                    "open('" + t + "o-go').read()\n"
                                    "m.madvise(mmap.MADV_WILLNEED, 0, 4096)\n"
                                    "open('" + t + "o-go').read()\n"
                                    "print((m[0:3] + m[4096:4099]).decode(), flush=True)\n");
  ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f o-go && mkfifo o-go"
                   " && (python3 omap.py > omap.out 2>&1 &)")
              .rc,
            0);
  auto out = [&] { return run(2, "cat " + t + "omap.out").out; };
  auto go = [&] { return run(2, "timeout -k 5 60 sh -c \"echo go > " + t + "o-go\"").rc; };
  auto count = [&](const char *what) {
    const std::string m = nodes[1]->admin("mounts").out;
    const size_t at = m.find(std::string(" ") + what + " ");
    return at == std::string::npos ? -1L : atol(m.c_str() + at + strlen(what) + 2);
  };
  ASSERT_TRUE(eventually([&] { return out() == "old\n"; })) << out();
  const long waitedBefore = count("pageins"), staleBefore = count("stale");
  ASSERT_GE(waitedBefore, 0) << nodes[1]->admin("mounts").out;
  // The read-ahead of page 0 held until the revoke's notice waits for it.
  ASSERT_EQ(nodes[1]->admin("fault pageInBoundSec 600").rc, 0);
  ASSERT_EQ(nodes[1]->admin("fault pageInHold 1").rc, 0);
  auto release = [&] {
    (void)nodes[1]->admin("fault pageInHold 0");
    (void)nodes[1]->admin("fault pageInBoundSec 0");
  };
  ASSERT_EQ(go(), 0);
  const bool held = eventually([&] { return nodes[1]->admin("held pageInHold").out == "ok held pageInHold 1\n"; });
  if (!held)
    release();
  ASSERT_TRUE(held) << out();
  ASSERT_EQ(run(1, "rm -f " + t + "odd.out && { printf NEW; head -c 509 /dev/zero; } > " + t + "o512 && ( (dd if=" + t +
                     "o512 of=/brix/fs1/o bs=512 seek=8 count=1 oflag=direct conv=notrunc; echo rc=$?) > " + t +
                     "odd.out 2>&1 &)")
              .rc,
            0);
  const bool waited = eventually([&] { return count("pageins") > waitedBefore; });
  release();
  ASSERT_TRUE(waited) << nodes[1]->admin("mounts").out;
  ASSERT_TRUE(eventually([&] { return run(1, "grep -c rc=0 " + t + "odd.out").out == "1\n"; }))
    << run(1, "cat " + t + "odd.out").out;
  EXPECT_EQ(count("stale"), staleBefore) << nodes[1]->admin("mounts").out;
  ASSERT_EQ(go(), 0);
  ASSERT_TRUE(eventually([&] {
    const std::string o = out();
    return std::count(o.begin(), o.end(), '\n') >= 2;
  })) << out();
  EXPECT_EQ(out(), "old\noldNEW\n") << logs(2);
}

// A page-in begun after a revoke's notice (a process reading a page again
// that the notice has dropped, while the notice still writes back later
// pages of the range) holds the open's lock that the later pages'
// write-backs take.  It is read under the revoke and its page dropped
// again in a further round of the notice: every store of the range is
// written back under the token, none refused, and the other node's
// write, once returned, is what everyone reads.
TEST_F(MultiMountDirect, AStoreIsKeptWhenAPageDroppedByARevokeIsReadAgainBeforeItEnds)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(run(1, "{ printf old-bytes; head -c 8183 /dev/zero; printf old-bytes; head -c 2088951 /dev/zero; }"
                   " > /brix/fs1/r && stat -c %s /brix/fs1/r").out,
            "2097152\n");
  const std::string t = "/var/brix/tmp/";
  nodes[1]->writeVar("tmp/rmap.py", "import mmap, os\n"
                                    "fd = os.open('/brix/fs1/r', os.O_RDWR)\n"
                                    "m = mmap.mmap(fd, 12288, flags=mmap.MAP_SHARED)\n"
                                    "m.madvise(mmap.MADV_RANDOM)\n"
                                    "while True:\n"
                                    "    c = open('" + t + "r-go').read().strip()\n"
                                    "    if c == 'store':\n"
                                    "        m[100:103] = b'MAP'\n"
                                    "        m[8292:8295] = b'MAP'\n"
                                    "        print('stored', flush=True)\n"
                                    "    elif c == 'flush':\n"
                                    "        m.flush()\n"
                                    "        print('flushed', flush=True)\n"
                                    "    elif c == 'read':\n"
                                    "        print(m[0:9].decode(), flush=True)\n"
                                    "    elif c == 'sync':\n"
                                    "        try:\n"
                                    "            m.flush()\n"
                                    "            print('synced', flush=True)\n"
                                    "        except OSError as e:\n"
                                    "            print('msync:', e.strerror, flush=True)\n"
                                    "        print((m[100:103] + m[4096:4099] + m[8292:8295]).decode(), flush=True)\n"
                                    "        break\n");
  ASSERT_EQ(run(2, "mkdir -p " + t + " && cd " + t + " && rm -f r-go && mkfifo r-go"
                   " && (python3 rmap.py > rmap.out 2>&1 &)")
              .rc,
            0);
  auto out = [&] { return run(2, "cat " + t + "rmap.out").out; };
  auto say = [&](const std::string &c) {
    return run(2, "timeout -k 5 60 sh -c \"echo " + c + " > " + t + "r-go\"").rc;
  };
  auto count = [&](const char *what) {
    const std::string m = nodes[1]->admin("mounts").out;
    const size_t at = m.find(std::string(" ") + what + " ");
    return at == std::string::npos ? -1L : atol(m.c_str() + at + strlen(what) + 2);
  };
  auto holding = [&] { return nodes[1]->admin("held pageOutHoldPage").out == "ok held pageOutHoldPage 1\n"; };
  auto written = [&] { return run(1, "grep -c rc=0 " + t + "rdd.out").out == "1\n"; };
  // Pages 0 and 2 stored into and written back (the kernel may write a
  // store back at any time: none is left in flight).
  ASSERT_EQ(say("store"), 0);
  ASSERT_EQ(say("flush"), 0);
  ASSERT_TRUE(eventually([&] { return out() == "stored\nflushed\n"; })) << out();
  const long staleBefore = count("stale"), roundsBefore = count("rounds");
  ASSERT_GE(roundsBefore, 0) << nodes[1]->admin("mounts").out;
  // Node 1's direct write into page 1 revokes the range; its notice is held
  // up while the pages are stored into again, and the write-back of page 2
  // is held (the notice's, or one the kernel began itself): the notice has
  // dropped page 0 by then.  A page-in waits for its lock for as long.
  ASSERT_EQ(nodes[1]->admin("fault pageInBoundSec 600").rc, 0);
  ASSERT_EQ(nodes[1]->admin("fault pageOutHoldPage 3").rc, 0);
  ASSERT_EQ(nodes[1]->admin("fault notifierDelayMs 2000").rc, 0);
  auto release = [&] {
    (void)nodes[1]->admin("fault notifierDelayMs 0");
    (void)nodes[1]->admin("fault pageOutHoldPage 0");
    (void)nodes[1]->admin("fault pageInBoundSec 0");
  };
  ASSERT_EQ(run(1, "rm -f " + t + "rdd.out && { printf NEW; head -c 509 /dev/zero; } > " + t + "r512 && ( (dd if=" + t +
                     "r512 of=/brix/fs1/r bs=512 seek=8 count=1 oflag=direct conv=notrunc; echo rc=$?) > " + t +
                     "rdd.out 2>&1 &)")
              .rc,
            0);
  const bool sending = eventually([&] { return count("sending") == 1; });
  const bool stored = sending && say("store") == 0 && eventually([&] { return out() == "stored\nflushed\nstored\n"; });
  const bool held = stored && eventually(holding);
  if (!held)
    release();
  (void)nodes[1]->admin("fault notifierDelayMs 0");
  ASSERT_TRUE(sending) << nodes[1]->admin("mounts").out;
  ASSERT_TRUE(stored) << out();
  ASSERT_TRUE(held) << nodes[1]->admin("mounts").out << run(1, "cat " + t + "rdd.out").out << out();
  // Page 0 read again while the revoke is at page 2.
  const bool sent = say("read") == 0;
  if (!sent)
    release();
  ASSERT_TRUE(sent);
  const bool read = eventually([&] {
    const std::string o = out();
    return o.size() >= 10 && o.compare(o.size() - 10, 10, "old-bytes\n") == 0;
  });
  release();
  ASSERT_TRUE(read) << out();
  ASSERT_TRUE(eventually(written)) << run(1, "cat " + t + "rdd.out").out;
  EXPECT_EQ(count("stale"), staleBefore) << nodes[1]->admin("mounts").out;
  EXPECT_GT(count("rounds"), roundsBefore) << nodes[1]->admin("mounts").out;
  for (int i : {1, 2, 3})
    EXPECT_EQ(run(i, "for o in 100 4096 8292; do dd if=/brix/fs1/r bs=1 skip=$o count=3 2>/dev/null; done").out,
              "MAPNEWMAP")
      << "node " << i << logs(i);
  ASSERT_EQ(say("sync"), 0);
  ASSERT_TRUE(eventually([&] {
    const std::string o = out();
    return o.size() >= 17 && o.compare(o.size() - 17, 17, "synced\nMAPNEWMAP\n") == 0;
  })) << out() << logs(2);
  EXPECT_EQ(out().find("msync:"), std::string::npos) << out();
}

// A write-back begun before a revoke of its range (here an msync held
// before the module) keeps the kernel's drop of the range waiting for its
// page, and may itself wait for the range's token behind that revoke.
// The revoke goes on without waiting out the delivery bound (its node's
// notifier counts no late delivery), and the write-back, once it has the
// range's lock after the token left, is refused: the other node's write
// stands, and the msync reports the store's loss.
TEST_F(MultiMountDirect, AWriteBackBegunBeforeARevokeIsRefusedOnceItsTokenLeft)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  // The kernel may write the store back of itself before the revoke (a
  // sync anywhere on the machine writes back the dirty pages of every file
  // system): it then reached the file under the mapping node's token,
  // before the other node's write, which is no case of this test.  It is
  // tried again with another file.
  for (int a = 0; a < 8; a++)
  {
    bool early = false;
    ASSERT_NO_FATAL_FAILURE(revokeOfAHeldWriteBack("y" + std::to_string(a), &early));
    if (!early)
      return;
    printf("the store was written back before the revoke; again with another file\n");
  }
  FAIL() << "the kernel wrote the store back before every revoke";
}

// The same without a pager pool (mmapkprocs 0): the kernel keeps a
// mapping's pages whether or not pagers run, so a revoke drops them all
// the same.
class MultiMountDirectNoPagers : public MultiMountDirect
{
 protected:
  void SetUp() override
  {
    extraCfg = "mmapkprocs 0\n";
    ASSERT_NO_FATAL_FAILURE(MultiMountDirect::SetUp());
  }
};

TEST_F(MultiMountDirectNoPagers, AMappingSeesAnotherNodesWriteWithoutPagers)
{
  mappingSeesWritesOfOthers();
}

// Whether another node may map a file, asked through the file's metanode
// token (the debug command's "mmap" query, as the kernel's request 96
// asks it): a node counts while a process of it maps the file, also
// after it closed its descriptor (the mapping keeps the file open), and
// no longer once the mapping is gone.  The nodes asked keep their token
// and what they cache, and no node that answers "not in use" is taken for
// one that is.
TEST_F(MultiMountDirect, TheNodesThatMayMapAFileAreKnownToTheOthers)
{
  ASSERT_EQ(run(1, "echo abc > /brix/fs1/q && cat /brix/fs1/q").out, "abc\n");
  std::string ino = run(1, "stat -c %i /brix/fs1/q").out;
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  auto queryOf = [&](int i, const std::string &inode, const char *kind) {
    const std::string out =
      run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " test fopenquery fs1 " + inode + " " + kind).out;
    const size_t at = out.find(std::string("Query '") + kind + "' for inode " + inode + " returned ");
    if (at != std::string::npos)
      return out.substr(out.find("returned ", at), out.find('\n', at) - out.find("returned ", at));
    return out;
  };
  auto query = [&](int i, const char *kind) { return queryOf(i, ino, kind); };
  // A file only its maker has seen: the maker holds the metanode token
  // alone, exclusively, and keeps it while another node asks.
  std::string fresh = run(1, "echo fresh > /brix/fs1/r && stat -c %i /brix/fs1/r").out;
  ASSERT_FALSE(fresh.empty());
  fresh.pop_back();
  EXPECT_EQ(queryOf(2, fresh, "mmap"), "returned rc 0 answer 0");
  EXPECT_EQ(queryOf(3, fresh, "open"), "returned rc 0 answer 1");
  for (int j : {1, 2, 3})
    EXPECT_EQ(run(j, "cat /brix/fs1/r 2>&1").out, "fresh\n") << "node " << j;
  // Nodes 2 and 3 cache it (and hold the metanode token ro).
  ASSERT_EQ(run(2, "cat /brix/fs1/q").out, "abc\n");
  ASSERT_EQ(run(3, "cat /brix/fs1/q").out, "abc\n");
  for (int round = 0; round < 2; round++)
    for (int i : {1, 2, 3})
    {
      EXPECT_EQ(query(i, "mmap"), "returned rc 0 answer 0") << "node " << i << " round " << round << logs(i);
      EXPECT_EQ(query(i, "open"), "returned rc 0 answer 1") << "node " << i << " round " << round;
      // Asked, the others kept what they cache.
      for (int j : {1, 2, 3})
        EXPECT_EQ(run(j, "cat /brix/fs1/q 2>&1").out, "abc\n") << "node " << j << " after node " << i;
    }

  // Node 2 maps the file and closes its descriptor; the mapping stays
  // until a line comes through the pipe.
  const std::string fifo = "/var/brix/tmp/h125-map";
  nodes[1]->writeVar("tmp/hold.py", "import mmap, os\n"
                                    "fd = os.open('/brix/fs1/q', os.O_RDONLY)\n"
                                    "m = mmap.mmap(fd, 4, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)\n"
                                    "os.close(fd)\n"
                                    "open('/var/brix/tmp/mapped', 'w').close()\n"
                                    "open('" + fifo + "').read()\n"
                                    "print(m[:3].decode(), flush=True)\n");
  ASSERT_EQ(run(2, "rm -f /var/brix/tmp/mapped " + fifo + " && mkfifo " + fifo +
                   " && (python3 /var/brix/tmp/hold.py > /var/brix/tmp/hold.out 2>&1 &)").rc,
            0);
  ASSERT_TRUE(eventually([&] { return run(2, "test -e /var/brix/tmp/mapped").rc == 0; }));
  for (int i : {1, 3})
  {
    EXPECT_EQ(query(i, "mmap"), "returned rc 0 answer 1") << "node " << i << logs(i);
    EXPECT_EQ(query(i, "open"), "returned rc 0 answer 0") << "node " << i;
  }
  // The mapping node itself asks the others only: nobody else maps it.
  EXPECT_EQ(query(2, "mmap"), "returned rc 0 answer 0");
#ifdef KOVA_TEST_HOOKS
  // The module's own question (request 96) gets the same answer.
  EXPECT_EQ(nodes[0]->hook("pager ismapped " + ino), "ok mapped 1\n");
#endif

  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  ASSERT_TRUE(eventually([&] { return run(2, "cat /var/brix/tmp/hold.out").out == "abc\n"; }))
    << run(2, "cat /var/brix/tmp/hold.out").out;
  // The kernel gives the file back when the mapping's last reference goes.
  EXPECT_TRUE(eventually([&] { return query(1, "mmap") == "returned rc 0 answer 0"; }));
  for (int i : {1, 2, 3})
    EXPECT_EQ(query(i, "mmap"), "returned rc 0 answer 0") << "node " << i;
#ifdef KOVA_TEST_HOOKS
  EXPECT_EQ(nodes[0]->hook("pager ismapped " + ino), "ok mapped 0\n");
  EXPECT_EQ(nodes[0]->hook("pager ismapped " + fresh), "ok mapped 0\n") << "its maker alone has it";
#endif
  EXPECT_EQ(run(1, "cat /brix/fs1/q").out, "abc\n");
}

}  // namespace
