#include "qx/classes/basic/IpAddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

// A resolver that knows a few names and records every call.
struct FakeResolver
{
  std::vector<std::string> names;
  std::vector<size_t> bufLens;
  int rangeErrors = 0;  // ERANGE answers before the real one
  int family = AF_INET;
};
FakeResolver *fake;

int fakeLookup(const char *name, struct hostent *ret, char *buf, size_t buflen,
               struct hostent **result, int *hErrnoP)
{
  fake->names.push_back(name);
  fake->bufLens.push_back(buflen);
  *result = nullptr;
  if (fake->rangeErrors > 0)
  {
    fake->rangeErrors--;
    return ERANGE;
  }
  if (strcmp(name, "node1") != 0)
  {
    *hErrnoP = HOST_NOT_FOUND;
    return 0;
  }
  // The address and the pointer list go into the caller's buffer.
  int len = fake->family == AF_INET ? 4 : 16;
  memset(buf, 0, 64);
  const unsigned char v4[4] = {10, 1, 2, 3};
  memcpy(buf, v4, 4);
  char **list = reinterpret_cast<char **>(buf + 32);
  list[0] = buf;
  list[1] = nullptr;
  ret->h_name = const_cast<char *>("node1");
  ret->h_aliases = list + 1;
  ret->h_addrtype = fake->family;
  ret->h_length = len;
  ret->h_addr_list = list;
  *result = ret;
  return 0;
}

class IpAddrTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fake = &resolver;
    IpAddr::lookupP = fakeLookup;
  }
  void TearDown() override { IpAddr::lookupP = savedLookup; }

  FakeResolver resolver;
  IpAddr::HostLookup savedLookup = IpAddr::lookupP;
};

std::string str(IpAddr a)
{
  char buf[IPADDR_STRLEN];
  return IpAddr::tostring(a, buf);
}

TEST_F(IpAddrTest, DottedTextsParseWithoutALookup)
{
  struct Case
  {
    const char *text;
    const char *printed;
  } cases[] = {
    {"10.0.0.1", "10.0.0.1"},
    {" 10.0.0.1xyz", "10.0.0.1"},
    {"\t192.168.17.255 trailing words", "192.168.17.255"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
  };
  for (const Case &c : cases)
  {
    IpAddr a;
    EXPECT_EQ(a.parse(c.text), E_OK) << c.text;
    EXPECT_EQ(str(a), c.printed) << c.text;
  }
  EXPECT_TRUE(resolver.names.empty());
}

TEST_F(IpAddrTest, FirstNumberIsTheLowestAddressedByte)
{
  IpAddr a;
  ASSERT_EQ(a.parse("10.0.0.1"), E_OK);
  EXPECT_EQ(a.value(), inet_addr("10.0.0.1"));
  const unsigned char expected[4] = {10, 0, 0, 1};
  uint32_t v = a.value();
  EXPECT_EQ(memcmp(&v, expected, 4), 0);
}

TEST_F(IpAddrTest, BadTextsAreInvalidAndLeaveTheAddress)
{
  const std::string cases[] = {"10.0.0.256", "10.-1.0.1", "256.0.0.0", "10.0.0.99999999999999",
                               "", "  \t", std::string(128, 'h')};
  for (const std::string &text : cases)
  {
    IpAddr a(0x01020304);
    EXPECT_EQ(a.parse(text.c_str()), E_INVAL) << text;
    EXPECT_EQ(a.value(), 0x01020304u) << text;
  }
  EXPECT_TRUE(resolver.names.empty());
}

TEST_F(IpAddrTest, HostNamesAreLookedUpByTheirFirstWord)
{
  IpAddr a;
  EXPECT_EQ(a.parse("  node1 and more"), E_OK);
  EXPECT_EQ(str(a), "10.1.2.3");
  ASSERT_EQ(resolver.names.size(), 1u);
  EXPECT_EQ(resolver.names[0], "node1");
  EXPECT_EQ(resolver.bufLens[0], 1024u);

  // The longest name still looked up.
  IpAddr b(0x01020304);
  EXPECT_EQ(b.parse(std::string(127, 'h').c_str()), E_NOENT);
  EXPECT_EQ(b.value(), 0x01020304u);
  EXPECT_EQ(resolver.names.size(), 2u);
}

TEST_F(IpAddrTest, LookupFailures)
{
  IpAddr a;
  EXPECT_EQ(a.parse("nosuchhost"), E_NOENT);
  EXPECT_EQ(a.parse("10.0.0"), E_NOENT);  // not dotted: a name
  resolver.family = AF_INET6;
  EXPECT_EQ(a.parse("node1"), E_AFNOSUPPORT);
  EXPECT_TRUE(a.isNone());
}

TEST_F(IpAddrTest, WorkBufferDoublesWhileTheLookupAsksForMore)
{
  resolver.rangeErrors = 3;
  IpAddr a;
  EXPECT_EQ(a.parse("node1"), E_OK);
  EXPECT_EQ(resolver.bufLens, (std::vector<size_t>{1024, 2048, 4096, 8192}));
  EXPECT_EQ(str(a), "10.1.2.3");
}

TEST(IpAddr, HostResolverFindsLocalhost)
{
  IpAddr a;
  ASSERT_EQ(a.parse("localhost"), E_OK);
  EXPECT_EQ(str(a), "127.0.0.1");
}

TEST(IpAddr, NoAddressIsAllOnes)
{
  IpAddr a;
  EXPECT_TRUE(a.isNone());
  EXPECT_EQ(str(a), "255.255.255.255");
  EXPECT_NE(IpAddr(0), a);
}

}  // namespace
