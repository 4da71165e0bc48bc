// Disks end to end: disktool inside a node starts as the daemon does up to
// its mailboxes and page pool and runs transfers through Disk::doIO, on
// sparse files (the scheduler's file path) and on loop devices (the
// module's kernel I/O in the real host).  What reached the device is read
// from outside the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

// A file or loop device shared into a node, removed at the end.
class DiskImage
{
 public:
  DiskImage(const std::string &tag, long long bytes)
  {
    path = "/tmp/kova-disk-" + tag + "-" + std::to_string(getpid());
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
  }
  ~DiskImage()
  {
    if (!loop.empty())
      runCommand("losetup -d " + loop);
    unlink(path.c_str());
  }
  // A loop device over the file; false when none can be made here.
  bool makeLoop(int sectorSize = 512)
  {
    std::string opt = sectorSize == 512 ? "" : "--sector-size " + std::to_string(sectorSize) + " ";
    RunResult r = runCommand("losetup -f --show " + opt + path);
    if (r.rc != 0 || r.out.rfind("/dev/loop", 0) != 0)
      return false;
    loop = r.out.substr(0, r.out.find('\n'));
    return true;
  }
  std::string device() const { return loop.empty() ? path : loop; }
  std::string base() const { return device().substr(device().rfind('/') + 1); }
  std::vector<unsigned char> sector(long long n, int size = 512) const
  {
    std::vector<unsigned char> b(static_cast<size_t>(size));
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), b.size(), n * size), static_cast<ssize_t>(size));
    close(fd);
    return b;
  }
  bool sectorIs(long long n, unsigned char v, int size = 512) const
  {
    for (unsigned char c : sector(n, size))
      if (c != v)
        return false;
    return true;
  }

  std::string path;
  std::string loop;
};

class DiskTest : public ::testing::Test
{
 protected:
  // A node with the image shared into its /dev and a host.
  void startNode(const DiskImage &img)
  {
    node = std::make_unique<TestNode>("disk");
    ASSERT_TRUE(node->start("--disk " + img.device()));
    ASSERT_TRUE(node->startHost());
  }
  // disktool with its operations; its output.
  std::string tool(const std::string &ops)
  {
    RunResult r = node->exec("timeout 120 " + TestNode::bin("disktool") + " 16 " + ops);
    EXPECT_TRUE(r.contains("done")) << r.out;
    return r.out;
  }
  // The host's count of a control command since the counters were reset.
  long hostCalls(int cmd)
  {
    RunResult r = node->kxclient("block 91 0 " + std::to_string(cmd));
    EXPECT_TRUE(r.contains(" errno=0")) << r.out;
    return atol(field(r.out, "result").c_str());
  }
  void resetHostCalls() { EXPECT_TRUE(node->kxclient("block 91 1 0").contains("result=0 ")); }
  void TearDown() override { node.reset(); }

  std::unique_ptr<TestNode> node;
};

TEST_F(DiskTest, SparseFileDiskOpensTransfersAndRefusesSectorZero)
{
  DiskImage img("file", 64LL << 20);
  startNode(img);
  std::string out = tool("open /dev/" + img.base() +
                         " file 512 2 0 write 8 8 0x5a read 8 8 write 0 1 0x11 read 0 1 size 131072 "
                         "read 131071 1 read 131071 2 display");
  EXPECT_TRUE(out.find("open rc=0 devType=Z devSubT=Z total=131072 maxreq=4194303 track=0\n") !=
              std::string::npos)
    << out;
  EXPECT_NE(out.find("write rc=0\nread rc=0 first=0x5a same=1\nwrite rc=210\nread rc=0 first=0x00 same=1\n"),
            std::string::npos)
    << out;
  // The last sector is accepted; one more is outside the disk.
  EXPECT_NE(out.find("size ok\nread rc=0 first=0x00 same=1\nread rc=6 "), std::string::npos) << out;
  EXPECT_TRUE(img.sectorIs(8, 0x5a) && img.sectorIs(15, 0x5a));
  EXPECT_TRUE(img.sectorIs(0, 0) && img.sectorIs(16, 0));
  EXPECT_NE(out.find("err 210"), std::string::npos) << out;
  EXPECT_NE(out.find("dtype 'file' relAcctime 0"), std::string::npos) << out;
}

