// A pool map's reports to the allocation manager, a deleted region's last
// report and the request for every disk's free space, answered by a
// scripted manager on node A of node messaging's test cluster; and the
// per-disk free figures the map keeps and hands out.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qx/fs/alloc/AllocUpdateMsg.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocClientFixture.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/tasking/Thread.h"
#include "tests/support/Eventually.h"

namespace {

const ThreadName UpdateTestThreadName = 113;  // "Test thread"

template <typename T>
std::string updateBytesOf(const T &v, size_t len = sizeof(T))
{
  return std::string(reinterpret_cast<const char *>(&v), len);
}

template <typename T>
T recordAt(const std::string &s, size_t off)
{
  T v;
  memset(static_cast<void *>(&v), 0, sizeof v);
  if (off + sizeof v <= s.size())
    memcpy(static_cast<void *>(&v), s.data() + off, sizeof v);
  else
    ADD_FAILURE() << "record at " << off << " beyond " << s.size() << " bytes";
  return v;
}

allocMStatus managerStatus(int maxRegs)
{
  allocMStatus m = {};
  m.maxRegs = maxRegs;
  m.freeRegs = maxRegs;
  m.availRegs = maxRegs;
  m.maxClients = 2;
  m.activeClients = 1;
  m.totalFreeDataSpace = 1000;
  return m;
}

// The status a manager answers with when it took no figures: one yet to
// recover its regions, or one without the pool.
allocMStatus noFigures()
{
  allocMStatus m = {};
  m.maxClients = 1;
  return m;
}

// An update reply of n results, each 0 or errs[i].
std::string updateReply(int type, Errno err, int n, const allocMStatus &m, const std::vector<Errno> &errs = {})
{
  allocReplyUpdateRegion r = {};
  r.hdr = {type, 88 + 4 * n, 7, err, n};
  r.mStatus = m;
  for (int i = 0; i < n && i < AllocMsgMaxRegions; i++)
    r.regErr[i] = i < static_cast<int>(errs.size()) ? errs[static_cast<size_t>(i)] : 0;
  return updateBytesOf(r, 88 + 4 * static_cast<size_t>(n < 0 ? 0 : n > AllocMsgMaxRegions ? AllocMsgMaxRegions : n));
}

// A free-space reply of n disks: disk i has base + i full blocks and i
// subblocks.
std::string freeSpaceReply(int type, Errno err, int n, AMRealTime completed, int32_t broken, int64_t base)
{
  allocReplyRequestFreeSpace f = {};
  f.hdr = {type, 32 + 16 * n, 7, err, broken};
  f.completed = completed;
  f.nDisks = n;
  std::string s = updateBytesOf(f);
  for (int i = 0; i < n; i++)
  {
    freeInfoPerDisk d = {base + i, i};
    s += updateBytesOf(d);
  }
  return s;
}

class UpdateRequests : public AllocClientTest
{
 protected:
  void SetUp() override
  {
    AllocClientTest::SetUp();
    fsMgr = A;
    map = set->poolMapP[0];
    ASSERT_NE(map, nullptr);
    // Reports go to the scripted manager, not to the test hook.
    unhookScriptedAllocMgr();
  }

