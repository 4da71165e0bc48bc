// The rule by which the resolution of a snapshot file's ditto addresses
// takes a newer copy of the file as the same file.
#include <gtest/gtest.h>

#include "qx/fs/SnapDitto.h"

namespace {

TEST(SnapDitto, NewerCopiesAreTheSameFileByGenerationAndStatus)
{
  const uint32_t g = 0x00120034u;
  struct Case
  {
    const char *what;
    SnapCopyKey older, newer;
    bool same;
  } cases[] = {
    {"equal generations and statuses", {g, INODE_USERFILE, false}, {g, INODE_USERFILE, false}, true},
    {"both free", {g, INODE_DELETED, false}, {g, INODE_DELETED, false}, true},
    {"full generations differ", {g, INODE_USERFILE, false}, {g + 1, INODE_USERFILE, false}, false},
    {"full generations with equal low halves", {0x00010034u, INODE_USERFILE, false},
     {0x00020034u, INODE_USERFILE, false}, false},
    {"a partial generation matches by its low half", {0x00000034u, INODE_USERFILE, false},
     {0x00990034u, INODE_USERFILE, false}, true},
    {"a partial generation with another low half", {0x00000035u, INODE_USERFILE, false}, {g, INODE_USERFILE, false},
     false},
    {"the file freed in the newer copy", {g, INODE_USERFILE, false}, {g, INODE_DELETED, false}, false},
    {"an older quota file, a newer user file", {g, INODE_RESERVED, true}, {g, INODE_USERFILE, false}, true},
    {"an older user file, a newer quota file", {g, INODE_USERFILE, false}, {g, INODE_RESERVED, true}, true},
    {"an older reserved file that is no quota file", {g, INODE_RESERVED, false}, {g, INODE_USERFILE, false},
     false},
    {"a newer reserved file that is no quota file", {g, INODE_USERFILE, false}, {g, INODE_RESERVED, false}, false},
    {"a quota file against a free inode", {g, INODE_RESERVED, true}, {g, INODE_DELETED, false}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(snapCopiesConsistent(c.older, c.newer), c.same) << c.what;
}

}  // namespace
