// The link layer's addresses on synthetic interface lists: the pattern
// translation, the "subnets" setting and the address choice.  No traffic
// goes to any of these addresses.
#include "qx/classes/qxcomm/llcAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

IpAddr ip(const char *s)
{
  return IpAddr(inet_addr(s));
}

TEST(Pattern2RegexTest, Translations)
{
  struct Case
  {
    const char *pattern;
    const char *expr;
  } cases[] = {
      {"+cl[0-9]+", "^cl[0-9]+$"},
      {"c*.x", "^c.*\\.x$"},
      {"a;b", "^a|b$"},
      {"a?b", "^a.b$"},
      {"x$()+^{|", "^x\\$\\(\\)\\+\\^\\{\\|$"},
      {"[]a]*", "^[]a].*$"},
      {"[^]x]y", "^[^]x]y$"},
      {"ab[cd", "^ab$"},  // unterminated bracket ends the output
      {"\\.\\q\\\\", "^\\.q\\\\$"},
      {"", "^$"},
  };
  for (const Case &c : cases)
  {
    char *out = pattern2regex(c.pattern);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.expr) << c.pattern;
    EXPECT_LE(strlen(out), 2 * strlen(c.pattern) + 3) << c.pattern;
    delete[] out;
  }
}

class LlcAddrTest : public ::testing::Test
{
 protected:
  void SetUp() override { saved = qxcSubnetsP; }
  void TearDown() override
  {
    qxcSubnetsP = saved;
    llc_my_interfaces.clear();
    llc_my_addr_list.clear();
    llc_my_addr = IpAddr();
  }
  void interfaces(std::initializer_list<std::pair<const char *, const char *>> list)
  {
    llc_my_interfaces.clear();
    for (auto &p : list)
      EXPECT_EQ(llc_my_interfaces.addip(ip(p.first), ip(p.second)), E_OK);
  }
  Errno set(const char *subnets, const char *primary, std::string *errText = nullptr)
  {
    qxcSubnetsP = const_cast<char *>(subnets);
    ::testing::internal::CaptureStderr();
    Errno err = llc_set_my_addr(ip(primary));
    std::string e = ::testing::internal::GetCapturedStderr();
    if (errText != nullptr)
      *errText = e;
    return err;
  }
  std::string list()
  {
    std::string s;
    char a[IPADDR_STRLEN];
    for (int i = 0; i < llc_my_addr_list.count(); i++)
    {
      s += IpAddr::tostring(llc_my_addr_list.at(i), a);
      if (llc_my_clpatterns[i].text != nullptr)
        s += std::string("/") + llc_my_clpatterns[i].text;
      s += " ";
    }
    return s;
  }
  std::string choose(const char *primary, std::initializer_list<const char *> xs, bool same,
                     const char *name, bool *sharedP = nullptr)
  {
    IpAddr x[8];
    int n = 0;
    for (const char *s : xs)
      x[n++] = ip(s);
    IpAddr src, dst;
    bool shared = llcChooseAddrs(ip(primary), x, n, same, name, &src, &dst);
    if (sharedP != nullptr)
      *sharedP = shared;
    char a[IPADDR_STRLEN], b[IPADDR_STRLEN];
    return std::string(IpAddr::tostring(src, a)) + ">" + IpAddr::tostring(dst, b);
  }
  char *saved;
};

TEST_F(LlcAddrTest, NoSubnetsUsesThePrimaryInterfaceOnly)
{
  interfaces({{"10.77.0.1", "255.255.255.0"}, {"10.88.0.1", "255.255.0.0"}});
  EXPECT_EQ(set(nullptr, "10.88.0.1"), E_OK);
  EXPECT_EQ(list(), "10.88.0.1 ");
  EXPECT_EQ(llc_my_mask, ip("255.255.0.0"));
  // Every connection then goes to the peer's primary address.
  bool shared;
  EXPECT_EQ(choose("10.88.3.4", {"10.77.0.9", "10.88.3.4"}, true, "", &shared), "10.88.0.1>10.88.3.4");
  EXPECT_TRUE(shared);
  EXPECT_EQ(choose("10.99.3.4", {}, true, "", &shared), "10.88.0.1>10.99.3.4");
  EXPECT_FALSE(shared);
}

TEST_F(LlcAddrTest, PatternsChooseNetworksByClusterName)
{
  interfaces({{"10.1.0.7", "255.255.0.0"}, {"9.2.3.7", "255.255.255.0"}});
  EXPECT_EQ(set("10.1.0.0/clusterA 9.2.3.0", "9.2.3.7"), E_OK);
  EXPECT_EQ(list(), "10.1.0.7/clusterA 9.2.3.7 ");
  // Patterns ignore case.
  EXPECT_EQ(choose("9.2.3.20", {"10.1.5.5", "9.2.3.20"}, false, "CLUSTERA"), "10.1.0.7>10.1.5.5");
  // Another remote cluster never gets the private network.
  EXPECT_EQ(choose("9.2.3.20", {"10.1.5.5", "9.2.3.21", "9.2.3.20"}, false, "clusterC"),
            "9.2.3.7>9.2.3.21");
  EXPECT_EQ(choose("8.8.4.4", {"10.1.5.5", "8.8.4.4"}, false, "clusterC"), "9.2.3.7>8.8.4.4");
  // This node's own cluster may use it without a pattern.
  EXPECT_EQ(choose("9.2.3.20", {"10.1.5.5", "9.2.3.20"}, true, nullptr), "10.1.0.7>10.1.5.5");
}

TEST_F(LlcAddrTest, BadWordsAndPrivatePrimary)
{
  interfaces({{"192.168.1.5", "255.255.255.0"}, {"9.1.2.5", "255.255.255.0"}});
  std::string err;
  EXPECT_EQ(set("9.1.2.0", "192.168.1.5", &err), E_INVAL);
  EXPECT_NE(err.find("primary IP address 192.168.1.5 is on a private subnet"), std::string::npos);
  // A subnet of no interface is ignored and never counts as public.
  EXPECT_EQ(set("10.0.0.0", "192.168.1.5", &err), E_OK);
  EXPECT_EQ(err, "");
  EXPECT_EQ(list(), "192.168.1.5 ");
  // Bad words are reported and skipped; the good ones still count.
  EXPECT_EQ(set("300.1.1.1 9.1.2.0/+(ab", "9.1.2.5", &err), E_INVAL);
  EXPECT_NE(err.find("invalid subnet \"300.1.1.1\""), std::string::npos);
  EXPECT_NE(err.find("invalid cluster name pattern \"+(ab\""), std::string::npos);
  EXPECT_EQ(list(), "9.1.2.5 ");
  // A later word for the same interface replaces its pattern.
  EXPECT_EQ(set("192.168.1.0/x 192.168.1.9/y", "192.168.1.5", &err), E_OK);
  EXPECT_EQ(list(), "192.168.1.5/y ");
}

TEST_F(LlcAddrTest, PrimaryAmongExtraAddresses)
{
  interfaces({{"10.77.0.1", "255.255.255.0"}});
  EXPECT_EQ(set(nullptr, "10.77.0.1"), E_OK);
  // The peer's primary address listed among its extras (not last): the
  // fallback destination is its last extra address.
  EXPECT_EQ(choose("10.5.0.2", {"10.5.0.2", "10.6.0.2"}, false, "c"), "10.77.0.1>10.6.0.2");
}

} // namespace
