// The events exporter's parts that need no daemon: a client's bounded
// queue, the framing of request lines, the interpreter's answers and its
// reading of a histogram's cuts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/BxpmonRanges.h"
#include "qx/pmon/DiskFSFilters.h"
#include "qx/pmon/EECommand.h"
#include "qx/pmon/exporter/EECollList.h"
#include "qx/pmon/exporter/EEListener.h"
#include "qx/pmon/exporter/EERequestCache.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"

namespace {

std::vector<std::string> lines(EEReply &r)
{
  std::vector<std::string> v;
  for (StrLLItem *p = r.first(); p != nullptr; p = p->next())
    v.emplace_back(p->text());
  return v;
}

std::vector<std::string> respond(const char *line, int type = eeNamedSocket)
{
  EEReply r;
  EXPECT_EQ(eeFrameResponse(type, nullptr, line, &r), E_OK);
  return lines(r);
}

std::vector<std::string> drain(EECollList &q)
{
  std::vector<std::string> v;
  char buf[64];
  while (char *p = q.take(buf, sizeof buf))
  {
    v.emplace_back(p);
    if (p != buf)
      free(p);
  }
  return v;
}

void queue(EECollList &q, const char *text)
{
  StrLLItem *p = StrLLItem::strdup(text);
  ASSERT_NE(p, nullptr);
  (void)q.append(p, p, 1, strlen(text) + 1);
}

TEST(EECollList, LossesAreReportedFirstOncePerLoss)
{
  EECollList q(22, 3);  // small bounds: two lines of 11 bytes
  queue(q, "_event_ a\n");
  queue(q, "_event_ b\n");     // full now
  queue(q, "_event_ c\n");     // lost
  queue(q, "_event_ d\n");     // lost
  q.noteMallocFailure();
  EXPECT_EQ(q.overflowsTotal(), 2u);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"_event_ exception _type_ mallocfailure\n",
                                                "_event_ exception _type_ bufferoverflow\n",
                                                "_event_ exception _type_ bufferoverflow\n", "_event_ a\n",
                                                "_event_ b\n"}));
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.lines(), 0);
  queue(q, "_event_ e\n");  // room again
  EXPECT_EQ(drain(q), std::vector<std::string>{"_event_ e\n"});
}

TEST(EECollList, LineLimitAndLongLines)
{
  EECollList q(1000, 2);
  queue(q, "1\n");
  queue(q, "2\n");
  queue(q, "3\n");
  std::string longLine(200, 'x');
  EECollList big;
  queue(big, longLine.c_str());  // longer than the taker's buffer
  EXPECT_EQ(drain(q), (std::vector<std::string>{"_event_ exception _type_ bufferoverflow\n", "1\n", "2\n"}));
  EXPECT_EQ(drain(big), std::vector<std::string>{longLine});
}

TEST(EECollList, AChainIsQueuedOrLostWhole)
{
  EECollList q(30, 10);
  EEReply r;
  ASSERT_EQ(r.add("_response_ begin x\n"), E_OK);
  ASSERT_EQ(r.add("_response_ end\n"), E_OK);
  size_t bytes = r.bytes();
  StrLLItem *lastP = r.last();
  int n = r.lines();
  EXPECT_FALSE(q.append(r.release(), lastP, n, bytes));  // 35 bytes > 30
  EXPECT_EQ(drain(q), std::vector<std::string>{"_event_ exception _type_ bufferoverflow\n"});
}

