// Command-line messages, error texts and option checks, printed to the
// tool's end of a socket pair.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <thread>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/stripe/SGHooks.h"

namespace {

// Every conversion of a message default is one the record walker knows.
bool walkable(const char *format)
{
  for (const char *p = format; *p != '\0'; p++)
    if (*p == '%')
    {
      CmdConversion c;
      if (cmdParseConversion(p, false, &c) != E_OK)
        return false;
      p = c.end - 1;
    }
  return true;
}

TEST(Clem, EveryErrorTextWithItsSetAndNumber)
{
  const int errors[] = {2, 12, 30, 46, 50, 120, 202, 203, 207, 208, 212, 214, 234, 215, 217, 218, 224,
                        226, 228, 230, 236, 241, 253, 309, 323, 668, 671, 693, 695, 720, 721, 725};
  for (int e : errors)
  {
    SCOPED_TRACE(e);
    int number = 0;
    const char *text = errnoMsgDefaultText(e, &number);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(walkable(text));
    CmdToolPeer tool;
    ASSERT_EQ(printErrnoMsg(tool.fd(), e, nullptr), E_OK);
    std::vector<CmdToolPeer::Record> r = tool.records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, CMD_STDERR);
    EXPECT_EQ(r[0].set, 1);
    EXPECT_EQ(r[0].number, number);
    EXPECT_EQ(r[0].text, text);
  }
  CmdToolPeer tool;
  ASSERT_EQ(printErrnoMsg(tool.fd(), 247, nullptr), E_OK);
  ASSERT_EQ(printErrnoMsg(tool.fd(), 0, nullptr), E_OK);
  ASSERT_EQ(printErrnoMsg(-1, 2, nullptr), E_OK);
  EXPECT_EQ(tool.lines(), std::vector<std::string>{"Too many nodes in cluster (max 4096) or file system (max 4096).\n"});
  // Any other error: the tool's text of the host error.
  std::thread answerer([&] {
    CmdPrintHead h;
    ASSERT_EQ(recv(tool.tool(), &h, sizeof h, MSG_WAITALL), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.kind, CMD_STRERROR);
    EXPECT_EQ(h.number.get(), 1u);
    char rest[2];
    ASSERT_EQ(recv(tool.tool(), rest, 2, MSG_WAITALL), 2);
    CmdAnswer a;
    a.kind.set(CMD_STRERROR);
    a.error.set(0);
    a.value.set(8);
    ASSERT_EQ(send(tool.tool(), &a, sizeof a, 0), 12);
    ASSERT_EQ(send(tool.tool(), "no file", 8, 0), 8);
  });
  ASSERT_EQ(printErrnoMsg(tool.fd(), 1, nullptr), E_OK);
  answerer.join();
  EXPECT_EQ(tool.lines(), std::vector<std::string>{"no file\n"});
}

// A program without the stripe group library has none of its hooks: a
// stripe group given with a panic or a failed recovery prints as none
// (ClemPanic_test has the daemon's stripe groups).
TEST(Clem, PanicAndRecoveryMessagesWithoutTheStripeGroupHooksPrintAsForNoFileSystem)
{
  ASSERT_EQ(sgPanicReasonHookP, nullptr);
  ASSERT_EQ(sgRecoveryErrHookP, nullptr);
  int recoveryFailed = 0;
  ASSERT_NE(errnoMsgDefaultText(225, &recoveryFailed), nullptr);
  alignas(8) char notAStripeGroup[64] = {};
  auto *sgP = reinterpret_cast<StripeGroup *>(notAStripeGroup);
  CmdToolPeer tool;
  ASSERT_EQ(printErrnoMsg(tool.fd(), E_PANIC, sgP), E_OK);
  ASSERT_EQ(printErrnoMsg(tool.fd(), 225, sgP), E_OK);
  std::vector<int> numbers;
  for (const CmdToolPeer::Record &r : tool.records())
    numbers.push_back(r.number);
  EXPECT_EQ(numbers, (std::vector<int>{296, recoveryFailed}));
}

