// The quota manager's share arithmetic on a manager without quota files or
// nodes: the clients' answers to revokes come from a script, the entry
// writes are recorded.  Revoke amounts on the client side, share grants,
// the short flags that bring the forced second revoke, grace expiry,
// take-back of returned share, the end of a client, limits in bytes and
// the conversions to KB.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/xvfsFrame.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

// What the clients do when the manager calls: every revoke and usage
// request is recorded; a revoke is answered by each scripted client as
// the client code would (its share S and reservation NA), a usage
// request with its pending usage.
struct ScriptClient
{
  int64_t S = 0, NA = 0, U = 0;
};
struct Script
{
  std::vector<ScriptClient> clients;
  std::vector<std::string> calls;
  int writes = 0;
  Errno writeResult = E_OK;
};
Script *script = nullptr;

// The client's revoke of blocks (the inode rule is the same with 20).
int64_t clientRevoke(ScriptClient &c, int percent, bool forced)
{
  if (c.S <= c.NA)
    return 0;
  int64_t r = (c.S - c.NA) * percent / 100;
  if (c.S - c.NA - r < 640 && !forced)
    r = c.S > 640 ? c.S - 640 : 0;
  c.S -= r;
  return r;
}

Errno scriptedCaller(QuotaMgr *, int msgType, const void *recP, int, QuotaShare *out, int max, int *countP)
{
  *countP = 0;
  if (msgType == quotaMsgRevoke)
  {
    QuRevokeRequest req;
    memcpy(&req, recP, sizeof req);
    script->calls.push_back("revoke " + std::to_string(req.percent) + (req.forced ? " forced" : ""));
    for (ScriptClient &c : script->clients)
      if (*countP < max)
      {
        QuotaShare s{req.quoId, req.type, clientRevoke(c, req.percent, req.forced != 0), c.U, 0, 0};
        c.U = 0;
        out[(*countP)++] = s;
      }
  }
  else if (msgType == quotaMsgWantUpdate)
  {
    int32_t req[2];
    memcpy(req, recP, sizeof req);
    script->calls.push_back("want update");
    for (ScriptClient &c : script->clients)
      if (*countP < max)
      {
        out[(*countP)++] = QuotaShare{static_cast<uint32_t>(req[1]), req[0], 0, c.U, 0, 0};
        c.U = 0;
      }
  }
  return E_OK;
}

Errno recordWrite(QuotaMgr *, int, QuotaEntry *e, bool)
{
  script->writes++;
  e->flags = static_cast<uint16_t>(e->flags & ~QUOTA_FLAG_MODIFIED);
  return script->writeResult;
}

int32_t now()
{
  HiResTime t;
  EXPECT_EQ(kxGetTimeOfDay(&t), 0);
  return static_cast<int32_t>(t.tv_sec);
}

class QuotaShareFixture : public ::testing::Test
{
 protected:
  std::unique_ptr<StripeGroup> sg;
  std::unique_ptr<QuotaMgr> mgr;
  Script s;

  void SetUp() override
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    ASSERT_EQ(err, E_OK);
    sg->sgDesc.curFmtVersion = 1000;
    sg->sgDesc.subblockSize = 8192;
    sg->sgDesc.fullBlockSize = 262144;
    sg->sgDesc.subblocksPerFullBlock = 32;
    mgr.reset(new QuotaMgr(sg.get(), &err));
    ASSERT_EQ(err, E_OK);
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      mgr->quotaInstalled[t] = 1;
      auto *root = new QuotaEntry(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 604800, 604800, 0);
      ASSERT_EQ(mgr->entryTab[t]->insert(root, 0, 0), E_OK);
      mgr->RootQuotaEntryP[t] = root;
    }
    script = &s;
    quotaClientCallerP = scriptedCaller;
    quotaEntryWriterP = recordWrite;
  }
  void TearDown() override
  {
    quotaClientCallerP = nullptr;
    quotaEntryWriterP = nullptr;
    script = nullptr;
    mgr->clean = 1;
    mgr.reset();
  }

  // The manager's entry of a user id with a block hard limit, usage and
  // in-doubt amount (subblocks).
  QuotaEntry *user(uint32_t id, int64_t hard, int64_t usage, int64_t inDoubt, int32_t inodeHard = 0)
  {
    auto *e = new QuotaEntry(id, 1, hard, 0, usage, inDoubt, inodeHard, 0, 0, 0, 0, 0, EXPLICIT_ENTRY);
    EXPECT_EQ(mgr->entryTab[USRQUOTA]->insert(e, 0, 0), E_OK);
    return e;
  }
  // A share request: the granted flag and the reply's block share.
  std::pair<unsigned, int64_t> ask(uint32_t id, int64_t blocks, unsigned prefetch = 0, int32_t inodes = 0,
                                   int32_t *inodeGrantP = nullptr)
  {
    QuotaShare req{id, USRQUOTA, blocks, 0, inodes, 0}, reply{};
    unsigned granted = 9;
    EXPECT_EQ(mgr->ComputeShare(&req, &reply, &granted, NodeAddr(), prefetch), E_OK);
    EXPECT_EQ(reply.quoId, id);
    if (inodeGrantP != nullptr)
      *inodeGrantP = reply.inodeShare;
    return {granted, reply.blockShare};
  }
};

