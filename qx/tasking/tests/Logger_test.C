#include "qx/tasking/Logger.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/MBELogParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Traceback.h"
#include "tests/support/Eventually.h"

namespace {

std::vector<std::string> lines;
bool loseLines = false;
bool usr1BlockedInWrite = true;

int captureLine(int level, const char *line)
{
  EXPECT_EQ(level, LOG_ERR);
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  usr1BlockedInWrite = usr1BlockedInWrite && sigismember(&cur, SIGUSR1);
  lines.push_back(line);
  return loseLines ? 1 : 0;
}

// Death tests read the lines on standard error.
int lineToStderr(int, const char *line)
{
  fprintf(stderr, "syslog: %s\n", line);
  return 0;
}

void noOpen(const char *, int, int) {}

std::string blanks(int n)
{
  return std::string(n, ' ');
}

// Raw storage: the root record's pools and locks are set up in place by
// their owners, never by a constructor.
alignas(SharedSeg) static unsigned char loggerSegMem[sizeof(SharedSeg)];

class LoggerTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    lines.clear();
    loseLines = false;
    usr1BlockedInWrite = true;
    syslogOpenP = noOpen;
    syslogWriteP = captureLine;
    memset(loggerSegMem, 0, sizeof loggerSegMem);
    seg.errLogEnabled = 1;
    strcpy(seg.programName, "brixd");
    SharedSegmentBase = reinterpret_cast<char *>(&seg);
    SharedSegmentValid = 1;
    AssertOnStructureError = 0;
    clearDumpBanner();
  }
  void TearDown() override
  {
    SharedSegmentValid = 0;
    SharedSegmentBase = nullptr;
  }

  static SharedSeg &seg;
};
SharedSeg &LoggerTest::seg = *reinterpret_cast<SharedSeg *>(loggerSegMem);

TEST_F(LoggerTest, GenericEntryWithItsTexts)
{
  EXPECT_EQ(logGenIF(0, "src/Foo.C", 12, 3, -4, "a\nb", "x > 0", 7), 0);
  std::vector<std::string> want = {
    "brixd: Error=BRIX_GENERIC, ID=0x30D9195E, Tag=7",
    "Generic error in src/Foo.C line 12  retCode 3, reasonCode -4",
    "Tag=7   x > 0",
    "Tag=7   a",
    "Tag=7   b",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(seg.errLogWritten, 3);
  EXPECT_EQ(seg.errLogRefused, 0);
  EXPECT_TRUE(usr1BlockedInWrite);

  // Until the segment enables the log, generic entries are only traced.
  lines.clear();
  seg.errLogEnabled = 0;
  EXPECT_EQ(logGenIF(0, "f", 1, 0, 0, "t", nullptr, 7), 0);
  SharedSegmentValid = 0;
  EXPECT_EQ(logGenIF(0, "f", 1, 0, 0, "t", nullptr, 7), 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LoggerTest, FurtherInformationIsOneLinePerLine)
{
  for (const char *text : {"a\nb", "\na\nb", "a\nb\n"})
  {
    lines.clear();
    EXPECT_EQ(logMoreInfo(7, text), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"Tag=7   a", "Tag=7   b"})) << text;
  }
}

TEST_F(LoggerTest, ShutdownAndTracebackEntries)
{
  seg.programName[0] = '\0';
  EXPECT_EQ(logShutdownIF(0, "Main.C", 80, E_NOMEM, 9, 5), 0);
  EXPECT_EQ(logTraceback(6), 0);
  std::vector<std::string> want = {
    ": Error=BRIX_ABNORMAL_SHUTDOWN, ID=0x1FB9260D, Tag=5",
    "Shutting down abnormally due to error in Main.C line 80  retCode 12, reasonCode 9",
    ": Error=BRIX_TRACEBACK, ID=0x144C1DCE, Tag=6",
    "LogTraceback() called. Not currently implemented in Linux\n",
  };
  EXPECT_EQ(lines, want);
  cxiErrorLogEntry_t e = {};
  e.kind = 9;
  EXPECT_EQ(LogError(0, &e), -1);
  EXPECT_EQ(lines.size(), want.size());
}

