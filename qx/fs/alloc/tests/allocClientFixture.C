#include "qx/fs/alloc/tests/allocClientFixture.h"

#include <algorithm>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/synch.h"

NodeAddr AllocClientTest::fsMgr;

std::vector<AllocAnswer::Record> AllocAnswer::records() const
{
  std::vector<Record> v;
  size_t off = 0;
  while (off + 20 <= data.size())
  {
    allocReplyGeneric g = {};
    memcpy(&g, data.data() + off, 20);
    v.push_back({g.msgType, g.msgLength, g.amTime, g.err, off});
    if (g.msgLength <= 0)
      break;
    off += static_cast<size_t>(g.msgLength);
  }
  return v;
}

void AllocClientTest::SetUp()
{
  QxcTest::SetUp();
  static bool registered = false;
  if (!registered)
  {
    ASSERT_EQ(init_alm_comm(), E_OK);
    registered = true;
  }
  resetSGServices();
  fsMgr = self;
  sgServices.getMgrAddr = [](StripeGroup *) { return fsMgr; };
  cc->gpdStatus = gpdIdle;
  ASSERT_EQ(StripeGroupCfg::useStripeGroup(&sg, "fs1", nullptr, 0, SG_USE_CREATE, 1), E_OK);
  sg->sgUid.word[0] = 0x0A000001;
  sg->sgUid.word[1] = 0x11223344;

  StripeGroupDesc &d = sg->sgDesc;
  d.curFmtVersion = 1000;
  d.nAllocRegions = 8;
  d.nSegmentsPerRegion = 1;
  d.bytesPerAllocSegment = 4096;
  d.blockMapType = 0;
  d.subblocksPerFullBlock = 32;
  d.sectorsPerSubblock = 1;
  for (int p = 0; p < 8; p++)
  {
    bool valid = p == 0 || p == 1 || p == 5;
    pools[p].poolId = valid ? p : -1;
    pools[p].nAllocRegions = 8;
    pools[p].nSegmentsPerRegion = 1;
    pools[p].bytesPerAllocSegment = 4096;
    pools[p].allocMapInode = p == 0 ? 1 : 40 + p;
    pools[p].poolStatus = valid ? PoolValid : PoolNotInUse;
  }
  d.poolDataP = pools;
  d.maxSGPoolItems = 8;
  disks.resize(2);
  for (int i = 0; i < 2; i++)
  {
    SGDiskData &dd = disks[static_cast<size_t>(i)];
    dd.status = InUse;
    dd.fgIndex = -1;  // in no failure group
    dd.holdsData = 1;
    dd.holdsMetadata = 1;
    dd.allocBitsPerRegion = 4096;
    dd.nSectors = 1 << 20;
    d.diskDataPP[i] = &dd;
  }
  d.nDiskDataItems = 2;

  set = new SGAllocSet(sg);
  for (int p : {0, 1, 5})
    ASSERT_EQ(set->openAllocMap(p, nullptr), E_OK);
  sg->allocSetP = set;
  sg->fsP = &fileSystem;
  resetAllocSetFlushRecord();
  rec.scripted = true;
  resetScriptedAllocMgr();
}

void AllocClientTest::ownRegions(int pool, int n)
{
  SGAllocMap *mapP = set->poolMapP[pool];
  for (int i = 0; i < n; i++)
  {
    auto regP = std::make_unique<AllocRegion>();
    regP->regNo = static_cast<RegionId>(100 * pool + i);
    regP->amP = mapP;
    regP->owner = mapP->myAddr;
    regP->dataVersion = mapP->currentDataVersion();
    mapP->addRegionToOwnedList(regP.get(), 0);
    ownedHere.push_back(std::move(regP));
  }
}

