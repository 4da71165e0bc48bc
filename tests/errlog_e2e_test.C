// The module's error log and assertions: messages 10 and 19 become the
// daemon's error-log entries (mbtestd, the daemon's side of the mailboxes),
// and a kernel assertion asks the daemon to die and then halts the node
// (against the test client's minimal daemon side, which takes the request
// to die as the daemon will).
#include <gtest/gtest.h>

#include <time.h>

#include <regex>

#include "tests/support/MbDaemonTest.h"

namespace {

class ErrLogTest : public MbDaemonTest
{
 protected:
  ErrLogTest() : MbDaemonTest("elog") {}

  // The test daemon with class-4 records big enough for message 19.
  void startLogDaemon(int seconds) { startDaemon(2, seconds, 1088); }
  bool daemonSaid(const std::string &line) const
  {
    return daemonOut.find(line + "\n") != std::string::npos;
  }
};

// With the daemon's own start-up, which makes its segment.
class ErrLogDaemonTest : public MbDaemonTest
{
 protected:
  ErrLogDaemonTest() : MbDaemonTest("elogd", false) {}
  bool daemonSaid(const std::string &line) const
  {
    return daemonOut.find(line + "\n") != std::string::npos;
  }
};

std::string seq(char first, int n)
{
  std::string s;
  for (int i = 0; i < n; i++)
    s += static_cast<char>(first + i % 26);
  return s;
}

TEST_F(ErrLogDaemonTest, KernelEntriesReachTheDaemonsLog)
{
  startMbTestd();
  std::string path = "/" + seq('a', 39);  // 40 characters
  std::string data = seq('A', 300);
  EXPECT_EQ(hook("elog gen " + path + " 12 3 -4 0xFF000007 " + data + " x==y"), "ok rc 0\n");
  EXPECT_EQ(hook("elog gen short.C 1 0 0 0 - -"), "ok rc 0\n");
  EXPECT_EQ(hook("elog spec 0x1AE6D59C %8s%24s%64s ab 12:00 /dev/sdb"), "ok rc 0\n");
  std::string sense;
  for (int i = 0; i < 156; i++)
  {
    char b[3];
    snprintf(b, sizeof b, "%02x", i);
    sense += b;
  }
  EXPECT_EQ(hook("elog spec 0x94B1F045 %d%64s%156h 214 vol " + sense), "ok rc 0\n");
  EXPECT_EQ(hook("elog spec 0x12345678 %s x"), "ok rc 0\n");
  stopMbTestd();

  std::string tag = "Tag=-16777209";  // 0xFF000007: made by the kernel
  EXPECT_TRUE(daemonSaid("syslog: mbtestd: Error=BRIX_GENERIC, ID=0x30D9195E, " + tag)) << daemonOut;
  EXPECT_TRUE(daemonSaid("syslog: Generic error in " + path.substr(8) + " line 12  retCode 3, reasonCode -4"));
  EXPECT_TRUE(daemonSaid("syslog: " + tag + "   x==y"));
  EXPECT_TRUE(daemonSaid("syslog: " + tag + "   " + data.substr(0, 226)));
  EXPECT_TRUE(daemonSaid("syslog: Generic error in short.C line 1  retCode 0, reasonCode 0"));
  EXPECT_TRUE(daemonSaid("syslog: Error=BRIX_LONGDISKIO, ID=0x1AE6D59C, Tag=0:   Unusually long "
                         "disk I/O warning. command ab      . time 12:00" + std::string(19, ' ') +
                         ". device /dev/sdb" + std::string(56, ' ') + "."));
  EXPECT_TRUE(daemonSaid("syslog: Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=0:   Invalid disk data "
                         "structure.  Error code 214.   Volume vol" + std::string(61, ' ') +
                         ". Sense Data "));
  EXPECT_TRUE(daemonSaid("syslog: Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=0:    00 01 02 03 04 05 06 07 "));
  EXPECT_TRUE(daemonSaid("syslog: Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=0:    98 99 9A 9B "));
  EXPECT_TRUE(daemonSaid("syslog: Error=BRIX_UNKNOWN, ID=0x12345678, Tag=0:   Error: Unknown error ID"));
  // Two generic entries, two further-information entries, three specific.
  EXPECT_TRUE(daemonSaid("elog written=7 refused=0"));

  // Once the daemon is gone, nothing can be logged.
  EXPECT_EQ(hook("elog gen f.C 1 0 0 0 - -"), "ok rc 307\n");
}

TEST_F(ErrLogTest, KernelTagsCountOnFromTheClock)
{
  time_t before = time(nullptr);
  unsigned first = std::stoul(hook("elog tag").substr(3), nullptr, 16);
  time_t after = time(nullptr);
  unsigned second = std::stoul(hook("elog tag").substr(3), nullptr, 16);
  EXPECT_EQ(first >> 24, 0xFFu);
  unsigned low = first & 0xFFFFFF;
  EXPECT_TRUE(low == ((before & 0xFFFFFF) + 1) || low == ((after & 0xFFFFFF) + 1)) << std::hex << first;
  EXPECT_EQ(second, first + 1);
}

TEST_F(ErrLogTest, KernelAssertionStopsTheNode)
{
  startLogDaemon(60);
  // Two threads fail at once; only the first asks the daemon to die.
  std::string a = node->admin("hookbg kassert qx/kernext/someFile 321 p==q").out;
  std::string b = node->admin("hookbg kassert qx/kernext/other 9 r==s").out;
  ASSERT_EQ(a.rfind("ok ", 0), 0u) << a;
  ASSERT_EQ(b.rfind("ok ", 0), 0u) << b;
  daemon.join();  // the daemon fails its own assertion
  std::regex asked("daemon-to-die from thread [0-9]+\n");
  auto n = std::distance(std::sregex_iterator(daemonOut.begin(), daemonOut.end(), asked),
                         std::sregex_iterator());
  EXPECT_EQ(n, 1) << daemonOut;
  EXPECT_TRUE(std::regex_search(
    daemonOut, std::regex("syslog: Tag=[0-9]+   threadId [0-9]+ Failure at line (321 in file "
                          "qx/kernext/someFile|9 in file qx/kernext/other) rc 0 reason 0 data \n")))
    << daemonOut;
  EXPECT_TRUE(std::regex_search(daemonOut, std::regex("syslog: Tag=[0-9]+   kernel requested to die\n")));
  EXPECT_NE(daemonOut.find("Assertion `"), std::string::npos);

  // Ten seconds later the host panics.
  EXPECT_TRUE(eventually([&] { return !node->hostAnswers(); }));
  std::string log = node->hostLog();
  EXPECT_NE(log.find("Kova logAssertFailed: p==q file qx/kernext/someFile line 321\n"), std::string::npos)
    << log;
  EXPECT_NE(log.find("Kova logAssertFailed: r==s file qx/kernext/other line 9\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
    log, std::regex("PANIC: (someFile:321:0:0:[0-9A-F]{8,16}::p==q|other:9:0:0:[0-9A-F]{8,16}::r==s)\n")))
    << log;
}

TEST_F(ErrLogTest, FloatToUnsignedConversionPanics)
{
  hook("uitrunc");
  EXPECT_TRUE(eventually([&] { return !node->hostAnswers(); }));
  EXPECT_NE(node->hostLog().find("PANIC: Unsigned int from double conversion routine called"),
            std::string::npos);
}

}  // namespace
