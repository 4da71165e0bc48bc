// File writes through a FUSE mount end to end with the real daemon:
// what the system's own programs write on /brix/fs1 of one node is read
// back, survives a mount again or the daemon's death, and grows a file's
// fragment where it must.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseWriteTest : public FuseFsTest
{
 protected:
  FuseWriteTest() : FuseFsTest("fusewrite") {}

  // A number of the write statistics hook ("wr stats").
  long writeStat(const std::string &label)
  {
    return strtol(field(node->hook("wr stats"), label).c_str(), nullptr, 0);
  }
  // Runs a Python program inside the node; its output and status.
  RunResult python(const std::string &name, const std::string &program)
  {
    node->writeVar(name, program);
    return node->exec("/usr/bin/python3 /var/brix/" + name + " 2>&1");
  }
};

// printf writes 5 bytes through the module's write, cat reads them back
// and stat shows the size the write set; a 64 MiB file of random bytes,
// written in 1 MiB pieces, compares equal with its source.  Both survive
// an unmount and a mount again (the data is on the disks, not only in
// the cache).
TEST_F(FuseWriteTest, SmallAndLargeFilesAreWrittenReadBackAndSurviveAMountAgain)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  r = run("printf hello > /brix/fs1/f && cat /brix/fs1/f");
  EXPECT_EQ(r.out, "hello") << node->hostLog() << console();
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, "5\n");
  EXPECT_GE(writeStat("wc"), 1) << node->hook("wr stats");

  r = run("dd if=/dev/urandom of=/var/brix/src bs=1M count=64 status=none && "
          "dd if=/var/brix/src of=/brix/fs1/r bs=1M status=none && cmp /var/brix/src /brix/fs1/r && echo same");
  EXPECT_EQ(r.out, "same\n") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("stat -c %s /brix/fs1/r").out, std::to_string(64 << 20) + "\n");

  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("cat /brix/fs1/f").out, "hello");
  EXPECT_EQ(run("cmp /var/brix/src /brix/fs1/r && echo same").out, "same\n") << node->hostLog();
  // The unmount after those reads leaves the daemon serving: the next
  // mount reads the same bytes.
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("cat /brix/fs1/f").out, "hello");
}

// Two processes each append 1,000 lines of 100 bytes through O_APPEND
// (one write each): every write lands at the size seen under the lock, so
// the file holds 2,000 whole lines and nothing was overwritten.
TEST_F(FuseWriteTest, TwoAppendingProcessesLeaveEveryLineWhole)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  r = python("append.py",
             "import os\n"
             "pids = []\n"
             "for w in (1, 2):\n"
             "    pid = os.fork()\n"
             "    if pid == 0:\n"
             "        fd = os.open('/brix/fs1/log', os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)\n"
             "        for i in range(1000):\n"
             "            line = ('%d %d ' % (w, i)).ljust(99, 'x') + '\\n'\n"
             "            assert os.write(fd, line.encode()) == 100\n"
             "        os._exit(0)\n"
             "    pids.append(pid)\n"
             "print(all(os.waitpid(p, 0)[1] == 0 for p in pids))\n");
  EXPECT_EQ(r.out, "True\n") << node->hostLog() << console();
  EXPECT_EQ(run("stat -c %s /brix/fs1/log").out, "200000\n");
  EXPECT_EQ(run("wc -l < /brix/fs1/log").out, "2000\n");
  EXPECT_EQ(run("awk \"length(\\$0) != 99\" /brix/fs1/log | wc -l").out, "0\n");
  EXPECT_EQ(run("sort -u /brix/fs1/log | wc -l").out, "2000\n");
  // Small appends are served in the cache without a token request.
  EXPECT_EQ(writeStat("fast") + writeStat("full"), writeStat("wc")) << node->hook("wr stats");
  EXPECT_GT(writeStat("fast"), writeStat("full")) << node->hook("wr stats");
}

