// A connection's node list, the request "n" where it needs no cluster,
// and the checks of the monitor's messages between nodes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/pmon/BxpmonMsg.h"
#include "qx/pmon/BxpmonNodeListCmd.h"
#include "qx/pmon/BxpmonRpcReplies.h"
#include "qx/pmon/exporter/BxpmonNodeList.h"

namespace {

std::vector<std::string> names(const BxpmonNodeList &l)
{
  std::vector<std::string> v;
  for (const BxpmonNodeListItem *p = l.first(); p != nullptr; p = p->next())
    v.emplace_back(p->name());
  return v;
}

std::vector<std::string> replyLines(EEReply &r)
{
  std::vector<std::string> v;
  for (StrLLItem *p = r.first(); p != nullptr; p = p->next())
    v.emplace_back(p->text());
  return v;
}

TEST(BxpmonNodeList, AddSubtractEmptyAndTheAddressVector)
{
  BxpmonNodeList l;
  EXPECT_EQ(l.rebuildNodeAddrVec(), E_OK);
  EXPECT_EQ(l.addrVec(), nullptr);
  EXPECT_EQ(l.nodeList_add("a", NodeAddr(1), true), E_OK);
  EXPECT_TRUE(l.isNodeListJustMe(NodeAddr(1)));
  EXPECT_FALSE(l.isNodeListJustMe(NodeAddr(2)));
  EXPECT_EQ(l.nodeList_add("b", NodeAddr(2), true), E_OK);
  EXPECT_EQ(l.nodeList_add("a", NodeAddr(1), true), E_EXIST);
  EXPECT_EQ(l.nodeList_add("a", NodeAddr(1), false), E_OK);  // populate repeats a node
  EXPECT_FALSE(l.isNodeListJustMe(NodeAddr(1)));
  EXPECT_EQ(names(l), (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(l.rebuildNodeAddrVec(), E_OK);
  ASSERT_EQ(l.addrVecCount(), 3);
  EXPECT_EQ(l.addrVec()[0], NodeAddr(1));
  EXPECT_EQ(l.addrVec()[1], NodeAddr(2));
  EXPECT_EQ(l.addrVec()[2], NodeAddr(1));

  // Removing takes the first of the name, from any place in the list.
  EXPECT_EQ(l.nodeList_subtract("a"), E_OK);
  EXPECT_EQ(names(l), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(l.nodeList_subtract("c"), E_NOENT);
  EXPECT_EQ(l.nodeList_subtract("a"), E_OK);
  EXPECT_EQ(l.nodeList_subtract("b"), E_OK);
  EXPECT_EQ(l.count(), 0);
  EXPECT_EQ(l.first(), nullptr);
  EXPECT_EQ(l.nodeList_add("c", NodeAddr(3), true), E_OK);
  EXPECT_EQ(names(l), std::vector<std::string>{"c"});
  l.nodeList_empty();
  EXPECT_EQ(l.count(), 0);
  EXPECT_EQ(l.addrVec(), nullptr);
}

// Without a cluster (as before the daemon joined one) "n" checks its
// words, answers "~" and has no quorum for the rest.
TEST(BxpmonNodeList, TheRequestsWordsAndNoQuorum)
{
  struct Case
  {
    const char *sub;
    const char *rest;
    Errno rc;
    const char *line;  // the start of the first line, or ""
  };
  const Case cases[] = {
    {nullptr, nullptr, 216, ""},
    {"x", "a", 216, ""},
    {"+", nullptr, 216, ""},
    {"-", nullptr, 216, ""},
    {"!", nullptr, 216, ""},
    {"~", "a", 216, ""},
    {"?", "a", 216, ""},
    {"populate", nullptr, 216, ""},
    {"populate", " \t", 216, ""},
    {"~", "  ", E_OK, "_bxpmon::n_ _n_ "},
    {"+", "a b", E_OK, "_bxpmon::rpc-failure_ _n_ "},
    {"?", nullptr, E_OK, "_bxpmon::rpc-failure_ _n_ "},
    {"populate", "-2", E_OK, "_bxpmon::n_ _n_ "},
  };
  for (const Case &c : cases)
  {
    BxpmonNodeList l;
    ASSERT_EQ(l.nodeList_add("keep", NodeAddr(1), true), E_OK);
    EEReply r;
    EXPECT_EQ(processBxpmon_nodeListRequest(&l, "n", c.sub, c.rest, &r), c.rc) << (c.sub ? c.sub : "(none)");
    std::vector<std::string> got = replyLines(r);
    if (*c.line == '\0')
    {
      EXPECT_TRUE(got.empty()) << c.sub;
      EXPECT_EQ(l.count(), 1) << c.sub;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.sub;
    EXPECT_EQ(got[0].rfind(c.line, 0), 0u) << got[0];
    if (strcmp(c.sub, "~") == 0)
    {
      EXPECT_EQ(l.count(), 0);
      EXPECT_NE(got[0].find(" _req_ ~ _rc_ 0 _t_ "), std::string::npos) << got[0];
    }
    else if (strcmp(c.sub, "populate") == 0)
    {
      EXPECT_NE(got[0].find(" _req_ populate _rc_ 0 _t_ "), std::string::npos) << got[0];
      EXPECT_NE(got[0].find(" _c_ 2 _nlc_ 1\n"), std::string::npos) << got[0];
    }
    else
    {
      // The failure quotes the request line as the nodes would get it.
      EXPECT_NE(got[0].find(std::string(" _req_ bxpmon n ") + c.sub + (c.rest ? std::string(" ") + c.rest : "") +
                            " _rc_ 668 _t_ "),
                std::string::npos)
        << got[0];
      EXPECT_EQ(l.count(), 1);
    }
  }
}

// More entries than a cluster has nodes are refused, before any is added.
TEST(BxpmonNodeList, PopulateIsBounded)
{
  BxpmonNodeList l;
  EEReply r;
  ASSERT_EQ(processBxpmon_nodeListRequest(&l, "n", "populate", "4097", &r), E_OK);
  std::vector<std::string> got = replyLines(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" _req_ populate _rc_ 22 _t_ "), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(" _c_ 4097 _nlc_ 0\n"), std::string::npos) << got[0];
  EXPECT_EQ(l.count(), 0);
  r.clear();
  ASSERT_EQ(processBxpmon_nodeListRequest(&l, "n", "populate", "-9223372036854775808", &r), E_OK);
  got = replyLines(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" _c_ 9223372036854775808 _nlc_ 0\n"), std::string::npos) << got[0];
}

TEST(BxpmonRpcReplies, RequestLineAndFailureLines)
{
  struct Case
  {
    const char *arg;
    const char *rest;
    const char *line;
  };
  const Case cases[] = {
    {nullptr, nullptr, "bxpmon is"},
    {"reset", nullptr, "bxpmon is reset"},
    {nullptr, "a b", "bxpmon is a b"},
    {"f", "d1 d2", "bxpmon is f d1 d2"},
  };
  for (const Case &c : cases)
  {
    char *p = bxpmon_reassembleRequest("is", c.arg, c.rest);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.line);
    free(p);
  }
  EEReply r;
  ASSERT_EQ(bxpmon_rpcFailure("10.0.0.2", "n2", "bxpmon is", 233, &r), E_OK);
  std::vector<std::string> got = replyLines(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("_bxpmon::rpc-failure_ _n_ ", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(" _fn_ 10.0.0.2 _fnn_ n2 _req_ bxpmon is _rc_ 233 _t_ "), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "_subresponse_ end\n");
}

// A message or reply of service 19 as a peer sent it: refused unless its
// header and text length fit the data; the header is taken in the peer's
// byte order, the text as it is.
TEST(BxpmonMsg, ReceivedRecordsAreCheckedAndConverted)
{
  struct Case
  {
    uint32_t len;      // of the data handed over
    uint8_t kind;
    uint32_t textLen;  // in the header
    bool swapped;
    Errno rc;
    size_t text;       // the text's length when accepted
  };
  const Case cases[] = {
    {8, 1, 1, false, E_INVAL, 0},     // the header alone
    {9, 1, 1, false, E_OK, 0},        // the shortest: an empty text
    {18, 1, 10, false, E_OK, 9},
    {18, 1, 11, false, E_INVAL, 0},   // the text would run past the data
    {18, 1, 0, false, E_INVAL, 0},
    {18, 2, 10, false, E_INVAL, 0},   // another kind
    {18, 1, 10, true, E_OK, 9},       // a peer of the other byte order
    {18, 1, 5, false, E_OK, 4},       // the header's length bounds the text
  };
  for (const Case &c : cases)
  {
    char data[32] = {};
    BxpmonMsgCommon hdr{};
    hdr.kind = c.kind;
    hdr.textLen = c.swapped ? ByteSwap32(c.textLen) : c.textLen;
    memcpy(data, &hdr, sizeof hdr);
    if (c.len > 9)
      memcpy(data + 8, "bxpmon is", 9);  // NUL at 17 only when textLen covers it
    NodeChar nc{902, 32, c.swapped ? 1 : 0, 1, 0};
    rpc_bxpmonMsgRequest req(data, c.len);
    ASSERT_EQ(req.cnvmsg(&nc), c.rc) << c.len << " " << c.textLen;
    if (c.rc == E_OK)
    {
      EXPECT_EQ(req.textLen(), c.text) << c.len << " " << c.textLen;
    }
  }
  rpc_bxpmonMsgRequest none(nullptr, 100);
  EXPECT_EQ(none.cnvmsg(nullptr), E_INVAL);
}

}  // namespace
