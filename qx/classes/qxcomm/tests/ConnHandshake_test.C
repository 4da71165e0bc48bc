// The connect message and reply: their bytes, the parsing of what a peer
// sends (never trusted), the version rules and the answers.
#include "qx/classes/qxcomm/ConnHandshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
  std::string s;
  char b[12];
  for (size_t i = 0; i < n; i += 4)
  {
    snprintf(b, sizeof(b), "%s%08X", i ? " " : "", LoadBe32(p + i));
    s += b;
  }
  return s;
}

TEST(ConnHandshakeTest, RefusalReplyBytes)
{
  uint8_t buf[64];
  ConnReplyParams p;
  p.answer = ConnReply::VersionIncompatible;
  p.attach = ConnReplyRangeOnly;
  size_t n = connEncodeReply(p, buf, sizeof(buf));
  ASSERT_EQ(n, 36u);
  EXPECT_EQ(hex(buf, n), "F3689038 00000003 00000386 00000010 00000000 00000005 00000000 0001869F 00000385");
  p.attach = ConnReplyNone;
  EXPECT_EQ(connEncodeReply(p, buf, sizeof(buf)), 20u);
  EXPECT_EQ(connEncodeReply(p, buf, 19), 0u);
}

TEST(ConnHandshakeTest, MessageRoundTrip)
{
  ConnMsgParams p;
  p.sender = IpAddr(inet_addr("10.77.0.1"));
  p.receiver = IpAddr(inet_addr("10.77.0.2"));
  p.flags = CONN_ATTR_CROSS_CLUSTER;
  p.groupId = 0x0102030405060708ull;
  p.incarnation = 1234567;
  p.clusterName = "kova1.example";
  p.kind = CONN_KIND_REPOSITORY;
  uint8_t buf[256];
  size_t n = connEncodeMsg(p, buf, sizeof(buf));
  ASSERT_EQ(n, 28u + 72 + (13 + 9) + 16 + 12);
  EXPECT_EQ(hex(buf, 28).substr(0, 8), "F3689038");
  EXPECT_EQ(memcmp(buf + 4, &p.sender, 4), 0);  // addresses in network order
  ConnMsg m;
  ASSERT_EQ(connParseMsg(buf, &m), E_OK);
  EXPECT_EQ(m.version.get(), 902u);
  EXPECT_EQ(m.lowVersion.get(), 901u);
  EXPECT_EQ(m.firstAttachSize.get(), 72u);
  ConnAttachments a;
  ASSERT_EQ(connParseAttachments(buf + 28, n - 28, m.firstAttachSize.get(), &a), E_OK);
  EXPECT_TRUE(a.haveAttrs);
  EXPECT_EQ(a.flags, CONN_ATTR_CROSS_CLUSTER);
  EXPECT_EQ(a.features, CONN_FEATURE_WORD);
  EXPECT_EQ(a.groupId, p.groupId);
  EXPECT_EQ(a.incarnation, 1234567u);
  EXPECT_STREQ(a.clusterName, "kova1.example");
  EXPECT_EQ(a.highest, 99999);
  EXPECT_EQ(a.lowest, 901);
  EXPECT_EQ(a.kind, CONN_KIND_REPOSITORY);
  // A known cluster id sends no name.
  p.clusterId = 77;
  EXPECT_EQ(connEncodeMsg(p, buf, sizeof(buf)), 28u + 72 + 16 + 12);
  EXPECT_EQ(connEncodeMsg(p, buf, 100), 0u);
}

