// The ICMP pinger: the echo request's bytes, which answers count, and a
// real pinger against this host's loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>

#include "qx/cfgmgr/Pinger.h"
#include "tests/support/Eventually.h"

namespace {

TEST(PingerTest, EchoRequestAndAnswers)
{
  uint8_t pkt[ECHO_REQUEST_LEN];
  buildEchoRequest(pkt, 0x1234, 7);
  EXPECT_EQ(pkt[0], 8);
  EXPECT_EQ(pkt[1], 0);
  uint16_t id, seq;
  memcpy(&id, pkt + 4, 2);
  memcpy(&seq, pkt + 6, 2);
  EXPECT_EQ(id, 0x1234);
  EXPECT_EQ(seq, 7);
  for (int i = 8; i < ECHO_REQUEST_LEN; i++)
    EXPECT_EQ(pkt[i], 0);
  // A correct checksum sums the whole packet to 0.
  EXPECT_EQ(in_cksum(pkt, ECHO_REQUEST_LEN), 0);
  // RFC 1071's example, odd length included.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(in_cksum(rfc, 8), static_cast<uint16_t>(~htons(0xddf2) & 0xFFFF));
  const uint8_t odd[] = {0x01};
  EXPECT_EQ(in_cksum(odd, 1), static_cast<uint16_t>(~0x0001 & 0xFFFF));

  // Echo and timestamp replies and the like answer; unreachables do not.
  for (int t : {0, 8, 9, 10, 13, 14, 15, 16, 17, 18})
    EXPECT_TRUE(icmpTypeAnswers(t)) << t;
  for (int t : {3, 4, 5, 11, 12})
    EXPECT_FALSE(icmpTypeAnswers(t)) << t;
  // The type follows the IP header of the length its nibble gives.
  uint8_t ip[28 + 4] = {0x45};
  ip[20] = 14;
  EXPECT_EQ(icmpTypeOf(ip, 28), 14);
  EXPECT_EQ(icmpTypeOf(ip, 27), -1);
  ip[0] = 0x46;  // 24-byte header with options
  ip[24] = 0;
  EXPECT_EQ(icmpTypeOf(ip, 32), 0);
  EXPECT_EQ(icmpTypeOf(ip, 31), -1);
}

TEST(PingerTest, LoopbackAnswers)
{
  Errno err = E_OK;
  Pinger p(&err);
  ASSERT_EQ(err, E_OK) << "a raw ICMP socket needs root";
  IpAddr lo(inet_addr("127.0.0.1")), other(inet_addr("127.0.0.2"));
  // Never pinged: not pending.
  EXPECT_EQ(p.receive(other), 1);
  // Pinged twice before an answer: pending once; one answer clears it.
  EXPECT_EQ(p.send(lo), 0);
  EXPECT_EQ(p.send(lo), 0);
  EXPECT_TRUE(eventually([&] { return p.receive(lo) == 1; }, std::chrono::milliseconds(10000)));
  // Cancelled: not pending.
  p.cancel(lo);
  EXPECT_EQ(p.receive(lo), 1);
}

}  // namespace
