// Direct I/O on several nodes of one file system, each with the file
// disks attached: a direct write that has returned is what every node
// reads next, buffered or direct, also a node that had the old bytes
// cached; so is what a shared mapping stored and msync'd.
#include <gtest/gtest.h>

#include <string>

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
      run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " fopenquery fs1 " + inode + " " + kind).out;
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
