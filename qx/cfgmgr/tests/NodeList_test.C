// The local configuration's node table from the node list that a fixture
// bxcommon prints: records, designations, the domain suffix, this node's
// address, reloads, the failures of a read; single-node mode, the manager
// role, address commits, the recovery hook script and marking nodes old.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/cfgmgr/tests/managedStripeGroup.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const char kThreeNodes[] =
  "1 10.201.7.1 n1.t.example quorum,manager\n"
  "2 10.201.7.2 n2.t.example quorum\n"
  "3 10.201.7.3 n3.t.example\n";

class NodeListTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    StripeGroupCfg::registerClusterCalls();
    clusterType = 3;
    IamAQuorumNode = 0;
    MyNodeNumber = -1;
    sg = std::make_unique<ManagedStripeGroup>();
    InstallDir::interfaces({"127.0.0.1", "10.201.7.1"});
    t = std::make_unique<TestCluster>();
    cc = t->cc;
    // As the group leader, whose lease quorum follows the node list (the
    // driver counts as running).
    cc->IamGroupLeader = true;
    cc->gpdThread1Running = true;
  }
  void TearDown() override
  {
    t.reset();
    clusterType = 3;
    sg.reset();
  }
  // A read with its standard error.
  Errno load(const std::string &list, std::string *errP = nullptr)
  {
    inst.nodeList(list);
    testing::internal::CaptureStderr();
    Errno err = cc->init_nodes();
    std::string e = testing::internal::GetCapturedStderr();
    if (errP != nullptr)
      *errP = e;
    return err;
  }
  NodeInfo *byIp(const char *ip)
  {
    NodeAddr a = cc->findIpAddr(IpAddr(inet_addr(ip)));
    return a == NODE_NONE ? nullptr : cc->addr2NodeInfo(a);
  }

  InstallDir inst;
  std::unique_ptr<TestCluster> t;
  // The token-server adjustment of a stripe group this node manages.
  std::unique_ptr<ManagedStripeGroup> sg;
  ClusterConfiguration *cc = nullptr;
};