TEST(Clem, CommandLineMessages)
{
  CmdToolPeer tool;
  struct Case
  {
    Errno err;
    int number;
    std::string text;
  };
  std::vector<Case> cases;
  auto expect = [&](Errno err, int number, const std::string &text) { cases.push_back({err, number, text}); };
  expect(printCLEM(tool.fd(), CLEM_TOO_MANY_VALUES, "-n"), 267, "Too many values specified for option '-n'.\n");
  expect(printCLEM(tool.fd(), CLEM_BAD_OPTION, "-x"), 270, "Option '-x' is incorrect.\n");
  expect(printCLEM(tool.fd(), CLEM_BAD_OPTION, "x"), 271, "Misplaced or incorrect parameter 'x'.\n");
  expect(printCLEM(tool.fd(), CLEM_RANGE, "9", "-n", 1, 8), 278,
         "Value '9' for option '-n' is out of range.  Valid values are 1 through 8.\n");
  expect(printCLEM(tool.fd(), CLEM_RANGE64, "9", "-n", -(1LL << 40), 1LL << 40), 278,
         "Value '9' for option '-n' is out of range.  Valid values are -1099511627776 through 1099511627776.\n");
  expect(printCLEM(tool.fd(), CLEM_EXCEEDS, "a", 3, "b", 2), 279, "a(3) exceeds b(2).\n");
  expect(printCLEM(tool.fd(), CLEM_SEND_FAILED, 0x0100000Au, 2, nullptr), 284, "Failed to send message to node 10.0.0.1.\n");
  expect(E_OK, 304, "Specified entity, such as a disk or file system, does not exist.\n");
  expect(printCLEM(tool.fd(), CLEM_NO_FSTAB_ENTRY, "fs1"), 299,
         "The device fs1 has no corresponding entry in /etc/fstab or has an incomplete entry.\n");
  expect(printCLEM(tool.fd(), CLEM_RANGE_DOUBLE, "2.5", "-r", 0.0, 1.0), 217,
         "Value '2.5' for option '-r' is out of range.  Valid values are 0.000000 through 1.000000.\n");
  expect(printCLEM(tool.fd(), CLEM_OPT_CHOICE_ERR, "-I", "yes", "test", nullptr), 263,
         "Value for option '-I' is not valid.  Valid values are ");
  expect(E_OK, 0, "yes, ");
  expect(E_OK, 0, "test.\n");
  std::vector<CmdToolPeer::Record> r = tool.records();
  ASSERT_EQ(r.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++)
  {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].err, E_OK);
    EXPECT_EQ(r[i].set, cases[i].number == 0 ? 0 : 1);
    EXPECT_EQ(r[i].number, cases[i].number);
    EXPECT_EQ(r[i].text, cases[i].text);
  }
  for (int code = 0; code <= 33; code++)
  {
    int number = 0;
    const char *text = clemDefaultText(code, &number);
    if (text != nullptr)
    {
      EXPECT_TRUE(walkable(text)) << code;
    }
  }
}