// The client's side on a client without a manager: what it does with the
// share it holds needs no message.
class QuotaClientFixture : public ::testing::Test
{
 protected:
  std::unique_ptr<StripeGroup> sg;
  std::unique_ptr<QuotaClt> qc;

  void SetUp() override
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    ASSERT_EQ(err, E_OK);
    sg->sgDesc.curFmtVersion = 1000;
    sg->sgDesc.userQFInode = 40;
    sg->sgDesc.xAttrFileInode = 41;
    sg->sgDesc.policyInode = 42;
    qc.reset(new QuotaClt(sg.get(), &err));
    ASSERT_EQ(err, E_OK);
    for (int t = 0; t < MAXQUOTAS; t++)
      qc->quotaInstalled[t] = 1;
    setQuotaFlags(0);
  }
  // The client's entry of a user id holding share S with NA reserved.
  QuotaEntry *held(uint32_t id, int64_t S, int64_t NA, int32_t Si = 0, int32_t NAi = 0)
  {
    Errno err = E_OK;
    QuotaEntry *e = qc->entryTab[USRQUOTA]->findInsertAndHold(id, &err, nullptr);
    EXPECT_NE(e, nullptr);
    e->blockHardLimit = S;
    e->blockNotApplied = NA;
    e->inodeHardLimit = Si;
    e->inodeNotApplied = NAi;
    qc->entryTab[USRQUOTA]->relHold(e);
    return e;
  }
};

// A sync sends only changed accounts and nothing while an online check
// runs; a batch the manager does not take (no manager is known here)
// stays on its entries, usage and returned share, for the next sync.
TEST_F(QuotaClientFixture, ASyncSendsOnlyChangesAndKeepsABatchNotTaken)
{
  QuotaEntry *e = held(1000, 1000, 0);
  EXPECT_EQ(qc->SyncQuotaClt(), E_OK) << "nothing changed: no message (one would fail here)";
  e->blockUsage = 100;
  e->inodeUsage = 2;
  qc->onlineQuotacheckRunning = 1;
  const int32_t counter = e->syncdCounter;
  EXPECT_EQ(qc->SyncQuotaClt(), E_OK) << "nothing is sent while a check runs";
  EXPECT_EQ(e->syncdCounter, counter);
  qc->onlineQuotacheckRunning = 0;
  EXPECT_NE(qc->SyncQuotaClt(), E_OK) << "no manager is known";
  EXPECT_EQ(e->blockUsage - e->blockUsageSent, 100) << "the usage change is kept";
  EXPECT_EQ(e->inodeUsage - e->inodeUsageSent, 2);
  EXPECT_EQ(e->blockHardLimit, 1000) << "the share it gave back is kept";
  EXPECT_NE(qc->SyncQuotaClt(), E_OK) << "and sent again";
  EXPECT_EQ(e->blockUsage - e->blockUsageSent, 100);
  EXPECT_EQ(e->blockHardLimit, 1000);
}

// The same for the reports sent at once: a usage report, and the share a
// large free gives back (S - NA = 6401 returns 1281), stay on the entry
// when the manager does not take them.
TEST_F(QuotaClientFixture, AReportOrAReturnTheManagerDoesNotTakeStaysOnTheEntry)
{
  QuotaEntry *e = held(1000, 100, 0);
  e->blockUsage = e->blockUsageSent = 6301;  // all of it reported
  EXPECT_NE(qc->FreeLocalQuota(1000, USRQUOTA, 6301, 0, 77, 0), E_OK) << "no manager is known";
  EXPECT_EQ(e->blockHardLimit, 6401) << "the 1281 blocks stay";
  EXPECT_EQ(e->blockUsage - e->blockUsageSent, -6301) << "the usage change stays unsent";
  QuotaEntry *f = held(2000, 0, 0);
  f->blockUsage = 50;
  f->inodeUsage = 1;
  EXPECT_NE(qc->UpdateUsage(2000, USRQUOTA, f), E_OK);
  EXPECT_EQ(f->blockUsage - f->blockUsageSent, 50);
  EXPECT_EQ(f->inodeUsage - f->inodeUsageSent, 1);
}

// The start of an online check gives back every account's unreserved
// share; what the manager did not take stays the node's.
TEST_F(QuotaClientFixture, AShareTheCheckStartCouldNotReturnStays)
{
  QuotaEntry *e = held(3000, 1000, 100, 30, 5);
  EXPECT_NE(qc->StartOnlineQuotacheck(), E_OK) << "no manager is known";
  EXPECT_EQ(e->blockHardLimit, 1000);
  EXPECT_EQ(e->inodeHardLimit, 30);
}

