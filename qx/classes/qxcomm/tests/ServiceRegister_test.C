// The registry of services: names, classes, flags, dispatch and the
// programming errors of registration.
#include "qx/classes/qxcomm/ServiceRegister.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qx/tasking/Thread.h"

namespace {

Errno answer(RpcContext *, char *dataP)
{
  return dataP != nullptr ? 40 + *dataP : 40;
}

std::vector<QxcMsgDesc> table(int n, uint32_t flags = 0)
{
  static const char *const names[] = {"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7"};
  std::vector<QxcMsgDesc> t;
  for (int i = 0; i < n; i++)
    t.push_back({answer, i < 8 ? names[i] : "T", flags});
  return t;
}

class ServiceRegisterTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    saved = services;
    services = &reg;
    five = table(5);
    five[2].flags = 0x1;
    five[3].flags = 0x4;
    five[4].handler = nullptr;
    ASSERT_EQ(qxcRegisterService(3, 1, 5, five.data()), E_OK);
  }
  void TearDown() override { services = saved; }

  // Dispatch of a message of (service, version, type): the dispatch result
  // and the handler's.
  std::pair<Errno, Errno> dispatch(int service, int version, int type, char *dataP = nullptr, uint32_t len = 0)
  {
    QxcMsgHeader h = {};
    h.service = static_cast<uint16_t>(service);
    h.version = static_cast<uint16_t>(version);
    h.msg_type = static_cast<uint8_t>(type);
    h.msg_len = len;
    RpcContext ctx = {};
    ctx.msgP = &h;
    Errno err = -1;
    Errno e = reg.handleMsg(&ctx, dataP, &err);
    return {e, err};
  }
  int classOf(int service, int type)
  {
    QxcMsgHeader h = {};
    h.service = static_cast<uint16_t>(service);
    h.msg_type = static_cast<uint8_t>(type);
    return qxcClassify(&h);
  }

  ServiceRegister reg;
  ServiceRegister *saved = nullptr;
  std::vector<QxcMsgDesc> five;
};

TEST_F(ServiceRegisterTest, NamesOfMessages)
{
  struct Case
  {
    int service, type;
    const char *name;
  } cases[] = {
    {3, 1, "T1"},
    {3, 5, "unknown message"},  // the type count
    {3, 250, "unknown message"},
    {3, 249, "unknown message"},
    {3, 252, "getData"},
    {9, 253, "handlerError"},  // named alike for any service
    {20, 254, "internalError"},
    {3, 255, "reply"},
    {20, 0, "unknown service"},
    {4, 0, "unknown service"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(qxcMsgName(c.service, c.type), c.name) << c.service << "," << c.type;
  char buf[ThreadNameBufLen];
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + qxcMsgCode(3, 1), buf), "Msg handler T1");
}

TEST_F(ServiceRegisterTest, ClassesAndFlags)
{
  struct Case
  {
    int service, type, cls;
  } classes[] = {
    {3, 0, 3}, {3, 4, 7}, {3, 252, 1}, {3, 253, 2}, {0, 255, 2}, {3, 40, 0}, {20, 1, 0}, {0, 4, 0},
  };
  for (const Case &c : classes)
    EXPECT_EQ(classOf(c.service, c.type), c.cls) << c.service << "," << c.type;
  EXPECT_EQ(reg.lastclass, 8);

  struct Flags
  {
    int type;
    uint32_t flags;
  } flags[] = {{0, 0}, {2, 1}, {3, 4}, {252, 0}, {253, 5}, {254, 5}, {255, 5}, {40, 0}, {250, 0}};
  for (const Flags &f : flags)
    EXPECT_EQ(qxcGetMsgHandlerFlags(3, f.type), f.flags) << f.type;
  EXPECT_DEATH(qxcGetMsgHandlerFlags(20, 0), "service_no < MAX_SERVICES");
}

