// A damaged file system descriptor leaves one entry in the error log that
// names the cause; a sound one leaves none.  Runs with the daemon's
// segment so that the error log is live.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/stripe/tests/sgDescGolden.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace {

std::vector<std::string> lines;

std::vector<char> golden()
{
  std::vector<uint8_t> bytes = sgDescGoldenBytes();
  std::vector<char> img(bytes.begin(), bytes.end());
  StoreBe32(img.data() + 12, CalcChecksum(img.data(), (int)img.size(), 12));
  return img;
}

int entriesFor(std::vector<char> img)
{
  lines.clear();
  auto savedWrite = syslogWriteP;
  syslogWriteP = [](int, const char *line) {
    lines.push_back(line);
    return 0;
  };
  int savedEnabled = shSeg()->errLogEnabled;
  shSeg()->errLogEnabled = 1;
  StripeGroupDesc d;
  Errno err = d.readFromBuf(img.data(), (int)img.size(), nullptr, -1, nullptr);
  d.recycle();
  shSeg()->errLogEnabled = savedEnabled;
  syslogWriteP = savedWrite;
  int n = 0;
  for (const std::string &l : lines)
    n += l.find("file system descriptor rejected") != std::string::npos;
  return err == E_OK ? -n - 1 : n;
}

TEST(SGDescErrorLog, OneEntryPerRejectedDescriptor)
{
  diskTestEnvironment();
  shSeg()->maxblocksize = 0x100000;  // the configured default
  std::vector<char> img = golden();
  EXPECT_EQ(entriesFor(img), -1);  // accepted, no entry
  std::vector<char> bad = img;
  bad[0x300] ^= 1;  // the checksum no longer matches
  EXPECT_EQ(entriesFor(bad), 1);
  bool named = false;
  for (const std::string &l : lines)
    named = named || l.find("checksum") != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

}  // namespace
