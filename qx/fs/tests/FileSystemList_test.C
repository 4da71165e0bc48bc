// The mounted file system object: its open-file list, the iterators that
// walk it while files leave it, and what binding it to a stripe group
// counts.
#include <new>
#include <vector>

#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/tests/bufTestSupport.h"

namespace {

class FileListTest : public BufferCacheTest
{
 public:
  void TearDown() override
  {
    freeFiles();
    BufferCacheTest::TearDown();
  }
  void freeFiles()
  {
    for (OpenFile *ofP : files)
    {
      ofP->~OpenFile();
      shSeg()->unpinnedMallocPool.shFree(ofP, muGeneral);
    }
    files.clear();
  }

  // n files appended to the list in order.
  void addFiles(FileSystem &fsys, int n)
  {
    for (int i = 0; i < n; i++)
    {
      void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muGeneral, nullptr, "test file");
      auto *ofP = new (p) OpenFile(47);  // "InodeCacheObj"
      ofP->key = ObjKey{{1, 2, static_cast<uint32_t>(files.size() + 10), 0}};
      files.push_back(ofP);
      fsys.fsMutex.acquire();
      fsys.appendOpenFile(ofP);
      fsys.fsMutex.release();
    }
  }
  void unlink(FileSystem &fsys, int i)
  {
    fsys.fsMutex.acquire();
    fsys.unlinkOpenFile(files[i]);
    fsys.fsMutex.release();
  }
  void unlinkAll(FileSystem &fsys)
  {
    fsys.fsMutex.acquire();
    while (!fsys.openFileHeadP.isNull())
      fsys.unlinkOpenFile(fsys.openFileHeadP.get());
    fsys.fsMutex.release();
  }
  // Indexes of the files the iterator returns from here on.
  std::vector<int> rest(FileListIterator &it)
  {
    std::vector<int> out;
    while (OpenFile *ofP = it.getNextM())
      out.push_back(index(ofP));
    return out;
  }
  int index(OpenFile *ofP)
  {
    for (size_t i = 0; i < files.size(); i++)
      if (files[i] == ofP)
        return static_cast<int>(i);
    return -1;
  }

  std::vector<OpenFile *> files;
};

TEST_F(FileListTest, WalkOnEmptyListEndsAtOnce)
{
  FileListIterator it(&fileSystem);
  EXPECT_EQ(it.getNextM(), nullptr);
  EXPECT_EQ(it.getNextAndHold(), nullptr);
}

// Files leave the list at a given point of a walk over files 0..4.
TEST_F(FileListTest, WalkStaysCorrectWhileFilesLeave)
{
  struct Case
  {
    const char *what;
    int taken;    // files returned before the removal
    int removed;  // index of the file that leaves
    std::vector<int> want;
  } cases[] = {
    {"the next file yields its successor", 1, 1, {2, 3, 4}},
    {"the last file ends the walk early", 1, 4, {1, 2, 3}},
    {"an earlier file does not disturb", 3, 0, {3, 4}},
    {"a later file is skipped", 1, 3, {1, 2, 4}},
    {"the next and last file ends the walk", 4, 4, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    addFiles(fileSystem, 5);
    {
      FileListIterator it(&fileSystem);
      for (int i = 0; i < c.taken; i++)
        ASSERT_EQ(index(it.getNextM()), i);
      unlink(fileSystem, c.removed);
      EXPECT_EQ(rest(it), c.want);
    }
    unlinkAll(fileSystem);
    freeFiles();
  }
}

TEST_F(FileListTest, TwoIteratorsAdvanceApartAndBothAreFixed)
{
  addFiles(fileSystem, 4);
  {
    FileListIterator a(&fileSystem);
    FileListIterator b(&fileSystem);
    EXPECT_EQ(index(a.getNextM()), 0);
    EXPECT_EQ(index(a.getNextM()), 1);
    EXPECT_EQ(index(b.getNextM()), 0);
    // a is about to return 2, b 1; 2 leaves and 3, the last, too.
    unlink(fileSystem, 2);
    unlink(fileSystem, 3);
    EXPECT_EQ(rest(a), std::vector<int>{});
    EXPECT_EQ(rest(b), std::vector<int>{1});
  }
  EXPECT_EQ(fileSystem.fileListIterP, nullptr);
  unlinkAll(fileSystem);
}

TEST_F(FileListTest, FileAppendedLaterIsNeverReturned)
{
  addFiles(fileSystem, 2);
  {
    FileListIterator it(&fileSystem);
    addFiles(fileSystem, 1);
    EXPECT_EQ(rest(it), (std::vector<int>{0, 1}));
  }
  {
    FileListIterator it(&fileSystem);
    EXPECT_EQ(index(it.getNextM()), 0);
    EXPECT_EQ(index(it.getNextM()), 1);
    EXPECT_EQ(index(it.getNextM()), 2);
    addFiles(fileSystem, 1);  // after the walk's last file was returned
    EXPECT_EQ(it.getNextM(), nullptr);
  }
  unlinkAll(fileSystem);
}

TEST_F(FileListTest, NextAndHoldPutsAHoldOnEachFile)
{
  addFiles(fileSystem, 2);
  {
    FileListIterator it(&fileSystem);
    while (OpenFile *ofP = it.getNextAndHold())
    {
      EXPECT_EQ(ofP->holdCount, 1) << index(ofP);
      ofP->holdCount = 0;
    }
  }
  unlinkAll(fileSystem);
}

TEST_F(FileListTest, BindingCountsThreeOpenFilesAndOnePerGroup)
{
  int32_t before = gblFS()->nOpenFiles[1];
  {
    FileSystem bound(&sg);
    EXPECT_EQ(sg.fsP.get(), &bound);
    EXPECT_EQ(gblFS()->nOpenFiles[1], before + 3);
    EXPECT_DEATH(FileSystem second(&sg), "sgP->fsP == NULL");
  }
  EXPECT_EQ(gblFS()->nOpenFiles[1], before);
  EXPECT_TRUE(sg.fsP.isNull());
}

TEST_F(FileListTest, DestroyingWithFilesInTheListAsserts)
{
  addFiles(fileSystem, 1);
  EXPECT_DEATH(
    {
      FileSystem other;
      other.fsMutex.acquire();
      other.appendOpenFile(files[0]);
      other.fsMutex.release();
    },
    "openFileHeadP == NULL");
  unlinkAll(fileSystem);
}

}  // namespace
