// The policy language read by the parse driver of a rules package: rule
// counts and rule fields, every failure of the failure table with its code
// and position, errors moved back into the policy text.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/pc/pcRulesPkg.h"
#include "qx/pc/sql/sqlQueryRep.h"

namespace {

struct Loaded
{
  int rc;
  int code;
  int offset;
  int length;
  std::string parm;
  std::string err;
  std::string inf;
};

Loaded load(pcRulesPkg &pkg, const std::string &text, int lineOffset = 0)
{
  Loaded l;
  l.rc = pkg.loadRulesFromString(text.data(), (int)text.size(), lineOffset);
  l.code = pkg.getStatus().getSQLRC();
  l.offset = pkg.getStatus().getOffset();
  l.length = pkg.getStatus().getLength();
  l.parm = pkg.getStatus().getParm1();
  l.err = pkg.errMsgBuf() != nullptr ? pkg.errMsgBuf() : "";
  l.inf = pkg.infMsgBuf() != nullptr ? pkg.infMsgBuf() : "";
  return l;
}

TEST(PolicyParseTest, CountsRulesOfEveryKind)
{
  pcRulesPkg pkg;
  Loaded l = load(pkg,
                  "RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"
                  "RULE 'rest' SET POOL 'data' REPLICATE(2)\n"
                  "RULE 'm' MIGRATE FROM POOL 'data' THRESHOLD(90,80) WEIGHT(FILE_SIZE) TO POOL "
                  "'system' LIMIT(95)\n"
                  "RULE 'd' DELETE WHERE ACCESS_TIME < CURRENT TIMESTAMP - INTERVAL '30' DAYS\n"
                  "RULE EXCLUDE FOR FILESET('a','b')\n");
  EXPECT_EQ(l.rc, 0) << l.err;
  EXPECT_EQ(l.inf, "parsed 2 Placement Rules, 3 Migrate/Delete/Exclude Rules\n");
  ASSERT_EQ(pkg.stgRuleCount(), 2);
  EXPECT_STREQ(pkg.stgRuleName(0), "tmp");
  EXPECT_STREQ(pkg.stgPoolName(1), "data");
  EXPECT_EQ(pkg.stgRuleDataReplicas(1), 2);
  EXPECT_EQ(pkg.stgRuleMetadataReplicas(1), -1);
}

}  // namespace

