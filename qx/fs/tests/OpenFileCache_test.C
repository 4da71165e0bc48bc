// The open-file cache: its sizes from the settings and from this node's
// share, a file's cached header through the stat cache and back, and the
// DMAPI lock an operation takes.
#include <gtest/gtest.h>

#include <string.h>

#include "qx/fs/CachedInodeHeader.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"

namespace {

// A header with every byte set, so that a field the packing loses shows.
CachedInodeHeader patterned(int complete)
{
  CachedInodeHeader h;
  auto *b = reinterpret_cast<uint8_t *>(&h);
  for (size_t i = 0; i < sizeof h; i++)
    b[i] = static_cast<uint8_t>(0x11 + 7 * i);
  h.hdrComplete = complete;
  return h;
}

TEST(OpenFileCache, CompactionKeepsEveryKeptFieldAndZeroesTheDroppedBits)
{
  for (int complete : {civHeader, civComplete})
  {
    CachedInodeHeader full = patterned(complete);
    CachedInodeHeader before = full;
    CompactInodeHeader c;
    memset(static_cast<void *>(&c), 0xEE, sizeof c);
    full.compact(&c);
    EXPECT_EQ(memcmp(&full, &before, sizeof full), 0) << "only civCompleteX changes the full header";
    EXPECT_EQ(c.getHdrComplete(), complete);

    CachedInodeHeader back;
    memset(static_cast<void *>(&back), 0xEE, sizeof back);
    back.expand(c);
    // The dropped bits read 0; everything else is as it was.
    CachedInodeHeader want = before;
    want.placeBits &= 0xF8;
    want.currentMetadataReplicas &= 0x0F;
    want.maxMetadataReplicas &= 0x0F;
    want.reserved38 = 0;
    EXPECT_EQ(back.placeBits, want.placeBits);
    EXPECT_EQ(back.currentMetadataReplicas, want.currentMetadataReplicas);
    EXPECT_EQ(back.maxMetadataReplicas, want.maxMetadataReplicas);
    EXPECT_EQ(back.reserved38, 0);
    EXPECT_EQ(back.objectVersion, want.objectVersion);
    EXPECT_EQ(back.fileSize, want.fileSize);
    EXPECT_EQ(back.nlink, want.nlink);
    EXPECT_EQ(back.generation.get(), want.generation.get());
    EXPECT_EQ(back.updateCookie, want.updateCookie);
    EXPECT_EQ(memcmp(&back, &want, sizeof back), 0);
  }
}

TEST(OpenFileCache, CompactionOfACompleteXHeaderHandsItsBlocksToTheCopy)
{
  CachedInodeHeader full = patterned(civCompleteX);
  CachedInodeHeader before = full;
  CompactOpenFile co;
  memset(static_cast<void *>(&co), 0, sizeof co);
  full.compact(&co.inodeHdr);
  EXPECT_EQ(co.getHdrComplete(), civCompleteX);
  EXPECT_EQ(full.hdrComplete, civHeader);
  for (uint32_t w : full.var.addrBlockRefs)
    EXPECT_EQ(w, 0u);
  // The rest of the address area and the header stay.
  EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(&full.var) + 24, reinterpret_cast<const uint8_t *>(&before.var) + 24, 24), 0);
  EXPECT_TRUE(co.hasExtraBlock());
  EXPECT_EQ(memcmp(co.extraBlockRef(), before.var.addrBlockRefs, CompactOpenFile::extraBlockBytes), 0);

  CachedInodeHeader back;
  back.expand(co.inodeHdr);
  EXPECT_EQ(back.hdrComplete, civCompleteX);
  EXPECT_EQ(memcmp(back.var.addrBlockRefs, before.var.addrBlockRefs, sizeof back.var.addrBlockRefs), 0);
}

TEST(OpenFileCache, ACompactedDirectoryIsKnownAsOne)
{
  CachedInodeHeader h;
  h.mode = 040755;
  CompactOpenFile co;
  memset(static_cast<void *>(&co), 0, sizeof co);
  h.compact(&co.inodeHdr);
  EXPECT_TRUE(co.isDirectory());
  h.mode = 0100644;
  h.compact(&co.inodeHdr);
  EXPECT_FALSE(co.isDirectory());
}

TEST(OpenFileCache, DefaultSizing)
{
  FileCacheSettings defaults;
  FileCleanerLimits l = fileCleanerLimits(1000, defaults);
  EXPECT_EQ(l.flushedDataTarget, 32);
  EXPECT_EQ(l.flushedInodeTarget, 32);
  EXPECT_EQ(l.maxFileCleaners, 8);
  // A small cache: the targets follow the file count, the cleaners the
  // targets and the worker threads.
  FileCacheSettings few = defaults;
  few.worker1Threads = 5;
  l = fileCleanerLimits(100, few);
  EXPECT_EQ(l.flushedDataTarget, 6);
  EXPECT_EQ(l.flushedInodeTarget, 6);
  EXPECT_EQ(l.maxFileCleaners, 2);
  l = fileCleanerLimits(64, defaults);
  EXPECT_EQ(l.maxFileCleaners, 4);
}

TEST(OpenFileCache, AShareCutsTheStatCacheFirst)
{
  struct Case
  {
    int q, stat, files;
  } cases[] = {{100, 4000, 1000}, {50, 1500, 1000}, {20, 0, 1000}, {10, 0, 500}};
  for (const Case &c : cases)
  {
    FileCacheShare s = fileCacheShare(c.q, 4000, 1000);
    EXPECT_EQ(s.statCacheLimit, c.stat) << c.q;
    EXPECT_EQ(s.fileLimit, c.files) << c.q;
  }
}

TEST(OpenFileCache, DmapiLockModeByContextAndAccess)
{
  EXPECT_EQ(reqDmLockMode(8, 2), lm_xw);
  EXPECT_EQ(reqDmLockMode(8, 1), lm_wf);
  EXPECT_EQ(reqDmLockMode(1, 2), lm_rf);
  for (int m = 0; m < 3; m++)
    EXPECT_EQ(reqDmLockMode(2, m), lm_nl);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int ctx : {0, 7})
    for (int m : {1, 2})
      EXPECT_DEATH(reqDmLockMode(ctx, m), "dm != inv");
  EXPECT_DEATH(reqDmLockMode(9, 0), "dm != inv");
}

}  // namespace
