// The allocation manager's message handler and the relays, driven with
// calls as nodes send them, against a service whose manager operations the
// tests script: replies in order and at their lengths, the format check,
// types not served, the steps before the messages, and every kind of bad
// input ending the call with 22 and no reply data.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocMgrHandler.h"

namespace {

const NodeChar handlerPeer3 = {902, 32, 1, 1, 3};  // other byte order, cluster index 3
const NodeChar same = {902, 32, 0, 1, -1};

struct Op
{
  std::string name;
  int type = 0;
  SGPoolId poolId = 0;
  AMTime t = 0;
  std::vector<uint32_t> ids;  // regions asked, or entries' regions
  AllocRegionRequest req = {};
  int n = 0;
};

class Scripted : public AllocMgrService
{
 public:
  // Steps before the messages.
  Errno useErr = E_OK, gateErr = E_OK, memberErr = E_OK, accessErr = E_OK;
  bool serves = true;
  int fmt = 1000;
  int uses = 0, endUses = 0, gateStarts = 0, gateEnds = 0, accesses = 0, releases = 0, gateLevel = -1;
  // Operations.
  std::vector<Op> ops;
  Errno opErr = E_OK;
  int grant = 0;       // regions a request gets
  int freeDisks = 0;   // records a free-space request gets
  AMTime nextTime = 100;
  // Replies.
  std::vector<std::string> replies;
  // Relays.
  int sendFailures = 0;
  QxcReply::QxcMsgStatus sendStatus = QxcReply::success;
  Errno sendErr = E_OK;
  std::string ownerReply;
  const NodeChar *ownerNc = &same;
  std::vector<std::pair<NodeAddr, int>> sends;
  std::string sentData;

  Errno useStripeGroup(const DiskUID &, StripeGroup **sgPP) override
  {
    *sgPP = reinterpret_cast<StripeGroup *>(this);
    if (useErr == E_OK)
      uses++;
    return useErr;
  }
  void endUseStripeGroup(StripeGroup *) override { endUses++; }
  Errno opStart(StripeGroup *, int level) override
  {
    gateLevel = level;
    if (gateErr == E_OK)
      gateStarts++;
    return gateErr;
  }
  void opEnd(StripeGroup *, int) override { gateEnds++; }
  bool servesAllocation(StripeGroup *) override { return serves; }
  Errno checkMember(StripeGroup *, NodeIncarnation) override { return memberErr; }
  Errno accessManager(StripeGroup *, AllocManager **amPP) override
  {
    *amPP = reinterpret_cast<AllocManager *>(this);
    if (accessErr == E_OK)
      accesses++;
    return accessErr;
  }
  void releaseManager(StripeGroup *, AllocManager *) override { releases++; }
  int formatVersion(StripeGroup *) override { return fmt; }

