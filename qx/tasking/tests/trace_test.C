// Trace records byte for byte, as the trace device receives them, and the
// trace points' level test.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "qx/tasking/Trace.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes &b, uint32_t v)
{
  unsigned char t[4];
  memcpy(t, &v, 4);
  b.insert(b.end(), t, t + 4);
}

Bytes header(uint32_t hook, uint8_t n, uint8_t pos, uint16_t strLen)
{
  Bytes b;
  put32(b, hook);
  b.push_back(n);
  b.push_back(pos);
  unsigned char t[2];
  memcpy(t, &strLen, 2);
  b.insert(b.end(), t, t + 2);
  return b;
}

void putStr(Bytes &b, const std::string &s, size_t area)
{
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), area - s.size(), 0);
}

class TraceRecords : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    TraceDevHandle = p[1];
  }
  void TearDown() override
  {
    TraceDevHandle = -1;
    close(p[0]);
    close(p[1]);
    memset(PrivateTraceFlagsArray, 0, sizeof(PrivateTraceFlagsArray));
  }
  // Everything written since the last call.
  Bytes written()
  {
    Bytes out;
    unsigned char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;)
      out.insert(out.end(), buf, buf + n);
    return out;
  }
  int p[2];
};

constexpr uint32_t H = 0x30804012;

// _STrace with the words 1..n and no string.
template <size_t... I>
void numberedWords(std::index_sequence<I...>)
{
  _STrace(H, sizeof...(I), 250, static_cast<unsigned>(I + 1)...);
}

template <size_t... I>
void wordsAndDouble(std::index_sequence<I...>)
{
  _STrace(H, sizeof...(I), 251, ((void)I, 0u)..., 1.0);
}

TEST_F(TraceRecords, WordsAndOneString)
{
  _STrace(H, 2, 1, 0xA1u, "xyz", 0xB2u);
  Bytes e = header(H, 2, 1, 4);
  put32(e, 0xA1);
  putStr(e, "xyz", 4);
  put32(e, 0xB2);
  EXPECT_EQ(written(), e);

  _STrace(H, 0, 0, "");
  e = header(H, 0, 0, 4);
  putStr(e, "", 4);
  EXPECT_EQ(written(), e);

  _STrace(H, 2, 0, "abcd", 1u, 2u);  // 5 bytes with the NUL: area 8
  e = header(H, 2, 0, 8);
  putStr(e, "abcd", 8);
  put32(e, 1);
  put32(e, 2);
  EXPECT_EQ(written(), e);

  _STrace(H, 2, 2, 1u, 2u, nullptr);  // a null string records as empty
  e = header(H, 2, 2, 4);
  put32(e, 1);
  put32(e, 2);
  putStr(e, "", 4);
  EXPECT_EQ(written(), e);
}

TEST_F(TraceRecords, WordsOnlyAndDouble)
{
  _STrace(H, 3, 250, 1u, 2u, 3u);
  Bytes e = header(H, 3, 250, 0);
  put32(e, 1);
  put32(e, 2);
  put32(e, 3);
  EXPECT_EQ(written(), e);

  _STrace(H, 1, 251, 7u, 2.5);
  e = header(H, 1, 251, 0);
  put32(e, 7);
  double d = 2.5;
  unsigned char t[8];
  memcpy(t, &d, 8);
  e.insert(e.end(), t, t + 8);
  EXPECT_EQ(written(), e);
  EXPECT_EQ(e.size(), 20u);
}

TEST_F(TraceRecords, TwentyWordsAtMostWithoutAString)
{
  numberedWords(std::make_index_sequence<20>());
  Bytes got = written();
  ASSERT_EQ(got.size(), 88u);
  uint32_t last;
  memcpy(&last, &got[84], 4);
  EXPECT_EQ(last, 20u);

  testing::internal::CaptureStdout();
  numberedWords(std::make_index_sequence<21>());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "_STrace: too many arguments (hook 30804012)\n");
  EXPECT_TRUE(written().empty());
}

