// Service 8 calls of other nodes reaching the allocation manager's handler
// and the relays through node messaging: the reply data or the error reply
// each call gets back, and a relay's call to the region's owner.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/alloc/AllocMgrHandler.h"

namespace {

// The file system steps and the operations scripted; replies and relay
// sends go through messaging.
class Manager : public AllocMgrService
{
 public:
  int queries = 0;
  Errno useErr = E_OK;

  Errno useStripeGroup(const DiskUID &, StripeGroup **sgPP) override
  {
    *sgPP = reinterpret_cast<StripeGroup *>(this);
    return useErr;
  }
  void endUseStripeGroup(StripeGroup *) override {}
  Errno opStart(StripeGroup *, int) override { return E_OK; }
  void opEnd(StripeGroup *, int) override {}
  bool servesAllocation(StripeGroup *) override { return true; }
  Errno checkMember(StripeGroup *, NodeIncarnation) override { return E_OK; }
  Errno accessManager(StripeGroup *, AllocManager **amPP) override
  {
    *amPP = nullptr;
    return E_OK;
  }
  void releaseManager(StripeGroup *, AllocManager *) override {}
  int formatVersion(StripeGroup *) override { return 1000; }
  Errno queryRegions(AllocManager *, NodeAddr, AMTime, SGPoolId, int n, const RegionId *ids, AllocRegionInfo *out,
                     AMTime *replyTimeP) override
  {
    queries++;
    for (int i = 0; i < n; i++)
      out[i].regionId = ids[i];
    *replyTimeP = 1;
    return E_OK;
  }
  Errno closeCursor(AllocManager *, NodeAddr, AMTime, AMCursorId, bool, AMTime *replyTimeP) override
  {
    *replyTimeP = 2;
    return E_OK;
  }
};

Manager *managerP;

Errno toManager(RpcContext *rctxP, char *dataP)
{
  return allocMgrHandleCall(managerP, rctxP, dataP);
}

Errno toRelay(RpcContext *rctxP, char *dataP)
{
  return allocRelayCall(managerP, rctxP, dataP);
}

class AllocManagerMessages : public QxcTest
{
 protected:
  Manager manager;

  void SetUp() override
  {
    QxcTest::SetUp();
    static bool registered = false;
    if (!registered)
    {
      static QxcMsgDesc table[AllocMsgTypes];
      for (int t = 0; t < AllocMsgTypes; t++)
      {
        bool mgr = (t >= 3 && t <= 10) || t == 16 || t == 17 || (t >= 19 && t <= 25);
        table[t] = {t <= 1 ? toRelay : (mgr ? toManager : nullptr), AllocMsgTypeName(t), 0};
      }
      ASSERT_EQ(qxcRegisterService(AllocMsgService, AllocMsgVersion, AllocMsgTypes, table), E_OK);
      registered = true;
    }
    managerP = &manager;
  }

