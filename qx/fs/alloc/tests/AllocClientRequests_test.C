// A node's requests to the allocation manager, answered by a scripted
// manager on node A of node messaging's test cluster: the messages as
// sent, the replies refused before they are applied, the manager found
// again after it failed or moved, and region requests completing in the
// order they started.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocClientFixture.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

// A request-region reply of n regions (all zero but their numbers).
std::string regionReply(int type, Errno err, int n, AMCursorId cursor = 0, NodeAddr ship = NodeAddr())
{
  allocReplyRequestRegion r = {};
  r.hdr.msgType = type;
  r.hdr.msgLength = 32 + 40 * n;
  r.hdr.amTime = 500;
  r.hdr.err = err;
  r.setCursorId(cursor);
  r.shipNode = ship;
  r.nRegions = n;
  for (int i = 0; i < n; i++)
    r.regions[i].regionId = static_cast<RegionId>(i + 1);
  return bytesOf(r, 32 + 40 * static_cast<size_t>(n));
}

std::string genericReply(int type, Errno err, size_t len = 24)
{
  allocReplyGeneric g = {type, static_cast<int32_t>(len), 9, err, 0};
  std::string s = bytesOf(g);
  s.resize(len, '\0');
  return s;
}

class AllocClientRequests : public AllocClientTest
{
 protected:
  void SetUp() override
  {
    AllocClientTest::SetUp();
    fsMgr = A;
    map = set->poolMapP[0];
    ASSERT_NE(map, nullptr);
  }

 public:
  Errno requestRegion(NodeAddr mgr = NodeAddr(), int32_t count = 0, int *nP = nullptr, NodeAddr *shipP = nullptr,
                      AMCursorId *cursorP = nullptr)
  {
    int n = -1;
    NodeAddr ship;
    AMCursorId cursor = 0;
    Errno err = map->sendRequestRegion(mgr, count, 4, 0x00010001, -1, 1, 2, AllocMask(), NodeAddr(), &n,
                                       cursorP != nullptr ? cursorP : &cursor, shipP != nullptr ? shipP : &ship,
                                       nullptr);
    if (nP != nullptr)
      *nP = n;
    return err;
  }

 protected:
  void changeManager(NodeAddr to)
  {
    set->setMutex.acquire();
    set->setAllocMgrAddr(to, 0, 0);
    set->setMutex.release();
  }
  int changeCount()
  {
    NodeAddr a;
    int c = 0;
    set->getAllocMgrAddr(&a, &c, 0);
    return c;
  }

  SGAllocMap *map = nullptr;
};