TEST(OptionChecks, IntegersAndSuffixes)
{
  struct Case
  {
    const char *value;
    bool suffixes, range;
    Errno err;
    int out;
  } cases[] = {
    {"2147483647", false, true, E_OK, 2147483647},
    {"2147483648", false, true, 34, 0},
    {"2147483648", false, false, 22, 0},
    {"-2147483648", false, true, 34, 0},
    {"-2147483648", false, false, 22, 0},
    {"-2147483647", false, false, E_OK, -2147483647},
    {"4K", true, false, E_OK, 4096},
    {"4K", false, false, 22, 0},
    {"2m", true, false, E_OK, 2097152},
    {"2G", true, true, 34, 0},
    {"K", true, false, 22, 0},
    {"", false, false, 22, 0},
    {"-0", false, false, 22, 0},
    {"+0", false, false, E_OK, 0},
    {"12a", false, false, 22, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.value) + (c.suffixes ? " suffixes" : "") + (c.range ? " range" : ""));
    int out = -7;
    EXPECT_EQ(validate_and_cvt_int(-1, "-n", c.value, &out, c.suffixes, c.range, -2147483647, INT_MAX, 0), c.err);
    EXPECT_EQ(out, c.err == E_OK ? c.out : -7);
  }
  int kept = 5;
  EXPECT_EQ(validate_and_cvt_int(-1, "-n", "100", &kept, 0, 1, 0, 99, 0), 34);  // above max
  EXPECT_EQ(kept, 5);
  long long v = 0;
  EXPECT_EQ(validate_and_cvt_int64(-1, "-n", "9223372036854775807", &v, 0, 1, 0, LLONG_MAX, 0), E_OK);
  EXPECT_EQ(v, LLONG_MAX);
  EXPECT_EQ(validate_and_cvt_int64(-1, "-n", "9223372036854775808", &v, 0, 1, 0, LLONG_MAX, 0), 34);
  EXPECT_EQ(validate_and_cvt_int64(-1, "-n", "8589934592G", &v, 1, 1, 0, LLONG_MAX, 0), 34);
  EXPECT_EQ(validate_and_cvt_int64(-1, "-n", "8589934591G", &v, 1, 1, 0, LLONG_MAX, 0), E_OK);

  CmdToolPeer tool;
  int out = 0;
  EXPECT_EQ(validate_and_cvt_int(tool.fd(), "-n", "x", &out, 0, 0, 0, 0, 1), 22);
  EXPECT_EQ(validate_and_cvt_int(tool.fd(), "-n", "9", &out, 0, 1, 1, 8, 1), 34);
  EXPECT_EQ(tool.lines(), (std::vector<std::string>{"Value 'x' for option '-n' is incorrect.\n",
                                                    "Value '9' for option '-n' is out of range.  Valid values are 1 through 8.\n"}));
}

int usageCalls;
void usage(int, const char *)
{
  usageCalls++;
}

TEST(OptionChecks, DuplicatesChoicesAndLists)
{
  CmdToolPeer tool;
  unsigned seen = 0;
  usageCalls = 0;
  EXPECT_EQ(dup_opt_chk(tool.fd(), &seen, "-F", usage, "qxcrfs", 1), 22);
  EXPECT_EQ(usageCalls, 1);
  EXPECT_EQ(dup_opt_chk(tool.fd(), &seen, "-F", usage, "qxcrfs", 2), 22);
  EXPECT_EQ(usageCalls, 2);
  unsigned other = 0;
  EXPECT_EQ(dup_opt_chk(tool.fd(), &other, "-v", usage, "qxcrfs", -1), E_OK);
  EXPECT_EQ(tool.lines(), (std::vector<std::string>{"Required value for option '-F' is missing.\n",
                                                    "Option '-F' specified more than once.\n"}));

  int index = 7;
  EXPECT_EQ(validate_and_cvt_str_choice(tool.fd(), nullptr, "B", &index, "a", "b", "c", nullptr), E_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(validate_and_cvt_str_choice(tool.fd(), nullptr, "d", &index, "a", "b", "c", nullptr), 22);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(tool.text(), "Keyword 'd' is incorrect.  Valid values are a, b, c.\n");

  struct Case
  {
    std::string text;
    Errno err;
    std::vector<std::string> elems;
  } cases[] = {
    {"a::b:c", E_OK, {"a:b", "c"}},
    {"a", E_OK, {"a"}},
    {"a:", 22, {}},
    {":a", 22, {}},
    {"", 22, {}},
    {"a::", E_OK, {"a:"}},
    {std::string(1022, 'x').append(":y"), E_OK, {std::string(1022, 'x'), "y"}},
    {std::string(1023, 'x'), 86, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text.substr(0, 20));
    StringList *list = reinterpret_cast<StringList *>(1);
    EXPECT_EQ(ParseStringToList(c.text.c_str(), ':', &list), c.err);
    std::vector<std::string> got;
    for (StringList *e = list; c.err == E_OK && e != nullptr; e = e->next)
    {
      EXPECT_EQ(e->length, strlen(e->text));
      got.push_back(e->text);
    }
    EXPECT_EQ(got, c.elems);
    if (c.err == E_OK)
      StringList::freeList(list);
    else
      EXPECT_EQ(list, nullptr);
  }
}

}  // namespace
