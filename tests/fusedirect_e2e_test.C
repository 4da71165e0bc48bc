// Direct I/O through a FUSE mount end to end with the real daemon: data
// written and read with O_DIRECT moves between the caller's buffer and the
// disks without the buffer cache and reads back as written, through the
// cache as well; an offset or length that is not a multiple of 512 bytes
// is refused with EINVAL before anything moves, and what direct I/O
// cannot do itself (holes, a partial block) is finished through the cache.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseDirectTest : public FuseMountedTest
{
 protected:
  FuseDirectTest() : FuseMountedTest("fusedirect") {}
  std::string sum(const std::string &cmd) { return run(cmd + " | sha256sum | cut -c1-64").out; }
  // The buffers of the cache that hold valid data of the file at path.
  int validDataBuffers(const std::string &path)
  {
    char key[16];
    snprintf(key, sizeof key, ":%08llX:", atoll(run("stat -c %i " + path).out.c_str()));
    const std::string d = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump buffers").out;
    std::istringstream in(d);
    int n = 0;
    bool mine = false;
    for (std::string line; std::getline(in, line);)
    {
      if (line.rfind("OpenFile: key ", 0) == 0)
        mine = line.find(key) != std::string::npos;
      if (mine && line.find("dataValid 1") != std::string::npos)
        n++;
    }
    return n;
  }
  // The mailbox handler counts of the direct request (40), of block
  // fetches (18), of block address lookups (121) and of tosses (36), and
  // the page pool's data buffers.
  struct Counts
  {
    int direct = 0;
    int fetches = 0;
    int lookups = 0;
    int tosses = 0;
    int dataBuffers = 0;
  };
  Counts counts()
  {
    Counts c;
    std::istringstream mb(run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump mb").out);
    for (std::string line; std::getline(mb, line);)
    {
      unsigned n = 0;
      int type = 0;
      if (sscanf(line.c_str(), " %u type %d", &n, &type) != 2)
        continue;
      if (type == 40)
        c.direct = static_cast<int>(n);
      else if (type == 18)
        c.fetches = static_cast<int>(n);
      else if (type == 121)
        c.lookups = static_cast<int>(n);
      else if (type == 36)
        c.tosses = static_cast<int>(n);
    }
    const std::string pg = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump pgalloc").out;
    const size_t at = pg.find("numDataBuffers ");
    if (at != std::string::npos)
      c.dataBuffers = atoi(pg.c_str() + at + 15);
    return c;
  }
  int64_t blockSize() { return atoll(run("stat -f -c %S /brix/fs1").out.c_str()); }
  // The direct transfers the module made on the disks itself, without the
  // daemon, summed over the disks (their schedulers' dump).
  long long moduleTransfers()
  {
    std::istringstream in(run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump disk").out);
    long long n = 0;
    const std::string tag = "direct transfers made by the module: ";
    for (std::string line; std::getline(in, line);)
    {
      const size_t at = line.find(tag);
      if (at != std::string::npos)
        n += atoll(line.c_str() + at + tag.size());
    }
    return n;
  }
};

// A 64 MiB random file copied in with dd oflag=direct reads back with the
// source's sum through dd iflag=direct, through the cache and after a
// mount again.  The direct transfers left the cache alone: no buffer holds
// the file's data, no block was fetched into the cache (request 18), the
// page pool gave out no data buffer.  The first writes of each block into
// its hole went through the daemon's direct request (40), which gives the
// block its space; the reads, and a second copy over the allocated blocks,
// the module moved between the caller's buffer and the disks itself,
// without a request to the daemon, and the second copy reads back after a
// mount again.
TEST_F(FuseDirectTest, DirectCopyReadsBackAsWritten)
{
  const int64_t kMiB = 64;
  ASSERT_EQ(run("head -c " + std::to_string(kMiB << 20) + " /dev/urandom > /var/brix/tmp/src && echo ok").out, "ok\n");
  const std::string want = sum("cat /var/brix/tmp/src");
  ASSERT_EQ(want.size(), 65u);
  const int blocks = static_cast<int>((kMiB << 20) / blockSize());
  // The file made first: its directory's block is fetched then.
  ASSERT_EQ(run("touch /brix/fs1/f && echo ok").out, "ok\n");
  const Counts before = counts();
  RunResult w = run("dd if=/var/brix/tmp/src of=/brix/fs1/f bs=1M oflag=direct conv=notrunc 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out << node->hostLog() << console();
  const Counts written = counts();
  // Neither the writes nor the reads took a buffer of the cache.
  EXPECT_EQ(validDataBuffers("/brix/fs1/f"), 0);
  // One request a 1 MiB write, however many blocks it covers, and nothing
  // else asked of the daemon: no address lookups, no tosses of a cache
  // that holds nothing of the file.
  EXPECT_GE(written.direct - before.direct, 1);
  EXPECT_LE(written.direct - before.direct, blocks < kMiB ? blocks : kMiB);
  EXPECT_EQ(written.lookups, before.lookups);
  EXPECT_EQ(written.tosses, before.tosses);
  EXPECT_EQ(written.fetches, before.fetches);
  EXPECT_LE(written.dataBuffers, before.dataBuffers);
  const long long movedBefore = moduleTransfers();
  EXPECT_EQ(sum("dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), want) << node->hostLog();
  const Counts read = counts();
  EXPECT_EQ(validDataBuffers("/brix/fs1/f"), 0);
  // Every block read by the module itself: no request 40, no address
  // asked of the daemon (the writes left the block map cached).
  EXPECT_EQ(read.direct, written.direct);
  EXPECT_GE(moduleTransfers() - movedBefore, blocks);
  EXPECT_EQ(read.lookups, before.lookups);
  EXPECT_EQ(read.tosses, before.tosses);
  EXPECT_EQ(read.fetches, before.fetches);
  EXPECT_LE(read.dataBuffers, before.dataBuffers);
  EXPECT_EQ(sum("cat /brix/fs1/f"), want);
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, std::to_string(kMiB << 20) + "\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(sum("dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), want);
  EXPECT_EQ(sum("cat /brix/fs1/f"), want);

  // Another file's bytes over the allocated blocks: written in place by
  // the module, and what a reader sees there, after a mount again too.
  ASSERT_EQ(run("head -c " + std::to_string(kMiB << 20) + " /dev/urandom > /var/brix/tmp/src2 && echo ok").out,
            "ok\n");
  const std::string want2 = sum("cat /var/brix/tmp/src2");
  const Counts beforeRewrite = counts();
  const long long movedBeforeRewrite = moduleTransfers();
  w = run("dd if=/var/brix/tmp/src2 of=/brix/fs1/f bs=1M oflag=direct conv=notrunc 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out << node->hostLog() << console();
  EXPECT_EQ(counts().direct, beforeRewrite.direct);
  EXPECT_GE(moduleTransfers() - movedBeforeRewrite, blocks);
  EXPECT_EQ(validDataBuffers("/brix/fs1/f"), 0);
  EXPECT_EQ(sum("dd if=/brix/fs1/f bs=1M iflag=direct 2>/dev/null"), want2);
  EXPECT_EQ(sum("cat /brix/fs1/f"), want2);
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(sum("cat /brix/fs1/f"), want2);
}

// A file whose attribute "DIRECTIO" asks for direct I/O (qxchattr -D yes)
// is read directly through opens without O_DIRECT, the second one made by
// the module alone from the file it caches: the cache gives up the file's
// buffers, and the module moves its blocks each time.  With -D no the
// reads go through the cache again.
TEST_F(FuseDirectTest, TheDirectIOAttributeMakesEveryOpenDirect)
{
  ASSERT_EQ(run("head -c 4194304 /dev/urandom > /var/brix/tmp/a && cp /var/brix/tmp/a /brix/fs1/a && echo ok").out,
            "ok\n");
  const std::string want = sum("cat /var/brix/tmp/a");
  const int blocks = static_cast<int>((4LL << 20) / blockSize());
  RunResult r = run("timeout 60 " + TestNode::bin("qxchattr") + " -D yes /brix/fs1/a 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE(round);
    const long long moved = moduleTransfers();
    EXPECT_EQ(sum("cat /brix/fs1/a"), want);
    EXPECT_GE(moduleTransfers() - moved, blocks);
    EXPECT_EQ(validDataBuffers("/brix/fs1/a"), 0);
  }
  r = run("timeout 60 " + TestNode::bin("qxchattr") + " -D no /brix/fs1/a 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const long long moved = moduleTransfers();
  EXPECT_EQ(sum("cat /brix/fs1/a"), want);
  EXPECT_EQ(moduleTransfers(), moved);
  EXPECT_GT(validDataBuffers("/brix/fs1/a"), 0);
}

// Lengths and offsets that are not multiples of 512 bytes: EINVAL, and the
// file is left as it was.
TEST_F(FuseDirectTest, MisalignedTransfersAreRefused)
{
  RunResult r = run("dd if=/dev/zero of=/brix/fs1/g bs=1000 count=1 oflag=direct 2>&1");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("Invalid argument"), std::string::npos) << r.out;
  EXPECT_EQ(run("stat -c %s /brix/fs1/g").out, "0\n");
  ASSERT_EQ(run("head -c 8192 /dev/urandom > /brix/fs1/h && echo ok").out, "ok\n");
  const std::string before = sum("cat /brix/fs1/h");
  for (const char *cmd : {"dd if=/dev/zero of=/brix/fs1/h bs=512 count=1 seek=1001 oflag=direct,seek_bytes conv=notrunc",
                          "dd if=/brix/fs1/h of=/dev/null bs=1000 count=1 iflag=direct"})
  {
    RunResult m = run(std::string(cmd) + " 2>&1");
    EXPECT_NE(m.rc, 0) << cmd;
    EXPECT_NE(m.out.find("Invalid argument"), std::string::npos) << cmd << ": " << m.out;
  }
  EXPECT_EQ(sum("cat /brix/fs1/h"), before);
}

// Direct writes that direct I/O cannot finish itself go on through the
// cache from the byte it reached: 512 bytes into a hole, a write into the
// file's partial last block, a read of a hole; every byte is where it was
// written.
TEST_F(FuseDirectTest, HolesAndPartialBlocksFinishThroughTheCache)
{
  // Pieces (offset, length, byte) written through one direct descriptor
  // from a page-aligned buffer: 512 bytes into a hole, a whole 1 MiB past
  // a hole, 4 KiB inside a block the cache must make, the file's last
  // 8 KiB.
  const std::string pieces = "P = ((0, 512, 1), (3 << 20, 1 << 20, 2), (1 << 20, 4096, 3), (4 << 20, 8192, 4))\n";
  node->writeVar("tmp/w.py", "import os, mmap\n" + pieces +
                                 "fd = os.open('/brix/fs1/p', os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o644)\n"
                                 "b = mmap.mmap(-1, 1 << 20)\n"
                                 "for off, n, c in P:\n"
                                 "    b[:n] = bytes([c]) * n\n"
                                 "    assert os.pwrite(fd, memoryview(b)[:n], off) == n\n"
                                 "os.close(fd)\n"
                                 "print('ok')\n");
  // Read back whole through a direct descriptor: what came and whether
  // every byte is as written (holes as zeros).
  node->writeVar("tmp/r.py", "import os, mmap, sys\n" + pieces +
                                 "fd = os.open('/brix/fs1/p', os.O_RDONLY | (os.O_DIRECT if sys.argv[1] == 'd' else 0))\n"
                                 "b = mmap.mmap(-1, 5 << 20)\n"
                                 "n = os.preadv(fd, [b], 0)\n"
                                 "want = bytearray((4 << 20) + 8192)\n"
                                 "for off, k, c in P:\n"
                                 "    want[off:off + k] = bytes([c]) * k\n"
                                 "print(n, b[:n] == want)\n");
  RunResult r = run("python3 /var/brix/tmp/w.py 2>&1");
  ASSERT_EQ(r.out, "ok\n") << console() << node->hostLog();
  // The pieces that went through the cache are its only blocks of the
  // file (blocks 0, 4 and 16); the whole megabyte went to the disks.
  EXPECT_LE(validDataBuffers("/brix/fs1/p"), 3);
  const std::string whole = std::to_string((4 << 20) + 8192) + " True\n";
  EXPECT_EQ(run("python3 /var/brix/tmp/r.py d 2>&1").out, whole) << console();
  EXPECT_EQ(run("python3 /var/brix/tmp/r.py c 2>&1").out, whole);
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("python3 /var/brix/tmp/r.py d 2>&1").out, whole);
  EXPECT_EQ(run("python3 /var/brix/tmp/r.py c 2>&1").out, whole);
}

// A direct transfer over what the cache holds of the range: the toss is
// asked exactly then.  A direct read of data written through the cache and
// not yet flushed sees it; a direct write over blocks the cache holds
// clean leaves no stale copy for a later read through the cache; both
// hold after a mount again.  (The first direct read of each case asks for
// the toss, and only it: a direct transfer over nothing cached asks none.)
TEST_F(FuseDirectTest, DirectTransfersOverCachedBlocksSeeAndLeaveTheirBytes)
{
  node->writeVar("tmp/t.py", "import os, mmap, sys\n"
                             "path, mode, off, n, c = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), "
                             "int(sys.argv[5])\n"
                             "direct = os.O_DIRECT if 'd' in mode else 0\n"
                             "b = mmap.mmap(-1, n)\n"
                             "if 'w' in mode:\n"
                             "    fd = os.open(path, os.O_RDWR | os.O_CREAT | direct, 0o644)\n"
                             "    b[:] = bytes([c]) * n\n"
                             "    assert os.pwrite(fd, b, off) == n\n"
                             "    print('ok')\n"
                             "else:\n"
                             "    fd = os.open(path, os.O_RDONLY | direct)\n"
                             "    got = os.preadv(fd, [b], off)\n"
                             "    print(got, b[:got] == bytes([c]) * n)\n"
                             "os.close(fd)\n");
  auto t = [&](const std::string &args) { return run("python3 /var/brix/tmp/t.py /brix/fs1/c " + args + " 2>&1").out; };
  const std::string mib = std::to_string(1 << 20);
  const std::string whole = mib + " True\n";
  // Written through the cache, not flushed: a direct read sees it.
  ASSERT_EQ(t("cw 0 " + mib + " 7"), "ok\n") << console();
  const Counts before = counts();
  EXPECT_EQ(t("dr 0 " + mib + " 7"), whole) << console();
  EXPECT_GE(counts().tosses - before.tosses, 1);
  // Cached clean by a read through the cache, then written directly: the
  // cache's next read has the new bytes.
  ASSERT_EQ(t("cw " + mib + " " + mib + " 8"), "ok\n");
  ASSERT_EQ(run("sync /brix/fs1/c && echo ok").out, "ok\n");
  EXPECT_EQ(t("cr " + mib + " " + mib + " 8"), whole);
  ASSERT_EQ(t("dw " + mib + " " + mib + " 9"), "ok\n") << console();
  EXPECT_EQ(t("cr " + mib + " " + mib + " 9"), whole) << console();
  // Nothing of a new range is cached: its direct write and read ask no toss.
  const Counts quiet = counts();
  ASSERT_EQ(t("dw " + std::to_string(4 << 20) + " " + mib + " 5"), "ok\n");
  EXPECT_EQ(t("dr " + std::to_string(4 << 20) + " " + mib + " 5"), whole);
  EXPECT_EQ(counts().tosses, quiet.tosses);
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(t("dr 0 " + mib + " 7"), whole);
  EXPECT_EQ(t("cr " + mib + " " + mib + " 9"), whole);
  EXPECT_EQ(t("dr " + mib + " " + mib + " 9"), whole);
  EXPECT_EQ(t("cr " + std::to_string(4 << 20) + " " + mib + " 5"), whole);
}

// The read path's direct transfer as the module sees an application's
// vectors (test hook "rd dio"): several vectors are filled in turn up to
// the end of the file, and 1025 vectors, an offset, a vector length or a
// vector base not a multiple of 512 bytes are refused with EINVAL before
// anything moves.
TEST_F(FuseDirectTest, DirectReadsOfSeveralVectorsAndTheirChecks)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#endif
  const long size = (1 << 20) + 1000;
  ASSERT_EQ(run("head -c " + std::to_string(size) + " /dev/urandom > /var/brix/tmp/v && cp /var/brix/tmp/v "
                "/brix/fs1/v && echo ok").out,
            "ok\n");
  const std::string ino = std::to_string(atoll(run("stat -c %i /brix/fs1/v").out.c_str()));
  auto fnvOf = [&](long offset, long count) {
    return run("python3 -c \"import sys; d = open(\\\"/var/brix/tmp/v\\\", \\\"rb\\\").read()[" +
               std::to_string(offset) + ":" + std::to_string(offset + count) +
               "]\nh = 0xcbf29ce484222325\nfor b in d: h = ((h ^ b) * 0x100000001b3) % (1 << 64)\nprint(hex(h))\"")
        .out;
  };
  auto field = [](const std::string &s, const std::string &name) {
    const size_t at = s.find(" " + name + " ");
    if (at == std::string::npos)
      return std::string();
    const size_t from = at + name.size() + 2;
    return s.substr(from, s.find(' ', from) - from);
  };
  struct Case
  {
    const char *what;
    long offset, count, nvec, skew;
    int rc;
    long moved;
  } cases[] = {
      {"four vectors past the end", 0, 2 << 20, 4, 0, 0, size},
      {"two vectors from inside the file, past its end", 4096, 1 << 20, 2, 0, 0, size - 4096},
      {"1025 vectors", 0, 1025 * 512, 1025, 0, 22, 0},
      {"1024 vectors", 0, 1024 * 512, 1024, 0, 0, 1024 * 512},
      {"an offset of 1000", 1000, 4096, 1, 0, 22, 0},
      {"vectors of 1000 bytes", 0, 3000, 3, 0, 22, 0},
      {"a vector base 8 bytes past a page", 0, 4096, 1, 8, 22, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string got = node->hook("rd dio " + ino + " " + std::to_string(c.offset) + " " +
                                       std::to_string(c.count) + " " + std::to_string(c.nvec) + " " +
                                       std::to_string(c.skew));
    const std::string want =
        "ok open 0 read " + std::to_string(c.rc) + " resid " + std::to_string(c.count - c.moved) + " ";
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    if (c.moved > 0)
    {
      EXPECT_EQ(field(got, "fnv") + "\n", fnvOf(c.offset, c.moved)) << got;
    }
    EXPECT_NE(got.find(" close 0"), std::string::npos) << got;
  }
  EXPECT_EQ(sum("cat /brix/fs1/v"), sum("cat /var/brix/tmp/v"));
}

// A shared writable mapping: 8 MiB stored through it and msync'd are the
// file's for read(2) through another descriptor, through the cache and
// after a mount again; a later write(2) on the node shows in the mapping.
TEST_F(FuseDirectTest, SharedMappingsStoreWhatIsWrittenThroughThem)
{
  node->writeVar("tmp/map.py",
                 "import mmap, os, sys\n"
                 "n = 8 << 20\n"
                 "fd = os.open('/brix/fs1/m', os.O_RDWR | os.O_CREAT, 0o644)\n"
                 "os.ftruncate(fd, n)\n"
                 "m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                 "src = open('/var/brix/tmp/pat', 'rb').read()\n"
                 "m[:] = src\n"
                 "m.flush()\n"
                 "print(os.pread(fd, n, 0) == src)\n"
                 "w = os.open('/brix/fs1/m', os.O_WRONLY)\n"
                 "os.pwrite(w, b'y' * 4096, 4096)\n"
                 "os.close(w)\n"
                 "print(m[4096:8192] == b'y' * 4096, m[:4096] == src[:4096])\n"
                 "m[4096:8192] = src[4096:8192]\n"
                 "m.flush()\n"
                 "m.close()\n"
                 "os.close(fd)\n");
  ASSERT_EQ(run("head -c 8388608 /dev/urandom > /var/brix/tmp/pat && echo ok").out, "ok\n");
  RunResult r = run("python3 /var/brix/tmp/map.py 2>&1");
  ASSERT_EQ(r.out, "True\nTrue True\n") << r.out << node->hostLog() << console();
  const std::string want = sum("cat /var/brix/tmp/pat");
  EXPECT_EQ(sum("cat /brix/fs1/m"), want);
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(sum("cat /brix/fs1/m"), want);
}

// A page-out of a block this node caches goes into its buffer, also from
// a mapping of a file opened for direct I/O: the buffer is neither written
// and dropped for it (no toss, request 36) nor passed by, and the stored
// page is what reads through the cache and direct reads see, also after
// a mount again.
TEST_F(FuseDirectTest, APageOutOfACachedBlockGoesIntoItsBufferAlsoFromADirectOpen)
{
  const std::string t = "/var/brix/tmp/";
  node->writeVar("tmp/pcfill.py", "open('/brix/fs1/pc', 'wb').write(b'a' * 1048576)\n"
                                  "open('" + t + "pc-want', 'wb').write(b'M' * 4096 + b'a' * 1044480)\n");
  ASSERT_EQ(run("python3 " + t + "pcfill.py && tr -d a < /brix/fs1/pc | wc -c").out, "0\n");
  node->writeVar("tmp/pc.py", "import mmap, os\n"
                              "fd = os.open('/brix/fs1/pc', os.O_RDWR | os.O_DIRECT)\n"
                              "rd = os.open('/brix/fs1/pc', os.O_RDONLY)\n"
                              "m = mmap.mmap(fd, 8192, flags=mmap.MAP_SHARED)\n"
                              "m[0:4096] = b'M' * 4096\n"
                              // The block cached again after the page-in's direct read.
                              "print(len(os.pread(rd, 4096, 4096)), flush=True)\n"
                              "open('" + t + "pc-go').read()\n"
                              "m.flush()\n"
                              "print('synced', flush=True)\n");
  ASSERT_EQ(run("cd " + t + " && rm -f pc-go pc.out && mkfifo pc-go"
                " && (python3 pc.py > pc.out 2>&1 &)")
              .rc,
            0);
  auto out = [&] { return run("cat " + t + "pc.out").out; };
  ASSERT_TRUE(eventually([&] { return out() == "4096\n"; })) << out();
  const Counts before = counts();
  EXPECT_GE(validDataBuffers("/brix/fs1/pc"), 1);
  ASSERT_EQ(run("timeout -k 5 60 sh -c \"echo go > " + t + "pc-go\"").rc, 0);
  ASSERT_TRUE(eventually([&] { return out() == "4096\nsynced\n"; })) << out() << node->hostLog();
  const Counts after = counts();
  EXPECT_EQ(after.tosses, before.tosses);
  EXPECT_GE(validDataBuffers("/brix/fs1/pc"), 1);
  const std::string same = " 2>/dev/null | cmp - " + t + "pc-want && echo same";
  EXPECT_EQ(run("dd if=/brix/fs1/pc bs=1M" + same).out, "same\n");
  EXPECT_EQ(run("dd if=/brix/fs1/pc bs=1M iflag=direct" + same).out, "same\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("dd if=/brix/fs1/pc bs=1M iflag=direct" + same).out, "same\n");
}

// The daemon killed while a shared mapping holds dirty pages: the msync
// that would write them fails, it does not hang, and the program ends.
TEST_F(FuseDirectTest, AnMsyncAfterTheDaemonDiedFails)
{
  node->writeVar("tmp/dirty.py", "import mmap, os, time\n"
                                 "n = 1 << 20\n"
                                 "fd = os.open('/brix/fs1/d', os.O_RDWR | os.O_CREAT, 0o644)\n"
                                 "os.ftruncate(fd, n)\n"
                                 "m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                                 "m[:] = b'x' * n\n"
                                 "open('/var/brix/tmp/dirty', 'w').close()\n"
                                 "while not os.path.exists('/var/brix/tmp/go'):\n"
                                 "    time.sleep(0.05)\n"
                                 "try:\n"
                                 "    m.flush()\n"
                                 "    print('flushed')\n"
                                 "except OSError as e:\n"
                                 "    print('error', e.errno)\n");
  run("rm -f /var/brix/tmp/dirty /var/brix/tmp/go /var/brix/tmp/dirty.out");
  run("setsid sh -c \"timeout 300 python3 /var/brix/tmp/dirty.py > /var/brix/tmp/dirty.out 2>&1\" >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/dirty && echo y").out == "y\n"; }))
      << node->readVar("tmp/dirty.out");
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  daemon = -1;
  run("touch /var/brix/tmp/go");
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = node->readVar("tmp/dirty.out");
    return out.find('\n') != std::string::npos;
  })) << out;
  EXPECT_EQ(out.rfind("error ", 0), 0u) << out;
}

