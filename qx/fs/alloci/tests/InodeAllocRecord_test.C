// The inode allocation map's pure parts: where inode numbers lie in both
// layouts, segment records (layout, validation, the version 1 tail,
// formatting), the replay of their log records, the ring of recently freed
// inodes and the ranges that leave the additional reserved inodes out.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeDeallocRing.h"
#include "qx/fs/alloci/SGInodeMap.h"

namespace {

const SGInodeMapLayout kScatter{0, 4, 8, 0, 32, 0};
const SGInodeMapLayout kCluster{1, 2, 8, 4, 16, 8};

struct Place
{
  int32_t inode, r, s, e;
};

TEST(InodeAllocMapping, BothLayoutsPlaceAndGiveBackTheSameNumbers)
{
  struct
  {
    const char *name;
    SGInodeMapLayout layout;
    std::vector<Place> places;
  } cases[] = {
      {"scatter R=4 B=8", kScatter, {{0, 0, 0, 0}, {5, 1, 0, 1}, {32, 0, 1, 0}, {31, 3, 0, 7}, {39, 3, 1, 1}}},
      {"cluster R=2 B=8 S=4",
       kCluster,
       {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 0, 2}, {3, 0, 0, 3}, {4, 1, 0, 0}, {5, 1, 0, 1}, {6, 1, 0, 2},
        {7, 1, 0, 3}, {8, 0, 0, 4}, {15, 1, 0, 7}, {16, 0, 1, 0}}},
  };
  for (auto &c : cases)
    for (const Place &p : c.places)
    {
      int32_t r = -1, s = -1, e = -1, back = -1;
      ASSERT_EQ(SGInodeMap::inode2IAllocSeg(p.inode, c.layout, &r, &s, &e), E_OK) << c.name << " " << p.inode;
      EXPECT_EQ(r, p.r) << c.name << " inode " << p.inode;
      EXPECT_EQ(s, p.s) << c.name << " inode " << p.inode;
      EXPECT_EQ(e, p.e) << c.name << " inode " << p.inode;
      ASSERT_EQ(SGInodeMap::iAllocSeg2Inode(p.r, p.s, p.e, c.layout, &back), E_OK);
      EXPECT_EQ(back, p.inode) << c.name;
    }
  // Every element of two segment rows maps back to itself.
  for (const SGInodeMapLayout &l : {kScatter, kCluster})
    for (int32_t i = 0; i < 2 * l.nRegions * l.nBitsPerSegment; i++)
    {
      int32_t r = 0, s = 0, e = 0, back = -1;
      ASSERT_EQ(SGInodeMap::inode2IAllocSeg(i, l, &r, &s, &e), E_OK);
      ASSERT_EQ(SGInodeMap::iAllocSeg2Inode(r, s, e, l, &back), E_OK);
      EXPECT_EQ(back, i);
    }
}

TEST(InodeAllocMapping, PlacesOutsideTheLayoutAreRefused)
{
  int32_t ino = 0;
  EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(4, 0, 0, kScatter, &ino), E_INVAL) << "region";
  EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(0, 0, 8, kScatter, &ino), E_INVAL) << "element";
  EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(0, -1, 0, kScatter, &ino), E_INVAL) << "segment";
  EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(0, 0x7FFFFFF, 0, kScatter, &ino), E_INVAL) << "past 32 bits";
  SGInodeMapLayout bad = kScatter;
  bad.imType = 2;
  EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(0, 0, 0, bad, &ino), E_INVAL) << "type";
  EXPECT_EQ(SGInodeMap::ino2imapboundary(5, 0, 0, bad), -1);
}

