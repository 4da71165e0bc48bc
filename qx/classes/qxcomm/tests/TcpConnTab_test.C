// The connection table's entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include "qx/classes/qxcomm/TcpConnTab.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

namespace {

using ConnTabTest = QxcTest;

// This node never has a connection to itself: the table refuses to make
// one (a connect message naming this node never gets one either), so no
// broken entry of this node can have it report itself.  Other nodes get
// theirs.
TEST_F(ConnTabTest, NoEntryForThisNode)
{
  Errno e = E_OK;
  TcpConnTab tab(&e);
  ASSERT_EQ(e, E_OK);
  TcpConn *c = nullptr;
  NodeAddr a = cc->myAddr;
  EXPECT_EQ(tab.acquireConn(cc, &a, true, &c), E_INVAL);
  EXPECT_EQ(tab.acquireConn(cc, &a, false, &c), E_NOENT);
  a = B;
  ASSERT_EQ(tab.acquireConn(cc, &a, true, &c), E_OK);
  EXPECT_EQ(c->naddr, B);
  c->mutex.release();
  int n = 0;
  tab.forEach([&](TcpConn *) { n++; });
  EXPECT_EQ(n, 1);
  close(tab.listenSock);
}

}  // namespace