// Two threads write through one O_SYNC descriptor over bytes the file
// already has: writers that overlap share one flush, so the commits
// (VFS statistics item 53) are fewer than the writes, and the items of
// the flushes that covered two writers or more count them.  A single
// O_SYNC writer flushes once per write.  The kernel adds no fsync of its
// own after an O_SYNC write (the module's fsync is not called).
// Left alone, the two threads fall into step with each other: each
// arrives while the other's flush holds the record lock and decides
// before the other is back, so they may never overlap.  The first commit
// is therefore held until the second writer is in the write path; that
// the second gets there at all shows the kernel sends the two writes of
// one file side by side.
TEST_F(FuseWriteTest, SynchronousWritersOfOneOpenShareTheirFlushes)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/s bs=1M count=4 status=none && echo ok").out, "ok\n");
  ASSERT_TRUE(has(node->kxclient("vfsstats 1 0").out, "result=0")) << node->kxclient("vfsstats 1 0").out;
  const long fsyncs0 = writeStat("fsyncs");
  r = python("one.py",
             "import os\n"
             "fd = os.open('/brix/fs1/s', os.O_WRONLY | os.O_SYNC)\n"
             "for i in range(20):\n"
             "    assert os.pwrite(fd, b'a' * 4096, i * 4096) == 4096\n"
             "print('done')\n");
  ASSERT_EQ(r.out, "done\n");
  EXPECT_EQ(writeStat("vfs53"), 20) << node->hook("wr stats");
  EXPECT_EQ(writeStat("vfs56"), 20) << node->hook("wr stats");
  EXPECT_EQ(writeStat("fsyncs"), fsyncs0) << node->hook("wr stats");

  const int kWrites = 400;
  ASSERT_TRUE(has(node->hook("wr pair 1"), "pair armed 1"));
  r = python("two.py",
             "import os, threading\n"
             "fd = os.open('/brix/fs1/s', os.O_WRONLY | os.O_SYNC)\n"
             "def w(t):\n"
             "    for i in range(200):\n"
             "        assert os.pwrite(fd, bytes([65 + t]) * 4096, (t * 200 + i) * 4096) == 4096\n"
             "ts = [threading.Thread(target=w, args=(t,)) for t in (0, 1)]\n"
             "[t.start() for t in ts]\n"
             "[t.join() for t in ts]\n"
             "print('done')\n");
  ASSERT_EQ(r.out, "done\n") << node->hostLog();
  EXPECT_EQ(writeStat("pairmet"), 1) << node->hook("wr stats");
  const long commits = writeStat("vfs53") - 20;
  long covered = 0;
  for (int i = 57; i <= 63; i++)
    covered += writeStat("vfs" + std::to_string(i));
  EXPECT_LT(commits, kWrites) << node->hook("wr stats");
  EXPECT_GT(covered, 0) << node->hook("wr stats");
  EXPECT_EQ(writeStat("vfs54") + commits, kWrites) << node->hook("wr stats");
  r = run("od -An -c -w4096 -v /brix/fs1/s | cut -c1-4 | uniq -c");
  EXPECT_TRUE(has(r.out, "200    A")) << r.out;
  EXPECT_TRUE(has(r.out, "200    B")) << r.out;
}