TEST(InodeAllocMapping, BoundaryCountsTheElementsBelowAnInode)
{
  // Inode 5 of the scattered map is region 1, segment 0, element 1.
  EXPECT_EQ(SGInodeMap::ino2imapboundary(5, 0, 0, kScatter), 2);
  for (int r = 1; r < 4; r++)
    EXPECT_EQ(SGInodeMap::ino2imapboundary(5, r, 0, kScatter), 1) << r;
  for (int r = 0; r < 4; r++)
    EXPECT_EQ(SGInodeMap::ino2imapboundary(5, r, 1, kScatter), 0) << r;
  EXPECT_EQ(SGInodeMap::ino2imapboundary(40, 2, 0, kScatter), 8) << "a whole earlier segment";
  // Inode 9 of the clustered map: region 0, element 5.
  EXPECT_EQ(SGInodeMap::ino2imapboundary(9, 0, 0, kCluster), 5);
  EXPECT_EQ(SGInodeMap::ino2imapboundary(9, 1, 0, kCluster), 4);
  EXPECT_EQ(SGInodeMap::ino2imapboundary(5, 0, 0, kCluster), 4);
  // Counting over both layouts: the boundary is the number of elements
  // whose inode lies below.
  for (const SGInodeMapLayout &l : {kScatter, kCluster})
    for (int32_t i = 0; i < 2 * l.nRegions * l.nBitsPerSegment; i++)
      for (int32_t r = 0; r < l.nRegions; r++)
        for (int32_t s = 0; s < 2; s++)
        {
          int32_t below = 0;
          for (int32_t e = 0; e < l.nBitsPerSegment; e++)
          {
            int32_t ino = 0;
            ASSERT_EQ(SGInodeMap::iAllocSeg2Inode(r, s, e, l, &ino), E_OK);
            below += ino < i ? 1 : 0;
          }
          EXPECT_EQ(SGInodeMap::ino2imapboundary(i, r, s, l), below) << l.imType << " " << i << " " << r << " " << s;
        }
}

// ---- Records

std::string freshRecord(int elements, int first, int end)
{
  std::string rec(static_cast<size_t>(IAllocCalcBytesPerSegment(elements)), '\0');
  IAllocFormatRecord(&rec[0], static_cast<int>(rec.size()), elements, first, end);
  return rec;
}

int stateOf(const std::string &rec, int i)
{
  uint32_t w = LoadBe32(rec.data() + IAllocHeaderLen + 4 * (i / 16));
  return static_cast<int>((w >> (30 - 2 * (i % 16))) & 3);
}

TEST(InodeAllocRecord, GeometryAndTheFormattedRecordByteForByte)
{
  EXPECT_EQ(IAllocCalcBytesPerSegment(8), 44);
  EXPECT_EQ(IAllocCalcBytesPerSegment(16), 44);
  EXPECT_EQ(IAllocCalcBytesPerSegment(17), 48);
  EXPECT_EQ(IAllocCalcInodesPerSegment(48), 32);
  EXPECT_EQ(IAllocCalcInodesPerSegment(39), 0);

  std::string rec = freshRecord(32, 1, 18);
  ASSERT_EQ(rec.size(), 48u);
  EXPECT_EQ(rec.substr(0, 24), std::string("\x3E\x58\x7B\x34\x00\x00\x00\x02\x00\x00\x00\x30\x00\x00\x00\x42"
                                           "\x00\x00\x00\x00\x00\x00\x00\x00",
                                           24));
  EXPECT_EQ(rec.substr(24, 16), std::string(16, '\0'));
  // Elements 1 to 17 free (3), the rest used, most significant first.
  EXPECT_EQ(LoadBe32(rec.data() + 40), 0x3FFFFFFFu);
  EXPECT_EQ(LoadBe32(rec.data() + 44), 0xF0000000u);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(stateOf(rec, i), i >= 1 && i < 18 ? InodeFreeBit : InodeUsedBit) << i;
  EXPECT_EQ(IAllocValidateRecord(rec.data(), 48), E_OK);
  EXPECT_STREQ(InodeAllocStateName(InodeUsedBit), "InodeUsed");
  EXPECT_STREQ(InodeAllocStateName(ToBeDeletedBit), "ToBeDeleted");
  EXPECT_STREQ(InodeAllocStateName(BeingCreatedBit), "BeingCreated");
  EXPECT_STREQ(InodeAllocStateName(InodeFreeBit), "InodeFree");
}

