// The module's copies between a data buffer and a request's pieces of
// memory, over the layer's real user-memory copies: a caller served
// through the file system (plain copies), and a process reached by
// cross-process copies, whose bad address fails the copy.
#include "qx/kernext/linux/cxiUXfer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cxi/Context.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tasking/linux/cxiShSeg.h"

// The process watch is the host's; nothing here registers a process.
namespace cxi {
void watchProcess(pid_t) {}
bool isWatchedProcess(pid_t)
{
  return false;
}
}  // namespace cxi

namespace {

const char kData[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// A request over pieces of the given lengths, cut from one area.
struct Request
{
  std::vector<char> area;
  std::vector<cxiIovec_t> iov;
  cxiUio_t uio = {};

  Request(std::vector<unsigned long> lens, int32_t resid, int64_t offset = 100)
  {
    unsigned long total = 0;
    for (unsigned long l : lens)
      total += l;
    area.assign(total + 1, '.');
    unsigned long at = 0;
    for (unsigned long l : lens)
    {
      iov.push_back(cxiIovec_t{area.data() + at, l});
      at += l;
    }
    uio.uio_iov = iov.data();
    uio.uio_iovcnt = static_cast<int32_t>(iov.size());
    uio.uio_resid = resid;
    uio.uio_offset = offset;
  }
  std::string text() const { return std::string(area.data(), area.size() - 1); }
};

class UXferTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ctx.kernel = false;
    ctx.hostMemory = true;
    ctx.pid = getpid();
    cxi::setCurrent(&ctx);
  }
  void TearDown() override { cxi::setCurrent(nullptr); }
  cxi::Context ctx;
};

// Reads into the request: the bytes land in the pieces in order, empty
// pieces are passed over, and offset and residual count move by what was
// copied; a second copy goes on where the first stopped.
TEST_F(UXferTest, ReadsFillThePiecesInOrderAndAdvanceTheRequest)
{
  struct Case
  {
    std::vector<unsigned long> lens;
    int32_t first, second;
    const char *expect;
  } cases[] = {
      {{10}, 10, 0, "0123456789"},
      {{3, 0, 5, 2}, 10, 0, "0123456789"},
      {{4, 6}, 3, 7, "0123456789"},
      {{0, 0, 4}, 4, 0, "0123"},
      {{8}, 5, 0, "01234..."},
  };
  for (const Case &c : cases)
  {
    Request r(c.lens, c.first + c.second);
    char src[64];
    memcpy(src, kData, sizeof src < sizeof kData ? sizeof src : sizeof kData);
    ASSERT_EQ(cxiUXfer(src, c.first, CXI_UIO_TO_CALLER, &r.uio), 0);
    EXPECT_EQ(r.uio.uio_resid, c.second);
    EXPECT_EQ(r.uio.uio_offset, 100 + c.first);
    ASSERT_EQ(cxiUXfer(src + c.first, c.second, CXI_UIO_TO_CALLER, &r.uio), 0);
    EXPECT_EQ(r.text(), c.expect);
    EXPECT_EQ(r.uio.uio_resid, 0);
    EXPECT_EQ(r.uio.uio_offset, 100 + c.first + c.second);
  }
}

// Writes take the request's bytes into the kernel buffer the same way.
TEST_F(UXferTest, WritesTakeThePiecesInOrder)
{
  Request r({2, 0, 3}, 5);
  memcpy(r.area.data(), "hello", 5);
  char dst[8] = {};
  ASSERT_EQ(cxiUXfer(dst, 5, CXI_UIO_FROM_CALLER, &r.uio), 0);
  EXPECT_EQ(std::string(dst, 5), "hello");
  EXPECT_EQ(r.uio.uio_resid, 0);
  EXPECT_EQ(r.uio.uio_offset, 105);
}