// The largest file size of the layer (below the host kernel's own, so
// that the module sees the write): a write at it fails with EFBIG and
// sends the writing thread SIGXFSZ; a write that crosses it writes up to
// it and no further.
TEST_F(FuseWriteTest, AWriteAtTheLargestFileSizeIsTooLargeAndSignalsTheWriter)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  // The signal is blocked, so that it waits, pending, for the look once
  // the write has failed.
  r = python("big.py",
             "import os, signal\n"
             "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGXFSZ])\n"
             "fd = os.open('/brix/fs1/b', os.O_WRONLY | os.O_CREAT, 0o644)\n"
             "limit = 1 << 62\n"
             "try:\n"
             "    os.pwrite(fd, b'x' * 10, limit)\n"
             "    print('written')\n"
             "except OSError as e:\n"
             "    print(e.strerror, int(signal.SIGXFSZ in signal.sigpending()))\n"
             "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
             "print(os.pwrite(fd, b'y' * 10, limit - 5))\n"
             "print(os.pread(os.open('/brix/fs1/b', os.O_RDONLY), 10, limit - 5))\n");
  EXPECT_EQ(r.out, "File too large 1\n5\nb'yyyyy'\n") << node->hostLog() << console();
  EXPECT_EQ(run("stat -c %s /brix/fs1/b").out, std::to_string(1LL << 62) + "\n");
}
// dd with conv=fsync: the FUSE fsync reaches the module's fsync, which has
// the daemon flush the file.  The daemon is then killed (nothing more is
// written after the fsync; a write on a descriptor opened before is
// refused as stale); a new daemon mounts fs1 again and the file's bytes
// equal the source's.
TEST_F(FuseWriteTest, DataFlushedByFsyncSurvivesTheDaemonsDeath)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const long fsyncs0 = writeStat("fsyncs");
  r = run("dd if=/dev/urandom of=/var/brix/src bs=1M count=64 status=none && "
          "dd if=/var/brix/src of=/brix/fs1/f bs=1M conv=fsync status=none && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console();
  EXPECT_GT(writeStat("fsyncs"), fsyncs0) << node->hook("wr stats");
  const std::string sum = run("sha256sum < /var/brix/src").out;
  // A writer that holds f open across the daemon's death: its next write
  // is refused as stale.
  node->writeVar("late.py", "import os, time\n"
                            "fd = os.open('/brix/fs1/f', os.O_WRONLY | os.O_APPEND)\n"
                            "open('/var/brix/opened', 'w').close()\n"
                            "while not os.path.exists('/var/brix/go'):\n"
                            "    time.sleep(0.05)\n"
                            "try:\n"
                            "    os.write(fd, b'x')\n"
                            "    r = 'written'\n"
                            "except OSError as e:\n"
                            "    r = e.strerror\n"
                            "open('/var/brix/late.out', 'w').write(r)\n");
  run("setsid /usr/bin/python3 /var/brix/late.py > /dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/opened && echo y").out == "y\n"; }));

  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  run("touch /var/brix/go");
  ASSERT_TRUE(eventually([&] { return !node->readVar("late.out").empty(); }));
  EXPECT_EQ(node->readVar("late.out"), "Stale file handle");
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, std::to_string(64 << 20) + "\n");
  EXPECT_EQ(run("sha256sum < /brix/fs1/f").out, sum) << node->hostLog() << console();
}
// Data written without any fsync by a writer that still holds the file
// open, and the daemon stopped by SIGTERM: its stop unmounts fs1 with the
// unmount's sync, so a new daemon that mounts fs1 again reads the file's
// size and bytes back.
TEST_F(FuseWriteTest, DataNotYetSyncedSurvivesAnOrderlyStop)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  r = run("dd if=/dev/urandom of=/var/brix/src bs=1M count=8 status=none && echo ok");
  ASSERT_EQ(r.out, "ok\n");
  const std::string sum = run("sha256sum < /var/brix/src").out;
  node->writeVar("holder.py", "import os, time\n"
                              "data = open('/var/brix/src', 'rb').read()\n"
                              "fd = os.open('/brix/fs1/g', os.O_WRONLY | os.O_CREAT, 0o644)\n"
                              "os.write(fd, data)\n"
                              "open('/var/brix/written', 'w').write(str(os.getpid()))\n"
                              "time.sleep(3600)\n");
  run("setsid /usr/bin/python3 /var/brix/holder.py > /dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return !node->readVar("written").empty(); }));
  const std::string holder = node->readVar("written");

  kill(daemon, SIGTERM);
  ASSERT_TRUE(eventually([&] { return has(console(), "Command: err 0: unmount fs1"); })) << console();
  ASSERT_TRUE(eventually([&] { return field(node->hook("daemon"), "session") == "-1"; }))
    << node->hook("daemon") << node->readVar("brixd.err");
  run("kill -9 " + holder + "; umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_EQ(run("stat -c %s /brix/fs1/g").out, std::to_string(8 << 20) + "\n");
  EXPECT_EQ(run("sha256sum < /brix/fs1/g").out, sum) << node->hostLog() << console();
}
// The write entry called with what the layer never passes: a count of 0
// writes nothing and answers 0, a negative offset with a count or a
// negative count 22, no record 22, a record cut loose or of an older
// mount 116, a mount index out of range 22; every early end marks the
// caller's attributes not valid, and none counts as a write call.
TEST_F(FuseWriteTest, TheWriteEntryRefusesWhatTheLayerNeverPasses)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long calls = writeStat("wc");
  struct Case
  {
    const char *args, *want;
  } cases[] = {
      {"0 0 none", "ok rc 0 resid 0 attr 1"},
      {"-5 0 gone", "ok rc 0 resid 0 attr 1"},
      {"-1 10 gone", "ok rc 22 resid 10 attr 1"},
      {"0 -1 gone", "ok rc 22 resid -1 attr 1"},
      {"0 10 none", "ok rc 22 resid 10 attr 1"},
      {"0 10 gone", "ok rc 116 resid 10 attr 1"},
      {"0 10 version", "ok rc 116 resid 10 attr 1"},
      {"0 10 index", "ok rc 22 resid 10 attr 1"},
  };
  for (const Case &c : cases)
  {
    std::string got = node->hook(std::string("wr args ") + c.args);
    EXPECT_EQ(got.substr(0, got.find('\n')), c.want) << c.args;
  }
  EXPECT_EQ(writeStat("wc"), calls);
}
// A file of a block and 100 bytes, written in one mount, is written
// again in the next: half a block after its end, through the block the
// disk holds (the daemon reads what the write leaves), and 10 bytes two
// blocks further on.  The bytes read back as written, the hole between
// them as zeros, and the size is the end of the last write.
TEST_F(FuseWriteTest, WritesOfAFileFromTheDiskKeepItsBytesAndFillHolesWithZeros)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  RunResult r = python("first.py",
                       "import os\n"
                       "bs = os.statvfs('/brix/fs1').f_bsize\n"
                       "fd = os.open('/brix/fs1/old', os.O_WRONLY | os.O_CREAT, 0o644)\n"
                       "print(os.write(fd, b'a' * (bs + 100)) == bs + 100)\n");
  ASSERT_EQ(r.out, "True\n") << node->hostLog() << console();
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  r = python("again.py",
             "import os\n"
             "bs = os.statvfs('/brix/fs1').f_bsize\n"
             "p = '/brix/fs1/old'\n"
             "fd = os.open(p, os.O_WRONLY)\n"
             "assert os.pwrite(fd, b'b' * (bs // 2), bs + 100) == bs // 2\n"
             "assert os.pwrite(fd, b'c' * 10, 3 * bs + 7) == 10\n"
             "os.close(fd)\n"
             "want = b'a' * (bs + 100) + b'b' * (bs // 2)\n"
             "want += bytes(3 * bs + 7 - len(want)) + b'c' * 10\n"
             "print(open(p, 'rb').read() == want, os.stat(p).st_size == len(want))\n");
  EXPECT_EQ(r.out, "True True\n") << node->hostLog() << console();
}

