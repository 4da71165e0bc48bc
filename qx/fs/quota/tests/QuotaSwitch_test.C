// The quota manager's switches on a manager without quota files or nodes:
// the nodes' answers come from a switchScript, the entry writes are recorded.
// The state changes once and tells the nodes once, the root record is
// written before any node hears of it, a panicked write tells nobody, the
// nodes' shares and usage come back at quota on, a node's error other
// than "no quota client" is the result, a short answer is not read, and
// default quotas reach only the ids without limits of their own.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

// One scripted node: its error and the records of its answer to quota on
// (`count` is the number the answer claims).
struct SwitchNode
{
  Errno err = E_OK;
  std::vector<QuotaShare> shares;
  int count = -1;  // -1: shares.size()
  std::vector<char> data;
};
struct SwitchScript
{
  std::vector<SwitchNode> nodes;
  std::vector<std::string> events;  // "write F" (root flags) and "msg T"
  Errno writeResult = E_OK;
};
SwitchScript *switchScript = nullptr;

Errno switchNodes(QuotaMgr *, int msgType, const void *, int, QuotaNodeAnswer *out, int max, int *countP)
{
  switchScript->events.push_back("msg " + std::to_string(msgType));
  *countP = 0;
  for (size_t i = 0; i < switchScript->nodes.size() && *countP < max; i++)
  {
    SwitchNode &n = switchScript->nodes[i];
    const int32_t count = n.count >= 0 ? n.count : static_cast<int32_t>(n.shares.size());
    n.data.assign(sizeof count + n.shares.size() * sizeof(QuotaShare), 0);
    memcpy(n.data.data(), &count, sizeof count);
    if (!n.shares.empty())
      memcpy(n.data.data() + sizeof count, n.shares.data(), n.shares.size() * sizeof(QuotaShare));
    const bool on = msgType == quotaMsgOn;
    out[(*countP)++] = QuotaNodeAnswer{static_cast<int>(i + 1), n.err, on ? n.data.data() : nullptr,
                                       on ? static_cast<int>(n.data.size()) : 0};
  }
  return E_OK;
}

Errno recordSwitchWrite(QuotaMgr *, int, QuotaEntry *e, bool)
{
  if (e->quotaId == 0)
    switchScript->events.push_back("write " + std::to_string(e->flags & (QUOTA_FLAG_OFF | QUOTA_FLAG_DEFAULT_ON)));
  else
    switchScript->events.push_back("write id " + std::to_string(e->quotaId));
  e->flags = static_cast<uint16_t>(e->flags & ~QUOTA_FLAG_MODIFIED);
  return switchScript->writeResult;
}

class QuotaSwitchFixture : public ::testing::Test
{
 protected:
  std::unique_ptr<StripeGroup> sg;
  std::unique_ptr<QuotaMgr> mgr;
  SwitchScript s;
  QuotaEntry *root[MAXQUOTAS] = {};

  void SetUp() override
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    ASSERT_EQ(err, E_OK);
    sg->sgDesc.curFmtVersion = 1000;
    sg->sgDesc.subblockSize = 8192;
    mgr.reset(new QuotaMgr(sg.get(), &err));
    ASSERT_EQ(err, E_OK);
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      mgr->quotaInstalled[t] = 1;
      root[t] = new QuotaEntry(0, 0, 640, 320, 0, 0, 50, 40, 0, 0, 604800, 604800, 0);
      root[t]->entryType = ROOT_ENTRY_DEFAULT_OFF;
      ASSERT_EQ(mgr->entryTab[t]->insert(root[t], 0, 0), E_OK);
      mgr->RootQuotaEntryP[t] = root[t];
      mgr->blockGracePeriod[t] = mgr->inodeGracePeriod[t] = 604800;
    }
    switchScript = &s;
    quotaNodeCallerP = switchNodes;
    quotaEntryWriterP = recordSwitchWrite;
  }
  void TearDown() override
  {
    quotaNodeCallerP = nullptr;
    quotaEntryWriterP = nullptr;
    switchScript = nullptr;
    mgr->clean = 1;
    mgr.reset();
  }
  QuotaEntry *user(uint32_t id, int64_t hard, int64_t usage, int64_t inDoubt, uint32_t type)
  {
    auto *e = new QuotaEntry(id, 1, hard, 0, usage, inDoubt, 0, 0, 0, 0, 0, 0, type);
    EXPECT_EQ(mgr->entryTab[USRQUOTA]->insert(e, 0, 0), E_OK);
    return e;
  }
  std::string events()
  {
    std::string out;
    for (const std::string &e : s.events)
      out += e + ";";
    return out;
  }
};

TEST_F(QuotaSwitchFixture, EachChangeIsWrittenThenToldOnceAndARepeatTellsNobody)
{
  s.nodes.resize(2);
  EXPECT_EQ(mgr->QuotaOn(USRQUOTA), E_OK);
  EXPECT_EQ(events(), "") << "already on";
  EXPECT_EQ(mgr->QuotaOff(USRQUOTA), E_OK);
  EXPECT_EQ(events(), "write 1;msg 7;");
  EXPECT_EQ(mgr->quotaOn[USRQUOTA], 0u);
  EXPECT_EQ(mgr->quotaOn[GRPQUOTA], 1u);
  EXPECT_EQ(mgr->QuotaOff(USRQUOTA), E_OK);
  EXPECT_EQ(mgr->QuotaOn(USRQUOTA), E_OK);
  EXPECT_EQ(events(), "write 1;msg 7;write 0;msg 6;");
  EXPECT_EQ(root[USRQUOTA]->flags & QUOTA_FLAG_OFF, 0);

  s.events.clear();
  EXPECT_EQ(mgr->DefQuotaOnOff(GRPQUOTA, 0, 0), E_OK);
  EXPECT_EQ(mgr->DefQuotaOnOff(GRPQUOTA, 1, 0), E_OK);
  EXPECT_EQ(mgr->DefQuotaOnOff(GRPQUOTA, 1, 1), E_OK);
  EXPECT_EQ(events(), "write 16;msg 25;");
  EXPECT_EQ(root[GRPQUOTA]->entryType, static_cast<uint32_t>(ROOT_ENTRY_DEFAULT_ON));
  EXPECT_EQ(mgr->DefQuotaOnOff(GRPQUOTA, 0, 0), E_OK);
  EXPECT_EQ(root[GRPQUOTA]->entryType, static_cast<uint32_t>(ROOT_ENTRY_DEFAULT_OFF));
  EXPECT_EQ(root[GRPQUOTA]->flags & QUOTA_FLAG_DEFAULT_ON, 0);
}

