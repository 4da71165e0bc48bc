// The node address of a received session locator in this node's numbering.
#include <gtest/gtest.h>
#include <stdint.h>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/dmapi/dmSetci.h"

namespace {

TEST(DmSetci, ReplacesOnlyTheClusterOfOrdinaryAddresses)
{
  NodeChar nc{902, 32, 1, 1, 3};
  struct Case
  {
    uint32_t in, want;
  } cases[] = {
      {0xFF800000, 0xFF800000},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0x01000005, 0x03000005},
      {0x00ABCDEF, 0x03ABCDEF},
  };
  for (const Case &c : cases)
  {
    dmSessionLocator loc{};
    loc.node = c.in;
    dmSetci(loc, &nc);
    EXPECT_EQ(loc.node, c.want) << std::hex << c.in;
    dmSessionLocatorAndInfo li{};
    li.node = c.in;
    dmSetci(li, &nc);
    EXPECT_EQ(li.node, c.want) << std::hex << c.in;
  }
}

}  // namespace