// Small overwrites of a cached file, each made durable by fdatasync:
// the daemon writes the sectors that changed, not the whole block each
// time (it wrote about a block per fdatasync before), and the file holds
// every change (4 KiB pieces, some across a block boundary, and pieces of
// a few bytes) once it is read from the disks again.
TEST_F(FuseWriteTest, AnOverwriteMadeDurableWritesWhatChangedNotTheWholeBlock)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  RunResult r = python("setup.py",
                       "import os\n"
                       "bs = os.statvfs('/brix/fs1').f_bsize\n"
                       "data = os.urandom(16 * bs)\n"
                       "for p in ('/brix/fs1/f', '/var/brix/model'):\n"
                       "    fd = os.open(p, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                       "    os.write(fd, data)\n"
                       "    os.fsync(fd)\n"
                       "    os.close(fd)\n"
                       "print(bs, open('/brix/fs1/f', 'rb').read() == data)\n");
  ASSERT_EQ(r.rc, 0) << r.out << node->hostLog();
  long bs = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "%ld True", &bs), 1) << r.out;
  ASSERT_NE(r.out.find("True"), std::string::npos) << r.out;
  const int ops = 100;
  const auto written = [&] {
    std::ifstream in("/proc/" + std::to_string(daemon) + "/io");
    std::stringstream io;
    io << in.rdbuf();
    return strtoll(field(io.str(), "wchar:").c_str(), nullptr, 10);
  };
  const long long before = written();
  r = python("overwrite.py",
             "import os, random\n"
             "bs = os.statvfs('/brix/fs1').f_bsize\n"
             "rng = random.Random(116)\n"
             "fds = [os.open(p, os.O_RDWR) for p in ('/brix/fs1/f', '/var/brix/model')]\n"
             "for i in range(" + std::to_string(ops) + "):\n"
             "    if i % 10 == 9:\n"
             "        off, n = rng.randrange(16 * bs - 7), 7\n"
             "    elif i % 10 == 8:\n"
             "        off, n = rng.randrange(1, 15) * bs - 2048, 4096\n"
             "    else:\n"
             "        off, n = rng.randrange(16 * bs // 4096) * 4096, 4096\n"
             "    piece = os.urandom(n)\n"
             "    for fd in fds:\n"
             "        assert os.pwrite(fd, piece, off) == n\n"
             "    os.fdatasync(fds[0])\n"
             "print('done')\n");
  const long long after = written();
  ASSERT_EQ(r.out, "done\n") << node->hostLog() << console();
  // Each fdatasync writes its piece, a log record and, for a piece across
  // a boundary, the two blocks' pieces: far below a block.
  EXPECT_LT((after - before) / ops, bs / 4) << "the daemon wrote " << (after - before) << " bytes for " << ops
                                            << " overwrites in blocks of " << bs;
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  EXPECT_EQ(run("cmp /var/brix/model /brix/fs1/f && echo same").out, "same\n") << node->hostLog();
}

