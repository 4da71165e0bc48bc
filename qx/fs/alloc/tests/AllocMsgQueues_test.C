// The online check's allocation message service as the daemon registers
// it at start: nine types under their names, "queryBeingCreated" served by
// the inode allocation map's handler, types 0, 1 and 5 refused with 19,
// and every record that is malformed or comes from outside the cluster
// refused with 22 before anything else.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <utility>

#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloci/SGInodeMap.h"

namespace {

class AllocMsgQueuesService : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(qxcInitialize(), E_OK);
      ASSERT_EQ(AllocMsgQueues::init(), E_OK);
      registered = true;
    }
    t.addSelf();
    t.add({1, "10.0.0.2", "nodeA", 2});
  }

  // What the daemon's dispatch makes of a message of `type` with `data`
  // from `sender`: the handler's result, or the dispatch's refusal.
  Errno dispatch(int type, std::string data, NodeAddr sender)
  {
    return dispatchServiceMsg(t.cc, OnlineAllocService, OnlineAllocVersion, type, std::move(data), sender);
  }

  TestCluster t;
};

std::string uid()
{
  return std::string("\x0A\x0B\x0C\x0D\x01\x02\x03\x04", 8);
}

std::string words(std::initializer_list<uint32_t> ws)
{
  std::string s;
  for (uint32_t w : ws)
    s.append(reinterpret_cast<const char *>(&w), sizeof w);
  return s;
}

TEST_F(AllocMsgQueuesService, EveryTypeIsRegisteredUnderItsName)
{
  const char *names[OnlineAllocNMsgTypes] = {"FSCKMsgQueryMem",  "FSCKMsgAllocBitmap", "FSCKMsgStartMsg",
                                             "FSCKMsgEndMsg",    "FSCKMsgTerminate",   "FSCKMsgDoneInode",
                                             "FSCKMsgAllocMsgs", "FSCKDoFakeSync",     "queryBeingCreated"};
  for (int type = 0; type < OnlineAllocNMsgTypes; type++)
  {
    EXPECT_STREQ(services->msgName(OnlineAllocService, type), names[type]) << type;
    EXPECT_EQ(services->getFlags(OnlineAllocService, type), 0u) << type;
  }
  EXPECT_EQ(AllocMsgQueues::msgTable()[queryBeingCreated].handler, FixIntransitMH);
  EXPECT_EQ(dispatch(OnlineAllocNMsgTypes, uid(), NodeAddr(1)), E_BAD_MSG_TYPE);
}

TEST_F(AllocMsgQueuesService, EachMessageIsAnsweredWithoutTrustingItsRecordOrSender)
{
  const Errno notSupported = KovaErrno(ENOSYS);
  const NodeAddr member(1), stranger(7);
  const std::string part = words({2, 9, 1, 0});
  const struct
  {
    const char *what;
    int type;
    std::string data;
    NodeAddr from;
    Errno result;
  } cases[] = {
    {"query of memory", FSCKMsgQueryMem, uid(), member, 19},
    {"allocation bitmap", FSCKMsgAllocBitmap, uid(), member, 19},
    {"done inode", FSCKMsgDoneInode, "", member, 19},
    {"start, short", FSCKMsgStartMsg, uid(), member, E_INVAL},
    {"start, a part missing", FSCKMsgStartMsg, uid() + words({2}) + part, member, E_INVAL},
    {"start from a stranger", FSCKMsgStartMsg, uid() + words({1}) + part, stranger, E_INVAL},
    {"start", FSCKMsgStartMsg, uid() + words({1}) + part, member, notSupported},
    {"end, short", FSCKMsgEndMsg, "abc", member, E_INVAL},
    {"end without data", FSCKMsgEndMsg, "", member, E_INVAL},
    {"end", FSCKMsgEndMsg, uid(), member, notSupported},
    {"terminate, short", FSCKMsgTerminate, uid(), member, E_INVAL},
    {"terminate from a stranger", FSCKMsgTerminate, uid() + words({0}), stranger, E_INVAL},
    {"terminate", FSCKMsgTerminate, uid() + words({0}), member, notSupported},
    {"reports, one more than sent", FSCKMsgAllocMsgs, uid() + words({2, 0}) + std::string(16, 'r'), member,
     E_INVAL},
    {"reports", FSCKMsgAllocMsgs, uid() + words({1, 0}) + std::string(16, 'r'), member, notSupported},
    {"fake sync from a stranger", FSCKDoFakeSync, uid(), stranger, E_INVAL},
    {"fake sync", FSCKDoFakeSync, uid(), member, notSupported},
    {"query being created, short", queryBeingCreated, uid(), member, E_INVAL},
    {"query being created from a stranger", queryBeingCreated, uid() + std::string(8, '\0'), stranger, E_INVAL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dispatch(c.type, c.data, c.from), c.result) << c.what;
}

}  // namespace
