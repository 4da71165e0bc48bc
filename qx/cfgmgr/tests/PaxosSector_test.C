// The Paxos sector's disk form and the search for this node's sector.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/cfgmgr/PaxosDisk.h"
#include "qx/cfgmgr/PaxosSector.h"
#include "qx/cfgmgr/tests/MemPaxosDisk.h"

namespace {

uint32_t be32At(const uint8_t *p, int off)
{
  return (uint32_t{p[off]} << 24) | (uint32_t{p[off + 1]} << 16) | (uint32_t{p[off + 2]} << 8) | p[off + 3];
}

PaxosSector sample()
{
  PaxosSector s = PaxosSector::fresh(7);
  s.pending = DBlock{3, 12, PaxosBallot{7, 0x80000001u}, PaxosBallot{-1, 0}};
  s.committed = DBlock{-1, 11, PaxosBallot{2, 5}, PaxosBallot{2, 4}};
  s.hb = ChallengeResponse{41, 3, -1};
  return s;
}

TEST(PaxosSector, RoundTripsBigEndianWithAZeroTail)
{
  uint8_t disk[PAXOS_SECTOR_SIZE];
  memset(disk, 0xee, sizeof(disk));
  encodePaxosSector(sample(), disk);
  struct Field
  {
    int offset;
    uint32_t value;
  } fields[] = {
    {0, 0x0BADC4AD}, {4, 7},  {8, 3},           {12, 12},         {16, 7},  {20, 0x80000001u},
    {24, 0xffffffff}, {28, 0}, {32, 0xffffffff}, {36, 11},         {40, 2},  {44, 5},
    {48, 2},          {52, 4}, {56, 41},         {60, 3},          {64, 0xffffffff},
  };
  for (const Field &f : fields)
    EXPECT_EQ(be32At(disk, f.offset), f.value) << "offset " << f.offset;
  EXPECT_EQ(disk[0], 0x0b);
  EXPECT_EQ(disk[3], 0xad);
  for (int i = 68; i < PAXOS_SECTOR_SIZE; i++)
    ASSERT_EQ(disk[i], 0) << i;

  PaxosSector back;
  ASSERT_EQ(decodePaxosSector(disk, &back), E_OK);
  uint8_t again[PAXOS_SECTOR_SIZE];
  encodePaxosSector(back, again);
  EXPECT_EQ(memcmp(disk, again, sizeof(disk)), 0);
  EXPECT_EQ(back.pending.mbal.seq, 0x80000001u);
  EXPECT_EQ(back.committed.vote, -1);
}

TEST(PaxosSector, AWrongMagicIs22)
{
  uint8_t disk[PAXOS_SECTOR_SIZE];
  encodePaxosSector(sample(), disk);
  disk[2] ^= 1;
  PaxosSector back;
  EXPECT_EQ(decodePaxosSector(disk, &back), E_INVAL);
}

TEST(PaxosSector, BallotsCompareBySequenceThenNode)
{
  EXPECT_TRUE((PaxosBallot{1, 2} > PaxosBallot{9, 1}));
  EXPECT_TRUE((PaxosBallot{2, 1} > PaxosBallot{1, 1}));
  EXPECT_TRUE((PaxosBallot{1, 0x80000000u} > PaxosBallot{9, 7}));  // unsigned
  EXPECT_FALSE((PaxosBallot{1, 1} > PaxosBallot{1, 1}));
  EXPECT_FALSE((PaxosBallot{0, 3}.isSet()));
  EXPECT_FALSE((PaxosBallot{4, UINT32_MAX}.isSet()));
  EXPECT_TRUE(PaxosBallot{}.isSet());
}

TEST(PaxosSector, AVoterFindsItsOwnSectorOr22)
{
  MemPaxosArea area;
  MemPaxosDisk d(&area, 5, PaxosDisk::kindFile, "area");
  for (int i = 0; i < PAXOS_VOTERS; i++)
    encodePaxosSector(PaxosSector::fresh(i == 3 ? 5 : i == 0 ? 4 : -1), area.data + i * PAXOS_SECTOR_SIZE);
  uint8_t buf[PAXOS_DATA_SIZE];
  PaxosSector *sP = nullptr;
  Errno keep = E_OK;
  ASSERT_EQ(d.pxGetMySector(&sP, buf, &keep), E_OK);
  EXPECT_EQ(d.slot, 3);
  sP->hb.response = 9;
  ASSERT_EQ(d.pxWriteMySector(buf, &keep), E_OK);
  PaxosSector back;
  ASSERT_EQ(decodePaxosSector(area.data + 3 * PAXOS_SECTOR_SIZE, &back), E_OK);
  EXPECT_EQ(back.hb.response, 9);
  EXPECT_EQ(back.nn, 5);

  // Its sector with a wrong magic, or none at all.
  area.data[3 * PAXOS_SECTOR_SIZE] = 0;
  EXPECT_EQ(d.pxReadAllSectors(buf, &keep), E_INVAL);
  EXPECT_EQ(d.slot, -1);
  encodePaxosSector(PaxosSector::fresh(-1), area.data + 3 * PAXOS_SECTOR_SIZE);
  EXPECT_EQ(d.pxReadAllSectors(buf, &keep), E_INVAL);
}

}  // namespace
