// The names a caller may hand to a namespace operation.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "qx/fs/NamespaceOps.h"

namespace {

TEST(EntryNames, EmptyDotsAndOverlongNamesAreRefused)
{
  struct Case
  {
    std::string name;
    Errno want;
  };
  const Case cases[] = {
    {"", E_INVAL},
    {".", E_INVAL},
    {"..", E_INVAL},
    {std::string(256, 'a'), KovaErrno(ENAMETOOLONG)},
    {std::string(4000, 'b'), KovaErrno(ENAMETOOLONG)},
    {std::string(255, 'c'), E_OK},
    {"...", E_OK},
    {".a", E_OK},
    {"..b", E_OK},
    {"x", E_OK},
  };
  for (const Case &c : cases)
    EXPECT_EQ(checkEntryName(c.name.c_str()), c.want) << c.name.size() << " bytes: " << c.name.substr(0, 8);
  EXPECT_EQ(checkEntryName(nullptr), E_INVAL);
  EXPECT_EQ(KovaErrno(ENAMETOOLONG), 86);
}

}  // namespace
