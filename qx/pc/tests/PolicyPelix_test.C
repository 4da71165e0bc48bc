// The placement policy holder of a file system over a file system whose
// pools and filesets the test sets: choosing the pool and replication of
// new files, validating and installing policies, the pool id cache, and the
// messages to a command and to the console.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qx/pc/PolicyPelix.h"
#include "qx/pc/SGPolicyView.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

class TestStripeGroup : public PolicyStripeGroup
{
 public:
  const char *getFullName() override { return "/dev/fs1"; }
  int getFormatVersion() override { return formatVersion; }
  int getStoragePoolId(const char *name) override
  {
    auto p = pools.find(name);
    return p != pools.end() ? p->second : -1;
  }
  int getNSGPoolItems() override { return (int)pools.size(); }
  Errno findFilesetName(uint32_t id, char *buf, int size) override
  {
    auto f = filesets.find(id);
    if (f == filesets.end())
      return E_NOENT;
    snprintf(buf, (size_t)size, "%s", f->second.c_str());
    return E_OK;
  }

  int formatVersion = 1000;
  std::map<std::string, int> pools{{"system", 0}, {"data", 65537}};
  std::map<uint32_t, std::string> filesets{{0, "root"}, {1, "proj"}};
};

class TestSink : public MsgThing
{
 public:
  void mtprintf(EWI kind, const char *text) override { lines.push_back({kind, text}); }
  std::string all(EWI kind) const
  {
    std::string s;
    for (auto &l : lines)
      if (l.first == kind)
        s += l.second;
    return s;
  }
  std::vector<std::pair<EWI, std::string>> lines;
};

struct Placed
{
  Errno rc;
  int pool;
  int data;
  int meta;
};

class PolicyPelixTest : public ::testing::Test
{
 protected:
  Placed place(const char *name, uint32_t fileset = 0, int32_t created = 1000000000,
               uint32_t uid = 0)
  {
    Placed p{0, -99, 1, 1};
    p.rc = policy.policyPoolChoice(name, fileset, created, uid, 0, &p.data, &p.meta, &p.pool);
    return p;
  }
  Errno install(const std::string &text, TestSink *sink = nullptr, const char *name = "p")
  {
    return policy.installRules(text.data(), (int)text.size(), name, false, sink);
  }
  Errno validate(const std::string &text, TestSink *sink, const char *name = "p")
  {
    return policy.validateRules(text.data(), (int)text.size(), name, sink);
  }

  TestStripeGroup sg;
  PolicyPelix policy{&sg};
};

TEST_F(PolicyPelixTest, WithoutAPolicyEveryFileGoesToPoolZero)
{
  Placed p = place("f");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.pool, 0);
  EXPECT_EQ(p.data, 1);
  EXPECT_EQ(p.meta, 1);
  EXPECT_FALSE(policy.hasRules());
}

TEST_F(PolicyPelixTest, RulesChooseThePoolAndReplication)
{
  TestSink sink;
  ASSERT_EQ(install("RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"
                    "RULE 'rest' SET POOL 'data' REPLICATE(2)\n",
                    &sink),
            0);
  EXPECT_EQ(sink.all(MsgThing::Information),
            "Loaded policy `p': parsed 2 Placement Rules, 0 Migrate/Delete/Exclude Rules\n");
  Placed a = place("a.tmp");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.pool, 0);
  EXPECT_EQ(a.data, 1);
  Placed b = place("b");
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.pool, 65537);
  EXPECT_EQ(b.data, 2);
  EXPECT_EQ(b.meta, 1);  // the caller's default
  EXPECT_EQ(policy.cachedPoolId(1), 65537);

  ASSERT_EQ(install("RULE SET POOL 'data' REPLICATE(2, 3)"), 0);
  EXPECT_EQ(policy.cachedPoolId(0), PolicyPelix::Unresolved);
  Placed c = place("c");
  EXPECT_EQ(c.data, 2);
  EXPECT_EQ(c.meta, 3);
}

TEST_F(PolicyPelixTest, AMissingPoolFailsCreationsUntilThePoolExists)
{
  TestSink sink;
  EXPECT_EQ(validate("RULE 'r1' SET POOL 'gold'", &sink), PolicyPelix::E_NO_PLACEMENT);
  EXPECT_EQ(sink.all(MsgThing::Error),
            "Error while validating policy `p': rc=244:\n"
            "In rule 'r1' (0), 'gold' is not a valid pool name.\n");
  EXPECT_FALSE(policy.hasRules());

  // Installed all the same; every creation it matches fails.
  EXPECT_EQ(install("RULE 'r1' SET POOL 'gold'"), 0);
  EXPECT_TRUE(policy.hasRules());
  for (int i = 0; i < 2; i++) {
    Placed p = place("f");
    EXPECT_EQ(p.rc, PolicyPelix::E_NO_PLACEMENT);
    EXPECT_EQ(p.pool, -99);
    EXPECT_EQ(policy.cachedPoolId(0), PolicyPelix::NoSuchPool);
  }
  // The pool is created: the cache still says there is none until it is
  // reset.
  sg.pools["gold"] = 2 + 65536;
  EXPECT_EQ(place("f").rc, PolicyPelix::E_NO_PLACEMENT);
  policy.resetPolicyCache();
  Placed p = place("f");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.pool, 2 + 65536);
}

