// The limits, resets, NSD and test requests where they need no daemon:
// their answers, codes and the settings they change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/BxpmonNsdStats.h"
#include "qx/pmon/BxpmonRanges.h"
#include "qx/pmon/EECommand.h"
#include "qx/pmon/exporter/EEConnType.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"

namespace {

std::vector<std::string> answerOf(const char *line, int type = eeNamedSocket)
{
  EEReply r;
  EXPECT_EQ(eeFrameResponse(type, nullptr, line, &r), E_OK);
  std::vector<std::string> v;
  for (StrLLItem *p = r.first(); p != nullptr; p = p->next())
    v.emplace_back(p->text());
  // Without the framing lines (an answer for another node has no begin).
  if (v.size() >= 2)
    v = std::vector<std::string>(v.begin() + (type == eeRpcRequest ? 0 : 1), v.end() - 1);
  return v;
}

// The line's text after the node's name and before the time, or after
// it: what a request answers without the parts that vary.
std::string tail(const std::string &line, const char *after)
{
  size_t at = line.find(after);
  return at == std::string::npos ? line : line.substr(at);
}

TEST(BxpmonRequests, ClientLimitAndMoreRanges)
{
  struct Case
  {
    const char *line;
    const char *tail;  // from " _was_ " or " _req_ "
    int limit;         // in force afterwards
  };
  const Case cases[] = {
    {"bxpmon clientLimit 30", " _was_ 5 _now_ 5 _rc_ 22\n", 5},
    {"bxpmon clientLimit 0", " _was_ 5 _now_ 5 _rc_ 22\n", 5},
    {"bxpmon clientLimit 12x", " _was_ 5 _now_ 5 _rc_ 22\n", 5},
    {"bxpmon clientLimit 99999999999999999999", " _was_ 5 _now_ 5 _rc_ 22\n", 5},
    {"bxpmon clientLimit", " _was_ 5 _now_ 5 _rc_ 0\n", 5},
    {"bxpmon clientLimit 29", " _was_ 5 _now_ 29 _rc_ 0\n", 29},
    {"bxpmon clientLimit 5", " _was_ 29 _now_ 5 _rc_ 0\n", 5},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> got = answerOf(c.line);
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].rfind("_bxpmon::clientLimit_ _n_ ", 0), 0u) << got[0];
    EXPECT_EQ(tail(got[0], " _was_ "), c.tail) << c.line;
    EXPECT_EQ(maxEventsExporterConcurrentConnections, c.limit) << c.line;
  }

  const Case ranges[] = {
    {"bxpmon moreRanges", " _req_ 15 _rc_ 0 _t_ ", 15},
    {"bxpmon moreRanges 101", " _req_ 101 _rc_ 22 _t_ ", 15},
    {"bxpmon moreRanges 0", " _req_ 0 _rc_ 22 _t_ ", 15},
    {"bxpmon moreRanges 40", " _req_ 40 _rc_ 0 _t_ ", 40},
    {"bxpmon moreRanges", " _req_ 40 _rc_ 0 _t_ ", 40},
    {"bxpmon moreRanges 15", " _req_ 15 _rc_ 0 _t_ ", 15},
  };
  for (const Case &c : ranges)
  {
    std::vector<std::string> got = answerOf(c.line);
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(tail(got[0], " _req_ ").substr(0, strlen(c.tail)), c.tail) << c.line;
    EXPECT_EQ(BxpmonRequestRanges_Maximum, c.limit) << c.line;
    EXPECT_EQ(BxpmonLatencyRanges_PerDisk_Maximum, c.limit) << c.line;
  }
}

