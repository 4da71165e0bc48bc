// A file's times, size, owner and link count in its cached inode, and the
// discarding of its cached indirect blocks, on daemon threads over a
// segment in plain memory with the real descriptor table.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/DmEventCalls.h"
#include "qx/fs/metadata/tests/indBlockTestSupport.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

int attributeEvents = 0;

class InodeTimesTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    freshIndBlockTable();
    attributeEvents = 0;
    dmEventCalls.attributeEvent = [](FileMetadata *) { attributeEvents++; };
    sg.dmapiEnabled = 1;
    sg.sgDesc.maxSGSnapId = 0;
    ofP = newOpenFile(4711, 0);
  }

  void TearDown() override
  {
    dmEventCalls.attributeEvent = nullptr;
    sg.dmapiEnabled = 0;
    sg.sgDesc.maxSGSnapId = 0;
    LockMgrTest::TearDown();
  }

  // An open file whose inode has times of 1000 s 500 ns, owner 10:20, one
  // link and 100 bytes.
  OpenFile *newOpenFile(uint32_t inodeNum, uint32_t snapId)
  {
    OpenFile *fP = newTestOpenFile(&sg, inodeNum, snapId);
    CachedInodeHeader &h = fP->metadata.inode;
    h.atimeSecs = h.mtimeSecs = h.ctimeSecs = 1000;
    h.atimeNsecs = h.mtimeNsecs = h.ctimeNsecs = 500;
    h.uid = 10;
    h.gid = 20;
    h.nlink = 1;
    h.fileSize = 100;
    return fP;
  }

  FileMetadata &md() { return ofP->metadata; }

  // A descriptor of the file, created and unlocked again (linked, idle).
  indBlockDesc *linked(int level, int64_t block)
  {
    indBlockDesc *ibdP = nullptr;
    EXPECT_EQ(md().getIndirectDescriptor(level, block, LO_CREAT, &ibdP, nullptr), E_OK);
    if (ibdP != nullptr)
      ibdP->unlockInd();
    return ibdP;
  }

  // (level, block) of every descriptor on the file's list, in order.
  std::vector<std::pair<int, int64_t>> listed()
  {
    std::vector<std::pair<int, int64_t>> v;
    for (indBlockDesc *p = md().nextIndBlockP.get(); p != md().indBlockListP(); p = p->nextIndBlockP.get())
      v.emplace_back(p->getIndLevel(), p->getIndIndex());
    return v;
  }

  OpenFile *ofP = nullptr;
};

// ---- Times

TEST_F(InodeTimesTest, SetTimesSelectsDirtiesAndRaisesTheAttributeEvent)
{
  const HiResTime older(1000, 499), equal(1000, 500), newer(1000, 501);
  struct
  {
    const char *what;
    int which;
    HiResTime t;
    int dmapi;
    uint32_t atime, mtime, ctime;  // nanoseconds after the call
    uint32_t dirtied;
    uint32_t atimeDirty;
    int32_t mtimeDirty;
    int events;
  } cases[] = {
    {"forward only, older mtime", FileMetadata::ST_forwardOnly | FileMetadata::ST_mtime, older, 1, 500, 500, 500, 0,
     0, 0, 0},
    {"forward only, equal mtime", FileMetadata::ST_forwardOnly | FileMetadata::ST_mtime, equal, 1, 500, 500, 500, 0,
     0, 0, 0},
    {"forward only, newer mtime", FileMetadata::ST_forwardOnly | FileMetadata::ST_mtime, newer, 1, 500, 501, 500, 1,
     0, 1, 0},
    {"forward only drops just the times not behind", FileMetadata::ST_forwardOnly | FileMetadata::ST_atime |
     FileMetadata::ST_ctime, equal, 1, 500, 500, 500, 0, 0, 0, 0},
    {"atime alone", FileMetadata::ST_atime, older, 1, 499, 500, 500, 0, 1, 0, 0},
    {"mtime", FileMetadata::ST_mtime, older, 1, 500, 499, 500, 1, 0, 1, 0},
    {"ctime", FileMetadata::ST_ctime, newer, 1, 500, 500, 501, 1, 0, 0, 1},
    {"ctime while a create prepares", FileMetadata::ST_noDirty | FileMetadata::ST_ctime, newer, 1, 500, 500, 501, 0,
     0, 0, 1},
    {"atime while a create prepares", FileMetadata::ST_noDirty | FileMetadata::ST_atime, newer, 1, 501, 500, 500, 0,
     0, 0, 0},
    {"ctime without data management", FileMetadata::ST_ctime, newer, 0, 500, 500, 501, 1, 0, 0, 0},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *fP = newOpenFile(4712, 0);
    FileMetadata &m = fP->metadata;
    sg.dmapiEnabled = c.dmapi;
    attributeEvents = 0;
    m.setTimes(c.which, &c.t);
    EXPECT_EQ(m.inode.atimeNsecs, c.atime);
    EXPECT_EQ(m.inode.mtimeNsecs, c.mtime);
    EXPECT_EQ(m.inode.ctimeNsecs, c.ctime);
    EXPECT_EQ(m.inodeDirtyCount, c.dirtied);
    EXPECT_EQ(m.atimeDirty, c.atimeDirty);
    EXPECT_EQ(m.mtimeDirty, c.mtimeDirty);
    EXPECT_EQ(attributeEvents, c.events);
  }

  // Without a time: now.
  md().setTimes(FileMetadata::ST_mtime, nullptr);
  EXPECT_GT(md().inode.mtimeSecs, 1000u);
  EXPECT_EQ(md().getMtimeUpdateSecs(), md().inode.mtimeSecs);
}