  // A report of n records with d per-disk entries each: regions 10 on,
  // owned here, record i's entries i * 100 + k.
  std::unique_ptr<AllocUpdateMsg> report(int type, int n, int d)
  {
    auto m = std::make_unique<AllocUpdateMsg>();
    m->begin(type, map->poolId);
    m->amTime = 4242;
    m->cStatus = {3, 2, AllocMask(), AllocMask()};
    m->n = n;
    m->nDisks = d;
    for (int i = 0; i < n; i++)
    {
      m->records[i].regionId = static_cast<RegionId>(10 + i);
      m->records[i].owner = map->myAddr;
      m->records[i].freeData = 50 + i;
      for (int k = 0; k < d; k++)
        m->perDisk[i * d + k] = {i * 100 + k, k};
    }
    return m;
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

TEST_F(UpdateRequests, AReportTravelsAsOneMessageOfItsFormatsLengthAndTheManagersStatusIsTaken)
{
  struct Case
  {
    const char *what;
    int fmtVersion, type, n, d, length;
  } cases[] = {
    {"update with per-disk entries", 1000, allocMsgTypeUpdateRegion, 3, 2, 48 + 3 * (48 + 32)},
    {"declare of 128", 1000, allocMsgTypeDeclareRegion, 128, 0, 48 + 128 * 48},
    {"old update", 900, allocMsgTypeOldUpdateRegion, 2, 1, 40 + 2 * (48 + 16)},
    {"old relinquish, nothing", 900, allocMsgTypeOldRelinquishRegion, 0, 0, 40},
  };
  int maxRegs = 20;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    sg->sgDesc.curFmtVersion = c.fmtVersion;
    manager(A, [&](const allocMsgHeader &h, const std::string &, Errno *) {
      return updateReply(h.msgType, 0, c.n, managerStatus(maxRegs));
    });
    auto m = report(c.type, c.n, c.d);
    size_t before = messagesTo(A).size();
    int change = -5;
    ASSERT_EQ(map->sendUpdateRequest(c.type, NodeAddr(), &change, m.get(), 0, 1), E_OK);
    EXPECT_EQ(change, changeCount()) << "the answering manager's change count";
    EXPECT_EQ(map->amStatus.maxRegs, maxRegs) << "the manager's status is taken";
    std::vector<std::string> msgs = messagesTo(A);
    ASSERT_EQ(msgs.size(), before + 1);
    const std::string &s = msgs.back();
    ASSERT_EQ(s.size(), static_cast<size_t>(c.length));
    allocMsgHeader h = recordAt<allocMsgHeader>(s, 0);
    EXPECT_EQ(h.msgType, c.type);
    EXPECT_EQ(h.msgLength, c.length);
    EXPECT_EQ(h.amTime, 4242) << "the report's own time";
    const bool old = c.fmtVersion <= 900;
    allocMsgUpdateRegion u = {};
    memcpy(&u, s.data() + 16, old ? 24 : 32);
    EXPECT_EQ(u.cStatus.nFreeRegions, 3);
    EXPECT_EQ(u.nRegions, c.n);
    EXPECT_EQ(u.nDisksInMsg, c.d);
    size_t off = 16 + (old ? 24 : 32);
    for (int i = 0; i < c.n; i++)
    {
      allocMsgUpdateRegionData d = recordAt<allocMsgUpdateRegionData>(s, off);
      EXPECT_EQ(d.info.regionId, static_cast<RegionId>(10 + i));
      EXPECT_EQ(d.info.freeData, 50 + i);
      EXPECT_EQ(d.nDisksFreeInfo, c.d);
      off += 48;
      for (int k = 0; k < c.d; k++, off += 16)
      {
        EXPECT_EQ(recordAt<freeInfoPerDisk>(s, off).fullblocks, i * 100 + k);
      }
    }
    maxRegs++;
  }
}

TEST_F(UpdateRequests, ABadUpdateReplyIsRefusedWith22AndItsStatusIsNotTaken)
{
  const int n = 10;
  struct Case
  {
    const char *what;
    std::string reply;
    Errno want;
  };
  std::string good = updateReply(allocMsgTypeUpdateRegion, 0, n, managerStatus(99));
  std::string negative = updateReply(allocMsgTypeUpdateRegion, 0, n, managerStatus(99));
  int64_t minus = -1;
  memcpy(&negative[24 + offsetof(allocMStatus, totalFreeDataSpace)], &minus, 8);
  const Case cases[] = {
    {"short of its fixed part", good.substr(0, 87), E_INVAL},
    {"another type", updateReply(allocMsgTypeDeclareRegion, 0, n, managerStatus(99)), E_INVAL},
    {"results past the reply (10 in 120 bytes)", good.substr(0, 120), E_INVAL},
    {"fewer results than records", updateReply(allocMsgTypeUpdateRegion, 0, n - 1, managerStatus(99)), E_INVAL},
    {"a negative total from the manager", negative, E_INVAL},
    {"the manager's refusal", updateReply(allocMsgTypeUpdateRegion, 13, 0, managerStatus(99)), 13},
    {"empty", "", E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    manager(A, [&](const allocMsgHeader &, const std::string &, Errno *) { return c.reply; });
    auto m = report(allocMsgTypeUpdateRegion, n, 0);
    const int32_t failures = map->mgrReqStats.updateFailures;
    const int32_t before = map->amStatus.maxRegs;
    int change = 0;
    EXPECT_EQ(map->sendUpdateRequest(allocMsgTypeUpdateRegion, NodeAddr(), &change, m.get(), 0, 1), c.want);
    EXPECT_EQ(map->amStatus.maxRegs, before);
    EXPECT_EQ(map->mgrReqStats.updateFailures, failures + 1);
  }
  // Addressed to a manager that does not answer as one: 231.
  link.peer(B).mode = FakeLink::FAIL;
  link.peer(B).failWith = 233;
  auto m = report(allocMsgTypeUpdateRegion, 1, 0);
  int change = changeCount();
  EXPECT_EQ(map->sendUpdateRequest(allocMsgTypeUpdateRegion, B, &change, m.get(), 0, 1), E_NOT_MANAGER);
}

// Which records the manager took, as its answer tells: a result of 0
// under figures.  A manager yet to recover its regions answers 0 for each
// but without figures (it takes nothing), as it does for a pool it lacks;
// a refusal of one record still applied the others.
TEST_F(UpdateRequests, TheAnswerTellsWhichRecordsTheManagerTook)
{
  struct Case
  {
    const char *what;
    std::string reply;
    bool fails;
    Errno want;
    std::vector<bool> taken;
  } cases[] = {
    {"taken", updateReply(allocMsgTypeUpdateRegion, 0, 3, managerStatus(30)), false, E_OK, {true, true, true}},
    {"answered without figures", updateReply(allocMsgTypeUpdateRegion, 0, 3, noFigures()), false, E_OK,
     {false, false, false}},
    {"one refused", updateReply(allocMsgTypeUpdateRegion, 13, 3, managerStatus(30), {0, 13, 0}), false, 13,
     {true, false, true}},
    {"refused without results", updateReply(allocMsgTypeUpdateRegion, 13, 0, managerStatus(30)), false, 13,
     {false, false, false}},
    {"results past the reply", updateReply(allocMsgTypeUpdateRegion, 0, 3, managerStatus(30)).substr(0, 90), false,
     E_INVAL, {false, false, false}},
    {"the send fails", "", true, E_NOT_MANAGER, {false, false, false}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    manager(A, [&](const allocMsgHeader &, const std::string &, Errno *) { return c.reply; });
    link.peer(B).mode = FakeLink::FAIL;
    link.peer(B).failWith = 233;
    auto m = report(allocMsgTypeUpdateRegion, 3, 0);
    for (int i = 0; i < 3; i++)
      m->taken[i] = true;
    int change = changeCount();
    EXPECT_EQ(map->sendUpdateRequest(allocMsgTypeUpdateRegion, c.fails ? B : NodeAddr(), &change, m.get(), 0, 1),
              c.want);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(m->taken[i], c.taken[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(UpdateRequests, ADeletedRegionsLastReportGivesItBackAndMarksStaleFigures)
{
  struct Case
  {
    const char *what;
    int fmtVersion, nDisks;
    bool current;
    int type, length;
  } cases[] = {
    {"current, 3 disks", 1000, 3, true, allocMsgTypeRelinquishRegion, 96 + 16 * 3},
    {"stale, no per-disk table", 1000, 0, false, allocMsgTypeRelinquishRegion, 96},
    {"old form, stale, 2 disks", 900, 2, false, allocMsgTypeOldRelinquishRegion, 88 + 16 * 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    sg->sgDesc.curFmtVersion = c.fmtVersion;
    manager(A, [](const allocMsgHeader &h, const std::string &, Errno *) {
      return updateReply(h.msgType, 0, 1, managerStatus(30));
    });
    AllocRegion reg;
    reg.regNo = 7;
    reg.amP = map;
    reg.owner = map->myAddr;
    reg.freeDataSubblocks = 64;
    reg.dataVersion = c.current ? map->currentDataVersion() : map->currentDataVersion() - 1;
    if (c.nDisks > 0)
    {
      freeInfoPerDisk *t = new freeInfoPerDisk[static_cast<size_t>(c.nDisks)];
      for (int k = 0; k < c.nDisks; k++)
        t[k] = {10 + k, k};
      reg.freeInfoPerDiskP = t;
      reg.freeInfoNDisks = c.nDisks;
    }
    reg.freeDataDelta = 5;
    reg.freeMetaDelta = 3;
    const int32_t requests = map->clientStats.relinquishRequests;
    size_t before = messagesTo(A).size();
    EXPECT_EQ(map->sendUpdateForDelete(&reg, NodeAddr(), 0), E_OK);
    reg.amP = nullptr;
    EXPECT_EQ(reg.freeInfoPerDiskP.get(), nullptr) << "the per-disk table leaves with the report";
    EXPECT_EQ(reg.freeInfoNDisks, 0);
    EXPECT_EQ(reg.freeDataDelta, 0) << "the unreported deltas leave with the report";
    EXPECT_EQ(reg.freeMetaDelta, 0);
    EXPECT_EQ(map->clientStats.relinquishRequests, requests + 1);
    std::vector<std::string> msgs = messagesTo(A);
    ASSERT_EQ(msgs.size(), before + 1);
    const std::string &s = msgs.back();
    ASSERT_EQ(s.size(), static_cast<size_t>(c.length));
    allocMsgHeader h = recordAt<allocMsgHeader>(s, 0);
    EXPECT_EQ(h.msgType, c.type);
    EXPECT_EQ(h.msgLength, c.length);
    EXPECT_EQ(h.amTime, 0) << "a give-back carries no message time";
    const size_t fixed = c.fmtVersion <= 900 ? 24 : 32;
    allocMsgUpdateRegion u = {};
    memcpy(&u, s.data() + 16, fixed);
    EXPECT_EQ(u.nRegions, 1);
    EXPECT_EQ(u.nDisksInMsg, c.nDisks);
    allocMsgUpdateRegionData d = recordAt<allocMsgUpdateRegionData>(s, 16 + fixed);
    EXPECT_EQ(d.info.regionId, 7u);
    EXPECT_EQ(d.info.owner, NodeAddr()) << "owned by none";
    EXPECT_EQ(d.info.freeData, 64);
    EXPECT_EQ(d.info.status.test(AllocFlags::StatusOnly), !c.current);
    EXPECT_EQ(d.nDisksFreeInfo, c.nDisks);
    for (int k = 0; k < c.nDisks; k++)
    {
      EXPECT_EQ(recordAt<freeInfoPerDisk>(s, 16 + fixed + 48 + 16 * static_cast<size_t>(k)).fullblocks, 10 + k);
    }
  }
  // Refused by the manager: counted apart.
  sg->sgDesc.curFmtVersion = 1000;
  manager(A, [](const allocMsgHeader &h, const std::string &, Errno *) {
    return updateReply(h.msgType, 13, 0, managerStatus(30));
  });
  AllocRegion reg;
  reg.regNo = 8;
  reg.amP = map;
  EXPECT_EQ(map->sendUpdateForDelete(&reg, NodeAddr(), 0), 13);
  reg.amP = nullptr;
  EXPECT_EQ(map->clientStats.relinquishEAcc, 1);
}

// A deleted region's changes not yet reported leave the local count with
// its last report only when the manager took it; otherwise they stay
// counted until the map's sync finds no report left to carry them.
TEST_F(UpdateRequests, ADeletedRegionsChangesStayCountedUnlessItsLastReportWasTaken)
{
  struct Case
  {
    const char *what;
    std::string reply;
    Errno want;
    bool taken;
  } cases[] = {
    {"taken", updateReply(allocMsgTypeRelinquishRegion, 0, 1, managerStatus(30)), E_OK, true},
    {"answered without figures", updateReply(allocMsgTypeRelinquishRegion, 0, 1, noFigures()), E_OK, false},
    {"refused", updateReply(allocMsgTypeRelinquishRegion, 13, 1, managerStatus(30), {13}), 13, false},
  };
  sg->sgDesc.curFmtVersion = 1000;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    manager(A, [&](const allocMsgHeader &, const std::string &, Errno *) { return c.reply; });
    AllocRegion reg;
    reg.regNo = 7;
    reg.amP = map;
    reg.owner = map->myAddr;
    reg.dataVersion = map->currentDataVersion();
    const int slot = map->poolId & 0xFFFF;
    const int64_t before = set->poolFree[slot].dataDelta, metaBefore = set->poolFree[slot].metaDelta;
    map->updateStatCounters(&reg, 5, 3);
    EXPECT_EQ(map->sendUpdateForDelete(&reg, NodeAddr(), 0), c.want);
    reg.amP = nullptr;
    EXPECT_EQ(reg.freeDataDelta, 0);
    EXPECT_EQ(set->poolFree[slot].dataDelta - before, c.taken ? 0 : 5);
    map->updateStatCounters(nullptr, before - set->poolFree[slot].dataDelta, metaBefore - set->poolFree[slot].metaDelta);
  }
}

TEST_F(UpdateRequests, TheFreeSpaceRequestStoresTheFiguresOfTheAskedPool)
{
  struct Case
  {
    const char *what;
    int fmtVersion, type;
    int32_t pool;
    unsigned cached;
    int32_t bodyPool;
  } cases[] = {
    {"one pool", 1000, allocMsgTypeRequestFreeSpace, 5, 1, 5},
    {"all pools", 1000, allocMsgTypeRequestFreeSpace, -2, 0, -2},
    {"old form", 900, allocMsgTypeOldRequestFreeSpace, 0, 1, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    sg->sgDesc.curFmtVersion = c.fmtVersion;
    manager(A, [](const allocMsgHeader &h, const std::string &, Errno *) {
      return freeSpaceReply(h.msgType, 0, 3, 1234, 2, 500);
    });
    set->syncPeriod = 17;
    size_t before = messagesTo(A).size();
    ASSERT_EQ(map->sendFreeInfoRequest(c.pool, c.cached), E_OK);
    std::vector<std::string> msgs = messagesTo(A);
    ASSERT_EQ(msgs.size(), before + 1);
    const std::string &s = msgs.back();
    ASSERT_EQ(s.size(), 24u);
    allocMsgHeader h = recordAt<allocMsgHeader>(s, 0);
    EXPECT_EQ(h.msgType, c.type);
    EXPECT_EQ(h.msgLength, 24);
    allocMsgRequestFreeSpace b = recordAt<allocMsgRequestFreeSpace>(s, 16);
    EXPECT_EQ(b.acceptCached, static_cast<int32_t>(c.cached));
    EXPECT_EQ(b.poolId, c.bodyPool);
    const SGAllocMap::FreeInfo &fi = map->freeInfo;
    EXPECT_EQ(fi.poolId, c.pool);
    ASSERT_EQ(fi.nDisks, 3);
    EXPECT_EQ(fi.perDiskP[2].fullblocks, 502);
    EXPECT_EQ(fi.time, 1234);
    EXPECT_EQ(fi.err, 2);
    EXPECT_EQ(fi.per, 17);
    EXPECT_EQ(fi.vers, sg->getAllocDataVersion(0));
  }
}

TEST_F(UpdateRequests, ABadFreeSpaceReplyIsRefusedWith22AndNothingIsStored)
{
  std::string good = freeSpaceReply(allocMsgTypeRequestFreeSpace, 0, 2, 99, 0, 700);
  std::string huge = freeSpaceReply(allocMsgTypeRequestFreeSpace, 0, 0, 99, 0, 700);
  huge.resize(40, '\0');
  int32_t count = 0x06666667;
  memcpy(&huge[28], &count, 4);
  std::string negative = good;
  int32_t minus = -1;
  memcpy(&negative[28], &minus, 4);
  struct Case
  {
    const char *what;
    std::string reply;
    Errno want;
  };
  const Case cases[] = {
    {"short of its fixed part", good.substr(0, 31), E_INVAL},
    {"another type", freeSpaceReply(allocMsgTypeRequestOwnership, 0, 2, 99, 0, 700), E_INVAL},
    {"disks past the reply", good.substr(0, 32 + 16), E_INVAL},
    {"count 0x06666667 in 40 bytes", huge, E_INVAL},
    {"negative count", negative, E_INVAL},
    {"the manager is still counting", freeSpaceReply(allocMsgTypeRequestFreeSpace, E_AGAIN, 0, 0, 0, 0), E_AGAIN},
  };
  const freeInfoPerDisk held = {1, 1};
  map->setFreeInfoForAllDisks(0, 50, 1, &held, 0);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    manager(A, [&](const allocMsgHeader &, const std::string &, Errno *) { return c.reply; });
    EXPECT_EQ(map->sendFreeInfoRequest(0, 1), c.want);
    EXPECT_EQ(map->freeInfo.nDisks, 1) << "the held figures stay";
    EXPECT_EQ(map->freeInfo.time, 50);
  }
  EXPECT_EQ(map->clientStats.freeSpaceEAgain, 1);
  EXPECT_EQ(map->clientStats.freeSpaceErrors, 5);
}

// The figures the map hands out, with the manager scripted to answer
// 4 disks of 500 + i full blocks at time 9999.
class FreeInfoTable : public UpdateRequests
{
 protected:
  void SetUp() override
  {
    UpdateRequests::SetUp();
    manager(A, [](const allocMsgHeader &h, const std::string &, Errno *) {
      return freeSpaceReply(h.msgType, 0, 4, 2000000000, 1, 500);
    });
  }

 public:
  size_t requests() { return messagesTo(A).size(); }
  // Figures of 4 disks (100 + i full blocks) stored for pool in period p.
  void store(int32_t pool, int32_t p, AMRealTime time = 2000000000)
  {
    set->syncPeriod = p;
    freeInfoPerDisk recs[4];
    for (int i = 0; i < 4; i++)
      recs[i] = {100 + i, i};
    map->setFreeInfoForAllDisks(pool, time, 4, recs, 3);
  }
  struct Got
  {
    Errno err;
    int n;
    std::vector<freeInfoPerDisk> recs;
    AMRealTime time;
    int32_t broken;
  };
  Got get(int32_t pool, int lowDisk, int max, unsigned send, unsigned cached)
  {
    Got g;
    g.n = max;
    g.recs.assign(static_cast<size_t>(max), freeInfoPerDisk{-1, -1});
    g.time = -1;
    g.broken = -1;
    g.err = map->getFreeInfoForSomeDisks(pool, lowDisk, &g.n, g.recs.data(), &g.time, &g.broken, send, cached);
    return g;
  }
};

TEST_F(FreeInfoTable, FiguresServeTwoSyncPeriodsThenOneRequestIsSent)
{
  const int p = 30;
  struct Case
  {
    const char *what;
    int32_t period;
    bool inFlight;
    size_t requests;
    int64_t firstDisk;
  } cases[] = {
    {"period p", p, false, 0, 100},
    {"period p + 1", p + 1, false, 0, 100},
    {"period p + 2: asked again", p + 2, false, 1, 500},
    {"period p + 2 with a request in flight: the stale ones", p + 2, true, 0, 100},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    store(0, p);
    set->syncPeriod = c.period;
    map->freeInfo.isRequested = c.inFlight ? 1 : 0;
    size_t before = requests();
    Got g = get(0, 0, 8, 1, 1);
    map->freeInfo.isRequested = 0;
    EXPECT_EQ(g.err, E_OK);
    EXPECT_EQ(requests() - before, c.requests);
    EXPECT_EQ(g.n, 4) << "lowered to the disks held";
    EXPECT_EQ(g.recs[0].fullblocks, c.firstDisk);
    EXPECT_EQ(g.recs[3].fullblocks, c.firstDisk + 3);
    EXPECT_EQ(g.recs[4].fullblocks, -1) << "nothing past the disks held";
    EXPECT_EQ(g.broken, c.requests ? 1 : 3);
  }
}

TEST_F(FreeInfoTable, WhatIsHandedOutAndWhatIsRefused)
{
  const int p = 40;
  // Figures over all pools serve any pool.
  store(-2, p);
  Got g = get(5, 0, 4, 0, 1);
  EXPECT_EQ(g.err, E_OK);
  EXPECT_EQ(g.recs[1].fullblocks, 101);

  // Another pool's figures: none, with the records zeroed.
  store(1, p);
  g = get(0, 0, 3, 0, 1);
  EXPECT_EQ(g.err, E_AGAIN);
  EXPECT_EQ(g.recs[2].fullblocks, 0);
  EXPECT_EQ(g.time, 0);
  EXPECT_EQ(g.broken, map->nRegions);

  // One disk: within the figures, and beyond them.
  store(0, p);
  g = get(0, 3, 1, 1, 1);
  EXPECT_EQ(g.err, E_OK);
  EXPECT_EQ(g.recs[0].fullblocks, 103);
  size_t before = requests();
  g = get(0, 4, 1, 1, 1);
  EXPECT_EQ(g.err, E_AGAIN);
  EXPECT_EQ(g.recs[0].fullblocks, 0);
  EXPECT_EQ(requests(), before) << "a disk beyond the figures is not asked for";
  EXPECT_EQ(map->getDiskFreeSpace(2), 102);
  EXPECT_EQ(map->getDiskFreeSpace(9), 0);
  freeInfoPerDisk one = {7, 7};
  EXPECT_EQ(map->getFreeInfoForOneDisk(9, &one), E_AGAIN);
  EXPECT_EQ(one.fullblocks, 0);

  // Not to be older than the call: figures of long ago are asked for again.
  store(0, p, 1000);
  before = requests();
  g = get(0, 0, 4, 1, 0);
  EXPECT_EQ(g.err, E_OK);
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(g.recs[0].fullblocks, 500);

  // A new allocation-data version: the held figures no longer serve.
  store(0, p);
  sg->nDiskStatusChanges++;
  before = requests();
  g = get(0, 0, 4, 1, 1);
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(g.recs[0].fullblocks, 500);
  sg->nDiskStatusChanges--;

  // Stored again with as many disks: the same array.
  const freeInfoPerDisk *arrayP = map->freeInfo.perDiskP.get();
  store(0, p);
  EXPECT_EQ(map->freeInfo.perDiskP.get(), arrayP);
  EXPECT_EQ(map->clientStats.freeInfo, 4) << "calls from the first disk";
  EXPECT_EQ(map->clientStats.freeInfoEAgain, 4);
}

TEST_F(FreeInfoTable, CallersWaitForTheRequestInFlight)
{
  static std::atomic<int> result;
  static FreeInfoTable *self;
  result = -1;
  self = this;
  // Another thread's request is out and nothing is held.
  map->allocMutex.acquire();
  map->resetFreeInfo();
  map->freeInfo.isRequested = 1;
  map->allocMutex.release();
  ASSERT_NE(newThread(UpdateTestThreadName, [](void *) { result = self->get(0, 0, 4, 1, 1).err; }, nullptr), nullptr);
  ASSERT_TRUE(eventually([this] { return map->clientStats.freeInfoWaits == 1; }));
  EXPECT_EQ(result, -1);
  // The request's answer arrives.
  store(0, 50);
  map->allocMutex.acquire();
  map->freeInfo.isRequested = 0;
  map->acqFreeInfoCond.broadcast(E_OK);
  map->allocMutex.release();
  ASSERT_TRUE(eventually([] { return result != -1; }));
  EXPECT_EQ(result, E_OK);
  EXPECT_EQ(requests(), 0u) << "the waiter took the other request's figures";

  // A panicked file system does not wait.
  map->allocMutex.acquire();
  map->resetFreeInfo();
  map->freeInfo.isRequested = 1;
  map->allocMutex.release();
  sg->panicked = 1;
  EXPECT_EQ(get(0, 0, 4, 1, 1).err, E_PANIC);
  sg->panicked = 0;
  map->freeInfo.isRequested = 0;
}

TEST_F(FreeInfoTable, TheDumpShowsTheFiguresFourDisksToALine)
{
  std::vector<std::string> lines = dumpLines([this] { map->displayFreeInfo(); });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "  freeInfoPerDiskP is NULL\n");
  freeInfoPerDisk recs[5];
  for (int i = 0; i < 5; i++)
    recs[i] = {10 * i, i};
  set->syncPeriod = 3;
  map->setFreeInfoForAllDisks(-2, 0, 5, recs, 1);
  set->syncPeriod = 5;
  lines = dumpLines([this] { map->displayFreeInfo(); });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("per 3 vers"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("nDisks 5 err 1"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "  poolId -2 isValid 1 isStale 1 isRunning 0 isRequested 0\n");
  EXPECT_EQ(lines[3], "  [0]:  0,0  10,1  20,2  30,3\n");
  EXPECT_EQ(lines[4], "  [4]:  40,4  0,0  0,0  0,0\n");
}

}  // namespace
