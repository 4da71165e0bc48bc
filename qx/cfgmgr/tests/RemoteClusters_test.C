// The table of remote clusters: adding one through its contact list (this
// node first, then the contacts, names without the local domain suffix),
// the limits of the table, the lookups by name without joining, the
// contact address cache, foreign and dummy nodes and the trace addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/tests/fakeHostAnswer.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

int contactFetches;
std::string contactAnswer;  // entries separated by blanks; empty: none

void fakeContactList(const char *, char **list, int *port, int *method)
{
  contactFetches++;
  *port = 1191;
  *method = 0;
  *list = nullptr;
  if (contactAnswer.empty())
    return;
  std::string s = contactAnswer;
  for (char &c : s)
    if (c == ' ')
      c = '\0';
  *list = static_cast<char *>(calloc(s.size() + 2, 1));
  memcpy(*list, s.data(), s.size());
}

IpAddr ip(const char *text)
{
  return IpAddr(inet_addr(text));
}

// A contact list as the repository query gives it.
std::string contacts(std::initializer_list<const char *> entries)
{
  std::string s;
  for (const char *e : entries)
    s += std::string(e) + '\0';
  return s + '\0';
}

class RemoteClusterTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    savedId = myClusterId;
    myClusterId = 200;
    t = std::make_unique<TestCluster>();
    t->cc->clusterName = cfgStrdup("B");
    t->cc->domainSuffix = cfgStrdup(".example.org");
    t->addSelf("10.0.0.1");
    llc_my_addr = ip("10.0.0.1");
    MyNodeNumber = 1;
    ClusterConfiguration::nClusters = 1;
    char tmpl[] = "/tmp/kovacacheXXXXXX";
    dir = mkdtemp(tmpl);
    savedDir = ClusterConfiguration::contactCacheDir;
    ClusterConfiguration::contactCacheDir = dir.c_str();
    savedFetch = ClusterConfiguration::getContactListP;
    ClusterConfiguration::getContactListP = fakeContactList;
    contactFetches = 0;
    contactAnswer.clear();
  }
  void TearDown() override
  {
    for (int i = ClusterConfiguration::nClusters - 1; i > 0; i--)
    {
      ClusterConfiguration *ccP = ClusterConfiguration::ClusterTablePP[i];
      ClusterConfiguration::ClusterTablePP[i] = nullptr;
      ccP->~ClusterConfiguration();
      cfgFree(ccP);
    }
    ClusterConfiguration::nClusters = 0;
    ClusterConfiguration::getContactListP = savedFetch;
    ClusterConfiguration::contactCacheDir = savedDir;
    (void)system(("rm -rf " + dir).c_str());
    llc_my_addr = IpAddr();
    MyNodeNumber = -1;
    t.reset();
    myClusterId = savedId;
  }
  Errno add(const char *name, const std::string &list, ClusterConfiguration **ccPP, std::string *errP = nullptr)
  {
    SGTableMutex().acquire();
    testing::internal::CaptureStderr();
    Errno err = ClusterConfiguration::AddCluster(name, list.data(), 1191, 0, ccPP);
    std::string e = testing::internal::GetCapturedStderr();
    SGTableMutex().release();
    if (errP != nullptr)
      *errP = e;
    return err;
  }
  static NodeInfo *byIp(ClusterConfiguration *ccP, const char *text)
  {
    NodeAddr a = ccP->findIpAddr(ip(text));
    return a == NODE_NONE ? nullptr : ccP->addr2NodeInfo(a);
  }
  void writeCache(const char *name, const std::string &text)
  {
    FILE *f = fopen((dir + "/cacache." + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }

  std::unique_ptr<TestCluster> t;
  std::string dir;
  uint64_t savedId = 0;
  const char *savedDir = nullptr;
  void (*savedFetch)(const char *, char **, int *, int *) = nullptr;
};

TEST_F(RemoteClusterTest, AContactListEntersThisNodeFirstThenTheContacts)
{
  IpAddr::HostLookup saved = IpAddr::lookupP;
  // nodeA.example.org is 10.9.0.2, .example.org 10.9.0.4.
  IpAddr::lookupP = [](const char *name, struct hostent *ret, char *buf, size_t, struct hostent **result,
                       int *hErrnoP) -> int {
    *result = nullptr;
    unsigned char last = strcmp(name, "nodeA.example.org") == 0 ? 2 : strcmp(name, ".example.org") == 0 ? 4 : 0;
    if (last == 0)
    {
      *hErrnoP = HOST_NOT_FOUND;
      return 0;
    }
    const unsigned char v4[4] = {10, 9, 0, last};
    return fakeHostAnswer(v4, ret, buf, result);
  };
  ClusterConfiguration *a = nullptr;
  std::string err;
  ASSERT_EQ(add("A", contacts({"10.9.0.1", "nodeA.example.org", "10.9.0.1", "no-such-host"}), &a, &err), E_OK);
  EXPECT_NE(err.find("Host 'no-such-host' in A is not valid.\n"), std::string::npos) << err;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->clusterIdx, 1);
  EXPECT_EQ(ClusterConfiguration::nClusters, 2);
  EXPECT_EQ(ClusterConfiguration::findClusterByIndex(1), a);
  EXPECT_EQ(a->nodeCount, 3);

  // This node is the remote table's own record, on a provisional address
  // of index 1.
  NodeInfo *me = a->myNodeInfoP.get();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->iaddr, llc_my_addr);
  EXPECT_EQ(me->hclusterID, 200u);
  EXPECT_EQ(me->nodeNumber, 1);
  EXPECT_STREQ(me->getHostName(), "self");
  EXPECT_FALSE(me->quorumNode);
  EXPECT_EQ(a->myAddr, me->naddr);
  EXPECT_EQ(a->myAddr.getClusterIdx(), 1);
  EXPECT_TRUE(a->myAddr.isProvisional());

  NodeInfo *c1 = byIp(a, "10.9.0.1");
  NodeInfo *c2 = byIp(a, "10.9.0.2");
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_STREQ(c1->getHostName(), "10.9.0.1");
  EXPECT_STREQ(c2->getHostName(), "nodeA");  // the local domain suffix cut off
  for (NodeInfo *c : {c1, c2})
  {
    EXPECT_TRUE(c->quorumNode && c->quorumDesignated);
    EXPECT_FALSE(c->local);
    EXPECT_EQ(c->tcpPort, 1191);
  }
  std::string dump = capturedOutput(ClusterConfiguration::DumpAll);
  EXPECT_NE(dump.find("nClusters 2\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Cluster Configuration [1] \"A\""), std::string::npos) << dump;

  // A second merge keeps the contacts, takes the new port and adds the new
  // entry; the suffix entry itself keeps its whole text.
  ASSERT_EQ(a->addContacts(contacts({"10.9.0.1", ".example.org", "10.9.0.3"}).data(), 2000, 1), E_OK);
  EXPECT_EQ(byIp(a, "10.9.0.1")->tcpPort, 2000);
  EXPECT_TRUE(byIp(a, "10.9.0.3")->quorumDesignated);
  EXPECT_FALSE(byIp(a, "10.9.0.2")->quorumDesignated);  // not in the new list
  EXPECT_STREQ(byIp(a, "10.9.0.4")->getHostName(), ".example.org");
  EXPECT_EQ(a->contactRefreshMethod, 1);
  IpAddr::lookupP = saved;
}