// What the request cannot take is refused before anything moves: more
// than its residual count, a negative count, a bad direction, a piece
// count out of range; pieces that hold less than the residual count
// claims end the copy with EINVAL.
TEST_F(UXferTest, MalformedRequestsAreRefused)
{
  char src[64];
  memcpy(src, kData, sizeof src < sizeof kData ? sizeof src : sizeof kData);
  struct Case
  {
    std::vector<unsigned long> lens;
    int32_t resid, n;
    int direction, iovcnt;  // iovcnt -1: the pieces' own count
    int32_t residAfter;
  } cases[] = {
      {{10}, 5, 6, CXI_UIO_TO_CALLER, -1, 5},
      {{10}, 10, -1, CXI_UIO_TO_CALLER, -1, 10},
      {{10}, 10, 4, 2, -1, 10},
      {{10}, 10, 4, CXI_UIO_TO_CALLER, -3, 10},
      {{10}, 10, 4, CXI_UIO_TO_CALLER, 5000, 10},
      {{2, 2}, 8, 6, CXI_UIO_TO_CALLER, -1, 4},
  };
  for (const Case &c : cases)
  {
    Request r(c.lens, c.resid);
    if (c.iovcnt != -1)
      r.uio.uio_iovcnt = c.iovcnt;
    EXPECT_EQ(cxiUXfer(src, c.n, c.direction, &r.uio), EINVAL) << c.n;
    EXPECT_EQ(r.uio.uio_resid, c.residAfter) << c.n;
  }
  EXPECT_EQ(cxiUXfer(src, 1, CXI_UIO_TO_CALLER, nullptr), EINVAL);
}

// A caller reached by cross-process copies: the copy lands in its memory,
// and a piece it has not mapped fails with the layer's EFAULT after the
// pieces before it were filled.
TEST_F(UXferTest, CrossProcessCopiesFailOnUnmappedMemory)
{
  ctx.hostMemory = false;
  const long page = sysconf(_SC_PAGESIZE);
  void *hole = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  char good[4] = {};
  cxiIovec_t iov[2] = {{good, 4}, {hole, 4}};
  cxiUio_t uio = {};
  uio.uio_iov = iov;
  uio.uio_iovcnt = 2;
  uio.uio_resid = 8;
  char src[8];
  memcpy(src, kData, 8);
  EXPECT_EQ(cxiUXfer(src, 8, CXI_UIO_TO_CALLER, &uio), EFAULT);
  EXPECT_EQ(std::string(good, 4), "0123");
  EXPECT_EQ(uio.uio_resid, 4);
  munmap(hole, static_cast<size_t>(page));
}

// A data buffer attaches only with memory of the page pool and bytes in
// it: the daemon's record is not trusted.
TEST(UXferAttachTest, OnlyPagePoolMemoryWithBytesAttaches)
{
  struct Case
  {
    uint32_t addr;
    int32_t len;
    Errno want;
  } cases[] = {
      {static_cast<uint32_t>(PAGE_POOL_BASE), 4096, E_OK},
      {0, 4096, E_VALIDATE},
      {static_cast<uint32_t>(PAGE_POOL_BASE) - 4096, 4096, E_VALIDATE},
      {static_cast<uint32_t>(PAGE_POOL_BASE), 0, E_VALIDATE},
      {static_cast<uint32_t>(PAGE_POOL_BASE), -1, E_VALIDATE},
      {0xFFFFF000u, 8192, E_VALIDATE},
  };
  for (const Case &c : cases)
  {
    // A header as the segment holds it: plain bytes, never destroyed.
    alignas(Buffer) unsigned char store[sizeof(Buffer)] = {};
    auto *bP = reinterpret_cast<Buffer *>(store);
    bP->iob.dataAddr = c.addr;
    bP->iob.dataLen = c.len;
    cxiIOBufferAttachment_t att;
    EXPECT_EQ(cxiAttachIOBuffer(bP, &att), c.want) << c.addr << " " << c.len;
    EXPECT_EQ(att.dataP == nullptr, c.want != E_OK);
    cxiDetachIOBuffer(&att);
    EXPECT_EQ(att.dataP, nullptr);
  }
  cxiIOBufferAttachment_t att;
  EXPECT_EQ(cxiAttachIOBuffer(nullptr, &att), E_VALIDATE);
}

}  // namespace
