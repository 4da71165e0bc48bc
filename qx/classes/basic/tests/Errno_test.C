#include "qx/classes/basic/Errno.h"

#include <gtest/gtest.h>

#include <set>

#include "qx/classes/basic/ErrnoHost.h"

namespace {

struct Pair
{
  int in;
  int out;
};

TEST(Errno, EveryHostNumberSurvivesTheRoundTrip)
{
  for (int h = 0; h < KOVA_HOST_ERRNO_COUNT; h++)
    EXPECT_EQ(KovaToSystemErrno(KovaErrno(h)), h) << "host errno " << h;
}

TEST(Errno, HostToInternal)
{
  const Pair cases[] = {
    {0, 0},       {1, 1},      {34, 34},    {35, 45},    {36, 86},    {38, 109},
    {40, 85},     {41, 1041},  {42, 35},    {51, 44},    {52, 1052},  {59, 1059},
    {60, 123},    {64, 1064},  {74, 120},   {75, 127},   {84, 116},   {85, 82},
    {86, 1086},   {87, 84},    {88, 57},    {108, 77},   {109, 115},  {110, 78},
    {114, 56},    {115, 55},   {116, 52},   {117, 1117}, {122, 88},   {125, 117},
    {129, 1129},  {130, 1130}, {4000, 5000}, {-1, -1},   {-200, -200},
  };
  for (const Pair &c : cases)
    EXPECT_EQ(KovaErrno(c.in), c.out) << "host errno " << c.in;
}

TEST(Errno, InternalToHost)
{
  const Pair cases[] = {
    // portable numbers
    {0, 0}, {22, 22}, {45, 35}, {57, 88}, {77, 108}, {85, 40}, {88, 122},
    {116, 84}, {127, 75}, {E_STALE, 116},
    // portable numbers with no host counterpart keep their value
    {46, 46}, {E_WOULDBLOCK, 54}, {83, 83}, {124, 124},
    // unassigned and unlisted values pass through
    {128, 128}, {150, 150}, {199, 199}, {200, 200}, {201, 201}, {205, 205},
    {209, 209}, {237, 237}, {245, 245}, {731, 731}, {999, 999},
    // the system's own conditions, first and last of each listed run
    {246, 0}, {210, 1}, {312, 1}, {314, 1}, {726, 1}, {730, 1},
    {E_VALIDATE, 5}, {217, 5}, {218, 5}, {226, 5}, {230, 5}, {687, 5}, {691, 5}, {715, 5},
    {E_CONFIGCHANGE, 11}, {681, 11}, {204, 12}, {305, 12}, {207, 16}, {680, 16},
    {202, 22}, {203, 22}, {240, 22}, {242, 22}, {675, 22}, {677, 22}, {720, 22}, {721, 22},
    {692, 23}, {E_DATA_SHIPPING, 26}, {708, 26}, {E_WOULDWRAP, 28}, {219, 28}, {252, 28},
    {679, 46}, {236, 48}, {253, 48}, {725, 48}, {719, 101}, {304, 110}, {683, 110}, {E_NO_REPLY, 303},
    {E_NOT_MANAGER, 112}, {233, 112}, {235, 112}, {693, 112}, {718, 112},
    {208, 116}, {E_NO_MGR, 116}, {E_DAEMON_DEATH, 116}, {E_PANIC, 116}, {672, 116}, {686, 116},
    {E_HOLE, 5}, {E_DM_TIMEOUT, 5}, {E_FLUXAR_LOCK, 1}, {E_ALLOC_SHIPPING, 320},
    // host numbers carried above 1000
    {1000, 0}, {1041, 41}, {1130, 130},
    {-1, -1},
  };
  for (const Pair &c : cases)
    EXPECT_EQ(KovaToSystemErrno(c.in), c.out) << "Errno " << c.in;
}

TEST(Errno, PortableNumbersNoHostNumberMapsToKeepTheirValue)
{
  std::set<int> produced;
  for (int h = 0; h < KOVA_HOST_ERRNO_COUNT; h++)
    produced.insert(KovaErrno(h));
  const std::set<int> unproduced = {46, 47, 48, 50, 51, 53, 54, 83, 89, 90, 91, 92,
                                    94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104,
                                    105, 106, 107, 108, 110, 111, 112, 113, 114, 124};
  for (int e = 0; e < KOVA_PORTABLE_ERRNO_COUNT; e++)
  {
    EXPECT_EQ(produced.count(e) == 0, unproduced.count(e) == 1) << "portable " << e;
    if (produced.count(e))
      EXPECT_EQ(KovaErrno(KovaToSystemErrno(e)), e) << "portable " << e;
    else
      EXPECT_EQ(KovaToSystemErrno(e), e) << "portable " << e;
  }
}

TEST(Errno, ThreadErrnoRoundTrip)
{
  for (int h = 0; h < KOVA_HOST_ERRNO_COUNT; h++)
  {
    errno = h;
    EXPECT_EQ(cxiLocalErrno(), h);
    Errno e = cxiErrno();
    EXPECT_EQ(e, KovaErrno(h));
    errno = 0;
    cxiSetErrno(e);
    EXPECT_EQ(errno, h);
  }
  cxiSetErrno(E_DAEMON_DEATH);
  EXPECT_EQ(errno, ESTALE);
  cxiSetErrno(109);
  EXPECT_EQ(errno, ENOSYS);
}

TEST(Errno, AlarmWriteIsNotSupported)
{
  EXPECT_EQ(cxiAlarmWrite(1, "text %d", 5), -1);
  EXPECT_EQ(cxiAlarmWrite(-1), -1);
}

}  // namespace

namespace {

TEST(Errno, NamedNetworkConditionsReachTheHostByName)
{
  EXPECT_EQ(KovaToSystemErrno(E_AFNOSUPPORT), EAFNOSUPPORT);
  EXPECT_EQ(KovaToSystemErrno(E_NETDOWN), ENETDOWN);
  EXPECT_EQ(KovaErrno(EAFNOSUPPORT), E_AFNOSUPPORT);
  EXPECT_EQ(KovaErrno(ENETDOWN), E_NETDOWN);
  EXPECT_EQ(KovaToSystemErrno(E_NOTREADY), 46);
}

}  // namespace