TEST_F(InodeTimesTest, SettersOfTimesOwnerAndLinks)
{
  FileMetadata &m = md();
  m.setAtime(HiResTime(2000, 1));
  EXPECT_EQ(m.inode.atimeSecs, 2000u);
  EXPECT_EQ(m.atimeDirty, 1u);
  EXPECT_EQ(m.inodeDirtyCount, 0u);

  m.setMtime(HiResTime(2001, 2));
  EXPECT_EQ(m.inode.mtimeSecs, 2001u);
  EXPECT_EQ(m.mtimeDirty, 1);
  EXPECT_EQ(m.inodeDirtyCount, 1u);
  EXPECT_EQ(attributeEvents, 0);

  m.setCtime(HiResTime(2002, 3));
  EXPECT_EQ(m.inode.ctimeSecs, 2002u);
  EXPECT_EQ(m.inodeDirtyCount, 2u);
  EXPECT_EQ(attributeEvents, 1);

  // Both keep bits: the owner stays, the change time is new.
  m.setOwn(FileMetadata::OWN_keepUid | FileMetadata::OWN_keepGid, 77, 88);
  EXPECT_EQ(m.getOwnerUid(), 10u);
  EXPECT_EQ(m.getOwnerGid(), 20u);
  EXPECT_GT(m.inode.ctimeSecs, 2002u);
  EXPECT_EQ(m.inodeDirtyCount, 3u);
  EXPECT_EQ(attributeEvents, 2);
  m.setOwn(FileMetadata::OWN_keepGid, 77, 88);
  EXPECT_EQ(m.getOwnerUid(), 77u);
  EXPECT_EQ(m.getOwnerGid(), 20u);
  m.setOwn(0, 78, 89);
  EXPECT_EQ(m.getOwnerUid(), 78u);
  EXPECT_EQ(m.getOwnerGid(), 89u);

  m.inode.ctimeSecs = 5;
  m.setNlink(4);
  EXPECT_EQ(m.getNlink(), 4u);
  EXPECT_GT(m.inode.ctimeSecs, 5u);

  // The size only grows.
  uint32_t dirty = m.inodeDirtyCount;
  EXPECT_EQ(m.setFileSizeIfBigger(100, 7, 1), 0);
  EXPECT_EQ(m.setFileSizeIfBigger(99, 7, 1), 0);
  EXPECT_EQ(m.getFileSize(), 100);
  EXPECT_EQ(m.inodeDirtyCount, dirty);
  EXPECT_EQ(m.setFileSizeIfBigger(5000, 1, 0), 1);
  EXPECT_EQ(m.getFileSize(), 5000);
  EXPECT_EQ(m.getLastDataBlock(), 1);
  EXPECT_EQ(m.inodeDirtyCount, dirty);
  EXPECT_EQ(m.setFileSizeIfBigger(9000, 2, 1), 1);
  EXPECT_EQ(m.inodeDirtyCount, dirty + 1);

  m.maxStolenDoneLsn = 50;
  m.updateMaxStolenDoneLsn(40);
  EXPECT_EQ(m.maxStolenDoneLsn, 50u);
  m.updateMaxStolenDoneLsn(60);
  EXPECT_EQ(m.maxStolenDoneLsn, 60u);
}

TEST_F(InodeTimesTest, EverySetterLeavesASnapshotFileAlone)
{
  std::vector<std::pair<const char *, std::function<void(FileMetadata &)>>> setters = {
    {"setAtime", [](FileMetadata &m) { m.setAtime(HiResTime(9, 9)); }},
    {"setMtime", [](FileMetadata &m) { m.setMtime(HiResTime(9, 9)); }},
    {"setCtime", [](FileMetadata &m) { m.setCtime(HiResTime(9, 9)); }},
    {"newCtime", [](FileMetadata &m) { m.newCtime(); }},
    {"setTimes", [](FileMetadata &m) { m.setTimes(7, nullptr); }},
    {"set_mtimeUpdate", [](FileMetadata &m) { m.set_mtimeUpdate(); }},
    {"setOwn", [](FileMetadata &m) { m.setOwn(0, 1, 2); }},
    {"setNlink", [](FileMetadata &m) { m.setNlink(9); }},
    {"setFileSizeIfBigger", [](FileMetadata &m) { EXPECT_EQ(m.setFileSizeIfBigger(1 << 20, 9, 1), 0); }},
  };
  for (auto &s : setters)
  {
    SCOPED_TRACE(s.first);
    OpenFile *fP = newOpenFile(12, 3);
    FileMetadata &m = fP->metadata;
    CachedInodeHeader before = m.inode;
    s.second(m);
    EXPECT_EQ(memcmp(&before, &m.inode, sizeof before), 0);
    EXPECT_EQ(m.inodeDirtyCount, 0u);
    EXPECT_EQ(m.atimeDirty, 0u);
    EXPECT_EQ(m.mtimeDirty, 0);
    EXPECT_EQ(m.mtimeUpdateSecs, 0u);
    EXPECT_EQ(attributeEvents, 0);
  }
}

