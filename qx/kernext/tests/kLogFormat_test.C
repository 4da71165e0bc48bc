#include "qx/kernext/kLogFormat.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "qx/tasking/MBELogParms.h"

namespace {

std::string doprnt(int outLen, const char *format, ...)
{
  char buf[2048];
  memset(buf, '#', sizeof buf);
  va_list ap;
  va_start(ap, format);
  _doprnt(format, ap, buf, outLen);
  va_end(ap);
  EXPECT_EQ(buf[outLen], '#') << "wrote past the buffer";
  return buf;
}

TEST(KernelFormatTest, Doprnt)
{
  EXPECT_EQ(doprnt(452, "%04x", 26), "001A");
  EXPECT_EQ(doprnt(452, "%d", -5), "-5");
  EXPECT_EQ(doprnt(452, "%05d", -5), "-0005");
  EXPECT_EQ(doprnt(452, "%x", -1), "FFFFFFFF");
  EXPECT_EQ(doprnt(452, "%o", -1), "37777777777");
  EXPECT_EQ(doprnt(452, "%o %X %u", 8, 255, 7), "10 FF 7");
  EXPECT_EQ(doprnt(452, "%u", -7), "-7");
  EXPECT_EQ(doprnt(452, "%3s", "abcdef"), "abcd");
  EXPECT_EQ(doprnt(452, "%3s|%s", "ab", "abcdef"), "ab|abcdef");
  EXPECT_EQ(doprnt(452, "100%%"), "100");
  EXPECT_EQ(doprnt(452, "%ld", 5), "d");
  EXPECT_EQ(doprnt(452, "%*d|%c", 4, 7, 'z'), "   7|z");
  EXPECT_EQ(doprnt(452, "%d %d", -2147483647 - 1, 2147483647), "-2147483648 2147483647");
  EXPECT_EQ(doprnt(452, "%s", nullptr), "");
  // The output is bounded, whatever the format asks for.
  std::string big(1000, 'a');
  EXPECT_EQ(doprnt(452, "%s", big.c_str()), big.substr(0, 451));
  EXPECT_EQ(doprnt(6, "x%08x", 1), "x0000");
}

struct Packed
{
  // The record as mailbox memory holds it: bytes, not an object built by
  // a constructor (the reply condition variable in its header is set up in
  // place by the mailbox's owner).
  alignas(MBELogSpecParms) unsigned char bytes[sizeof(MBELogSpecParms)];
  MBELogSpecParms &rec = *reinterpret_cast<MBELogSpecParms *>(bytes);

  explicit Packed(const char *format, ...)
  {
    memset(bytes, '#', sizeof bytes);
    va_list ap;
    va_start(ap, format);
    FillMailboxLogSpec(&rec, format, ap);
    va_end(ap);
  }
  std::string data() const { return std::string(reinterpret_cast<const char *>(rec.data), rec.dataLen); }
};

TEST(KernelFormatTest, PackedArguments)
{
  EXPECT_EQ(Packed("%8s", "ab").data(), "ab      ");
  EXPECT_EQ(Packed("%5s", "abcdefghij").data(), "abcdefgh");
  std::string seventy(70, 's');
  EXPECT_EQ(Packed("Volume %s.", seventy.c_str()).data(), std::string(64, 's'));
  EXPECT_EQ(Packed("%s", nullptr).data(), std::string(64, ' '));

  unsigned char sense[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Packed p("code %d %6h %h %q end", -2, sense, sense);
  int32_t code;
  memcpy(&code, p.rec.data, 4);
  EXPECT_EQ(code, -2);
  EXPECT_EQ(p.rec.dataLen, 12);
  EXPECT_EQ(memcmp(p.rec.data + 4, sense, 8), 0);

  // Fields that would pass the 1024 bytes are left out, whole.
  Packed full("%1000s%20s%4s%d", "a", "b", "c", 9);
  EXPECT_EQ(full.rec.dataLen, 1024);
  EXPECT_EQ(full.data().substr(1000), "b" + std::string(19, ' ') + "c   ");
  Packed over("%1020s%d%4s", "a", 5, "c");
  EXPECT_EQ(over.rec.dataLen, 1024);
  EXPECT_EQ(over.rec.reply, 0x23232323) << "wrote past the data";
}

TEST(KernelFormatTest, PanicText)
{
  char buf[2048];
  formatPanicText(buf, sizeof buf, "x == 1", "qx/kernext/MemPool", 191, 0, -3, nullptr, 0x1234ABCD);
  EXPECT_STREQ(buf, "MemPool:191:0:-3:1234ABCD::x == 1");
  formatPanicText(buf, sizeof buf, "e", "nofile", 1, 2, 3, "data", 0x7F0012345678ul);
  EXPECT_STREQ(buf, "nofile:1:2:3:7F0012345678:data:e");
  formatPanicText(buf, sizeof buf, "e", "f", 1, 0, 0, "", 0xAB);
  EXPECT_STREQ(buf, "f:1:0:0:000000AB::e");
  std::string longExpr(3000, 'e');
  formatPanicText(buf, sizeof buf, longExpr.c_str(), "f", 1, 0, 0, nullptr, 0xAB);
  EXPECT_EQ(strlen(buf), 2047u);
}

}  // namespace