// The daemon killed while the module waits for the daemon's part of a
// direct transfer (a write into the holes of a new file, which the daemon
// gives their blocks): the write ends with an error once the daemon's
// disk transfers are over, and the node's host goes on.
TEST_F(FuseDirectTest, ADirectWriteWhoseDaemonDiedFails)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the daemon's trigger points";
#endif
  ASSERT_EQ(run("head -c 1048576 /dev/urandom > /var/brix/tmp/s && echo ok").out, "ok\n");
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger holdDirectIO ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return console().find("Enabling trigger point holdDirectIO") != std::string::npos; }))
      << console();
  node->writeVar("tmp/dread.sh", "dd if=/var/brix/tmp/s of=/brix/fs1/k bs=1M oflag=direct > /var/brix/tmp/dread.out "
                                 "2>&1\necho $? > /var/brix/tmp/dread.rc\n");
  run("setsid sh /var/brix/tmp/dread.sh < /dev/null > /dev/null 2>&1 &");
  const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads";
  ASSERT_TRUE(eventually([&] { return run(dump).out.find("holdDirectIO trigger") != std::string::npos; }))
      << run(dump).out;
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  daemon = -1;
  std::string rc;
  EXPECT_TRUE(eventually([&] {
    rc = node->readVar("tmp/dread.rc");
    return !rc.empty();
  })) << node->hostLog();
  EXPECT_NE(rc, "0\n") << node->readVar("tmp/dread.out");
}