TEST_F(QuotaClientFixture, ARevokeKeepsTheNodesFloorUnlessForced)
{
  struct Case
  {
    int64_t S, NA;
    int percent;
    unsigned forced;
    int64_t revoked;
  } cases[] = {
      {1000, 0, 50, 0, 360},  // 500 would leave less than 640
      {1000, 0, 50, 1, 500},
      {600, 0, 50, 0, 0},
      {600, 0, 100, 1, 600},
      {1000, 1000, 100, 1, 0},  // all of it reserved
      {10000, 0, 50, 0, 5000},
      {500, 800, 100, 1, 0},  // an exempt overdraw: nothing to give
  };
  uint32_t id = 100;
  for (const Case &c : cases)
  {
    QuotaEntry *e = held(id, c.S, c.NA, 30, 0);
    e->blockUsage = 7;
    QuRevokeRequest req{id, USRQUOTA, c.forced, c.percent};
    QuotaShare reply{};
    EXPECT_EQ(qc->Revoke(&req, &reply), E_OK);
    EXPECT_EQ(reply.blockShare, c.revoked) << c.S << " " << c.percent;
    EXPECT_EQ(e->blockHardLimit, c.S - c.revoked);
    EXPECT_EQ(reply.blockUsage, 7) << "the pending usage goes with it";
    EXPECT_EQ(e->blockUsageSent, 7);
    EXPECT_EQ(reply.inodeShare, c.forced ? 30 * c.percent / 100 : 10) << "inodes keep 20";
    id++;
  }
  QuRevokeRequest unknown{999, USRQUOTA, 1, 100};
  QuotaShare reply{};
  EXPECT_EQ(qc->Revoke(&unknown, &reply), E_NOENT_QUOTA);
  EXPECT_EQ(reply.quoId, 999u);
  QuRevokeRequest bad{1, 7, 1, 100};
  EXPECT_EQ(qc->Revoke(&bad, &reply), E_INVAL);
  bad = QuRevokeRequest{1, USRQUOTA, 1, 1000};
  EXPECT_EQ(qc->Revoke(&bad, &reply), E_INVAL) << "a percentage beyond 100 is not taken";
}

TEST_F(QuotaClientFixture, ChargesWithinTheShareNeedNoMessage)
{
  QuotaEntry *e = held(1000, 1000, 0, 30, 0);
  EXPECT_EQ(qc->GetLocalQuota(1000, USRQUOTA, 100, 1, 77, 0), E_OK);
  EXPECT_EQ(e->blockNotApplied, 100);
  EXPECT_EQ(e->inodeNotApplied, 1);
  EXPECT_EQ(qc->FixLocalQuota(1000, USRQUOTA, 100, 1, 1), E_OK);
  EXPECT_EQ(e->blockNotApplied, 0);
  EXPECT_EQ(e->blockHardLimit, 900);
  EXPECT_EQ(e->blockUsage, 100);
  EXPECT_EQ(e->inodeUsage, 1);
  EXPECT_EQ(e->syncdCounter, 20);
  EXPECT_EQ(qc->clean, 0);
  EXPECT_EQ(qc->GetLocalQuota(1000, USRQUOTA, 50, 0, 77, 0), E_OK);
  EXPECT_EQ(qc->FixLocalQuota(1000, USRQUOTA, 50, 0, 0), E_OK);
  EXPECT_EQ(e->blockNotApplied, 0) << "a release gives the reservation back";
  EXPECT_EQ(e->blockHardLimit, 900);
  // A charge of nothing reserves nothing and still makes the entry.
  EXPECT_EQ(qc->GetLocalQuota(2000, USRQUOTA, 0, 0, 77, 0), E_OK);
  EXPECT_NE(qc->entryTab[USRQUOTA]->findAndHold(2000, 0), nullptr);
  EXPECT_EQ(qc->FixLocalQuota(3000, USRQUOTA, 1, 0, 1), E_NOENT_QUOTA);
  EXPECT_EQ(qc->GetLocalQuota(1000, USRQUOTA, -1, 0, 77, 0), E_INVAL) << "negative amounts are refused";
  qc->quotaInstalled[GRPQUOTA] = 0;
  EXPECT_EQ(qc->GetLocalQuota(5, GRPQUOTA, 1 << 20, 1, 77, 0), E_OK);
  EXPECT_EQ(qc->entryTab[GRPQUOTA]->findAndHold(5, 0), nullptr) << "a type not installed charges nothing";
}

TEST_F(QuotaClientFixture, TheFileSystemsOwnFilesAndSnapshotsAreNotCounted)
{
  for (int32_t ino : {0, 1, 2, 4, 40, 41, 42})
  {
    EXPECT_FALSE(qc->NeedToCount(ino, 0)) << ino;
    EXPECT_EQ(qc->GetLocalQuota(1000, USRQUOTA, 1, 0, ino, 0), E_QUOTA_NOT_COUNTED) << ino;
    EXPECT_EQ(qc->FreeLocalQuota(1000, USRQUOTA, 1, 0, ino, 0), E_QUOTA_NOT_COUNTED) << ino;
  }
  EXPECT_FALSE(qc->NeedToCount(77, 3)) << "a snapshot's inode";
  EXPECT_TRUE(qc->NeedToCount(77, 0));
  EXPECT_TRUE(qc->isQuotaFile(40, 0, USRQUOTA));
  EXPECT_FALSE(qc->isQuotaFile(40, 0, GRPQUOTA));
}