TEST_F(LoggerTest, SpecificEntriesExpandTheIdsOwnFormat)
{
  unsigned char sense[156];
  for (int i = 0; i < 156; i++)
    sense[i] = static_cast<unsigned char>(i);

  LOGSPECIFIC(0, BRIX_SYSTEM_UNMOUNT, 5, "ignored", 22, "abcdefghij");
  LOGSPECIFIC(0, BRIX_LONGDISKIO, 5, "", "readwrite123", "t", "d");
  LOGSPECIFIC(0, 0x12345678, 5, "%s", "never read");
  LOGSPECIFIC(0, BRIX_FSSTRUCT, 5, "", 214, "vol", sense);
  std::string head = "Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=5:   ";
  std::vector<std::string> want = {
    "Error=BRIX_SYSTEM_UNMOUNT, ID=0xC954F85D, Tag=5:   Unrecoverable file system operation "
    "error.  Status code 22.   Volume abcdefghij" + blanks(54),
    // %24s and %64s pad; %8s cuts.
    "Error=BRIX_LONGDISKIO, ID=0x1AE6D59C, Tag=5:   Unusually long disk I/O warning. command "
    "readwrit. time t" + blanks(23) + ". device d" + blanks(63) + ".",
    "Error=BRIX_UNKNOWN, ID=0x12345678, Tag=5:   Error: Unknown error ID",
    head + "Invalid disk data structure.  Error code 214.   Volume vol" + blanks(61) +
      ". Sense Data ",
  };
  // The sense data: 8 bytes a line, each line beginning with a blank.
  for (int i = 0; i < 156; i += 8)
  {
    std::string l = " ";
    for (int k = i; k < i + 8 && k < 156; k++)
    {
      char b[4];
      snprintf(b, sizeof b, "%02X ", k);
      l += b;
    }
    want.push_back(head + l);
  }
  EXPECT_EQ(lines, want);
  EXPECT_EQ(seg.errLogWritten, 4);
}

TEST_F(LoggerTest, SpecificTextsStopAt1023Characters)
{
  std::string reason(2000, 'r');
  LOGSPECIFIC(0, BRIX_ENVIRON, 1, "", 7, reason.c_str());
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix = "Error=BRIX_ENVIRON, ID=0xE699CB8A, Tag=1:   ";
  EXPECT_EQ(lines[0], prefix + "Reason Code 7,  " + reason.substr(0, 1023 - 16));

  // A number that does not fit ends the text where it would start.
  lines.clear();
  std::string vol(990, 'v');
  LOGSPECIFIC(0, BRIX_DISKFAIL, 1, "", vol.c_str(), 123456789, "pv");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error=BRIX_DISKFAIL, ID=0x9C6C05FA, Tag=1:   Disk failure.  Volume " +
                        vol + ". rc = ");
}

// The file system check's own thread is exempt (fsckThread_test).
TEST_F(LoggerTest, StructureErrorsAssertWhenAsked)
{
  AssertOnStructureError = 1;
  unsigned char sense[156] = {};
  EXPECT_DEATH(LOGSPECIFIC(0, BRIX_FSSTRUCT, 1, "", 1, "v", sense),
               "Assert on Structure Error");
  AssertOnStructureError = 0;
  EXPECT_EQ(LOGSPECIFIC(0, BRIX_FSSTRUCT, 1, "", 1, "v", sense), 0);
}

// Message-10 and message-19 records as the module fills them, or worse.
class KernelEntryTest : public LoggerTest
{
 protected:
  // The records as mailbox memory holds them: zeroed bytes, not objects
  // built by a constructor (the reply condition variable in their header
  // is set up in place by the mailbox's owner).
  alignas(MBELogGenParms) unsigned char genBytes[sizeof(MBELogGenParms)] = {};
  alignas(MBELogSpecParms) unsigned char specBytes[sizeof(MBELogSpecParms)] = {};
  MBELogGenParms &gen = *reinterpret_cast<MBELogGenParms *>(genBytes);
  MBELogSpecParms &spec = *reinterpret_cast<MBELogSpecParms *>(specBytes);

  void packInt(int32_t v)
  {
    memcpy(spec.data + spec.dataLen, &v, 4);
    spec.dataLen += 4;
  }
  void packField(const std::string &bytes, int width)
  {
    std::string f = bytes;
    f.resize(width, ' ');
    memcpy(spec.data + spec.dataLen, f.data(), width);
    spec.dataLen += width;
  }
};

