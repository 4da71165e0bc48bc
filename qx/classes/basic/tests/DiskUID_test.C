#include "qx/classes/basic/DiskUID.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "qx/classes/basic/HiResTime.h"

namespace {

HiResTime fakeNow;
void fakeClock(HiResTime *t)
{
  *t = fakeNow;
}

class DiskUIDTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    savedClock = HiResTime::clockP;
    HiResTime::clockP = fakeClock;
    DiskUID::hostIdP = [] { return 0x000A0100L; };  // 10.0.0.1 as gethostid derives it
    DiskUID::DiskUIDInit();
  }
  void TearDown() override
  {
    HiResTime::clockP = savedClock;
    DiskUID::hostIdP = gethostid;
  }
  void (*savedClock)(HiResTime *);
};

TEST_F(DiskUIDTest, CreationTimesIncreaseStrictly)
{
  fakeNow = HiResTime(0x4B3C2D1E, 100);
  DiskUID a, b, c;
  EXPECT_EQ(DiskUID::generate(&a), 0);
  fakeNow = HiResTime(0x4B3C2D1E, 900);
  EXPECT_EQ(DiskUID::generate(&b), 0);
  EXPECT_EQ(ntohl(a.word[1]), 0x4B3C2D1Eu);
  EXPECT_EQ(ntohl(b.word[1]), 0x4B3C2D1Fu);
  // A clock that steps back still gives a later value.
  fakeNow = HiResTime(0x4B3C2000, 0);
  DiskUID::generate(&c);
  EXPECT_EQ(ntohl(c.word[1]), 0x4B3C2D20u);
  // The host identifier's halves exchanged: the address in network order.
  const unsigned char *h = reinterpret_cast<const unsigned char *>(&a.word[0]);
  EXPECT_EQ(h[0], 10);
  EXPECT_EQ(h[3], 1);
}

TEST_F(DiskUIDTest, TextFormsAndParsing)
{
  fakeNow = HiResTime(0x4B3C2D1E, 0);
  DiskUID u;
  DiskUID::generate(&u);
  char buf[64];
  EXPECT_EQ(u.asString(buf, 26), 1);
  EXPECT_EQ(u.asString(buf, 27), 0);
  EXPECT_STREQ(buf, "0A000001:4B3C2D1E");
  int error = -1;
  DiskUID back = DiskUID::parse(buf, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(back.word[0], u.word[0]);
  EXPECT_EQ(back.word[1], u.word[1]);
  for (const char *bad : {"12:34x", "1234", ":12", "12:", "123456789:1", "-1:2", " 1:2", "0x1:2"})
  {
    DiskUID::parse(bad, &error);
    EXPECT_NE(error, 0) << bad;
  }
  EXPECT_EQ(u.info(buf, 49), 1);
  ASSERT_EQ(u.info(buf, 50), 0);
  time_t t = 0x4B3C2D1E;
  char when[32];
  ctime_r(&t, when);
  when[24] = '\0';
  EXPECT_EQ(std::string(buf), std::string("node 10.0.0.1, ") + when);
}

}  // namespace