TEST_F(QuotaClientFixture, FreesKeepACushionBeforeAnyShareGoesBack)
{
  QuotaEntry *e = held(1000, 100, 0);
  e->blockUsage = 6300;
  // S - NA reaches 6400: nothing to give back, no message.
  EXPECT_EQ(qc->FreeLocalQuota(1000, USRQUOTA, 6300, 0, 77, 0), E_OK);
  EXPECT_EQ(e->blockHardLimit, 6400);
  EXPECT_EQ(e->blockUsage, 0);
}

// A prefetch asked for and not yet answered: the commits meanwhile ask
// for nothing more; its share's arrival ends the wait.
TEST_F(QuotaClientFixture, OnePrefetchAtATimePerAccount)
{
  QuotaEntry *e = held(1000, 400, 0, 15, 0);
  e->prefetchPending = 1;
  EXPECT_EQ(qc->GetLocalQuota(1000, USRQUOTA, 100, 6, 77, 0), E_OK);
  EXPECT_EQ(qc->FixLocalQuota(1000, USRQUOTA, 100, 6, 1), E_OK);
  EXPECT_EQ(e->prefetchPending, 1) << "no second prefetch while one is out";
  QuotaShare share{1000, USRQUOTA, 640, 0, 20, 0};
  EXPECT_EQ(qc->ReplyPrefetch(&share, 1), E_OK);
  EXPECT_EQ(e->prefetchPending, 0);
  EXPECT_EQ(e->blockHardLimit, 300 + 640);
  EXPECT_EQ(e->inodeHardLimit, 9 + 20);
  QuotaShare refused{1000, USRQUOTA, 640, 0, 0, 0};
  EXPECT_EQ(qc->ReplyPrefetch(&refused, 0), E_OK);
  EXPECT_EQ(e->blockHardLimit, 940) << "a refusal adds nothing";
  QuotaShare unknown{4242, USRQUOTA, 640, 0, 0, 0};
  EXPECT_EQ(qc->ReplyPrefetch(&unknown, 1), E_NOENT_QUOTA);
}

TEST_F(QuotaClientFixture, QuotaOnGivesBackEveryAccountsUnreservedShare)
{
  QuotaEntry *a = held(10, 700, 100);
  a->blockUsage = 30;
  QuotaEntry *b = held(11, 640, 0, 20, 5);
  EXPECT_EQ(qc->QuotaOff(USRQUOTA), E_OK);
  EXPECT_EQ(qc->quotaOn[USRQUOTA], 0u);
  QuotaShare *recs = nullptr;
  int32_t n = -1;
  uint32_t allocated = 9;
  ASSERT_EQ(qc->QuotaOn(USRQUOTA, &recs, &n, &allocated), E_OK);
  EXPECT_EQ(qc->quotaOn[USRQUOTA], 1u);
  ASSERT_EQ(n, 2);
  ASSERT_EQ(allocated, 1u);
  int64_t blocks = 0, usage = 0;
  int32_t inodes = 0;
  for (int i = 0; i < n; i++)
  {
    blocks += recs[i].blockShare;
    usage += recs[i].blockUsage;
    inodes += recs[i].inodeShare;
  }
  delete[] recs;
  EXPECT_EQ(blocks, 600 + 640);
  EXPECT_EQ(inodes, 15);
  EXPECT_EQ(usage, 30);
  EXPECT_EQ(a->blockHardLimit, 100) << "the reservation stays";
  EXPECT_EQ(b->inodeHardLimit, 5);
  ASSERT_EQ(qc->QuotaOn(GRPQUOTA, &recs, &n, &allocated), E_OK);
  EXPECT_EQ(n, 0) << "a type without accounts";
  EXPECT_EQ(recs, nullptr);
  qc->quotaInstalled[FILESETQUOTA] = 0;
  qc->quotaOn[FILESETQUOTA] = 0;
  ASSERT_EQ(qc->QuotaOn(FILESETQUOTA, &recs, &n, &allocated), E_OK);
  EXPECT_EQ(qc->quotaOn[FILESETQUOTA], 0u) << "a type not installed stays off";
  EXPECT_EQ(qc->QuotaOn(5, &recs, &n, &allocated), E_INVAL);
}

TEST_F(QuotaClientFixture, AnIdleAccountGivesItsShareBackInTheTwentiethSync)
{
  QuotaEntry *e = held(1000, 700, 40);
  e->updateSyncdCounter(0);
  e->blockUsage = 25;
  int last = -1;
  for (int sync = 1; sync <= 21; sync++)
    if (e->decrSyncdCounter(0))
      last = sync;
  EXPECT_EQ(last, 20);
  EXPECT_TRUE(e->NeedsToBeSent(nullptr, 0, 0)) << "usage not yet reported";
  QuotaShare r{};
  e->FetchUpdate(&r, USRQUOTA, 1);
  EXPECT_EQ(r.blockShare, 660) << "everything not reserved";
  EXPECT_EQ(r.blockUsage, 25);
  EXPECT_EQ(e->blockHardLimit, 40);
  EXPECT_FALSE(e->NeedsToBeSent(nullptr, 0, 0));
  held(1001, 0, 0)->updateSyncdCounter(0);
  QuotaEntry *empty = qc->entryTab[USRQUOTA]->findAndHold(1001, 0);
  int hits = 0;
  for (int sync = 0; sync < 25; sync++)
    hits += empty->decrSyncdCounter(0) ? 1 : 0;
  EXPECT_EQ(hits, 0) << "an account without share has nothing to give";
  qc->entryTab[USRQUOTA]->relHold(empty);
}