namespace {

// One row of the failure table: the text, the code, the token reported
// (its first parameter) and where it starts (-1: at the end of the text).
struct FailureCase
{
  const char *what;
  std::string text;
  int code;
  std::string token;  // the status area's first parameter
  std::string at;     // the text the offset points at; "" for the end
};

TEST(PolicyParseTest, EveryFailureHasItsCodeAndPosition)
{
  std::string longName(251, 'A');
  std::string deep = "RULE SET POOL 'p' WHERE " + std::string(10001, '(') + "1" +
                     std::string(10001, ')');
  const FailureCase cases[] = {
    {"a character that begins no token", "RULE 'a' SET POOL 'p' WHERE NAME = `ab cd", -308, "`ab",
     "`ab cd"},
    {"no statement separator", "RULE 'a' SET POOL 'p';", -308, ";", ";"},
    {"a malformed number", "RULE 'a' SET POOL 'p' WHERE FILE_SIZE > 12abc", -309, "12abc",
     "12abc"},
    {"a bad hexadecimal digit (the whole literal)", "RULE 'a' SET POOL 'p' WHERE NAME = X'0G'", -310,
     "X'0G'", "X'0G'"},
    {"a name of more than three parts", "RULE 'a' SET POOL 'p' WHERE A.B.C.D = 1", -311, "A.B.C.D",
     "A.B.C.D"},
    {"a name part beyond 250 characters", "RULE 'a' SET POOL 'p' WHERE " + longName + " = 1",
     -313, longName, longName},
    {"a string without its end", "RULE 'a' SET POOL 'p' WHERE NAME = 'abc", -314, "'abc", "'abc"},
    {"a comment without its end (from the blanks before it)", "RULE 'a' /* SET POOL 'p'", -314,
     " /* SET POOL 'p'", " /*"},
    {"a keyword out of place", "RULE 'a' SET SET POOL 'p'", -301, "SET", "SET POOL"},
    {"a pool name that is an identifier", "RULE 'a' SET POOL system", -303, "SYSTEM", "system"},
    {"a three-part name, which the language has no token for",
     "RULE 'a' SET POOL 'p' WHERE A.B.C = 1", -303, "A.B.C", "A.B.C"},
    {"a literal out of place", "RULE 'a' 'b' SET POOL 'p'", -304, "b", "'b'"},
    {"an operator out of place", "RULE 'a' SET POOL 'p' WHERE = 1", -305, "=", "= 1"},
    {"punctuation out of place", "RULE 'a' SET POOL 'p' REPLICATE )", -306, ")", ")"},
    {"three replica counts", "RULE 'a' SET POOL 'p' REPLICATE(1,2,3)", -306, ",", ",3)"},
    {"four threshold arguments", "RULE 'a' MIGRATE THRESHOLD(90,80,1,2) TO POOL 'p'", -306, ",",
     ",2)"},
    {"a WHEN clause in a placement rule", "RULE 'a' WHEN 1 = 1 SET POOL 'p'", -301, "SET",
     "SET POOL"},
    {"a keyword as a column", "RULE 'a' SET POOL 'p' WHERE POOL = 'x'", -301, "POOL", "POOL ="},
    {"NOT NOT without parentheses", "RULE 'a' SET POOL 'p' WHERE NOT NOT NAME = 'x'", -301, "NOT",
     "NOT NAME"},
    {"the text ends too early", "RULE 'a' SET POOL 'p' WHERE", -307, "", ""},
    {"the parser's stack overflows", deep, -300, "(", std::string(10001 - 9990, '(') + "1"},
    {"a version other than 1", "VERSION 2 RULE SET POOL 'p'", -800, "2", "2 RULE"},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.what);
    pcRulesPkg pkg;
    Loaded l = load(pkg, c.text);
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.code, c.code) << l.err;
    EXPECT_EQ(l.parm, c.token);
    if (c.code == -300)
      continue;  // somewhere among the parentheses
    int expected = c.at.empty() ? (int)c.text.size() : (int)c.text.rfind(c.at);
    EXPECT_EQ(l.offset, expected);
    EXPECT_EQ(l.err.rfind("PCSQLERR: ", 0), 0u) << l.err;
    EXPECT_NE(l.err.find("\nPCSQLCTX: at line 1 of 1: "), std::string::npos) << l.err;
    // Nothing complete is left in the rule lists.
    EXPECT_EQ(pkg.stgRuleCount(), 0);
  }
}

}  // namespace