struct Framing
{
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

void collect(void *argP, char *line)
{
  static_cast<std::vector<std::string> *>(argP)->emplace_back(line);
}

TEST(EERequestCache, Framing)
{
  const Framing cases[] = {
    {{"a\nb\n"}, {"a", "b"}},                        // two lines in one segment, in order
    {{"bxp", "mon w\n"}, {"bxpmon w"}},              // a line split over two segments
    {{std::string(600, 'y'), "z\n"}, {"z"}},         // a fragment over 512 bytes is lost
    {{std::string(512, 'y'), "z\n"}, {std::string(512, 'y').append("z")}},
    {{"\n"}, {""}},
  };
  for (const Framing &c : cases)
  {
    EERequestCache cache;
    std::vector<std::string> got;
    for (const std::string &p : c.pieces)
    {
      ASSERT_LE(p.size(), cache.receiveRoom());
      memcpy(cache.receiveArea(), p.data(), p.size());
      cache.received(p.size(), collect, &got);
    }
    EXPECT_EQ(got, c.lines) << c.pieces[0].substr(0, 20);
  }
}

struct Answer
{
  const char *line;
  std::vector<std::string> reply;
};

// A histogram request's two lists of cuts: blank-separated words, the
// second "=" (keep the cuts) when it is missing or empty.
TEST(BxpmonRanges, TheTextSplitsIntoTwoWords)
{
  const struct
  {
    const char *text;
    Errno err;
    const char *first;
    const char *second;
  } cases[] = {
    {"4k;64k 0.5", E_OK, "4k;64k", "0.5"},
    {"  512;", E_OK, "512;", "="},
    {"* ", E_OK, "*", "="},
    {"* \t ", E_OK, "*", "="},
    {"1;2\t3", E_OK, "1;2\t3", "="},  // a tab inside the first word stays in it
    {"1  \t2 3", E_OK, "1", "2"},
    {" \t ", 22, "", ""},
    {"", 22, "", ""},
    {nullptr, 22, "", ""},
  };
  for (const auto &c : cases)
  {
    std::string first = "old", second = "old";
    EXPECT_EQ(bxpmonParseRangeStrings(c.text, &first, &second), c.err) << (c.text ? c.text : "null");
    if (c.err == E_OK)
    {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(second, c.second) << c.text;
    }
  }
}

TEST(EECommand, Answers)
{
  const std::string x1022(1022, 'x');
  const Answer cases[] = {
    {"get", {"_response_ begin get\n", "_error_ 'object'\n", "_response_ end\n"}},
    {"xyz", {"_response_ begin xyz\n", "_error_ 'verb'\n", "_response_ end\n"}},
    {"", {"_response_ begin \n", "_error_ 'verb'\n", "_response_ end\n"}},
    {"test 5 2", {"_response_ begin test 5 2\n", "xxxxx\n", "xxxxx\n", "_response_ end\n"}},
    {"test 5000 1", {"_response_ begin test 5000 1\n", x1022 + "\n", "_response_ end\n"}},
    {"test 0 1", {}},
    {"test 5", {}},
    {"tmmonitor on", {}},
    {"tmmonitor", {"_response_ begin tmmonitor\n", "_error_ 'object'\n", "_response_ end\n"}},
    {"get   fs", {"_response_ begin get   fs\n", "_error_ 'fsname'\n", "_response_ end\n"}},
    {"get nsddisk", {"_response_ begin get nsddisk\n", "_error_ 'targetdisk'\n", "_response_ end\n"}},
    // A process without a cluster configuration manages nothing and knows
    // no node.
    {"get sgmgrs", {"_response_ begin get sgmgrs\n", "_error_ 'targetnode'\n", "_response_ end\n"}},
    {"get nodes", {}},
    {"get mountedfs", {"_response_ begin get mountedfs\n", "_error_ 'object'\n", "_response_ end\n"}},
    {"get nsddisk d1  d2 ",
     {"_response_ begin get nsddisk d1  d2 \n",
      "_nsddisk_ _name_ d1 _dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ <255:-1> _addrbak_ <255:-1>\n",
      "_nsddisk_ _name_ d2 _dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ <255:-1> _addrbak_ <255:-1>\n",
      "_response_ end\n"}},
    {"bxpmon", {"_response_ begin bxpmon\n", "_error_ 'object'\n", "_response_ end\n"}},
    {"bxpmon W", {"_response_ begin bxpmon W\n", "_error_ 'bad-command'\n", "_response_ end\n"}},
    {"bxpmon v x", {"_response_ begin bxpmon v x\n", "_error_ 'bad-command'\n", "_response_ end\n"}},
    {"bxpmon fs reset x", {"_response_ begin bxpmon fs reset x\n", "_error_ 'bad-command'\n", "_response_ end\n"}},
    {"bxpmon ds f", {"_response_ begin bxpmon ds f\n", "_error_ 'bad-command'\n", "_response_ end\n"}},
    {"bxpmon n x", {"_response_ begin bxpmon n x\n", "_error_ 'bad-command'\n", "_response_ end\n"}},
  };
  for (const Answer &c : cases)
    EXPECT_EQ(respond(c.line), c.reply) << c.line;
  EXPECT_EQ(eeTokenMgrEventsFlag.load(), 1);
}

TEST(EECommand, WhereAndDaemonPortSwitch)
{
  std::vector<std::string> w = respond("bxpmon w");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].rfind("_bxpmon::w_ _n_ ", 0), 0u) << w[1];
  EXPECT_NE(w[1].find(" _ns_ /var/brix/bxpmon/bxpmonSocket\n"), std::string::npos) << w[1];

  eventsExporter_edpc = 0;
  auto rcOf = [](const char *line, int type) {
    std::vector<std::string> r = respond(line, type);
    return r.size() == 3 ? r[1].substr(r[1].rfind(' ') + 1) : std::string("?");
  };
  EXPECT_EQ(rcOf("bxpmon edpc", eeNamedSocket), "0\n");
  EXPECT_EQ(rcOf("bxpmon edpc", eeNamedSocket), "1\n");
  EXPECT_EQ(rcOf("bxpmon ddpc", eeExporterPort), "2\n");
  EXPECT_EQ(eventsExporter_edpc.load(), 1);
  EXPECT_EQ(rcOf("bxpmon ddpc", eeDaemonPort), "2\n");
  EXPECT_EQ(rcOf("bxpmon ddpc", eeNamedSocket), "0\n");
  EXPECT_EQ(eventsExporter_edpc.load(), 0);
}