TEST_F(RemoteClusterTest, TheTableRefusesWhatItCannotHold)
{
  ClusterConfiguration *a = nullptr;
  std::string err;
  // No entry could be merged: the cluster goes again at once.
  EXPECT_EQ(add("A", contacts({"300.1.1.1"}), &a, &err), E_INVAL);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(ClusterConfiguration::nClusters, 1);
  EXPECT_EQ(ClusterConfiguration::findClusterByIndex(1), nullptr);

  // Up to 32 configurations with the local one; the 33rd is refused.
  for (int i = 1; i < ClusterConfiguration::maxClusters; i++)
  {
    std::string name = "C" + std::to_string(i);
    ASSERT_EQ(add(name.c_str(), contacts({"10.9.1.1"}), &a), E_OK) << name;
    EXPECT_EQ(a->clusterIdx, i);
  }
  EXPECT_EQ(add("C32", contacts({"10.9.1.1"}), &a, &err), 7);
  EXPECT_NE(err.find("C32"), std::string::npos) << err;
  EXPECT_EQ(ClusterConfiguration::nClusters, 32);

  // A local cluster without a cluster id cannot add one.
  myClusterId = 1;
  EXPECT_EQ(add("D", contacts({"10.9.1.1"}), &a, &err), 215);
  EXPECT_NE(err.find("Local cluster name or cluster ID missing.\nRun \"bxchcluster -C <name>\" to set a cluster "
                     "name and ID.\n"),
            std::string::npos)
      << err;
}

