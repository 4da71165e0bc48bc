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

// The nodes that left, in order.
std::vector<void *> nodesOf(const std::vector<OsInodeTable::Gone> &gone)
{
  std::vector<void *> v;
  for (const OsInodeTable::Gone &g : gone)
    v.push_back(g.nodeP);
  return v;
}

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

// A snapshot's copy of a file has the active file's inode number and
// generation: it is another file all the same, with a node id of its own
// (bit 63, the snapshot's key, the number), and neither entry takes the
// other's node.  The same file of two snapshots, and the root's number
// in a snapshot, are apart too.
TEST(OsInodeTable, ASnapshotsFileIsNeverTakenForTheActiveOne)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  int snapNodes[3];
  void *old;
  ASSERT_EQ(t.addLookup(20, 1, kFile, &old), 20u);
  const uint32_t key1 = OsInodeTable::snapKeyOf(1), key2 = OsInodeTable::snapKeyOf(2);
  const uint64_t s1 = t.addLookup(20, 1, &snapNodes[0], &old, key1);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(s1, OsInodeTable::kSnapshotIdBit | (uint64_t(1) << 32) | 20u);
  EXPECT_TRUE(OsInodeTable::isSnapshotNodeId(s1));
  const uint64_t s2 = t.addLookup(20, 1, &snapNodes[1], &old, key2);
  EXPECT_EQ(old, nullptr);
  EXPECT_NE(s2, s1);
  const uint64_t root1 = t.addLookup(3, 7, &snapNodes[2], &old, key1);
  EXPECT_EQ(old, nullptr);
  EXPECT_NE(root1, OsInodeTable::kRootNodeId);
  EXPECT_EQ(t.nodeIdOfNode(kFile), 20u);
  EXPECT_EQ(t.nodeIdOfNode(&snapNodes[0]), s1);
  EXPECT_EQ(t.nodeIdOfNode(kRoot), OsInodeTable::kRootNodeId);
  // The active number still names the active file.
  EXPECT_EQ(t.nodeIdOf(20), 20u);
  EXPECT_FALSE(OsInodeTable::isSnapshotNodeId(20));
  // Forgetting the snapshot's file leaves the active one.
  void *gone;
  EXPECT_TRUE(t.forget(s1, 1, &gone));
  EXPECT_EQ(gone, &snapNodes[0]);
  OsInodeTable::Entry e;
  EXPECT_TRUE(t.acquire(20, e));
  EXPECT_EQ(e.nodeP, kFile);
  // Keys: the active file system 0, the link directories apart from
  // every snapshot.
  EXPECT_EQ(OsInodeTable::snapKeyOf(0), 0u);
  EXPECT_EQ(OsInodeTable::snapKeyOf(-1), 0u);
  EXPECT_NE(OsInodeTable::snapKeyOf(-2), 0u);
  EXPECT_NE(OsInodeTable::snapKeyOf(-2), key1);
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

// The kernel may hold pages of a node only once a read or a write-back
// of its mapped pages was served (every open is direct): not after other
// requests, always after those, never of a node known to keep none, and
// an unknown node id may hold some.
TEST(OsInodeTable, ANodeMayHoldPagesOnceAMappingPagedItIn)
{
  OsInodeTable t;
  void *old, *gone;
  t.addLookup(20, 1, kFile, &old);
  t.addLookup(21, 1, kOther, &old);
  EXPECT_TRUE(t.mayHoldPages(99));
  OsInodeTable::Entry e;
  for (auto p : {OsInodeTable::Paging::none, OsInodeTable::Paging::unknown})
  {
    ASSERT_TRUE(t.acquire(20, e, p));
    EXPECT_FALSE(t.release(20, &gone, nullptr, p));
  }
  EXPECT_FALSE(t.mayHoldPages(20));
  ASSERT_TRUE(t.acquire(20, e, OsInodeTable::Paging::in));
  EXPECT_TRUE(t.mayHoldPages(20));  // before the page-in is answered
  EXPECT_FALSE(t.release(20, &gone, nullptr, OsInodeTable::Paging::in));
  EXPECT_TRUE(t.mayHoldPages(20));
  ASSERT_TRUE(t.acquire(21, e, OsInodeTable::Paging::out));
  EXPECT_FALSE(t.release(21, &gone, nullptr, OsInodeTable::Paging::out));
  EXPECT_TRUE(t.mayHoldPages(21));
  t.setPageless(21);
  EXPECT_FALSE(t.mayHoldPages(21));
}

