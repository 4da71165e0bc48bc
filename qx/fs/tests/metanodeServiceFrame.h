// Requests through node messaging to this node's service 7 (the network
// double plays the senders), for the tests of the metanode service's
// frame and handlers.
#ifndef QX_FS_TESTS_METANODESERVICEFRAME_H
#define QX_FS_TESTS_METANODESERVICEFRAME_H

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/MNodeMgr.h"

class MetanodeServiceFrame : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    // The tests' own service 7 gives way to the metanode service.
    ASSERT_EQ(MNodeMgr::Init(), E_OK);
  }
  // The last message node `from` got: the answer to its request.
  SentMsg answer(NodeAddr from)
  {
    std::vector<SentMsg> v = link.sentTo(from);
    EXPECT_FALSE(v.empty());
    return v.empty() ? SentMsg{} : v.back();
  }
  // The error of an error reply's 4 bytes (-1 for other data).
  static Errno code(const SentMsg &m)
  {
    Errno e = -1;
    if (m.data.size() == 4)
      memcpy(&e, m.data.data(), 4);
    return e;
  }
};

#endif