TEST_F(RemoteClusterTest, LookupsByNameWithoutJoining)
{
  ClusterConfiguration *a = nullptr;
  ASSERT_EQ(add("A", contacts({"10.9.0.1"}), &a), E_OK);
  SGTableMutex().acquire();
  ClusterConfiguration *found = nullptr;
  // Unknown without the join flag: 2, and no contact list is fetched.
  EXPECT_EQ(ClusterConfiguration::findClusterByName(&found, "Z", 0), E_NOENT);
  EXPECT_EQ(contactFetches, 0);
  EXPECT_EQ(ClusterConfiguration::findClusterByName(&found, "A", 0), E_OK);
  EXPECT_EQ(found, a);
  EXPECT_EQ(ClusterConfiguration::findClusterByName(&found, "B", 0), E_OK);
  EXPECT_EQ(found, t->cc);
  // With it, a cluster whose contact list is empty: 22 and nothing added.
  EXPECT_EQ(ClusterConfiguration::findClusterByName(&found, "Z", 1), E_INVAL);
  EXPECT_EQ(contactFetches, 1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(ClusterConfiguration::nClusters, 2);
  SGTableMutex().release();
  EXPECT_EQ(ClusterConfiguration::findClusterByID(200), t->cc);
  EXPECT_EQ(ClusterConfiguration::findClusterByID(12345), nullptr);

  // A refresh of a cluster not in the table fetches nothing.
  ClusterConfiguration::refresh_contacts("Z");
  EXPECT_EQ(contactFetches, 1);
  contactAnswer = "10.9.0.7";
  ClusterConfiguration::refresh_contacts("A");
  EXPECT_EQ(contactFetches, 2);
  EXPECT_NE(byIp(a, "10.9.0.7"), nullptr);
}

// While a remote cluster is probed, its contact list is fetched again
// only with refresh method 1 and only once 300 s (1,800 s from the 16th
// pass on) have passed since the last merge or attempt.
TEST_F(RemoteClusterTest, TheProbeFetchesContactsAgainOnlyAsTheRefreshMethodAndTimeSay)
{
  ClusterConfiguration *a = nullptr;
  ASSERT_EQ(add("A", contacts({"10.9.0.1"}), &a), E_OK);
  contactAnswer = "10.9.0.8";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  struct Case
  {
    int method;
    int64_t age;
    int pass;
    int fetches;
  } cases[] = {
    {0, 400, 1, 0},    // method 0: never
    {1, 200, 1, 0},    // too recent
    {1, 400, 1, 1},    // due
    {1, 400, 16, 0},   // from pass 16 on, 1,800 s
    {1, 2000, 16, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.age << " " << c.pass);
    a->contactRefreshMethod = c.method;
    a->lastContactMerge = now - c.age;
    const int before = contactFetches;
    a->refreshContactsWhileProbing(c.pass);
    EXPECT_EQ(contactFetches - before, c.fetches);
  }
  EXPECT_NE(byIp(a, "10.9.0.8"), nullptr);
  // An attempt that got nothing still counts: the next pass asks nothing.
  contactAnswer.clear();
  a->contactRefreshMethod = 1;
  a->lastContactMerge = now - 400;
  a->refreshContactsWhileProbing(2);
  const int before = contactFetches;
  a->refreshContactsWhileProbing(3);
  EXPECT_EQ(contactFetches, before);
  // The local cluster has no contact list.
  t->cc->contactRefreshMethod = 1;
  t->cc->lastContactMerge = 0;
  t->cc->refreshContactsWhileProbing(1);
  EXPECT_EQ(contactFetches, before);
}

TEST_F(RemoteClusterTest, TheContactCacheGivesContactsTheirExtraAddresses)
{
  // Comma and blank separators; a line with a bad address, a line of one
  // address and the line of a node that is not a contact change nothing.
  writeCache("A",
             "10.9.0.1, 10.1.0.1 10.2.0.1\n"
             "10.9.0.2 10.1.0.2 300.0.0.1\n"
             "10.9.0.3\n"
             "10.0.0.1 10.1.0.9\n");
  ClusterConfiguration *a = nullptr;
  ASSERT_EQ(add("A", contacts({"10.9.0.1", "10.9.0.2", "10.9.0.3"}), &a), E_OK);
  CommAddr x[NODE_MAX_XADDRS];
  NodeInfo *c1 = byIp(a, "10.9.0.1");
  ASSERT_EQ(c1->getXAddrs(x, NODE_MAX_XADDRS), 2);
  EXPECT_EQ(x[0], ip("10.1.0.1"));
  EXPECT_EQ(x[1], ip("10.2.0.1"));
  // What the node announces later replaces them.
  EXPECT_FALSE(c1->xaddrsKnown);
  EXPECT_EQ(byIp(a, "10.9.0.2")->getXAddrs(x, NODE_MAX_XADDRS), 0);
  EXPECT_EQ(byIp(a, "10.9.0.3")->getXAddrs(x, NODE_MAX_XADDRS), 0);

  // Written back: one line per contact with extra addresses.
  CommAddr two[] = {ip("10.1.0.2"), ip("10.2.0.2")};
  NodeInfo *c2 = byIp(a, "10.9.0.2");
  a->nodeTableMutex.acquire();
  (void)c2->setXAddrs(two, 2);
  a->writeContactAddrCache();
  a->nodeTableMutex.release();
  FILE *f = fopen((dir + "/cacache.A").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> lines;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr)
    lines.push_back(line);
  fclose(f);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"10.9.0.1 10.1.0.1 10.2.0.1\n", "10.9.0.2 10.1.0.2 10.2.0.2\n"}));
}

