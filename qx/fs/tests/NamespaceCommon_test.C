// The logged link-count change of a file on two file-backed disks with
// the recovery log open, replayed onto the inode left on disk (a whole
// compound record applied, an unfinished one not).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/fs/DirLogReplay.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"

namespace {

using namespace blockmaptest;

class LinkCount : public BlockMapRoad
{
 protected:
  void SetUp() override
  {
    BlockMapRoad::SetUp();
    static bool dirTypes = false;
    if (!dirTypes)
    {
      ASSERT_EQ(InitDir(), E_OK);
      dirTypes = true;
    }
  }

  // The file (one link) locked as a namespace operation holds it.
  FileMetadata &lockedFile(uint32_t mode = 0100644)
  {
    std::string img = inodeImage(1, {}, 0);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->mode.set(mode);
    t->nlink.set(mode == 040755 ? 2 : 1);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    FileMetadata &m = reopen();
    m.ofP->inodeLk.obj_status = LkObj::valid;
    return m;
  }

  struct Step
  {
    int nlink;
    int kind;
  };
  // The steps logged inside one bracket of the inode, the log replayed
  // onto the inode on disk (never written): the link count the disk then
  // holds, and the change time each step set.
  int afterReplay(const std::vector<Step> &steps, uint32_t mode = 0100644)
  {
    FileMetadata &m = lockedFile(mode);
    const uint64_t version = m.inode.objectVersion;
    // The operation reserves its records before it opens the brackets.
    EXPECT_EQ(lf->reserve(SnapFileNlinkLogRec, -1, static_cast<int>(steps.size())), E_OK);
    EXPECT_EQ(m.beginUpdate(), E_OK);
    int64_t first = 0, last = 0;
    for (const Step &s : steps)
    {
      int64_t lsn = 0;
      EXPECT_EQ(ChangeNlink(m.ofP.get(), s.nlink, s.kind, &lsn), E_OK);
      EXPECT_GT(lsn, last);
      if (first == 0)
        first = lsn;
      last = lsn;
      EXPECT_EQ(m.getNlink(), static_cast<uint32_t>(s.nlink));
    }
    EXPECT_EQ(m.inode.objectVersion, version + steps.size());
    ctime[0] = m.inode.ctimeSecs;
    ctime[1] = m.inode.ctimeNsecs;
    m.inodeLogger.endUpdate(first, last, 0);
    replayTypes();
    FileMetadata &r = reopen(0x02);  // a count of 0 accepted
    replayedCtime[0] = r.inode.ctimeSecs;
    replayedCtime[1] = r.inode.ctimeNsecs;
    return static_cast<int>(r.getNlink());
  }
  uint32_t ctime[2] = {};
  uint32_t replayedCtime[2] = {};
};

TEST_F(LinkCount, OneChangeIsReplayedWithItsChangeTime)
{
  EXPECT_EQ(afterReplay({{2, SingleLogRec}}), 2);
  EXPECT_EQ(replayedCtime[0], ctime[0]);
  EXPECT_EQ(replayedCtime[1], ctime[1]);
}

TEST_F(LinkCount, AFinishedCompoundRecordIsReplayedWhole)
{
  EXPECT_EQ(afterReplay({{2, BeginCompoundRec}, {3, ContCompoundRec}, {0, EndCompoundRec}}), 0);
}

TEST_F(LinkCount, AnUnfinishedCompoundRecordIsNotApplied)
{
  EXPECT_EQ(afterReplay({{2, BeginCompoundRec}, {3, ContCompoundRec}}), 1);
}

TEST_F(LinkCount, ADirectoryGoesFromTwoLinksToThreeOrZero)
{
  EXPECT_EQ(afterReplay({{3, BeginCompoundRec}, {0, EndCompoundRec}}, 040755), 0);
}

TEST_F(LinkCount, CountsNoFileCanHaveStopTheDaemon)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case
  {
    uint32_t mode;
    int nlink;
    const char *message;
  };
  const Case cases[] = {
    {0100644, -1, "nlink >= 0"},
    {0100644, MAX_NLINK + 1, "nlink <= MAX_NLINK"},
    {040755, 1, "S_ISDIR"},
  };
  for (const Case &c : cases)
  {
    FileMetadata &m = lockedFile(c.mode);
    int64_t lsn = 0;
    ASSERT_EQ(lf->reserve(SnapFileNlinkLogRec, -1, 1), E_OK);
    EXPECT_DEATH((void)ChangeNlink(m.ofP.get(), c.nlink, SingleLogRec, &lsn), c.message) << c.nlink;
  }
  // An inode lock not valid: the inode may be stale.
  FileMetadata &m = lockedFile();
  m.ofP->inodeLk.obj_status = LkObj::invalid;
  int64_t lsn = 0;
  EXPECT_DEATH((void)ChangeNlink(m.ofP.get(), 2, SingleLogRec, &lsn), "get_obj_status");
}

}  // namespace
