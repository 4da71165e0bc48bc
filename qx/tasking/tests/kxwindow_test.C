// The window on the kernel's shared memory: pieces of at most 64 MB from
// 0x90000000, mapped from the segment descriptor the host hands back, and
// page-pool chunks mapped at the address asked for.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/fakeTransport.h"

struct Piece
{
  uintptr_t addr;
  size_t len;
  off_t off;
  bool operator==(const Piece &o) const { return addr == o.addr && len == o.len && off == o.off; }
};
std::ostream &operator<<(std::ostream &o, const Piece &p)
{
  return o << std::hex << "{0x" << p.addr << ", 0x" << p.len << ", 0x" << p.off << "}" << std::dec;
}

static std::vector<Piece> mapped, unmapped;

// Every mapping the library makes goes through here (-Wl,--wrap).
extern "C" void *__real_mmap(void *, size_t, int, int, int, off_t);
extern "C" int __real_munmap(void *, size_t);
extern "C" void *__wrap_mmap(void *a, size_t l, int prot, int flags, int fd, off_t off)
{
  void *r = __real_mmap(a, l, prot, flags, fd, off);
  if (r != MAP_FAILED)
    mapped.push_back({reinterpret_cast<uintptr_t>(r), l, off});
  return r;
}
extern "C" int __wrap_munmap(void *a, size_t l)
{
  unmapped.push_back({reinterpret_cast<uintptr_t>(a), l, 0});
  return __real_munmap(a, l);
}

namespace {

constexpr size_t MB = 1 << 20;

bool isMapped(uintptr_t addr)
{
  unsigned char v;
  return mincore(reinterpret_cast<void *>(addr), 4096, &v) == 0;
}

class Window : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fakeTransport.reset();
    ASSERT_GE(kxOpenKova(), 0);
    segFd = memfd_create("segment", MFD_CLOEXEC);
    ASSERT_GE(segFd, 0);
    ASSERT_EQ(ftruncate(segFd, 256 * MB), 0);
    mapped.clear();
    unmapped.clear();
  }
  void TearDown() override
  {
    kxCloseKova();
    close(segFd);
  }
  void swizzle(size_t size, uint32_t kernelBase = 0xC0000000u)
  {
    SharedSegmentKernelBase = kernelBase;
    SharedSegmentSwizzledSize = static_cast<uint32_t>(size);
    SharedSegmentKernelMax = static_cast<uint32_t>(kernelBase + size - 1);
    SharedSegmentOffset = 0x90000000u - kernelBase;
  }
  int segFd = -1;
};

TEST_F(Window, FirstPieceMapsTheWindowInPiecesOf64MB)
{
  const struct
  {
    size_t size;
    std::vector<Piece> pieces;
  } cases[] = {
    {64 * MB, {{0x90000000, 64 * MB, 0}}},
    {64 * MB + 4096, {{0x90000000, 64 * MB, 0}, {0x94000000, 4096, 64 * MB}}},
    {256 * MB,
     {{0x90000000, 64 * MB, 0},
      {0x94000000, 64 * MB, 64 * MB},
      {0x98000000, 64 * MB, 128 * MB},
      {0x9C000000, 64 * MB, 192 * MB}}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.size);
    swizzle(c.size);
    mapped.clear();
    unmapped.clear();
    fakeTransport.replyFd = dup(segFd);
    cxiMemoryMapping_t m = {0, 0xC0000000, 64, 0, 0};
    ASSERT_EQ(kxAllocSharedMemory(&m, 1, 1), 0);
    EXPECT_EQ(mapped, c.pieces);
    EXPECT_EQ(m.vaddr, 0x90000000u);
    // The window shows the segment's memory at the same offsets.
    uintptr_t last = 0x90000000u + c.size - 4;
    *reinterpret_cast<volatile uint32_t *>(last) = 0x5EC0FFEE;
    uint32_t v = 0;
    ASSERT_EQ(pread(segFd, &v, 4, static_cast<off_t>(c.size - 4)), 4);
    EXPECT_EQ(v, 0x5EC0FFEEu);

    EXPECT_EQ(kxDetachSharedMemory(&m, 1), 0);
    std::vector<Piece> expectUnmapped = c.pieces;
    for (Piece &p : expectUnmapped)
      p.off = 0;
    EXPECT_EQ(unmapped, expectUnmapped);
    EXPECT_FALSE(isMapped(0x90000000));
    EXPECT_FALSE(isMapped(last));
  }
}

