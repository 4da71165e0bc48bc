// The parallel check's message service as the daemon registers it: four
// types under their names, and every record that is malformed, comes from
// outside the cluster, names another node as the manager or reaches a node
// where no check runs refused with an error before anything changes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>

#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/pfsck/PfsckMsg.h"
#include "qx/pfsck/PfsckService.h"

namespace {

class PfsckServiceTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(qxcInitialize(), E_OK);
      ASSERT_EQ(pfsckInitMH(), E_OK);
      registered = true;
    }
    t.addSelf();
    t.add({1, "10.0.0.2", "nodeA", 2});
  }

  // What the daemon's dispatch makes of a message of `type` with `data`
  // from `sender`: the handler's result, or the dispatch's refusal.
  Errno dispatch(int type, std::string data, NodeAddr sender)
  {
    return dispatchServiceMsg(t.cc, PfsckService, PfsckVersion, type, std::move(data), sender);
  }

  TestCluster t;
};

template <typename T>
std::string bytes(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

pfsckStartMsg start(int32_t mgr)
{
  pfsckStartMsg m;
  memset(&m, 0, sizeof m);
  m.phase = PfsckPhaseBlocks;
  m.mgrNode = mgr;
  m.highRegion = 3;
  m.nThreads = 2;
  m.nInodesPerStep = 512;
  return m;
}

DiskUID unknownFs()
{
  DiskUID uid;
  memset(&uid, 0x5A, sizeof uid);
  return uid;
}

TEST_F(PfsckServiceTest, EveryTypeIsRegisteredUnderItsName)
{
  const char *names[PfsckNMsgTypes] = {"PFSCK_START", "PFSCK_GETSTEP", "PFSCK_WORKINFO", "PFSCK_STOP"};
  for (int type = 0; type < PfsckNMsgTypes; type++)
  {
    EXPECT_STREQ(services->msgName(PfsckService, type), names[type]) << type;
    EXPECT_EQ(services->getFlags(PfsckService, type), 0u) << type;
  }
  EXPECT_EQ(pfsckMsgTable()[PFSCK_START].handler, pfsckStartMH);
  EXPECT_EQ(dispatch(PfsckNMsgTypes, bytes(unknownFs()), NodeAddr(1)), E_BAD_MSG_TYPE);
}

TEST_F(PfsckServiceTest, EachMessageIsRefusedWithoutTrustingItsRecordOrSender)
{
  const NodeAddr member(1), stranger(7);
  pfsckStepMsg step;
  memset(&step, 0, sizeof step);
  step.sgID = unknownFs();
  step.phase = PfsckPhaseBlocks;
  step.step = -1;
  step.startInode = step.endInode = -1;
  pfsckStepMsg stepInodes = step;
  stepInodes.startInode = 5;
  pfsckWorkInfoMsg info;
  memset(&info, 0, sizeof info);
  info.sgID = unknownFs();
  info.msgType = PfsckAskToSend;
  pfsckWorkInfoMsg part = info;
  part.msgType = PfsckPart;
  part.phase = PfsckPhaseBlocks;
  part.statsLength = 112;
  part.statsOffset = 0;
  pfsckWorkInfoMsg badKind = info;
  badKind.msgType = 9;
  const struct
  {
    const char *what;
    int type;
    std::string data;
    NodeAddr from;
  } cases[] = {
      {"start without data", PFSCK_START, "", member},
      {"start without a NUL", PFSCK_START, std::string("fs1"), member},
      {"start cut short", PFSCK_START, std::string("fs1", 4) + bytes(start(1)).substr(0, 20), member},
      {"start naming another node as the manager", PFSCK_START, std::string("fs1", 4) + bytes(start(0)), member},
      {"start from a stranger", PFSCK_START, std::string("fs1", 4) + bytes(start(7)), stranger},
      {"start of phase 2 with an export", PFSCK_START, std::string("fs1", 4) + bytes(start(1)) + "xx", member},
      {"step request cut short", PFSCK_GETSTEP, bytes(step).substr(0, 40), member},
      {"step request without a step but with inodes", PFSCK_GETSTEP, bytes(stepInodes), member},
      {"step request from a stranger", PFSCK_GETSTEP, bytes(step), stranger},
      {"work info cut short", PFSCK_WORKINFO, bytes(info).substr(0, 95), member},
      {"work info of no kind", PFSCK_WORKINFO, bytes(badKind), member},
      {"a part whose statistics lie past the data", PFSCK_WORKINFO, bytes(part) + std::string(100, '\0'), member},
      {"work info from a stranger", PFSCK_WORKINFO, bytes(info), stranger},
      {"stop cut short", PFSCK_STOP, "abc", member},
      {"stop from a stranger", PFSCK_STOP, bytes(unknownFs()), stranger},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dispatch(c.type, c.data, c.from), E_INVAL) << c.what;
  // Well formed, from a member, for a file system that is not here: the
  // lookup's answer, and nothing runs.
  for (int type : {PFSCK_GETSTEP, PFSCK_WORKINFO, PFSCK_STOP})
  {
    const std::string data = type == PFSCK_GETSTEP ? bytes(step) : type == PFSCK_WORKINFO ? bytes(info)
                                                                                         : bytes(unknownFs());
    EXPECT_NE(dispatch(type, data, member), E_OK) << type;
  }
}

}  // namespace
