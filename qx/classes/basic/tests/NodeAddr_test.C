#include "qx/classes/basic/NodeAddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/basic/clusterConfigStandIn.h"

namespace {

std::string str(NodeAddr a)
{
  char buf[IPADDR_STRLEN];
  return a.tostring(buf);
}

NodeAddr addr(uint32_t v)
{
  return NodeAddr(static_cast<int32_t>(v));
}

// Cluster 0 registered with node 2 at 10.1.2.3, node 7 with no known
// address and provisional node 3 at 10.9.9.9.
class NodeAddrTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    cc = std::make_unique<ClusterConfiguration>();
    node2.iaddr = IpAddr(inet_addr("10.1.2.3"));
    node7.iaddr = IpAddr();
    prov3.iaddr = IpAddr(inet_addr("10.9.9.9"));
    cc->nodeSlots[2] = &node2;
    cc->nodeSlots[7] = &node7;
    cc->provNodeSlots[3] = &prov3;
    clusterTableStandIn[0] = cc.get();
  }
  void TearDown() override { clusterTableStandIn[0] = nullptr; }

  std::unique_ptr<ClusterConfiguration> cc;
  NodeInfo node2, node7, prov3;
};

TEST(NodeAddr, Fields)
{
  NodeAddr a = addr(0x01010005);
  EXPECT_EQ(a.getClusterIdx(), 1);
  EXPECT_EQ(a.getNodePart(), 0x010005u);
  EXPECT_TRUE(a.isProvisional());
  EXPECT_FALSE(a.isReserved());
  EXPECT_FALSE(addr(0xFF7FFFFF).isReserved());
  EXPECT_TRUE(addr(0xFF800000).isReserved());
  EXPECT_TRUE(NodeAddr().isReserved());
  EXPECT_EQ(NodeAddr(), addr(0xFFFFFFFF));
  EXPECT_NE(addr(5), addr(6));
  NodeIncarnation empty;
  EXPECT_EQ(empty.addr, NodeAddr());
  EXPECT_EQ(empty.incarnation, 0u);
}

TEST_F(NodeAddrTest, PrintedForms)
{
  struct Case
  {
    uint32_t value;
    const char *printed;
  } cases[] = {
    {0x00000002, "10.1.2.3"},        // known node with an address
    {0x00010003, "10.9.9.9"},        // provisional node with an address
    {0x00000007, "<0:7>"},           // known node, address not known
    {0x00000005, "<0:5>"},           // no record
    {0x00010004, "<0:65540>"},       // provisional, no record
    {0x01000005, "<1:5>"},           // cluster not known
    {0x00001002, "<0:4098>"},        // node index beyond the table
    {0xFFFFFFFF, "<255:-1>"},        // reserved values print whole
    {0xFF800000, "<255:-8388608>"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(str(addr(c.value)), c.printed) << std::hex << c.value;

  // A provisional node of cluster 0 whose record is missing.
  cc->provNodeSlots[3] = nullptr;
  EXPECT_EQ(str(addr(0x00010003)), "<0:65539>");
}

TEST_F(NodeAddrTest, RecordLookup)
{
  EXPECT_EQ(cc->addr2NodeInfo(addr(0x00000002)), &node2);
  EXPECT_EQ(cc->addr2NodeInfo(addr(0x00010003)), &prov3);
  EXPECT_EQ(cc->addr2NodeInfo(addr(0x00000003)), nullptr);  // ordinary table
  EXPECT_EQ(cc->addr2NodeInfo(addr(0x00001000)), nullptr);  // 4096
  EXPECT_EQ(cc->addr2NodeInfo(addr(0x00011000)), nullptr);  // provisional 4096
  EXPECT_EQ(cc->addr2NodeInfo(addr(0xFFFFFFFF)), nullptr);
  EXPECT_EQ(cc->addr2NodeInfo(addr(0xFF800000)), nullptr);

  EXPECT_EQ(addr(0x00000002).toIpAddr(), IpAddr(inet_addr("10.1.2.3")));
  EXPECT_TRUE(addr(0x00000005).toIpAddr().isNone());
  EXPECT_TRUE(addr(0x02000002).toIpAddr().isNone());
}

TEST_F(NodeAddrTest, RecordOfAnotherClusterIsAnAssertion)
{
  EXPECT_DEATH(cc->addr2NodeInfo(addr(0x01000002)),
               "addr.isReserved\\(\\) \\|\\| addr.getClusterIdx\\(\\) == clusterIdx");
}

TEST_F(NodeAddrTest, Parse)
{
  NodeAddr a = addr(0x00000009);
  EXPECT_EQ(a.parse(cc.get(), " 10.1.2.3"), E_OK);
  EXPECT_EQ(a, addr(0x00000002));

  NodeAddr b = addr(0x00000009);
  EXPECT_EQ(b.parse(nullptr, "10.1.2.3"), E_NOTREADY);
  EXPECT_EQ(b.parse(nullptr, "10.1.2.300"), E_INVAL);
  EXPECT_EQ(b.parse(cc.get(), "10.4.4.4"), E_NOENT);
  EXPECT_EQ(b.parse(cc.get(), ""), E_INVAL);
  EXPECT_EQ(b, addr(0x00000009));
}

}  // namespace
