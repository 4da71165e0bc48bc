// The system error log of a unit test: the lines it writes are captured
// in logLines (structure-error entries above all) while the fixture runs,
// with "assertOnStructureError" off.
#ifndef QX_FS_TESTS_ERRLOGCAPTURE_H
#define QX_FS_TESTS_ERRLOGCAPTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

inline std::vector<std::string> logLines;

inline int captureLine(int, const char *line)
{
  logLines.push_back(line);
  return 0;
}
inline void noOpen(const char *, int, int) {}
// The root record the error log counts its entries in; raw storage, set up
// in place as its owners do.
alignas(SharedSeg) inline unsigned char segMem[sizeof(SharedSeg)];

// Error-log entries of code 111 written since the fixture started.
inline int dirLogEntries()
{
  int n = 0;
  for (const std::string &l : logLines)
    if (l.find("Invalid disk data structure.  Error code 111.") != std::string::npos)
      n++;
  return n;
}

class ErrLogTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    logLines.clear();
    syslogOpenP = noOpen;
    syslogWriteP = captureLine;
    memset(segMem, 0, sizeof segMem);
    auto *seg = reinterpret_cast<SharedSeg *>(segMem);
    seg->errLogEnabled = 1;
    strcpy(seg->programName, "brixd");
    SharedSegmentBase = reinterpret_cast<char *>(seg);
    SharedSegmentValid = 1;
    AssertOnStructureError = 0;
  }
  void TearDown() override
  {
    SharedSegmentValid = 0;
    SharedSegmentBase = nullptr;
    AssertOnStructureError = 0;
  }
};
typedef ErrLogTest DirBlockLogTest;

#endif