TEST(EECommand, RpcRequestsEndWithASubresponse)
{
  EXPECT_EQ(respond("test 1 1", eeRpcRequest), (std::vector<std::string>{"x\n", "_subresponse_ end\n"}));
}

TEST(EEListener, OnlyAWholeGreetingOfAnExporterConnectionIsAccepted)
{
  uint8_t good[kEEGreetingLen] = {};
  auto put = [](uint8_t *b, int word, uint32_t v) {
    for (int i = 0; i < 4; i++)
      b[4 * word + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(good, 0, 0xF3689038u);
  put(good, 5, 12);
  put(good, 7, 7);
  put(good, 9, 2);
  EXPECT_TRUE(eeGreetingValid(good, kEEGreetingLen));
  EXPECT_FALSE(eeGreetingValid(good, kEEGreetingLen - 1));  // 39 bytes
  EXPECT_FALSE(eeGreetingValid(good, -1));
  const int words[] = {0, 5, 7, 9};
  for (int w : words)
  {
    uint8_t bad[kEEGreetingLen];
    memcpy(bad, good, sizeof bad);
    bad[4 * w + 3] ^= 1;
    EXPECT_FALSE(eeGreetingValid(bad, kEEGreetingLen)) << "word " << w;
  }
}

TEST(DiskFSFilters, Populate)
{
  struct Case
  {
    const char *text;
    Errno want;
    const char *fs;
  };
  const Case cases[] = {
    {nullptr, E_OK, ""},
    {"fs fs1", E_OK, "fs1"},
    {"fs a fs b", E_OK, "b"},              // the last value holds
    {"cl c fs f d x", E_OK, "f"},
    {"cl c fs f d x d", 216, ""},          // seven words
    {"fs", 216, ""},                      // a keyword without value
    {"nope x", 216, ""},
  };
  for (const Case &c : cases)
  {
    Disk_FS_Filters f;
    EXPECT_EQ(f.populate(c.text), c.want) << (c.text ? c.text : "(none)");
    if (c.want == E_OK) {
      EXPECT_EQ(f.fs, c.fs) << c.text;
    }
  }
}

}  // namespace
