// Benchmark, not a test: file data through the whole system on one node.
// A file of MIB MiB (1 GiB unless given) is written to /brix/fs1 in 1 MiB
// pieces with an fsync at the end and read back in 1 MiB pieces, next to
// the same on a raw file of the same kind as the disk files (O_DIRECT,
// writes also O_DSYNC, in the disk files' folder) and on libfuse's
// low-level passthrough example mounted in the same node over that
// folder, in one run.  Prints
// MB/s of each and the ratio against 0.8x raw O_DIRECT.  A figure is
// printed only for work that was done: when a transfer fails or the file
// has not its size afterwards, the bench says why and fails.  Then statfs
// of /brix/fs1 100,000 times next to the same on the passthrough, and the
// same file written and read with O_DIRECT next to raw O_DIRECT, and 256
// MiB stored through a shared mapping and msync'd next to write(2) and
// fsync.
//
//   data_bench PASSTHROUGH_PROGRAM [MIB]
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

std::string passthrough;
long mib = 1024;

// The two disk files hold the file twice over, with room for the
// metadata.
long long diskBytesFor(long fileMib)
{
  return std::max(128LL << 20, (static_cast<long long>(fileMib) << 20) + (256LL << 20));
}

class DataBench : public FuseFsTest
{
 protected:
  DataBench() : FuseFsTest("databench", diskBytesFor(mib)) {}

  // MB/s of a dd command line run in the node (its own count of bytes and
  // seconds), or -1 with *whyP when dd failed or moved fewer bytes.
  double ddRate(const std::string &args, std::string *whyP)
  {
    RunResult r = run("dd bs=1M count=" + std::to_string(mib) + " " + args);
    std::smatch m;
    static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
    if (r.rc != 0 || !std::regex_search(r.out, m, copied) ||
        std::stoll(m[1].str()) != (static_cast<long long>(mib) << 20) || std::stod(m[2].str()) <= 0)
    {
      *whyP = "dd " + args + ": " + r.out;
      return -1;
    }
    return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
  }
};

TEST_F(DataBench, SequentialWritesAndReads)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string src = dir + "/ptsrc";
  ASSERT_TRUE(mountPassthrough(passthrough, src));
  const std::string big = "/brix/fs1/big", raw = dir + "/raw", pt = "/var/brix/pt/big";
  std::string why;
  // Writes first, in turns, then reads in turns, so that a busy moment of
  // the machine weighs on all three alike.  The passthrough file's pages
  // are dropped from the host's cache before it is read.
  const double kw = ddRate("if=/dev/zero of=" + big + " conv=fsync", &why);
  // The raw floor writes as a disk file does: O_DIRECT and every write on
  // the device when it returns (O_DSYNC); the figure without O_DSYNC is
  // printed beside it.
  const double rw = kw > 0 ? ddRate("if=/dev/zero of=" + raw + " oflag=direct,dsync conv=fsync", &why) : -1;
  const double rwNoSync = rw > 0 ? ddRate("if=/dev/zero of=" + raw + " oflag=direct conv=fsync", &why) : -1;
  const double pw = rwNoSync > 0 ? ddRate("if=/dev/zero of=" + pt + " conv=fsync", &why) : -1;
  ASSERT_GT(pw, 0) << why << node->hostLog();
  ASSERT_EQ(run("stat -c %s " + big).out, std::to_string(static_cast<long long>(mib) << 20) + "\n");
  ASSERT_EQ(run("dd if=" + src + "/big iflag=nocache count=0 status=none").rc, 0);
  const double kr = ddRate("if=" + big + " of=/dev/null", &why);
  const double rr = kr > 0 ? ddRate("if=" + raw + " of=/dev/null iflag=direct", &why) : -1;
  const double pr = rr > 0 ? ddRate("if=" + pt + " of=/dev/null", &why) : -1;
  ASSERT_GT(pr, 0) << why << node->hostLog();
  run("umount /var/brix/pt");
  printf("file data, %ld MiB in 1 MiB pieces: write (fsync at the end) /brix/fs1 %.0f MB/s, raw O_DIRECT %.0f MB/s, "
         "passthrough %.0f MB/s, ratio %.2fx of 0.8x raw (goal at least 1x); raw without O_DSYNC %.0f MB/s\n",
         mib, kw, rw, pw, kw / (0.8 * rw), rwNoSync);
  printf("file data, %ld MiB in 1 MiB pieces: read /brix/fs1 %.0f MB/s, raw O_DIRECT %.0f MB/s, passthrough %.0f MB/s, "
         "ratio %.2fx of 0.8x raw (goal at least 1x)\n",
         mib, kr, rr, pr, kr / (0.8 * rr));
  // What the module did for it (the hooks' lines without their "ok").
  auto counts = [&](const char *hook) {
    std::string c = node->hook(hook);
    c = c.substr(0, c.find('\n'));
    return c.compare(0, 3, "ok ") == 0 ? c.substr(3) : c;
  };
  printf("module: writes %s; reads %s\n", counts("wr stats").c_str(), counts("rd stats").c_str());
}