TEST_F(KernelEntryTest, GenericRecordWithFieldsThatFillTheirRoom)
{
  gen.hdr.msgType = MB_ELOG_GEN;
  memset(gen.fileName, 'f', sizeof gen.fileName);
  memset(gen.text, 'a', sizeof gen.text);
  memset(gen.text2, 'b', sizeof gen.text2);
  gen.line = 40;
  gen.retCode = 1;
  gen.reasonCode = 2;
  gen.tag = 0xFF000009;
  gen.reply = E_IO;
  HandleELogGenMB(&gen.hdr);
  std::vector<std::string> want = {
    "brixd: Error=BRIX_GENERIC, ID=0x30D9195E, Tag=-16777207",
    "Generic error in " + std::string(36, 'f') + " line 40  retCode 1, reasonCode 2",
    "Tag=-16777207   " + std::string(229, 'b'),
    "Tag=-16777207   " + std::string(227, 'a'),
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(gen.reply, E_OK);

  // Empty texts are none; a lost line is a refused entry.
  lines.clear();
  gen.text[0] = gen.text2[0] = '\0';
  loseLines = true;
  HandleELogGenMB(&gen.hdr);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(gen.reply, E_IO);
  EXPECT_EQ(seg.errLogRefused, 1);
}

TEST_F(KernelEntryTest, SpecificRecordPackedArguments)
{
  spec.hdr.msgType = MB_ELOG_SPEC;
  spec.errorId = BRIX_FSSTRUCT;
  spec.tag = 3;
  packInt(214);
  packField("vol", 64);
  for (int i = 0; i < 156; i++)
    spec.data[spec.dataLen++] = static_cast<unsigned char>(i);
  spec.reply = E_IO;
  HandleELogSpecMB(&spec.hdr);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=3:   Invalid disk data structure.  "
                      "Error code 214.   Volume vol" + blanks(61) + ". Sense Data ");
  EXPECT_EQ(lines[20], "Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=3:    98 99 9A 9B ");
  EXPECT_EQ(spec.reply, E_OK);
  EXPECT_EQ(seg.errLogWritten, 1);

  loseLines = true;
  HandleELogSpecMB(&spec.hdr);
  EXPECT_EQ(spec.reply, E_IO);
  EXPECT_EQ(seg.errLogRefused, 1);
}

TEST_F(KernelEntryTest, SpecificRecordsAreReadWithinTheirData)
{
  std::string head = "Error=BRIX_SYSTEM_WARNING, ID=0x4DC797C6, Tag=0:   ";
  spec.errorId = BRIX_SYSTEM_WARNING;  // "... Volume %s. Reason: %s": 64 bytes each
  struct
  {
    int32_t dataLen;
    std::string want;
  } cases[] = {
    {128, "File system warning. Volume " + std::string(64, 'v') + ". Reason: " +
            std::string(64, 'r')},
    {127, "File system warning. Volume " + std::string(64, 'v') + ". Reason: "},
    {-5, "File system warning. Volume "},
    // Beyond the record's data: only its 1024 bytes are read.
    {100000, "File system warning. Volume " + std::string(64, 'v') + ". Reason: " +
               std::string(64, 'r')},
  };
  memset(spec.data, 'x', sizeof spec.data);
  memset(spec.data, 'v', 64);
  memset(spec.data + 64, 'r', 64);
  for (auto &c : cases)
  {
    lines.clear();
    spec.dataLen = c.dataLen;
    HandleELogSpecMB(&spec.hdr);
    ASSERT_EQ(lines.size(), 1u) << c.dataLen;
    EXPECT_EQ(lines[0], head + c.want) << c.dataLen;
  }

  // A NUL in a string field ends the text there.
  lines.clear();
  spec.data[10] = '\0';
  spec.dataLen = 128;
  HandleELogSpecMB(&spec.hdr);
  EXPECT_EQ(lines, std::vector<std::string>{head + "File system warning. Volume vvvvvvvvvv"});
}

TEST_F(KernelEntryTest, StructureErrorFromTheKernelAsserts)
{
  AssertOnStructureError = 1;
  spec.errorId = BRIX_FSSTRUCT;
  EXPECT_DEATH(HandleELogSpecMB(&spec.hdr), "Assert on Structure Error, called from the kernel");
}

TEST_F(LoggerTest, TagsAreTwentyFourBitsAndWrap)
{
  unsigned t = logGetTag();
  unsigned prev = t;
  for (long i = 0; i <= 0x1000000; i++)
  {
    t = logGetTag();
    ASSERT_LE(t, 0xFFFFFFu);
    if (prev == 0xFFFFFF)
    {
      EXPECT_EQ(t, 0u);
      return;
    }
    ASSERT_EQ(t, prev + 1);
    prev = t;
  }
  FAIL() << "never reached 0xFFFFFF";
}