TEST_F(DiskTest, FileGeometryAndTheChecksOfTheOpen)
{
  DiskImage empty("empty", 0), small("small", 1000), huge("huge", 1LL << 40);
  node = std::make_unique<TestNode>("diskgeo");
  ASSERT_TRUE(node->start("--disk " + empty.path + " --disk " + small.path + " --disk " + huge.path));
  ASSERT_TRUE(node->startHost());
  struct Case
  {
    std::string ops, want;
  } cases[] = {
    {"open /dev/" + empty.base() + " file 512 2 0", "open rc=0 devType=Z devSubT=Z total=8192 "},
    {"open /dev/" + small.base() + " file 512 2 0", "open rc=0 devType=Z devSubT=Z total=2 "},
    {"open /dev/zero file 512 2 0", "open rc=203 "},
    {"open /dev/" + small.base() + " file 4096 2 0", "open rc=202 "},
    {"open /dev/" + small.base() + " tape 512 2 0", "open rc=203 "},
    {"open /dev/" + huge.base() + " file 512 2 6",
     "This file system format only allows disks up to 1TB in size.  A file system must be created with -u "
     "flag to enable large LUN support\nopen rc=203 "},
    {"open /dev/" + huge.base() + " file 512 2 12", "open rc=0 devType=Z devSubT=Z total=2147483648 "},
    {"open /dev/nosuchdisk file 512 0 0", "Open of /dev/nosuchdisk failed with error:\n"},
  };
  for (const Case &c : cases)
  {
    std::string out = tool(c.ops);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.ops << "\n" << out;
  }
}

TEST_F(DiskTest, LoopDeviceThroughTheKernelPath)
{
  DiskImage img("loop", 64LL << 20);
  if (!img.makeLoop())
    GTEST_SKIP() << "losetup cannot make a loop device here";
  startNode(img);
  // Driver "disk" kept a local disk (0x04), geometry from the block ioctls.
  std::string out = tool("open " + img.base() + " disk 512 6 0 size 131072 write 8 8 0x5a read 8 8 "
                         "write 0 1 0x11 read 0 1 read 131071 1 read 131072 1 invalidate 0x77 calcsize "
                         "arm diskSpecError 1 read 8 1 read 8 1 close");
  EXPECT_NE(out.find("open rc=0 devType=x devSubT=y total=131072 maxreq=-1 track=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("write rc=0\nread rc=0 first=0x5a same=1\nwrite rc=210\nread rc=0 first=0x00 same=1\n"
                     "read rc=0 first=0x00 same=1\nread rc=6 "),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("invalidate rc=0\ncalcsize rc=0 size=131072\n"), std::string::npos) << out;
  // diskSpecError fails exactly one completion.
  EXPECT_NE(out.find("read rc=5 first=0x77 same=1\nread rc=0 first=0x77 same=1\nclose rc=0 online=0"),
            std::string::npos)
    << out;
  EXPECT_TRUE(img.sectorIs(0, 0));
  EXPECT_TRUE(img.sectorIs(1, 0x77) && img.sectorIs(8, 0x77));
  EXPECT_TRUE(img.sectorIs(2, 0) && img.sectorIs(9, 0x5a));
}