TEST_F(QuotaShareFixture, UnlimitedIdsGetTheMinimumShareAndNoRevoke)
{
  user(500, 0, 0, 0);
  EXPECT_EQ(ask(500, 1), std::make_pair(1u, int64_t{640}));
  EXPECT_EQ(ask(0, 1), std::make_pair(1u, int64_t{640})) << "the superuser's id is never limited";
  int32_t inodes = 0;
  EXPECT_EQ(ask(501, 0, 0, 1, &inodes), std::make_pair(1u, int64_t{0})) << "a request of 0 blocks gets 0";
  EXPECT_EQ(inodes, 20);
  mgr->quotaOn[USRQUOTA] = 0;
  user(502, 100, 0, 0);
  EXPECT_EQ(ask(502, 1), std::make_pair(1u, int64_t{640})) << "enforcement off";
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(QuotaShareFixture, GrantsFollowTheRoomLeftAfterTheRevokes)
{
  struct Case
  {
    const char *what;
    int64_t hard, usage, clientShare;
    std::pair<unsigned, int64_t> answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"room 1000", 1000, 0, 0, {1, 640}, {}},
      {"room 300 after the revokes", 300, 0, 0, {1, 300}, {"revoke 50", "revoke 100 forced"}},
      {"room 50", 50, 0, 0, {0, 0}, {"revoke 50", "revoke 100 forced"}},
      // A client held 1000 of a 1000 limit: the first revoke brings 360
      // back, which covers the request, and the second comes all the same.
      {"short before the first revoke", 1000, 0, 1000, {1, 640}, {"revoke 50", "revoke 100 forced"}},
  };
  uint32_t id = 1000;
  for (const Case &c : cases)
  {
    s.calls.clear();
    s.clients = {ScriptClient{c.clientShare, 0, 0}};
    QuotaEntry *e = user(id, c.hard, c.usage, c.clientShare);
    EXPECT_EQ(ask(id, 100), c.answer) << c.what;
    EXPECT_EQ(s.calls, c.calls) << c.what;
    EXPECT_EQ(e->blockInDoubt, c.answer.second) << c.what << ": only the grant stays in doubt";
    EXPECT_EQ(e->getShareIsActive, 0);
    id++;
  }
}

TEST_F(QuotaShareFixture, AShortPrefetchSendsOneRevoke)
{
  user(1000, 300, 0, 0);
  EXPECT_EQ(ask(1000, 100, 1), std::make_pair(1u, int64_t{300}));
  EXPECT_EQ(s.calls, std::vector<std::string>{"revoke 50"});
}

TEST_F(QuotaShareFixture, UsageReportedInTheRevokesCountsAgainstTheLimit)
{
  // 4 blocks of 32 subblocks charged on the client and not yet reported:
  // the manager still counts them in doubt.
  QuotaEntry *e = user(1000, 128, 0, 128);
  s.clients = {ScriptClient{0, 0, 128}};
  EXPECT_EQ(ask(1000, 32), std::make_pair(0u, int64_t{0}));
  EXPECT_EQ(e->blockUsage, 128);
  EXPECT_EQ(e->blockInDoubt, 0);
}

TEST_F(QuotaShareFixture, AnExpiredGracePeriodGrantsAZeroShare)
{
  QuotaEntry *e = user(1000, 10000, 0, 0);
  e->blockSoftLimit = 100;
  e->blockGraceTime = now() - 10;
  EXPECT_EQ(ask(1000, 50), std::make_pair(1u, int64_t{0}));
  e->blockGraceTime = now() + 1000;
  EXPECT_EQ(ask(1000, 50), std::make_pair(1u, int64_t{640}));
}

TEST_F(QuotaShareFixture, NewIdsTakeTheDefaultLimitsWhenDefaultsAreOn)
{
  mgr->RootQuotaEntryP[USRQUOTA]->blockHardLimit = 300;
  mgr->defaultQuotaOn[USRQUOTA] = 1;
  EXPECT_EQ(ask(1234, 100), std::make_pair(1u, int64_t{300}));
  QuotaEntry *e = mgr->entryTab[USRQUOTA]->findAndHold(1234, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->entryType, DEFAULT_ENTRY);
  EXPECT_EQ(e->blockHardLimit, 300);
  mgr->entryTab[USRQUOTA]->relHold(e);
  mgr->RootQuotaEntryP[GRPQUOTA] = nullptr;
  mgr->defaultQuotaOn[GRPQUOTA] = 1;
  QuotaShare req{77, GRPQUOTA, 10, 0, 0, 0}, reply{};
  unsigned granted = 1;
  EXPECT_EQ(mgr->ComputeShare(&req, &reply, &granted, NodeAddr(), 0), E_NO_ROOT_QUOTA_ENTRY);
  EXPECT_EQ(granted, 0u);
}