TEST_F(TraceRecords, LongStringsAreCutToFit)
{
  std::string s(600, 's');
  _STrace(H, 5, 2, 1u, 2u, s.c_str(), 3u, 4u, 5u);
  Bytes got = written();
  ASSERT_EQ(got.size(), 512u);
  Bytes e = header(H, 5, 2, 484);
  put32(e, 1);
  put32(e, 2);
  putStr(e, s.substr(0, 480), 484);
  put32(e, 3);
  put32(e, 4);
  put32(e, 5);
  EXPECT_EQ(got, e);

  _XTrace(H, "%s", s.c_str());
  e = header(H, 0, 252, 504);
  putStr(e, s.substr(0, 503), 504);
  EXPECT_EQ(written(), e);

  _XTrace(H, "n=%d", 42);
  e = header(H, 0, 252, 8);
  putStr(e, "n=42", 8);
  EXPECT_EQ(written(), e);
}

TEST_F(TraceRecords, RecordOverTheLimitIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 125 words and a double: 8 + 500 + 8 bytes.
  auto tooMany = [] { wordsAndDouble(std::make_index_sequence<125>()); };
  EXPECT_DEATH(tooMany(), "trRecLen <= 512");
  EXPECT_TRUE(written().empty());
}

TEST_F(TraceRecords, DroppedWhenTheDeviceIsClosedOrFull)
{
  TraceDevHandle = -1;
  errno = 0;
  _STrace(H, 1, 250, 1u);
  EXPECT_EQ(errno, 0);
  TraceDevHandle = p[1];
  EXPECT_TRUE(written().empty());

  // A full device: records are dropped and counted, the caller goes on.
  std::string s(400, 'f');
  uint64_t before = traceRecordsDropped();
  int written = 0;
  while (traceRecordsDropped() == before && written < 100000)
  {
    _STrace(H, 0, 0, s.c_str());
    written++;
  }
  EXPECT_EQ(traceRecordsDropped(), before + 1);
  // What got through is whole records only.
  Bytes got = this->written();
  EXPECT_EQ(got.size() % 412, 0u);
}

int evaluated = 0;
uint32_t countEval()
{
  evaluated++;
  return 1;
}

TEST_F(TraceRecords, DisabledPointsDoNotEvaluateTheirArguments)
{
  evaluated = 0;
  TRACE_S(TRACE_fs, 1, H, 1, 250, countEval());
  TRACE_X(TRACE_fs, 1, H, "%u", countEval());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(written().empty());
  // Level 0 points are always recorded.
  TRACE_S(TRACE_fs, 0, H, 1, 250, countEval());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(written().size(), 12u);

  TraceFlagsP[TRACE_fs] = 4;
  TRACE_S(TRACE_fs, 4, H, 1, 250, countEval());
  TRACE_S(TRACE_fs, 5, H, 1, 250, countEval());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(written().size(), 12u);
  TraceFlagsP[TRACE_fs] = 127;
  TRACE_X(TRACE_fs, 127, H, "%u", countEval());
  EXPECT_EQ(evaluated, 3);
}

TEST(TraceClasses, TableOfNames)
{
  int n = 0;
  while (TraceNamesP[n].name != nullptr)
    n++;
  EXPECT_EQ(n, 54);
  EXPECT_EQ(TraceNamesP[54].desc, nullptr);
  const struct
  {
    int cls;
    const char *name, *desc;
  } some[] = {
    {0, "alloc", "disk space allocation"},
    {2, "basic", "'basic' classes"},
    {14, "entryexit", "routine entry/exit"},
    {36, "user1", "Used for miscellaneous tracing and"},
    {37, "user2", "debugging purposes"},
    {49, "eventsExporter", "Events Exporter"},
    {53, "bxpmon", "bxpmon"},
  };
  for (const auto &s : some)
  {
    EXPECT_STREQ(TraceNamesP[s.cls].name, s.name);
    EXPECT_STREQ(TraceNamesP[s.cls].desc, s.desc);
  }
  EXPECT_EQ(TraceFlagsP, PrivateTraceFlagsArray);
}

TEST(TraceHooks, EntryExitAndAsyncSocketIO)
{
  cxiTraceEntry();
  cxiTraceExit();
  errno = 0;
  EXPECT_EQ(socket_aio_dequeue(), -1);
  EXPECT_EQ(errno, ENOSYS);
}

}  // namespace
