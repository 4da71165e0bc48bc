// The crash traceback's symbol table and walk, on made-up frames and
// symbols, and the entries without symbols.
#include "qx/tasking/Traceback.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>

#include "qx/tasking/tests/daemonTestSupport.h"

#include "qx/tasking/SymbolTable.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

// This test program's file, whose symbols nm reads.
std::string selfPath()
{
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

unsigned long tracebackAddr(const void *p)
{
  return reinterpret_cast<unsigned long>(p);
}

}  // namespace

TEST(SymbolTableTest, NamesAddressesAndRanges)
{
  SymbolTable t(nullptr);  // no program file: not loaded, but usable
  EXPECT_FALSE(t.isLoaded());
  ASSERT_NE(t.AddSymbol(0x4001, "dup"), nullptr);
  ASSERT_NE(t.AddSymbol(0x5002, "dup"), nullptr);
  ASSERT_NE(t.AddSymbol(0x5002, "dup"), nullptr);
  EXPECT_EQ(t.LookupSymbolByName("dup")->addr, 0x4001u);
  EXPECT_EQ(t.LookupSymbolByName("dup.5002")->addr, 0x5002u);
  EXPECT_NE(t.LookupSymbolByName("dup.5002.1"), nullptr);
  EXPECT_STREQ(t.LookupSymbolByAddr(0x10)->name, "NULL");
  EXPECT_STREQ(t.LookupSymbolByAddr(0x4fff)->name, "dup");
  EXPECT_EQ(t.LookupSymbolByAddr(0x9000)->addr, 0x5002u);

  // Ranges join at their ends; the segment's window is cut out of any.
  t.addAddr(0x1000, 0x2000);
  t.addAddr(0x2000, 0x3000);
  t.addAddr(0x8FFFF000, 0xA0001000);
  const struct
  {
    unsigned long a;
    bool valid;
  } cases[] = {
    {0x1000, true}, {0x2FF8, true}, {0x2FF9, false}, {0x3000, false}, {0x8FFFFFF8, true},
    {0x90000000, false}, {0x9FFFFFF8, false}, {0xA0000000, true}, {0xA0000FF8, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(t.validAddr(c.a), c.valid) << std::hex << c.a;
  EXPECT_TRUE(t.validStackAddr(0x1000, 0x1800));
  EXPECT_FALSE(t.validStackAddr(0x1800, 0x1000));  // below the stack pointer
}

TEST(SymbolTableTest, ProcMapsFileRangesAndMissingFile)
{
  char path[] = "/tmp/kova-maps-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char maps[] =
    "00400000-00500000 r-xp 00000000 08:01 12 /opt/brix/bin/brixd\n"
    "90000000-94000000 rw-s 00000000 00:01 7 /memfd:segment (deleted)\n"
    "a8000000-a8040000 rw-p 00000000 00:00 0 \n"
    "b0000000-b0001000 ---p 00000000 00:00 0 \n";
  ASSERT_EQ(write(fd, maps, sizeof maps - 1), static_cast<ssize_t>(sizeof maps - 1));
  close(fd);
  SymbolTable t(nullptr);
  ASSERT_TRUE(ReadProcMapFile(&t, path));
  unlink(path);
  EXPECT_TRUE(t.validAddr(0x400000));
  EXPECT_FALSE(t.validAddr(0x90000000));
  EXPECT_TRUE(t.validAddr(0xA8000000));
  EXPECT_FALSE(t.validAddr(0xB0000000));
  EXPECT_FALSE(ReadProcMapFile(&t, "/nonexistent/maps"));
}

TEST(SymbolTableTest, ProgramSymbolsFromNm)
{
  SymbolTable t(selfPath().c_str());
  ASSERT_TRUE(t.isLoaded());
  // This image is not position independent: its symbols are at their
  // addresses, demangled.
  SymbolTable::Symbol *s = t.LookupSymbolByAddr(tracebackAddr(reinterpret_cast<void *>(&ReadProcMapFile)) + 1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, "ReadProcMapFile(SymbolTable*, char const*)");
}

// Frames made up on this stack: each frame's first word the caller's
// frame pointer, the second the return address.
TEST(TracebackWalkTest, FramesArgumentsAndEnds)
{
  SymbolTable t(nullptr);
  t.AddSymbol(0x1000, "ten(int, int, int, int, int, int, int, int, int, int)");
  t.AddSymbol(0x2000, "two(int, int)");
  t.AddSymbol(0x3000, "plain");
  alignas(16) unsigned long stack[64] = {};
  for (int i = 0; i < 64; i++)
    if (stack[i] == 0)
      stack[i] = 0x1100 + i;
  unsigned long base = tracebackAddr(stack);
  t.addAddr(base, base + sizeof stack);
  t.addAddr(0x1000, 0x4000);  // the "code", so its addresses count as valid
  // frame 0 at stack[0] (pc in ten), frame 1 at stack[16] (pc in two),
  // frame 2 at stack[32] (pc in plain), whose caller's frame pointer is 0.
  stack[0] = tracebackAddr(&stack[16]);
  stack[1] = 0x2010;
  stack[16] = tracebackAddr(&stack[32]);
  stack[17] = 0x3020;
  stack[32] = 0;
  stack[33] = 0;
  TraceRegisters r{};
  r.esp = base;
  r.ebp = base;
  r.eip = 0x1008;
  testing::internal::CaptureStderr();
  TracebackWalk(&t, r, false);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("0:00001008 ten(int, int, int, int, int, int, int, int, int, int) + 8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1:00002010 two(int, int) + 10\n"), std::string::npos) << out;
  EXPECT_NE(out.find("2:00003020 plain + 20\n"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "bad frame pointer"), 0) << out;  // a frame pointer of 0 just ends
  // Ten words for ten parameters, eight otherwise; the first frame's from
  // stack[2] on.
  size_t arg = out.find("         arg: 00001102 00001103");
  ASSERT_NE(arg, std::string::npos) << out;
  std::string line = out.substr(arg, out.find('\n', arg) - arg);
  EXPECT_EQ(occurrences(line, " 0000"), 10) << line;
  arg = out.find("arg:", out.find("1:00002010"));
  line = out.substr(arg, out.find('\n', arg) - arg);
  EXPECT_EQ(occurrences(line, " 0000"), 8) << line;

  // A chain that comes round again stops after 25 frames.
  stack[32] = base;
  stack[33] = 0x1008;
  testing::internal::CaptureStderr();
  TracebackWalk(&t, r, false);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(": 24:00001008 ten"), std::string::npos) << out;  // after the time prefix
  EXPECT_EQ(out.find(": 25:"), std::string::npos) << out;

  // A frame pointer into the segment's window is reported, never read: the
  // window is mapped without access here, so a read would fault.
  void *w = mmap(reinterpret_cast<void *>(SymbolTable::SegWindowStart), 4096, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(w, reinterpret_cast<void *>(SymbolTable::SegWindowStart));
  t.addAddr(SymbolTable::SegWindowStart, SymbolTable::SegWindowStart + 4096);
  stack[16] = SymbolTable::SegWindowStart;
  stack[32] = 0;
  testing::internal::CaptureStderr();
  TracebackWalk(&t, r, false);
  out = testing::internal::GetCapturedStderr();
  munmap(w, 4096);
  EXPECT_NE(out.find("2: ??? bad frame pointer 0x90000000 retAddr 0x00003020\n"), std::string::npos) << out;
}

TEST(TracebackTest, WithoutProgramPathNoTrace)
{
  char *saved = brixd_path;
  brixd_path = nullptr;
  ucontext_t ctx;
  getcontext(&ctx);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PrintTraceback(&ctx), E_NOMEM);
  dump_trace_back("x == 1", "file.C", 12);
  std::string out = testing::internal::GetCapturedStderr();
  brixd_path = saved;
  EXPECT_NE(out.find(": Traceback: out of memory for traceback\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": *** Assert exp(x == 1) in line 12 of file file.C\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": *** Traceback: out of memory for traceback\n"), std::string::npos) << out;
  unsigned long iar, lr;
  GetIARegisters(&ctx, &iar, &lr);
  EXPECT_EQ(lr, static_cast<unsigned long>(-1));
  EXPECT_NE(iar, 0u);
}

TEST(TracebackTest, OwnStackFromAContextIsSymbolised)
{
  std::string self = selfPath();
  char *saved = brixd_path;
  brixd_path = self.data();
  ucontext_t ctx;
  getcontext(&ctx);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PrintTraceback(&ctx), E_OK);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Traceback:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TracebackTest_OwnStackFromAContextIsSymbolised_Test::TestBody()"), std::string::npos) << out;
  EXPECT_EQ(out.find(": 25:"), std::string::npos) << out;

  // The thread dump's form on the debug output: the registers first, each
  // line indented; the calling thread without a context shows nothing.
  Thread *me = Thread::currentThP();
  ASSERT_NE(me, nullptr);
  out = capturedOutput([&] { cxiThreadTraceDump(me, &ctx); });
  EXPECT_EQ(out.rfind("        Register dump:\n        REG_EIP:    ", 0), 0u) << out;
  EXPECT_NE(out.find("        Traceback:\n        0:"), std::string::npos) << out;
  EXPECT_NE(out.find("                                  arg: "), std::string::npos) << out;
  EXPECT_EQ(capturedOutput([&] { cxiThreadTraceDump(me, nullptr); }), "");
  brixd_path = saved;
}