// fio's random direct reads and writes of 4 KiB over 64 MiB, every block
// checked against its checksum as it is read back: the pieces the module
// moves directly and those the cache finishes (4 KiB into a hole) agree.
TEST_F(FuseDirectTest, FioRandomDirectReadsAndWritesVerify)
{
  if (run("command -v fio").rc != 0)
    GTEST_SKIP() << "fio is not installed (tools/install-deps installs it)";
  const long long movedBefore = moduleTransfers();
  RunResult r = run("cd /brix/fs1 && timeout 900 fio --name=rw --filename=/brix/fs1/fio --direct=1 --rw=randrw "
                    "--bs=4k --size=64m --verify=crc32c --ioengine=psync --output-format=terse --terse-version=3 "
                    "--warnings-fatal 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // Terse version 3: field 5 is the job's error.
  std::istringstream in(r.out);
  std::string field;
  for (int i = 0; i < 5 && std::getline(in, field, ';'); i++)
  {
  }
  EXPECT_EQ(field, "0") << r.out;
  EXPECT_EQ(r.out.find("verify"), std::string::npos) << r.out;
  // The reads and the writes over allocated blocks went directly to the
  // disks, moved by the module itself.
  EXPECT_GT(moduleTransfers() - movedBefore, 0);
}

// A write changes the size and times of the file it writes, which the
// kernel forgets itself once the write is answered: of a file no mapping
// read pages of, the writes queue no notice (a notifier's trip through
// the kernel a write), and stat shows what each write made at once: the
// size a direct write past the end gave, the time of a write over
// allocated blocks.  The bytes read back as written.
TEST_F(FuseDirectTest, WritesOfAnUnmappedFileQueueNoNoticeAndStatShowsThem)
{
  auto queued = [&] {
    const std::string m = node->admin("mounts").out;
    const size_t at = m.find("notifier: queued ");
    return at == std::string::npos ? -1LL : atoll(m.c_str() + at + 17);
  };
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/w bs=1M count=4 oflag=direct >/dev/null 2>&1 && echo ok").out, "ok\n");
  ASSERT_EQ(run("stat -c %s /brix/fs1/w").out, "4194304\n");
  node->writeVar("tmp/w.py",
                 "import mmap, os, sys, time\n"
                 "fd = os.open('/brix/fs1/w', os.O_WRONLY | os.O_DIRECT)\n"
                 "buf = mmap.mmap(-1, 4096)\n"
                 "buf.write(b'w' * 4096)\n"
                 "t0 = os.stat('/brix/fs1/w').st_mtime_ns\n"
                 "time.sleep(1.1)\n"
                 "for i in range(200):\n"
                 "    os.pwritev(fd, [buf], (i * 7919 % 1024) * 4096)\n"
                 "print(os.stat('/brix/fs1/w').st_mtime_ns > t0)\n"
                 "for i in range(4):\n"
                 "    os.pwritev(fd, [buf], (4 << 20) + i * 4096)\n"
                 "    print(os.stat('/brix/fs1/w').st_size)\n"
                 "os.close(fd)\n");
  const long long before = queued();
  ASSERT_GE(before, 0) << node->admin("mounts").out;
  RunResult r = run("python3 /var/brix/tmp/w.py 2>&1");
  ASSERT_EQ(r.out, "True\n4198400\n4202496\n4206592\n4210688\n") << r.out << node->hostLog();
  // The opens and closes may queue a notice or two; 204 writes none.
  EXPECT_LT(queued() - before, 20) << node->admin("mounts").out;
  // Nothing but the zeros and the pages written; the pages past the old
  // end whole.
  node->writeVar("tmp/wcheck.py", "d = open('/brix/fs1/w', 'rb').read()\n"
                                  "print(len(d) - d.count(0) - d.count(b'w'), d[4 << 20:] == b'w' * 16384)\n");
  EXPECT_EQ(run("python3 /var/brix/tmp/wcheck.py 2>&1").out, "0 True\n");
}

}  // namespace