  Errno requestRegion(AllocManager *, NodeAddr, AMTime t, const AllocRegionRequest &req, AMCursorId *cursorIdP,
                      NodeAddr *shipNodeP, int *nRegionsP, AllocRegionInfo *regions, AMTime *replyTimeP) override
  {
    Op o;
    o.name = "requestRegion";
    o.poolId = req.poolId;
    o.t = t;
    o.req = req;
    ops.push_back(o);
    *cursorIdP = 0x00010000;
    *shipNodeP = NodeAddr(2);
    *nRegionsP = grant;
    for (int i = 0; i < grant; i++)
    {
      memset(static_cast<void *>(&regions[i]), 0, sizeof regions[i]);
      regions[i].regionId = static_cast<RegionId>(i);
    }
    *replyTimeP = nextTime++;
    return opErr;
  }
  Errno queryRegions(AllocManager *, NodeAddr, AMTime t, SGPoolId poolId, int n, const RegionId *ids,
                     AllocRegionInfo *out, AMTime *replyTimeP) override
  {
    Op o;
    o.name = "queryRegions";
    o.t = t;
    o.poolId = poolId;
    for (int i = 0; i < n; i++)
    {
      o.ids.push_back(ids[i]);
      out[i].regionId = ids[i];
    }
    ops.push_back(o);
    *replyTimeP = nextTime++;
    return opErr;
  }
  Errno updateRegion(AllocManager *, NodeAddr, AMTime t, int msgType, SGPoolId poolId, const allocCStatus &, int n,
                     int, const AllocUpdateEntry *entries, Errno *regErr, allocMStatus *mStatusP,
                     AMTime *replyTimeP) override
  {
    Op o;
    o.name = "updateRegion";
    o.type = msgType;
    o.t = t;
    o.poolId = poolId;
    for (int i = 0; i < n; i++)
    {
      o.ids.push_back(entries[i].info.regionId);
      o.n += entries[i].nDisksFreeInfo;
      regErr[i] = static_cast<Errno>(i);
    }
    ops.push_back(o);
    mStatusP->maxRegs = 77;
    *replyTimeP = nextTime++;
    return opErr;
  }
  Errno requestFreeInfo(AllocManager *, NodeAddr, AMTime, SGPoolId poolId, bool, int, freeInfoPerDisk *out,
                        int *nDisksP, int32_t *nBrokenP, AMRealTime *, AMTime *replyTimeP) override
  {
    Op o;
    o.name = "requestFreeInfo";
    o.poolId = poolId;
    ops.push_back(o);
    *nDisksP = freeDisks;
    for (int i = 0; i < freeDisks && i < 4; i++)
      out[i] = {i, 2 * i};
    *nBrokenP = 1;
    *replyTimeP = nextTime++;
    return opErr;
  }
  Errno requestOwnership(AllocManager *, NodeAddr, AMTime, SGPoolId poolId, RegionId regionId, bool,
                         AllocRegionInfo *out, AMTime *replyTimeP) override
  {
    Op o;
    o.name = "requestOwnership";
    o.poolId = poolId;
    o.ids.push_back(regionId);
    ops.push_back(o);
    out->regionId = regionId;
    *replyTimeP = nextTime++;
    return opErr;
  }
  Errno updateISegment(AllocManager *, NodeAddr, AMTime, int n, const InodeSegmentInfo *segs,
                       AMTime *replyTimeP) override
  {
    Op o;
    o.name = "updateISegment";
    for (int i = 0; i < n; i++)
      o.ids.push_back(segs[i].iSegmentId);
    ops.push_back(o);
    *replyTimeP = nextTime++;
    return opErr;
  }
  Errno closeCursor(AllocManager *, NodeAddr, AMTime, AMCursorId cursorId, bool, AMTime *replyTimeP) override
  {
    Op o;
    o.name = "closeCursor";
    o.ids.push_back(cursorId);
    ops.push_back(o);
    *replyTimeP = nextTime++;
    return opErr;
  }

  void sendReply(RpcContext *rctxP, const char *dataP, int len) override
  {
    rctxP->replied = 1;
    replies.push_back(std::string(dataP, static_cast<size_t>(len)));
  }
  int sendToOwner(ClusterConfiguration *, NodeAddr owner, int msgType, const char *dataP, int len,
                  QxcReply *replyP) override
  {
    sends.push_back({owner, msgType});
    sentData.assign(dataP, static_cast<size_t>(len));
    replyP->status = sendStatus;
    replyP->err = sendErr;
    replyP->peer = ownerNc;
    if (sendStatus == QxcReply::success)
    {
      replyP->reply_data = ownerReply.data();
      replyP->reply_len = static_cast<int32_t>(ownerReply.size());
    }
    return sendFailures;
  }
  void freeReply(QxcReply *replyP) override { replyP->reply_data = nullptr; }
};

// A call's payload as a node of the given order builds it.
class Payload
{
 public:
  explicit Payload(bool swapped = false) : swapped(swapped) { data.assign(8, '\x5A'); }

  template <typename T>
  Payload &msg(int type, T body, int bodyLen, void (*cnv)(T *), std::string extra = "", int lenDelta = 0)
  {
    allocMsgHeader h = {type, 16 + bodyLen + static_cast<int>(extra.size()) + lenDelta, 40 + type};
    if (swapped)
    {
      cnvAllocMsgHeader(&h);
      if (cnv != nullptr)
        cnv(&body);
    }
    data.append(reinterpret_cast<const char *>(&h), sizeof h);
    data.append(reinterpret_cast<const char *>(&body), static_cast<size_t>(bodyLen));
    data.append(extra);
    return *this;
  }
  Payload &raw(const std::string &s)
  {
    data.append(s);
    return *this;
  }
  template <typename E>
  static std::string elems(std::vector<E> v)
  {
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(E));
  }

  bool swapped;
  std::string data;
};