TEST_F(LoggerTest, FirstTagFollowsTheClockAndTheLogOpensOnceAsBrix)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: no tag taken, the log not open.
  EXPECT_EXIT(
    {
      static std::vector<std::string> opens;
      syslogOpenP = [](const char *ident, int option, int facility) {
        opens.push_back(std::string(ident) + " " + std::to_string(option) + " " +
                        std::to_string(facility));
      };
      // The clock the tag is taken from: time() reads a coarser one that
      // may still show the second before.
      uint32_t before = HiResTime::now().tv_sec;
      unsigned tag = logGetTag();
      uint32_t after = HiResTime::now().tv_sec;
      bool ok = tag == ((before + 1) & 0xFFFFFF) || tag == ((after + 1) & 0xFFFFFF);
      ok = ok && logGetTag() == ((tag + 1) & 0xFFFFFF);
      logMoreInfo(1, "x");
      logMoreInfo(1, "y");
      ok = ok && opens == std::vector<std::string>{"brix 0 0"};
      exit(ok ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, DumpBannerTakesTheFirstFatalReport)
{
  logGenIF(0, "a.C", 1, 1, 1, "t", "e", 1);
  EXPECT_STREQ(DumpBanner, "");
  logGenIF(ELOG_FLAG_FATAL, "b.C", 2, 3, 0, "detail", "x == 1", 0);
  logGenIF(ELOG_FLAG_FATAL, "c.C", 3, 0, 0, "other", "y", 0);
  EXPECT_STREQ(DumpBanner, "\nFailure at line 2 in file b.C\n  return code 3, reason code 0\n"
                           "x == 1\ndetail\n");
  // A fatal report takes a fresh tag for all its lines.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4].rfind("brixd: Error=BRIX_GENERIC, ID=0x30D9195E, Tag=", 0), 0u);
  EXPECT_NE(lines[4], "brixd: Error=BRIX_GENERIC, ID=0x30D9195E, Tag=0");

  clearDumpBanner();
  logGenIF(ELOG_FLAG_FATAL, "d.C", 4, 0, 0, nullptr, "z", 0);
  EXPECT_STREQ(DumpBanner, "\nFailure at line 4 in file d.C\nz\n");
}

std::string alphabet(int n)
{
  std::string s;
  for (int i = 0; i < n; i++)
    s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(LoggerTest, AssertionMessages)
{
  syslogWriteP = lineToStderr;
  std::string expr = alphabet(300);
  // No detail: the whole expression, also as the entry's further information.
  EXPECT_DEATH(logAssertFailed(2, "dir/File.C", 77, 0, 0, 0, nullptr, expr.c_str()),
               "syslog: Generic error in dir/File.C line 77  retCode 0, reasonCode 0\n"
               "syslog: Tag=[0-9]+   " + expr + "\n.*Assertion `" + expr + "' failed");
  // With a detail: the last 226 characters of each, each with a newline.
  std::string detail = alphabet(500);
  std::string msg = expr.substr(300 - 226) + "\n" + detail.substr(500 - 226) + "\n";
  EXPECT_DEATH(logAssertFailed(2, "f.C", 1, 0, 0, 0, detail.c_str(), expr.c_str()),
               "Assertion `" + msg + "' failed");
}

TEST_F(LoggerTest, AssertionDataIsCut)
{
  std::string big(1000, 'd');
  EXPECT_EQ(strlen(logAssertData("%s", big.c_str())), 451u);
  EXPECT_STREQ(logAssertData("n=%d s=%s", 5, "x"), "n=5 s=x");
}

int shutdownLines = 0;
int preCleans = 0;

// The ending parks the other threads and then runs no exit handlers, so
// the counts are shown as each shutdown entry is written.
int countShutdowns(int, const char *line)
{
  if (strstr(line, "BRIX_ABNORMAL_SHUTDOWN") != nullptr)
    fprintf(stderr, "clean-ups: %d, shutdown entries: %d\n", preCleans, ++shutdownLines);
  return 0;
}

TEST_F(LoggerTest, OnlyTheFirstShutdownEnds)
{
  EXPECT_EXIT(
    {
      syslogWriteP = countShutdowns;
      // The first caller waits in its clean-up until the second has come in.
      preCleanHookP = [](unsigned) {
        __atomic_add_fetch(&preCleans, 1, __ATOMIC_SEQ_CST);
        eventually([] { return __atomic_load_n(&logShutdownEntered, __ATOMIC_SEQ_CST) >= 2; });
      };
      std::thread a([] { logShutdownCalled(2, "A.C", 1, E_NOMEM, 0, 0); });
      std::thread b([] { logShutdownCalled(2, "B.C", 2, E_NOMEM, 0, 0); });
      a.join();
      b.join();
    },
    ::testing::ExitedWithCode(116),
    "Cannot allocate memory\nThe brix daemon is shutting down abnormally.\n"
    "clean-ups: 1, shutdown entries: 1\n");
}

}  // namespace