TEST_F(AllocClientRequests, EachRequestSendsItsMessageOfTheFormatsLength)
{
  struct Case
  {
    int fmtVersion;
    const char *what;
    int type;
    int length;
    std::function<Errno(SGAllocMap *)> send;
    std::string reply;
  };
  const Case cases[] = {
    {1000, "region", allocMsgTypeRequestRegion, 48,
     [](SGAllocMap *m) {
       int n = 0;
       AMCursorId c = 0;
       NodeAddr s;
       return m->sendRequestRegion(NodeAddr(), 0, 4, 0, 3, 2, 1, AllocMask(), NodeAddr(9), &n, &c, &s, nullptr);
     },
     regionReply(allocMsgTypeRequestRegion, 0, 0)},
    {900, "old region", allocMsgTypeOldRequestRegion, 40,
     [](SGAllocMap *m) {
       int n = 0;
       AMCursorId c = 0;
       NodeAddr s;
       return m->sendRequestRegion(NodeAddr(), 0, 4, 0, 3, 2, 1, AllocMask(), NodeAddr(9), &n, &c, &s, nullptr);
     },
     regionReply(allocMsgTypeOldRequestRegion, 0, 0)},
    {1000, "ownership", allocMsgTypeRequestOwnership, 32, [](SGAllocMap *m) { return m->sendOwnershipRequest(6, 1); },
     ""},
    {900, "old ownership", allocMsgTypeOldRequestOwnership, 24,
     [](SGAllocMap *m) { return m->sendOwnershipRequest(6, 1); }, ""},
    {1000, "close cursor", allocMsgTypeCloseCursor, 24,
     [](SGAllocMap *m) { return m->sendCloseCursor(0x00020005, 1); },
     genericReply(allocMsgTypeCloseCursor, 0)},
    {900, "old close cursor", allocMsgTypeCloseCursor, 24,
     [](SGAllocMap *m) { return m->sendCloseCursor(0x00020005, 1); },
     genericReply(allocMsgTypeCloseCursor, 0)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    sg->sgDesc.curFmtVersion = c.fmtVersion;
    std::string reply = c.reply;
    if (reply.empty())
    {
      // An ownership reply naming another owner of region 6: nothing is
      // cached here, so the record is dropped and the request succeeds.
      allocReplyRequestOwnership o = {};
      o.hdr = {c.type, 64, 3, 0, 0};
      o.region.regionId = 6;
      o.region.owner = B;
      reply = bytesOf(o);
    }
    manager(A, [&](const allocMsgHeader &, const std::string &, Errno *) { return reply; });
    size_t before = messagesTo(A).size();
    AMTime t0 = set->msgTime;
    EXPECT_EQ(c.send(map), E_OK);
    std::vector<std::string> msgs = messagesTo(A);
    ASSERT_EQ(msgs.size(), before + 1);
    const std::string &m = msgs.back();
    ASSERT_EQ(m.size(), static_cast<size_t>(c.length));
    allocMsgHeader h;
    memcpy(&h, m.data(), sizeof h);
    EXPECT_EQ(h.msgType, c.type);
    EXPECT_EQ(h.msgLength, c.length);
    EXPECT_GT(h.amTime, t0) << "each message takes the next message time";
    if (c.type == allocMsgTypeRequestRegion || c.type == allocMsgTypeOldRequestRegion)
    {
      allocMsgRequestRegion b = {};
      memcpy(&b, m.data() + 16, m.size() - 16);
      EXPECT_EQ(b.type, 2);
      EXPECT_EQ(b.size, 1);
      EXPECT_EQ(b.max, 4);
      EXPECT_EQ(b.disk, 3);
      EXPECT_EQ(b.shipNode, NodeAddr(9));
    }
  }
}

TEST_F(AllocClientRequests, RepliesThatBreakTheirRecordAreRefusedWith22)
{
  struct Case
  {
    const char *what;
    std::string reply;
  };
  std::string countPast = regionReply(allocMsgTypeRequestRegion, 0, 1);
  countPast.resize(40);
  std::string wraps = regionReply(allocMsgTypeRequestRegion, 0, 0);
  wraps.resize(40, '\0');
  int32_t huge = 0x06666667;
  memcpy(&wraps[28], &huge, 4);
  std::string negative = regionReply(allocMsgTypeRequestRegion, 0, 0);
  int32_t minus = -1;
  memcpy(&negative[28], &minus, 4);
  const Case cases[] = {
    {"short", regionReply(allocMsgTypeRequestRegion, 0, 0).substr(0, 31)},
    {"count past the length", countPast},
    {"count that wraps in 32 bits", wraps},
    {"negative count", negative},
    {"another type", regionReply(allocMsgTypeQueryRegion, 0, 0)},
    {"empty", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    manager(A, [&](const allocMsgHeader &, const std::string &, Errno *) { return c.reply; });
    int64_t completed = map->acquireRegionsCompleted;
    int n = -1;
    EXPECT_EQ(requestRegion(NodeAddr(), 0, &n), E_INVAL);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(map->acquireRegionsCompleted, completed + 1) << "a failed request still completes";
  }
  EXPECT_EQ(map->acquireRegionsStarted, map->acquireRegionsCompleted);

  // The other requests' replies.
  manager(A, [](const allocMsgHeader &, const std::string &, Errno *) {
    return genericReply(allocMsgTypeCloseCursor, 0, 19);
  });
  EXPECT_EQ(map->sendCloseCursor(0x00010001, 0), E_INVAL);
  manager(A, [](const allocMsgHeader &, const std::string &, Errno *) {
    return genericReply(allocMsgTypeRequestFreeSpace, 0);
  });
  EXPECT_EQ(map->sendCloseCursor(0x00010001, 0), E_INVAL);
  manager(A, [](const allocMsgHeader &, const std::string &, Errno *) {
    return genericReply(allocMsgTypeRequestOwnership, 0, 63);
  });
  EXPECT_EQ(map->sendOwnershipRequest(3, 0), E_INVAL);
}

TEST_F(AllocClientRequests, TheManagersAnswerIsTheResultAndShippingNamesTheNode)
{
  // A granted region this node cannot install (no region cache) is
  // dropped; the request succeeds.
  manager(A, [](const allocMsgHeader &h, const std::string &, Errno *) {
    return regionReply(h.msgType, 0, 2, 0x00030001);
  });
  int n = -1;
  AMCursorId cursor = 0;
  EXPECT_EQ(requestRegion(NodeAddr(), 0, &n, nullptr, &cursor), E_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(cursor, 0x00030001u);
  EXPECT_EQ(map->mgrReqStats.recordsDropped, 2);

  // Finishing granted regions that are no longer cached (on up to 8
  // workers) passes them over.
  std::vector<AllocRegionInfo> recs(12);
  for (size_t i = 0; i < recs.size(); i++)
    recs[i].regionId = i % 3 == 0 ? NoRegion : static_cast<RegionId>(i);
  map->finishRequestRegion(1, static_cast<int>(recs.size()), recs.data());
  EXPECT_TRUE(helpersDone());

  manager(A, [this](const allocMsgHeader &h, const std::string &, Errno *) {
    return regionReply(h.msgType, E_ALLOC_SHIPPING, 0, 0x00010001, C);
  });
  NodeAddr ship;
  EXPECT_EQ(requestRegion(NodeAddr(), 0, &n, &ship), E_ALLOC_SHIPPING);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ship, C);

  manager(A, [](const allocMsgHeader &h, const std::string &, Errno *) { return genericReply(h.msgType, 28); });
  EXPECT_EQ(map->sendCloseCursor(0x00010001, 1), 28);
  EXPECT_EQ(map->mgrReqStats.closeFailures, 1);
}

TEST_F(AllocClientRequests, AManagerThatFailsOrMovesIsFoundAgain)
{
  // The one at A fails; the request waits until B is named and asks it.
  link.peer(A).mode = FakeLink::FAIL;
  link.peer(A).failWith = 233;
  manager(B, [](const allocMsgHeader &h, const std::string &, Errno *) { return regionReply(h.msgType, 0, 0); });
  static std::atomic<int> result;
  static AllocClientRequests *self;
  result = -1;
  self = this;
  int c0 = changeCount();
  ASSERT_NE(newThread(TestThreadName, [](void *) { result = self->requestRegion(); }, nullptr), nullptr);
  ASSERT_TRUE(eventually([this] { return !messagesTo(A).empty(); }));
  changeManager(B);
  ASSERT_TRUE(eventually([] { return result != -1; }));
  EXPECT_EQ(result, E_OK);
  EXPECT_EQ(messagesTo(B).size(), 1u);
  EXPECT_GE(map->mgrReqStats.resends, 1);

  // Addressed explicitly, a failed node is not waited for.
  EXPECT_EQ(requestRegion(A, c0), E_NOT_MANAGER);

  // A manager replaced between its answer and its use: the answer is
  // dropped and the new one asked; explicitly, 231.
  int answers = 0;
  manager(C, [&](const allocMsgHeader &h, const std::string &, Errno *) {
    answers++;
    changeManager(D);
    return regionReply(h.msgType, 0, 1);
  });
  manager(D, [](const allocMsgHeader &h, const std::string &, Errno *) { return regionReply(h.msgType, 0, 0); });
  changeManager(C);
  int n = -1;
  EXPECT_EQ(requestRegion(NodeAddr(), 0, &n), E_OK);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(n, 0) << "the dropped answer granted one region";
  EXPECT_EQ(messagesTo(D).size(), 1u);
  EXPECT_EQ(map->mgrReqStats.recordsDropped, 0);
  changeManager(C);
  EXPECT_EQ(requestRegion(C, changeCount()), E_NOT_MANAGER);

  // Any other handler error is asked again at once.
  int calls = 0;
  manager(B, [&](const allocMsgHeader &h, const std::string &, Errno *errP) {
    if (++calls == 1)
      *errP = 5;
    return regionReply(h.msgType, 0, 0);
  });
  changeManager(B);
  EXPECT_EQ(requestRegion(), E_OK);
  EXPECT_EQ(calls, 2);
  changeManager(B);
  calls = 0;
  EXPECT_EQ(requestRegion(B, changeCount()), E_NOT_MANAGER);
  EXPECT_EQ(calls, 1);

  // A manager not ready yet is asked again (after a pause of a second).
  calls = 0;
  manager(B, [&](const allocMsgHeader &h, const std::string &, Errno *errP) {
    if (++calls == 1)
      *errP = E_NOTREADY;
    return genericReply(h.msgType, 0);
  });
  EXPECT_EQ(map->sendCloseCursor(0x00010001, 1), E_OK);
  EXPECT_EQ(calls, 2);

  // A panicked file system sends nothing.
  size_t sent = messagesTo(B).size();
  sg->panicked = 1;
  EXPECT_EQ(requestRegion(), E_PANIC);
  EXPECT_EQ(map->sendCloseCursor(1, 0), E_PANIC);
  sg->panicked = 0;
  EXPECT_EQ(messagesTo(B).size(), sent);
  EXPECT_EQ(map->acquireRegionsStarted, map->acquireRegionsCompleted);
}

TEST_F(AllocClientRequests, RegionRequestsCompleteInTheOrderTheyStarted)
{
  link.peer(A).mode = FakeLink::SILENT;
  static std::atomic<int> resultA, resultB;
  static AllocClientRequests *self;
  resultA = resultB = -1;
  self = this;
  ASSERT_NE(newThread(TestThreadName, [](void *) { resultA = self->requestRegion(); }, nullptr), nullptr);
  ASSERT_TRUE(eventually([this] { return messagesTo(A).size() == 1; }));
  ASSERT_NE(newThread(TestThreadName, [](void *) { resultB = self->requestRegion(); }, nullptr), nullptr);
  ASSERT_TRUE(eventually([this] { return messagesTo(A).size() == 2; }));
  std::vector<SentMsg> sent = link.sentTo(A);

  // B is answered first: it waits for A, whose reply is bad.
  ASSERT_EQ(link.reply(sent[1], MSGT_REPLY, regionReply(allocMsgTypeRequestRegion, 0, 0)), E_OK);
  ASSERT_TRUE(eventually([this] { return map->mgrReqStats.ticketWaits == 1; }));
  EXPECT_EQ(resultB, -1);
  EXPECT_EQ(map->acquireRegionsCompleted, 0);
  ASSERT_EQ(link.reply(sent[0], MSGT_REPLY, regionReply(allocMsgTypeRequestRegion, 0, 0).substr(0, 20)), E_OK);
  ASSERT_TRUE(eventually([] { return resultA != -1 && resultB != -1; }));
  EXPECT_EQ(resultA, E_INVAL);
  EXPECT_EQ(resultB, E_OK);
  EXPECT_EQ(map->acquireRegionsCompleted, 2);
}

}  // namespace

// Regions with queued frees, on the deallocation list in order.  None is
// in the region cache (the map has none), so an answer cannot be
// installed: the query still ends with every mark and pin it set gone.
class OwnerQueries : public AllocClientRequests
{
 protected:
  std::vector<std::unique_ptr<AllocRegion>> regions;

  void listRegions(int n, NodeAddr owner = NodeAddr())
  {
    map->deallocMutex.acquire();
    for (int i = 0; i < n; i++)
    {
      regions.push_back(std::make_unique<AllocRegion>());
      AllocRegion *r = regions.back().get();
      r->regNo = static_cast<RegionId>(100 + i);
      r->owner = owner;
      map->deallocList.enqueue(r);
    }
    map->deallocMutex.release();
  }
  void TearDown() override
  {
    map->deallocMutex.acquire();
    for (auto &r : regions)
      map->deallocList.dequeue(r.get());
    map->deallocMutex.release();
    regions.clear();
    AllocClientRequests::TearDown();
  }
  Errno query(int *nQueriesP)
  {
    map->deallocMutex.acquire();
    Errno err = map->sendQueryRequest(nQueriesP);
    EXPECT_TRUE(map->deallocMutex.isLockedByCaller());
    map->deallocMutex.release();
    return err;
  }
  void expectNothingHeld()
  {
    for (auto &r : regions)
    {
      EXPECT_FALSE(r->isBeingQueried()) << r->regNo;
      EXPECT_EQ(r->inUse, 0) << r->regNo;
    }
  }
};

TEST_F(OwnerQueries, OneQueryNamesTheFirst128UnknownOwnersInListOrder)
{
  std::vector<RegionId> asked;
  manager(A, [&](const allocMsgHeader &h, const std::string &m, Errno *) {
    allocMsgQueryRegion q = {};
    memcpy(&q, m.data() + 16, sizeof q);
    EXPECT_EQ(h.msgLength, 28 + 4 * q.nRegions);
    EXPECT_EQ(q.poolId, 0);
    allocReplyQueryRegion r = {};
    r.hdr = {h.msgType, 24 + 40 * q.nRegions, 4, 0, q.nRegions};
    for (int i = 0; i < q.nRegions; i++)
    {
      RegionId id;
      memcpy(&id, m.data() + 28 + 4 * i, 4);
      asked.push_back(id);
      r.regions[i].regionId = id;
      r.regions[i].owner = NodeAddr();
    }
    return bytesOf(r, 24 + 40 * static_cast<size_t>(q.nRegions));
  });
  listRegions(200);
  int nQueries = 0;
  EXPECT_EQ(query(&nQueries), E_OK);
  EXPECT_EQ(nQueries, 1);
  ASSERT_EQ(asked.size(), 128u);
  for (size_t i = 0; i < asked.size(); i++)
    EXPECT_EQ(asked[i], 100 + i);
  EXPECT_EQ(map->mgrReqStats.regionsQueried, 128);
  expectNothingHeld();
}

TEST_F(OwnerQueries, KnownOrQueriedOwnersSendNothing)
{
  listRegions(2, B);
  listRegions(1);
  regions.back()->state |= AllocRegion::StBeingQueried;
  int nQueries = 0;
  EXPECT_EQ(query(&nQueries), E_OK);
  EXPECT_EQ(nQueries, 0);
  EXPECT_TRUE(messagesTo(A).empty());
  regions.back()->state &= ~AllocRegion::StBeingQueried;
}

TEST_F(OwnerQueries, ABadAnswerFailsTheQueryAndReleasesItsRegions)
{
  struct Case
  {
    const char *what;
    int count;  // records in the reply
    size_t len;
    Errno expected;
  };
  const Case cases[] = {
    {"fewer records than asked", 2, 24 + 80, E_INVAL},
    {"records past the length", 3, 100, E_INVAL},
    {"manager's error", 0, 24, 28},
  };
  listRegions(3);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    manager(A, [&](const allocMsgHeader &h, const std::string &, Errno *) {
      allocReplyQueryRegion r = {};
      r.hdr = {h.msgType, static_cast<int32_t>(c.len), 4, c.expected == 28 ? 28 : 0, c.count};
      return bytesOf(r, c.len);
    });
    int nQueries = 0;
    EXPECT_EQ(query(&nQueries), c.expected);
    expectNothingHeld();
  }
  EXPECT_EQ(map->mgrReqStats.queryFailures, 3);
}