TEST(ConnHandshakeTest, BadInputFromPeers)
{
  uint8_t buf[64] = {};
  ConnMsg m;
  StoreBe32(buf, 0x12345678);
  EXPECT_EQ(connParseMsg(buf, &m), E_BADMSG);
  StoreBe32(buf, CONN_MAGIC);
  for (uint32_t size : {0x80000000u, 0x1000001u, 4u})
  {
    StoreBe32(buf + 20, size);
    EXPECT_EQ(connParseMsg(buf, &m), E_BADMSG) << size;
  }
  StoreBe32(buf + 20, 0x1000000u);
  EXPECT_EQ(connParseMsg(buf, &m), E_OK);

  // Attachments: short ones of known types, bad next sizes, chains that
  // do not end where the bytes end.
  struct Case
  {
    uint32_t type, size, next;
    size_t len;
    Errno want;
  } cases[] = {
      {ConnAttachAttributes, 71, 0, 71, E_BADMSG},
      {ConnAttachVersionRange, 12, 0, 12, E_BADMSG},
      {ConnAttachConnKind, 8, 0, 8, E_BADMSG},
      {ConnAttachAuth, 12, 0, 12, E_BADMSG},
      {ConnAttachClusterName, 8, 0, 8, E_BADMSG},
      {ConnAttachVersionRange, 16, 0xFFFFFFF0u, 16, E_BADMSG},
      {ConnAttachVersionRange, 16, 16, 16, E_BADMSG},  // next one missing
      {ConnAttachVersionRange, 16, 0, 20, E_BADMSG},   // bytes left over
      {ConnAttachVersionRange, 16, 0, 12, E_BADMSG},   // cut short
      {99, 24, 0, 24, E_OK},                            // unknown: skipped
  };
  for (const Case &c : cases)
  {
    uint8_t a[64] = {};
    StoreBe32(a, c.type);
    StoreBe32(a + 4, c.next);
    ConnAttachments out;
    EXPECT_EQ(connParseAttachments(a, c.len, c.size, &out), c.want) << c.type << "/" << c.size;
  }
  // Texts are cut at their attachment's last byte.
  uint8_t t[16];
  memset(t, 'x', sizeof(t));
  StoreBe32(t, ConnAttachClusterName);
  StoreBe32(t + 4, 0);
  ConnAttachments out;
  ASSERT_EQ(connParseAttachments(t, 12, 12, &out), E_OK);
  EXPECT_STREQ(out.clusterName, "xxx");
  EXPECT_EQ(t[12], 'x');  // nothing past the attachment touched
}

TEST(ConnHandshakeTest, VersionRules)
{
  struct Case
  {
    int version, lowest, highest, kind, want;
  } cases[] = {
      {902, 901, 99999, 0, 0},   {901, 901, 0, 0, 0},  {901, 901, 901, 0, 3},
      {902, 903, 99999, 0, 3},   {900, 901, 99999, 0, 3}, {100000, 901, 0, 0, 3},
      {5, 0, 0, CONN_KIND_ANY_VERSION, 0}, {5, 0, 0, CONN_KIND_REPOSITORY, 3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(connCheckVersions(c.version, c.lowest, c.highest, c.kind), c.want) << c.version;
}

TEST(ConnHandshakeTest, AnswersOfBothSides)
{
  EXPECT_EQ(connAnswerErrno(ConnReply::BadReceiverAddr), 694);
  EXPECT_EQ(connAnswerErrno(ConnReply::NotInNodeList), 717);
  EXPECT_EQ(connAnswerErrno(ConnReply::CrossedConnections), E_TIMEDOUT);
  EXPECT_EQ(connAnswerErrno(ConnReply::InfoChanging), 732);
  EXPECT_EQ(connAnswerErrno(10), E_INVAL);
  EXPECT_EQ(connAnswerErrno(40), E_INVAL);
  for (Errno e : {694, 717, 673, 720, 703, 726})
    EXPECT_EQ(connFinalErrno(e), 693);
  EXPECT_EQ(connFinalErrno(698), 698);
  EXPECT_STREQ(connAnswerReason(3), "daemon versions were not compatible");
  EXPECT_EQ(connAnswerReason(5), nullptr);
  EXPECT_EQ(connAnswerServerErrno(3), 120);
  EXPECT_EQ(connAnswerServerErrno(4), 55);
  EXPECT_EQ(connAnswerServerErrno(6), 46);
}

TEST(ConnHandshakeTest, FeatureWord)
{
  NodeChar nc = connDecodeFeatures(CONN_FEATURE_WORD, 902);
  EXPECT_EQ(nc.daemonVersion, 902);
  EXPECT_EQ(nc.features, 32);
  EXPECT_EQ(nc.isLinux, 1);
  EXPECT_EQ(nc.otherByteOrder, HostIsBigEndian ? 1 : 0);
  nc = connDecodeFeatures(CONN_FEATURE_WORD | CONN_FEATURE_VORIX | CONN_FEATURE_BIG_ENDIAN, 901);
  EXPECT_EQ(nc.isLinux, 0);
  EXPECT_EQ(nc.otherByteOrder, HostIsBigEndian ? 0 : 1);
  nc = connDecodeFeatures(0, 902);  // absent: the defaults
  EXPECT_EQ(nc.daemonVersion, 0);
  EXPECT_EQ(nc.features, 32);
  EXPECT_EQ(nc.isLinux, 1);
}

} // namespace