namespace {

TEST(PolicyParseTest, PrepareErrorsAreMovedIntoThePolicyText)
{
  // A condition: the engine's offset counts from "WHERE"; a weight
  // expression: from "SELECT " ahead of it.  Comments inside the span
  // count too.
  const std::string where = "/* c */ RULE 'a' SET POOL 'p'\n  WHERE /* x */ NOSUCH = 1";
  const std::string weight = "RULE 'm' MIGRATE WEIGHT(/* w */ 2 * NOSUCH) TO POOL 'p'";
  const std::string when = "RULE 'm' WHEN NAME = 'x' MIGRATE TO POOL 'p'";
  const std::string placementOnly = "RULE 'a' SET POOL 'p' WHERE FILE_SIZE = 0";
  for (const std::string *text : {&where, &weight, &when, &placementOnly}) {
    SCOPED_TRACE(*text);
    pcRulesPkg pkg;
    Loaded l = load(pkg, *text);
    EXPECT_EQ(l.rc, -1);
    EXPECT_LT(l.code, 0);
    std::string column = text == &where || text == &weight ? "NOSUCH"
                         : text == &when                   ? "NAME"
                                                           : "FILE_SIZE";
    EXPECT_EQ(l.offset, (int)text->find(column)) << l.err;
    EXPECT_EQ(l.length, (int)column.size());
    EXPECT_NE(l.err.find("{{{" + column + "}}}"), std::string::npos) << l.err;
  }
  // The same column is there in the other rules' table.
  pcRulesPkg pkg;
  EXPECT_EQ(load(pkg, "RULE 'd' DELETE WHERE FILE_SIZE = 0").rc, 0);
}

TEST(PolicyParseTest, LinesAreCountedAfterTheOffset)
{
  const std::string text =
    "/* 1 */\n/* 2 */\n/* 3 */\n/* 4 */\nRULE 'a' SET POOL 'p'\n\nRULE 'b' SET SET\n/* 8 */\n";
  pcRulesPkg pkg;
  Loaded l = load(pkg, text + std::string(3, '\0'), 4);
  EXPECT_EQ(l.rc, -1);
  EXPECT_EQ(l.err, "PCSQLERR: Unexpected SQL key word token - 'SET'.\n"
                   "PCSQLCTX: at line 3 of 4: RULE 'b' SET {{{SET}}}\n");
  // The first rule was complete and stays in the package's list.
  EXPECT_EQ(pkg.stgRuleCount(), 1);
}

TEST(PolicyParseTest, EmptyAndCommentTextsHaveNoRules)
{
  for (const char *text : {"", "  \n", "/* nothing */\n/* at all */"}) {
    pcRulesPkg pkg;
    Loaded l = load(pkg, text);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.inf, "parsed 0 Placement Rules, 0 Migrate/Delete/Exclude Rules\n");
  }
}

TEST(PolicyParseTest, ClausesGiveTheRuleFields)
{
  pcRulesPkg pkg;
  Loaded l = load(pkg,
                  "VERSION 1\n"
                  "RULE SET STGPOOL 'p' REPLICATE(1, 2) FOR FILESET('f1', 'F1')\n"
                  "RULE 'm' WHEN DAYOFWEEK(CURRENT_DATE) IN (1, 7) MIGRATE FROM POOL 'a' "
                  "THRESHOLD(90, 80, KB_ALLOCATED + 1) TO POOL 'b' LIMIT(70) REPLICATE(2)\n"
                  "RULE 'd' DELETE FROM POOL 'c' THRESHOLD(60)\n"
                  "RULE 'x' EXCLUDE FROM POOL 'e' WHERE PATH_NAME LIKE '/tmp/%'\n"
                  "RULE 'i' SET POOL 'q' WHERE NAME IN () OR CREATION_TIME > CURRENT TIMESTAMP - "
                  "INTERVAL '30' DAYS\n");
  ASSERT_EQ(l.rc, 0) << l.err;
  const pcRules &r = pkg.getRules();
  ASSERT_EQ(r.stgPoolRuleCount(), 2);
  ASSERT_EQ(r.migrateRuleCount(), 3);
  const pcRule *p = r.stgPoolRule(0);
  EXPECT_STREQ(p->getName(), "");
  EXPECT_EQ(p->dataReplicas, 1);
  EXPECT_EQ(p->metadataReplicas, 2);
  ASSERT_NE(p->filesetList, nullptr);
  ASSERT_EQ(p->filesetList->size(), 2);
  EXPECT_STREQ(p->filesetList->at(1), "F1");
  EXPECT_EQ(p->whereQuery, nullptr);

  auto *m = static_cast<const pcMigrateRule *>(r.migrateRule(0));
  EXPECT_EQ(m->ruleType(), pcRule::Migration);
  EXPECT_STREQ(m->poolName.text(), "b");
  EXPECT_STREQ(m->fromPoolName.text(), "a");
  EXPECT_EQ(m->thresholdHigh, 90);
  EXPECT_EQ(m->thresholdLow, 80);
  EXPECT_EQ(m->limit, 70);
  EXPECT_EQ(m->dataReplicas, 2);
  EXPECT_EQ(m->metadataReplicas, -1);
  EXPECT_NE(m->whenQuery, nullptr);
  EXPECT_NE(m->weightQuery, nullptr);

  auto *d = static_cast<const pcMigrateRule *>(r.migrateRule(1));
  EXPECT_EQ(d->ruleType(), pcRule::Deletion);
  EXPECT_STREQ(d->poolName.text(), "");
  EXPECT_STREQ(d->fromPoolName.text(), "c");
  EXPECT_EQ(d->thresholdHigh, 60);
  EXPECT_EQ(d->thresholdLow, -1);
  EXPECT_EQ(d->limit, 0);
  EXPECT_EQ(d->dataReplicas, 0);

  auto *x = static_cast<const pcMigrateRule *>(r.migrateRule(2));
  EXPECT_EQ(x->ruleType(), pcRule::Exclusion);
  EXPECT_STREQ(x->fromPoolName.text(), "e");
  EXPECT_EQ(x->thresholdHigh, 0);
  EXPECT_EQ(x->thresholdLow, 0);
  EXPECT_NE(x->whereQuery, nullptr);
  EXPECT_EQ(x->weightQuery, nullptr);
}