TEST_F(QuotaShareFixture, AFailedWriteTakesTheGrantBack)
{
  QuotaEntry *e = user(1000, 10000, 0, 0);
  s.writeResult = 5;
  EXPECT_EQ(ask(1000, 100), std::make_pair(0u, int64_t{0}));
  EXPECT_EQ(e->blockInDoubt, 0);
  s.writeResult = E_PANIC;
  QuotaShare req{1000, USRQUOTA, 100, 0, 0, 0}, reply{};
  unsigned granted = 1;
  EXPECT_EQ(mgr->ComputeShare(&req, &reply, &granted, NodeAddr(), 0), E_PANIC);
  EXPECT_EQ(granted, 0u);
}

TEST_F(QuotaShareFixture, RequestsOfBadTypesAreRefused)
{
  QuotaShare req{1, 3, 100, 5, 0, 0}, reply{};
  unsigned granted = 1;
  EXPECT_EQ(mgr->ComputeShare(&req, &reply, &granted, NodeAddr(), 0), E_INVAL);
  req.type = -1;
  EXPECT_EQ(mgr->ComputeShare(&req, &reply, &granted, NodeAddr(), 0), E_INVAL);
  mgr->quotaInstalled[FILESETQUOTA] = 0;
  req.type = FILESETQUOTA;
  EXPECT_EQ(mgr->ComputeShare(&req, &reply, &granted, NodeAddr(), 0), E_QUOTA_NOT_ENABLED);
  EXPECT_EQ(granted, 0u);
  req.type = 3;
  EXPECT_EQ(mgr->SyncQuotaClt(&req, 1, 0, NodeAddr()), E_INVAL);
  EXPECT_EQ(mgr->UpdateUsage(&req, nullptr, NodeAddr()), E_INVAL);
  EXPECT_EQ(mgr->Relinquish(&req, NodeAddr(), 0), E_INVAL);
}

TEST_F(QuotaShareFixture, TakeBackNeverDrivesInDoubtBelowZero)
{
  QuotaEntry *e = user(1000, 0, 0, 100);
  struct Case
  {
    int64_t inDoubt, returned, after;
  } cases[] = {{100, 40, 60}, {100, 100, 0}, {100, 500, 0}, {100, -30, 130}, {0, 10, 0}};
  for (const Case &c : cases)
  {
    e->blockInDoubt = c.inDoubt;
    QuotaShare back{1000, USRQUOTA, c.returned, 0, 0, 0};
    EXPECT_EQ(mgr->Relinquish(&back, NodeAddr(), 0), E_OK);
    EXPECT_EQ(e->blockInDoubt, c.after) << c.inDoubt << " " << c.returned;
  }
  QuotaShare unknown{999, USRQUOTA, 5, 0, 0, 0};
  EXPECT_EQ(mgr->Relinquish(&unknown, NodeAddr(), 0), E_NOENT_QUOTA);
}

TEST_F(QuotaShareFixture, AClientsEndCountsItsUsageOnceAndReturnsItsShare)
{
  QuotaEntry *e = user(1000, 10000, 50, 640);
  // The client charged 100 of its 640 and gives the other 540 back.
  QuotaShare last{1000, USRQUOTA, 540, 100, 0, 0};
  EXPECT_EQ(mgr->FreeClientNodeEntry(&last, nullptr, NodeAddr()), E_OK);
  EXPECT_EQ(e->blockUsage, 150);
  EXPECT_EQ(e->blockInDoubt, 0);
}

TEST_F(QuotaShareFixture, ABatchAppliesUsageAndReturnedShareAndStartsGrace)
{
  QuotaEntry *e = user(1000, 10000, 0, 640);
  e->blockSoftLimit = 64;
  QuotaShare batch[2] = {{1000, USRQUOTA, 0, 100, 0, 0}, {1001, USRQUOTA, 0, 5, 0, 0}};
  EXPECT_EQ(mgr->SyncQuotaClt(batch, 2, 0, NodeAddr()), E_OK);
  EXPECT_EQ(e->blockUsage, 100);
  EXPECT_EQ(e->blockInDoubt, 540);
  const int32_t t = now();
  EXPECT_GE(e->blockGraceTime, t + 604800 - 5);
  EXPECT_LE(e->blockGraceTime, t + 604800);
  const int32_t first = e->blockGraceTime;
  QuotaShare idle{1000, USRQUOTA, 540, 10, 0, 0};
  EXPECT_EQ(mgr->SyncQuotaClt(&idle, 1, 0, NodeAddr()), E_OK);
  EXPECT_EQ(e->blockGraceTime, first) << "the grace period starts once";
  EXPECT_EQ(e->blockInDoubt, 0);
  // A batch that announces shadow records must hold them.
  EXPECT_EQ(mgr->SyncQuotaClt(batch, 1, 1, NodeAddr()), E_INVAL);
  // A batch refused is refused whole: its client sends it again, so none
  // of it counts yet.
  QuotaShare bad[2] = {{1000, USRQUOTA, 0, 7, 0, 0}, {1000, 3, 0, 7, 0, 0}};
  EXPECT_EQ(mgr->SyncQuotaClt(bad, 2, 0, NodeAddr()), E_INVAL);
  QuotaShare unpaired[3] = {{1000, USRQUOTA, 0, 7, 0, 0}, {1000, USRQUOTA, 0, 0, 0, 0}, {1000, USRQUOTA, 0, 7, 0, 0}};
  EXPECT_EQ(mgr->SyncQuotaClt(unpaired, 3, 1, NodeAddr()), E_INVAL);
  EXPECT_EQ(e->blockUsage, 110);
}