// The module made a new node of the same file (same generation): the
// entry takes it and gives the old one back.
TEST(OsInodeTable, AReplacedNodeGivesBackTheOldNodeAndDrainEndsAll)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  void *old;
  t.addLookup(20, 1, kFile, &old);
  EXPECT_EQ(t.addLookup(20, 1, kOther, &old), 20u);
  EXPECT_EQ(old, kFile);
  OsInodeTable::Entry e;
  ASSERT_TRUE(t.acquire(20, e));
  EXPECT_EQ(e.nodeP, kOther);
  EXPECT_EQ(e.gen, 1u);
  EXPECT_EQ(e.lookups, 2u);
  EXPECT_EQ(t.setRootNode(kFile), kRoot);
  std::vector<void *> left = nodesOf(t.drain());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.rootExtIno(), 0u);
}

// A file that takes over the number of one the kernel still holds (a
// new generation, a new node) gets a node id of its own, never the old
// file's: the kernel's forget of the old one leaves the new one alone,
// the number names the new one, and once the new one's entry has gone
// the number has its own node id again.
TEST(OsInodeTable, ANewFileUnderAHeldNumberGetsANodeIdOfItsOwn)
{
  OsInodeTable t;
  ASSERT_TRUE(t.setRoot(3, 7, kRoot));
  void *old, *gone;
  ASSERT_EQ(t.addLookup(20, 1, kFile, &old), 20u);
  const uint64_t moved = t.addLookup(20, 2, kOther, &old);
  EXPECT_EQ(old, nullptr);
  EXPECT_GT(moved, uint64_t(UINT32_MAX));
  EXPECT_EQ(t.nodeIdOf(20), moved);
  EXPECT_EQ(t.extInoOf(moved), 20u);
  EXPECT_EQ(t.nodeIdOfNode(kFile), 20u);
  EXPECT_EQ(t.nodeIdOfNode(kOther), moved);
  // A second lookup of the new file finds its own entry.
  EXPECT_EQ(t.addLookup(20, 2, kOther, &old), moved);
  EXPECT_EQ(old, kOther);
  // A third file while both are held: another id again.
  int third;
  const uint64_t again = t.addLookup(20, 3, &third, &old);
  EXPECT_NE(again, moved);
  EXPECT_GT(again, uint64_t(UINT32_MAX));
  EXPECT_TRUE(t.forget(again, 1, &gone));
  EXPECT_EQ(gone, &third);
  EXPECT_EQ(t.nodeIdOf(20), 20u) << "the last file's entry went: the number's own id again";
  // A lookup of a file whose node has an entry finds that entry.
  EXPECT_EQ(t.addLookup(20, 2, kOther, &old), moved);
  EXPECT_EQ(old, kOther);
  EXPECT_EQ(t.nodeIdOf(20), moved);
  // The old file's forget takes only its own node.
  EXPECT_TRUE(t.forget(20, 1, &gone));
  EXPECT_EQ(gone, kFile);
  OsInodeTable::Entry e;
  ASSERT_TRUE(t.acquire(moved, e));
  EXPECT_EQ(e.nodeP, kOther);
  EXPECT_EQ(e.lookups, 3u);
  EXPECT_FALSE(t.release(moved, &gone));
  EXPECT_TRUE(t.forget(moved, 3, &gone));
  EXPECT_EQ(gone, kOther);
  EXPECT_EQ(t.size(), 1u);
  // Nothing held: the next file under the number has the number's id.
  EXPECT_EQ(t.addLookup(20, 4, kFile, &old), 20u);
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
    {"replaced", [](OsInodeTable &t) { void *o; t.addLookup(20, 1, kOther, &o); }, 1, 0, 20},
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
  std::vector<void *> left = nodesOf(t.drainAllButRoot());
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
  EXPECT_EQ(nodesOf(t.drain()), std::vector<void *>{kRoot});
}