TEST_F(PolicyPelixTest, EveryPlacementRuleWithAWrongPoolGetsItsLine)
{
  TestSink sink;
  EXPECT_EQ(validate("RULE SET POOL 'x' FOR FILESET('a')\nRULE 'ok' SET POOL 'data'\n"
                     "RULE 'y' SET POOL 'y'\nRULE 'm' MIGRATE TO POOL 'nowhere'",
                     &sink),
            PolicyPelix::E_NO_PLACEMENT);
  EXPECT_EQ(sink.all(MsgThing::Error),
            "Error while validating policy `p': rc=244:\n"
            "In rule '' (0), 'x' is not a valid pool name.\n"
            "In rule 'y' (2), 'y' is not a valid pool name.\n");
}

TEST_F(PolicyPelixTest, BadTextIsRefusedAndNothingIsInstalled)
{
  ASSERT_EQ(install("RULE SET POOL 'data'"), 0);
  TestSink sink;
  EXPECT_EQ(install("VERSION 2\nRULE SET POOL 'system'", &sink), E_INVAL);
  EXPECT_EQ(sink.all(MsgThing::Error),
            "Error while validating policy `p': rc=22:\n"
            "PCSQLERR: Policy set syntax version 2 not supported.\n"
            "PCSQLCTX: at line -3 of -2: VERSION {{{2}}}\n");
  EXPECT_EQ(sink.all(MsgThing::Information), "");
  // The old rules stay.
  EXPECT_EQ(place("f").pool, 65537);
  EXPECT_EQ(validate("VERSION 2", &sink), E_INVAL);
}

TEST_F(PolicyPelixTest, LinesAreCountedAfterTheInstallHeader)
{
  TestSink sink;
  std::string text = "/* Policy file for file system 'fs1': */\n/*   Installed by */\n"
                     "/*   First line */\n/* of header */\n"
                     "RULE 'a' SET POOL 'system'\n\nRULE 'b' SET POOL 'data' SET\nRULE 'c'";
  EXPECT_EQ(validate(text, &sink), E_INVAL);
  EXPECT_EQ(sink.all(MsgThing::Error),
            "Error while validating policy `p': rc=22:\n"
            "PCSQLERR: Unexpected SQL key word token - 'SET'.\n"
            "PCSQLCTX: at line 3 of 4: RULE 'b' SET POOL 'data' {{{SET}}}\n");
}

TEST_F(PolicyPelixTest, OnlyMigrationRulesCannotPlace)
{
  TestSink sink;
  EXPECT_EQ(validate("RULE 'm' MIGRATE TO POOL 'data'", &sink), PolicyPelix::E_NO_PLACEMENT);
  EXPECT_EQ(sink.all(MsgThing::Error), "Error while validating policy `p': rc=244:\n"
                                            "Policy has no storage pool placement rules!\n");
}