TEST_F(Window, SegmentOffsetsFollowTheKernelAddresses)
{
  // The descriptor starts at kernel address 0xC0000000; a window on kernel
  // memory from 0xC1000000 starts 16 MB into it.
  swizzle(72 * MB, 0xC1000000u);
  fakeTransport.replyFd = dup(segFd);
  cxiMemoryMapping_t m = {0, 0xC1000000, 64, 0, 0};
  ASSERT_EQ(kxAllocSharedMemory(&m, 1, 1), 0);
  EXPECT_EQ(mapped, (std::vector<Piece>{{0x90000000, 64 * MB, 16 * MB}, {0x94000000, 8 * MB, 80 * MB}}));
  EXPECT_EQ(m.vaddr, 0x90000000u);
  EXPECT_EQ(kxDetachSharedMemory(&m, 1), 0);
}

TEST_F(Window, AttachMapsTheWindowOnlyWhenAsked)
{
  swizzle(8 * MB);
  fakeTransport.replyFd = dup(segFd);
  cxiMemoryMapping_t m = {0, 0xC0000000, 64, 0, 0};
  ASSERT_EQ(kxAttachSharedMemory(&m, 0), 0);
  EXPECT_TRUE(mapped.empty());
  EXPECT_EQ(m.vaddr, 0u);

  fakeTransport.replyFd = dup(segFd);
  ASSERT_EQ(kxAttachSharedMemory(&m, 1), 0);
  EXPECT_EQ(mapped, (std::vector<Piece>{{0x90000000, 8 * MB, 0}}));
  EXPECT_EQ(m.vaddr, 0x90000000u);
  // The module's failure of the detach is returned; the window goes anyway.
  fakeTransport.result = 2;
  EXPECT_EQ(kxDetachSharedMemory(&m, 1), 2);
  EXPECT_FALSE(isMapped(0x90000000));
}

TEST_F(Window, MisplacedPieceFailsTheAttach)
{
  swizzle(128 * MB);
  // Something else already lives where the second piece goes.
  void *blocker = mmap(reinterpret_cast<void *>(0x94000000), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, reinterpret_cast<void *>(0x94000000));
  mapped.clear();
  fakeTransport.replyFd = dup(segFd);
  cxiMemoryMapping_t m = {0, 0xC0000000, 64, 0, 0};
  EXPECT_EQ(kxAttachSharedMemory(&m, 1), -1);
  // The first piece was mapped and is gone again; the other mapping was
  // left alone.
  EXPECT_EQ(mapped, (std::vector<Piece>{{0x90000000, 64 * MB, 0}}));
  EXPECT_EQ(unmapped, (std::vector<Piece>{{0x90000000, 64 * MB, 0}}));
  EXPECT_FALSE(isMapped(0x90000000));
  EXPECT_TRUE(isMapped(0x94000000));
  EXPECT_EQ(*static_cast<volatile char *>(blocker), 0);
  munmap(blocker, 4096);
}

TEST_F(Window, MisplacedFirstPieceOfTheDaemonIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  swizzle(4 * MB);
  cxiMemoryMapping_t m = {0, 0xC0000000, 64, 0, 0};
  // No segment descriptor came back: nothing can be mapped.
  EXPECT_DEATH((void)kxAllocSharedMemory(&m, 1, 1), "gotAddr == curAddr");
}

TEST_F(Window, PrivateChunkIsMappedAtTheAddressAsked)
{
  void *addr = reinterpret_cast<void *>(0x44000000);
  uint32_t got = 0;
  // No chunk came back: the result alone.
  fakeTransport.result = 0;
  EXPECT_EQ(kxMapPrivate(addr, MB, 3, &got), 0);
  EXPECT_TRUE(mapped.empty());
  fakeTransport.replyFd = dup(segFd);
  ASSERT_EQ(kxMapPrivate(addr, MB, 3, &got), 0);
  EXPECT_EQ(got, 0x44000000u);
  EXPECT_EQ(mapped, (std::vector<Piece>{{0x44000000, MB, 0}}));
  // The same address again: refused, the first chunk untouched.
  *static_cast<volatile char *>(addr) = 7;
  fakeTransport.replyFd = dup(segFd);
  errno = 0;
  EXPECT_EQ(kxMapPrivate(addr, MB, 3, &got), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(*static_cast<volatile char *>(addr), 7);
  munmap(addr, MB);
}

}  // namespace