TEST_F(RemoteClusterTest, ForeignAndDummyNodesAndTraceAddresses)
{
  ClusterConfiguration *cc = t->cc;
  // Flags: manager, local, quorum node, new node.
  ASSERT_EQ(cc->addForeignNode(ip("10.7.0.5"), 1200, 1 | 4, 100, "far"), E_OK);
  NodeInfo *f = byIp(cc, "10.7.0.5");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->manager && f->quorumNode);
  EXPECT_FALSE(f->local || f->newNode);
  EXPECT_EQ(f->hclusterID, 100u);
  EXPECT_EQ(f->tcpPort, 1200);
  EXPECT_STREQ(f->getHostName(), "far");
  // The same address again updates the record.
  ASSERT_EQ(cc->addForeignNode(ip("10.7.0.5"), 1201, 8, 100, nullptr), E_OK);
  EXPECT_EQ(byIp(cc, "10.7.0.5"), f);
  EXPECT_TRUE(f->newNode);
  EXPECT_FALSE(f->manager);
  EXPECT_STREQ(f->getHostName(), "");

  ASSERT_EQ(cc->addDummyNode(ip("10.7.0.6")), E_OK);
  NodeInfo *d = byIp(cc, "10.7.0.6");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->getHostName(), "dummy_10.7.0.6");
  EXPECT_TRUE(d->local);
  EXPECT_EQ(d->hclusterID, 200u);
  EXPECT_EQ(d->tcpPort, qxcTcpPort);
  EXPECT_EQ(cc->nodeCount, 3);

  // Reserved, unknown index, empty slot: the address reversed; a record's
  // own address otherwise, provisional ones through their table.
  EXPECT_EQ(ClusterConfiguration::NodeAddr2IpAddrForTrace(naddr(0xFFFFFFFDu)), 0xFDFFFFFFu);
  EXPECT_EQ(ClusterConfiguration::NodeAddr2IpAddrForTrace(naddr(0x05000003u)), 0x03000005u);
  EXPECT_EQ(ClusterConfiguration::NodeAddr2IpAddrForTrace(naddr(0x00000777u)), 0x77070000u);
  EXPECT_EQ(ClusterConfiguration::NodeAddr2IpAddrForTrace(naddr(0)), ip("10.0.0.1").value());
  EXPECT_TRUE(f->naddr.isProvisional());
  EXPECT_EQ(ClusterConfiguration::NodeAddr2IpAddrForTrace(f->naddr), ip("10.7.0.5").value());
}

}  // namespace
