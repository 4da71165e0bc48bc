// The OS-inode table of a mount: node ids, lookup counts and the release of
// a node once the kernel forgot it and no request uses it.
#include <gtest/gtest.h>

#include "qx/cxi/OsInodeTable.h"

#include <algorithm>

namespace cxi {
namespace {

int nodes[4];
void *const kRoot = &nodes[0];
void *const kFile = &nodes[1];
void *const kOther = &nodes[2];

TEST(OsInodeTable, NodeIdsSwapTheRootWithOneAndKeepTheRestOneToOne)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  EXPECT_FALSE(t.setRoot(3, 7, kRoot));  // once per mount
  struct
  {
    uint32_t ino;
    uint64_t id;
  } cases[] = {{3, 1}, {1, 3}, {2, 2}, {4, 4}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.ino);
    EXPECT_EQ(t.nodeIdOf(c.ino), c.id);
    EXPECT_EQ(t.extInoOf(c.id), c.ino);
  }
  // Node ids the kernel could not have from us.
  EXPECT_EQ(t.extInoOf(0), 0u);
  EXPECT_EQ(t.extInoOf(uint64_t(1) << 32), 0u);
}

TEST(OsInodeTable, LastForgetReleasesTheNodeOnceAndNeverTheRoot)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  void *old, *gone;
  uint64_t id = t.addLookup(20, 1, kFile, &old);
  EXPECT_EQ(id, 20u);
  EXPECT_EQ(old, nullptr);
  // The second lookup's reference on the same node is not kept.
  EXPECT_EQ(t.addLookup(20, 1, kFile, &old), 20u);
  EXPECT_EQ(old, kFile);
  // Two lookups: the first forget keeps the node, the second releases it.
  EXPECT_FALSE(t.forget(20, 1, &gone));
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(t.forget(20, 1, &gone));
  EXPECT_EQ(gone, kFile);
  EXPECT_FALSE(t.forget(20, 1, &gone));  // gone already: nothing twice
  OsInodeTable::Entry e;
  EXPECT_FALSE(t.acquire(20, e));
  // A forget of more than was looked up is all of them.
  t.addLookup(21, 1, kOther, &old);
  EXPECT_TRUE(t.forget(21, 100, &gone));
  EXPECT_EQ(gone, kOther);
  // The root's own reference is the mount's, whatever the kernel forgets.
  t.addLookup(3, 7, kRoot, &old);
  EXPECT_FALSE(t.forget(1, 100, &gone));
  ASSERT_TRUE(t.acquire(1, e));
  EXPECT_EQ(e.nodeP, kRoot);
  EXPECT_EQ(e.lookups, 1u);
}

TEST(OsInodeTable, ANodeInUseIsReleasedByItsLastRequest)
{
  OsInodeTable t;
  void *old, *gone;
  t.addLookup(20, 1, kFile, &old);
  OsInodeTable::Entry e;
  ASSERT_TRUE(t.acquire(20, e));
  ASSERT_TRUE(t.acquire(20, e));
  EXPECT_FALSE(t.forget(20, 1, &gone));  // forgotten while two requests run
  EXPECT_EQ(gone, nullptr);
  EXPECT_FALSE(t.acquire(20, e));        // no new request on a forgotten node
  EXPECT_FALSE(t.release(20, &gone));
  EXPECT_TRUE(t.release(20, &gone));
  EXPECT_EQ(gone, kFile);
  EXPECT_EQ(t.size(), 0u);
}

TEST(OsInodeTable, AReplacedFileGivesBackTheOldNodeAndDrainEndsAll)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  void *old;
  t.addLookup(20, 1, kFile, &old);
  EXPECT_EQ(t.addLookup(20, 2, kOther, &old), 20u);
  EXPECT_EQ(old, kFile);
  OsInodeTable::Entry e;
  ASSERT_TRUE(t.acquire(20, e));
  EXPECT_EQ(e.nodeP, kOther);
  EXPECT_EQ(e.gen, 2u);
  EXPECT_EQ(e.lookups, 2u);
  EXPECT_EQ(t.setRootNode(kFile), kRoot);
  std::vector<void *> left = t.drain();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.rootExtIno(), 0u);
}

// The entry of a module's node is found by the node after every change
// of the node an entry holds, and no longer once the entry is gone.
TEST(OsInodeTable, ANodeNamesTheEntryThatHoldsIt)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  void *old, *gone;
  t.addLookup(20, 1, kFile, &old);
  struct Step
  {
    const char *what;
    void (*change)(OsInodeTable &);
    uint64_t root, file, other;  // nodeIdOfNode of each node after it
  } steps[] = {
    {"lookup", [](OsInodeTable &) {}, 1, 20, 0},
    {"replaced", [](OsInodeTable &t) { void *o; t.addLookup(20, 2, kOther, &o); }, 1, 0, 20},
    {"root node", [](OsInodeTable &t) { (void)t.setRootNode(kFile); }, 0, 1, 20},
    {"forgotten", [](OsInodeTable &t) { void *g; (void)t.forget(20, 2, &g); }, 0, 1, 0},
    {"drained", [](OsInodeTable &t) { (void)t.drain(); }, 0, 0, 0},
  };
  for (const Step &s : steps)
  {
    SCOPED_TRACE(s.what);
    s.change(t);
    EXPECT_EQ(t.nodeIdOfNode(kRoot), s.root);
    EXPECT_EQ(t.nodeIdOfNode(kFile), s.file);
    EXPECT_EQ(t.nodeIdOfNode(kOther), s.other);
  }
  EXPECT_EQ(t.nodeIdOfNode(nullptr), 0u);
  // A node released by its last request leaves the index too.
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  t.addLookup(30, 1, kOther, &old);
  OsInodeTable::Entry e;
  ASSERT_TRUE(t.acquire(30, e));
  EXPECT_FALSE(t.forget(30, 1, &gone));
  EXPECT_EQ(t.nodeIdOfNode(kOther), 30u);
  EXPECT_TRUE(t.release(30, &gone));
  EXPECT_EQ(t.nodeIdOfNode(kOther), 0u);
}

// The kernel's session ends holding lookups it never forgets: every node
// but the root's leaves, in use or not, each once; the root stays for the
// mount's own end.
TEST(OsInodeTable, TheEndOfTheSessionReleasesAllButTheRoot)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  void *old;
  t.addLookup(20, 1, kFile, &old);
  t.addLookup(20, 1, kFile, &old);
  t.addLookup(21, 1, kOther, &old);
  OsInodeTable::Entry e;
  ASSERT_TRUE(t.acquire(21, e));
  std::vector<void *> left = t.drainAllButRoot();
  std::sort(left.begin(), left.end());
  std::vector<void *> want = {kFile, kOther};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.nodeIdOfNode(kFile), 0u);
  EXPECT_EQ(t.nodeIdOfNode(kRoot), 1u);
  void *gone;
  EXPECT_FALSE(t.release(21, &gone));  // its request ends after: nothing twice
  EXPECT_FALSE(t.forget(20, 1, &gone));
  EXPECT_TRUE(t.drainAllButRoot().empty());
  EXPECT_EQ(t.drain(), std::vector<void *>{kRoot});
}

}  // namespace
}  // namespace cxi