TEST(InodeAllocRecord, ValidationRefusesWhatDoesNotFit)
{
  const std::string good = freshRecord(32, 0, 32);
  struct
  {
    const char *name;
    int offset;
    uint32_t word;  // stored big-endian at offset
    int bufLen;
    Errno result;
  } cases[] = {
      {"as formatted", -1, 0, 48, E_OK},
      {"magic", 0, 0x3E587B35, 48, E_VALIDATE},
      {"version 0", 4, 0, 48, E_VALIDATE},
      {"version 1", 4, 1, 48, E_OK},
      {"version 3", 4, 3, 48, E_VALIDATE},
      {"negative version", 4, 0xFFFFFFFF, 48, E_VALIDATE},
      {"length past the buffer", 8, 49, 48, E_VALIDATE},
      {"huge length", 8, 0x7FFFFFF0, 48, E_VALIDATE},
      {"length below the header", 8, 39, 48, E_VALIDATE},
      {"shorter length", 8, 44, 48, E_OK},
      {"bad checksum", 12, 0x12345678, 48, E_VALIDATE},
      {"buffer below the header", -1, 0, 39, E_VALIDATE},
  };
  for (auto &c : cases)
  {
    std::string rec = good;
    if (c.offset >= 0)
      StoreBe32(&rec[static_cast<size_t>(c.offset)], c.word);
    EXPECT_EQ(IAllocValidateRecord(rec.data(), c.bufLen), c.result) << c.name;
  }
  // With the checksum stored the words matter; 0x42 takes any contents.
  std::string rec = good;
  IAllocStoreChecksum(&rec[0], 48);
  EXPECT_EQ(LoadBe32(rec.data() + 12), CalcChecksum(rec.data(), 48, 12));
  EXPECT_EQ(IAllocValidateRecord(rec.data(), 48), E_OK);
  rec[45] ^= 1;
  EXPECT_EQ(IAllocValidateRecord(rec.data(), 48), E_VALIDATE);
  StoreBe32(&rec[12], IAllocNoChecksum);
  EXPECT_EQ(IAllocValidateRecord(rec.data(), 48), E_OK);
}

TEST(InodeAllocRecord, AVersion1TailReadsAsInUse)
{
  struct
  {
    int fmt;
    uint32_t version;
  } cases[] = {{6, 1}, {7, 2}, {1000, 2}};
  for (auto &c : cases)
  {
    // 64 elements (56 bytes); 10 inodes over 4 regions define 3 elements,
    // so one word: bytes 44 on are not defined.
    std::string rec = freshRecord(64, 0, 64);
    StoreBe32(&rec[4], 1);
    for (size_t i = 44; i < rec.size(); i++)
      rec[i] = static_cast<char>(0x5A);
    IAllocFixVersion1Record(&rec[0], 56, 10, 4, c.fmt);
    EXPECT_EQ(LoadBe32(rec.data() + 4), c.version) << c.fmt;
    EXPECT_EQ(rec.substr(44), std::string(12, '\0'));
    for (int i = 0; i < 64; i++)
      EXPECT_EQ(stateOf(rec, i), i < 16 ? InodeFreeBit : InodeUsedBit) << i;
  }
  EXPECT_EQ(IAllocVersion1DefinedBytes(10, 4), 44);
  EXPECT_EQ(IAllocVersion1DefinedBytes(65, 4), 48);
  // A version 2 record is left as it is.
  std::string rec = freshRecord(64, 0, 64);
  std::string before = rec;
  IAllocFixVersion1Record(&rec[0], 56, 10, 4, 1000);
  EXPECT_EQ(rec, before);
}

// ---- Replay