struct CallResult
{
  Errno err;
  std::vector<std::string> replies;
};

CallResult call(Scripted &s, int callType, const Payload &p, const NodeChar *nc = &same)
{
  QxcMsgHeader h = {};
  h.msg_type = static_cast<uint8_t>(callType);
  h.msg_len = static_cast<uint32_t>(p.data.size());
  std::string copy = p.data;
  RpcContext c = {&h, {NodeAddr(4), 1}, nc, nullptr, 0};
  s.replies.clear();
  Errno err = allocMgrHandleCall(&s, &c, copy.empty() ? nullptr : copy.data());
  return {err, s.replies};
}

allocReplyGeneric replyHeader(const std::string &r, size_t at = 0)
{
  allocReplyGeneric g = {};
  memcpy(&g, r.data() + at, std::min<size_t>(24, r.size() - at));
  return g;
}

allocMsgQueryRegion query(int n, SGPoolId pool = 1)
{
  return {n, pool, 0};
}

allocMsgCloseCursor closeMsg(AMCursorId id)
{
  return {id, 1};
}

allocMsgRequestRegion regionReq(SGPoolId pool = 1, int max = 4)
{
  return {0xFFFFFFFFu, 1, 1, AllocMask{3}, max, -1, NodeAddr(5), pool, 0};
}

