// The token server's pure logic: the server choice by key hash and the
// prefetch tables.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/tm/TokenClass.h"

namespace {

TCServerEntry up(int node)
{
  return TCServerEntry{static_cast<int16_t>(node), 0};
}

ObjKey keyOfBytes(uint32_t b0, uint32_t b1, uint32_t w2, uint32_t w3)
{
  // Words 0 and 1 are stored bytes: B0 and B1 are their big-endian reading.
  ObjKey k;
  uint32_t be0 = __builtin_bswap32(b0), be1 = __builtin_bswap32(b1);
  memcpy(&k.w[0], &be0, 4);
  memcpy(&k.w[1], &be1, 4);
  k.w[2] = w2;
  k.w[3] = w3;
  return k;
}

TEST(TokenServerChoice, WorkedExamples)
{
  ObjKey k = keyOfBytes(0x0A000001, 0x4E8F2C10, 12345, 0);
  TCServerEntry three[3] = {up(5), up(6), up(7)};
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 3, three), 2);  // h = 0x170EE7AF
  three[2].tcServerNodeId = -1;
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 3, three), 1);
  three[2] = up(7);
  three[0].tcServerNodeId = -1;
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 3, three), 2);

  TCServerEntry five[5] = {up(1), up(2), up(3), up(4), up(5)};
  EXPECT_EQ(TokenClass::tcGetServerIndex(ObjKey{{0, 0, 1, 0}}, 5, five), 3);  // h = 0x9DE68279
  EXPECT_EQ(TokenClass::tcGetServerIndex(ObjKey{{0, 0, 0, 0}}, 5, five), 0);

  TCServerEntry one[1] = {up(-1)};
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 1, one), 0);  // one server, even down
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 0, one), -1);
  TCServerEntry down[4] = {up(-1), up(-1), up(-1), up(-1)};
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 4, down), -1);
  // With two servers and the first choice down, the other one.
  TCServerEntry two[2] = {up(1), up(2)};
  int first = TokenClass::tcGetServerIndex(k, 2, two);
  two[first].tcServerNodeId = -1;
  EXPECT_EQ(TokenClass::tcGetServerIndex(k, 2, two), 1 - first);
}

TEST(TokenServerChoice, PrefetchRowsAreDerived)
{
  InitOptReqTab();
  auto entry = [](opt_list &t, int row, int type) {
    for (OptEntry &e : t[row])
      if (e.type == type)
        return e;
    return OptEntry{0, 0, 0};
  };
  // Row 17 (READ NO_BR) is row 1 without the byte-range entry.
  for (int j = 0; j < 6; j++)
  {
    OptEntry r1 = multi_req[1][j], r17 = multi_req[17][j];
    EXPECT_EQ(r17.type, r1.type);
    if (r1.type == objTypeBR)
      EXPECT_EQ(r17.mode1 | r17.mode2, 0);
    else
      EXPECT_EQ(r17.mode1 * 256 + r17.mode2, r1.mode1 * 256 + r1.mode2);
  }
  EXPECT_EQ(entry(multi_req, 1, objTypeBR).mode1, 1);
  EXPECT_EQ(entry(multi_req, 34, objTypeDMAPI).mode1, 0);  // WRITE NO_DM
  EXPECT_EQ(entry(multi_req, 34, objTypeBR).mode1, 2);
  EXPECT_EQ(entry(multi_req, 34, objTypeInode).mode1, 0x1E);
  EXPECT_EQ(entry(multi_req, 49, objTypeBR).mode1, 0);  // READ NO_BR NO_DM
  EXPECT_EQ(entry(multi_req, 49, objTypeDMAPI).mode1, 0);
  EXPECT_EQ(entry(multi_req, 49, objTypeInode).mode1, 0x06);
  EXPECT_EQ(entry(multi_req_agr, 7, objTypeSMBOpLk).mode1, 0x1C);
  EXPECT_EQ(entry(multi_req_agr, 13, objTypeSMBOpLk).mode1, 0x3F);
  EXPECT_EQ(multi_req[14][0].type, objTypeNone);
  EXPECT_EQ(multi_rel[6][0].mask, 0x1F);
}

}  // namespace
