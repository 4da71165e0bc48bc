// The junction form the fileset tools send ("/KOVA:" and a directory's
// inode number before the absolute path) as the daemon parses it, and the
// name checks of the fileset commands.
#include <gtest/gtest.h>

#include <string>

#include "qx/fs/FilesetCmdFrame.h"
#include "qx/fs/JunctionName.h"

namespace {

TEST(JunctionName, TheFormIsParsedOrRefusedWith22)
{
  struct Case
  {
    std::string text;
    Errno err;
    int32_t ino;
    std::string rest;
  } cases[] = {
    {"/KOVA:12/brix/fs1/f1", E_OK, 12, "/brix/fs1/f1"},
    {"/KOVA:3/", E_OK, 3, "/"},
    // Only the low 32 bits name the inode.
    {"/KOVA:4294967299/a", E_OK, 3, "/a"},
    {"/KOVA:4294967295/a", E_OK, -1, "/a"},
    {"/KOVA:0/a", E_INVAL, 0, ""},
    {"/KOVA:18446744073709551615/a", E_INVAL, 0, ""},
    {"/KOVA:18446744073709551616/a", E_INVAL, 0, ""},
    {"/KOVA:/a", E_INVAL, 0, ""},
    {"/KOVA:12", E_INVAL, 0, ""},
    {"/KOVA:12abc/a", E_INVAL, 0, ""},
    {"/KOVA:-1/a", E_INVAL, 0, ""},
    {"/KOVA: 12/a", E_INVAL, 0, ""},
    {"/kova:12/a", E_INVAL, 0, ""},
    {"/brix/fs1/f1", E_INVAL, 0, ""},
    {"", E_INVAL, 0, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    int32_t ino = 77;
    const char *rest = nullptr;
    EXPECT_EQ(parseJuncName(c.text.c_str(), &ino, &rest), c.err);
    if (c.err != E_OK)
      continue;
    EXPECT_EQ(ino, c.ino);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest), c.rest);
  }
  int32_t ino = 0;
  const char *rest = nullptr;
  EXPECT_EQ(parseJuncName(nullptr, &ino, &rest), E_INVAL);
}

TEST(JunctionName, AFilesetNameHasOneTo255CharactersWithoutASlash)
{
  EXPECT_TRUE(goodFilesetName("f1"));
  EXPECT_TRUE(goodFilesetName(std::string(255, 'n').c_str()));
  EXPECT_FALSE(goodFilesetName(std::string(256, 'n').c_str()));
  EXPECT_FALSE(goodFilesetName(""));
  EXPECT_FALSE(goodFilesetName(nullptr));
  EXPECT_FALSE(goodFilesetName("a/b"));
  EXPECT_FALSE(goodFilesetName("/"));
}

}  // namespace
