// The kernel's attribute conversion: external inode numbers, node types,
// allocated space and sizes, the full and compact records, refreshes by
// mask, the snapshot link directory and the damaged inputs refused.
#include <gtest/gtest.h>

#include "qx/kernext/kxAttr.h"

namespace {

// 32 subblocks of 8 KiB per 256 KiB block.
const StatGeometry kGeo = {32, 256 * 1024, 8192, false, false};

CachedInodeHeader fileHeader(uint32_t mode)
{
  CachedInodeHeader h;
  h.mode = mode;
  h.uid = 501;
  h.gid = 20;
  h.nlink = 2;
  h.currentDataReplicas = 1;
  h.currentMetadataReplicas = 1;
  h.atimeSecs = 100;
  h.atimeNsecs = 1;
  h.mtimeSecs = 200;
  h.mtimeNsecs = 2;
  h.ctimeSecs = 300;
  h.ctimeNsecs = 3;
  h.generation.set(0x12345678);
  return h;
}

TEST(KxAttr, ExternalInodeNumbersGiveEachSnapshotRootItsOwn)
{
  struct
  {
    uint32_t inode;
    int32_t snap;
    uint32_t expect;
  } cases[] = {
      {3, 0, 3},           {7, 0, 7},           {3, 5, 0xFFFF0005u}, {3, 65541, 0xFFFF0005u},
      {7, 5, 7},           {99, -2, 0xFFFF0000u}, {3, -2, 0xFFFF0000u},
  };
  for (const auto &c : cases)
    EXPECT_EQ(makeExternalInodeNum(c.inode, c.snap), c.expect) << c.inode << " " << c.snap;
}

TEST(KxAttr, NodeTypesFollowTheFileTypeBits)
{
  struct
  {
    uint32_t mode, type;
  } cases[] = {{0010644, 8}, {0020644, 4}, {0040755, 2}, {0060600, 3}, {0100644, 1},
               {0120777, 5}, {0140755, 6}, {0170000, 7}, {0000644, 0}, {0030000, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(modeToNodeType(c.mode), c.type) << std::oct << c.mode;
}

TEST(KxAttr, SpaceAndSizeByReplicasFragmentsAndType)
{
  struct
  {
    const char *what;
    StatSpaceInput in;
    bool ignoreReplicas;
    Errno err;
    uint32_t blocks;
    int64_t size;
  } cases[] = {
      // A 1-byte file with a 1-subblock fragment on 2 data replicas: 2
      // subblocks, or 1 when replica space is not shown.
      {"fragment x2", {0, 1, 2, 1, 0100644, 1}, false, E_OK, 32, 1},
      {"fragment x2 one shown", {0, 1, 2, 1, 0100644, 1}, true, E_OK, 16, 1},
      // A full last block is counted with the full blocks only.
      {"full last block", {2, 32, 1, 1, 0100644, 512 * 1024}, false, E_OK, 1024, 512 * 1024},
      // A directory of 9 subblocks over 2 metadata replicas: 5 subblocks.
      {"directory", {0, 9, 1, 2, 0040755, 123}, false, E_OK, 144, 5 * 8192},
      {"char device", {0, 0, 1, 1, 0020644, 77}, false, E_OK, 0, 0},
      // Damaged inodes and unknown geometry never divide by zero or wrap.
      {"no data replicas", {0, 1, 0, 1, 0100644, 1}, false, E_VALIDATE, 0, 0},
      {"no metadata replicas", {0, 1, 1, 0, 0040755, 1}, false, E_VALIDATE, 0, 0},
      {"negative blocks", {-1, 0, 1, 1, 0100644, 1}, false, E_VALIDATE, 0, 0},
      {"block count wraps", {INT64_MAX / 16, 0, 1, 1, 0100644, 1}, false, E_VALIDATE, 0, 0},
  };
  for (const auto &c : cases)
  {
    StatGeometry g = kGeo;
    g.ignoreReplicaSpace = c.ignoreReplicas;
    uint32_t blocks = 0;
    int64_t size = 0;
    ASSERT_EQ(statSpace(c.in, g, &blocks, &size), c.err) << c.what;
    if (c.err != E_OK)
      continue;
    EXPECT_EQ(blocks, c.blocks) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
  }
  StatGeometry unknown = kGeo;
  unknown.subblocksPerFileBlock = -1;
  uint32_t blocks;
  int64_t size;
  EXPECT_EQ(statSpace(cases[0].in, unknown, &blocks, &size), E_INVAL);
}

TEST(KxAttr, FullAndCompactRecordsShowTheSameFile)
{
  CachedInodeHeader h = fileHeader(0x02000000u | 0020640);
  h.var.dev.devNum = 0x00050003;
  h.extendedAcl = 0;
  cxiVattr_t v;
  memset(&v, 0xEE, sizeof v);
  ASSERT_EQ(statFromCachedHeader(&v, h, 40, 0, kGeo), E_OK);
  EXPECT_EQ(v.va_type, 4);
  EXPECT_EQ(v.va_mode, 0020640u);
  EXPECT_EQ(v.va_uid, 501u);
  EXPECT_EQ(v.va_gid, 20u);
  EXPECT_EQ(v.va_fsid[0] | v.va_fsid[1], 0u);
  EXPECT_EQ(v.va_serialno, 40u);
  EXPECT_EQ(v.va_nlink, 2u);
  EXPECT_EQ(vattrSize(v), 0);
  EXPECT_EQ(vattrRdev(v), 0x503u);
  EXPECT_EQ(v.va_blocksize, 256u * 1024);
  EXPECT_EQ(v.va_atime.tv_sec, 100u);
  EXPECT_EQ(v.va_mtime.tv_nsec, 2u);
  EXPECT_EQ(v.va_ctime.tv_sec, 300u);
  EXPECT_EQ(v.va_gen, 0x12345678u);
  EXPECT_EQ(v.va_xflags, 0u);
  EXPECT_EQ(v.va_pad30 | v.va_word32 | v.va_word84 | v.va_word88 | v.va_word92, 0u);

  // The compacted copy of the same header gives the same record.
  CompactInodeHeader c;
  h.compact(&c);
  cxiVattr_t vc;
  memset(&vc, 0x55, sizeof vc);
  ASSERT_EQ(statFromCompactHeader(&vc, c, 40, 0, kGeo), E_OK);
  EXPECT_EQ(memcmp(&v, &vc, sizeof v), 0);

  // An ACL or remapped ids: mode bits alone do not decide.
  h.extendedAcl = 9;
  ASSERT_EQ(statFromCachedHeader(&v, h, 40, 0, kGeo), E_OK);
  EXPECT_EQ(v.va_xflags, VA_XFLAG_ACL);
  h.extendedAcl = 0;
  StatGeometry remap = kGeo;
  remap.uidRemap = true;
  ASSERT_EQ(statFromCachedHeader(&v, h, 3, 5, remap), E_OK);
  EXPECT_EQ(v.va_xflags, VA_XFLAG_ACL);
  EXPECT_EQ(v.va_serialno, 0xFFFF0005u);

  // A damaged header leaves the record as it was.
  h.currentDataReplicas = 0;
  memset(&v, 0x77, sizeof v);
  EXPECT_EQ(statFromCachedHeader(&v, h, 40, 0, kGeo), E_VALIDATE);
  EXPECT_EQ(v.va_mode, 0x77777777u);
}

TEST(KxAttr, RefreshFillsOnlyWhatItsMaskNames)
{
  CachedInodeHeader h = fileHeader(0100600);
  h.nlink = 0;
  h.fileSize = 10;
  h.lastBlockSubblocks = 1;
  cxiVattr_t v;
  bool deleted = true;
  // 0x40 is the access time alone, whatever else the mask holds.
  ASSERT_EQ(statFillForUpdate(&v, h, kGeo, kUpdAtimeOnly | kUpdNlink, &deleted), E_OK);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(v.va_atime.tv_sec, 100u);
  EXPECT_EQ(v.va_mtime.tv_sec | v.va_ctime.tv_sec | v.va_nlink | v.va_mode, 0u);

  ASSERT_EQ(statFillForUpdate(&v, h, kGeo, kUpdNlink, &deleted), E_OK);
  EXPECT_TRUE(deleted);
  ASSERT_EQ(statFillForUpdate(&v, h, kGeo, kUpdSize, &deleted), E_OK);
  EXPECT_EQ(vattrSize(v), 10);
  EXPECT_EQ(v.va_blocks, 16u);
  EXPECT_EQ(v.va_mode | v.va_atime.tv_sec, 0u);
  ASSERT_EQ(statFillForUpdate(&v, h, kGeo, kUpdMode, &deleted), E_OK);
  EXPECT_EQ(v.va_mode, 0100600u);
  EXPECT_EQ(v.va_ctime.tv_sec, 300u);
  EXPECT_EQ(v.va_uid | v.va_atime.tv_sec, 0u);
  ASSERT_EQ(statFillForUpdate(&v, h, kGeo, kUpdTimes, &deleted), E_OK);
  EXPECT_EQ(v.va_atime.tv_sec + v.va_mtime.tv_sec + v.va_ctime.tv_sec, 600u);
  EXPECT_EQ(v.va_mode, 0u);
}

TEST(KxAttr, SnapshotLinkDirectoryAndFailedGetattr)
{
  cxiVattr_t v;
  snapLinkGetattr(&v, SnapLinkInfo{1700000000, 3, 8192, 4});
  EXPECT_EQ(v.va_type, 2);
  EXPECT_EQ(v.va_mode, 040555u);
  EXPECT_EQ(v.va_nlink, 5u);
  EXPECT_EQ(vattrSize(v), 8192);
  EXPECT_EQ(v.va_blocks, 1u);
  EXPECT_EQ(v.va_blocksize, 4u * 8192);
  EXPECT_EQ(v.va_serialno, 0xFFFF0000u);
  EXPECT_EQ(v.va_gen, 1u);
  EXPECT_EQ(v.va_xflags, VA_XFLAG_VOLATILE);
  EXPECT_EQ(v.va_atime.tv_sec, 1700000000u);
  EXPECT_EQ(v.va_ctime.tv_sec, 1700000000u);
  EXPECT_EQ(v.va_mtime.tv_nsec, 0u);
  EXPECT_EQ(v.va_uid | v.va_gid, 0u);

  memset(&v, 0x33, sizeof v);
  statFailedGetattr(&v, 0xABCDull, 17);
  cxiVattr_t expect = {};
  expect.va_fsid[0] = 0xABCD;
  expect.va_serialno = 17;
  expect.va_nlink = 1;
  EXPECT_EQ(memcmp(&v, &expect, sizeof v), 0);
}

// A getattr on a node that is not the file's metanode asks the metanode
// for the times once the last refresh is older than the window less 2 s
// (60 s, 10 s for NFS), unless the file was read within that and was
// modified within it too or the token holds all of rs; a refresh in
// progress is waited for only when the times are older than the window.
TEST(KxAttr, StaleTimesAreRefreshedFromTheMetanode)
{
  const uint32_t now = 100000;
  const int rs = 0x07, ro = 0x01;
  struct Case
  {
    uint32_t last, atime, mtime;
    int token;
    bool nfs, inProgress;
    TimesRefresh want;
  } cases[] = {
      {now - 58, 0, 0, 0, false, false, TimesRefresh::none},
      {now - 59, 0, 0, 0, false, false, TimesRefresh::send},
      {0, 0, 0, 0, false, false, TimesRefresh::send},
      {now - 59, now - 58, now - 58, 0, false, false, TimesRefresh::none},
      {now - 59, now - 58, now - 59, rs, false, false, TimesRefresh::none},
      {now - 59, now - 58, now - 59, ro, false, false, TimesRefresh::send},
      {now - 59, now - 59, now, rs, false, false, TimesRefresh::send},
      {now - 8, 0, 0, 0, true, false, TimesRefresh::none},
      {now - 9, 0, 0, 0, true, false, TimesRefresh::send},
      {now - 60, 0, 0, 0, false, true, TimesRefresh::none},
      {now - 61, 0, 0, 0, false, true, TimesRefresh::wait},
      {now - 11, 0, 0, 0, true, true, TimesRefresh::wait},
      {now + 5, 0, 0, 0, false, false, TimesRefresh::none},
  };
  for (const Case &c : cases)
    EXPECT_EQ(timesRefresh(now, c.last, c.atime, c.mtime, c.token, c.nfs, c.inProgress), c.want)
        << c.last << " " << c.atime << " " << c.mtime << " " << c.token << " " << c.nfs << " " << c.inProgress;
}

}  // namespace
