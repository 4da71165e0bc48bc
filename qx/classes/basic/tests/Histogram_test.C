#include "qx/classes/basic/Histogram.h"

#include <gtest/gtest.h>

TEST(Histogram, SummaryOfKeysAndEmpty)
{
  Histogram h(0.5);
  for (double v : {0.1, 0.2, 0.7})
    h.increment(v, 1);
  EXPECT_EQ(h.keyCount(), 2);
  testing::internal::CaptureStdout();
  h.dsummarize("lease");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Summary of lease:\n"
            "  Number of keys = 2, total count 3\n"
            "  Min 0.0 Max 0.5, Most common 0.0 (2)\n"
            "  Mean 0.2, Median 0.0, 99th 0.5\n");

  Histogram empty(1);
  testing::internal::CaptureStdout();
  empty.dsummarize("nothing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Summary of nothing:\n  No data in histogram\n");

  // Keys that share a chain stay apart; the decimals follow the width.
  Histogram wide(0.001);
  wide.increment(0, 5);
  wide.increment(1.024, 1);
  wide.increment(0.0004, 1);  // rounds to key 0
  testing::internal::CaptureStdout();
  wide.dsummarize("w");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Number of keys = 2, total count 7"), std::string::npos) << out;
  EXPECT_NE(out.find("Max 1.024, Most common 0.000 (6)"), std::string::npos) << out;
}