TEST_F(NodeListTest, ThreeNodesBecomeProvisionalRecords)
{
  ASSERT_EQ(load(kThreeNodes), E_OK);
  EXPECT_EQ(cc->nodeCount, 3);
  EXPECT_EQ(cc->localCount, 3);
  EXPECT_EQ(cc->quorumCount, 2);
  EXPECT_STREQ(cc->domainSuffix.get(), ".t.example");
  const char *names[] = {"n1", "n2", "n3"};
  const char *ips[] = {"10.201.7.1", "10.201.7.2", "10.201.7.3"};
  for (int i = 0; i < 3; i++)
  {
    NodeInfo *p = byIp(ips[i]);
    ASSERT_NE(p, nullptr) << ips[i];
    EXPECT_TRUE(p->naddr.isProvisional());
    EXPECT_EQ(p->naddr.getClusterIdx(), 0);
    EXPECT_STREQ(p->getHostName(), names[i]);
    EXPECT_EQ(p->nodeNumber, i + 1);
    EXPECT_EQ(p->status, NodeInfo::nodeDown);
    EXPECT_EQ(p->tcpPort, 1191);
    EXPECT_EQ(p->hclusterID, myClusterId);
  }
  // This node: the first interface in the list, and its record.
  NodeInfo *me = byIp("10.201.7.1");
  EXPECT_EQ(llc_my_addr, IpAddr(inet_addr("10.201.7.1")));
  EXPECT_EQ(cc->myAddr, me->naddr);
  EXPECT_EQ(myNodeAddr, me->naddr);
  EXPECT_EQ(cc->myNodeInfoP.get(), me);
  EXPECT_EQ(MyNodeNumber, 1);
  EXPECT_EQ(IamAQuorumNode, 1);
  EXPECT_TRUE(me->xaddrsKnown);
  int n = 0;
  EXPECT_EQ(FindNodeNumber(IpAddr(inet_addr("10.201.7.2")), &n), E_OK);
  EXPECT_EQ(n, 2);
  // New quorum and manager nodes: both notices, the quorum of two nodes.
  EXPECT_EQ(cc->leaseState.leaseQuorum, 2);
  EXPECT_TRUE(sg->adjustRaised());

  std::string dump = capturedOutput([&] { cc->dump(); });
  EXPECT_NE(dump.find("Domain .t.example"), std::string::npos) << dump;
  EXPECT_NE(dump.find("No of nodes: 3 total, 3 local, 2 core nodes.\n"), std::string::npos) << dump;
  for (const char *line : {"n1             10.201.7.1     qml -- -   down", "n2             10.201.7.2     q-l",
                           "n3             10.201.7.3     --l"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  // Provisional addresses print -1 failures.
  EXPECT_NE(dump.find("      0   -1   0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("No configuration manager; pendingOps 0\n"), std::string::npos) << dump;
}

TEST_F(NodeListTest, ReloadsChangeOnlyWhatMatters)
{
  ASSERT_EQ(load(kThreeNodes), E_OK);
  NodeInfo *n3 = byIp("10.201.7.3");
  NodeAddr n3Addr = n3->naddr;
  (void)sg->adjustRaised();

  // Only names and numbers differ: nothing changes, nothing is told.
  ASSERT_EQ(cc->read_clustfile(true), E_OK);
  inst.nodeList("1 10.201.7.1 n1.t.example quorum,manager\n9 10.201.7.2 other.t.example quorum\n"
                "3 10.201.7.3 n3.t.example\n");
  ASSERT_EQ(cc->read_clustfile(true), E_OK);
  EXPECT_STREQ(byIp("10.201.7.2")->getHostName(), "n2");
  EXPECT_EQ(byIp("10.201.7.2")->nodeNumber, 2);
  EXPECT_EQ(cc->leaseState.leaseQuorum, 2);
  EXPECT_FALSE(sg->adjustRaised());

  // A client becomes a manager: the token manager notice, no quorum change.
  inst.nodeList("1 10.201.7.1 n1.t.example quorum,manager\n2 10.201.7.2 n2.t.example quorum\n"
                "3 10.201.7.3 n3.t.example manager\n");
  ASSERT_EQ(cc->read_clustfile(true), E_OK);
  EXPECT_TRUE(n3->manager);
  EXPECT_EQ(n3->naddr, n3Addr);
  EXPECT_TRUE(sg->adjustRaised());
  EXPECT_EQ(cc->leaseState.leaseQuorum, 2);

  // A deleted node keeps its record, stripped; a quorum node that leaves
  // changes the quorum.
  inst.nodeList("1 10.201.7.1 n1.t.example quorum,manager\n3 10.201.7.3 n3.t.example manager\n");
  ASSERT_EQ(cc->read_clustfile(true), E_OK);
  NodeInfo *n2 = byIp("10.201.7.2");
  ASSERT_NE(n2, nullptr);
  EXPECT_EQ(cc->nodeCount, 3);
  EXPECT_EQ(cc->localCount, 2);
  EXPECT_EQ(n2->local, 0);
  EXPECT_EQ(n2->quorumNode, 0);
  EXPECT_EQ(n2->nodeNumber, -1);
  EXPECT_EQ(n2->hclusterID, 0u);
  // A lease quorum of one: the leader's lease is unlimited.
  EXPECT_EQ(cc->leaseState.leaseQuorum, 1);
  EXPECT_TRUE(tickIsNever(cc->leaseState.lastLeaseObtained));
}

TEST_F(NodeListTest, DesignationsApplyLeftToRight)
{
  ASSERT_EQ(load("1 10.201.7.1 n1 quorum,nonquorum,manager,client\n2 10.201.7.2 n2 QUORUM,Manager,bogus\n"
                 "garbage line\n4 10.201.7.4\n5 10.201.7.5 " + std::string(256, 'h') + "quorum\n"
                 "6 10.201.7.300 n6\n"),
            E_OK);
  NodeInfo *n1 = byIp("10.201.7.1"), *n2 = byIp("10.201.7.2");
  ASSERT_NE(n1, nullptr);
  ASSERT_NE(n2, nullptr);
  EXPECT_FALSE(n1->quorumNode || n1->quorumDesignated || n1->manager);
  EXPECT_TRUE(n2->quorumNode && n2->quorumDesignated && n2->manager);
  // Short lines, overlong names and bad addresses are skipped.
  EXPECT_EQ(cc->nodeCount, 2);
  // Names without a dot: no suffix.
  EXPECT_STREQ(cc->domainSuffix.get(), "");
}

TEST_F(NodeListTest, NoQuorumNamedMakesEveryNodeQuorum)
{
  ASSERT_EQ(load("1 10.201.7.1 n1\n2 10.201.7.2 n2 manager\n"), E_OK);
  for (const char *ip : {"10.201.7.1", "10.201.7.2"})
  {
    EXPECT_TRUE(byIp(ip)->quorumNode);
    EXPECT_FALSE(byIp(ip)->quorumDesignated);
  }
}

TEST_F(NodeListTest, DomainSuffixWalk)
{
  struct Case
  {
    std::string list;
    const char *suffix;
    const char *firstName;
  } cases[] = {
    {"1 10.0.0.1 alpha.ab.example\n2 10.0.0.2 beta.cd.example\n", ".example", "alpha.ab"},
    {"1 10.0.0.1 alpha.site\n", ".site", "alpha"},
    {"1 10.0.0.1 alpha.x.org\n2 10.0.0.2 beta\n", "", "alpha.x.org"},
    // A name equal to the suffix candidate is not cut to nothing.
    {"1 10.0.0.1 a.b.c\n2 10.0.0.2 .b.c\n", ".c", "a.b"},
  };
  for (const Case &c : cases)
  {
    inst.nodeList(c.list);
    TmpNodeInfo *entries[MAX_NODES];
    int n = 0;
    char *suffix = nullptr;
    ASSERT_EQ(getNodeList(true, &suffix, entries, &n), E_OK) << c.list;
    EXPECT_STREQ(suffix, c.suffix) << c.list;
    EXPECT_STREQ(entries[0]->hostName, c.firstName) << c.list;
    for (int i = 0; i < n; i++)
    {
      free(entries[i]->hostName);
      delete entries[i];
    }
    free(suffix);
  }
}

TEST_F(NodeListTest, FailedReadsLeaveTheTableAlone)
{
  struct Case
  {
    const char *name;
    std::string list;
    std::string rc;
    std::initializer_list<const char *> ifs;
    Errno err;
    std::string message;
  } cases[] = {
    {"no electable quorum", "1 10.201.7.1 n1 new\n2 10.201.7.2 n2 new\n", "0", {"10.201.7.1"}, 215,
     "No electable quorum node (0 quorum nodes 2 new nodes).\n"},
    {"duplicate", "1 10.201.7.1 n1\n2 10.201.7.2 n2\n3 10.201.7.2 n2b\n2 10.201.7.2 n2c\n", "0", {"10.201.7.1"},
     22, "Duplicate address 10.201.7.2 n2 in node list\n"},
    {"own address missing", "1 10.201.7.1 n1\n", "0", {"10.9.9.9", "10.9.9.8"}, 70,
     "Local host not found in node list\n(local ip interfaces: 10.9.9.9 10.9.9.8)\n"},
    {"command fails", "1 10.201.7.1 n1\n", "5", {"10.201.7.1"}, 5, "Could not run command "},
    {"no node", "", "0", {"10.201.7.1"}, 8, "Could not run command "},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    t.reset();
    t = std::make_unique<TestCluster>();
    cc = t->cc;
    IamAQuorumNode = 0;
    InstallDir::interfaces(c.ifs);
    inst.write("rc", c.rc);
    std::string err;
    EXPECT_EQ(load(c.list, &err), c.err);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.err != 215)
    {
      EXPECT_EQ(cc->nodeCount, 0);
    }
    // The duplicate line is printed once per address.
    EXPECT_EQ(err.find("Duplicate", err.find("Duplicate") + 1), std::string::npos) << err;
  }
  inst.write("rc", "0");

  // More than 4096 nodes: 247.
  std::string many;
  for (int i = 0; i <= MAX_NODES; i++)
    many += std::to_string(i) + " 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1 n" +
            std::to_string(i) + "\n";
  InstallDir::interfaces({"10.0.0.1"});
  EXPECT_EQ(load(many), 247);
}

TEST_F(NodeListTest, SingleNodeAndTheManagerRole)
{
  clusterType = CLUSTER_TYPE_SINGLE;
  ASSERT_EQ(cc->init_nodes(), E_OK);
  NodeInfo *me = cc->addr2NodeInfo(NodeAddr(0));
  ASSERT_NE(me, nullptr);
  EXPECT_STREQ(me->getHostName(), "localhost");
  EXPECT_EQ(me->nodeNumber, 1);
  EXPECT_EQ(me->status, NodeInfo::nodeUp);
  EXPECT_TRUE(me->manager && me->local && me->quorumNode && me->quorumDesignated);
  EXPECT_EQ(cc->myAddr, NodeAddr(0));
  EXPECT_EQ(llc_my_addr, IpAddr(inet_addr("127.0.0.1")));
  EXPECT_EQ(MyNodeNumber, 1);

  // The first manager after the start is no takeover.
  EXPECT_EQ(cc->changeMgr(cc->myAddr), E_OK);
  EXPECT_TRUE(cc->isCfgMgr());
  EXPECT_EQ(cc->nTakeover, 0);
  std::string dump = capturedOutput([&] { cc->dump(); });
  EXPECT_NE(dump.find("Cluster configuration manager is 127.0.0.1 (localhost) (this node); pendingOps 0\n"),
            std::string::npos)
    << dump;
  // A takeover from another manager asks every node: CCServiceTest, where
  // messages go somewhere.
}

TEST_F(NodeListTest, CommitMovesRecordsToTheirFinalSlots)
{
  ASSERT_EQ(load(kThreeNodes), E_OK);
  NodeInfo *me = byIp("10.201.7.1"), *n2 = byIp("10.201.7.2");
  NodeAddr provMe = me->naddr;
  me->pendingAddr = NodeAddr(7);
  n2->pendingAddr = n2->naddr;  // the same address: only cleared
  cc->commitAddrs();
  EXPECT_EQ(me->naddr, NodeAddr(7));
  EXPECT_EQ(me->pendingAddr, NODE_NONE);
  EXPECT_EQ(n2->pendingAddr, NODE_NONE);
  EXPECT_TRUE(n2->naddr.isProvisional());
  EXPECT_EQ(cc->addr2NodeInfo(NodeAddr(7)), me);
  // The record keeps its provisional place: the old address still finds it.
  EXPECT_EQ(cc->addr2NodeInfo(provMe), me);
  EXPECT_EQ(cc->myAddr, NodeAddr(7));
  EXPECT_EQ(myNodeAddr, NodeAddr(7));
}

TEST_F(NodeListTest, UseCountRecordsWhenUnused)
{
  EXPECT_EQ(cc->unusedSince.wraps, UINT32_MAX);
  cc->incrCCUseCount();
  cc->decrCCUseCount();
  EXPECT_NE(cc->unusedSince.wraps, UINT32_MAX);
  cc->incrCCUseCount();
  EXPECT_EQ(cc->unusedSince.ticks, UINT32_MAX);
  cc->decrCCUseCount();
}

TEST(TimeStampTest, ZeroNeverAndModulo)
{
  char buf[32];
  uint32_t saved = TickTime::ticksPerSecond;
  TickTime::ticksPerSecond = 100;
  EXPECT_STREQ(sPrintTimeStamp(buf, TickTime{0, 0}, "(zero-time)", "(never)"), "(zero-time)");
  EXPECT_STREQ(sPrintTimeStamp(buf, TickTime{UINT32_MAX, UINT32_MAX}, "", "(never)"), "(never)");
  EXPECT_STREQ(sPrintTimeStamp(buf, TickTime{12345650, 0}, "", "(never)"), "23456.50");
  EXPECT_STREQ(sPrintTimeStamp(buf, TickTime{150, 0}, "", "(never)"), "00001.50");
  TickTime::ticksPerSecond = saved;
}

TEST_F(NodeListTest, RecoveryHookGetsItsFourArguments)
{
  char *savedDir = ConfigDirP;
  std::string etc = inst.dir;
  ConfigDirP = const_cast<char *>(etc.c_str());
  ASSERT_EQ(load(kThreeNodes), E_OK);
  // Missing: nothing runs.
  EXPECT_EQ(cc->CallRecoveryHookScript(1, "10.201.7.2"), E_OK);
  inst.write("kovarecovernode.scr", "#!/bin/sh\necho \"$0|$1|$2|$3|$#\" > " + inst.dir + "/hook.args\n");
  chmod((inst.dir + "/kovarecovernode.scr").c_str(), 0755);
  EXPECT_EQ(cc->CallRecoveryHookScript(1, "10.201.7.2,10.201.7.3"), E_OK);
  FILE *f = fopen((inst.dir + "/hook.args").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = "";
  fgets(line, sizeof line, f);
  fclose(f);
  EXPECT_EQ(std::string(line), inst.dir + "/kovarecovernode.scr|1|10.201.7.1|10.201.7.2,10.201.7.3|3\n");
  ConfigDirP = savedDir;
}

TEST_F(NodeListTest, NewNodesAreMarkedOld)
{
  ASSERT_EQ(load(kThreeNodes), E_OK);
  inst.script("bxchconfig", "#!/bin/sh\necho \"$*\" > " + inst.dir +
                                "/chconfig.args\necho some text\necho Command successfully completed\n");
  NodeArray nodes = {};
  ASSERT_EQ(nodes.add(cc->findIpAddr(IpAddr(inet_addr("10.201.7.2"))), 0, false, nullptr), E_OK);
  ASSERT_EQ(nodes.add(cc->findIpAddr(IpAddr(inet_addr("10.201.7.3"))), 0, false, nullptr), E_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ChgNewNodeStatusInSDR(&nodes), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("some text"), std::string::npos) << out;
  FILE *f = fopen((inst.dir + "/chconfig.args").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = "";
  fgets(line, sizeof line, f);
  fclose(f);
  EXPECT_STREQ(line, "addNodeState=old 10.201.7.2,10.201.7.3\n");
  inst.script("bxchconfig", "#!/bin/sh\necho failed\nexit 1\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ChgNewNodeStatusInSDR(&nodes), 1);
  testing::internal::GetCapturedStdout();
  nodes.release();
}

}  // namespace
