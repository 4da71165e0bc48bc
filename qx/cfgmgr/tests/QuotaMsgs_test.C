// The quota service's records: every record as a sender of the other byte
// order lays it out converts back to this node's values, the fields that
// are not swapped, the lengths each message needs, counts that do not fit
// the data, and the file system name at the start of a request.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/tests/otherOrder.h"

namespace {

const NodeChar Same{902, 32, 0, 1, -1};
const NodeChar Other{902, 32, 1, 1, -1};

template <typename T>
std::string raw(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Fills a record with distinct non-zero bytes.
template <typename T>
T distinct()
{
  T v;
  unsigned char *p = reinterpret_cast<unsigned char *>(&v);
  for (size_t i = 0; i < sizeof v; i++)
    p[i] = static_cast<unsigned char>(0x11 + i);
  return v;
}

struct RecordCase
{
  const char *name;
  std::string host;          // the record as this node holds it
  std::vector<int> widths;   // its fields as the sender's order lays them
  std::function<void(char *)> cnv;
};

TEST(QuotaMsgs, everyRecordConvertsBackFromTheOtherOrder)
{
  QuotaShare share = distinct<QuotaShare>();
  share.blockShare = (int64_t{1} << 32) + 2;
  QuRevokeRequest rev = distinct<QuRevokeRequest>();
  rev.forced = 1;
  StartQuotaCltReply start = distinct<StartQuotaCltReply>();
  for (int t = 0; t < 3; t++)
    start.quotaInstalled[t] = start.quotaOn[t] = start.defaultQuotaOn[t] = t & 1;
  start.onlineQuotacheckRunning = 1;
  CheckQuotaOnOffReply onOff{{1, 0, 1}, {0, 1, 1}};
  FlagsDefClt defClt{2, 1};
  FlagsDefQuOnOff defOnOff = distinct<FlagsDefQuOnOff>();
  defOnOff.on = 1;
  RepReply rep = distinct<RepReply>();
  for (int t = 0; t < 3; t++)
    rep.quotaOn[t] = rep.defaultQuotaOn[t] = 1;
  const std::vector<RecordCase> cases = {
      {"QuotaShare", raw(share), {4, 4, 8, 8, 4, 4}, cnvQuotaShare},
      {"QuotaInfo", raw(distinct<QuotaInfo>()), {8, 8, 8, 8, 4, 4, 4, 4, 4, 4, 4, 4}, cnvQuotaInfo},
      {"QuRevokeRequest", raw(rev), {4, 4, 4, 4}, cnvQuRevokeRequest},
      {"OnOffReply", raw(distinct<OnOffReply>()), {4, 4, 4}, cnvOnOffReply},
      {"QCheckDiff", raw(distinct<QCheckDiff>()), {4, 4, 8, 8, 4, 4}, cnvQCheckDiff},
      {"StartQuotaCltReply", raw(start), std::vector<int>(13, 4), cnvStartQuotaCltReply},
      {"CheckQuotaOnOffReply", raw(onOff), std::vector<int>(6, 4), cnvCheckQuotaOnOffReply},
      {"onlineQuotacheckMsg", raw(onlineQuotacheckMsg{3}), {4}, cnvonlineQuotacheckMsg},
      {"FlagsDefClt", raw(defClt), {4, 4}, cnvFlagsDefClt},
      {"FlagsQuOnOff", raw(distinct<FlagsQuOnOff>()), std::vector<int>(5, 4), cnvFlagsQuOnOff},
      {"FlagsDefQuOnOff", raw(defOnOff), std::vector<int>(7, 4), cnvFlagsDefQuOnOff},
      {"FlagsQuList", raw(distinct<FlagsQuList>()), std::vector<int>(7, 4), cnvFlagsQuList},
      {"IdQuList", raw(distinct<IdQuList>()), {4, 4, 4}, cnvIdQuList},
      {"FlagsQuReport", raw(distinct<FlagsQuReport>()), std::vector<int>(8, 4), cnvFlagsQuReport},
      {"FlagsQuEdit", raw(distinct<FlagsQuEdit>()), {4, 4, 4, 4, 4, 4, 4, -4}, cnvFlagsQuEdit},
      {"RepReply", raw(rep), std::vector<int>(12, 4), cnvRepReply},
  };
  ASSERT_EQ(cases.size(), 16u);
  for (const RecordCase &c : cases)
  {
    std::string wire = otherOrder(c.host, c.widths);
    c.cnv(wire.data());
    EXPECT_EQ(wire, c.host) << c.name;
  }
  EXPECT_EQ(share.blockShare, (int64_t{1} << 32) + 2);
}

TEST(QuotaMsgs, booleansFromTheOtherOrderBecomeOneOrStayZero)
{
  for (uint32_t sent : {0x01000000u, 0x00000001u, 0xFFFFFFFFu, 0x00010000u})
  {
    FlagsDefClt r{0, sent};
    cnvFlagsDefClt(reinterpret_cast<char *>(&r));
    EXPECT_EQ(r.on, 1u) << std::hex << sent;
  }
  FlagsDefClt zero{0, 0};
  cnvFlagsDefClt(reinterpret_cast<char *>(&zero));
  EXPECT_EQ(zero.on, 0u);
}

TEST(QuotaMsgs, aCallBackAddressKeepsItsBytesAndBecomesAfInet)
{
  // Type 19: tool pid, the tool's address, verbose.
  char data[24];
  uint32_t pid = 0x12345678, verbose = 0x01000000;
  memcpy(data, &pid, 4);
  unsigned char addr[16] = {0x00, 0x02, 0x1F, 0x90, 10, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(data + 4, addr, 16);
  memcpy(data + 20, &verbose, 4);
  QuotaMsgView v(quotaRequestLayout(quotaMsgSGCheck), data, sizeof data);
  ASSERT_EQ(v.cnvmsg(&Other), E_OK);
  EXPECT_EQ(v.wordAt(0), 0x78563412);
  sockaddr_in got;
  memcpy(&got, data + 4, sizeof got);
  EXPECT_EQ(got.sin_family, AF_INET);
  EXPECT_EQ(memcmp(data + 6, addr + 2, 14), 0) << "port and address bytes unchanged";
  EXPECT_EQ(v.wordAt(20), 1);
}

// What each message needs after the name (requests) or in all (replies).
TEST(QuotaMsgs, fixedLengthsOfTheMessages)
{
  struct Case
  {
    int type;
    size_t request, reply;
  } cases[] = {
      {quotaMsgRequestShare, 32, 36}, {quotaMsgUpdateUsage, 32, 0},    {quotaMsgQueryMgr, 0, 52},
      {quotaMsgOn, 4, 4},             {quotaMsgRevoke, 16, 32},        {quotaMsgWantUpdate, 8, 32},
      {quotaMsgReplyPrefetch, 36, 4}, {quotaMsgOnlineQuotacheck, 4, 0}, {quotaMsgSGOn, 20, 12},
      {quotaMsgSGList, 40, 204},      {quotaMsgSGReport, 32, 48},      {quotaMsgSGEdit, 96, 4},
      {quotaMsgSGCheck, 24, 16},      {quotaMsgGetQuotaCheckPos, 12, 12}, {quotaMsgShadowUpdate, 64, 0},
      {quotaMsgCheckQuotaOnOff, 0, 28}, {quotaMsgSyncClt, 8, 0},       {quotaMsgSGReplaceInodes, 12, 4},
      {quotaMsgDefaultOnOff, 8, 0},   {quotaMsgSGDefaultOnOff, 28, 12}, {quotaMsgSGEditDefault, 96, 4},
      {quotaMsgSGSync, 0, 4},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(quotaFixedLen(quotaRequestLayout(c.type)), c.request) << "request " << c.type;
    EXPECT_EQ(quotaFixedLen(quotaReplyLayout(c.type)), c.reply) << "reply " << c.type;
  }
  EXPECT_EQ(quotaFixedLen(QuotaSecondShareLayout), 32u);
  EXPECT_EQ(quotaFixedLen(QuotaCheckRegionLayout), 8u);
}

// Every message shorter than its records is refused, whatever the byte
// order, and a missing data pointer too.
TEST(QuotaMsgs, shortMessagesAreRefused)
{
  std::vector<char> buf(512, 0);
  for (int type = 0; type < QuotaNTypes; type++)
    for (const QuMsgLayout *l : {&quotaRequestLayout(type), &quotaReplyLayout(type)})
    {
      size_t need = quotaFixedLen(*l);
      for (const NodeChar *nc : {&Same, &Other})
      {
        if (need > 0)
        {
          QuotaMsgView shortV(*l, buf.data(), need - 1);
          EXPECT_EQ(shortV.cnvmsg(nc), E_INVAL) << "type " << type;
        }
        std::fill(buf.begin(), buf.end(), 0);
        QuotaMsgView fits(*l, buf.data(), need);
        EXPECT_EQ(fits.cnvmsg(nc), E_OK) << "type " << type;
      }
      QuotaMsgView none(*l, nullptr, 0);
      EXPECT_EQ(none.cnvmsg(&Same), E_INVAL) << "type " << type;
    }
}

TEST(QuotaMsgs, aClientSyncNeedsEveryRecordItCounts)
{
  // numRooms 3, shadow flag, three records: 8 + 3 x 32 bytes.
  std::vector<char> data(104, 0);
  int32_t rooms = 3;
  memcpy(data.data(), &rooms, 4);
  QuotaMsgView fits(quotaRequestLayout(quotaMsgSyncClt), data.data(), 104);
  ASSERT_EQ(fits.cnvmsg(&Same), E_OK);
  EXPECT_EQ(fits.neededLen(), 104u);
  EXPECT_EQ(fits.elementAt(0, 2), 72u);
  QuotaMsgView shortV(quotaRequestLayout(quotaMsgSyncClt), data.data(), 103);
  EXPECT_EQ(shortV.cnvmsg(&Same), E_INVAL);

  // The same from the other order: the count is converted before use.
  std::vector<char> other(104, 0);
  uint32_t swappedRooms = 0x03000000;
  memcpy(other.data(), &swappedRooms, 4);
  QuotaShare last{};
  last.quoId = 0x07000000;
  last.blockShare = 0x0200000001000000;
  memcpy(other.data() + 72, &last, sizeof last);
  QuotaMsgView o(quotaRequestLayout(quotaMsgSyncClt), other.data(), 104);
  ASSERT_EQ(o.cnvmsg(&Other), E_OK);
  QuotaShare got;
  memcpy(&got, other.data() + 72, sizeof got);
  EXPECT_EQ(got.quoId, 7u);
  EXPECT_EQ(got.blockShare, (int64_t{1} << 32) + 2);
}

TEST(QuotaMsgs, countsBeyondTheDataOrNegativeAreRefused)
{
  std::vector<char> data(64, 0);
  for (int32_t rooms : {-1, 2, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)})
  {
    memcpy(data.data(), &rooms, 4);
    QuotaMsgView v(quotaRequestLayout(quotaMsgSyncClt), data.data(), 64);
    EXPECT_EQ(v.cnvmsg(&Same), E_INVAL) << rooms;
  }
  int32_t one = 1;
  memcpy(data.data(), &one, 4);
  QuotaMsgView v(quotaRequestLayout(quotaMsgSyncClt), data.data(), 40);
  EXPECT_EQ(v.cnvmsg(&Same), E_OK);
}

TEST(QuotaMsgs, aReportReplyHoldsItsThreeArraysInTurn)
{
  std::vector<char> data(240, 0);
  RepReply rep{};
  rep.numUsers = 2;
  rep.numGroups = 0;
  rep.numFilesets = 1;
  memcpy(data.data(), &rep, sizeof rep);
  QuotaMsgView v(quotaReplyLayout(quotaMsgSGReport), data.data(), 240);
  ASSERT_EQ(v.cnvmsg(&Same), E_OK);
  EXPECT_EQ(v.neededLen(), 240u);
  EXPECT_EQ(v.elementAt(0, 1), 112u);
  EXPECT_EQ(v.elementAt(2, 0), 176u);
  QuotaMsgView shortV(quotaReplyLayout(quotaMsgSGReport), data.data(), 239);
  EXPECT_EQ(shortV.cnvmsg(&Same), E_INVAL);
  // Counts that each fit but together do not.
  rep.numUsers = 2;
  rep.numGroups = 2;
  rep.numFilesets = 0;
  memcpy(data.data(), &rep, sizeof rep);
  QuotaMsgView both(quotaReplyLayout(quotaMsgSGReport), data.data(), 240);
  EXPECT_EQ(both.cnvmsg(&Same), E_INVAL);
}

TEST(QuotaMsgs, theNameOfARequestIsCheckedAndTakenOff)
{
  char data[16] = "fs1";
  int32_t type = 2;
  memcpy(data + 4, &type, 4);
  char name[8];
  size_t rest = 0;
  ASSERT_EQ(takeQuotaRequestName(data, 8, name, sizeof name, &rest), E_OK);
  EXPECT_STREQ(name, "fs1");
  EXPECT_EQ(rest, 4u);
  int32_t got;
  memcpy(&got, data, 4);
  EXPECT_EQ(got, 2);

  char noNul[4] = {'f', 's', '1', 'x'};
  EXPECT_EQ(takeQuotaRequestName(noNul, 4, name, sizeof name, &rest), E_INVAL);
  char longName[16] = "averylongname";
  EXPECT_EQ(takeQuotaRequestName(longName, 16, name, sizeof name, &rest), E_INVAL);
  EXPECT_EQ(takeQuotaRequestName(nullptr, 0, name, sizeof name, &rest), E_INVAL);
  char empty[1] = {0};
  EXPECT_EQ(takeQuotaRequestName(empty, 0, name, sizeof name, &rest), E_INVAL);
}

}  // namespace