TEST_F(DiskTest, ModuleDiskCommandsOnALoopDevice)
{
  DiskImage img("loopraw", 64LL << 20);
  if (!img.makeLoop())
    GTEST_SKIP() << "losetup cannot make a loop device here";
  startNode(img);
  std::string out = tool("open " + img.base() + " disk 512 6 0 raw");
  for (const char *want : {
         // 27: the outcome is in the request; a write of sector 0 is refused.
         "raw 27 read0 rc=0 err=0 resid=0 time=1 await=0 same=1\n", "raw 27 write0 rc=210 queued=0\n",
         // 26 returns completions in queue order; one queued by 25 is next.
         "raw 26 order=q1,q0\n", "raw 25 next=1\n",
         // A missing device (ENXIO) or a transfer past the end: error and
         // the whole length as residual.
         "raw missing rc=0 err=6 resid=512\n", "raw past rc=0 err=5 resid=512\n",
         "raw 12 rc=0 bytes=67108864 sectorsize=512\n",
         // I/O off: 307 at once; an earlier waiter stays asleep until a
         // completion and then answers 307.
         "raw 8 off wait=307\nraw asleep=1\nraw woken=307\nraw 27 off=307\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// A transfer through the disk layer costs one exchange with the host: the
// start (27) returns with the completion queued, and the daemon takes it
// from the queue itself instead of asking the host's wait (26) for it.
TEST_F(DiskTest, ATransferCostsOneControlDeviceCall)
{
  DiskImage img("loopcalls", 64LL << 20);
  if (!img.makeLoop())
    GTEST_SKIP() << "losetup cannot make a loop device here";
  startNode(img);
  const std::string open = "open " + img.base() + " disk 512 6 0 size 131072 ";
  // What opening and closing the disk calls by itself.
  resetHostCalls();
  tool(open + "close");
  long starts = hostCalls(27), waits = hostCalls(26);
  const int kReads = 100;
  resetHostCalls();
  std::string out = tool(open + "randbench " + std::to_string(kReads) + " bench 2 close");
  EXPECT_NE(out.find("randbench reads/s="), std::string::npos) << out;
  EXPECT_NE(out.find("bench write MB/s="), std::string::npos) << out;
  // Two 1 MiB writes and two reads beside the random reads.
  EXPECT_EQ(hostCalls(27) - starts, kReads + 4);
  EXPECT_EQ(hostCalls(26), waits);
}

// A disk that is a file is read and written by the thread that asks, which
// also queues the completion and takes it back: no transfer reaches the
// host, neither a start, a queued completion nor a wait; aligned (direct)
// and unaligned (synchronous descriptor) transfers alike.
TEST_F(DiskTest, AFileDiskTransferCostsNoControlDeviceCall)
{
  DiskImage img("filecalls", 64LL << 20);
  startNode(img);
  const std::string open = "open /dev/" + img.base() + " file 512 6 0 size 131072 ";
  const int kCmds[] = {25, 26, 27};
  resetHostCalls();
  tool(open + "close");
  long alone[3];
  for (int i = 0; i < 3; i++)
    alone[i] = hostCalls(kCmds[i]);
  resetHostCalls();
  std::string out = tool(open + "randbench 100 bench 2 write 9 3 0x5a read 9 3 close");
  EXPECT_NE(out.find("randbench reads/s="), std::string::npos) << out;
  EXPECT_NE(out.find("bench write MB/s="), std::string::npos) << out;
  EXPECT_NE(out.find("write rc=0\nread rc=0 first=0x5a same=1\n"), std::string::npos) << out;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(hostCalls(kCmds[i]), alone[i]) << "command " << kCmds[i];
  EXPECT_TRUE(img.sectorIs(9, 0x5a) && img.sectorIs(11, 0x5a));
}

TEST_F(DiskTest, InFlightCounterDuringAHeldTransfer)
{
  DiskImage img("loopheld", 8LL << 20);
  if (!img.makeLoop())
    GTEST_SKIP() << "losetup cannot make a loop device here";
  startNode(img);
  ASSERT_EQ(node->hook("diskio g3"), "ok diskio 0\n");
  node->exec("sh -c '" + TestNode::bin("disktool") + " 16 open " + img.base() +
             " disk 512 6 0 read 8 1 >/var/brix/held.out 2>&1 &'");
  // A read counts in the common slot 32 while its transfer runs.
  EXPECT_TRUE(eventually([&] { return node->hook("inflight 32") == "ok inflight 1\n"; }));
  node->hook("gate 3 open");
  EXPECT_TRUE(node->varShows("held.out", "done")) << node->readVar("held.out");
  EXPECT_NE(node->readVar("held.out").find("read rc=0 "), std::string::npos);
  EXPECT_EQ(node->hook("inflight 32"), "ok inflight 0\n");
  node->hook("diskio run");
}

TEST_F(DiskTest, FourKSectorLoopDevice)
{
  DiskImage img("loop4k", 64LL << 20);
  if (!img.makeLoop(4096))
    GTEST_SKIP() << "losetup cannot make a 4096-byte sector loop device here";
  startNode(img);
  std::string out = tool("open " + img.base() + " disk 512 6 0");
  EXPECT_NE(out.find("open rc=202 "), std::string::npos) << out;
  // On 4096-byte sectors invalidate writes sectors 8 and 1 only.
  out = tool("open " + img.base() + " disk 4096 6 0 invalidate 0x66 read 2 1");
  EXPECT_NE(out.find("open rc=0 devType=x devSubT=y total=16384 "), std::string::npos) << out;
  EXPECT_NE(out.find("invalidate rc=0\nread rc=0 first=0x00 same=1"), std::string::npos) << out;
  EXPECT_TRUE(img.sectorIs(8, 0x66, 4096) && img.sectorIs(1, 0x66, 4096));
  EXPECT_TRUE(img.sectorIs(0, 0, 4096) && img.sectorIs(2, 0, 4096));
}

TEST_F(DiskTest, DiskErrorFailsEveryCompletion)
{
  DiskImage img("diskerr", 8LL << 20);
  startNode(img);
  std::string out = tool("open /dev/" + img.base() +
                         " file 512 2 0 arm diskError 0 read 8 1 write 9 1 0x42 readfail 10 1");
  EXPECT_NE(out.find("read rc=5 first=0x00 same=1\nwrite rc=5\nread rc=5\n"), std::string::npos) << out;
  // The write reached the file; only its completion was failed.
  EXPECT_TRUE(img.sectorIs(9, 0x42));
}

}  // namespace