TEST_F(QuotaShareFixture, SetLimitsTakesEverythingBackFirstAndStoresWholeBlocks)
{
  QuotaEntry *e = user(1000, 0, 0, 1000);
  s.clients = {ScriptClient{1000, 0, 200}};
  QuotaInfo info{};
  info.quoId = 1000;
  info.blockHardLimit = 1048576;  // 1 MiB: 4 blocks
  info.blockSoftLimit = 1;        // one block
  info.inodeHardLimit = 3;
  EXPECT_EQ(mgr->SetLimits(USRQUOTA, &info, 0, 0, 0), E_OK);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"revoke 100 forced", "want update"}));
  EXPECT_EQ(e->blockHardLimit, 128);
  EXPECT_EQ(e->blockSoftLimit, 32);
  EXPECT_EQ(e->inodeHardLimit, 3);
  EXPECT_EQ(e->blockUsage, 200);
  EXPECT_EQ(e->blockInDoubt, 0);
  EXPECT_EQ(e->entryType, EXPLICIT_ENTRY);
  EXPECT_EQ(mgr->numInCSandCom, 0);
  EXPECT_EQ(mgr->waitersToCSandCom, 0);
  info.blockHardLimit = 262145;
  EXPECT_EQ(mgr->SetLimits(USRQUOTA, &info, 0, 0, 0), E_OK);
  EXPECT_EQ(e->blockHardLimit, 64) << "one byte over a block is two blocks";
  info.blockHardLimit = 0;
  EXPECT_EQ(mgr->SetLimits(USRQUOTA, &info, 0, 0, 0), E_OK);
  EXPECT_EQ(e->blockHardLimit, 0);
  // Limits below 0 (and grace periods below 0 with the grace flag) from a
  // member's message are refused; nothing changes, no entry is made.
  struct Bad
  {
    const char *what;
    int64_t blockHard, blockSoft;
    int32_t inodeHard, inodeSoft, blockGrace;
    unsigned grace;
  } bad[] = {
      {"block hard limit", -1, 0, 0, 0, 0, 0},   {"block soft limit", 0, -262144, 0, 0, 0, 0},
      {"inode hard limit", 0, 0, -5, 0, 0, 0},   {"inode soft limit", 0, 0, 0, -1, 0, 0},
      {"block grace period", 0, 0, 0, 0, -60, 1},
  };
  for (const Bad &b : bad)
  {
    QuotaInfo q{};
    q.quoId = b.grace ? 0 : 2222;
    q.blockHardLimit = b.blockHard;
    q.blockSoftLimit = b.blockSoft;
    q.inodeHardLimit = b.inodeHard;
    q.inodeSoftLimit = b.inodeSoft;
    q.blockGraceTime = b.blockGrace;
    EXPECT_EQ(mgr->SetLimits(USRQUOTA, &q, 0, b.grace, 0), E_INVAL) << b.what;
    q.quoId = 0;
    if (!b.grace)
    {
      EXPECT_EQ(mgr->SetSGDefLimits(USRQUOTA, &q), E_INVAL) << b.what;
    }
  }
  EXPECT_EQ(mgr->entryTab[USRQUOTA]->findAndHold(2222, 0), nullptr);
  EXPECT_EQ(mgr->blockGracePeriod[USRQUOTA], 604800);
  mgr->quotaInstalled[GRPQUOTA] = 0;
  EXPECT_EQ(mgr->SetLimits(GRPQUOTA, &info, 0, 0, 0), E_QUOTA_NOT_ENABLED);
}

TEST_F(QuotaShareFixture, GraceEditsSetTheTypesPeriodsAndNoLimits)
{
  QuotaInfo info{};
  info.quoId = 0;
  info.blockHardLimit = 1048576;
  info.blockGraceTime = 36000;
  info.inodeGraceTime = 600;
  EXPECT_EQ(mgr->SetLimits(USRQUOTA, &info, 0, 1, 0), E_OK);
  EXPECT_EQ(mgr->blockGracePeriod[USRQUOTA], 36000);
  EXPECT_EQ(mgr->inodeGracePeriod[USRQUOTA], 600);
  EXPECT_EQ(mgr->RootQuotaEntryP[USRQUOTA]->blockGraceTime, 36000);
  EXPECT_EQ(mgr->RootQuotaEntryP[USRQUOTA]->blockHardLimit, 0);
}

TEST_F(QuotaShareFixture, DefaultLimitsNeedIdZeroAndRewriteDefaultEntries)
{
  QuotaInfo info{};
  info.quoId = 5;
  EXPECT_EQ(mgr->SetSGDefLimits(USRQUOTA, &info), E_INVAL);
  QuotaEntry *d = user(700, 0, 0, 0);
  d->entryType = DEFAULT_ENTRY;
  mgr->defaultQuotaOn[USRQUOTA] = 1;
  info.quoId = 0;
  info.blockHardLimit = 2 * 262144;
  EXPECT_EQ(mgr->SetSGDefLimits(USRQUOTA, &info), E_OK);
  EXPECT_EQ(mgr->RootQuotaEntryP[USRQUOTA]->blockHardLimit, 64);
  EXPECT_EQ(d->blockHardLimit, 64);
  const int before = s.writes;
  EXPECT_EQ(mgr->SetSGDefLimits(USRQUOTA, &info), E_OK);
  EXPECT_EQ(s.writes, before + 1) << "the default entries are rewritten even when nothing changed";
}