// A file written and closed keeps its last block as a fragment of
// subblocks, and the next write beyond that fragment through a new open
// makes it a whole block first.  A table of sizes (empty, one block, a
// fragment in the first or a later block, whole blocks) and offsets
// (inside the last block past its end, the next block, 64 blocks on,
// and a block the inode's own addresses do not reach), each written
// through buffered and direct opens: the write succeeds, the size grows to its end, the file
// keeps its bytes and the hole reads as zeros.  First the case as a user
// meets it, through dd.
TEST_F(FuseWriteTest, WritesBeyondAClosedFilesFragmentGrowItWithAHole)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  RunResult r = run("head -c 4096 /dev/zero > /brix/fs1/f && "
                    "dd if=/dev/zero of=/brix/fs1/f bs=4096 count=1 seek=64 conv=notrunc status=none && "
                    "stat -c %s /brix/fs1/f");
  EXPECT_EQ(r.out, "266240\n") << node->hostLog() << console();
  r = python("beyond.py",
             "import mmap, os\n"
             "bs = os.statvfs('/brix/fs1').f_bsize\n"
             "kib = 1024\n"
             "sizes = [0, 4 * kib, 64 * kib, bs, bs + 4 * kib, 4 * bs + 64 * kib, 4 * bs]\n"
             "def offsets(size):\n"
             "    last = max(size - 1, 0) // bs\n"
             "    return [last * bs + 128 * kib, (last + 1) * bs, (last + 64) * bs + 8 * kib, 900 * bs]\n"
             "def check(name, size, off, direct):\n"
             "    p = '/brix/fs1/' + name\n"
             "    old = os.urandom(size)\n"
             "    with open(p, 'wb') as f:\n"
             "        f.write(old)\n"
             "    buf = mmap.mmap(-1, 4096)\n"
             "    buf.write(bytes([0x5a]) * 4096)\n"
             "    fd = os.open(p, os.O_WRONLY | (os.O_DIRECT if direct else 0))\n"
             "    try:\n"
             "        n = os.pwrite(fd, buf, off)\n"
             "    except OSError as e:\n"
             "        return '%s: %s' % (name, e.strerror)\n"
             "    finally:\n"
             "        os.close(fd)\n"
             "    want = old + bytes(max(off - size, 0))\n"
             "    want = want[:off] + bytes([0x5a]) * 4096 + want[off + 4096:]\n"
             "    got = open(p, 'rb').read()\n"
             "    if n != 4096 or os.stat(p).st_size != len(want) or got != want:\n"
             "        return '%s: wrote %d size %d' % (name, n, os.stat(p).st_size)\n"
             "    os.unlink(p)\n"
             "    return None\n"
             "bad = []\n"
             "for size in sizes:\n"
             "    for i, off in enumerate(offsets(size)):\n"
             "        for direct in (False, True):\n"
             "            name = 's%d-o%d%s' % (size, off, '-direct' if direct else '')\n"
             "            e = check(name, size, off, direct)\n"
             "            if e:\n"
             "                bad.append(e)\n"
             "print(bad)\n");
  EXPECT_EQ(r.out, "[]\n") << node->hostLog() << console();
}