// A node that serves no NSD disk: the NSD requests say so, and "reset
// all" clears what there is and ends with 19.
TEST(BxpmonRequests, ResetsAndNsdRequestsWithoutServedDisks)
{
  struct Case
  {
    const char *line;
    std::vector<std::string> starts;  // each line's tag and what follows the time
  };
  const Case cases[] = {
    {"bxpmon nsd_ds", {"_bxpmon::nsd_ds_ ... _rc_ 1 ... _dev_ -\n"}},
    {"bxpmon nsd_dst reset", {"_bxpmon::nsd_dst_ ... _rc_ 1 ... _dev_ -\n"}},
    {"bxpmon nsd_ns", {"_bxpmon::nsd_ns_ ... _rc_ 1 ... _dev_ -\n"}},
    {"bxpmon nsd_reset", {"_bxpmon::nsd_reset_ ... _rc_ 19 ...\n"}},
    {"bxpmon nsd_reset lp", {"_bxpmon::nsd_reset lp_ ... _rc_ 19 ...\n"}},
    {"bxpmon reset", {"_bxpmon::reset_ ... _rc_ 0 ...\n"}},
    {"bxpmon reset l", {"_bxpmon::reset l_ ... _rc_ 0 ...\n"}},
    {"bxpmon reset all",
     {"_bxpmon::ns_ ... _rc_ 0 ...\n", "_bxpmon::nsd_reset_ ... _rc_ 19 ...\n",
      "_bxpmon::reset_ ... _req_ all _rc_ 19 ...\n"}},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> got = answerOf(c.line);
    ASSERT_EQ(got.size(), c.starts.size()) << c.line;
    for (size_t i = 0; i < got.size(); i++)
    {
      const std::string &want = c.starts[i];
      const std::string tag = want.substr(0, want.find(" ... "));
      EXPECT_EQ(got[i].rfind(tag + " _n_ ", 0), 0u) << got[i];
      size_t codeAt = want.find(" _r");
      const std::string code = want.substr(codeAt, want.find(" ...", codeAt) - codeAt);
      EXPECT_NE(got[i].find(code + " _t_ "), std::string::npos) << got[i] << " wants " << code;
      const std::string end = want.substr(want.rfind("...") + 3);
      EXPECT_EQ(got[i].substr(got[i].size() - end.size()), end) << got[i];
    }
  }
  EXPECT_EQ(answerOf("bxpmon reset nonsense"), std::vector<std::string>{"_error_ 'bad-command'\n"});
  EXPECT_EQ(answerOf("bxpmon nsd_reset all"), std::vector<std::string>{"_error_ 'bad-command'\n"});
}

TEST(BxpmonRequests, TestOnlyOnTheNamedSocket)
{
  std::vector<std::string> got = answerOf("bxpmon test show", eeExporterPort);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tail(got[0], " _rc_ "), " _rc_ 216\n");
  EXPECT_EQ(got[1], "_error_ 'bad-command'\n");
  got = answerOf("bxpmon test show", eeRpcRequest);
  EXPECT_EQ(tail(got.at(0), " _rc_ "), " _rc_ 216\n");

  struct Case
  {
    const char *line;
    const char *tail;  // of the first line, from " _req_ " or " _mb_ "; "" for an error
  };
  const Case cases[] = {
    {"bxpmon test show", " _mb_ 134217728 _mi_ 2097152\n"},
    {"bxpmon test justMe off", " _req_ justMe off _was_ enabled _now_ disabled\n"},
    {"bxpmon test justMe off  ", " _req_ justMe off _was_ disabled _now_ disabled\n"},
    {"bxpmon test justMe on", " _req_ justMe on _was_ disabled _now_ enabled\n"},
    {"bxpmon test justMe maybe", ""},
    {"bxpmon test justMe", ""},
    {"bxpmon test ds 3", " _req_ ds 3\n"},
    {"bxpmon test ds -2", " _req_ ds -2\n"},
    {"bxpmon test rpc", ""},
    {"bxpmon test nosuch", ""},
    {"bxpmon test", ""},
  };
  for (const Case &c : cases)
  {
    got = answerOf(c.line);
    ASSERT_FALSE(got.empty()) << c.line;
    if (*c.tail == '\0')
    {
      EXPECT_EQ(got, std::vector<std::string>{"_error_ 'bad-command'\n"}) << c.line;
      continue;
    }
    EXPECT_EQ(tail(got[0], strstr(c.tail, "_mb_") ? " _mb_ " : " _req_ "), c.tail) << c.line;
  }
  EXPECT_EQ(bxpmon_synthetic_test_ds_count, 0);  // a negative count reads as 0
  EXPECT_EQ(bxpmon_nodeList_justMe_disabled, 0);

  // Without quorum no node is asked: the failure line comes between the
  // count line and the final line, both of which carry 668.
  got = answerOf("bxpmon test rpc bxpmon is");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(tail(got[0], " _req_ "), " _req_ rpc bxpmon is _cnt_ 1\n");
  EXPECT_EQ(got[1].rfind("_bxpmon::rpc-failure_ _n_ ", 0), 0u) << got[1];
  EXPECT_NE(got[1].find(" _req_ bxpmon is _rc_ 668 _t_ "), std::string::npos) << got[1];
  EXPECT_EQ(tail(got[2], " _req_ "), " _req_ rpc bxpmon is _rc_ 668\n");
}

}  // namespace