TEST_F(InodeTimesTest, AChangeAfterASnapshotIsRecordedOnce)
{
  FileMetadata &m = md();
  m.committedFileModifiedSnapIdLsn = 99;
  m.setMtime(HiResTime(3000, 0));
  EXPECT_EQ(m.inodeDirtyCount, 1u);  // no snapshot yet
  EXPECT_EQ(m.getFileModifiedSnapId(), 0u);

  sg.sgDesc.maxSGSnapId = 4;
  m.setMtime(HiResTime(3001, 0));
  EXPECT_EQ(m.getFileModifiedSnapId(), 4u);
  EXPECT_EQ(m.committedFileModifiedSnapIdLsn, 0u);
  EXPECT_EQ(m.inodeDirtyCount, 3u);
  m.committedFileModifiedSnapIdLsn = 99;
  m.setMtime(HiResTime(3002, 0));
  EXPECT_EQ(m.getFileModifiedSnapId(), 4u);
  EXPECT_EQ(m.committedFileModifiedSnapIdLsn, 99u);
  EXPECT_EQ(m.inodeDirtyCount, 4u);
}

TEST_F(InodeTimesTest, AChangeBeforeTheInodeReachedThePreviousSnapshotStopsTheDaemon)
{
  sg.sgDesc.maxSGSnapId = 4;
  md().inodeCopiedSnapIdValid = 1;
  md().inodeCopiedSnapId = 3;
  EXPECT_DEATH(md().setMtime(HiResTime(3000, 0)), "ofP->assertInodeWasCopiedToPrevSnapshot");
}

// ---- Discarding cached indirect blocks

TEST_F(InodeTimesTest, DiscardDropsTheRangeAtEveryLevel)
{
  std::vector<indBlockDesc *> level1;
  for (int64_t b = 3; b <= 8; b++)
    level1.push_back(linked(1, b));
  linked(2, 4);
  linked(2, 7);
  linked(2, 9);
  ASSERT_EQ(indBlockDesc::cachedCount, 9);
  int32_t changes = md().indChangeCount;
  std::vector<int32_t> holds;
  for (indBlockDesc *p : level1)
    holds.push_back(p->holdCount);

  md().discardIndirects(4, 7, 0);
  EXPECT_EQ(listed(), (std::vector<std::pair<int, int64_t>>{{1, 3}, {1, 8}, {2, 9}}));
  EXPECT_EQ(indBlockDesc::cachedCount, 3);
  // Each descriptor that left raised the count and the discard lowered it
  // again.
  EXPECT_EQ(md().indChangeCount, changes);

  // A flushed range too small for a whole block: first above last.
  md().discardIndirects(1, 0, 0);
  EXPECT_EQ(listed().size(), 3u);

  // The walk gives its holds back on the descriptors it kept and leaves
  // them unlocked (the discarded ones are the table's again).
  for (size_t i : {size_t(0), size_t(5)})
  {
    indBlockDesc *p = level1[i];
    EXPECT_NE(p->cached, 0) << i;
    EXPECT_EQ(p->indLockMode, lm_nl) << i;
    EXPECT_EQ(p->holdCount, holds[i]) << i;
  }
}

TEST_F(InodeTimesTest, DiscardDittoOnlyKeepsRealAddresses)
{
  indBlockDesc *ditto = linked(1, 1);
  ditto->assignedIndDA.setDITTO();
  indBlockDesc *real = linked(1, 2);
  static_cast<RepDiskAddr &>(real->assignedIndDA).append(DiskAddr96(1, 0x100));
  linked(1, 3);  // no address yet: not ditto either

  md().discardIndirects(0, INT64_MAX, 1);
  EXPECT_EQ(listed(), (std::vector<std::pair<int, int64_t>>{{1, 2}, {1, 3}}));
}

TEST_F(InodeTimesTest, DiscardOfTheFullRangeDropsThePseudoIndirectBlock)
{
  // An empty list: nothing to do.
  md().discardIndirects(0, INT64_MAX, 0);
  EXPECT_TRUE(md().indBlockListEmpty());

  indBlockDesc *pseudo = linked(2, 0);
  md().pseudoIbdP = pseudo;
  indBlockDesc::pseudoCount = 1;
  linked(1, 0);
  linked(1, 5);
  md().discardIndirects(0, INT64_MAX, 0);
  EXPECT_TRUE(md().indBlockListEmpty());
  EXPECT_EQ(md().pseudoIbdP.get(), nullptr);
  EXPECT_EQ(indBlockDesc::pseudoCount, 0);
  EXPECT_EQ(indBlockDesc::cachedCount, 0);
}

}  // namespace
