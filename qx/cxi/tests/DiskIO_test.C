// The host's disk transfers on a real loop device, without the host: the
// device is found by its number and opened once however many threads ask
// for it at the same time, data moves both ways through either descriptor,
// and a buffer outside the page pool or a device the node lacks is refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qx/cxi/SharedMem.h"
#include "qx/cxi/cxi.h"

namespace {

// The one range the test declares page pool.
uint64_t poolLow = 0;
uint64_t poolLen = 0;

std::string runOut(const std::string &cmd)
{
  std::string out;
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr)
    out += buf;
  pclose(p);
  return out;
}

constexpr long long kImageBytes = 4LL << 20;

class DiskIOTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    image = "/tmp/kova-diskio-" + std::to_string(getpid());
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kImageBytes), 0);
    close(fd);
    std::string out = runOut("losetup -f --show " + image);
    if (out.rfind("/dev/loop", 0) != 0)
      GTEST_SKIP() << "losetup cannot make a loop device here";
    loop = out.substr(0, out.find('\n'));
    struct stat st;
    ASSERT_EQ(stat(loop.c_str(), &st), 0);
    dev = st.st_rdev;
    // Transfers take 32-bit addresses: a buffer below 4 GB.
    void *p = mmap(nullptr, kBuf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    buf = static_cast<char *>(p);
    poolLow = reinterpret_cast<uintptr_t>(buf);
    poolLen = kBuf;
  }
  void TearDown() override
  {
    poolLen = 0;
    if (buf != nullptr)
      munmap(buf, kBuf);
    // The host keeps its devices open; the loop device goes once it is
    // closed (autoclear), when the test program ends.
    if (!loop.empty())
      runOut("losetup -d " + loop);
    unlink(image.c_str());
  }
  uint32_t addr() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)); }
  // The descriptors of this process open on the loop device.
  int openCount() const
  {
    int n = 0;
    for (int fd = 0; fd < 4096; fd++)
    {
      char link[64], target[PATH_MAX];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t len = readlink(link, target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<size_t>(len)) == loop)
        n++;
    }
    return n;
  }

  static constexpr size_t kBuf = 1 << 20;
  std::string image, loop;
  dev_t dev = 0;
  char *buf = nullptr;
};

TEST_F(DiskIOTest, ThreadsAskingTogetherOpenTheDeviceOnceAndAllSeeIt)
{
  constexpr int kThreads = 8;
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&] {
      ready++;
      while (ready.load() < kThreads)
      {
      }
      for (int i = 0; i < 50; i++)
      {
        uint32_t info[3] = {};
        if (GetDiskInfoX(static_cast<uint32_t>(dev), static_cast<uint32_t>(dev >> 32), info) != 0 ||
            info[0] != kImageBytes || info[1] != 0 || info[2] != 512)
          failed++;
      }
    });
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  // One direct and one cached descriptor, whoever opened it.
  EXPECT_EQ(openCount(), 2);
}

TEST_F(DiskIOTest, TransfersMoveDataThroughBothDescriptors)
{
  // Aligned (direct) and at an odd offset in the buffer (through the
  // host's cache).
  struct
  {
    int bufOffset;
    int64_t sector;
    int nSectors;
    char fill;
  } cases[] = {{0, 8, 8, 0x5a}, {4096, 100, 256, 0x3c}, {3, 40, 2, 0x11}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.bufOffset);
    size_t len = static_cast<size_t>(c.nSectors) * 512;
    memset(buf + c.bufOffset, c.fill, len);
    ASSERT_EQ(cxiKDoIO(addr(), 1, dev, c.sector, 512, c.nSectors, c.bufOffset), 0);
    memset(buf, 0, kBuf);
    ASSERT_EQ(cxiKDoIO(addr(), 0, dev, c.sector, 512, c.nSectors, c.bufOffset), 0);
    std::vector<char> want(len, c.fill);
    EXPECT_EQ(memcmp(buf + c.bufOffset, want.data(), len), 0);
    // On the device itself, at the place the transfer named, once the
    // device is flushed as the daemon flushes it (fdatasync of a
    // descriptor of its own): a write through the cache waits for none.
    int devFd = open(loop.c_str(), O_RDWR);
    ASSERT_GE(devFd, 0);
    EXPECT_EQ(fdatasync(devFd), 0);
    close(devFd);
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> got(len);
    EXPECT_EQ(pread(fd, got.data(), len, c.sector * 512), static_cast<ssize_t>(len));
    close(fd);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(openCount(), 2);
}

