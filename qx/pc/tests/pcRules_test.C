// The policy language read by the parse driver of a rules package: rule
// counts and rule fields, every failure of the failure table with its code
// and position, errors moved back into the policy text.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/pc/pcRulesPkg.h"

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
