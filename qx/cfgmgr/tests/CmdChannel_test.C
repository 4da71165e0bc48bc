// The daemon's side of the command channel and of a command's terminal
// I/O, against the tool's end of a socket pair or of a loopback
// connection.  The tool's answers are written before the daemon asks: the
// socket holds them until the daemon reads.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/classes/basic/Console.h"

namespace {

// A record built by the daemon's builder.
struct Built
{
  Errno err;
  std::string bytes;
};
Built build(int kind, const char *format, ...)
{
  char buf[CMD_PRINT_MAX];
  int len = 0;
  va_list ap;
  va_start(ap, format);
  Errno err = remotePrintFormat(kind, buf, sizeof buf, &len, 0, 1, 2, format, ap);
  va_end(ap);
  return {err, err == E_OK ? std::string(buf, len) : std::string()};
}

std::string area(const Built &b)
{
  CmdPrintHead h;
  memcpy(&h, b.bytes.data(), sizeof h);
  return b.bytes.substr(sizeof h + h.formatLen.get());
}

// What the tool end holds now.
std::string pending(int fd)
{
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    s.append(buf, n);
  return s;
}

void answer(int fd, int kind, int error, int value, const std::string &text = "")
{
  CmdAnswer a;
  a.kind.set(kind);
  a.error.set(error);
  a.value.set(value);
  std::string s(reinterpret_cast<const char *>(&a), sizeof a);
  s += text;
  ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
}

TEST(CmdPrintRecord, GoldenBytes)
{
  Built b = build(CMD_STDOUT, "%s has %d\n", "ab", 5);
  ASSERT_EQ(b.err, E_OK);
  CmdPrintHead h;
  memcpy(&h, b.bytes.data(), sizeof h);
  EXPECT_EQ(h.magic, 3);
  EXPECT_EQ(h.kind, CMD_STDOUT);
  EXPECT_EQ(h.set.get(), 1u);
  EXPECT_EQ(h.number.get(), 2u);
  EXPECT_EQ(h.formatLen.get(), 11u);
  EXPECT_EQ(h.argLen.get(), 8u);
  EXPECT_EQ(h.strLen.get(), 3u);
  EXPECT_EQ(area(b), std::string("\0\0\0\3ab\0\0\0\0\5", 11));
  EXPECT_EQ(b.bytes.size(), 40u + 11 + 11);

  EXPECT_EQ(area(build(CMD_STDOUT, "%ld", -1L)), std::string(8, '\xFF'));
  EXPECT_EQ(area(build(CMD_STDOUT, "%lld", 0x0102030405060708LL)), "\1\2\3\4\5\6\7\x08");
  EXPECT_EQ(area(build(CMD_STDOUT, "100%% of %c", 'x')), std::string("\0\0\0x", 4));
  EXPECT_EQ(area(build(CMD_STDOUT, "%hd", 7)), std::string("\0\0\0\7", 4));
}

TEST(CmdPrintRecord, BadFormatsAndOversizeRecordsSendNothing)
{
  // Conversions the walker does not know are refused, never skipped over.
  for (const char *f : {"50%", "%5", "%n", "%*d", "%p", "%zu", "%jd", "%td", "%Lf", "%lc", "%1$s", "%d%"})
  {
    SCOPED_TRACE(f);
    EXPECT_EQ(build(CMD_STDOUT, f, 1, 2).err, E_BADMSG);
  }
  std::string big(CMD_PRINT_MAX, 'x');
  EXPECT_EQ(build(CMD_STDOUT, "%s", big.c_str()).err, 7);
  EXPECT_EQ(build(CMD_STDOUT, big.c_str()).err, 7);

  CmdToolPeer tool;
  EXPECT_EQ(cprintf(tool.fd(), -1, -1, "%s", big.c_str()), 7);
  const char *trailing = "trailing %";
  EXPECT_EQ(eprintf(tool.fd(), -1, -1, trailing), E_BADMSG);
  EXPECT_EQ(pending(tool.tool()), "");
}

// What the tool prints is what printf would print, for every kind of item.
TEST(CmdPrintRecord, TheToolPrintsWhatPrintfWould)
{
  CmdToolPeer tool;
  const char *f = "[%-5s|%3d|%lld|%lu|%x|%o|%c|%.2f|%e|%hd|%5.1s%%]\n";
  long big = 1L << 40;
  ASSERT_EQ(cprintf(tool.fd(), 1, 9, f, "ab", -42, -1LL << 40, static_cast<unsigned long>(big),
                    0xdeadbeefu, 8, 'q', 3.14159, 1e-9, static_cast<short>(-3), "xyz"), E_OK);
  char want[256];
  snprintf(want, sizeof want, f, "ab", -42, -1LL << 40, static_cast<unsigned long>(big), 0xdeadbeefu, 8,
           'q', 3.14159, 1e-9, static_cast<short>(-3), "xyz");
  EXPECT_EQ(tool.lines(), std::vector<std::string>{want});

  // A catalogue text may take its arguments in another order.
  std::vector<CmdPrintItem> items(2);
  items[0].type = CmdPrintItem::INT;
  items[0].i = 2;
  items[1].type = CmdPrintItem::STRING;
  items[1].s = "fs1";
  std::string out;
  ASSERT_EQ(cmdRenderPrint("%2$s has %1$d disks\n", items, &out), E_OK);
  EXPECT_EQ(out, "fs1 has 2 disks\n");
  EXPECT_EQ(cmdRenderPrint("%3$s\n", items, &out), E_BADMSG);
  EXPECT_EQ(cmdRenderPrint("%1$s\n", items, &out), E_BADMSG);
}

// A peer's area that does not hold what the format asks for is refused.
TEST(CmdPrintRecord, DecodingChecksTheArea)
{
  std::vector<CmdPrintItem> items;
  const std::string s("\0\0\0\3ab\0", 7);
  EXPECT_EQ(cmdDecodePrintItems("%s", s.data(), 4, 3, &items), E_OK);
  EXPECT_EQ(items.at(0).s, "ab");
  EXPECT_EQ(cmdDecodePrintItems("%s", s.data(), 4, 2, &items), E_BADMSG);  // longer than the strings
  EXPECT_EQ(cmdDecodePrintItems("%s %d", s.data(), 4, 3, &items), E_BADMSG);
  EXPECT_EQ(cmdDecodePrintItems("%s", std::string("\0\0\0\3abc", 7).data(), 4, 3, &items), E_BADMSG);
  EXPECT_EQ(cmdDecodePrintItems("%d", s.data(), -1, 0, &items), E_BADMSG);
}

TEST(CmdTerminal, LocalOutputAndNone)
{
  time_t (*saved)() = consoleClockP;
  consoleClockP = [] { return time_t(0); };
  char timeBuf[CONSOLE_TIME_LEN];
  std::string stamp = consoleTime(timeBuf);
  testing::internal::CaptureStderr();
  EXPECT_EQ(eprintf(2, -1, -1, "disk %s down\n", "d1"), E_OK);
  EXPECT_EQ(eprintf(-1, -1, -1, "never\n"), E_OK);
  EXPECT_EQ(cgetyesno(nullptr, 2, -1, -1, "?"), E_INVAL);
  EXPECT_EQ(cgets(nullptr, 0, -1, -1, -1, "?"), E_BADMSG);
  EXPECT_EQ(creads(nullptr, 0, -1), E_INVAL);
  EXPECT_EQ(cedits(nullptr, 0, -1, "x"), E_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), stamp + ": disk d1 down\n");
  consoleClockP = saved;