TEST(InodeAllocReplay, VersionsOldValuesAndBadRecords)
{
  struct
  {
    const char *name;
    int startState;      // element 5 before
    uint64_t onDisk;     // objectVersion before
    LogRecordType type;
    int64_t version;
    int32_t element;
    bool reserved;
    Errno result;
    IAllocReplayAction action;
    int endState;
  } cases[] = {
      {"newer on disk", InodeFreeBit, 9, IAllocFreeLogRec, 8, 5, false, E_OK, IAllocReplayNothing, InodeFreeBit},
      {"equal versions", InodeUsedBit, 8, IAllocFreeLogRec, 8, 5, false, E_OK, IAllocReplayRewrite, InodeUsedBit},
      {"gap", InodeUsedBit, 6, IAllocFreeLogRec, 8, 5, false, 225, IAllocReplayNothing, InodeUsedBit},
      {"free", ToBeDeletedBit, 7, IAllocFreeLogRec, 8, 5, false, E_OK, IAllocReplayApplied, InodeFreeBit},
      {"free of a free one", InodeFreeBit, 7, IAllocFreeLogRec, 8, 5, false, E_BUSY, IAllocReplayNothing,
       InodeFreeBit},
      {"to be deleted", InodeUsedBit, 7, IAllocToBeDeletedLogRec, 8, 5, false, E_OK, IAllocReplayApplied,
       ToBeDeletedBit},
      {"to be deleted of a free one", InodeFreeBit, 7, IAllocToBeDeletedLogRec, 8, 5, false, E_BUSY,
       IAllocReplayNothing, InodeFreeBit},
      {"used from anything", InodeFreeBit, 7, IAllocUsedLogRec, 8, 5, false, E_OK, IAllocReplayApplied,
       InodeUsedBit},
      {"created", InodeFreeBit, 7, IAllocCreateLogRec, 8, 5, false, E_OK, IAllocReplayApplied, BeingCreatedBit},
      {"created of a used one", InodeUsedBit, 7, IAllocCreateLogRec, 8, 5, false, E_BUSY, IAllocReplayNothing,
       InodeUsedBit},
      {"created reserved", InodeUsedBit, 7, IAllocCreateLogRec, 8, 5, true, E_OK, IAllocReplayApplied,
       BeingCreatedBit},
      {"old created", InodeFreeBit, 7, IAllocCreateOldLogRec, 8, 5, false, E_OK, IAllocReplayApplied,
       BeingCreatedBit},
      {"old created of a used one", InodeUsedBit, 7, IAllocCreateOldLogRec, 8, 5, true, E_BUSY,
       IAllocReplayNothing, InodeUsedBit},
      {"element past the segment", InodeUsedBit, 7, IAllocFreeLogRec, 8, 32, false, E_VALIDATE,
       IAllocReplayNothing, InodeUsedBit},
      {"negative element", InodeUsedBit, 7, IAllocFreeLogRec, 8, -1, false, E_VALIDATE, IAllocReplayNothing,
       InodeUsedBit},
      {"unknown type", InodeUsedBit, 7, 5, 8, 5, false, E_VALIDATE, IAllocReplayNothing, InodeUsedBit},
  };
  for (auto &c : cases)
  {
    std::string rec = freshRecord(32, 0, 0);
    FatBitmap m(32, InvalidFatBit, reinterpret_cast<BigEndUInt32 *>(&rec[IAllocHeaderLen]));
    FatBit old = 0;
    ASSERT_EQ(m.setToValue(5, c.startState, &old), E_OK);
    StoreBe64(&rec[16], c.onDisk);
    std::string before = rec;
    IAllocReplayAction action = IAllocReplayApplied;
    EXPECT_EQ(IAllocApplyLogRecord(&rec[0], 48, 32, c.type, c.version, c.element, c.reserved, &action), c.result)
        << c.name;
    EXPECT_EQ(action, c.action) << c.name;
    EXPECT_EQ(stateOf(rec, 5), c.endState) << c.name;
    if (c.action == IAllocReplayApplied)
    {
      EXPECT_EQ(LoadBe64(rec.data() + 16), static_cast<uint64_t>(c.version)) << c.name;
      EXPECT_EQ(IAllocValidateRecord(rec.data(), 48), E_OK) << c.name;
      EXPECT_EQ(LoadBe32(rec.data() + 12), CalcChecksum(rec.data(), 48, 12)) << c.name;
    }
    else
      EXPECT_EQ(rec, before) << c.name;
  }
}