void AllocClientTest::TearDown()
{
  EXPECT_TRUE(helpersDone());
  for (auto &regP : ownedHere)
  {
    SGAllocMap *mapP = regP->amP.get();
    mapP->allocMutex.acquire();
    mapP->removeRegionFromOwnedList(regP.get());
    mapP->removeRegionFromChangedList(regP.get());
    mapP->allocMutex.release();
    regP->amP = nullptr;
  }
  ownedHere.clear();
  resetScriptedAllocMgr();
  sg->allocSetP = nullptr;
  sg->fsP = nullptr;
  delete set;
  StripeGroupDesc &d = sg->sgDesc;
  for (int i = 0; i < d.nDiskDataItems; i++)
    d.diskDataPP[i] = nullptr;
  d.nDiskDataItems = 0;
  d.poolDataP = nullptr;
  d.maxSGPoolItems = 0;
  SGTableMutex().acquire();
  sg->useCount = 0;
  StripeGroupCfg::removeSG(sg);
  SGTableMutex().release();
  resetSGServices();
  resetAllocSetFlushRecord();
  QxcTest::TearDown();
}

void AllocClientTest::manager(NodeAddr node, Script s)
{
  link.peer(node).answer = [s](const SentMsg &m, int *type, std::string *data) {
    std::string msg = m.data.substr(sizeof(DiskUID));
    allocMsgHeader h = {};
    memcpy(&h, msg.data(), std::min(msg.size(), sizeof h));
    Errno err = E_OK;
    std::string reply = s(h, msg, &err);
    if (err != E_OK)
    {
      *type = MSGT_HANDLER_ERROR;
      *data = std::string(reinterpret_cast<const char *>(&err), sizeof err);
    }
    else
    {
      *type = MSGT_REPLY;
      *data = reply;
    }
  };
}

std::vector<std::string> AllocClientTest::messagesTo(NodeAddr node)
{
  std::vector<std::string> v;
  for (const SentMsg &m : link.sentTo(node))
    if (!MSGT_IS_REPLY(m.hdr.msg_type))
    {
      EXPECT_EQ(m.hdr.service, AllocMsgService);
      EXPECT_EQ(m.data.substr(0, sizeof(DiskUID)), std::string(reinterpret_cast<const char *>(&sg->sgUid), sizeof(DiskUID)));
      v.push_back(m.data.substr(sizeof(DiskUID)));
    }
  return v;
}

bool AllocClientTest::helpersDone()
{
  return eventually([this] {
    SGTableMutex().acquire();
    int n = sg->useCount;
    SGTableMutex().release();
    return n == 1;
  });
}

AllocAnswer AllocClientTest::call(NodeAddr from, int type, const std::string &bytes)
{
  AllocAnswer a;
  if (from == self)
  {
    QxcReply r;
    r.clear();
    NodeAddr dest = self;
    (void)qxcSendVa(cc, QXC_SVC(AllocMsgService, AllocMsgVersion), type, 1, &dest, &r, nullptr,
                    static_cast<int>(bytes.size()), bytes.data(), QXC_PL_END);
    a.status = r.status;
    a.err = r.err;
    if (r.status == QxcReply::success && r.reply_len > 0)
      a.data.assign(r.reply_data, static_cast<size_t>(r.reply_len));
    qxcFreeReplyData(1, &r);
    return a;
  }
  size_t before = link.sentTo(from).size();
  link.request(from, AllocMsgService, AllocMsgVersion, type, bytes);
  std::vector<SentMsg> v = link.sentTo(from);
  EXPECT_EQ(v.size(), before + 1);
  if (v.size() != before + 1)
    return a;
  const SentMsg &m = v.back();
  if (m.hdr.msg_type == MSGT_REPLY)
  {
    a.status = QxcReply::success;
    a.err = E_OK;
    a.data = m.data;
  }
  else
  {
    a.status = m.hdr.msg_type == MSGT_HANDLER_ERROR ? QxcReply::handler_error : QxcReply::internal_error;
    memcpy(&a.err, m.data.data(), std::min<size_t>(4, m.data.size()));
  }
  return a;
}