  char *text = nullptr;
  ASSERT_EQ(get_strerror(1, ENOENT, &text), E_OK);
  EXPECT_STREQ(text, strerror(ENOENT));
  free(text);
}

TEST(CmdTerminal, Answers)
{
  CmdToolPeer tool;
  int t = tool.tool();

  // cgets: the limit is the buffer's size; a longer answer is refused and
  // left unread.
  char line[64];
  answer(t, CMD_GETS, 0, 6, std::string("hello\0", 6));
  ASSERT_EQ(cgets(line, sizeof line, tool.fd(), 1, 5, "Name %s: ", "x"), E_OK);
  EXPECT_STREQ(line, "hello");
  std::string req = pending(t);
  CmdPrintHead h;
  ASSERT_GE(req.size(), sizeof h);
  memcpy(&h, req.data(), sizeof h);
  EXPECT_EQ(h.kind, CMD_GETS);
  EXPECT_EQ(h.answerLimit.get(), 64u);
  answer(t, CMD_GETS, 0, 65, std::string(65, 'y'));
  EXPECT_EQ(cgets(line, sizeof line, tool.fd(), 1, 5, "again: "), E_BADMSG);
  char rest[65];
  EXPECT_EQ(recv(tool.fd(), rest, sizeof rest, MSG_DONTWAIT), 65);
  (void)pending(t);

  // cgetyesno: the three values; another kind or value is refused; the
  // tool's own error comes back unchanged.
  for (int v : {0, 1, 2})
  {
    int got = -1;
    answer(t, CMD_YESNO, 0, v);
    ASSERT_EQ(cgetyesno(&got, tool.fd(), -1, -1, "Sure? "), E_OK);
    EXPECT_EQ(got, v);
  }
  int got = -1;
  answer(t, CMD_GETS, 0, 1);
  EXPECT_EQ(cgetyesno(&got, tool.fd(), -1, -1, "Sure? "), E_BADMSG);
  answer(t, CMD_YESNO, 0, 3);
  EXPECT_EQ(cgetyesno(&got, tool.fd(), -1, -1, "Sure? "), E_BADMSG);
  answer(t, CMD_EDIT, 710, 0);
  EXPECT_EQ(cedits(line, sizeof line, tool.fd(), "text"), 710);
  (void)pending(t);

  // creads: exactly n bytes after the 8-byte answer.
  CmdReadAnswer ra;
  ra.kind.set(CMD_READ);
  ra.error.set(0);
  std::string data(reinterpret_cast<char *>(&ra), sizeof ra);
  data += "0123456789";
  ASSERT_EQ(send(t, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  char in[8];
  ASSERT_EQ(creads(in, 7, tool.fd()), E_OK);
  EXPECT_EQ(std::string(in, 7), "0123456");
  req = pending(t);
  ASSERT_EQ(req.size(), sizeof(CmdReadRequest));
  EXPECT_EQ(LoadBe32(req.data() + 16), 7u);
  EXPECT_EQ(recv(tool.fd(), in, sizeof in, MSG_DONTWAIT), 3);

  // Texts from the tool end with a NUL whatever it sent.
  char *text = nullptr;
  answer(t, CMD_STRERROR, 0, 3, "abc");
  ASSERT_EQ(get_strerror(tool.fd(), ENOENT, &text), E_OK);
  EXPECT_STREQ(text, "abc");
  free(text);
  answer(t, CMD_NLS, 0, 1 << 20);
  EXPECT_EQ(get_std_nls_str(tool.fd(), YESSTR, &text), E_BADMSG);
}

TEST(CmdTerminal, ClientTermination)
{
  CmdToolPeer tool;
  EXPECT_EQ(chk_for_client_term(tool.fd()), E_OK);
  ASSERT_EQ(send(tool.tool(), "x", 1, 0), 1);
  EXPECT_EQ(chk_for_client_term(tool.fd()), E_OK);
  char c;
  ASSERT_EQ(recv(tool.fd(), &c, 1, 0), 1);
  shutdown(tool.tool(), SHUT_RDWR);
  EXPECT_EQ(chk_for_client_term(tool.fd()), 50);
}

// The final status is written first and the connection closed only once
// the tool has closed its end.
TEST(CmdChannel, HelloAndAStatusThatWaitsForTheToolsClose)
{
  CmdToolListener l;
  int fd = -1;
  ASSERT_EQ(socketConnect(l.addr, 0x01020304, &fd), E_OK);
  int tool = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(tool, 0);
  unsigned char hello[16];
  ASSERT_EQ(recv(tool, hello, 16, MSG_WAITALL), 16);
  const unsigned char want[16] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(hello, want, 16), 0);

  std::atomic<bool> done{false};
  std::thread daemon([&] {
    EXPECT_EQ(resetConnection(fd, 0x01020304, CMD_STATUS, 22), E_OK);
    done = true;
  });
  CmdControlRecord r;
  ASSERT_EQ(recv(tool, &r, sizeof r, MSG_WAITALL), 16);
  EXPECT_EQ(r.kind, CMD_STATUS);
  EXPECT_EQ(r.wordA.get(), 22u);
  EXPECT_EQ(r.wordB.get(), 0x01020304u);
  EXPECT_FALSE(done);
  close(tool);
  daemon.join();
  EXPECT_TRUE(done);

  // Nobody listening: no descriptor.
  close(l.fd);
  l.fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(socketConnect(l.addr, 1, &fd), E_OK);
  EXPECT_EQ(fd, -1);
}

TEST(CmdChannel, ArgumentVectorAndDataBlocksAreChecked)
{
  struct Case
  {
    const char *what;
    int32_t pid, argc, length;
    std::string bytes;
    Errno err;
  } cases[] = {
    {"good", 42, 2, 8, std::string("qx\0fs1\0\0", 8), E_OK},
    {"another process", 43, 2, 8, std::string("qx\0fs1\0\0", 8), E_CONNRESET},
    {"fewer strings than the count", 42, 3, 7, std::string("qx\0fs1\0", 7), E_BADMSG},
    {"no arguments", 42, 0, 0, "", E_BADMSG},
    {"a length beyond the limit", 42, 1, CMD_MAX_ARGS_BYTES + 1, "", E_BADMSG},
    {"a negative length", 42, 1, -1, "", E_BADMSG},
    {"short", 42, 1, 9, "qx", E_BADMSG},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    CmdToolPeer tool;
    CmdArgsHead h;
    h.code.set(4);
    h.argc.set(c.argc);
    h.length.set(c.length);
    h.pid.set(c.pid);
    std::string s(reinterpret_cast<char *>(&h), sizeof h);
    s += c.bytes;
    ASSERT_EQ(send(tool.tool(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    if (c.bytes.size() < 9)
      shutdown(tool.tool(), SHUT_WR);
    int argc = 0, len = 0;
    char *buf = nullptr;
    EXPECT_EQ(getParams(tool.fd(), 42, &argc, &buf, &len), c.err);
    std::string req = pending(tool.tool());
    ASSERT_EQ(req.size(), 16u);
    EXPECT_EQ(req[1], CMD_GETPARAMS);
    EXPECT_EQ(LoadBe32(req.data() + 12), 42u);
    if (c.err == E_CONNRESET)
    {
      EXPECT_EQ(pending(tool.fd()), c.bytes);  // the argument bytes are never read
    }
    if (c.err == E_OK)
    {
      EXPECT_EQ(argc, 2);
      EXPECT_EQ(std::string(buf, len), c.bytes);
    }
    free(buf);
  }

  CmdToolPeer tool;
  ASSERT_EQ(kovaCmdConnSendData(tool.tool(), "abc", 3), E_OK);
  ASSERT_EQ(kovaCmdConnSendData(tool.tool(), "", 0), E_OK);
  ASSERT_EQ(kovaCmdConnSendData(tool.tool(), "toolong", 7), E_OK);
  char buf[4];
  int len = 0;
  ASSERT_EQ(kovaCmdConnRecvData(tool.fd(), buf, sizeof buf, &len), E_OK);
  EXPECT_EQ(std::string(buf, len), "abc");
  EXPECT_EQ(kovaCmdConnRecvData(tool.fd(), buf, sizeof buf, &len), E_NOENT);
  EXPECT_EQ(kovaCmdConnRecvData(tool.fd(), buf, sizeof buf, &len), E_BADMSG);
  EXPECT_EQ(pending(tool.fd()), "toolong");
  Be32 huge(0x7FFFFFFF);
  ASSERT_EQ(send(tool.tool(), &huge, 4, 0), 4);
  char *data = nullptr;
  EXPECT_EQ(kovaCmdConnRecvData(tool.fd(), &data, &len), E_BADMSG);
}

}  // namespace