TEST_F(PolicyPelixTest, EmptyTextKeepsTheInstalledRules)
{
  sg.pools["gold"] = 65538;
  ASSERT_EQ(install("RULE SET POOL 'gold'"), 0);
  TestSink sink;
  EXPECT_EQ(install("", &sink), 0);
  EXPECT_EQ(sink.all(MsgThing::Warning),
            "There are 3 storage pools but the policy file is missing or empty.\n");
  EXPECT_EQ(place("f").pool, 65538);
  EXPECT_EQ(validate("", &sink), PolicyPelix::E_NO_PLACEMENT);
  // One pool: nothing to warn about.
  sg.pools = {{"system", 0}};
  TestSink quiet;
  EXPECT_EQ(validate("", &quiet), 0);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST_F(PolicyPelixTest, ValidationReportsTheRuleCounts)
{
  TestSink sink;
  EXPECT_EQ(validate("RULE SET POOL 'data'\nRULE EXCLUDE", &sink, nullptr), 0);
  EXPECT_EQ(sink.all(MsgThing::Information),
            "Validated policy `for stripe group /dev/fs1': parsed 1 Placement Rules, 1 "
            "Migrate/Delete/Exclude Rules\n");
  EXPECT_FALSE(policy.hasRules());
}

TEST_F(PolicyPelixTest, TheFilesetNameComesFromTheFileSystem)
{
  ASSERT_EQ(install("RULE SET POOL 'data' FOR FILESET('proj')\nRULE SET POOL 'system'"), 0);
  EXPECT_EQ(place("f", 1).pool, 65537);
  EXPECT_EQ(place("f", 0).pool, 0);
  EXPECT_EQ(place("f", 7).pool, 0);  // no such fileset: no name
  // Older formats have no filesets to ask about.
  sg.formatVersion = 901;
  EXPECT_EQ(place("f", 1).pool, 0);
}

TEST_F(PolicyPelixTest, ARuleThatKeepsFailingStopsReportingAfterThreeTimes)
{
  ASSERT_EQ(install("RULE 'bad' SET POOL 'system' WHERE USER_ID / 0 = 1"), 0);
  std::vector<std::string> console;
  for (int i = 0; i < 4; i++) {
    testing::internal::CaptureStderr();
    Placed p = place("f1");
    console.push_back(testing::internal::GetCapturedStderr());
    EXPECT_EQ(p.rc, PolicyPelix::E_NO_PLACEMENT);
  }
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(console[i].find(
                "Error in evaluation of placement policy for file f1: SQLERR: rule 'bad' (0) "),
              std::string::npos)
      << console[i];
    EXPECT_EQ(console[i].size() > 4 && console[i].substr(console[i].size() - 4) == "!!!\n",
              i == 2)
      << console[i];
  }
  EXPECT_EQ(console[3], "");
}

TEST_F(PolicyPelixTest, WithoutASinkMessagesGoToTheConsoleWhenAsked)
{
  testing::internal::CaptureStdout();
  EXPECT_EQ(policy.installRules("RULE SET POOL 'data'", 20, nullptr, true, nullptr), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Loaded policy `for stripe group /dev/fs1': parsed 1 Placement Rules, 0 "
                     "Migrate/Delete/Exclude Rules\n"),
            std::string::npos)
    << out;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(policy.installRules("RULE SET POOL 'system'", 22, nullptr, false, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  policy.cleanup();
  EXPECT_FALSE(policy.hasRules());
  EXPECT_EQ(place("f").pool, 0);
}

}  // namespace

namespace {

// The holder over a real descriptor: its pools by name and count; the
// filesets cannot be looked up yet, so no file has a fileset name.
TEST(SGPolicyViewTest, TheDescriptorsPoolsServeTheHolder)
{
  StripeGroupDesc desc;
  desc.curFmtVersion = 1000;
  ASSERT_EQ(desc.initStoragePools(4), E_OK);
  SGPolicyView view(&desc, "/dev/fs9");
  PolicyPelix policy(&view);
  const char text[] = "RULE 'f' SET POOL 'system' FOR FILESET('root')\nRULE 'g' SET POOL 'gold'";
  TestSink sink;
  EXPECT_EQ(policy.validateRules(text, sizeof(text) - 1, nullptr, &sink),
            PolicyPelix::E_NO_PLACEMENT);
  EXPECT_EQ(sink.all(MsgThing::Error),
            "Error while validating policy `for stripe group /dev/fs9': rc=244:\n"
            "In rule 'g' (1), 'gold' is not a valid pool name.\n");
  ASSERT_EQ(policy.installRules(text, sizeof(text) - 1, nullptr, false, nullptr), 0);
  int data = 1, meta = 1, pool = -99;
  EXPECT_EQ(policy.policyPoolChoice("f", 0, 0, 0, 0, &data, &meta, &pool),
            PolicyPelix::E_NO_PLACEMENT);
  int id = -1;
  ASSERT_EQ(desc.createStoragePool(nullptr, "gold", &id), E_OK);
  policy.resetPolicyCache();
  EXPECT_EQ(policy.policyPoolChoice("f", 0, 0, 0, 0, &data, &meta, &pool), E_OK);
  EXPECT_EQ(pool, id);

  // A pool being added is no pool yet for the missing-policy warning.
  EXPECT_EQ(view.getNSGPoolItems(), 1);
  desc.poolDataP[1].poolStatus = PoolValid;
  TestSink empty;
  EXPECT_EQ(policy.validateRules("", 0, nullptr, &empty), PolicyPelix::E_NO_PLACEMENT);
  EXPECT_EQ(empty.all(MsgThing::Warning),
            "There are 2 storage pools but the policy file is missing or empty.\n");
  policy.cleanup();
  desc.recycle();
}

}  // namespace
