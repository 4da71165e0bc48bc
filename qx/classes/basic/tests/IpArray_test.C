// Address lists: growth, removal order, matching and the dump texts.
#include "qx/classes/basic/IpArray.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

IpAddr ip(const std::string &s)
{
  return IpAddr(inet_addr(s.c_str()));
}

template <class L>
std::string dump(const L &list, const char *title)
{
  ::testing::internal::CaptureStdout();
  list.dump(title);
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(IpArrayTest, AddFindRemove)
{
  IpArray a;
  for (int i = 1; i <= 17; i++)  // beyond the first 16
    ASSERT_EQ(a.addip(ip("10.0.0." + std::to_string(i))), E_OK);
  EXPECT_EQ(a.addip(ip("10.0.0.3")), E_OK);  // present: not added again
  EXPECT_EQ(a.count(), 17);
  EXPECT_EQ(a.find(ip("10.0.0.17")), 16);
  EXPECT_EQ(a.find(ip("10.9.9.9")), -1);
  EXPECT_EQ(a.removeip(ip("10.0.0.2")), E_OK);
  EXPECT_EQ(a.at(1), ip("10.0.0.3"));  // later entries move down
  EXPECT_EQ(a.find(ip("10.0.0.17")), 15);
  EXPECT_EQ(a.removeip(ip("10.0.0.2")), E_NOENT);
}

TEST(IpArrayTest, DumpForms)
{
  IpArray a;
  EXPECT_EQ(dump(a, "Ping list"), "Ping list  0 nodes\n");
  ASSERT_EQ(a.addip(ip("10.0.0.1")), E_OK);
  EXPECT_EQ(dump(a, "Ping list"), "Ping list  1 node:  10.0.0.1\n");
  ASSERT_EQ(a.addip(ip("10.0.0.2")), E_OK);
  EXPECT_EQ(dump(a, "Ping list"), "Ping list  2 nodes:  10.0.0.1  10.0.0.2\n");
  for (int i = 3; i <= 6; i++)
    ASSERT_EQ(a.addip(ip("10.0.0." + std::to_string(i))), E_OK);
  EXPECT_EQ(dump(a, "Ping list"), "Ping list  6 nodes:\n    10.0.0.1  10.0.0.2  10.0.0.3  10.0.0.4  10.0.0.5\n"
                                  "    10.0.0.6\n");
}

TEST(IpArrayXTest, MatchAndDump)
{
  IpArrayX x;
  EXPECT_EQ(x.match(ip("10.1.2.3")), -1);
  ASSERT_EQ(x.addip(ip("192.168.5.1"), ip("255.255.255.0")), E_OK);
  ASSERT_EQ(x.addip(ip("10.1.0.0"), ip("255.255.0.0")), E_OK);
  ASSERT_EQ(x.addip(ip("10.1.0.0"), ip("255.0.0.0")), E_OK);  // present: kept as it was
  EXPECT_EQ(x.count(), 2);
  EXPECT_EQ(x.maskAt(1), ip("255.255.0.0"));
  EXPECT_EQ(x.find(ip("10.1.0.0")), 1);
  EXPECT_EQ(x.match(ip("10.1.200.7")), 1);
  EXPECT_EQ(x.match(ip("192.168.5.77")), 0);
  EXPECT_EQ(x.match(ip("10.2.0.1")), -1);
  EXPECT_EQ(dump(x, "Subnets:"), "Subnets:  192.168.5.1/255.255.255.0  10.1.0.0/255.255.0.0\n");
  for (int i = 1; i <= 3; i++)
    ASSERT_EQ(x.addip(ip("172.16.0." + std::to_string(i)), ip("255.255.255.255")), E_OK);
  EXPECT_EQ(dump(x, "Subnets:"),
            "Subnets:\n    192.168.5.1/255.255.255.0  10.1.0.0/255.255.0.0  172.16.0.1/255.255.255.255\n"
            "    172.16.0.2/255.255.255.255  172.16.0.3/255.255.255.255\n");
  x.clear();
  EXPECT_EQ(x.count(), 0);
}

}  // namespace
