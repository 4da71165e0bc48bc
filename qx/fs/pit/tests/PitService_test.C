// The traversal's message service as the daemon registers it: four types
// under their names without handler flags, every malformed record or
// message from outside the cluster refused with 22, and a well-formed
// message for a file system that is not here answered by the lookup
// without anything starting.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>

#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/fs/pit/PitService.h"

namespace {

class PitServiceTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(qxcInitialize(), E_OK);
      ASSERT_EQ(PIT_init(), E_OK);
      registered = true;
    }
    t.addSelf();
    t.add({1, "10.0.0.2", "nodeA", 2});
  }

  Errno dispatch(int type, std::string data, NodeAddr sender)
  {
    return dispatchServiceMsg(t.cc, PitService, PitVersion, type, std::move(data), sender);
  }

  TestCluster t;
};

template <typename T>
std::string bytes(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

DiskUID unknownFs()
{
  DiskUID uid;
  memset(&uid, 0x5A, sizeof uid);
  return uid;
}

std::string start(int32_t nPools, const std::string &name, int32_t flags = 0x4000)
{
  PitStartRec rec{HiResTime(1, 2), PitForRestripe, flags, 1, 2, 0xFFFFFFFFu, 0};
  std::string m = bytes(rec) + bytes(nPools);
  for (int32_t i = 0; i < nPools && i < 20; i++)
    m += bytes(i);
  return m + bytes(int32_t{0}) + name + std::string(1, '\0');
}

TEST_F(PitServiceTest, EveryTypeIsRegisteredUnderItsNameWithoutFlags)
{
  const char *names[PitNMsgTypes] = {"PIT_Start", "PIT_GetInodes", "PIT_ReportIOError", "PIT_Stop"};
  for (int type = 0; type < PitNMsgTypes; type++)
  {
    EXPECT_STREQ(services->msgName(PitService, type), names[type]) << type;
    EXPECT_EQ(services->getFlags(PitService, type), 0u) << type;
  }
  EXPECT_EQ(pitMsgTable()[PIT_Start].handler, PIT_StartMH);
  EXPECT_EQ(pitMsgTable()[PIT_GetInodes].handler, PIT_GetWorkMH);
  EXPECT_EQ(pitMsgTable()[PIT_ReportIOError].handler, PIT_ReportIOErrorMH);
  EXPECT_EQ(pitMsgTable()[PIT_Stop].handler, PIT_StopMH);
}

TEST_F(PitServiceTest, EachMessageIsRefusedWithoutTrustingItsRecordOrSender)
{
  const NodeAddr member(1), stranger(7);
  PitWorkRequest req{};
  req.sgUid = unknownFs();
  req.units = 2;
  req.returned = req.completed = pitToWire(PitWorkItem::empty());
  PitStopRec stop{unknownFs(), HiResTime(1, 2), E_IO, 0};
  std::string packetStart = start(0, "fs1", PitFileIdRun);
  const int32_t tooMany = 257;
  packetStart += bytes(tooMany) + bytes(int32_t{0}) + std::string(257 * sizeof(FiduRange), '\0');
  const struct
  {
    const char *what;
    int type;
    std::string data;
    NodeAddr from;
  } cases[] = {
      {"start without data", PIT_Start, "", member},
      {"start of 40 bytes", PIT_Start, start(0, "f").substr(0, 40), member},
      {"start with a pool count beyond the message", PIT_Start, start(30, "fs1").substr(0, 60), member},
      {"start with nine pools", PIT_Start, start(9, "fs1"), member},
      {"start from a stranger", PIT_Start, start(1, "fs1"), stranger},
      {"start with a packet of 257 entries", PIT_Start, packetStart, member},
      {"start with a packet cut short", PIT_Start, packetStart.substr(0, packetStart.size() - 1), member},
      {"request cut short", PIT_GetInodes, bytes(req).substr(0, 135), member},
      {"stop cut short", PIT_Stop, bytes(stop).substr(0, 23), member},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dispatch(c.type, c.data, c.from), E_INVAL) << c.what;
  // Well formed, for a file system that is not here: the lookup's error.
  EXPECT_NE(dispatch(PIT_Start, start(1, "nosuchfs"), member), E_OK);
  EXPECT_NE(dispatch(PIT_GetInodes, bytes(req), member), E_OK);
  EXPECT_NE(dispatch(PIT_Stop, bytes(stop), member), E_OK);
}

}  // namespace