TEST_F(QuotaSwitchFixture, APanickedWriteTellsNobodyAndNodeErrorsAreTheResult)
{
  s.nodes.resize(3);
  s.writeResult = E_PANIC;
  EXPECT_EQ(mgr->QuotaOff(USRQUOTA), E_PANIC);
  EXPECT_EQ(events(), "write 1;");
  s.writeResult = E_OK;
  s.events.clear();
  struct Case
  {
    Errno nodeErr, expected;
  } cases[] = {{E_QUOTA_NOT_ENABLED, E_OK}, {233, 233}, {E_OK, E_OK}};
  for (const Case &c : cases)
  {
    s.nodes[1].err = c.nodeErr;
    EXPECT_EQ(mgr->QuotaOn(GRPQUOTA), c.expected) << c.nodeErr;
    EXPECT_EQ(mgr->QuotaOff(GRPQUOTA), c.expected) << c.nodeErr;
    EXPECT_EQ(mgr->quotaOn[GRPQUOTA], 0u) << "not rolled back";
  }
  mgr->quotaInstalled[FILESETQUOTA] = 0;
  EXPECT_EQ(mgr->QuotaOff(FILESETQUOTA), E_QUOTA_NOT_ENABLED);
  sg->sgDesc.curFmtVersion = 901;
  mgr->quotaInstalled[FILESETQUOTA] = 1;
  EXPECT_EQ(mgr->QuotaOff(FILESETQUOTA), E_QUOTA_NOT_ENABLED) << "fileset quotas need format 902";
}

TEST_F(QuotaSwitchFixture, QuotaOnTakesTheNodesSharesAndUsageBack)
{
  QuotaEntry *e = user(1000, 640, 100, 200, EXPLICIT_ENTRY);
  ASSERT_EQ(mgr->QuotaOff(USRQUOTA), E_OK);
  s.nodes.resize(2);
  // Node 1 gives back 150 of share and reports 30 used; node 2's record
  // of the group type is not believed.
  s.nodes[0].shares.push_back(QuotaShare{1000, USRQUOTA, 150, 30, 0, 0});
  s.nodes[1].shares.push_back(QuotaShare{1000, GRPQUOTA, 50, 999, 0, 0});
  EXPECT_EQ(mgr->QuotaOn(USRQUOTA), E_OK);
  EXPECT_EQ(e->blockUsage, 130);
  EXPECT_EQ(e->blockInDoubt, 20);

  // An answer that claims more records than it holds is not read.
  ASSERT_EQ(mgr->QuotaOff(USRQUOTA), E_OK);
  s.nodes[1].shares.clear();
  s.nodes[0].count = 3;
  EXPECT_EQ(mgr->QuotaOn(USRQUOTA), E_INVAL);
  EXPECT_EQ(e->blockUsage, 130);
}

TEST_F(QuotaSwitchFixture, DefaultQuotasReachOnlyIdsWithoutLimitsOfTheirOwn)
{
  QuotaEntry *initial = user(1001, 0, 10, 0, RESERVED_ENTRY);
  QuotaEntry *expl = user(1000, 64, 10, 0, EXPLICIT_ENTRY);
  EXPECT_EQ(mgr->DefQuotaOnOff(USRQUOTA, 1, 1), E_OK);
  EXPECT_EQ(initial->entryType, static_cast<uint32_t>(DEFAULT_ENTRY));
  EXPECT_EQ(initial->blockHardLimit, 640);
  EXPECT_EQ(initial->blockSoftLimit, 320);
  EXPECT_EQ(initial->inodeHardLimit, 50);
  EXPECT_EQ(initial->inodeSoftLimit, 40);
  EXPECT_EQ(expl->entryType, static_cast<uint32_t>(EXPLICIT_ENTRY));
  EXPECT_EQ(expl->blockHardLimit, 64);
  EXPECT_EQ(events(), "write 16;write id 1001;msg 25;");
}

}  // namespace

namespace {

// Usage a quota control set gives in bytes is kept to the subblock; only
// limits round up to whole blocks (of 32 subblocks here).
TEST_F(QuotaSwitchFixture, UsageInBytesBecomesSubblocksAndLimitsWholeBlocks)
{
  sg->sgDesc.fullBlockSize = 262144;
  sg->sgDesc.subblocksPerFullBlock = 32;
  struct Case
  {
    int64_t bytes, usage, limit;
  } cases[] = {{0, 0, 0}, {1, 1, 32}, {8192, 1, 32}, {8193, 2, 32}, {5000 * 1024, 625, 640}, {-5, 0, 32}};
  for (const Case &c : cases)
  {
    EXPECT_EQ(mgr->bytesToUsageSubblocks(c.bytes), c.usage) << c.bytes;
    EXPECT_EQ(mgr->bytesToSubblocks(c.bytes), c.limit) << c.bytes;
  }
}

}  // namespace