TEST(AllocManagerHandler, TwoMessagesOneReplyDataInOrder)
{
  Scripted s;
  Payload p;
  p.msg(allocMsgTypeQueryRegion, query(3), 12, cnvallocMsgQueryRegion, Payload::elems<RegionId>({7, 8, 9}))
    .msg(allocMsgTypeCloseCursor, closeMsg(0x00020001), 8, cnvallocMsgCloseCursor);
  CallResult r = call(s, allocMsgTypeQueryRegion, p);
  ASSERT_EQ(r.err, E_OK);
  ASSERT_EQ(r.replies.size(), 1u);
  const std::string &d = r.replies[0];
  ASSERT_EQ(d.size(), 144u + 24u);
  allocReplyGeneric q = replyHeader(d), cl = replyHeader(d, 144);
  EXPECT_EQ(q.msgType, allocMsgTypeQueryRegion);
  EXPECT_EQ(q.msgLength, 144);
  EXPECT_EQ(q.pad, 3);  // the count
  EXPECT_EQ(q.amTime, 100);
  EXPECT_EQ(cl.msgType, allocMsgTypeCloseCursor);
  EXPECT_EQ(cl.msgLength, 24);
  EXPECT_EQ(cl.amTime, 101);
  AllocRegionInfo second;
  memcpy(&second, d.data() + 24 + 40, sizeof second);
  EXPECT_EQ(second.regionId, 8u);
  ASSERT_EQ(s.ops.size(), 2u);
  EXPECT_EQ(s.ops[0].ids, (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(s.ops[0].poolId, 1);
  EXPECT_EQ(s.ops[0].t, 40 + allocMsgTypeQueryRegion);
  EXPECT_EQ(s.ops[1].name, "closeCursor");
  EXPECT_EQ(s.ops[1].ids, (std::vector<uint32_t>{0x00020001u}));
  EXPECT_EQ(s.gateLevel, 6);
  EXPECT_EQ(s.uses, s.endUses);
  EXPECT_EQ(s.gateStarts, s.gateEnds);
  EXPECT_EQ(s.accesses, s.releases);
}

// On a file system of format 900 the newer forms are refused without their
// operation, at the length their reply has, while the older forms (pool 0)
// are served.
TEST(AllocManagerHandler, NewerFormsNeedFormat901)
{
  allocMsgUpdateRegion upd = {{}, 2, 0, 1, 0};
  std::string entries(2 * sizeof(allocMsgUpdateRegionData), '\0');
  struct Case
  {
    const char *name;
    int fmt;
    Payload p;
    int callType;
    int len;
    Errno err;
    const char *op;  // null: not called
    SGPoolId pool;
  } cases[] = {
    {"request 19", 900, Payload().msg(19, regionReq(), 32, cnvallocMsgRequestRegion), 19, 32, E_INVAL, nullptr, 0},
    {"request 19 new", 901, Payload().msg(19, regionReq(), 32, cnvallocMsgRequestRegion), 19, 32 + 40, E_OK,
     "requestRegion", 1},
    {"request 3 old", 900, Payload().msg(3, regionReq(), 24, cnvallocMsgRequestRegion), 3, 32 + 40, E_OK,
     "requestRegion", 0},
    {"query 20", 900,
     Payload().msg(20, query(2), 12, cnvallocMsgQueryRegion, Payload::elems<RegionId>({1, 2})), 20, 24 + 80,
     E_INVAL, nullptr, 0},
    {"query 4 old", 900, Payload().msg(4, 2, 4, cnvInt32, Payload::elems<RegionId>({1, 2})), 4, 24 + 80, E_OK,
     "queryRegions", 0},
    {"update 21", 900, Payload().msg(21, upd, 32, cnvallocMsgUpdateRegion, entries), 21, 88 + 8, E_INVAL, nullptr,
     0},
    {"update 5 old", 900, Payload().msg(5, upd, 24, cnvallocMsgUpdateRegion, entries), 5, 88 + 8, E_OK,
     "updateRegion", 0},
    {"free space 24", 900, Payload().msg(24, allocMsgRequestFreeSpace{1, 3}, 8, cnvallocMsgRequestFreeSpace), 24,
     32, E_INVAL, nullptr, 0},
    {"free space 8 old", 900, Payload().msg(8, allocMsgRequestFreeSpace{1, 3}, 8, cnvallocMsgRequestFreeSpace), 8,
     32 + 16, E_OK, "requestFreeInfo", -2},
    {"ownership 25", 900,
     Payload().msg(25, allocMsgRequestOwnership{6, 1, 2}, 12, cnvallocMsgRequestOwnership), 25, 64, E_INVAL,
     nullptr, 0},
    {"ownership 9 old", 900,
     Payload().msg(9, allocMsgRequestOwnership{6, 1, 2}, 8, cnvallocMsgRequestOwnership), 9, 64, E_OK,
     "requestOwnership", 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.fmt = c.fmt;
    s.grant = 1;
    s.freeDisks = 1;
    CallResult r = call(s, c.callType, c.p);
    ASSERT_EQ(r.err, E_OK);
    ASSERT_EQ(r.replies.size(), 1u);
    ASSERT_EQ(static_cast<int>(r.replies[0].size()), c.len);
    allocReplyGeneric g = replyHeader(r.replies[0]);
    EXPECT_EQ(g.msgLength, c.len);
    EXPECT_EQ(g.err, c.err);
    if (c.op == nullptr)
    {
      EXPECT_TRUE(s.ops.empty());
      EXPECT_EQ(g.amTime, 0);
    }
    else
    {
      ASSERT_EQ(s.ops.size(), 1u);
      EXPECT_EQ(s.ops[0].name, c.op);
      EXPECT_EQ(s.ops[0].poolId, c.pool);
    }
  }
}

TEST(AllocManagerHandler, RefusedTypesAreAnsweredAndTheNextIsServed)
{
  allocMsgUpdateRegion upd = {{}, 0, 0, 1, 0};
  allocMsgUpdateISegment iseg = {1};
  InodeSegmentInfo seg = {3, 4, 5, {}};
  std::string segBytes(reinterpret_cast<const char *>(&seg), sizeof seg);
  struct Case
  {
    const char *name;
    Payload p;
    std::vector<int> lens;
    std::vector<Errno> errs;
    std::vector<std::string> ops;
  } cases[] = {
    {"type 16", Payload().msg(16, 0, 4, cnvInt32).msg(17, closeMsg(1), 8, cnvallocMsgCloseCursor), {24, 24},
     {E_INVAL, E_OK}, {"closeCursor"}},
    {"a node's type", Payload().msg(28, 0, 4, cnvInt32).msg(17, closeMsg(1), 8, cnvallocMsgCloseCursor), {24, 24},
     {E_INVAL, E_OK}, {"closeCursor"}},
    {"type 10 alone", Payload().msg(10, iseg, 4, cnvallocMsgUpdateISegment, segBytes), {24}, {E_INVAL}, {}},
    {"type 10 behind an update",
     Payload().msg(21, upd, 32, cnvallocMsgUpdateRegion).msg(10, iseg, 4, cnvallocMsgUpdateISegment, segBytes),
     {88, 24}, {E_OK, E_OK}, {"updateRegion", "updateISegment"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Scripted s;
    CallResult r = call(s, 21, c.p);
    ASSERT_EQ(r.err, E_OK);
    ASSERT_EQ(r.replies.size(), 1u);
    size_t at = 0;
    for (size_t i = 0; i < c.lens.size(); i++)
    {
      allocReplyGeneric g = replyHeader(r.replies[0], at);
      EXPECT_EQ(g.msgLength, c.lens[i]) << i;
      EXPECT_EQ(g.err, c.errs[i]) << i;
      if (c.errs[i] == E_INVAL)
      {
        EXPECT_EQ(g.amTime, 0);
      }
      at += static_cast<size_t>(c.lens[i]);
    }
    EXPECT_EQ(at, r.replies[0].size());
    std::vector<std::string> names;
    for (const Op &o : s.ops)
      names.push_back(o.name);
    EXPECT_EQ(names, c.ops);
  }
}

TEST(AllocManagerHandler, UpdateRepliesHoldOneErrorPerEntry)
{
  for (int n : {0, 1, 128})
  {
    SCOPED_TRACE(n);
    allocMsgUpdateRegion upd = {{}, n, 1, 2, 0};
    std::string entries;
    for (int i = 0; i < n; i++)
    {
      allocMsgUpdateRegionData e = {};
      e.info.regionId = static_cast<RegionId>(i + 10);
      e.nDisksFreeInfo = i % 2;
      entries.append(reinterpret_cast<const char *>(&e), sizeof e);
      if (e.nDisksFreeInfo == 1)
        entries.append(std::string(sizeof(freeInfoPerDisk), '\0'));
    }
    Scripted s;
    CallResult r = call(s, 21, Payload().msg(21, upd, 32, cnvallocMsgUpdateRegion, entries));
    ASSERT_EQ(r.err, E_OK);
    ASSERT_EQ(r.replies.size(), 1u);
    ASSERT_EQ(static_cast<int>(r.replies[0].size()), 88 + 4 * n);
    allocReplyUpdateRegion reply;
    memcpy(static_cast<void *>(&reply), r.replies[0].data(), r.replies[0].size());
    EXPECT_EQ(reply.hdr.pad, n);
    EXPECT_EQ(reply.mStatus.maxRegs, 77);
    if (n > 0)
    {
      EXPECT_EQ(reply.regErr[n - 1], n - 1);
    }
    ASSERT_EQ(s.ops.size(), 1u);
    EXPECT_EQ(s.ops[0].type, 21);
    EXPECT_EQ(s.ops[0].poolId, 2);
    EXPECT_EQ(static_cast<int>(s.ops[0].ids.size()), n);
    EXPECT_EQ(s.ops[0].n, n / 2);
    EXPECT_EQ(s.gateLevel, 7);
  }
}

TEST(AllocManagerHandler, StepsBeforeTheMessagesFailTheWholeCall)
{
  struct Case
  {
    const char *name;
    void (*script)(Scripted *);
    Errno want;
  } cases[] = {
    {"unknown file system", [](Scripted *s) { s->useErr = E_NOENT; }, E_NOENT},
    {"gate closed", [](Scripted *s) { s->gateErr = E_NOT_MANAGER; }, E_NOT_MANAGER},
    {"no manager here", [](Scripted *s) { s->serves = false; }, E_NOTREADY},
    {"not a member", [](Scripted *s) { s->memberErr = E_STALE_INCARNATION; }, E_STALE_INCARNATION},
    {"manager terminating", [](Scripted *s) { s->accessErr = E_NOT_MANAGER; }, E_NOT_MANAGER},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Scripted s;
    c.script(&s);
    CallResult r = call(s, 17, Payload().msg(17, closeMsg(1), 8, cnvallocMsgCloseCursor));
    EXPECT_EQ(r.err, c.want);
    EXPECT_TRUE(r.replies.empty());
    EXPECT_TRUE(s.ops.empty());
    // Whatever was taken is given back.
    EXPECT_EQ(s.uses, s.endUses);
    EXPECT_EQ(s.gateStarts, s.gateEnds);
    EXPECT_EQ(s.accesses, s.releases);
  }
}

// Bad input ends the call with 22 and no reply data; messages after it are
// not handled, and the handler runs on with the next call.
TEST(AllocManagerHandler, BadInputEndsTheCallWith22)
{
  allocMsgUpdateRegion upd = {{}, 1, 0, 1, 0};
  allocMsgUpdateRegionData entry = {};
  entry.nDisksFreeInfo = 2;
  std::string entryBytes(reinterpret_cast<const char *>(&entry), sizeof entry);
  allocMsgUpdateRegion upd129 = {{}, 129, 0, 1, 0};
  Payload close = Payload().msg(17, closeMsg(1), 8, cnvallocMsgCloseCursor);
  struct Case
  {
    const char *name;
    Payload p;
    bool goodBehind = true;  // a good message follows the bad one
  } cases[] = {
    {"no disk id", Payload().raw(std::string()), false},
    {"msgLength below 16", Payload().msg(17, closeMsg(1), 8, cnvallocMsgCloseCursor, "", -9)},
    {"msgLength past the payload", Payload().msg(17, closeMsg(1), 8, cnvallocMsgCloseCursor, "", 1), false},
    {"query of 129", Payload().msg(20, query(129), 12, cnvallocMsgQueryRegion,
                                   std::string(129 * 4, '\0'))},
    {"query of -1", Payload().msg(20, query(-1), 12, cnvallocMsgQueryRegion)},
    {"query short of its regions", Payload().msg(20, query(3), 12, cnvallocMsgQueryRegion, std::string(8, '\0'))},
    {"update of 129", Payload().msg(21, upd129, 32, cnvallocMsgUpdateRegion)},
    {"update entry short of its disks", Payload().msg(21, upd, 32, cnvallocMsgUpdateRegion, entryBytes)},
    {"request short of its pool id", Payload().msg(19, regionReq(), 24, cnvallocMsgRequestRegion)},
    {"close short", Payload().msg(17, closeMsg(1), 4, cnvallocMsgCloseCursor)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Scripted s;
    Payload p = c.p;
    if (p.data.size() == 8 && !c.goodBehind)
      p.data.clear();
    else if (c.goodBehind)
      p.raw(close.data.substr(8));
    CallResult r = call(s, 17, p);
    EXPECT_EQ(r.err, E_INVAL);
    EXPECT_TRUE(r.replies.empty());
    EXPECT_TRUE(s.ops.empty());
    EXPECT_EQ(s.uses, s.endUses);
    EXPECT_EQ(s.accesses, s.releases);
    // The next well-formed call is served.
    CallResult next = call(s, 17, close);
    EXPECT_EQ(next.err, E_OK);
    EXPECT_EQ(next.replies.size(), 1u);
  }
}

TEST(AllocManagerHandler, RepliesBeyondTheBufferEndTheCall)
{
  // Six full request-region replies fit in the buffer, a seventh does not:
  // its operation never runs.
  Scripted s;
  s.grant = 128;
  Payload p;
  for (int i = 0; i < 7; i++)
    p.msg(19, regionReq(1, 200), 32, cnvallocMsgRequestRegion);
  CallResult r = call(s, 19, p);
  EXPECT_EQ(r.err, E_INVAL);
  EXPECT_TRUE(r.replies.empty());
  EXPECT_EQ(s.ops.size(), 6u);
  EXPECT_EQ(s.ops[0].req.max, 128);  // what one reply can carry

  // A free-space answer of more disks than the buffer holds is not cut.
  Scripted f;
  f.freeDisks = 3000;
  r = call(f, 24, Payload().msg(24, allocMsgRequestFreeSpace{1, 1}, 8, cnvallocMsgRequestFreeSpace));
  EXPECT_EQ(r.err, E_INVAL);
  EXPECT_TRUE(r.replies.empty());
}

TEST(AllocManagerHandler, PeerOfTheOtherOrderIsConvertedAndRewritten)
{
  Scripted s;
  s.grant = 1;
  Payload p(true);
  p.msg(19, regionReq(4, 9), 32, cnvallocMsgRequestRegion)
    .msg(20, query(2, 4), 12, cnvallocMsgQueryRegion, Payload::elems<RegionId>({0x01000000u, 0x02000000u}))
    .raw(std::string(15, '\0'));  // a partial header ends the call
  CallResult r = call(s, 19, p, &handlerPeer3);
  ASSERT_EQ(r.err, E_OK);
  ASSERT_EQ(s.ops.size(), 2u);
  const AllocRegionRequest &q = s.ops[0].req;
  EXPECT_EQ(q.cursorId, 0xFFFFFFFFu);
  EXPECT_EQ(q.type, 1);
  EXPECT_EQ(q.size, 1);
  EXPECT_EQ(q.fgAvail.mask, 3u);
  EXPECT_EQ(q.max, 9);
  EXPECT_EQ(q.disk, -1);
  EXPECT_EQ(q.poolId, 4);
  EXPECT_EQ(q.shipNode.value(), 0x03000005u);
  EXPECT_EQ(s.ops[0].t, 40 + 19);
  EXPECT_EQ(s.ops[1].ids, (std::vector<uint32_t>{1, 2}));
  // Replies go out in this node's order.
  ASSERT_EQ(r.replies.size(), 1u);
  allocReplyRequestRegion reply;
  memcpy(static_cast<void *>(&reply), r.replies[0].data(), 72);
  EXPECT_EQ(reply.hdr.msgLength, 72);
  EXPECT_EQ(reply.cursorId(), 0x00010000u);
  EXPECT_EQ(reply.shipNode, NodeAddr(2));
  EXPECT_EQ(reply.nRegions, 1);

  // An update of two records, the first with two per-disk entries: each
  // record and its entries are converted once, where they lie.
  allocMsgUpdateRegionData e[2] = {};
  e[0].info.regionId = 10;
  e[0].nDisksFreeInfo = 2;
  e[1].info.regionId = 11;
  freeInfoPerDisk disks[2] = {{5, 6}, {7, 8}};
  for (allocMsgUpdateRegionData &x : e)
    cnvallocMsgUpdateRegionData(&x);
  for (freeInfoPerDisk &d : disks)
    cnvfreeInfoPerDisk(&d);
  std::string entries = Payload::elems<allocMsgUpdateRegionData>({e[0]}) +
                        Payload::elems<freeInfoPerDisk>({disks[0], disks[1]}) +
                        Payload::elems<allocMsgUpdateRegionData>({e[1]});
  Scripted u;
  Payload up(true);
  up.msg(21, allocMsgUpdateRegion{{}, 2, 2, 1, 0}, 32, cnvallocMsgUpdateRegion, entries);
  r = call(u, 21, up, &handlerPeer3);
  ASSERT_EQ(r.err, E_OK);
  ASSERT_EQ(u.ops.size(), 1u);
  EXPECT_EQ(u.ops[0].ids, (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(u.ops[0].n, 2);
  EXPECT_EQ(u.ops[0].poolId, 1);
}

// ---- Relays

std::string relayPayload(bool swapped, NodeAddr owner, int innerType, const std::string &body, int bodyLen)
{
  std::string p;
  int32_t o = static_cast<int32_t>(owner.value());
  if (swapped)
    cnvInt32(&o);
  p.append(reinterpret_cast<const char *>(&o), 4);
  p.append(8, '\x5A');
  allocMsgHeader h = {innerType, 16 + bodyLen, 9};
  if (swapped)
    cnvAllocMsgHeader(&h);
  p.append(reinterpret_cast<const char *>(&h), sizeof h);
  p.append(body);
  return p;
}

CallResult relay(Scripted &s, int callType, const std::string &payload, const NodeChar *nc)
{
  QxcMsgHeader h = {};
  h.msg_type = static_cast<uint8_t>(callType);
  h.msg_len = static_cast<uint32_t>(payload.size());
  std::string copy = payload;
  RpcContext c = {&h, {NodeAddr(4), 1}, nc, nullptr, 0};
  s.replies.clear();
  Errno err = allocRelayCall(&s, &c, copy.data());
  return {err, s.replies};
}

TEST(AllocManagerHandler, RelaysPassTheMessageToTheOwner)
{
  // A dealloc of two runs from a peer of the other order.
  allocMsgDeallocBlock d = {12, 2, 3, 0};
  deallocFuncshipElement runs[2] = {{1, 8, 100}, {2, 4, 200}};
  allocMsgDeallocBlock dSwapped = d;
  cnvallocMsgDeallocBlock(&dSwapped);
  deallocFuncshipElement runsSwapped[2] = {runs[0], runs[1]};
  cnvdeallocFuncshipElement(&runsSwapped[0]);
  cnvdeallocFuncshipElement(&runsSwapped[1]);
  std::string body = std::string(reinterpret_cast<const char *>(&dSwapped), 16) +
                     std::string(reinterpret_cast<const char *>(runsSwapped), 24);
  std::string payload = relayPayload(true, NodeAddr(6), allocMsgTypeDeallocBlock, body, 40);

  allocReplyGeneric ok = {allocMsgTypeDeallocBlock, 24, 5, E_OK, 0};
  allocReplyGeneric refused = {allocMsgTypeDeallocBlock, 24, 5, E_AGAIN, 0};
  struct Case
  {
    const char *name;
    int failures;
    QxcReply::QxcMsgStatus status;
    Errno sendErr;
    allocReplyGeneric reply;
    Errno want;
    bool replied;
  } cases[] = {
    {"owner answers", 0, QxcReply::success, E_OK, ok, E_OK, true},
    {"owner refuses", 0, QxcReply::success, E_OK, refused, E_AGAIN, false},
    {"owner's handler failed", QXC_FAILED_OTHER, QxcReply::handler_error, 17, ok, 17, false},
    {"owner unreachable", QXC_FAILED_NODE, QxcReply::node_failed, E_NODE_FAILED, ok, E_NODE_FAILED, false},
    {"send failed", QXC_FAILED_OTHER, QxcReply::send_failed, E_TIMEDOUT, ok, E_NODE_FAILED, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.sendFailures = c.failures;
    s.sendStatus = c.status;
    s.sendErr = c.sendErr;
    s.ownerReply.assign(reinterpret_cast<const char *>(&c.reply), 24);
    CallResult r = relay(s, allocMsgRelayDealloc, payload, &handlerPeer3);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.replies.size(), c.replied ? 1u : 0u);
    if (c.replied)
    {
      EXPECT_EQ(r.replies[0], s.ownerReply);
    }
    ASSERT_EQ(s.sends.size(), 1u);
    EXPECT_EQ(s.sends[0].first.value(), 0x03000006u);
    EXPECT_EQ(s.sends[0].second, allocMsgTypeDeallocBlock);
    // DiskUID, header and body, in this node's order.
    ASSERT_EQ(s.sentData.size(), 8u + 16 + 40);
    allocMsgHeader h;
    memcpy(&h, s.sentData.data() + 8, 16);
    EXPECT_EQ(h.msgType, allocMsgTypeDeallocBlock);
    EXPECT_EQ(h.msgLength, 56);
    EXPECT_EQ(s.sentData.substr(24), std::string(reinterpret_cast<const char *>(&d), 16) +
                                         std::string(reinterpret_cast<const char *>(runs), 24));
  }

  // An alloc goes as type 29; its fsDiskAddr bytes pass as they are.
  allocMsgAllocBlock a = {};
  a.nSub = 4;
  memset(a.fsDA, 0xAB, sizeof a.fsDA);
  Scripted s;
  allocReplyAllocBlock got = {allocMsgTypeAllocBlock, 32, 5, E_OK, {1, 2, 3}};
  s.ownerReply.assign(reinterpret_cast<const char *>(&got), sizeof got);
  std::string ab(reinterpret_cast<const char *>(&a), sizeof a);
  CallResult r = relay(s, allocMsgRelayAlloc, relayPayload(false, NodeAddr(2), 29, ab, 64), &same);
  EXPECT_EQ(r.err, E_OK);
  ASSERT_EQ(s.sends.size(), 1u);
  EXPECT_EQ(s.sends[0].second, allocMsgTypeAllocBlock);
  EXPECT_EQ(s.sentData.substr(24), ab);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].size(), 32u);

  // Bad relays never reach the owner.
  struct Bad
  {
    const char *name;
    int callType;
    std::string payload;
  } bad[] = {
    {"short", allocMsgRelayAlloc, std::string(20, '\0')},
    {"wrong inner type", allocMsgRelayAlloc, relayPayload(false, NodeAddr(2), 30, ab, 64)},
    {"alloc body short", allocMsgRelayAlloc, relayPayload(false, NodeAddr(2), 29, ab.substr(0, 60), 60)},
    {"runs past the body", allocMsgRelayDealloc,
     relayPayload(false, NodeAddr(2), 30, std::string(reinterpret_cast<const char *>(&d), 16) + std::string(12, '\0'),
                  28)},
  };
  for (const Bad &b : bad)
  {
    SCOPED_TRACE(b.name);
    Scripted t;
    EXPECT_EQ(relay(t, b.callType, b.payload, &same).err, E_INVAL);
    EXPECT_TRUE(t.sends.empty());
  }
}

}  // namespace
