// The mounted file system object: its open-file list, the iterators that
// walk it while files leave it, and what binding it to a stripe group
// counts.
#include <new>
#include <vector>

#include <string.h>

#include <string>

#include "qx/fs/ExtId.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/AclSource.h"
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

// The ACL a test's retrieval hands out, and what the realm lookup did with
// it.
struct RealmAcl
{
  Errno answer = E_OK;
  std::string image;
  bool otherOrder = false;
  int retrieves = 0;
  int releases = 0;
};
RealmAcl *aclP = nullptr;

// An ACL image of len bytes: its length word, its type at byte 4, a
// realm at byte 32 (when it fits), in this node's byte order or the other.
std::string aclImage(uint32_t lengthWord, uint16_t type, size_t len, bool other)
{
  std::string s(len, '\0');
  uint32_t w = other ? __builtin_bswap32(lengthWord) : lengthWord;
  uint16_t t = other ? __builtin_bswap16(type) : type;
  memcpy(&s[0], &w, 4);
  memcpy(&s[4], &t, 2);
  if (len >= 48)
  {
    ext_id_t r = {0x11223344u, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    if (other)
      byteSwapRealm(&r);
    memcpy(&s[32], &r, sizeof r);
  }
  return s;
}

TEST_F(FileListTest, TheRealmOfAnAclIndex)
{
  struct RealmSource : AclSource
  {
    Errno retrieveAcl(uint32_t, AclAccess *accessP) override
    {
      aclP->retrieves++;
      if (aclP->answer != E_OK)
        return aclP->answer;
      accessP->aclLen = static_cast<int32_t>(aclP->image.size());
      accessP->aclP = aclP->image.data();
      accessP->otherByteOrder = aclP->otherOrder;
      return E_OK;
    }
    void releaseAcl(AclAccess *) override { aclP->releases++; }
    Errno storeAcl(uint32_t, const ACL *, uint32_t *) override { return E_ACL_NOT_SUPPORTED; }
    Errno fetchAclBuffer(int64_t, int, FSOperation *) override { return E_ACL_NOT_SUPPORTED; }
  };
  struct Case
  {
    const char *what;
    uint32_t index;
    Errno answer;
    std::string image;
    bool other;
    bool found;
  } cases[] = {
    {"index 0 names no ACL", 0, E_OK, aclImage(64, 2, 64, false), false, false},
    {"a retrieval error", 5, 5, "", false, false},
    {"a realm ACL", 5, E_OK, aclImage(64, 2, 64, false), false, true},
    {"a realm ACL in the other byte order", 5, E_OK, aclImage(64, 2, 64, true), true, true},
    {"an ACL of another type", 5, E_OK, aclImage(64, 1, 64, false), false, false},
    {"a length word beyond what was retrieved", 5, E_OK, aclImage(65, 2, 64, false), false, false},
    {"a realm ACL too short for its realm", 5, E_OK, aclImage(40, 2, 40, false), false, false},
    {"an ACL too short for its type", 5, E_OK, std::string(4, '\0'), false, false},
  };
  RealmSource source;
  fileSystem.aclDataFileP = &source;
  const ext_id_t want = {0x11223344u, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    RealmAcl acl{c.answer, c.image, c.other};
    aclP = &acl;
    ext_id_t realm = {};
    ext_id_t *got = fileSystem.getObjectRealm(c.index, &realm);
    EXPECT_EQ(got, c.found ? &realm : nullptr);
    if (c.found)
    {
      EXPECT_EQ(memcmp(&realm, &want, sizeof want), 0);
    }
    EXPECT_EQ(acl.retrieves, c.index == 0 ? 0 : 1);
    EXPECT_EQ(acl.releases, c.index == 0 || c.answer != E_OK ? 0 : 1) << "every retrieved ACL is released";
  }
  // Without an ACL data file there is nothing to read.
  fileSystem.aclDataFileP = nullptr;
  RealmAcl none;
  aclP = &none;
  ext_id_t realm = {};
  EXPECT_EQ(fileSystem.getObjectRealm(5, &realm), nullptr);
  EXPECT_EQ(none.retrieves, 0);
  aclP = nullptr;
}

}  // namespace
