// The checking allocator of the daemon's heap, linked into this test as
// into the daemon: every new and delete of the test goes through it, from
// before main on.
#include "qx/tasking/NewDebug.h"

#include <gtest/gtest.h>

#include <string>

#include "qx/tasking/tests/daemonTestSupport.h"

#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/DebugOutput.h"

namespace {

bool onList(HeapBlockListHead &h, const void *payload)
{
  for (HeapBlockHeader *p = h.hdr.nextBlockP; p != &h.hdr; p = p->nextBlockP)
    if (p->payload() == payload)
      return true;
  return false;
}

bool empty(MemBlockListHead &h)
{
  return h.hdr.nextBlockP.get() == &h.hdr && h.hdr.prevBlockP.get() == &h.hdr;
}

std::string newdebug(const char *args)
{
  testing::internal::CaptureStdout();
  TestNewDebug(args);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(NewDebugTest, BlocksCarryHeaderTrailerAndFill)
{
  // Allocations made before main are on the list already.
  EXPECT_NE(NewDebug.transHdr.hdr.nextBlockP, &NewDebug.transHdr.hdr);
  long bytes = CurrentPayloadBytes;
  char *zero = new char[0];
  auto *t = reinterpret_cast<MemBlockTrailer *>(zero);  // the trailer starts at the payload
  EXPECT_EQ(t->magic, MEM_BLOCK_TRAILER_MAGIC);
  EXPECT_EQ(t->size, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zero) % 16, 0u);
  delete[] zero;
  char *p = new char[13];
  EXPECT_EQ(CurrentPayloadBytes, bytes + 13);
  EXPECT_EQ(static_cast<unsigned char>(p[12]), 0xBB);
  EXPECT_EQ(NewDebug.transHdr.hdr.nextBlockP->payload(), p);  // newest first
  delete[] p;
  EXPECT_EQ(CurrentPayloadBytes, bytes);
}

TEST(NewDebugDeathTest, OverrunAndBadDeleteEndTheProcess)
{
  const struct
  {
    const char *what;
    int offset;  // of the byte written, from the payload of 8 bytes
    const char *message;
  } cases[] = {
    {"one byte past the end", 8, "whose trailer has been corrupted"},
    {"the header's magic", -1, "whose header has been corrupted"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
      {
        char *q = new char[8];
        q[c.offset] = 0x55;
        delete[] q;
      },
      std::string("NEW_DELETE_DEBUG: attempt to delete an object at 0x[0-9A-F]+ ") + c.message);
  }
}

TEST(NewDebugTest, TestCommandValidateQuietSetpermAndSyntax)
{
  FakeSegment fs;
  fs.create();
  void *a = fs.ephemeral().shAlloc(40, mdTemp, muGeneral, nullptr, "test block");
  std::string out = newdebug("validate");
  EXPECT_EQ(occurrences(out, " permanent blocks\n"), 4) << out;
  EXPECT_EQ(occurrences(out, " transient blocks\n"), 4) << out;
  EXPECT_NE(out.find("No new/delete errors found in mdTemp EMALLOC\nTotal 0 bytes in 0 permanent blocks\n"
                     "Total 40 bytes in 1 transient blocks\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("No new/delete errors found in TM MALLOC\n"), std::string::npos) << out;
  EXPECT_EQ(newdebug("quiet"), "");
  EXPECT_NE(newdebug(" \tvalidate").find("No new/delete errors found in malloc\n"), std::string::npos);
  for (const char *bad : {"validate ", "?", "", "valid"})
    EXPECT_EQ(newdebug(bad).rfind("Syntax: test newdebug cmd, where cmd can be:\n", 0), 0u) << bad;

  // Other threads of this program may allocate meanwhile: the heap's lists
  // are checked for this test's own block.
  int *old = new int;
  EXPECT_TRUE(onList(NewDebug.transHdr, old));
  EXPECT_EQ(newdebug("setperm"), "");
  EXPECT_TRUE(empty(fs.ephemeral().transHdr));
  EXPECT_FALSE(empty(fs.ephemeral().permHdr));
  EXPECT_EQ(newdebug("setperm"), "");
  EXPECT_TRUE(empty(fs.ephemeral().transHdr));
  EXPECT_FALSE(onList(NewDebug.transHdr, old));
  EXPECT_TRUE(onList(NewDebug.permHdr, old));
  delete old;
  EXPECT_FALSE(onList(NewDebug.permHdr, old));
  // Since then: exactly the blocks allocated and not freed.
  int *leak = new int[3];
  out = newdebug("showtrans");
  EXPECT_NE(out.find("Transient blocks allocated by new and not yet deleted:\n"), std::string::npos) << out;
  char line[64];
  snprintf(line, sizeof line, "    12 bytes at 0x%08lX\n", reinterpret_cast<unsigned long>(leak));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  delete[] leak;
  fs.ephemeral().shFree(a, muGeneral);
  fs.destroy();
}

// The lister's own deletions of listed blocks wait until the listing is
// done, so that no freed block stays on the list: here the output itself
// deletes a block the test allocated before.
TEST(NewDebugTest, DeletionsWhileListingLeaveNoFreedBlockOnTheList)
{
  static char *victim;
  victim = new char[24];
  cookie_io_functions_t io = {};
  io.write = [](void *, const char *text, size_t n) -> ssize_t {
    if (text[0] == ' ' && victim != nullptr)  // a block's line, not the heading
    {
      delete[] victim;
      victim = nullptr;
    }
    return static_cast<ssize_t>(n);
  };
  FILE *f = fopencookie(nullptr, "w", io);
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  FILE *old = dprintfSetDumpFile(f);
  ShowUndeletedBlocks();
  dprintfSetDumpFile(old);
  fclose(f);
  EXPECT_EQ(victim, nullptr);
  int blocks, bytes;
  ValidateAllocatedList(&NewDebug.transHdr.hdr, &blocks, &bytes);  // ends the test on damage
  EXPECT_GT(blocks, 0);
}

TEST(NewDebugDeathTest, ABrokenListEndsTheValidation)
{
  EXPECT_DEATH(
    {
      char *q = new char[16];
      HeapBlockHeader *h = reinterpret_cast<HeapBlockHeader *>(q) - 1;
      h->prevBlockP = h;  // a link that does not name the block before it
      TestNewDebug("validate");
    },
    "Dump of memory block in error at 0x[0-9A-F]+: Block 0x[0-9A-F]+ has bad prev address");
}