TEST_F(QuotaShareFixture, ReadsGiveKBAndDefaultsWithoutMakingEntries)
{
  sg->sgDesc.subblockSize = 512;
  QuotaEntry *e = user(1000, 64, 3, 3);
  (void)e;
  QuotaInfo u{}, g{}, f{};
  OnOffReply st{};
  mgr->quotaInstalled[FILESETQUOTA] = 0;
  EXPECT_EQ(mgr->GetQuotas(1, 1000, 1, 42, 1, 1, 0, &u, &g, &f, &st), E_OK);
  EXPECT_EQ(u.blockUsage, 2) << "1.5 KB of usage rounds up";
  EXPECT_EQ(u.blockInDoubt, 1) << "in doubt rounds down";
  EXPECT_EQ(u.blockHardLimit, 32);
  EXPECT_EQ(g.quoId, 42u);
  EXPECT_EQ(g.entryType, 0);
  EXPECT_EQ(st.filesetErr, E_QUOTA_NOT_ENABLED);
  EXPECT_EQ(mgr->entryTab[GRPQUOTA]->findAndHold(42, 0), nullptr) << "a read makes no entry";
  mgr->defaultQuotaOn[GRPQUOTA] = 1;
  mgr->RootQuotaEntryP[GRPQUOTA]->inodeHardLimit = 9;
  EXPECT_EQ(mgr->GetQuotas(0, 0, 1, 42, 0, 0, 0, &u, &g, &f, &st), E_OK);
  EXPECT_EQ(g.entryType, static_cast<int32_t>(DEFAULT_ENTRY));
  EXPECT_EQ(g.inodeHardLimit, 9);
  sg->sgDesc.curFmtVersion = 901;
  mgr->quotaInstalled[FILESETQUOTA] = 1;
  OnOffReply st2{};
  EXPECT_EQ(mgr->GetQuotas(0, 0, 0, 0, 1, 1, 0, &u, &g, &f, &st2), E_OK);
  EXPECT_EQ(st2.filesetErr, E_QUOTA_NOT_ENABLED) << "fileset quotas need format 902";
}

TEST_F(QuotaShareFixture, AnExclusiveTakerHoldsNewShareComputationsOff)
{
  user(1000, 0, 0, 0);
  mgr->EnterCSandComCritSec();
  Job share([&] { (void)ask(1000, 1); });
  ASSERT_NE(share.start(), nullptr);
  // The share computation waits for the section; nothing is granted yet.
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->computeShareCond.condvarEventWordP) == 1; }));
  // The waiters dump names the wait by its text.
  EXPECT_STREQ(share.thP->reason, "wait on compute local share for online quotacheck start");
  QuotaEntry *e = mgr->entryTab[USRQUOTA]->findAndHold(1000, 0);
  EXPECT_EQ(e->blockInDoubt, 0);
  mgr->ExitCSandComCritSec();
  share.done.wait();
  EXPECT_EQ(e->blockInDoubt, 640);
  mgr->entryTab[USRQUOTA]->relHold(e);
}

}  // namespace

namespace {

// A request of service 12 as it arrives: its header and its data.
struct Arrived
{
  QxcMsgHeader hdr{};
  RpcContext ctx{};
  std::string data;

  Arrived(int type, const std::string &d) : data(d)
  {
    hdr.msg_type = static_cast<uint8_t>(type);
    hdr.msg_len = static_cast<uint32_t>(data.size());
    ctx.msgP = &hdr;
  }
  char *dataP() { return data.empty() ? nullptr : data.data(); }
};

TEST(QuotaService, RequestsWithoutAWholeNameOrForAnUnknownFileSystemAreRefused)
{
  const std::string share(sizeof(QuotaShare), '\0');
  struct Case
  {
    const char *what;
    int type;
    std::string data;
    Errno mgr, clt;
  } cases[] = {
      {"no data", quotaMsgRequestShare, "", E_INVAL, E_INVAL},
      {"a name without its zero byte", quotaMsgRequestShare, "fs1", E_INVAL, E_INVAL},
      {"a name longer than any", quotaMsgSyncClt, std::string(300, 'a') + std::string(1, '\0') + share, E_INVAL,
       E_INVAL},
      {"a file system this node does not know", quotaMsgRequestShare, std::string("nofs\0", 5) + share,
       E_NOT_MANAGER, E_QUOTA_NOT_ENABLED},
  };
  for (Case &c : cases)
  {
    Arrived m(c.type, c.data), n(quotaMsgRevoke, c.data);
    EXPECT_EQ(SGHandleQuotaMgrMsg(&m.ctx, m.dataP()), c.mgr) << c.what;
    EXPECT_EQ(SGHandleQuotaCltMsg(&n.ctx, n.dataP()), c.clt) << c.what;
  }
}

}  // namespace
