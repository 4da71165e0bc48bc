// The records of the manager's updates and manager-role messages: every
// count is checked against the bytes that came, the limits of each record
// hold, a peer of the other byte order has its words reversed (and only
// those), and what the manager encodes reads back the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

std::string w32(uint32_t v, bool swap = false)
{
  if (swap)
    v = ByteSwap32(v);
  return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string w64(uint64_t v, bool swap = false)
{
  if (swap)
    v = ByteSwap64(v);
  return std::string(reinterpret_cast<const char *>(&v), 8);
}

std::string nodes(uint32_t n, uint32_t first, bool swap = false)
{
  std::string s;
  for (uint32_t i = 0; i < n; i++)
    s += w32(first + i, swap);
  return s;
}

Errno phase(const std::string &r, SgmExeTMPhaseRec *outP = nullptr, bool swap = false)
{
  SgmExeTMPhaseRec rec;
  return decodeExeTMPhase(r.data(), static_cast<uint32_t>(r.size()), swap, outP != nullptr ? outP : &rec);
}

// Records that claim more than they hold, or more than their limits,
// are refused; records at their limits are taken.
TEST(SgmUpdateRecords, CountsAndLimitsAreChecked)
{
  // A token phase of 0 nodes and 0 servers: 12 bytes after the uid, 20
  // with it.
  EXPECT_EQ(phase(w32(2) + w32(0) + w32(0)), E_OK);
  EXPECT_EQ(8 + (w32(2) + w32(0) + w32(0)).size(), 20u);
  EXPECT_EQ(phase(w32(2) + w32(0)), E_INVAL) << "no server count";
  EXPECT_EQ(phase(w32(2) + w32(3) + nodes(2, 1) + w32(0)), E_INVAL) << "fewer nodes than counted";
  EXPECT_EQ(phase(w32(2) + w32(4095) + nodes(4095, 1) + w32(255) + nodes(255, 1)), E_OK);
  EXPECT_EQ(phase(w32(2) + w32(4096) + nodes(4096, 1) + w32(0)), E_INVAL) << "more than 4095 nodes";
  EXPECT_EQ(phase(w32(2) + w32(1) + nodes(1, 1) + w32(256) + nodes(256, 1)), E_INVAL) << "more than 255 servers";
  EXPECT_EQ(phase(w32(2) + w32(0x40000000) + w32(0)), E_INVAL) << "a count whose bytes overflow";

  SgmReinitAllocMapRec map;
  auto reinit = [&](const std::string &r) {
    return decodeReinitAllocMap(r.data(), static_cast<uint32_t>(r.size()), false, &map);
  };
  EXPECT_EQ(reinit(w64(1) + w32(8) + nodes(8, 0)), E_OK);
  EXPECT_EQ(reinit(w64(1) + w32(9) + nodes(9, 0)), E_INVAL) << "more than 8 pools";
  EXPECT_EQ(reinit(w64(1) + w32(2) + nodes(1, 0)), E_INVAL);
  EXPECT_EQ(reinit(w64(1)), E_INVAL);

  SgmFsetOpsRec fset;
  const std::string uid(8, 'u');
  std::string f = uid + w32(1) + w32(0);
  EXPECT_EQ(f.size(), 16u);
  EXPECT_EQ(decodeFsetOps(f.data(), 16, false, &fset), E_OK) << "no entries: 16 bytes";
  f = uid + w32(1) + w32(2) + std::string(31, 'e');
  EXPECT_EQ(decodeFsetOps(f.data(), static_cast<uint32_t>(f.size()), false, &fset), E_INVAL);
  EXPECT_EQ(decodeFsetOps(f.data(), 15, false, &fset), E_INVAL);

  SgmBytesRec bytes;
  std::string p = w32(3) + "abc";
  EXPECT_EQ(decodeLengthBytes(p.data(), 7, false, true, &bytes), E_OK);
  EXPECT_EQ(std::string(bytes.bytesP, bytes.len), "abc");
  EXPECT_EQ(decodeLengthBytes(p.data(), 6, false, true, &bytes), E_INVAL) << "text past the data";
  p = w32(0);
  EXPECT_EQ(decodeLengthBytes(p.data(), 4, false, true, &bytes), E_INVAL) << "an empty policy";
  EXPECT_EQ(decodeLengthBytes(p.data(), 4, false, false, &bytes), E_OK) << "no NSD data";

  SgmDescUpdateRec desc;
  p = w32(1);
  EXPECT_EQ(decodeDescUpdate(p.data(), 4, false, &desc), E_INVAL) << "no descriptor byte";
  SgmQuiesceRec q;
  p = w32(7) + w32(1);
  EXPECT_EQ(decodeQuiesceOps(p.data(), 7, false, &q), E_INVAL);

  const char *nameP = nullptr;
  EXPECT_EQ(decodeNameRecord("fs1", 3, &nameP), E_INVAL) << "no NUL";
  EXPECT_EQ(decodeNameRecord("\0fs1", 4, &nameP), E_INVAL) << "an empty name";
  EXPECT_EQ(decodeNameRecord("fs1\0junk", 8, &nameP), E_OK);
  EXPECT_STREQ(nameP, "fs1");
}

// From a peer of the other byte order every word is reversed; names and
// network-order socket addresses are not, and a Boolean becomes 0 or 1.
TEST(SgmUpdateRecords, TheOtherByteOrderIsReadFieldByField)
{
  struct sockaddr_in a = {};
  a.sin_family = 0x0200;  // as the other order would show AF_INET
  a.sin_port = htons(1234);
  a.sin_addr.s_addr = htonl(0x0A000002);
  std::string r = w32(4321, true) + std::string(reinterpret_cast<const char *>(&a), sizeof a) + w32(1, true) + "fs1";
  r += '\0';
  SgmDispStatusRec st;
  ASSERT_EQ(decodeDispStatus(r.data(), static_cast<uint32_t>(r.size()), true, &st), E_OK);
  EXPECT_EQ(st.toolPid, 4321);
  EXPECT_EQ(st.flag, 1u) << "0x01000000 is true";
  EXPECT_EQ(st.toolAddr.sin_family, AF_INET);
  EXPECT_EQ(st.toolAddr.sin_port, htons(1234));
  EXPECT_EQ(st.toolAddr.sin_addr.s_addr, htonl(0x0A000002));
  EXPECT_STREQ(st.nameP, "fs1");
  EXPECT_EQ(decodeDispStatus(r.data(), 24, true, &st), E_INVAL) << "no name";
  // This node's own encoding: the same fields in its order.
  a.sin_family = AF_INET;
  const std::string own =
      w32(4321, false) + std::string(reinterpret_cast<const char *>(&a), sizeof a) + w32(1, false) + "fs1" + '\0';
  ASSERT_EQ(sgmDispStatusSize("fs1"), own.size());
  std::string enc(own.size(), '#');
  ASSERT_EQ(encodeDispStatus(enc.data(), 4321, a, 1, "fs1"), own.size());
  EXPECT_EQ(enc, own);

  // The nodes of a token phase from cluster index 3: the index in the top
  // byte of every address below 0xFF800000 only.
  const NodeChar nc = {902, 32, 1, 1, 3};
  SgmExeTMPhaseRec rec;
  const std::string ph = w32(2, true) + w32(2, true) + w32(0x00000005, true) + w32(0xFF800001u, true) +
                         w32(1, true) + w32(0x01000007, true);
  ASSERT_EQ(phase(ph, &rec, true), E_OK);
  EXPECT_EQ(rec.phase, 2);
  ASSERT_EQ(rec.nNodes, 2u);
  ASSERT_EQ(rec.nServers, 1u);
  EXPECT_EQ(sgmPhaseNode(rec, 0, &nc).value(), 0x03000005u);
  EXPECT_EQ(sgmPhaseNode(rec, 1, &nc).value(), 0xFF800001u) << "a reserved address stays";
  EXPECT_EQ(sgmPhaseServer(rec, 0, &nc).value(), 0x03000007u);

  SgmReinitAllocMapRec map;
  const std::string m = w64(2, true) + w32(1, true) + w32(static_cast<uint32_t>(AllPoolsId), true);
  ASSERT_EQ(decodeReinitAllocMap(m.data(), static_cast<uint32_t>(m.size()), true, &map), E_OK);
  EXPECT_EQ(map.inodeNum, 2);
  ASSERT_EQ(map.nPools, 1u);
  EXPECT_EQ(map.pools[0], AllPoolsId);
}

// What the manager encodes, the receiver reads back.
TEST(SgmUpdateRecords, EncodedRecordsReadBack)
{
  DiskUID uid;
  uid.word[0] = 0x0A000001;
  uid.word[1] = 0x55667788;
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(0), E_OK);
  ASSERT_EQ(pools.addToList(65537), E_OK);
  char buf[64];
  const uint32_t len = encodeReinitAllocMap(buf, uid, 1, pools);
  EXPECT_EQ(len, sgmReinitAllocMapSize(2));
  EXPECT_EQ(memcmp(buf, &uid, 8), 0) << "the uid travels as it is";
  SgmReinitAllocMapRec map;
  ASSERT_EQ(decodeReinitAllocMap(buf + 8, len - 8, false, &map), E_OK);
  EXPECT_EQ(map.inodeNum, 1);
  ASSERT_EQ(map.nPools, 2u);
  EXPECT_EQ(map.pools[0], 0);
  EXPECT_EQ(map.pools[1], 65537);

  // A token phase with its failed nodes and a server list with a hole.
  const NodeAddr failed[2] = {NodeAddr(0x00000003), NodeAddr(0x00000005)};
  const NodeAddr servers[3] = {NodeAddr(0x00000001), NodeAddr(), NodeAddr(0x00000002)};
  char pbuf[64];
  const uint32_t plen = encodeExeTMPhase(pbuf, uid, 0, 2, failed, 3, servers);
  EXPECT_EQ(plen, sgmExeTMPhaseSize(2, 3));
  EXPECT_EQ(plen, 40u);
  EXPECT_EQ(memcmp(pbuf, &uid, 8), 0);
  SgmExeTMPhaseRec ph;
  ASSERT_EQ(decodeExeTMPhase(pbuf + 8, plen - 8, false, &ph), E_OK);
  EXPECT_EQ(ph.phase, 0);
  ASSERT_EQ(ph.nNodes, 2u);
  ASSERT_EQ(ph.nServers, 3u);
  EXPECT_EQ(sgmPhaseNode(ph, 1, nullptr), failed[1]);
  EXPECT_EQ(sgmPhaseServer(ph, 1, nullptr), NodeAddr()) << "an empty slot stays empty";
  EXPECT_EQ(sgmPhaseServer(ph, 2, nullptr), servers[2]);
  EXPECT_EQ(decodeExeTMPhase(pbuf + 8, plen - 9, false, &ph), E_INVAL) << "one byte short";

  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);
  a.sin_addr.s_addr = htonl(0x7F000001);
  char sbuf[64];
  const uint32_t slen = encodeDispStatus(sbuf, 99, a, 1, "fs1");
  EXPECT_EQ(slen, sgmDispStatusSize("fs1"));
  EXPECT_EQ(slen, 28u);
  SgmDispStatusRec st;
  ASSERT_EQ(decodeDispStatus(sbuf, slen, false, &st), E_OK);
  EXPECT_EQ(st.toolPid, 99);
  EXPECT_EQ(st.toolAddr.sin_port, htons(40000));
  EXPECT_EQ(st.toolAddr.sin_addr.s_addr, htonl(0x7F000001));
  EXPECT_EQ(st.flag, 1u);
  EXPECT_STREQ(st.nameP, "fs1");
}

}  // namespace