// A batch: its direct pieces (aligned) submitted together, one at an odd
// offset through the cache, and two refused (outside the buffer, past the
// device's end: no space for a write, an I/O error for a read), each with
// its own result; what moved reads back in
// another batch and lies on the device.  A count out of range sets no
// result.
TEST_F(DiskIOTest, ABatchMovesEachPieceWithItsOwnResult)
{
  struct Piece
  {
    int bufOffset;
    int64_t sector;
    int nSectors;
    char fill;
    int wantWrite, wantRead;
  } pieces[] = {{0, 16, 64, 0x21, 0, 0},
                {65536, 200, 128, 0x42, 0, 0},
                {196608, 600, 8, 0x63, 0, 0},
                {300003, 900, 2, 0x74, 0, 0},
                {static_cast<int>(kBuf) - 511, 1000, 1, 0, -EFAULT, -EFAULT},
                {409600, kImageBytes / 512, 1, 0, -ENOSPC, -EIO}};
  const int n = static_cast<int>(sizeof pieces / sizeof pieces[0]);
  cxiKIOReq_t reqs[CXI_KIO_BATCH_MAX];
  auto fill = [&](int isWrite) {
    for (int i = 0; i < n; i++)
      reqs[i] = cxiKIOReq_t{addr(), isWrite, dev, pieces[i].sector, 512, pieces[i].nSectors, pieces[i].bufOffset, 7};
  };
  for (const Piece &p : pieces)
    if (p.wantWrite == 0)
      memset(buf + p.bufOffset, p.fill, static_cast<size_t>(p.nSectors) * 512);
  fill(1);
  ASSERT_EQ(cxiKDoIOBatch(reqs, n), 0);
  for (int i = 0; i < n; i++)
    EXPECT_EQ(reqs[i].result, pieces[i].wantWrite) << i;
  memset(buf, 0, kBuf);
  fill(0);
  ASSERT_EQ(cxiKDoIOBatch(reqs, n), 0);
  int devFd = open(loop.c_str(), O_RDWR);
  ASSERT_GE(devFd, 0);
  EXPECT_EQ(fdatasync(devFd), 0);
  close(devFd);
  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < n; i++)
  {
    const Piece &p = pieces[i];
    EXPECT_EQ(reqs[i].result, p.wantRead) << i;
    if (p.wantRead != 0)
      continue;
    const size_t len = static_cast<size_t>(p.nSectors) * 512;
    std::vector<char> want(len, p.fill), got(len);
    EXPECT_EQ(memcmp(buf + p.bufOffset, want.data(), len), 0) << i;
    EXPECT_EQ(pread(fd, got.data(), len, p.sector * 512), static_cast<ssize_t>(len));
    EXPECT_EQ(got, want) << i;
  }
  close(fd);
  reqs[0].result = 7;
  EXPECT_EQ(cxiKDoIOBatch(reqs, 0), EINVAL);
  EXPECT_EQ(cxiKDoIOBatch(reqs, CXI_KIO_BATCH_MAX + 1), EINVAL);
  EXPECT_EQ(cxiKDoIOBatch(nullptr, 1), EINVAL);
  EXPECT_EQ(reqs[0].result, 7);
}

TEST_F(DiskIOTest, BadBuffersDevicesAndRangesAreRefused)
{
  // Not page pool: one byte past it, or wrapping.
  EXPECT_EQ(cxiKDoIO(addr(), 0, dev, 0, 512, 1, static_cast<int>(kBuf) - 511), -EFAULT);
  EXPECT_EQ(cxiKDoIO(0xFFFFFE00u, 0, dev, 0, 512, 2, 0), -EFAULT);
  EXPECT_EQ(cxiKDoIO(addr(), 0, dev, -1, 512, 1, 0), -EINVAL);
  EXPECT_EQ(cxiKDoIO(addr(), 0, dev, 0, 512, 0, 0), -EINVAL);
  EXPECT_EQ(cxiKDoIO(addr(), 0, dev, 0, 512, 1, -1), -EINVAL);
  // Past the end of the device.
  EXPECT_EQ(cxiKDoIO(addr(), 0, dev, kImageBytes / 512, 512, 1, 0), -EIO);
  // A device number no node of /dev carries.
  dev_t none = makedev(4000, 12345);
  uint32_t info[3];
  EXPECT_EQ(GetDiskInfoX(static_cast<uint32_t>(none), static_cast<uint32_t>(none >> 32), info), ENXIO);
  EXPECT_EQ(cxiKDoIO(addr(), 0, none, 0, 512, 1, 0), -ENXIO);
}

}  // namespace

// The page pool of the test: the one buffer it maps.
namespace cxi {
bool chunkRangeMapped(uint64_t addr, uint64_t len)
{
  return poolLen != 0 && addr >= poolLow && len <= poolLen && addr - poolLow <= poolLen - len;
}
// No direct transfer pins anything here.
bool kernelPinCovers(uint64_t, uint64_t)
{
  return false;
}
}  // namespace cxi