TEST(InodeAllocReplay, ALengthThatDoesNotFitTheBlockIsRefused)
{
  std::string rec = freshRecord(32, 0, 32);
  StoreBe64(&rec[16], 7);
  IAllocReplayAction action = IAllocReplayApplied;
  // Longer than the block read: 214 without touching the bytes after it.
  StoreBe32(&rec[8], 0x10000);
  std::string before = rec;
  EXPECT_EQ(IAllocApplyLogRecord(&rec[0], 48, 32, IAllocUsedLogRec, 8, 5, false, &action), E_VALIDATE);
  EXPECT_EQ(rec, before);
  // Too short for the segment's elements: 22.
  StoreBe32(&rec[8], 44);
  EXPECT_EQ(IAllocApplyLogRecord(&rec[0], 48, 32, IAllocUsedLogRec, 8, 5, false, &action), E_INVAL);
  EXPECT_EQ(IAllocApplyLogRecord(&rec[0], 30, 32, IAllocUsedLogRec, 8, 5, false, &action), E_VALIDATE);
  EXPECT_STREQ(IAllocLogLayout(IAllocCreateLogRec), "r2844");
  EXPECT_STREQ(IAllocLogLayout(IAllocFreeLogRec), "r284");
  EXPECT_EQ(IAllocLogLayout(5), nullptr);
}

// ---- The ring and the reserved range

TEST(InodeAllocRing, OldestFirstAndAFullRingDropsTheOldest)
{
  InodeDeallocRing ring;
  ASSERT_EQ(ring.init(3), E_OK);
  for (int32_t i : {10, 11, 12, 13})
    ring.enqueue(i);
  EXPECT_EQ(ring.size, 3);
  std::vector<int32_t> got;
  for (int i = 0; i < 4; i++)
    got.push_back(ring.dequeue());
  EXPECT_EQ(got, (std::vector<int32_t>{11, 12, 13, -1}));
  ring.enqueue(20);
  EXPECT_EQ(ring.dequeue(), 20);
  EXPECT_EQ(ring.dequeue(), -1);

  InodeDeallocRing none;
  ASSERT_EQ(none.init(0), E_OK);
  none.enqueue(5);
  EXPECT_EQ(none.dequeue(), -1);
  EXPECT_FALSE(none.exists());
}

TEST(InodeAllocRing, RangesLeaveTheReservedInodesOut)
{
  struct
  {
    const char *name;
    int32_t first, end, A, N;
    std::vector<std::pair<int32_t, int32_t>> ranges;
  } cases[] = {
      {"around", 100, 200, 120, 50, {{100, 120}, {170, 200}}},
      {"none reserved", 100, 200, -1, 0, {{100, 200}}},
      {"below", 100, 110, 120, 50, {{100, 110}}},
      {"above", 180, 200, 120, 50, {{180, 200}}},
      {"inside", 130, 160, 120, 50, {}},
      {"empty", 100, 100, -1, 0, {}},
  };
  for (auto &c : cases)
  {
    int32_t out[2][2] = {};
    int n = IAllocRangesOutsideReserved(c.first, c.end, c.A, c.N, out);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (int i = 0; i < n; i++)
      got.push_back({out[i][0], out[i][1]});
    EXPECT_EQ(got, c.ranges) << c.name;
  }
}

}  // namespace