// Beyond 2147483647 the lexer makes a decimal literal of an integer, which
// no count takes: it is refused, not cut.
TEST(PolicyParseTest, ACountBeyondAnIntIsRefused)
{
  pcRulesPkg pkg;
  Loaded l = load(pkg, "RULE SET POOL 'p' REPLICATE(99999999999)");
  EXPECT_EQ(l.code, -304);
  EXPECT_EQ(l.parm, "99999999999");
}

// ---- Evaluation

struct Choice
{
  int rc;
  int rule;
};

Choice choose(pcRulesPkg &pkg, const char *name, const char *fileset = nullptr,
              int32_t created = 1000000000, uint32_t uid = 100, uint32_t gid = 200)
{
  Choice c;
  c.rc = pkg.findStgPoolRule(&c.rule, name, nullptr, fileset, created, uid, gid);
  return c;
}

TEST(PolicyEvalTest, TheFirstMatchingRuleTakesTheFile)
{
  pcRulesPkg pkg;
  ASSERT_EQ(load(pkg, "RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"
                      "RULE 'rest' SET POOL 'data' REPLICATE(2)\n"
                      "RULE 'never' SET POOL 'x'\n")
              .rc,
            0);
  EXPECT_EQ(choose(pkg, "a.tmp").rule, 0);
  EXPECT_EQ(choose(pkg, "b").rule, 1);
  EXPECT_EQ(choose(pkg, "b").rc, 0);
}

TEST(PolicyEvalTest, FilesetListsMatchExactly)
{
  pcRulesPkg pkg;
  ASSERT_EQ(load(pkg, "RULE 'f' SET POOL 'a' FOR FILESET('proj', 'Home')\n"
                      "RULE 'other' SET POOL 'b'\n")
              .rc,
            0);
  EXPECT_EQ(choose(pkg, "x", "proj").rule, 0);
  EXPECT_EQ(choose(pkg, "x", "Home").rule, 0);
  EXPECT_EQ(choose(pkg, "x", "home").rule, 1);
  EXPECT_EQ(choose(pkg, "x", "PROJ").rule, 1);
  EXPECT_EQ(choose(pkg, "x", "proj2").rule, 1);
  EXPECT_EQ(choose(pkg, "x", "pro").rule, 1);
  // A file without a fileset name is in no listed fileset.
  EXPECT_EQ(choose(pkg, "x", nullptr).rule, 1);
}