TEST_F(ServiceRegisterTest, Dispatch)
{
  using P = std::pair<Errno, Errno>;
  char d = 2;
  EXPECT_EQ(dispatch(3, 1, 1, &d, 1), (P{E_OK, 42}));
  EXPECT_EQ(dispatch(3, 2, 1), (P{E_BAD_SERVICE, -1}));  // version 2 is not registered
  EXPECT_EQ(dispatch(4, 1, 1), (P{E_BAD_SERVICE, -1}));
  EXPECT_EQ(dispatch(20, 1, 1), (P{E_BAD_SERVICE, -1}));
  EXPECT_EQ(dispatch(3, 1, 5), (P{E_BAD_MSG_TYPE, -1}));  // the type count
  EXPECT_EQ(dispatch(3, 1, 4), (P{E_BAD_MSG_TYPE, -1}));  // no handler
  EXPECT_EQ(dispatch(3, 1, 250), (P{E_BAD_MSG_TYPE, -1}));
  EXPECT_EQ(dispatch(3, 1, 255), (P{E_BAD_MSG_TYPE, -1}));
  // getData, whatever the version, reaches its handler, which refuses a
  // request without its record.
  EXPECT_EQ(dispatch(3, 0, 252), (P{E_OK, E_BADMSG}));
}

TEST_F(ServiceRegisterTest, ReRegisteringAndSecondVersions)
{
  // A shorter table for the same version: the dropped types answer 64
  // while their classes and flags stay.
  std::vector<QxcMsgDesc> two = table(2);
  ASSERT_EQ(qxcRegisterService(3, 1, 2, two.data()), E_OK);
  EXPECT_EQ(dispatch(3, 1, 3).first, E_BAD_MSG_TYPE);
  EXPECT_EQ(classOf(3, 3), 6);
  EXPECT_EQ(qxcGetMsgHandlerFlags(3, 3), 4u);
  EXPECT_STREQ(qxcMsgName(3, 3), "unknown message");
  EXPECT_EQ(reg.lastclass, 8);

  // A second version gets new classes for the same types; names come from
  // the newest table whatever the version.
  std::vector<QxcMsgDesc> v2 = table(3);
  v2[2].flags = 0x1;
  v2[0].name = "V2_T0";
  ASSERT_EQ(qxcRegisterService(3, 2, 3, v2.data()), E_OK);
  EXPECT_EQ(classOf(3, 0), 8);
  EXPECT_EQ(reg.lastclass, 11);
  EXPECT_STREQ(qxcMsgName(3, 0), "V2_T0");
  EXPECT_EQ(dispatch(3, 2, 2).first, E_OK);
  EXPECT_EQ(dispatch(3, 1, 2).first, E_BAD_MSG_TYPE);  // version 1 now has two types

  // Versions must agree on the flags of a type that has some.
  std::vector<QxcMsgDesc> clash = table(3);
  clash[2].flags = 0x2;
  EXPECT_DEATH(qxcRegisterService(3, 3, 3, clash.data()), "handlerFlagsP\\[i\\] == 0 \\|\\| handlerFlagsP\\[i\\] == flags");
}

TEST(ServiceRegisterLimits, ProgrammingErrors)
{
  ServiceRegister reg;
  std::vector<QxcMsgDesc> full = table(36);
  std::vector<QxcMsgDesc> tooMany = table(37);
  EXPECT_DEATH(reg.registerService(20, 1, 1, full.data()), "service_no < MAX_SERVICES");
  EXPECT_DEATH(reg.registerService(1, 1, 37, tooMany.data()), "n <= MAX_MSG_TYPES");
  // Classes 3 to 299: 297 in all.
  for (int s = 0; s < 8; s++)
    ASSERT_EQ(reg.registerService(s, 1, 36, full.data()), E_OK);
  ASSERT_EQ(reg.registerService(8, 1, 9, full.data()), E_OK);
  EXPECT_EQ(reg.lastclass, 300);
  EXPECT_DEATH(reg.registerService(9, 1, 1, full.data()), "lastclass < 300");
}

}  // namespace