// The module's references on a node: taken only while the kernel holds
// the node, and the last use of the node, whichever of the kernel's
// forget, a request's end and the module's put it is, lets it go once.
TEST(OsInodeTable, TheModulesReferencesKeepANodeUntilTheLastUse)
{
  struct Case
  {
    const char *name;
    bool busy;       // a request runs on the node over the forget
    bool putFirst;   // the module gives its reference back before the forget
  } cases[] = {
      {"forget, then put", false, false},
      {"put, then forget", false, true},
      {"forget and request end, then put", true, false},
      {"put, forget, then request end", true, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    OsInodeTable t;
    ASSERT_TRUE(t.setRoot(3, 7, kRoot));
    void *extra;
    uint64_t id = t.addLookup(20, 1, kFile, &extra);
    uint64_t refs = 0;
    ASSERT_TRUE(t.hold(kFile, &refs));
    EXPECT_EQ(refs, 2u);  // the kernel's lookup and the module's
    OsInodeTable::Entry e;
    if (c.busy)
    {
      ASSERT_TRUE(t.acquire(id, e));
    }
    void *gone = nullptr;
    int let = 0;  // how often the node was handed back to go
    if (c.putFirst)
      let += t.unhold(kFile, &gone);
    let += t.forget(id, 1, &gone);
    if (!c.putFirst)
    {
      // A node the kernel forgot takes no new reference.
      EXPECT_FALSE(t.hold(kFile, &refs));
      EXPECT_EQ(refs, 0u);
    }
    if (c.busy)
      let += t.release(id, &gone);
    if (!c.putFirst)
      let += t.unhold(kFile, &gone);
    EXPECT_EQ(let, 1);
    EXPECT_EQ(gone, kFile);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_FALSE(t.unhold(kFile, &gone));  // a stray put changes nothing
    EXPECT_FALSE(t.hold(kOther, &refs));   // nor does a node no entry has
  }
}

// Whether a node leaves as a file without a link: the link count the
// layer last saw, whoever told it, on every way out.
TEST(OsInodeTable, ANodeLeavesAsUnlinkedWhenItsLastLinkCountWasZero)
{
  struct Case
  {
    const char *name;
    std::vector<uint32_t> counts;
    bool unlinked;
  } cases[] = {
      {"never told", {}, false},
      {"removed", {1, 0}, true},
      {"linked again", {0, 2}, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    for (int way = 0; way < 4; way++)
    {
      SCOPED_TRACE(way);
      OsInodeTable t;
      ASSERT_TRUE(t.setRoot(3, 7, kRoot));
      void *extra;
      uint64_t id = t.addLookup(20, 1, kFile, &extra);
      for (uint32_t n : c.counts)
        t.setLinkCount(kFile, n);
      t.setLinkCount(kOther, 0);  // no entry: nothing
      void *gone = nullptr;
      bool unlinked = !c.unlinked;
      OsInodeTable::Entry e;
      uint64_t refs;
      switch (way)
      {
        case 0:
          ASSERT_TRUE(t.forget(id, 1, &gone, &unlinked));
          break;
        case 1:
          ASSERT_TRUE(t.acquire(id, e));
          ASSERT_FALSE(t.forget(id, 1, &gone, &unlinked));
          ASSERT_TRUE(t.release(id, &gone, &unlinked));
          break;
        case 2:
          ASSERT_TRUE(t.hold(kFile, &refs));
          ASSERT_FALSE(t.forget(id, 1, &gone, &unlinked));
          ASSERT_TRUE(t.unhold(kFile, &gone, &unlinked));
          break;
        default:
        {
          std::vector<OsInodeTable::Gone> left = t.drainAllButRoot();
          ASSERT_EQ(left.size(), 1u);
          gone = left[0].nodeP;
          unlinked = left[0].unlinked;
        }
      }
      EXPECT_EQ(gone, kFile);
      EXPECT_EQ(unlinked, c.unlinked);
    }
  }
}

// The end of the session or of the mount leaves a node the module holds
// a reference of to the module's last put: handed back once, then.
TEST(OsInodeTable, TheEndOfTheSessionLeavesAHeldNodeToTheLastPut)
{
  for (bool whole : {false, true})
  {
    SCOPED_TRACE(whole ? "drain" : "drainAllButRoot");
    OsInodeTable t;
    ASSERT_TRUE(t.setRoot(3, 7, kRoot));
    void *extra;
    t.addLookup(20, 1, kFile, &extra);
    t.addLookup(21, 1, kOther, &extra);
    uint64_t refs;
    ASSERT_TRUE(t.hold(kFile, &refs));
    std::vector<void *> left = nodesOf(whole ? t.drain() : t.drainAllButRoot());
    std::vector<void *> want = whole ? std::vector<void *>{kRoot, kOther} : std::vector<void *>{kOther};
    std::sort(left.begin(), left.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_FALSE(t.hold(kFile, &refs));  // forgotten with the session
    if (whole)
    {
      EXPECT_TRUE(t.drain().empty());  // nothing twice
    }
    void *gone = nullptr;
    EXPECT_TRUE(t.unhold(kFile, &gone));
    EXPECT_EQ(gone, kFile);
    EXPECT_FALSE(t.unhold(kFile, &gone));
  }
}

}  // namespace
}  // namespace cxi