TEST(PolicyEvalTest, TheConditionSeesTheCreationTimeAsNow)
{
  // 1000000000 is 2001-09-09 01:46:40 UTC.
  pcRulesPkg pkg;
  ASSERT_EQ(load(pkg, "RULE 'date' SET POOL 'a' WHERE CURRENT_DATE = DATE '2001-09-09' AND "
                      "CURRENT_TIME = TIME '01:46:40' AND "
                      "CREATION_TIME = TIMESTAMP '2001-09-09 01:46:40' AND USER_ID = 100 AND "
                      "GROUP_ID = 200 AND FILESET_NAME IS NULL AND NAME = 'n'\n"
                      "RULE 'else' SET POOL 'b'\n")
              .rc,
            0);
  EXPECT_EQ(choose(pkg, "n").rule, 0);
  EXPECT_EQ(choose(pkg, "n", nullptr, 1000000000 + 86400).rule, 1);
  EXPECT_EQ(choose(pkg, "n", nullptr, 1000000000, 101).rule, 1);
  EXPECT_EQ(choose(pkg, "n", "fs").rule, 1);
  // Zone 0 and no user.
  sqlQueryRep *q = pkg.getRules().stgPoolRule(0)->whereQuery->query();
  EXPECT_EQ(q->getTimeZone(), 0);
  EXPECT_STREQ(q->getUser(), "");
}

// USER is no policy keyword, so the policy grammar takes it for a column;
// the SQL grammar reads it as the current user, which is "" during a
// placement: the condition is quietly false for every other name.
TEST(PolicyEvalTest, UserIsTheCurrentUserNotAColumn)
{
  pcRulesPkg pkg;
  ASSERT_EQ(load(pkg, "RULE 'u' SET POOL 'a' WHERE USER = 'root'\n"
                      "RULE 'empty' SET POOL 'b' WHERE USER = ''\n")
              .rc,
            0);
  EXPECT_EQ(choose(pkg, "f", nullptr, 1000000000, 0).rule, 1);
}

TEST(PolicyEvalTest, ARuleThatKeepsFailingIsReportedThreeTimes)
{
  pcRulesPkg pkg;
  ASSERT_EQ(load(pkg, "RULE 'bad' SET POOL 'a' WHERE USER_ID / 0 = 1\nRULE SET POOL 'b'").rc, 0);
  std::string lines;
  for (int i = 0; i < 5; i++) {
    Choice c = choose(pkg, "f");
    EXPECT_LT(c.rc, 0);
    EXPECT_EQ(c.rule, -1);
  }
  ASSERT_NE(pkg.errMsgBuf(), nullptr);
  std::string err = pkg.errMsgBuf();
  std::string one = err.substr(0, err.find('\n') + 1);
  EXPECT_EQ(one.rfind("SQLERR: rule 'bad' (0) ", 0), 0u) << err;
  EXPECT_EQ(err, one + one + one.substr(0, one.size() - 1) + "!!!\n");
  pkg.clearMsgBufs();
  EXPECT_LT(choose(pkg, "f").rc, 0);
  EXPECT_EQ(pkg.errMsgBuf(), nullptr);
}

TEST(PolicyEvalTest, LoadingAFileReportsAnUnreadableOne)
{
  pcRulesPkg pkg;
  EXPECT_EQ(pkg.loadRulesFromFile("/nonexistent/policy"), ENOENT);
  EXPECT_STREQ(pkg.errMsgBuf(), "Error (2) reading policy text from: /nonexistent/policy\n");

  char path[] = "/tmp/pcRulesTestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "RULE 'a' SET POOL 'p' /*" + std::string(5000, '-') + "*/ RULE SET POOL 'q'";
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  pcRulesPkg pkg2;
  EXPECT_EQ(pkg2.loadRulesFromFile(path), 0);
  EXPECT_EQ(pkg2.stgRuleCount(), 2);
  unlink(path);
}

}  // namespace