  static std::string msg(int type, const std::string &body)
  {
    allocMsgHeader h = {type, 16 + static_cast<int>(body.size()), 3};
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
  }
  static std::string query(int n)
  {
    allocMsgQueryRegion q = {n, 0, 0};
    std::string body(reinterpret_cast<const char *>(&q), sizeof q);
    for (int i = 0; i < n; i++)
    {
      RegionId r = static_cast<RegionId>(i);
      body.append(reinterpret_cast<const char *>(&r), sizeof r);
    }
    return msg(allocMsgTypeQueryRegion, body);
  }
  static std::string closeCursor()
  {
    allocMsgCloseCursor c = {0x00010000, 0};
    return msg(allocMsgTypeCloseCursor, std::string(reinterpret_cast<const char *>(&c), sizeof c));
  }
  // The one answer `from` got for its last call: its type and data.
  SentMsg answer(NodeAddr from)
  {
    std::vector<SentMsg> v = link.sentTo(from);
    EXPECT_FALSE(v.empty());
    return v.empty() ? SentMsg{} : v.back();
  }
  static Errno code(const SentMsg &m)
  {
    Errno e = -1;
    if (m.data.size() == 4)
      memcpy(&e, m.data.data(), 4);
    return e;
  }
};

const std::string uid(8, '\x11');

TEST_F(AllocManagerMessages, CallsAreAnsweredWithAllTheirReplies)
{
  link.request(A, AllocMsgService, AllocMsgVersion, allocMsgTypeQueryRegion, uid + query(3) + closeCursor());
  SentMsg m = answer(A);
  EXPECT_EQ(m.hdr.msg_type, MSGT_REPLY);
  ASSERT_EQ(m.data.size(), 144u + 24u);
  allocReplyGeneric g;
  memcpy(&g, m.data.data() + 144, sizeof g);
  EXPECT_EQ(g.msgType, allocMsgTypeCloseCursor);

  // A refused type among them still gives reply data.
  link.request(B, AllocMsgService, AllocMsgVersion, 16, uid + msg(16, "") + closeCursor());
  m = answer(B);
  EXPECT_EQ(m.hdr.msg_type, MSGT_REPLY);
  ASSERT_EQ(m.data.size(), 48u);
  memcpy(&g, m.data.data(), sizeof g);
  EXPECT_EQ(g.err, E_INVAL);
}

// A count of 129 and then a msgLength past the payload: each is answered
// with 22, and the next well-formed call is served.
TEST_F(AllocManagerMessages, BadCallsGet22AndTheNextIsServed)
{
  std::string pastEnd = closeCursor();
  pastEnd[4] = static_cast<char>(pastEnd[4] + 4);
  struct Case
  {
    const char *name;
    std::string payload;
  } cases[] = {{"129 regions", uid + query(129)}, {"past the payload", uid + pastEnd}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    link.request(C, AllocMsgService, AllocMsgVersion, allocMsgTypeQueryRegion, c.payload);
    SentMsg m = answer(C);
    EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(code(m), E_INVAL);
  }
  EXPECT_EQ(manager.queries, 0);
  link.request(C, AllocMsgService, AllocMsgVersion, allocMsgTypeQueryRegion, uid + query(1));
  EXPECT_EQ(answer(C).hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(manager.queries, 1);

  // A file system this node does not know: the lookup's error.
  manager.useErr = E_NOENT;
  link.request(C, AllocMsgService, AllocMsgVersion, allocMsgTypeQueryRegion, uid + query(1));
  EXPECT_EQ(code(answer(C)), E_NOENT);
}

// The daemon's own handler looks the file system up in the stripe group
// table: one it does not have is the lookup's error (19), with no reply.
TEST_F(AllocManagerMessages, UnknownFileSystemIsTheLookupsError)
{
  std::string payload = uid + query(1);
  QxcMsgHeader h = {};
  h.msg_type = allocMsgTypeQueryRegion;
  h.msg_len = static_cast<uint32_t>(payload.size());
  RpcContext c = {&h, {A, 0}, &myNodeChar, cc, 0};
  EXPECT_EQ(AllocManagerHandleMsg(&c, payload.data()), 19);
  EXPECT_EQ(c.replied, 0);
}

TEST_F(AllocManagerMessages, RelaysCallTheOwner)
{
  allocMsgDeallocBlock d = {12, 1, 0, 0};
  deallocFuncshipElement run = {1, 8, 100};
  std::string body = std::string(reinterpret_cast<const char *>(&d), sizeof d) +
                     std::string(reinterpret_cast<const char *>(&run), sizeof run);
  uint32_t owner = B.value();
  std::string payload = std::string(reinterpret_cast<const char *>(&owner), 4) + uid + msg(30, body);
  allocReplyGeneric ok = {allocMsgTypeDeallocBlock, 24, 9, E_OK, 0};
  std::string okData(reinterpret_cast<const char *>(&ok), sizeof ok);

  struct Case
  {
    const char *name;
    FakeLink::Mode mode;
    int replyType;
    std::string replyData;
    int wantType;
    std::string wantData;
  } cases[] = {
    {"owner answers", FakeLink::ANSWER, MSGT_REPLY, okData, MSGT_REPLY, okData},
    {"owner's handler fails", FakeLink::ANSWER, MSGT_HANDLER_ERROR, std::string("\x11\0\0\0", 4), MSGT_HANDLER_ERROR,
     std::string("\x11\0\0\0", 4)},
    {"owner unreachable", FakeLink::FAIL, MSGT_REPLY, okData, MSGT_HANDLER_ERROR, std::string("\xE9\0\0\0", 4)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FakeLink::Peer &p = link.peer(B);
    p.mode = c.mode;
    p.failWith = E_NODE_FAILED;
    int replyType = c.replyType;
    std::string replyData = c.replyData;
    p.answer = [replyType, replyData](const SentMsg &, int *type, std::string *data) {
      *type = replyType;
      *data = replyData;
    };
    size_t before = link.sentTo(B).size();
    link.request(A, AllocMsgService, AllocMsgVersion, allocMsgRelayDealloc, payload);
    std::vector<SentMsg> toOwner = link.sentTo(B);
    ASSERT_EQ(toOwner.size(), before + 1);
    EXPECT_EQ(toOwner.back().hdr.service, AllocMsgService);
    EXPECT_EQ(toOwner.back().hdr.msg_type, allocMsgTypeDeallocBlock);
    EXPECT_EQ(toOwner.back().data, uid + msg(30, body));
    SentMsg m = answer(A);
    EXPECT_EQ(m.hdr.msg_type, c.wantType);
    EXPECT_EQ(m.data, c.wantData);
  }
}

}  // namespace
