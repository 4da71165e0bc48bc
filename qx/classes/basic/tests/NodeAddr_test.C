#include "qx/classes/basic/NodeAddr.h"

#include <gtest/gtest.h>

#include "qx/classes/basic/NodeIncarnation.h"

namespace {

NodeAddr addr(uint32_t v)
{
  return NodeAddr(static_cast<int32_t>(v));
}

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

}  // namespace
