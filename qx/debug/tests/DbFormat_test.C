// The debugger's mode text: the file type letter, then the nine
// permission letters with the set-id and sticky bits in the execute
// places (lower case over an execute bit, upper case without one).
#include "qx/debug/DbFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DbFormat, ModeTexts)
{
  const struct
  {
    unsigned mode;
    const char *text;
  } cases[] = {
      {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"}, {0100600, "-rw-------"}, {0102644, "-rw-r-Sr--"},
      {0120777, "lrwxrwxrwx"}, {0141000, "s--------T"}, {0060640, "brw-r-----"}, {0000644, "?rw-r--r--"},
  };
  for (const auto &c : cases)
  {
    char buf[11];
    EXPECT_EQ(std::string(pmode(c.mode, buf)), c.text) << std::oct << c.mode;
  }
}

}  // namespace
