// The texts that explain an incompatible version exchange; the naming
// command runs as a child, which needs the daemon's threads.
#include <gtest/gtest.h>

#include <string>

#include "qx/classes/qxcomm/ConnHandshake.h"

namespace {

TEST(ConnHandshakeTest, IncompatibleVersionTexts)
{
  // The naming command is absent here: numbers in brackets stand in.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  incompatibleVersionMessages("10.77.0.2 n2", 901, 901, 901);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("This node is at version [902]. [902]"), std::string::npos) << out;
  EXPECT_NE(out.find("  Node 10.77.0.2 n2 accepts maximum version [901]. [901]"), std::string::npos);
  EXPECT_NE(err.find("its maximum compatible version ([901]) is less than the version of this node "
                     "([902]). [901/902]"),
            std::string::npos)
      << err;
}

} // namespace