// O_DIRECT through the mount against raw O_DIRECT on a file of the disk
// files' file system: the file written in 1 MiB direct pieces (each block
// into its hole through the daemon, which allocates it) with an fsync at
// the end, then read back in 1 MiB direct pieces, in turns with the raw
// file.  Goal: at least 0.8x raw each way.
TEST_F(DataBench, DirectTransfers)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string big = "/brix/fs1/direct", raw = dir + "/rawdirect";
  std::string why;
  const double kw = ddRate("if=/dev/zero of=" + big + " oflag=direct conv=fsync", &why);
  const double rw = kw > 0 ? ddRate("if=/dev/zero of=" + raw + " oflag=direct conv=fsync", &why) : -1;
  ASSERT_GT(rw, 0) << why << node->hostLog();
  ASSERT_EQ(run("stat -c %s " + big).out, std::to_string(static_cast<long long>(mib) << 20) + "\n");
  const double kr = ddRate("if=" + big + " of=/dev/null iflag=direct", &why);
  const double rr = kr > 0 ? ddRate("if=" + raw + " of=/dev/null iflag=direct", &why) : -1;
  ASSERT_GT(rr, 0) << why << node->hostLog();
  printf("O_DIRECT, %ld MiB in 1 MiB pieces: write (fsync at the end) through /brix/fs1 %.0f MB/s, raw O_DIRECT %.0f MB/s, "
         "ratio %.2fx (goal at least 0.8x)\n",
         mib, kw, rw, kw / rw);
  printf("O_DIRECT, %ld MiB in 1 MiB pieces: read through /brix/fs1 %.0f MB/s, raw O_DIRECT %.0f MB/s, ratio %.2fx (goal at "
         "least 0.8x)\n",
         mib, kr, rr, kr / rr);
}

// 256 MiB stored through a shared mapping of a file on /brix/fs1 and
// msync'd, against write(2) of the same bytes in 1 MiB pieces and an
// fsync, in turns.  Goal: at least 0.5x.
TEST_F(DataBench, SharedMappingAgainstWrite)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long mapMib = std::min(mib, 256L);
  node->writeVar("tmp/mapbench.py",
                 "import mmap, os, sys, time\n"
                 "n = " + std::to_string(mapMib) + " << 20\n"
                 "piece = os.urandom(1 << 20)\n"
                 "def mapped(path):\n"
                 "    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                 "    os.ftruncate(fd, n)\n"
                 "    t = time.perf_counter()\n"
                 "    m = mmap.mmap(fd, n, flags=mmap.MAP_SHARED)\n"
                 "    for off in range(0, n, 1 << 20):\n"
                 "        m[off:off + (1 << 20)] = piece\n"
                 "    m.flush()\n"
                 "    t = time.perf_counter() - t\n"
                 "    m.close()\n"
                 "    os.close(fd)\n"
                 "    return t\n"
                 "def written(path):\n"
                 "    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                 "    t = time.perf_counter()\n"
                 "    for off in range(0, n, 1 << 20):\n"
                 "        assert os.write(fd, piece) == 1 << 20\n"
                 "    os.fsync(fd)\n"
                 "    t = time.perf_counter() - t\n"
                 "    os.close(fd)\n"
                 "    return t\n"
                 "a = b = 0.0\n"
                 "for _ in range(2):\n"
                 "    a += mapped('/brix/fs1/mapped')\n"
                 "    b += written('/brix/fs1/written')\n"
                 "ok = os.stat('/brix/fs1/mapped').st_size == n and os.stat('/brix/fs1/written').st_size == n\n"
                 "print('%.1f %.1f %d' % (2 * n / 1e6 / a, 2 * n / 1e6 / b, ok))\n");
  RunResult r = run("python3 /var/brix/tmp/mapbench.py 2>&1");
  double mapped = 0, written = 0;
  int ok = 0;
  ASSERT_EQ(r.rc, 0) << r.out << node->hostLog();
  ASSERT_EQ(sscanf(r.out.c_str(), "%lf %lf %d", &mapped, &written, &ok), 3) << r.out;
  ASSERT_EQ(ok, 1) << r.out;
  ASSERT_GT(written, 0);
  printf("shared mapping, %ld MiB stored and msync'd: /brix/fs1 %.0f MB/s, write(2)+fsync %.0f MB/s, ratio %.2fx "
         "(goal at least 0.5x)\n",
         mapMib, mapped, written, mapped / written);
}

// statfs of the mount, answered by the module from the stripe group's
// figures (no daemon request), next to the passthrough's in the same run,
// in turns of a tenth each so that a busy moment weighs on both alike.
TEST_F(DataBench, StatfsOfTheMount)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_TRUE(mountPassthrough(passthrough, dir + "/ptsrc"));
  const long calls = 100000;
  node->writeVar("tmp/statfs.py", "import os, time\n"
                                  "def took(p, n):\n"
                                  "    os.statvfs(p)\n"
                                  "    t = time.perf_counter()\n"
                                  "    for _ in range(n):\n"
                                  "        os.statvfs(p)\n"
                                  "    return time.perf_counter() - t\n"
                                  "calls, turns, a, b = " + std::to_string(calls) + ", 10, 0.0, 0.0\n"
                                  "for _ in range(turns):\n"
                                  "    a += took('/brix/fs1', calls // turns)\n"
                                  "    b += took('/var/brix/pt', calls // turns)\n"
                                  "print('%.0f %.0f' % (calls / a, calls / b))\n");
  RunResult r = run("python3 /var/brix/tmp/statfs.py");
  run("umount /var/brix/pt");
  double ours = 0, theirs = 0;
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str(), "%lf %lf", &ours, &theirs), 2) << r.out;
  ASSERT_GT(theirs, 0);
  printf("statfs, %ld calls: /brix/fs1 %.0f/s, passthrough %.0f/s, ratio %.2fx (goal at least 1x)\n", calls, ours,
         theirs, ours / theirs);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2 || (argc > 2 && atol(argv[2]) <= 0))
  {
    fprintf(stderr, "usage: data_bench PASSTHROUGH_PROGRAM [MIB]\n");
    return 2;
  }
  passthrough = argv[1];
  if (argc > 2)
    mib = atol(argv[2]);
  return RUN_ALL_TESTS();
}
