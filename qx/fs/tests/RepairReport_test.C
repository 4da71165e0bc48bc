// The report of a file system repair as the command tool prints it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/fs/RepairResult.h"

namespace {

std::string joined(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l;
  return s;
}

ErrorDetails detailsOf(int ok, int repg, int reps, int bal, int avail, int brok, int other, Errno err)
{
  ErrorDetails e;
  e.ok = ok;
  e.repg = repg;
  e.reps = reps;
  e.bal = bal;
  e.avail = avail;
  e.brok = brok;
  e.other = other;
  e.total = ok + repg + reps + bal + avail + brok + other;
  e.err = err;
  return e;
}

TEST(RepairReport, TheHeadlineAndTheCategoriesAsTheToolPrintsThem)
{
  struct Case
  {
    const char *what;
    ErrorDetails details;
    bool attention;
    std::string text;
  } cases[] = {
    {"nothing failed", detailsOf(7, 0, 0, 0, 0, 0, 0, E_OK), false, "Scan completed successfully.\n"},
    {"the one file scanned failed", detailsOf(0, 1, 0, 0, 0, 0, 0, 219), false,
     "Scan failed on 1 user or system files:\n"
     "The desired replication factor exceeds the number of available failure groups.\n"},
    {"the one file, with attention", detailsOf(0, 0, 1, 0, 0, 0, 0, 220), true,
     "Attention: 1 user or system files are not properly replicated:\n"
     "Not enough space for the desired number of replicas.\n"},
    {"some of several, each category counted", detailsOf(5, 1, 0, 2, 0, 1, 0, 226), false,
     "Scan failed on 4 out of 9 user or system files:\n"
     "    1 file:  The desired replication factor exceeds the number of available failure groups.\n"
     "    2 files: Not enough space or available disks to properly balance the file.\n"
     "    1 file:  Some data has been lost.\n"},
    {"attention, but some data unavailable", detailsOf(3, 0, 0, 0, 2, 0, 0, 218), true,
     "Scan failed on 2 out of 5 user or system files:\n"
     "Some data are unavailable.\n"},
    {"attention over several", detailsOf(3, 0, 2, 0, 0, 0, 0, 220), true,
     "Attention: 2 out of 5 user or system files are not properly replicated:\n"
     "Not enough space for the desired number of replicas.\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    CmdToolPeer tool;
    EXPECT_EQ(c.details.print(tool.fd(), nullptr, c.attention), E_OK);
    EXPECT_EQ(joined(tool.lines()), c.text);
  }
}

// An unreadable block's category is followed by the error's own text.
TEST(RepairReport, TheOtherCategoryEndsWithTheErrorsText)
{
  CmdToolPeer tool;
  tool.answer(CMD_STRERROR, 0, "Input/output error");
  const ErrorDetails e = detailsOf(1, 0, 0, 0, 0, 0, 2, 5);
  EXPECT_EQ(e.print(tool.fd(), nullptr, false), E_OK);
  const std::string out = joined(tool.lines());
  const std::string head = "Scan failed on 2 out of 3 user or system files:\nSome data could not be read or written.\n";
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  EXPECT_NE(out.find("Input/output error", head.size()), std::string::npos) << "the text of error 5 follows: " << out;
}

}  // namespace