// A write whose last byte is the first one past a file's fragment (its
// subblocks hold bytes 0 .. subblock size * count - 1 of the block) grows
// the fragment as any write beyond it does: once ending there, once being
// that one byte, each to a file whose fragment is set in the cache of the
// mount that made it and to one read from the disks after a mount again.
// The file made right after each shares no subblock with it: after a
// mount again all read back as written, and the check finds nothing wrong.
TEST_F(FuseWriteTest, AWriteEndingJustPastAFragmentGrowsItAndLeavesTheNextFileAlone)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  // Makes the files named and their copies in /var/brix, or writes the
  // files that exist and their copies alike.
  RunResult r = python("edge.py",
                       "import os, sys, time\n"
                       "sbs = os.statvfs('/brix/fs1').f_bsize // 32\n"
                       "made = []\n"
                       "for name in sys.argv[1:]:\n"
                       "    off, n = (3 * sbs - 9, 10) if 'end' in name else (3 * sbs, 1)\n"
                       "    p, copy = '/brix/fs1/' + name, '/var/brix/' + name\n"
                       "    if not os.path.exists(p):\n"
                       "        for q in (p, p + '-next'):\n"
                       "            data = os.urandom(2 * sbs + 100)\n"
                       "            for where in (q, '/var/brix/' + os.path.basename(q)):\n"
                       "                with open(where, 'wb') as f:\n"
                       "                    f.write(data)\n"
                       "            made.append(q)\n"
                       "        continue\n"
                       "    for where in (p, copy):\n"
                       "        fd = os.open(where, os.O_WRONLY)\n"
                       "        assert os.pwrite(fd, b'\\x5a' * n, off) == n\n"
                       "        os.close(fd)\n"
                       "# The fragments are set once the closes' releases are done (they may\n"
                       "# come after close(2) returned).\n"
                       "while any(os.stat(q).st_blocks * 512 != 3 * sbs for q in made):\n"
                       "    time.sleep(0.05)\n");
  r = node->exec("/usr/bin/python3 /var/brix/edge.py end one cached-end cached-one 2>&1");
  ASSERT_EQ(r.out, "") << node->hostLog() << console();
  r = node->exec("/usr/bin/python3 /var/brix/edge.py cached-end cached-one 2>&1");
  ASSERT_EQ(r.out, "") << node->hostLog() << console();
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  r = node->exec("/usr/bin/python3 /var/brix/edge.py end one 2>&1");
  ASSERT_EQ(r.out, "") << node->hostLog() << console();
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  const std::string files = "end end-next one one-next cached-end cached-end-next cached-one cached-one-next";
  EXPECT_EQ(run("cd /brix/fs1 && sha256sum " + files).out, run("cd /var/brix && sha256sum " + files).out)
      << node->hostLog() << console();
  ASSERT_EQ(unmount(), "") << node->hostLog() << console();
  r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
}

// A sequential buffered writer of a new file (dd, 1 MiB writes, 64 MiB,
// which the page pool holds without stealing): the module asks the daemon
// once for each new block, the fetch that allocates it.  The block's
// buffer descriptor comes from the table's free list, which the daemon
// stocks after each fetch's reply, so the module's lookups never find it
// empty once the write runs (before, every 16th block found it empty and
// took a lookup and a fetch; without any objects made ahead, every
// block).  The file reads back as written.
TEST_F(FuseWriteTest, ASequentialWriterAsksTheDaemonOncePerNewBlock)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  RunResult r = run("dd if=/dev/urandom of=/var/brix/src bs=1M count=64 status=none && "
                    "stat -f -c %S /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const long bs = atol(r.out.c_str());
  ASSERT_GT(bs, 0) << r.out;
  const std::string before = node->hook("lk stats");
  r = run("dd if=/var/brix/src of=/brix/fs1/f bs=1M status=none && echo ok");
  const std::string after = node->hook("lk stats");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console();
  const auto delta = [&](const std::string &label) {
    return atol(field(after, label).c_str()) - atol(field(before, label).c_str());
  };
  const long blocks = (64L << 20) / bs;
  EXPECT_GE(delta("fetch"), blocks) << before << " -> " << after;
  EXPECT_LE(delta("lookup") * 64, blocks) << before << " -> " << after;
  EXPECT_EQ(run("cmp /var/brix/src /brix/fs1/f && echo same").out, "same\n") << node->hostLog();
}


}  // namespace
